#include "platform/cgroup_hierarchy.hpp"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>

#include "platform/fork_generation.hpp"

namespace mirask::platform {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r";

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

std::string_view controller_name(CgroupController controller) {
    return controller == CgroupController::memory ? "memory" : "cpu";
}

bool lists_item(std::string_view list, std::string_view wanted) {
    while (!list.empty()) {
        const size_t end = std::min(list.find(','), list.size());
        if (list.substr(0, end) == wanted) return true;
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return false;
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

}  // namespace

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

std::optional<std::string> cgroup_v1_group(std::string_view proc_self_cgroup, CgroupController controller) {
    const std::string_view wanted = controller_name(controller);
    std::optional<std::string> found;
    for_each_cgroup_line(proc_self_cgroup, [&](std::string_view, std::string_view controllers,
                                                std::string_view group) {
        if (!lists_item(controllers, wanted)) return false;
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
        std::vector<std::vector<CgroupMount>*> hierarchies;
        if (type == "cgroup2") {
            hierarchies.push_back(&mounts.v2);
        } else if (type == "cgroup") {
            if (lists_item(separator[3], controller_name(CgroupController::memory))) {
                hierarchies.push_back(&mounts.v1_memory);
            }
            if (lists_item(separator[3], controller_name(CgroupController::cpu))) hierarchies.push_back(&mounts.v1_cpu);
        }
        if (hierarchies.empty()) return false;
        std::string mount_point = unescape_mount_path(fields[4]);
        while (mount_point.size() > 1 && mount_point.back() == '/') mount_point.pop_back();
        if (mount_point == "/") mount_point.clear();
        for (std::vector<CgroupMount>* hierarchy : hierarchies) {
            hierarchy->push_back(CgroupMount{unescape_mount_path(fields[3]), mount_point});
        }
        return false;
    });
    return mounts;
}

std::vector<CgroupDirectory> cgroup_directories(std::string_view proc_self_cgroup, const CgroupMounts& mounts,
                                                CgroupController controller) {
    std::vector<CgroupDirectory> directories;
    if (const std::optional<std::string> group = cgroup_v2_group(proc_self_cgroup)) {
        if (const CgroupMount* mount = mount_of_group(mounts.v2, *group)) {
            for (std::string& directory : group_directories(*mount, *group)) {
                directories.push_back({std::move(directory), false, false});
            }
        }
    }
    const std::vector<CgroupMount>& v1_mounts =
        controller == CgroupController::memory ? mounts.v1_memory : mounts.v1_cpu;
    if (const std::optional<std::string> group = cgroup_v1_group(proc_self_cgroup, controller)) {
        if (const CgroupMount* mount = mount_of_group(v1_mounts, *group)) {
            bool ancestor = false;
            for (std::string& directory : group_directories(*mount, *group)) {
                directories.push_back({std::move(directory), true, ancestor});
                ancestor = true;
            }
        }
    }
    return directories;
}

namespace {

// The groups of one process, found from its own /proc/self files.
struct ProcessGroups {
    uint64_t generation = 0;
    std::vector<CgroupDirectory> memory;
    std::vector<CgroupDirectory> cpu;
    // The groups of the process this one was forked from, kept: a caller in
    // the middle of reading them when the process forked goes on reading them
    // in the child.
    const ProcessGroups* parents = nullptr;
};

// The groups of the running process once found, else those of an ancestor
// or none. Published whole by one store, so that no fork leaves a half-made
// record behind, and never freed.
std::atomic<const ProcessGroups*> process_groups{nullptr};

const ProcessGroups& own_process_groups() {
    const uint64_t generation = fork_generation();
    const ProcessGroups* known = process_groups.load(std::memory_order_acquire);
    if (known != nullptr && known->generation == generation) return *known;
    auto found = std::make_unique<ProcessGroups>();
    found->generation = generation;
    found->parents = known;
    const std::optional<std::string> mountinfo = read_text_file("/proc/self/mountinfo");
    const std::optional<std::string> membership = read_text_file("/proc/self/cgroup");
    if (mountinfo && membership) {
        const CgroupMounts mounts = cgroup_mounts(*mountinfo);
        found->memory = cgroup_directories(*membership, mounts, CgroupController::memory);
        found->cpu = cgroup_directories(*membership, mounts, CgroupController::cpu);
    }
    if (process_groups.compare_exchange_strong(known, found.get(), std::memory_order_acq_rel)) {
        return *found.release();
    }
    // Another thread of this process found them first: `known` is its record.
    return *known;
}

}  // namespace

const std::vector<CgroupDirectory>& process_cgroup_directories(CgroupController controller) {
    const ProcessGroups& groups = own_process_groups();
    return controller == CgroupController::memory ? groups.memory : groups.cpu;
}

}  // namespace mirask::platform
