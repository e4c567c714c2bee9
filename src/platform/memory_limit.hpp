#pragma once
// How much memory this process can still get, by the measure that binds:
// - the memory limit of its cgroup and of every ancestor group, since an
//   ancestor's limit binds everything below it (v2 the lower of memory.max
//   and memory.high, v1 memory.limit_in_bytes), less that group's working
//   set: its usage less the inactive file pages in it (page cache of files
//   read in the group, which the kernel reclaims before it acts on a limit);
// - the address-space limit (RLIMIT_AS) less the current address-space size,
//   with room for the stacks and allocator arenas of the threads the call
//   has still to start;
// - the machine's available memory (MemAvailable).
// Allocations on Linux succeed far beyond this and fail only when the pages
// are touched, by the kernel killing the process (or fail bare under an
// address-space cap), so what a call plans and charges is compared with it
// before anything is allocated for it.
//
// Test builds (MIRASK_TEST_SEAMS) also read MIRASK_MEMORY_LIMIT_BYTES, a
// limit on the whole process less what it holds now (its resident size), like
// a memory group: an address-space cap cannot serve under AddressSanitizer,
// which reserves far more address space than any cap a test would set.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cgroup_hierarchy.hpp"

namespace mirask::platform {

// One measure: its whole size and what is left of it now.
struct MemoryRoom {
    uint64_t limit = UINT64_MAX;
    uint64_t free = UINT64_MAX;
};

// The measure of `a` and `b` with less left.
MemoryRoom tighter(MemoryRoom a, MemoryRoom b);

// What the process can still get now, for a call that runs `threads`
// threads (the calling thread and the workers its pool has started among
// them); {UINT64_MAX, UINT64_MAX} when nothing could be read. Every measure
// is read at every call (a process may lower its limits and its usage moves);
// the cgroup mounts and the process's groups are found once.
MemoryRoom memory_room(uint64_t threads);

// Its measures apart. The address-space cap counts what the process has
// reserved, used or not (the stacks and heaps of every thread it started
// among them); the others count what it holds.
MemoryRoom address_space_room(uint64_t threads);
MemoryRoom held_memory_room();

// Hands the free memory the allocator keeps back to the system, so that the
// next reading counts only what the process holds: freed buffers below the
// allocator's mapping threshold stay in its heaps, charged to the process's
// group and resident, until it reuses them or gives them back. A call does
// this before it refuses a plan, and before it measures the room it trains in
// where that room is short. Whether anything was given back.
bool release_free_heap();

// Gives the whole pages within [data, data + bytes), memory the caller owns
// and no longer needs the contents of, back to the system: they read as
// zeros when next touched.
void release_pages(void* data, size_t bytes) noexcept;

// The parts of the reading, on file contents, so that they can be checked on
// samples of every form.

// A limit or usage file's contents (memory.max, memory.high,
// memory.limit_in_bytes, memory.current, memory.usage_in_bytes): a decimal
// byte count, or "max"; UINT64_MAX for "max", for unreadable text and for
// the values at or above 2^62 that v1 groups report when no limit is set
// (9223372036854771712: the largest page count the kernel counts, in bytes).
uint64_t parse_cgroup_limit(std::string_view text);

// The room of the groups that /proc/self/cgroup (its contents) names, in the
// hierarchies `mounts` gives: over the process's v2 group and its ancestors
// and its v1 memory group and the ancestors its usage is charged to (those
// with memory.use_hierarchy 1, or without the file: kernels where hierarchy
// is always on), the one with a limit whose limit less working set leaves
// least.
// - A v2 group's limit is the lower of memory.max and memory.high, either of
//   which may be "max" or unreadable.
// - The working set is the usage (memory.current, memory.usage_in_bytes)
//   less the inactive file pages of the group's memory.stat, never below
//   nothing: v2 inactive_file; v1 total_inactive_file, which covers the
//   descendants as the usage does, or inactive_file where the totals are
//   missing. Without memory.stat or the key, the whole usage counts; without
//   a readable usage, the whole limit is left.
// - The groups are found by the rules of cgroup_directories; one without a
//   readable limit binds nothing.
// No file contents make a reading throw.
MemoryRoom cgroup_memory_room(std::string_view proc_self_cgroup, const CgroupMounts& mounts, const FileReader& read);

// The room that the files of `groups` give, read at every call: the second
// step of cgroup_memory_room, after cgroup_directories.
MemoryRoom memory_groups_room(const std::vector<CgroupDirectory>& groups, const FileReader& read);

// The value of line "{key}: N kB" of /proc/meminfo (its contents), in bytes.
std::optional<uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key);

}  // namespace mirask::platform
