#include "platform/memory_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <span>
#include <vector>

#include "platform/test_seams.hpp"
#include "platform/worker_pool.hpp"

namespace mirask::platform {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r";

// v1 groups without a limit report the largest page count the kernel keeps,
// in bytes: 2^63 rounded down to a page. No machine has 2^62 bytes, so every
// value from there on means the same.
constexpr uint64_t kNoCgroupLimitFrom = uint64_t{1} << 62;

// The address space a thread of a call adds: its 2 MiB stack reservation
// (threads.hpp) and the 64 MiB heap the allocator reserves for a thread's own
// arena.
constexpr uint64_t kThreadAddressSpaceBytes = (uint64_t{2} << 20) + (uint64_t{64} << 20);

uint64_t left_of(uint64_t limit, uint64_t used) { return used < limit ? limit - used : 0; }

// The whole file, or none when it cannot be opened.
std::optional<std::string> read_text_file(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return std::nullopt;
    std::string text;
    char chunk[4096];
    size_t read;
    while ((read = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, read);
    std::fclose(file);
    return text;
}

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

// Calls visit(hierarchy, controllers, group) for every line
// "hierarchy:controllers:group" of /proc/self/cgroup until it returns true.
// The group is everything after the second colon: a group's name may hold
// colons.
template <class Visit>
void for_each_cgroup_line(std::string_view text, Visit visit) {
    for_each_line(text, [&](std::string_view line) {
        const size_t first = line.find(':');
        if (first == std::string_view::npos) return false;
        const size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) return false;
        return visit(line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1));
    });
}

// A group path as read from the root of its hierarchy: one written without
// its leading slash ("job") is the group "/job".
std::string rooted_group(std::string_view group) {
    if (!group.empty() && group.front() == '/') return std::string(group);
    std::string path(group.size() + 1, '/');
    std::copy(group.begin(), group.end(), path.begin() + 1);
    return path;
}

bool lists_item(std::string_view list, std::string_view wanted) {
    while (!list.empty()) {
        const size_t end = std::min(list.find(','), list.size());
        if (list.substr(0, end) == wanted) return true;
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return false;
}

// The space-separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const size_t begin = line.find_first_not_of(' ');
        if (begin == std::string_view::npos) break;
        line.remove_prefix(begin);
        const size_t end = std::min(line.find(' '), line.size());
        fields.push_back(line.substr(0, end));
        line.remove_prefix(end);
    }
    return fields;
}

// A mountinfo path field with its octal escapes (\040 for a space) decoded.
std::string unescape_mount_path(std::string_view field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

// The components of a group path, without empty ones: "/a//b/" has "a" and
// "b", "/" none.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> components;
    while (!path.empty()) {
        const size_t end = std::min(path.find('/'), path.size());
        if (end > 0) components.push_back(path.substr(0, end));
        path.remove_prefix(std::min(end + 1, path.size()));
    }
    return components;
}

// Whether the group `group` is `root` or lies below it, component by
// component: "/a" holds "/a" and "/a/x" but not "/ab"; "/" holds every group.
bool holds(const std::vector<std::string_view>& root, const std::vector<std::string_view>& group) {
    return root.size() <= group.size() && std::equal(root.begin(), root.end(), group.begin());
}

// Of the mounts of one hierarchy, the one to read `group` at: among those
// whose root holds the group, the one with the shortest root, which shows the
// most of the group's ancestors (the first listed of equal depth); the first
// listed when none holds it; none without mounts.
const CgroupMount* mount_of_group(const std::vector<CgroupMount>& mounts, std::string_view group) {
    const std::vector<std::string_view> group_components = path_components(group);
    const CgroupMount* chosen = nullptr;
    size_t chosen_depth = 0;
    for (const CgroupMount& mount : mounts) {
        const std::vector<std::string_view> root = path_components(mount.root);
        if (holds(root, group_components) && (chosen == nullptr || root.size() < chosen_depth)) {
            chosen = &mount;
            chosen_depth = root.size();
        }
    }
    if (chosen == nullptr && !mounts.empty()) chosen = &mounts.front();
    return chosen;
}

