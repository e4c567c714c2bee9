#include <gtest/gtest.h>

#include <cstdlib>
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

TEST(CgroupMemoryLimit, TakesTheSmallerLimitOfTheProcessesGroups) {
    // v1 group file present; the v2 root has no memory.max.
    EXPECT_EQ(cgroup_memory_limit(kHybrid, files({{"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes",
                                                    "2147483648\n"},
                                                   {"/sys/fs/cgroup/memory/memory.limit_in_bytes",
                                                    "9223372036854771712\n"}})),
              uint64_t{2147483648});
    // Inside the container the host's path is absent: the mount root is the
    // container's group.
    EXPECT_EQ(cgroup_memory_limit(kHybrid, files({{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n"}})),
              uint64_t{1073741824});
    EXPECT_EQ(cgroup_memory_limit(kHybrid, files({{"/sys/fs/cgroup/memory/memory.limit_in_bytes",
                                                    "9223372036854771712\n"}})),
              UINT64_MAX);
    const std::string session = "/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope/memory.max";
    EXPECT_EQ(cgroup_memory_limit(kUnifiedOnly, files({{session, "536870912\n"}})), uint64_t{536870912});
    EXPECT_EQ(cgroup_memory_limit(kUnifiedOnly, files({{session, "max\n"}})), UINT64_MAX);
    // v2 reads no root file in place of a missing group file.
    EXPECT_EQ(cgroup_memory_limit(kUnifiedOnly, files({{"/sys/fs/cgroup/memory.max", "536870912\n"}})), UINT64_MAX);
    // Both hierarchies limit the process: the smaller limit holds.
    const std::string both = "4:memory:/a\n0::/b\n";
    EXPECT_EQ(cgroup_memory_limit(both, files({{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "3000\n"},
                                               {"/sys/fs/cgroup/b/memory.max", "2000\n"}})),
              2000u);
    EXPECT_EQ(cgroup_memory_limit("", files({})), UINT64_MAX);
}

TEST(MemoryLimit, TheEnvironmentCanOnlyLowerIt) {
    ASSERT_EQ(unsetenv("MIRASK_MEMORY_LIMIT_BYTES"), 0);
    const uint64_t machine = memory_limit_bytes();
    ASSERT_EQ(setenv("MIRASK_MEMORY_LIMIT_BYTES", "12345", 1), 0);
    EXPECT_EQ(memory_limit_bytes(), std::min<uint64_t>(machine, 12345));
    ASSERT_EQ(setenv("MIRASK_MEMORY_LIMIT_BYTES", "18446744073709551615", 1), 0);
    EXPECT_EQ(memory_limit_bytes(), machine);
    ASSERT_EQ(setenv("MIRASK_MEMORY_LIMIT_BYTES", "12 GiB", 1), 0);
    EXPECT_EQ(memory_limit_bytes(), machine);
    ASSERT_EQ(unsetenv("MIRASK_MEMORY_LIMIT_BYTES"), 0);
}

}  // namespace
}  // namespace mirask::platform
