#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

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
    EXPECT_EQ(cgroup_v1_memory_group(kHybrid), "/docker/abc");
    EXPECT_EQ(cgroup_v2_group(kUnifiedOnly), "/user.slice/user-1000.slice/session-2.scope");
    EXPECT_EQ(cgroup_v1_memory_group(kUnifiedOnly), std::nullopt);
    EXPECT_EQ(cgroup_v1_memory_group(kJoinedControllers), "/batch/job 7");
    EXPECT_EQ(cgroup_v2_group(kJoinedControllers), std::nullopt);
    // A named hierarchy is no memory controller, and a last line may lack
    // its newline.
    EXPECT_EQ(cgroup_v1_memory_group("1:name=memory:/x\n6:memory:/y"), "/y");
    EXPECT_EQ(cgroup_v2_group(""), std::nullopt);
    EXPECT_EQ(cgroup_v1_memory_group("garbage\n\n::\n"), std::nullopt);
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

FileReader files(std::map<std::string, std::string> contents) {
    return [contents = std::move(contents)](const std::string& path) -> std::optional<std::string> {
        auto found = contents.find(path);
        if (found == contents.end()) return std::nullopt;
        return found->second;
    };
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
    ASSERT_TRUE(mounts.v2 && mounts.v1_memory);
    EXPECT_EQ(mounts.v2->mount_point, "/sys/fs/cgroup/unified");
    EXPECT_EQ(mounts.v2->root, "/");
    EXPECT_EQ(mounts.v1_memory->mount_point, "/sys/fs/cgroup/memory");
    mounts = cgroup_mounts(kUnifiedMounts);
    ASSERT_TRUE(mounts.v2);
    EXPECT_EQ(mounts.v2->mount_point, "/sys/fs/cgroup");
    EXPECT_FALSE(mounts.v1_memory);
    // "memory" among the super options, not the mount options; an escaped
    // space in the path.
    mounts = cgroup_mounts(kV1Mounts);
    EXPECT_FALSE(mounts.v2);
    ASSERT_TRUE(mounts.v1_memory);
    EXPECT_EQ(mounts.v1_memory->mount_point, "/cgroups/mem ory");
    mounts = cgroup_mounts(kContainerMounts);
    ASSERT_TRUE(mounts.v1_memory);
    EXPECT_EQ(mounts.v1_memory->root, "/docker/abc");
    // No separator, too few fields, a cgroup mount without the memory
    // controller: nothing.
    mounts = cgroup_mounts("1 2 0:3 / /x rw cgroup2 cgroup2 rw\n4 5 - cgroup2\n"
                           "6 7 0:8 / /y rw - cgroup cgroup rw,memory_recursiveprot,cpu\n");
    EXPECT_FALSE(mounts.v2 || mounts.v1_memory);
}

constexpr uint64_t kGiB = uint64_t{1} << 30;

MemoryRoom room_of(std::string_view membership, std::string_view mountinfo,
                   std::map<std::string, std::string> contents) {
    return cgroup_memory_room(membership, cgroup_mounts(mountinfo), files(std::move(contents)));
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
