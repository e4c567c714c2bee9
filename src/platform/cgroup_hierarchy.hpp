#pragma once
// Where the process's control groups are and what their files say, for the
// limits that bind it: the memory limits (memory_limit.hpp) and the CPU
// quota (processor_count.hpp) read their groups by the same rules.
// - /proc/self/cgroup names the process's group in each hierarchy: the v2
//   one on its "0::" line, a v1 one on the line whose controller list holds
//   the controller.
// - /proc/self/mountinfo tells where each hierarchy is mounted and which of
//   its groups each mount shows.
// - A group's limit binds every group below it, so a group is read together
//   with each ancestor its mount shows.
// Every part works on file contents, so that it can be checked on samples of
// every form; no contents make a reading throw.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirask::platform {

// The controllers whose v1 hierarchies a reading needs.
enum class CgroupController { memory, cpu };

// The group path of the cgroup v2 line ("0::/path") of /proc/self/cgroup.
// A path written without its leading slash ("0::job") is the group "/job".
std::optional<std::string> cgroup_v2_group(std::string_view proc_self_cgroup);

// The group path of the v1 line whose controller list holds `controller`
// ("4:memory:/docker/abc", "7:cpuacct,memory:/x", "5:cpu,cpuacct:/y"); "/job"
// for "4:memory:job" as in v2.
std::optional<std::string> cgroup_v1_group(std::string_view proc_self_cgroup, CgroupController controller);

// Where a cgroup hierarchy is mounted: `root` is the group of the hierarchy
// that appears at `mount_point`.
struct CgroupMount {
    std::string root;
    std::string mount_point;
};

// Every mount of the v2 hierarchy and of the v1 hierarchies that carry the
// memory and the cpu controller, from /proc/self/mountinfo (its contents), in
// the order listed there: a hierarchy mounted more than once may show a
// different subtree at each mount, and which of them shows the process's
// group is known only with the group. A v1 hierarchy that carries both
// controllers is listed under both.
struct CgroupMounts {
    std::vector<CgroupMount> v2;
    std::vector<CgroupMount> v1_memory;
    std::vector<CgroupMount> v1_cpu;
};
CgroupMounts cgroup_mounts(std::string_view proc_self_mountinfo);

// The directory of one group whose files bind the process: of its v2 group
// or an ancestor, or of its v1 group of a controller (`v1`) or an ancestor
// of that (`v1_ancestor`).
struct CgroupDirectory {
    std::string directory;
    bool v1 = false;
    bool v1_ancestor = false;
};

// The directories of the groups that /proc/self/cgroup (its contents) names
// for `controller`, in the hierarchies `mounts` gives: the v2 group and its
// ancestors, then the v1 group and its ancestors, each group before its
// parent.
// - Of a hierarchy's mounts, the group is read at one whose root holds it
//   ("/" holds every group, "/a" holds "/a" and "/a/x" but not "/ab"), the
//   one with the shortest such root, which shows the most ancestors; at the
//   first listed when none holds it.
// - Ancestors are read up to the mount point; a group outside what the mount
//   shows (a container that sees its own group as the root), or one that
//   leads up through a ".." path component, reads the mount point's files.
//   ".." within a name ("/..backup") is a name like any other.
std::vector<CgroupDirectory> cgroup_directories(std::string_view proc_self_cgroup, const CgroupMounts& mounts,
                                                CgroupController controller);

// The directories of the process's own groups for `controller`, found from
// /proc/self once in each process: a forked child finds its own at its first
// reading, so that one moved to other groups after the fork reads theirs; a
// process that moves to another group later keeps the groups it found
// first. Empty when the files cannot be read. The reference stays valid for
// the life of the process, and any thread may read it.
const std::vector<CgroupDirectory>& process_cgroup_directories(CgroupController controller);

// Gives a file's contents by path, none when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The whole file, or none when it cannot be opened.
std::optional<std::string> read_text_file(const std::string& path);

// A decimal count with nothing else but surrounding white space, or none
// (also past 2^64 - 1).
std::optional<uint64_t> parse_byte_count(std::string_view text);

// The space-separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line);

// Calls visit(line) for every line of `text` until it returns true.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (visit(line)) return;
    }
}

}  // namespace mirask::platform
