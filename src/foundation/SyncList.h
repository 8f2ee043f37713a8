#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/ListElement.h"
#include "foundation/SharedValue.h"

namespace nimbo {

// Intrusive doubly linked list with a two-level lock: a recursive exclusive lock plus a
// counted shared lock. Readers take the shared lock; adding or removing takes the exclusive
// lock and waits until the readers are gone. While no writer holds the exclusive lock, a
// new reader passes through it; once readers are in, further readers join without waiting,
// so a reader may nest shared locks.
//
// A thread holding the exclusive lock may take shared locks and still add or remove
// elements: readers that entered while their own thread held the exclusive lock do not
// hold that thread up. When it gives up the exclusive lock they become ordinary readers.
// A thread holding only a shared lock must drop it before it adds or removes elements of
// the same list, or it waits for itself.
//
// Adding an element that already sits in a list (this or another), or inserting before an
// element of another list, is refused: the element stays where it is.
class SyncList {
public:
    SyncList() = default;
    SyncList(const SyncList&) = delete;
    SyncList& operator=(const SyncList&) = delete;
    virtual ~SyncList();  // deletes every element

    void LockExclusive();
    void UnlockExclusive();
    void LockShared();
    void UnlockShared();

    // Each takes the exclusive lock itself.
    void Append(ListElement* element);
    void Prepend(ListElement* element);
    void InsertBefore(ListElement* existing, ListElement* element);
    int Remove(ListElement* element);  // unlinks only; 1 when it was in the list
    void Clear();                      // removes and deletes every element
    // Inserts before the first e with comparator(e, element) >= 1; appends when none.
    void InsertSorted(ListElement* element,
                      int (*comparator)(const ListElement* existing, const ListElement* added));

    // Plain navigation: the caller holds a lock.
    ListElement* First() const { return head_; }
    ListElement* Last() const { return tail_; }
    static ListElement* Next(const ListElement* element) { return element ? element->next_ : nullptr; }
    static ListElement* Previous(const ListElement* element) {
        return element ? element->previous_ : nullptr;
    }
    int Count();  // under a shared lock

private:
    bool Contains(const ListElement* element) const;
    void Unlink(ListElement* element);

    void LinkBefore(ListElement* existing, ListElement* element);  // existing nullptr appends
    int ForeignReaders() const { return readerCount_ - ownerReaders_; }

    // One monitor holds the whole lock state. The exclusive lock is owner_ with its depth;
    // "readers gone" is ForeignReaders() == 0.
    std::mutex state_;
    std::condition_variable changed_;
    std::thread::id owner_;
    int depth_ = 0;
    int readerCount_ = 0;
    int ownerReaders_ = 0;  // shared locks the owner took while holding the exclusive lock
    int count_ = 0;
    ListElement* head_ = nullptr;
    ListElement* tail_ = nullptr;
};

// Typed views over a SyncList whose elements are all of type T.
template <typename T>
class TypedList : public SyncList {
public:
    T* First() const { return static_cast<T*>(SyncList::First()); }
    T* Last() const { return static_cast<T*>(SyncList::Last()); }
    static T* Next(const T* element) { return static_cast<T*>(SyncList::Next(element)); }
    static T* Previous(const T* element) { return static_cast<T*>(SyncList::Previous(element)); }
};

}  // namespace nimbo

// The lock holders come with the list.
#include "foundation/SyncListLocks.h"  // IWYU pragma: export
