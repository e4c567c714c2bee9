#include "platform/memory_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace mirask::platform {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r";

// v1 groups without a limit report the largest page count the kernel keeps,
// in bytes: 2^63 rounded down to a page. No machine has 2^62 bytes, so every
// value from there on means the same.
constexpr uint64_t kNoCgroupLimitFrom = uint64_t{1} << 62;

uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size), &bytes)) {
        return UINT64_MAX;
    }
    return bytes;
}

uint64_t address_space_limit_bytes() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<uint64_t>(limit.rlim_cur);
}

// The first 64 KiB of a file, or none when it cannot be opened.
std::optional<std::string> read_text_file(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return std::nullopt;
    std::string text(64 * 1024, '\0');
    const size_t read = std::fread(text.data(), 1, text.size(), file);
    std::fclose(file);
    text.resize(read);
    return text;
}

// Calls visit(hierarchy, controllers, group) for every line
// "hierarchy:controllers:group" of /proc/self/cgroup until it returns true.
template <class Visit>
void for_each_cgroup_line(std::string_view text, Visit visit) {
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        if (visit(line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1))) {
            return;
        }
    }
}

bool lists_controller(std::string_view controllers, std::string_view wanted) {
    while (!controllers.empty()) {
        const size_t end = std::min(controllers.find(','), controllers.size());
        if (controllers.substr(0, end) == wanted) return true;
        controllers.remove_prefix(std::min(end + 1, controllers.size()));
    }
    return false;
}

// The limit file of `group` under the controller's mount `root`, with the
// root's own file in its place when asked and the group's is absent.
uint64_t read_group_limit(const FileReader& read, const std::string& root, const std::string& group,
                          const char* file, bool root_fallback) {
    const std::string in_group = root + (group == "/" ? std::string() : group) + "/" + file;
    std::optional<std::string> text = read(in_group);
    if (!text && root_fallback) text = read(root + "/" + file);
    return text ? parse_cgroup_limit(*text) : UINT64_MAX;
}

uint64_t environment_limit_bytes() {
    const char* text = std::getenv("MIRASK_MEMORY_LIMIT_BYTES");
    if (text == nullptr) return UINT64_MAX;
    return parse_byte_count(text).value_or(UINT64_MAX);
}

}  // namespace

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
        found = std::string(group);
        return true;
    });
    return found;
}

std::optional<std::string> cgroup_v1_memory_group(std::string_view proc_self_cgroup) {
    std::optional<std::string> found;
    for_each_cgroup_line(proc_self_cgroup, [&](std::string_view, std::string_view controllers,
                                                std::string_view group) {
        if (!lists_controller(controllers, "memory")) return false;
        found = std::string(group);
        return true;
    });
    return found;
}

uint64_t cgroup_memory_limit(std::string_view proc_self_cgroup, const FileReader& read) {
    uint64_t limit = UINT64_MAX;
    if (const std::optional<std::string> group = cgroup_v2_group(proc_self_cgroup)) {
        limit = std::min(limit, read_group_limit(read, "/sys/fs/cgroup", *group, "memory.max", false));
    }
    if (const std::optional<std::string> group = cgroup_v1_memory_group(proc_self_cgroup)) {
        const uint64_t v1 = read_group_limit(read, "/sys/fs/cgroup/memory", *group, "memory.limit_in_bytes", true);
        limit = std::min(limit, v1);
    }
    return limit;
}

uint64_t memory_limit_bytes() {
    static const uint64_t physical = physical_memory_bytes();
    const std::optional<std::string> membership = read_text_file("/proc/self/cgroup");
    const uint64_t cgroup = membership ? cgroup_memory_limit(*membership, read_text_file) : UINT64_MAX;
    return std::min({physical, address_space_limit_bytes(), cgroup, environment_limit_bytes()});
}

}  // namespace mirask::platform
