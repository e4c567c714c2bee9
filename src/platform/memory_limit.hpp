#pragma once
// How much memory this process can ever hold at once: the machine's physical
// memory, lowered by the address-space limit (RLIMIT_AS), by the memory limit
// of the process's cgroup (v2 memory.max, v1 memory.limit_in_bytes) and by
// the environment variable MIRASK_MEMORY_LIMIT_BYTES when any is set.
// Allocations on Linux succeed far beyond this and fail only when the pages
// are touched, by the kernel killing the process, so sizes a caller declares
// are compared with it before anything is allocated for them.
//
// MIRASK_MEMORY_LIMIT_BYTES is a testing aid: a decimal byte count that can
// only lower the limit, so that a test gets the same verdict on every machine
// (an address-space cap cannot serve under AddressSanitizer, which reserves
// far more address space than any cap a test would set). Text that is not a
// plain decimal count is ignored.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirask::platform {

// The limit in bytes; UINT64_MAX when nothing could be read. The limits are
// read at every call (a process may lower them), the physical size once.
uint64_t memory_limit_bytes();

// The parts of the cgroup reading, on file contents, so that they can be
// checked on samples of every form.

// The group path of the cgroup v2 line ("0::/path") of /proc/self/cgroup.
std::optional<std::string> cgroup_v2_group(std::string_view proc_self_cgroup);

// The group path of the v1 line whose controller list holds "memory"
// ("4:memory:/docker/abc", "7:cpuacct,memory:/x").
std::optional<std::string> cgroup_v1_memory_group(std::string_view proc_self_cgroup);

// A limit file's contents (memory.max, memory.limit_in_bytes): a decimal byte
// count, or "max"; UINT64_MAX for "max", for unreadable text and for the
// values at or above 2^62 that v1 groups report when no limit is set
// (9223372036854771712: the largest page count the kernel counts, in bytes).
uint64_t parse_cgroup_limit(std::string_view text);

// The memory limit of the groups that /proc/self/cgroup (its contents) names,
// the smaller of v2 and v1; `read` gives a file's contents by path, none when
// it cannot be read. The v2 group's memory.max lies under /sys/fs/cgroup, the
// v1 group's memory.limit_in_bytes under /sys/fs/cgroup/memory, or at that
// mount's root when the group's path is not there (a container sees its own
// group as the root while the file names the host's path). UINT64_MAX when no
// limit is set or readable.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
uint64_t cgroup_memory_limit(std::string_view proc_self_cgroup, const FileReader& read);

// A decimal byte count with nothing else but surrounding white space, or none.
std::optional<uint64_t> parse_byte_count(std::string_view text);

}  // namespace mirask::platform
