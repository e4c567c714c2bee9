#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "file_fixtures.hpp"
#include "platform/memory_limit.hpp"

namespace mirask::platform {
namespace {

// /proc/self/cgroup of a process on a host with both hierarchies mounted,
// in a v1 memory group of its own.
constexpr const char* kHybrid =
    "9:name=systemd:/\n"
    "7:blkio:/\n"
    "5:cpu,cpuacct:/\n"
    "4:memory:/docker/abc\n"
    "0::/\n";
constexpr const char* kUnifiedOnly = "0::/user.slice/user-1000.slice/session-2.scope\n";
constexpr const char* kJoinedControllers = "3:cpuacct,memory,cpu:/batch/job 7\n2:pids:/\n";

TEST(CgroupMembership, NamesTheV2GroupAndTheV1MemoryGroup) {
    EXPECT_EQ(cgroup_v2_group(kHybrid), "/");
    EXPECT_EQ(cgroup_v1_group(kHybrid, CgroupController::memory), "/docker/abc");
    EXPECT_EQ(cgroup_v2_group(kUnifiedOnly), "/user.slice/user-1000.slice/session-2.scope");
    EXPECT_EQ(cgroup_v1_group(kUnifiedOnly, CgroupController::memory), std::nullopt);
    EXPECT_EQ(cgroup_v1_group(kJoinedControllers, CgroupController::memory), "/batch/job 7");
    EXPECT_EQ(cgroup_v2_group(kJoinedControllers), std::nullopt);
    // A named hierarchy is no memory controller, and a last line may lack
    // its newline.
    EXPECT_EQ(cgroup_v1_group("1:name=memory:/x\n6:memory:/y", CgroupController::memory), "/y");
    // A group written without its leading slash is read from the root.
    EXPECT_EQ(cgroup_v2_group("0::job\n"), "/job");
    EXPECT_EQ(cgroup_v1_group("4:memory:a/b\n", CgroupController::memory), "/a/b");
    EXPECT_EQ(cgroup_v2_group(""), std::nullopt);
    EXPECT_EQ(cgroup_v1_group("garbage\n\n::\n", CgroupController::memory), std::nullopt);
}

TEST(CgroupLimitText, ReadsByteCountsAndEveryFormOfNoLimit) {
    EXPECT_EQ(parse_cgroup_limit("4294967296\n"), uint64_t{4294967296});
    EXPECT_EQ(parse_cgroup_limit("0\n"), 0u);
    EXPECT_EQ(parse_cgroup_limit("max\n"), UINT64_MAX);
    // v1 without a limit, 4 KiB and 64 KiB pages.
    EXPECT_EQ(parse_cgroup_limit("9223372036854771712\n"), UINT64_MAX);
    EXPECT_EQ(parse_cgroup_limit("9223372036854710272\n"), UINT64_MAX);
    EXPECT_EQ(parse_cgroup_limit("4611686018427387903"), uint64_t{4611686018427387903});
    EXPECT_EQ(parse_cgroup_limit(""), UINT64_MAX);
    EXPECT_EQ(parse_cgroup_limit("12 GiB"), UINT64_MAX);
    EXPECT_EQ(parse_cgroup_limit("18446744073709551616"), UINT64_MAX);
}

TEST(ByteCount, AcceptsOnlyAPlainDecimalCount) {
    EXPECT_EQ(parse_byte_count(" 1024\n"), uint64_t{1024});
    EXPECT_EQ(parse_byte_count("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_byte_count("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_byte_count("-1"), std::nullopt);
    EXPECT_EQ(parse_byte_count("1e9"), std::nullopt);
    EXPECT_EQ(parse_byte_count("1 2"), std::nullopt);
    EXPECT_EQ(parse_byte_count("  "), std::nullopt);
}

// /proc/self/mountinfo of the layouts: both hierarchies with v2 at
// /sys/fs/cgroup/unified; v2 alone; v1 alone; a container whose v1 memory
// mount shows the host's group /docker/abc as its root.
constexpr const char* kHybridMounts =
    "25 30 0:23 / /sys rw,nosuid - sysfs sysfs rw\n"
    "32 25 0:27 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
    "33 32 0:28 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw,nsdelegate\n"
    "34 32 0:29 / /sys/fs/cgroup/systemd rw,nosuid shared:11 - cgroup cgroup rw,xattr,name=systemd\n"
    "38 32 0:33 / /sys/fs/cgroup/memory rw,nosuid shared:15 - cgroup cgroup rw,memory\n";
constexpr const char* kUnifiedMounts =
    "24 30 0:22 / /proc rw,nosuid - proc proc rw\n"
    "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* kV1Mounts =
    "30 25 0:26 / /sys/fs/cgroup/cpu,cpuacct rw master:2 - cgroup cgroup rw,cpu,cpuacct\n"
    "31 25 0:27 / /cgroups/mem\\040ory rw - cgroup memcg rw,memory,nosuid\n";
constexpr const char* kContainerMounts =
    "700 690 0:41 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n";

TEST(CgroupMounts, FindsTheV2MountAndTheV1MemoryMountInMountinfo) {
    CgroupMounts mounts = cgroup_mounts(kHybridMounts);
    ASSERT_EQ(mounts.v2.size(), 1u);
    ASSERT_EQ(mounts.v1_memory.size(), 1u);
    EXPECT_EQ(mounts.v2[0].mount_point, "/sys/fs/cgroup/unified");
    EXPECT_EQ(mounts.v2[0].root, "/");
    EXPECT_EQ(mounts.v1_memory[0].mount_point, "/sys/fs/cgroup/memory");
    mounts = cgroup_mounts(kUnifiedMounts);
    ASSERT_EQ(mounts.v2.size(), 1u);
    EXPECT_EQ(mounts.v2[0].mount_point, "/sys/fs/cgroup");
    EXPECT_TRUE(mounts.v1_memory.empty());
    // "memory" among the super options, not the mount options; an escaped
    // space in the path.
    mounts = cgroup_mounts(kV1Mounts);
    EXPECT_TRUE(mounts.v2.empty());
    ASSERT_EQ(mounts.v1_memory.size(), 1u);
    EXPECT_EQ(mounts.v1_memory[0].mount_point, "/cgroups/mem ory");
    mounts = cgroup_mounts(kContainerMounts);
    ASSERT_EQ(mounts.v1_memory.size(), 1u);
    EXPECT_EQ(mounts.v1_memory[0].root, "/docker/abc");
    // No separator, too few fields, a cgroup mount without the memory
    // controller: nothing.
    mounts = cgroup_mounts("1 2 0:3 / /x rw cgroup2 cgroup2 rw\n4 5 - cgroup2\n"
                           "6 7 0:8 / /y rw - cgroup cgroup rw,memory_recursiveprot,cpu\n");
    EXPECT_TRUE(mounts.v2.empty() && mounts.v1_memory.empty());
    // A hierarchy mounted twice keeps both mounts, in mountinfo's order.
    mounts = cgroup_mounts("40 30 0:50 /a /mnt/a rw - cgroup2 cgroup2 rw\n"
                           "35 24 0:30 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
    ASSERT_EQ(mounts.v2.size(), 2u);
    EXPECT_EQ(mounts.v2[0].root, "/a");
    EXPECT_EQ(mounts.v2[1].mount_point, "/sys/fs/cgroup");
}

constexpr uint64_t kGiB = uint64_t{1} << 30;

MemoryRoom room_of(std::string_view membership, std::string_view mountinfo,
                   std::map<std::string, std::string> contents) {
    return cgroup_memory_room(membership, cgroup_mounts(mountinfo), fixtures::files(std::move(contents)));
}

void expect_room(MemoryRoom room, uint64_t limit, uint64_t free) {
    EXPECT_EQ(room.limit, limit);
    EXPECT_EQ(room.free, free);
}

// A systemd slice's MemoryMax= binds the scope below it; of the limits on the
// path, the one with least left binds, whatever its depth.
TEST(CgroupMemoryRoom, TakesTheGroupWithLeastLeftFromTheProcessesGroupUpToTheRoot) {
    const std::string scope = "0::/user.slice/user-1000.slice/session-2.scope\n";
    const std::string slice = "/sys/fs/cgroup/user.slice/user-1000.slice";
    expect_room(room_of(scope, kUnifiedMounts,
                        {{slice + "/memory.max", "4294967296\n"},
                         {slice + "/memory.current", "1073741824\n"},
                         {slice + "/session-2.scope/memory.max", "max\n"},
                         {slice + "/session-2.scope/memory.current", "5000\n"},
                         {"/sys/fs/cgroup/user.slice/memory.max", "max\n"}}),
                4 * kGiB, 3 * kGiB);
    // The scope's own limit is larger but has less left.
    expect_room(room_of(scope, kUnifiedMounts,
                        {{slice + "/memory.max", "4294967296\n"},
                         {slice + "/memory.current", "1073741824\n"},
                         {slice + "/session-2.scope/memory.max", "5368709120\n"},
                         {slice + "/session-2.scope/memory.current", "4831838208\n"}}),
                5 * kGiB, kGiB / 2);
    // A usage above the limit leaves nothing; an unreadable usage leaves the
    // whole limit.
    expect_room(room_of(scope, kUnifiedMounts, {{slice + "/memory.max", "1000\n"}, {slice + "/memory.current", "1200"}}),
                1000, 0);
    expect_room(room_of(scope, kUnifiedMounts, {{slice + "/memory.max", "1000\n"}}), 1000, 1000);
}

TEST(CgroupMemoryRoom, ReadsEachLayoutAtItsMounts) {
    // Hybrid: v2 at /sys/fs/cgroup/unified, the v1 memory group with its
    // parent; v2's files under /sys/fs/cgroup itself are not its.
    const std::string hybrid = "9:name=systemd:/\n4:memory:/batch/job7/step0\n0::/batch/job7/step0\n";
    const std::map<std::string, std::string> v1 = {
        {"/sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes", "2147483648\n"},
        {"/sys/fs/cgroup/memory/batch/job7/memory.usage_in_bytes", "536870912\n"},
        {"/sys/fs/cgroup/memory/batch/job7/memory.use_hierarchy", "1\n"},
        {"/sys/fs/cgroup/memory/batch/job7/step0/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/batch/job7/memory.max", "1000\n"}};
    expect_room(room_of(hybrid, kHybridMounts, v1), 2 * kGiB, 3 * kGiB / 2);
    std::map<std::string, std::string> with_v2 = v1;
    with_v2["/sys/fs/cgroup/unified/batch/job7/memory.max"] = "1073741824\n";
    with_v2["/sys/fs/cgroup/unified/batch/job7/memory.current"] = "0\n";
    expect_room(room_of(hybrid, kHybridMounts, with_v2), kGiB, kGiB);
    // v1 with hierarchy off at the parent: the parent is charged nothing of
    // the step, so its limit binds nothing.
    std::map<std::string, std::string> flat = v1;
    flat["/sys/fs/cgroup/memory/batch/job7/memory.use_hierarchy"] = "0\n";
    expect_room(room_of(hybrid, kHybridMounts, flat), UINT64_MAX, UINT64_MAX);
    // Pure v1 at a mount of its own.
    expect_room(room_of("3:cpuacct,memory,cpu:/a\n", kV1Mounts,
                        {{"/cgroups/mem ory/a/memory.limit_in_bytes", "3000\n"},
                         {"/cgroups/mem ory/a/memory.usage_in_bytes", "1000\n"}}),
                3000, 2000);
    // The process's v2 line names no hierarchy a pure v1 machine mounts.
    expect_room(room_of("0::/a\n", kV1Mounts, {{"/sys/fs/cgroup/a/memory.max", "3000\n"}}), UINT64_MAX, UINT64_MAX);
    // A container: the host's path /docker/abc is the mount point itself.
    expect_room(room_of("4:memory:/docker/abc\n", kContainerMounts,
                        {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"},
                         {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "73741824\n"}}),
                kGiB, kGiB - 73741824);
    // A group outside the mount's root reads the mount point's files.
    expect_room(room_of("4:memory:/other\n", kContainerMounts,
                        {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "1000\n"}}),
                1000, 1000);
}

TEST(CgroupMemoryRoom, AGroupWhoseFilesAreMissingBindsNothing) {
    const std::string scope = "0::/a/b\n";
    expect_room(room_of(scope, kUnifiedMounts, {}), UINT64_MAX, UINT64_MAX);
    // The group's files are gone (the group was removed); its parent's
    // limit still binds.
    expect_room(room_of(scope, kUnifiedMounts, {{"/sys/fs/cgroup/a/memory.max", "4096"}}), 4096, 4096);
    expect_room(room_of(scope, kUnifiedMounts, {{"/sys/fs/cgroup/a/memory.max", "limit"}}), UINT64_MAX, UINT64_MAX);
    expect_room(room_of("", kUnifiedMounts, {{"/sys/fs/cgroup/memory.max", "4096"}}), UINT64_MAX, UINT64_MAX);
    expect_room(room_of(scope, "", {{"/sys/fs/cgroup/a/memory.max", "4096"}}), UINT64_MAX, UINT64_MAX);
}

constexpr uint64_t kOneMiB = uint64_t{1} << 20;

std::string mib_text(uint64_t mib) { return std::to_string(mib * kOneMiB) + "\n"; }

// memory.stat of a v2 group, with `inactive_file` among the keys around it.
std::string v2_memory_stat(uint64_t inactive_file_mib) {
    return "anon 52428800\nfile " + std::to_string(inactive_file_mib * kOneMiB + 104857600) +
           "\nkernel 1048576\ninactive_anon 0\nactive_anon 52428800\ninactive_file " +
           std::to_string(inactive_file_mib * kOneMiB) + "\nactive_file 104857600\nunevictable 0\n";
}

// A layout of groups: what /proc/self/cgroup and /proc/self/mountinfo say,
// the files of the groups, and the room they leave.
struct GroupLayout {
    const char* name;
    std::string membership;
    std::string mountinfo;
    std::map<std::string, std::string> files;
    uint64_t limit;
    uint64_t free;
};

const std::string kBatchJob = "/sys/fs/cgroup/batch/job";
const std::string kV1Group = "/cgroups/mem ory/a";
// Two v2 mounts, the first showing only /a (the group /ab is not in it);
// two v1 memory mounts, the second showing the process's container.
constexpr const char* kSubtreeFirstMounts =
    "40 30 0:50 /a /mnt/a rw - cgroup2 cgroup2 rw\n"
    "35 24 0:30 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr const char* kTwoV1MemoryMounts =
    "50 25 0:40 /docker/other /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "51 25 0:40 /docker/abc /host/memory rw - cgroup cgroup rw,memory\n";

const GroupLayout kGroupLayouts[] = {
    // 2 GiB limit, 1900 MiB charged, 1600 MiB of it inactive file pages that
    // the kernel reclaims first: 1748 MiB of room, not 148 MiB.
    {"V2InactiveFilePagesAreRoom", "0::/batch/job\n", kUnifiedMounts,
     {{kBatchJob + "/memory.max", mib_text(2048)},
      {kBatchJob + "/memory.high", "max\n"},
      {kBatchJob + "/memory.current", mib_text(1900)},
      {kBatchJob + "/memory.stat", v2_memory_stat(1600)}},
     2048 * kOneMiB, 1748 * kOneMiB},
    // Read a moment apart, the inactive pages can exceed the usage: the
    // working set is then nothing, never a wrapped-around count.
    {"V2InactiveFileAboveUsageLeavesTheWholeLimit", "0::/batch/job\n", kUnifiedMounts,
     {{kBatchJob + "/memory.max", mib_text(1024)},
      {kBatchJob + "/memory.current", mib_text(100)},
      {kBatchJob + "/memory.stat", v2_memory_stat(300)}},
     1024 * kOneMiB, 1024 * kOneMiB},
    // v1 usage covers the hierarchy below the group, and so does
    // total_inactive_file; inactive_file is the group's own pages alone.
    {"V1TotalInactiveFileOfTheHierarchy", "3:cpuacct,memory,cpu:/a\n", kV1Mounts,
     {{kV1Group + "/memory.limit_in_bytes", mib_text(2048)},
      {kV1Group + "/memory.usage_in_bytes", mib_text(1900)},
      {kV1Group + "/memory.stat", "cache 1782579200\nrss 209715200\ninactive_file " + std::to_string(10 * kOneMiB) +
                                      "\nactive_file 0\ntotal_cache 1782579200\ntotal_inactive_file " +
                                      std::to_string(1600 * kOneMiB) + "\ntotal_active_file 0\n"}},
     2048 * kOneMiB, 1748 * kOneMiB},
    {"V1InactiveFileWhereNoTotalIsGiven", "3:cpuacct,memory,cpu:/a\n", kV1Mounts,
     {{kV1Group + "/memory.limit_in_bytes", mib_text(2048)},
      {kV1Group + "/memory.usage_in_bytes", mib_text(1900)},
      {kV1Group + "/memory.stat", "cache 0\nrss 0\ninactive_file " + std::to_string(1600 * kOneMiB) + "\n"}},
     2048 * kOneMiB, 1748 * kOneMiB},
    // The parent's inactive pages leave it 1648 MiB; the group itself has no
    // memory.stat, so all its 900 MiB count and its 124 MiB bind.
    {"V2WithoutMemoryStatCountsTheWholeUsage", "0::/batch/job\n", kUnifiedMounts,
     {{"/sys/fs/cgroup/batch/memory.max", mib_text(2048)},
      {"/sys/fs/cgroup/batch/memory.current", mib_text(2000)},
      {"/sys/fs/cgroup/batch/memory.stat", v2_memory_stat(1600)},
      {kBatchJob + "/memory.max", mib_text(1024)},
      {kBatchJob + "/memory.current", mib_text(900)}},
     1024 * kOneMiB, 124 * kOneMiB},
    // The same in v1 with a memory.stat that lacks the inactive pages or
    // gives them as no count.
    {"V1StatWithoutInactiveFileCountsTheWholeUsage", "3:cpuacct,memory,cpu:/a/b\n", kV1Mounts,
     {{kV1Group + "/memory.limit_in_bytes", mib_text(2048)},
      {kV1Group + "/memory.usage_in_bytes", mib_text(2000)},
      {kV1Group + "/memory.use_hierarchy", "1\n"},
      {kV1Group + "/memory.stat", "total_inactive_file " + std::to_string(1600 * kOneMiB) + "\n"},
      {kV1Group + "/b/memory.limit_in_bytes", mib_text(1024)},
      {kV1Group + "/b/memory.usage_in_bytes", mib_text(900)},
      {kV1Group + "/b/memory.stat", "cache 0\nrss 943718400\ninactive_file -5\ntotal_inactive_file\n"}},
     1024 * kOneMiB, 124 * kOneMiB},
    // memory.high throttles the group and reclaims above it: the lower of
    // memory.max and memory.high is its limit.
    {"V2HighBelowMax", "0::/batch/job\n", kUnifiedMounts,
     {{kBatchJob + "/memory.max", mib_text(4096)},
      {kBatchJob + "/memory.high", mib_text(1024)},
      {kBatchJob + "/memory.current", mib_text(256)}},
     1024 * kOneMiB, 768 * kOneMiB},
    {"V2HighAboveMaxLeavesMax", "0::/batch/job\n", kUnifiedMounts,
     {{kBatchJob + "/memory.max", mib_text(1024)},
      {kBatchJob + "/memory.high", mib_text(4096)},
      {kBatchJob + "/memory.current", mib_text(900)},
      {kBatchJob + "/memory.stat", v2_memory_stat(400)}},
     1024 * kOneMiB, 524 * kOneMiB},
    {"V2HighWithMaxUnlimited", "0::/batch/job\n", kUnifiedMounts,
     {{kBatchJob + "/memory.max", "max\n"},
      {kBatchJob + "/memory.high", mib_text(1024)},
      {kBatchJob + "/memory.current", mib_text(256)}},
     1024 * kOneMiB, 768 * kOneMiB},
    {"V2HighWithMaxUnreadable", "0::/batch/job\n", kUnifiedMounts,
     {{"/sys/fs/cgroup/batch/memory.high", mib_text(1024)},
      {"/sys/fs/cgroup/batch/memory.current", mib_text(256)}},
     1024 * kOneMiB, 768 * kOneMiB},
    // ".." is a way up only as a whole path component.
    {"GroupNameStartingWithDots", "0::/jobs/..backup/step\n", kUnifiedMounts,
     {{"/sys/fs/cgroup/jobs/..backup/memory.max", mib_text(1024)},
      {"/sys/fs/cgroup/jobs/..backup/memory.current", mib_text(512)}},
     1024 * kOneMiB, 512 * kOneMiB},
    // The first mount shows /a, which does not hold /ab; the second shows
    // every group.
    {"SecondV2MountHoldsTheGroup", "0::/ab/job\n", kSubtreeFirstMounts,
     {{"/mnt/a/memory.max", "4096\n"},
      {"/sys/fs/cgroup/ab/job/memory.max", mib_text(1024)},
      {"/sys/fs/cgroup/ab/job/memory.current", mib_text(24)}},
     1024 * kOneMiB, 1000 * kOneMiB},
    {"SecondV1MemoryMountHoldsTheGroup", "4:memory:/docker/abc/step\n", kTwoV1MemoryMounts,
     {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "4096\n"},
      {"/host/memory/step/memory.limit_in_bytes", mib_text(1024)},
      {"/host/memory/step/memory.usage_in_bytes", mib_text(24)}},
     1024 * kOneMiB, 1000 * kOneMiB},
    // A group written without its leading slash is read from the root of
    // the hierarchy, its ancestors with it.
    {"V2GroupWithoutLeadingSlash", "0::batch/job\n", kUnifiedMounts,
     {{"/sys/fs/cgroup/batch/memory.max", mib_text(1024)},
      {"/sys/fs/cgroup/batch/memory.current", mib_text(24)}},
     1024 * kOneMiB, 1000 * kOneMiB},
    {"V1GroupWithoutLeadingSlash", "4:memory:a\n", kV1Mounts,
     {{kV1Group + "/memory.limit_in_bytes", mib_text(1024)},
      {kV1Group + "/memory.usage_in_bytes", mib_text(24)}},
     1024 * kOneMiB, 1000 * kOneMiB},
};

void PrintTo(const GroupLayout& layout, std::ostream* out) { *out << layout.name; }

class GroupLayoutRoom : public testing::TestWithParam<GroupLayout> {};

TEST_P(GroupLayoutRoom, IsTheLimitLessTheWorkingSetOfTheGroupThatBinds) {
    const GroupLayout& layout = GetParam();
    expect_room(room_of(layout.membership, layout.mountinfo, layout.files), layout.limit, layout.free);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GroupLayoutRoom, testing::ValuesIn(kGroupLayouts),
                         [](const testing::TestParamInfo<GroupLayout>& info) { return std::string(info.param.name); });

// Layouts read as before: these guard the path handling the table's rows
// changed.
TEST(CgroupMemoryRoom, AWayUpOrAGroupNoMountHoldsReadsTheMountPoint) {
    const std::map<std::string, std::string> mount_points = {{"/sys/fs/cgroup/memory.max", "3000\n"},
                                                             {"/mnt/a/memory.max", "2000\n"}};
    // The kernel names a group outside the process's cgroup namespace with
    // ".." components.
    expect_room(room_of("0::/../../sibling/job\n", kUnifiedMounts, mount_points), 3000, 3000);
    expect_room(room_of("0::/a/../b\n", kUnifiedMounts, mount_points), 3000, 3000);
    // Neither /a nor /b holds /c: the first mount listed is read.
    expect_room(room_of("0::/c\n",
                        "40 30 0:50 /a /mnt/a rw - cgroup2 cgroup2 rw\n"
                        "41 30 0:50 /b /mnt/b rw - cgroup2 cgroup2 rw\n",
                        mount_points),
                2000, 2000);
    // Both hold /a/b/job; only the one showing the root shows /a, whose
    // limit binds.
    expect_room(room_of("0::/a/b/job\n",
                        "40 30 0:50 /a/b /mnt/ab rw - cgroup2 cgroup2 rw\n"
                        "35 24 0:30 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                        {{"/mnt/ab/job/memory.max", "9000\n"},
                         {"/sys/fs/cgroup/a/b/job/memory.max", "9000\n"},
                         {"/sys/fs/cgroup/a/memory.max", "1000\n"}}),
                1000, 1000);
}

// Every form these files could take, written by the kernel or not, gives a
// reading and never an exception (an exception ends a fit with a
// MemoryError).
TEST(CgroupMemoryRoom, NoFileContentsThrow) {
    const char* memberships[] = {"0::", "0::/", "0::..", "0::../x", "0::/..", "0:://", "0::a//b/", "0:::",
                                 "4:memory:", "4:memory:..", "4:memory:x/..", "::\n0::\n:memory:", ":"};
    const char* mountinfos[] = {kUnifiedMounts, kV1Mounts, kHybridMounts, kContainerMounts,
                                "1 2 3 .. .. - - cgroup2 x y\n1 2 3 x x - - cgroup x memory\n",
                                "1 2 3 \\ \\04 r - cgroup2 a b\n1 2 3 / / r - cgroup c memory\n", ""};
    const char* stats[] = {"", "inactive_file", "inactive_file ", "total_inactive_file 99999999999999999999",
                           "\n\n inactive_file 1 2\n"};
    for (const char* membership : memberships) {
        for (const char* mountinfo : mountinfos) {
            for (const char* stat : stats) {
                SCOPED_TRACE(testing::Message() << membership << " | " << mountinfo << " | " << stat);
                std::map<std::string, std::string> contents;
                for (const char* directory : {"", "/sys/fs/cgroup", "/cgroups/mem ory", "/sys/fs/cgroup/memory"}) {
                    for (const char* name : {"memory.max", "memory.high", "memory.limit_in_bytes"}) {
                        contents[std::string(directory) + "/" + name] = "100";
                    }
                    for (const char* name : {"memory.current", "memory.usage_in_bytes"}) {
                        contents[std::string(directory) + "/" + name] = "50";
                    }
                    contents[std::string(directory) + "/memory.stat"] = stat;
                }
                EXPECT_NO_THROW(room_of(membership, mountinfo, contents));
            }
        }
    }
}

TEST(Meminfo, ReadsAKeysKibibytes) {
    const char* meminfo = "MemTotal:       24682116 kB\nMemFree:  100 kB\nMemAvailable:   22592664 kB\n";
    EXPECT_EQ(meminfo_bytes(meminfo, "MemTotal"), uint64_t{24682116} * 1024);
    EXPECT_EQ(meminfo_bytes(meminfo, "MemAvailable"), uint64_t{22592664} * 1024);
    EXPECT_EQ(meminfo_bytes(meminfo, "Mem"), std::nullopt);
    EXPECT_EQ(meminfo_bytes("MemAvailable: lots\n", "MemAvailable"), std::nullopt);
}

TEST(MemoryRoom, TheTighterMeasureIsTheOneWithLessLeft) {
    const MemoryRoom tighter_room = tighter({8 * kGiB, kGiB}, {2 * kGiB, 2 * kGiB});
    EXPECT_EQ(tighter_room.limit, 8 * kGiB);
    EXPECT_EQ(tighter_room.free, kGiB);
    EXPECT_EQ(tighter(MemoryRoom{}, {5, 3}).free, 3u);
}

uint64_t address_space_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(MemoryRoom, AnAddressSpaceCapLeavesItLessTheAddressSpaceAndRoomForEachThread) {
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    const uint64_t size_before = address_space_bytes();
    const uint64_t cap = size_before + (uint64_t{1} << 30);
    if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < cap) GTEST_SKIP() << "the address space is capped already";
    struct rlimit lowered = saved;
    lowered.rlim_cur = cap;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
    const MemoryRoom one = memory_room(1);
    const MemoryRoom nine = memory_room(9);
    const uint64_t size_after = address_space_bytes();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    if (one.limit != cap) GTEST_SKIP() << "another measure leaves less than 1 GiB";
    // The calling thread runs already; each other thread needs a stack of
    // 2 MiB and an allocator heap of 64 MiB.
    constexpr uint64_t kThread = uint64_t{66} << 20;
    EXPECT_LE(one.free, cap - size_before);
    EXPECT_GE(one.free, cap - size_after);
    EXPECT_EQ(nine.limit, cap);
    EXPECT_EQ(one.free - nine.free, 8 * kThread);
}

