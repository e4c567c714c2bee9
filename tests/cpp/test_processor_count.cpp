#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "file_fixtures.hpp"
#include "platform/processor_count.hpp"
#include "platform/worker_pool.hpp"
#include "pool_fixtures.hpp"

namespace mirask::platform {
namespace {

// /proc/self/mountinfo of the layouts: v2 alone; v1 with cpu and cpuacct
// mounted together and memory apart; v2 beside v1, which has the cpu
// controller (a hybrid host); a container whose v1 cpu mount shows the host's
// group /docker/abc as its root; cpu and memory mounted together.
constexpr const char* kUnifiedOnlyMounts =
    "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* kV1CpuMounts =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
constexpr const char* kHybridCpuMounts =
    "33 32 0:28 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw,nsdelegate\n"
    "34 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "35 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n";
constexpr const char* kContainerCpuMounts =
    "700 690 0:41 /docker/abc /sys/fs/cgroup/cpu ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n";
constexpr const char* kJoinedCpuMounts = "31 25 0:27 / /cgroups/all\\040of rw - cgroup c rw,memory,cpuacct,cpu\n";

// A layout of groups: what /proc/self/cgroup and /proc/self/mountinfo say,
// the files of the groups, and the quota they give.
struct QuotaLayout {
    const char* name;
    std::string membership;
    std::string mountinfo;
    std::map<std::string, std::string> files;
    std::optional<uint64_t> processors;
};

const std::string kJob = "/sys/fs/cgroup/batch/job";
const std::string kV1Job = "/sys/fs/cgroup/cpu,cpuacct/batch/job";

const QuotaLayout kQuotaLayouts[] = {
    {"V2OwnGroup", "0::/batch/job\n", kUnifiedOnlyMounts, {{kJob + "/cpu.max", "200000 100000\n"}}, 2},
    // A parent's quota binds the groups below it; the quota is rounded up.
    {"V2ParentBinds", "0::/batch/job\n", kUnifiedOnlyMounts,
     {{kJob + "/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/batch/cpu.max", "150000 100000\n"}}, 2},
    // The smallest over the path binds, whatever its depth.
    {"V2SmallestOnThePath", "0::/batch/job\n", kUnifiedOnlyMounts,
     {{kJob + "/cpu.max", "50000 100000\n"},
      {"/sys/fs/cgroup/batch/cpu.max", "400000 100000\n"},
      {"/sys/fs/cgroup/cpu.max", "800000 100000\n"}},
     1},
    {"V2NoQuota", "0::/batch/job\n", kUnifiedOnlyMounts,
     {{kJob + "/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/batch/cpu.max", "max 100000\n"}}, std::nullopt},
    {"V2NoFiles", "0::/batch/job\n", kUnifiedOnlyMounts, {}, std::nullopt},
    {"V1OwnGroup", "4:cpu,cpuacct:/batch/job\n0::/\n", kV1CpuMounts,
     {{kV1Job + "/cpu.cfs_quota_us", "200000\n"}, {kV1Job + "/cpu.cfs_period_us", "100000\n"}}, 2},
    {"V1ParentBinds", "4:cpu,cpuacct:/batch/job\n", kV1CpuMounts,
     {{kV1Job + "/cpu.cfs_quota_us", "-1\n"},
      {kV1Job + "/cpu.cfs_period_us", "100000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "250000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"}},
     3},
    {"V1NoQuota", "4:cpu,cpuacct:/batch/job\n", kV1CpuMounts,
     {{kV1Job + "/cpu.cfs_quota_us", "-1\n"},
      {kV1Job + "/cpu.cfs_period_us", "100000\n"},
      {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}},
     std::nullopt},
    // A quota without its period says nothing.
    {"V1QuotaWithoutPeriod", "4:cpu,cpuacct:/batch/job\n", kV1CpuMounts,
     {{kV1Job + "/cpu.cfs_quota_us", "200000\n"}}, std::nullopt},
    // The memory group's directory holds no quota of the cpu hierarchy.
    {"V1OtherControllersGroupsAreNotRead", "4:cpu,cpuacct:/\n3:memory:/batch/job\n", kV1CpuMounts,
     {{"/sys/fs/cgroup/memory/batch/job/cpu.cfs_quota_us", "100000\n"},
      {"/sys/fs/cgroup/memory/batch/job/cpu.cfs_period_us", "100000\n"}},
     std::nullopt},
    // A hybrid host: the v1 cpu group binds beside the v2 group, which has
    // no cpu controller there.
    {"HybridV1CpuGroup", "5:cpu:/slurm/job7\n0::/slurm/job7\n", kHybridCpuMounts,
     {{"/sys/fs/cgroup/cpu/slurm/job7/cpu.cfs_quota_us", "400000\n"},
      {"/sys/fs/cgroup/cpu/slurm/job7/cpu.cfs_period_us", "100000\n"}},
     4},
    {"HybridBothBindTheSmaller", "5:cpu:/slurm/job7\n0::/slurm/job7\n", kHybridCpuMounts,
     {{"/sys/fs/cgroup/cpu/slurm/job7/cpu.cfs_quota_us", "400000\n"},
      {"/sys/fs/cgroup/cpu/slurm/job7/cpu.cfs_period_us", "100000\n"},
      {"/sys/fs/cgroup/unified/slurm/cpu.max", "300000 100000\n"}},
     3},
    // A container sees its own group as the mount's root.
    {"ContainerMountPoint", "4:cpu,cpuacct:/docker/abc\n", kContainerCpuMounts,
     {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "150000\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
     2},
    {"CpuMountedWithMemory", "3:memory,cpuacct,cpu:/a\n", kJoinedCpuMounts,
     {{"/cgroups/all of/a/cpu.cfs_quota_us", "50000\n"}, {"/cgroups/all of/a/cpu.cfs_period_us", "100000\n"}}, 1},
    // A group written without its leading slash is read from the root.
    {"V2GroupWithoutLeadingSlash", "0::batch/job\n", kUnifiedOnlyMounts, {{kJob + "/cpu.max", "300000 100000"}}, 3},
};

void PrintTo(const QuotaLayout& layout, std::ostream* out) { *out << layout.name; }

class QuotaLayoutCount : public testing::TestWithParam<QuotaLayout> {};

TEST_P(QuotaLayoutCount, IsTheSmallestQuotaOfTheGroupAndItsAncestors) {
    const QuotaLayout& layout = GetParam();
    const std::vector<CgroupDirectory> groups =
        cgroup_directories(layout.membership, cgroup_mounts(layout.mountinfo), CgroupController::cpu);
    EXPECT_EQ(cgroup_cpu_quota(groups, fixtures::files(layout.files)), layout.processors);
}

INSTANTIATE_TEST_SUITE_P(Layouts, QuotaLayoutCount, testing::ValuesIn(kQuotaLayouts),
                         [](const testing::TestParamInfo<QuotaLayout>& info) { return std::string(info.param.name); });

TEST(CpuQuota, IsTheQuotaOverThePeriodRoundedUp) {
    EXPECT_EQ(parse_cpu_max("200000 100000\n"), uint64_t{2});
    EXPECT_EQ(parse_cpu_max("150001 100000"), uint64_t{2});
    EXPECT_EQ(parse_cpu_max("1000 100000\n"), uint64_t{1});
    EXPECT_EQ(parse_cpu_max("18446744073709551615 1\n"), UINT64_MAX);
    EXPECT_EQ(parse_cpu_max("18446744073709551615 2\n"), uint64_t{1} << 63);
    EXPECT_EQ(quota_processors(UINT64_MAX, UINT64_MAX), uint64_t{1});
    EXPECT_EQ(quota_processors(0, 100000), std::nullopt);
    EXPECT_EQ(quota_processors(100000, 0), std::nullopt);
}

// Every form these files could take, written by the kernel or not, is no
// quota or a count, and never an exception.
TEST(CpuQuota, OddContentsAreNoQuotaAndNeverThrow) {
    const char* odd[] = {"", "\n", "max", "max 100000", "100000", "abc def", "200000 0", "0 100000",
                         "-1 100000", "200000 100000 3", "200000\t100000x", "99999999999999999999 1", " \n 1 1"};
    for (const char* text : odd) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_cpu_max(text), std::nullopt);
        const std::vector<CgroupDirectory> groups = {{"/v2", false, false}, {"/v1", true, false}};
        std::optional<uint64_t> quota;
        const FileReader read = fixtures::files(
            {{"/v2/cpu.max", text}, {"/v1/cpu.cfs_quota_us", text}, {"/v1/cpu.cfs_period_us", text}});
        EXPECT_NO_THROW(quota = cgroup_cpu_quota(groups, read));
        // "100000" alone is no cpu.max but a v1 quota of one period.
        EXPECT_EQ(quota, std::string_view(text) == "100000" ? std::optional<uint64_t>(1) : std::nullopt);
    }
    const char* memberships[] = {"0::", "0::/..", "5:cpu:", "5:cpu:..", "5:cpu,cpuacct:x/..", "::\n0::\n:cpu:"};
    for (const char* membership : memberships) {
        for (const char* mountinfo : {kUnifiedOnlyMounts, kV1CpuMounts, kContainerCpuMounts, ""}) {
            EXPECT_NO_THROW(cgroup_cpu_quota(cgroup_directories(membership, cgroup_mounts(mountinfo),
                                                                CgroupController::cpu),
                                             fixtures::files({{"/sys/fs/cgroup/cpu.max", "100 x"}})));
        }
    }
}

// The process's own count: within its affinity mask, which the calling
// thread narrows here, and fixed for a pool once the pool is made.
TEST(ProcessorCount, IsBoundByTheAffinityMaskAndFixedForACallsPool) {
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &original)) {
            CPU_SET(cpu, &narrowed);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    EXPECT_EQ(affinity_processor_count(), uint64_t{1});
    EXPECT_EQ(read_processor_count(), uint64_t{1});
    {
        CallThreads call(8, InterruptHook{});
        EXPECT_EQ(pool_processor_count(), uint64_t{1});
        ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
        // The call keeps the count it started with.
        EXPECT_EQ(processor_count(), uint64_t{1});
    }
    EXPECT_EQ(pool_processor_count(), uint64_t{0});
    EXPECT_EQ(affinity_processor_count(), static_cast<uint64_t>(CPU_COUNT(&original)));
    // The test count wins over the process's own.
    fixtures::ProcessorCount forced(37);
    EXPECT_EQ(processor_count(), uint64_t{37});
}

// The cpu.max of one v2 group, which a test may rewrite, read through the
// cache's reading; `readings` counts the readings made.
struct RewritableQuota {
    std::map<std::string, std::string> files{{"/sys/fs/cgroup/job/cpu.max", "200000 100000\n"}};
    int readings = 0;