// The directory of `group` under `mount`, and of each ancestor the mount
// shows, the group's own first. A group outside the mount's root is the
// mount point's: a container whose mount shows its own group as the root.
// So is a group that leads up through a ".." component below the root (how
// the kernel names a group outside the process's cgroup namespace), which
// the mount cannot show.
std::vector<std::string> group_directories(const CgroupMount& mount, std::string_view group) {
    const std::vector<std::string_view> root = path_components(mount.root);
    const std::vector<std::string_view> components = path_components(group);
    std::vector<std::string_view> below;
    if (holds(root, components)) {
        below.assign(components.begin() + static_cast<std::ptrdiff_t>(root.size()), components.end());
    }
    if (std::find(below.begin(), below.end(), "..") != below.end()) below.clear();
    std::vector<std::string> directories{mount.mount_point};
    for (const std::string_view component : below) {
        directories.push_back(directories.back() + "/" + std::string(component));
    }
    std::reverse(directories.begin(), directories.end());
    return directories;
}

// The files a group's room is read from, by cgroup version.
struct GroupFiles {
    // Each a limit; the lowest binds.
    std::span<const std::string_view> limits;
    std::string_view usage;
    // Keys of memory.stat for the inactive file pages the usage holds, the
    // first that the file gives counting.
    std::span<const std::string_view> inactive_file_keys;
};
// memory.high is a limit too: above it the kernel throttles the group and
// reclaims its memory. A v1 group's usage covers its descendants when
// hierarchy is on, and so does total_inactive_file; kernels without the
// totals give the group's own inactive_file.
constexpr std::string_view kV2Limits[] = {"memory.max", "memory.high"};
constexpr std::string_view kV2InactiveFileKeys[] = {"inactive_file"};
constexpr std::string_view kV1Limits[] = {"memory.limit_in_bytes"};
constexpr std::string_view kV1InactiveFileKeys[] = {"total_inactive_file", "inactive_file"};
constexpr GroupFiles kV2Files{kV2Limits, "memory.current", kV2InactiveFileKeys};
constexpr GroupFiles kV1Files{kV1Limits, "memory.usage_in_bytes", kV1InactiveFileKeys};

// The value of line "{key} N" of a memory.stat file (its contents), or none.
std::optional<uint64_t> memory_stat_value(std::string_view memory_stat, std::string_view key) {
    std::optional<uint64_t> found;
    for_each_line(memory_stat, [&](std::string_view line) {
        const std::vector<std::string_view> fields = fields_of(line);
        if (fields.size() != 2 || fields[0] != key) return false;
        found = parse_byte_count(fields[1]);
        return true;
    });
    return found;
}

// The room of one group: its lowest limit less its working set, the usage
// less the inactive file pages in it, which the kernel reclaims before it
// acts on a limit (the whole usage when memory.stat does not give them; the
// limit itself when the usage cannot be read); none when it has no limit.
std::optional<MemoryRoom> group_room(const FileReader& read, const std::string& directory, const GroupFiles& files) {
    const auto file_of = [&](std::string_view name) { return read(directory + "/" + std::string(name)); };
    uint64_t limit = UINT64_MAX;
    for (const std::string_view name : files.limits) {
        if (const std::optional<std::string> text = file_of(name)) limit = std::min(limit, parse_cgroup_limit(*text));
    }
    if (limit == UINT64_MAX) return std::nullopt;
    const std::optional<std::string> usage_text = file_of(files.usage);
    const uint64_t usage = usage_text ? parse_cgroup_limit(*usage_text) : UINT64_MAX;
    if (usage == UINT64_MAX) return MemoryRoom{limit, limit};
    std::optional<uint64_t> inactive_file;
    if (const std::optional<std::string> stat = file_of("memory.stat")) {
        for (const std::string_view key : files.inactive_file_keys) {
            if ((inactive_file = memory_stat_value(*stat, key))) break;
        }
    }
    // Read a moment apart from the usage, the inactive pages can exceed it.
    const uint64_t working_set = inactive_file ? left_of(usage, *inactive_file) : usage;
    return MemoryRoom{limit, left_of(limit, working_set)};
}

