#include "platform/memory_limit.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mirask::platform {
namespace {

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

// The "0::/path" line of /proc/self/cgroup names the process's cgroup v2
// group; its memory.max holds a byte count or "max".
uint64_t cgroup_memory_limit_bytes() {
    FILE* membership = std::fopen("/proc/self/cgroup", "r");
    if (membership == nullptr) return UINT64_MAX;
    char line[4096];
    char group[4096] = {};
    bool found = false;
    while (std::fgets(line, sizeof line, membership) != nullptr) {
        if (std::strncmp(line, "0::", 3) == 0) {
            std::strncpy(group, line + 3, sizeof group - 1);
            group[std::strcspn(group, "\n")] = '\0';
            found = true;
            break;
        }
    }
    std::fclose(membership);
    if (!found) return UINT64_MAX;

    char path[4200];
    std::snprintf(path, sizeof path, "/sys/fs/cgroup%s/memory.max", group);
    FILE* limit_file = std::fopen(path, "r");
    if (limit_file == nullptr) return UINT64_MAX;
    char text[64] = {};
    const bool read = std::fgets(text, sizeof text, limit_file) != nullptr;
    std::fclose(limit_file);
    if (!read || std::strncmp(text, "max", 3) == 0) return UINT64_MAX;
    errno = 0;
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text) return UINT64_MAX;
    return static_cast<uint64_t>(bytes);
}

}  // namespace

uint64_t memory_limit_bytes() {
    static const uint64_t physical = physical_memory_bytes();
    return std::min({physical, address_space_limit_bytes(), cgroup_memory_limit_bytes()});
}

}  // namespace mirask::platform