    void set(const char* cpu_max) { files["/sys/fs/cgroup/job/cpu.max"] = cpu_max; }

    CachedCpuQuota::Reading reading() {
        return [this] {
            ++readings;
            return cgroup_cpu_quota({{"/sys/fs/cgroup/job", false, false}}, fixtures::files(files));
        };
    }
};

// Runs `body` in a forked child and gives its result as the child's exit
// status, or -1 when the child did not exit (a signal ended it).
int in_forked_child(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

using std::chrono::milliseconds;

TEST(CachedCpuQuota, IsKeptForItsLifetimeFromItsReadingAndReadAgainOnceOlder) {
    RewritableQuota quota;
    CachedCpuQuota cached(quota.reading(), std::chrono::seconds(1));
    const MonotonicInstant start = monotonic_now();
    EXPECT_EQ(cached.at(start), uint64_t{2});
    quota.set("400000 100000\n");
    EXPECT_EQ(cached.at(start + milliseconds(999)), uint64_t{2});
    EXPECT_EQ(quota.readings, 1);
    EXPECT_EQ(cached.at(start + milliseconds(1000)), uint64_t{4});
    // Kept from the time of the new reading, not of the first.
    EXPECT_EQ(cached.at(start + milliseconds(1999)), uint64_t{4});
    EXPECT_EQ(quota.readings, 2);
    // No quota is a reading like any other.
    quota.set("max 100000\n");
    EXPECT_EQ(cached.at(start + milliseconds(2000)), std::nullopt);
    EXPECT_EQ(cached.at(start + milliseconds(2500)), std::nullopt);
    EXPECT_EQ(quota.readings, 3);
}

TEST(CachedCpuQuota, AForkedChildReadsItsOwnQuotaOnceAndTheParentKeepsItsReading) {
    RewritableQuota quota;
    CachedCpuQuota cached(quota.reading(), std::chrono::hours(1));
    const MonotonicInstant start = monotonic_now();
    ASSERT_EQ(cached.at(start), uint64_t{2});
    // The child's group has another quota (here: the group's files changed).
    quota.set("300000 100000\n");
    const int child = in_forked_child([&] {
        const bool own_quota = cached.at(start + milliseconds(1)) == uint64_t{3};
        const bool kept = cached.at(start + milliseconds(2)) == uint64_t{3} && quota.readings == 2;
        return (own_quota ? 0 : 1) | (kept ? 0 : 2);
    });
    EXPECT_EQ(child, 0) << "1: the child got the parent's quota; 2: the child did not keep its own reading";
    EXPECT_EQ(cached.at(start + milliseconds(3)), uint64_t{2});
    EXPECT_EQ(quota.readings, 1);
}

// A fork while another thread holds the lock (it copies a reading) must not
// leave the child waiting for a thread that does not exist there.
TEST(ForkAwareLock, HeldByAThreadTheForkLeavesBehindIsFreeInTheChild) {
    ForkAwareLock lock;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        lock.lock();
        held.store(true);
        while (!release.load()) std::this_thread::yield();
        lock.unlock();
    });
    while (!held.load()) std::this_thread::yield();
    const int child = in_forked_child([&] {
        // A child that waits for ever is ended by the alarm.
        alarm(10);
        lock.lock();
        lock.unlock();
        return 0;
    });
    release.store(true);
    holder.join();
    EXPECT_EQ(child, 0);
}

}  // namespace
}  // namespace mirask::platform