uint64_t page_bytes() {
    static const uint64_t bytes = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<uint64_t>(size) : uint64_t{4096};
    }();
    return bytes;
}

// Field `index` of /proc/self/statm (0: the address-space size, 1: the
// resident size) in bytes, or none.
std::optional<uint64_t> statm_bytes(size_t index) {
    const std::optional<std::string> text = read_text_file("/proc/self/statm");
    if (!text) return std::nullopt;
    const std::vector<std::string_view> fields = fields_of(*text);
    if (fields.size() <= index) return std::nullopt;
    const std::optional<uint64_t> pages = parse_byte_count(fields[index]);
    uint64_t bytes;
    if (!pages || __builtin_mul_overflow(*pages, page_bytes(), &bytes)) return std::nullopt;
    return bytes;
}

MemoryRoom address_space_room(uint64_t threads) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
    const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
    // An unreadable size leaves nothing: the cap is all that is known.
    const uint64_t size = statm_bytes(0).value_or(cap);
    // Threads that run already (the calling thread, the workers the call's
    // pool has started) are in the size.
    const uint64_t running = std::max<uint64_t>(active_pool_threads(), 1);
    const uint64_t starting = threads > running ? threads - running : 0;
    uint64_t threads_room;
    if (__builtin_mul_overflow(starting, kThreadAddressSpaceBytes, &threads_room)) threads_room = UINT64_MAX;
    return {cap, left_of(cap, size > UINT64_MAX - threads_room ? UINT64_MAX : size + threads_room)};
}

MemoryRoom machine_room() {
    if (const std::optional<std::string> meminfo = read_text_file("/proc/meminfo")) {
        const std::optional<uint64_t> total = meminfo_bytes(*meminfo, "MemTotal");
        const std::optional<uint64_t> available = meminfo_bytes(*meminfo, "MemAvailable");
        if (total && available) return {*total, std::min(*total, *available)};
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    uint64_t bytes;
    if (pages <= 0 || __builtin_mul_overflow(static_cast<uint64_t>(pages), page_bytes(), &bytes)) return {};
    return {bytes, bytes};
}

MemoryRoom test_limit_room() {
    const std::optional<uint64_t> limit = test_seam_count("MIRASK_MEMORY_LIMIT_BYTES");
    if (!limit) return {};
    return {*limit, left_of(*limit, statm_bytes(1).value_or(0))};
}

}  // namespace

MemoryRoom tighter(MemoryRoom a, MemoryRoom b) { return b.free < a.free ? b : a; }

