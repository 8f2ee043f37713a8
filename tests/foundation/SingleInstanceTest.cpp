// The single-instance lock, and the wait of a program started to replace a running one.

#include "foundation/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace nimbo {
namespace {

std::string LockName() {
    // The process id in the name gives test processes running side by side a lock each, so they
    // cannot refuse one another.
    return "nimbo-test-lock-" + std::to_string(getpid());
}

pid_t DeadProcess() {
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    // Reaping the child frees its process id. Until then it would linger as a zombie and the id
    // would still name an existing process.
    waitpid(child, nullptr, 0);
    return child;
}

TEST(SingleInstanceTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
    const std::string name = LockName();
    SingleInstance first;
    SingleInstance second;
    ASSERT_EQ(1, first.Acquire(name.c_str()));
    EXPECT_EQ(0, second.Acquire(name.c_str()));
    // A predecessor that is gone is not waited for.
    EXPECT_EQ(0, second.Acquire(name.c_str(), DeadProcess(), 60000));
    EXPECT_FALSE(second.Held());
    first.Release();
    EXPECT_EQ(1, second.Acquire(name.c_str()));
    unlink(SingleInstance::LockPath(name.c_str()).c_str());
}

TEST(SingleInstanceTest, AReplacementWaitsForItsPredecessorToLetGo) {
    const std::string name = LockName();
    SingleInstance old;
    ASSERT_EQ(1, old.Acquire(name.c_str()));
    std::thread closing([&old] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        old.Release();
    });
    SingleInstance replacement;
    // The predecessor named here is the test process itself, which stays alive, so the 60000 ms
    // wait can end early only through the release after about 300 ms. An Acquire that tried just
    // once would return 0.
    EXPECT_EQ(1, replacement.Acquire(name.c_str(), getpid(), 60000));
    closing.join();
    unlink(SingleInstance::LockPath(name.c_str()).c_str());
}

TEST(SingleInstanceTest, ThePredecessorComesFromTheEnvironmentOnce) {
    struct Case {
        std::string value;
        pid_t expected;
    };
    // The parent is alive and is not this process, which makes it the one value in the table that
    // is accepted.
    const pid_t parent = getppid();
    const Case cases[] = {
        {std::to_string(parent), parent},
        {std::to_string(DeadProcess()), 0},
        {std::to_string(getpid()), 0},  // never itself
        {"12x", 0},
        {"-1", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv(kPredecessorVariable, c.value.c_str(), 1);
        EXPECT_EQ(c.expected, SingleInstance::TakePredecessor());
        EXPECT_EQ(nullptr, getenv(kPredecessorVariable));  // nothing started later inherits it
    }
    // With the variable already gone, the answer is 0 as well.
    EXPECT_EQ(0, SingleInstance::TakePredecessor());
}

}  // namespace
}  // namespace nimbo
