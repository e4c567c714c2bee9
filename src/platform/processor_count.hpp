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
// A call reads the count once, when it makes its pool, and keeps it for the
// pool: inside a pool it is the count read when the pool was made, so that
// hot loops never read a file. The affinity mask is read afresh at every
// reading (a process whose mask changed sees it on its next call). The quota
// is kept for a second (CachedCpuQuota): reading it takes one or two files
// per group up to the root, a tenth of a millisecond six levels down, which
// is more than a small call's own work, and quotas change rarely. A forked
// child reads its own quota, from its own groups, at its first call.
//
// A test can reach the plans of a larger machine on any machine: through
// `set_processor_count_for_tests`, or in a test build through the variable
// MIRASK_TEST_PROCESSOR_COUNT (see test_seams.hpp), which win over
// everything else.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/cgroup_hierarchy.hpp"
#include "platform/clock.hpp"
#include "platform/fork_generation.hpp"

namespace mirask::platform {

uint64_t processor_count();

// Tests only: the count processor_count() reports from now on; 0 goes back to
// the process's own.
void set_processor_count_for_tests(uint64_t count);

// The count as read now, outside every pool's fixed count: the affinity mask
// as it is, the process's quota as last read within the second.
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

// A CPU quota as `read` gives it, kept for later calls: a reading made less
// than `lifetime` before `now` in this process is given again; an older one,
// or one a forked child inherited, is made anew. Readings are made outside
// the lock, so concurrent callers never wait for a file; two that find the
// reading old may both read, and the later store stands.
class CachedCpuQuota {
public:
    using Reading = std::function<std::optional<uint64_t>()>;

    CachedCpuQuota(Reading read, std::chrono::steady_clock::duration lifetime);

    std::optional<uint64_t> at(MonotonicInstant now);

private:
    struct Kept {
        bool made = false;
        uint64_t generation = 0;
        MonotonicInstant read_at{};
        std::optional<uint64_t> quota;
    };

    const Reading read_;
    const std::chrono::steady_clock::duration lifetime_;
    ForkAwareLock lock_;
    Kept kept_;  // guarded by lock_
};

}  // namespace mirask::platform
