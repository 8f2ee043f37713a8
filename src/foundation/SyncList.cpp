/*
 * Keeps an intrusive list whose exclusive lock shuts out new readers first and then waits for
 * those inside. The mutex state_ covers only the lock counters and is free again before links are
 * touched; links and count_ are covered by the lock those counters describe. Public changes take
 * it, test the element's owner_, and end in LinkBefore or Unlink, which neither lock nor check.
 */
#include "foundation/SyncList.h"

namespace nimbo {

SyncList::~SyncList() {
    Clear();
}

void SyncList::LockExclusive() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(state_);
    if (depth_ > 0 && owner_ == self) {
        ++depth_;
    } else {
        changed_.wait(lock, [this] { return depth_ == 0; });
        owner_ = self;
        depth_ = 1;
        // Shared locks this thread took before becoming owner stay in readerCount_ alone, so they
        // count as foreign in the wait below.
        ownerReaders_ = 0;
    }
    // Ownership is claimed before this wait, so newcomers queue once the last foreign reader has
    // left. An owner with two shared locks of its own passes at once: 2 - 2 = 0.
    changed_.wait(lock, [this] { return ForeignReaders() == 0; });
}

void SyncList::UnlockExclusive() {
    std::lock_guard<std::mutex> lock(state_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id())
        return;
    if (--depth_ == 0) {
        owner_ = std::thread::id();
        // Shared locks the owner still holds now count like anyone else's.
        ownerReaders_ = 0;
        // Writers and first readers wait on the same condition variable with different tests, so
        // all must wake and recheck.
        changed_.notify_all();
    }
}

void SyncList::LockShared() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(state_);
    if (depth_ > 0 && owner_ == self) {
        ++readerCount_;
        ++ownerReaders_;
        return;
    }
    // The first reader passes through the exclusive lock; later ones join the readers
    // already inside, which keeps nested shared locks from waiting on a queued writer.
    if (ForeignReaders() == 0)
        changed_.wait(lock, [this] { return depth_ == 0 || ForeignReaders() > 0; });
    ++readerCount_;
}

void SyncList::UnlockShared() {
    std::lock_guard<std::mutex> lock(state_);
    if (readerCount_ == 0)
        return;
    if (depth_ > 0 && owner_ == std::this_thread::get_id() && ownerReaders_ > 0)
        --ownerReaders_;
    --readerCount_;
    if (ForeignReaders() == 0)
        changed_.notify_all();
}

bool SyncList::Contains(const ListElement* element) const {
    return element && element->owner_ == this;
}

void SyncList::Unlink(ListElement* element) {
    if (element->previous_)
        element->previous_->next_ = element->next_;
    else
        head_ = element->next_;
    if (element->next_)
        element->next_->previous_ = element->previous_;
    else
        tail_ = element->previous_;
    // A removed element has no successor any more, so a loop that removes must fetch Next first.
    // Clearing owner_ is what lets the element be added again.
    element->next_ = nullptr;
    element->previous_ = nullptr;
    element->owner_ = nullptr;
    --count_;
}

void SyncList::LinkBefore(ListElement* existing, ListElement* element) {
    element->owner_ = this;
    element->next_ = existing;
    element->previous_ = existing ? existing->previous_ : tail_;
    if (element->previous_)
        element->previous_->next_ = element;
    else
        head_ = element;
    if (existing)
        existing->previous_ = element;
    else
        tail_ = element;
    ++count_;
}

void SyncList::Append(ListElement* element) {
    ExclusiveLock lock(*this);
    if (element && !element->owner_)
        LinkBefore(nullptr, element);
}

void SyncList::Prepend(ListElement* element) {
    ExclusiveLock lock(*this);
    // On an empty list head_ is nullptr, which LinkBefore treats as an append; the result is the
    // same.
    if (element && !element->owner_)
        LinkBefore(head_, element);
}

void SyncList::InsertBefore(ListElement* existing, ListElement* element) {
    ExclusiveLock lock(*this);
    if (!element || element->owner_)
        return;
    // A missing anchor appends; one from another list would corrupt both lists.
    if (existing && !Contains(existing))
        return;
    LinkBefore(existing, element);
}

int SyncList::Remove(ListElement* element) {
    ExclusiveLock lock(*this);
    if (!Contains(element))
        return 0;
    Unlink(element);
    return 1;
}

void SyncList::Clear() {
    ExclusiveLock lock(*this);
    while (ListElement* element = head_) {
        // Unlinking comes before deletion so that the list never points at a freed element.
        // Destructors run with the exclusive lock held.
        Unlink(element);
        delete element;
    }
}

void SyncList::InsertSorted(ListElement* element,
                            int (*comparator)(const ListElement* existing, const ListElement* added)) {
    ExclusiveLock lock(*this);
    if (!element || element->owner_)
        return;
    // Equal elements are passed over, so a new one lands behind its equals: with a comparator that
    // subtracts, adding 3 to 1, 3, 5 gives -2, 0, 2 and stops at 5. Without a comparator the
    // element goes to the front.
    ListElement* position = head_;
    while (comparator && position && comparator(position, element) < 1)
        position = position->next_;
    LinkBefore(position, element);
}

int SyncList::Count() {
    SharedLock lock(*this);
    return count_;
}

}  // namespace nimbo
