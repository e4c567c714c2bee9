#pragma once
// Which process of a line of forks the code runs in. What a process finds out
// about itself and keeps (the worker threads of its pools, its control
// groups, its CPU quota) is its parent's in a child forked from it, which may
// have been moved to other groups and has none of its parent's threads; the
// generation tells the two apart. It is the same for the whole life of a
// process and changes in every child forked from it (by fork(), whose child
// handlers it counts; a child of vfork() or posix_spawn only runs exec).

#include <atomic>
#include <cstdint>

namespace mirask::platform {

// The generation of the running process: one atomic load. Where the C library
// could not register the fork handler, the process id stands in, which
// differs from the parent's in every child as well.
uint64_t fork_generation();

// A lock of what a process keeps about itself, for the few instructions that
// copy or replace it: a thread that waits for it spins (yielding), so it must
// never be held while files are read or memory is allocated. A lock that a
// thread of the parent held when the process forked, a thread that does not
// exist in the child, is free there: what it guarded may be half written and
// is the parent's, which the child replaces without reading (its generation
// is not the child's). Meets BasicLockable, for std::lock_guard.
class ForkAwareLock {
public:
    void lock();
    void unlock();

private:
    // The holder's generation, doubled, plus one while held; even when free.
    std::atomic<uint64_t> state_{0};
};

}  // namespace mirask::platform
