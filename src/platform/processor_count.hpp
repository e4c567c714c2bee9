#pragma once
// The processors this process may run on, which every thread plan (how many
// workers, how many row or feature blocks) is made from: the smaller of
// - the processors in its affinity mask (taskset, a cpuset: a container
//   started with a CPU set, a batch scheduler's share of a node), and
// - its CPU quota: the smallest over its cgroup and every ancestor (v2
//   cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us), the quota over the
//   period rounded up, since a quota of 1.5 processors keeps two of them
//   busy part of the time;
// at least 1, and the machine's online count where neither can be read.
// Results never depend on it.
//
// The count is read afresh by every call (a forked child, or a process whose
// affinity changed, sees its own count on its next call) and fixed for the
// call's pool: inside a pool it is the count read when the pool was made, so
// that hot loops never read a file. A test can reach the plans of a larger
// machine on any machine: through `set_processor_count_for_tests`, or in a
// test build through the variable MIRASK_TEST_PROCESSOR_COUNT (see
// test_seams.hpp), which win over everything else.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/cgroup_hierarchy.hpp"

namespace mirask::platform {

uint64_t processor_count();

// Tests only: the count processor_count() reports from now on; 0 goes back to
// the process's own.
void set_processor_count_for_tests(uint64_t count);

// The count as read now, outside every pool's fixed count.
uint64_t read_processor_count();

// The parts of the reading.

// Processors in the calling thread's affinity mask, read with a mask large
// enough for any machine; none when it cannot be read.
std::optional<uint64_t> affinity_processor_count();

// Processors a quota of `quota` per `period` (any unit) keeps busy: the
// quotient rounded up, at least 1; none for a zero period or quota.
std::optional<uint64_t> quota_processors(uint64_t quota, uint64_t period);

// The contents of a v2 cpu.max file ("200000 100000"; "max 100000" when the
// group has no quota) as processors; none for no quota and for unreadable
// text.
std::optional<uint64_t> parse_cpu_max(std::string_view text);

// The quota of the groups `groups` names, read through `read`: the smallest
// over them, none when no group has a readable quota. A v2 group reads
// cpu.max; a v1 group cpu.cfs_quota_us ("-1" for none) and
// cpu.cfs_period_us. No file contents make a reading throw.
std::optional<uint64_t> cgroup_cpu_quota(const std::vector<CgroupDirectory>& groups, const FileReader& read);

}  // namespace mirask::platform