// Only whole pages inside the range are given back (they read as zeros);
// the bytes of partial pages at either end keep their values.
TEST(ReleasePages, GivesBackOnlyTheWholePagesInsideTheRange) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> block(8 * page, 7);
    unsigned char* base = block.data() + (page - reinterpret_cast<uintptr_t>(block.data()) % page) % page;
    // From 3 bytes into the first whole page to 5 bytes into the fifth.
    unsigned char* start = base + 3;
    release_pages(start, 4 * page + 2);
    for (size_t i = 0; i < 5 * page; ++i) {
        const bool whole = i >= page && i < 4 * page;
        ASSERT_EQ(base[i], whole ? 0 : 7) << i;
    }
    release_pages(nullptr, 0);
    release_pages(start, 1);
    EXPECT_EQ(start[0], 7);
}

#if defined(MIRASK_TEST_SEAMS)
TEST(MemoryRoom, TheTestLimitBindsLessWhatTheProcessHolds) {
    ASSERT_EQ(unsetenv("MIRASK_MEMORY_LIMIT_BYTES"), 0);
    const MemoryRoom machine = memory_room(1);
    ASSERT_EQ(setenv("MIRASK_MEMORY_LIMIT_BYTES", "1099511627776", 1), 0);
    const MemoryRoom limited = memory_room(1);
    if (machine.free > (uint64_t{1} << 40)) {
        EXPECT_EQ(limited.limit, uint64_t{1} << 40);
    }
    ASSERT_EQ(setenv("MIRASK_MEMORY_LIMIT_BYTES", "12345", 1), 0);
    // The process holds more than 12345 bytes.
    EXPECT_EQ(memory_room(1).limit, 12345u);
    EXPECT_EQ(memory_room(1).free, 0u);
    ASSERT_EQ(setenv("MIRASK_MEMORY_LIMIT_BYTES", "12 GiB", 1), 0);
    EXPECT_EQ(memory_room(1).limit, machine.limit);
    ASSERT_EQ(unsetenv("MIRASK_MEMORY_LIMIT_BYTES"), 0);
}
#endif

}  // namespace
}  // namespace mirask::platform
