/*
 * Tests a doubly linked list that owns its elements and has a lock with shared and exclusive
 * holders. The first tests run on one thread and compare a forward walk with a backward one, which
 * reveals a wrong link in either direction. The lock tests let a second thread block on a held
 * lock, look at an atomic flag while it waits, then release the lock and join. The last one sets
 * three walking readers against a writer that keeps changing the list.
 */
#include "foundation/SyncList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace nimbo {
namespace {

// Adds one to the caller's counter when destroyed, so a test can see deletions made by the list.
// Without a counter nothing is recorded.
struct Item : ListElement {
    explicit Item(int v, uint64_t d = 0, int* deaths = nullptr) : value(v), date(d), deaths_(deaths) {}
    ~Item() override {
        if (deaths_)
            ++*deaths_;
    }
    int value;
    uint64_t date;
    int* deaths_;
};

using Items = TypedList<Item>;

// Holds one shared lock over the whole walk, so no other thread can unlink or delete the element
// it stands on.
std::vector<int> Values(Items& list) {
    SharedLock lock(list);
    std::vector<int> values;
    for (Item* item = list.First(); item; item = Items::Next(item))
        values.push_back(item->value);
    return values;
}

// Puts each value in front of those already found, so a sound list gives the same order as Values
// and the two can be compared directly.
std::vector<int> ValuesBackwards(Items& list) {
    SharedLock lock(list);
    std::vector<int> values;
    for (Item* item = list.Last(); item; item = Items::Previous(item))
        values.insert(values.begin(), item->value);
    return values;
}

// Newest first; among equal dates the later insertion comes first.
int ByDate(const ListElement* existing, const ListElement* added) {
    // Positive places the new element before the existing one. With both dates at 30 the test
    // gives 1, so the later insertion lands in front.
    return static_cast<const Item*>(existing)->date <= static_cast<const Item*>(added)->date ? 1 : -1;
}

// Gives a thread that is about to block a moment to get there. Nothing depends on how long.
void LetOthersRun() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

TEST(SyncList, LinksInBothDirections) {
    Items list;
    Item* two = new Item(2);
    list.Append(two);
    list.Prepend(new Item(1));
    list.Append(new Item(4));
    list.InsertBefore(list.Last(), new Item(3));
    // A null anchor means the end of the list, so this appends.
    list.InsertBefore(nullptr, new Item(5));
    EXPECT_EQ(Values(list), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ValuesBackwards(list), Values(list));
    EXPECT_EQ(list.Count(), 5);

    // Takes one element from the middle and then the head, two cases that repair different links.
    ASSERT_EQ(list.Remove(two), 1);
    delete two;
    Item* head = list.First();
    ASSERT_EQ(list.Remove(head), 1);  // Remove only unlinks: the caller deletes
    delete head;
    EXPECT_EQ(Values(list), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(ValuesBackwards(list), Values(list));
}

TEST(SyncList, RemoveRefusesElementsItDoesNotHold) {
    Items list;
    Items other;
    list.Append(new Item(1));
    Item* foreign = new Item(2);
    other.Append(foreign);
    // Lives on the stack and belongs to no list. Remove must recognise that and not touch its
    // links.
    Item loose(3);

    EXPECT_EQ(list.Remove(foreign), 0);
    EXPECT_EQ(list.Remove(&loose), 0);
    EXPECT_EQ(list.Remove(nullptr), 0);
    EXPECT_EQ(Values(list), std::vector<int>{1});
    EXPECT_EQ(Values(other), std::vector<int>{2});

    // A removed element no longer belongs to the list, so a second Remove is refused too.
    Item* first = list.First();
    EXPECT_EQ(list.Remove(first), 1);
    EXPECT_EQ(list.Remove(first), 0);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.First(), nullptr);
    EXPECT_EQ(list.Last(), nullptr);
    // After a successful Remove the list no longer owns the element, so the test has to delete it.
    delete first;
}

TEST(SyncList, RefusesToLinkAnElementTwice) {
    Items list;
    Items other;
    Item* held = new Item(1);
    list.Append(held);
    Item* foreign = new Item(9);
    other.Append(foreign);

    // Each element can be in one list at a time. Linking it again would overwrite the links its
    // present list depends on, so these calls must change nothing.
    list.Append(held);
    list.Prepend(held);
    list.Append(foreign);
    // On the stack because the list must not take it; a list that did would later delete it.
    Item refused(7);
    list.InsertBefore(foreign, &refused);  // an anchor from another list
    EXPECT_EQ(Values(list), std::vector<int>{1});
    EXPECT_EQ(Values(other), std::vector<int>{9});
}

TEST(SyncList, ClearAndDestructorDeleteThroughVirtualDestructor) {
    int deaths = 0;
    {
        Items list;
        for (int i = 0; i < 3; ++i)
            list.Append(new Item(i, 0, &deaths));
        list.Clear();
        EXPECT_EQ(deaths, 3);
        EXPECT_EQ(list.Count(), 0);
        EXPECT_EQ(list.First(), nullptr);
        // The list stays usable after Clear. These two are left for the destructor, which brings
        // the count from 3 to 5.
        list.Append(new Item(4, 0, &deaths));
        list.Append(new Item(5, 0, &deaths));
    }
    EXPECT_EQ(deaths, 5);
}

TEST(SyncList, InsertSortedKeepsNewestFirstAndLaterInsertFirstAmongEquals) {
    Items list;
    struct Case {
        int value;
        uint64_t date;
    };
    // Dates include the top bit: the comparison is unsigned.
    const Case cases[] = {{1, 10}, {2, 30}, {3, 20}, {4, 30}, {5, 0}, {6, 1ull << 63}, {7, 10}};
    // The last case, {7, 10}, passes 6, 4, 2 and 3 because their dates are greater, then meets 1
    // with an equal date and goes before it. A signed comparison would put 6 at the end.
    for (const Case& c : cases)
        list.InsertSorted(new Item(c.value, c.date), ByDate);
    EXPECT_EQ(Values(list), (std::vector<int>{6, 4, 2, 3, 7, 1, 5}));
    EXPECT_EQ(ValuesBackwards(list), Values(list));

    // A comparator that never says "before" appends.
    Items appended;
    for (int i = 0; i < 3; ++i)
        appended.InsertSorted(new Item(i), [](const ListElement*, const ListElement*) { return 0; });
    EXPECT_EQ(Values(appended), (std::vector<int>{0, 1, 2}));
}

TEST(SyncListLock, WriterWaitsForReaders) {
    Items list;
    list.Append(new Item(1));
    std::atomic<bool> appended{false};

    // Two shared locks need two releases. After the first one the reader still holds the list, so
    // the writer has to go on waiting.
    list.LockShared();
    list.LockShared();  // nested on the same reader
    std::thread writer([&] {
        list.Append(new Item(2));
        appended = true;
    });
    LetOthersRun();
    EXPECT_FALSE(appended);
    list.UnlockShared();
    LetOthersRun();
    EXPECT_FALSE(appended);
    EXPECT_EQ(list.First(), list.Last());  // the reader still sees one element
    list.UnlockShared();
    // Joining first makes sure the append has finished before the count is read.
    writer.join();
    EXPECT_TRUE(appended);
    EXPECT_EQ(list.Count(), 2);
}

TEST(SyncListLock, NewReaderWaitsWhileAWriterHoldsTheList) {
    Items list;
    std::atomic<bool> read{false};
    list.LockExclusive();
    std::thread reader([&] {
        SharedLock lock(list);
        read = true;
    });
    LetOthersRun();
    EXPECT_FALSE(read);
    list.UnlockExclusive();
    reader.join();
    EXPECT_TRUE(read);
}

TEST(SyncListLock, ExclusiveHolderMayReadAndWriteOnOneThread) {
    Items list;
    {
        ExclusiveLock exclusive(list);
        // Each of these four must be granted at once, since the thread already holds the list; if
        // one had to wait, it would wait for itself.
        ExclusiveLock again(list);  // recursive
        SharedLock shared(list);
        SharedLock nested(list);
        list.Append(new Item(1));
        list.Prepend(new Item(0));
        EXPECT_EQ(list.Count(), 2);
        Item* last = list.Last();
        EXPECT_EQ(list.Remove(last), 1);
        delete last;
    }
    // Left the lock free for others.
    std::thread other([&] { list.Append(new Item(2)); });
    // Would never return if the scope above had left any of its locks held.
    other.join();
    EXPECT_EQ(list.Count(), 2);
}

TEST(SyncListLock, ExclusiveHolderReadsWhileAnotherReaderQueues) {
    // A second thread queued for a shared lock behind the writer must not stop the writer
    // from taking shared locks of its own.
    Items list;
    std::atomic<bool> read{false};
    list.LockExclusive();
    std::thread reader([&] {
        SharedLock lock(list);
        read = true;
    });
    LetOthersRun();
    list.LockShared();
    list.Append(new Item(1));
    list.UnlockShared();
    list.UnlockExclusive();
    reader.join();
    EXPECT_TRUE(read);
    EXPECT_EQ(list.Count(), 1);
}

TEST(SyncListLock, OwnReadersBecomeOrdinaryWhenTheExclusiveLockIsGivenUp) {
    Items list;
    list.LockExclusive();
    list.LockShared();
    // The shared lock taken inside the exclusive one stays valid. From here it must hold off
    // writers as any reader's lock does.
    list.UnlockExclusive();  // still reading

    std::atomic<bool> appended{false};
    std::thread writer([&] {
        list.Append(new Item(1));
        appended = true;
    });
    LetOthersRun();
    EXPECT_FALSE(appended);
    list.UnlockShared();
    writer.join();
    EXPECT_TRUE(appended);
}

TEST(SyncListLock, WalksStayConsistentWhileAWriterChangesTheList) {
    Items list;
    for (int i = 0; i < 8; ++i)
        list.Append(new Item(i));
    std::atomic<bool> done{false};
    std::atomic<int> broken{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        // Both walks take place under one lock, so their counts must agree. They are not compared
        // with 8, because the list has nine elements between an append and the removal after it.
        readers.emplace_back([&] {
            while (!done) {
                SharedLock lock(list);
                int forwards = 0;
                for (Item* item = list.First(); item; item = Items::Next(item))
                    ++forwards;
                int backwards = 0;
                for (Item* item = list.Last(); item; item = Items::Previous(item))
                    ++backwards;
                if (forwards != backwards)
                    ++broken;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        list.Append(new Item(i));
        // Held from finding the first element until it is deleted, so no reader can be standing on
        // it. The append before this takes its own lock.
        ExclusiveLock lock(list);
        Item* first = list.First();
        list.Remove(first);
        delete first;  // a reader still walking over it would show up under ASan
    }
    // The readers loop until this is set, so joining them first would never end.
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(broken, 0);
    // Each of the 2000 rounds adds one element and removes one, which leaves the starting number.
    EXPECT_EQ(list.Count(), 8);
}

}  // namespace
}  // namespace nimbo