std::optional<uint64_t> parse_byte_count(std::string_view text) {
    const size_t begin = text.find_first_not_of(kWhiteSpace);
    if (begin == std::string_view::npos) return std::nullopt;
    const size_t end = text.find_last_not_of(kWhiteSpace) + 1;
    uint64_t value = 0;
    for (const char c : text.substr(begin, end - begin)) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

uint64_t parse_cgroup_limit(std::string_view text) {
    const std::optional<uint64_t> bytes = parse_byte_count(text);
    if (!bytes || *bytes >= kNoCgroupLimitFrom) return UINT64_MAX;
    return *bytes;
}

std::optional<std::string> cgroup_v2_group(std::string_view proc_self_cgroup) {
    std::optional<std::string> found;
    for_each_cgroup_line(proc_self_cgroup, [&](std::string_view hierarchy, std::string_view controllers,
                                                std::string_view group) {
        if (hierarchy != "0" || !controllers.empty()) return false;
        found = rooted_group(group);
        return true;
    });
    return found;
}

std::optional<std::string> cgroup_v1_memory_group(std::string_view proc_self_cgroup) {
    std::optional<std::string> found;
    for_each_cgroup_line(proc_self_cgroup, [&](std::string_view, std::string_view controllers,
                                                std::string_view group) {
        if (!lists_item(controllers, "memory")) return false;
        found = rooted_group(group);
        return true;
    });
    return found;
}

CgroupMounts cgroup_mounts(std::string_view proc_self_mountinfo) {
    CgroupMounts mounts;
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    for_each_line(proc_self_mountinfo, [&](std::string_view line) {
        const std::vector<std::string_view> fields = fields_of(line);
        const auto separator = std::find(fields.begin(), fields.end(), "-");
        if (separator == fields.end() || separator - fields.begin() < 6 || fields.end() - separator < 4) {
            return false;
        }
        const std::string_view type = separator[1];
        std::vector<CgroupMount>* hierarchy = nullptr;
        if (type == "cgroup2") {
            hierarchy = &mounts.v2;
        } else if (type == "cgroup" && lists_item(separator[3], "memory")) {
            hierarchy = &mounts.v1_memory;
        }
        if (hierarchy != nullptr) {
            std::string mount_point = unescape_mount_path(fields[4]);
            while (mount_point.size() > 1 && mount_point.back() == '/') mount_point.pop_back();
            if (mount_point == "/") mount_point.clear();
            hierarchy->push_back(CgroupMount{unescape_mount_path(fields[3]), std::move(mount_point)});
        }
        return false;
    });
    return mounts;
}

std::vector<MemoryGroup> memory_groups(std::string_view proc_self_cgroup, const CgroupMounts& mounts) {
    std::vector<MemoryGroup> groups;
    if (const std::optional<std::string> group = cgroup_v2_group(proc_self_cgroup)) {
        if (const CgroupMount* mount = mount_of_group(mounts.v2, *group)) {
            for (std::string& directory : group_directories(*mount, *group)) {
                groups.push_back({std::move(directory), false, false});
            }
        }
    }
    if (const std::optional<std::string> group = cgroup_v1_memory_group(proc_self_cgroup)) {
        if (const CgroupMount* mount = mount_of_group(mounts.v1_memory, *group)) {
            bool ancestor = false;
            for (std::string& directory : group_directories(*mount, *group)) {
                groups.push_back({std::move(directory), true, ancestor});
                ancestor = true;
            }
        }
    }
    return groups;
}

MemoryRoom memory_groups_room(const std::vector<MemoryGroup>& groups, const FileReader& read) {
    MemoryRoom room;
    for (const MemoryGroup& group : groups) {
        const std::optional<MemoryRoom> found = group_room(read, group.directory, group.v1 ? kV1Files : kV2Files);
        if (!found) continue;
        // A v1 ancestor is charged what its descendants take only with
        // hierarchy on, which its descendants then have on too.
        if (group.v1_ancestor) {
            const std::optional<std::string> hierarchy = read(group.directory + "/memory.use_hierarchy");
            if (hierarchy && parse_byte_count(*hierarchy) == uint64_t{0}) continue;
        }
        room = tighter(room, *found);
    }
    return room;
}

MemoryRoom cgroup_memory_room(std::string_view proc_self_cgroup, const CgroupMounts& mounts, const FileReader& read) {
    return memory_groups_room(memory_groups(proc_self_cgroup, mounts), read);
}

std::optional<uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key) {
    std::optional<uint64_t> found;
    for_each_line(meminfo, [&](std::string_view line) {
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') return false;
        std::string_view value = line.substr(key.size() + 1);
        const size_t unit = value.find("kB");
        if (unit == std::string_view::npos) return true;
        const std::optional<uint64_t> kib = parse_byte_count(value.substr(0, unit));
        uint64_t bytes;
        if (kib && !__builtin_mul_overflow(*kib, uint64_t{1024}, &bytes)) found = bytes;
        return true;
    });
    return found;
}

MemoryRoom memory_room(uint64_t threads) {
    // The mounts and the process's groups are found once: a process that
    // moves to another group keeps the limits of the first.
    static const std::vector<MemoryGroup> groups = [] {
        const std::optional<std::string> mountinfo = read_text_file("/proc/self/mountinfo");
        const std::optional<std::string> membership = read_text_file("/proc/self/cgroup");
        if (!mountinfo || !membership) return std::vector<MemoryGroup>{};
        return memory_groups(*membership, cgroup_mounts(*mountinfo));
    }();
    MemoryRoom room = machine_room();
    room = tighter(room, address_space_room(threads));
    room = tighter(room, memory_groups_room(groups, read_text_file));
    return tighter(room, test_limit_room());
}

}  // namespace mirask::platform
