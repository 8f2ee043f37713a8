/*
 * Takes a SyncList lock on construction and gives it back once, in the destructor or earlier
 * through Release, which clears list_ so that a later call does nothing; the list must outlive its
 * holder, which unlocks through a plain pointer.
 */
#pragma once

#include "foundation/SyncList.h"

namespace nimbo {

// RAII holders of the two lock levels.
class SharedLock {
public:
    explicit SharedLock(SyncList& list) : list_(&list) { list_->LockShared(); }
    ~SharedLock() { Release(); }
    void Release() {
        if (list_)
            list_->UnlockShared();
        list_ = nullptr;
    }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SyncList* list_;
};

class ExclusiveLock {
public:
    explicit ExclusiveLock(SyncList& list) : list_(&list) { list_->LockExclusive(); }
    ~ExclusiveLock() { Release(); }
    void Release() {
        if (list_)
            list_->UnlockExclusive();
        list_ = nullptr;
    }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    SyncList* list_;
};

}  // namespace nimbo
