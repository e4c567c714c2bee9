#include "platform/memory_limit.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <span>
#include <vector>

#include "platform/test_seams.hpp"
#include "platform/worker_pool.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The AddressSanitizer runtime's: drains its quarantine and gives its free
// memory back to the system.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace mirask::platform {
namespace {

// v1 groups without a limit report the largest page count the kernel keeps,
// in bytes: 2^63 rounded down to a page. No machine has 2^62 bytes, so every
// value from there on means the same.
constexpr uint64_t kNoCgroupLimitFrom = uint64_t{1} << 62;

// The address space a thread of a call adds: its 2 MiB stack reservation
// (threads.hpp) and the 64 MiB heap the allocator reserves for a thread's own
// arena.
constexpr uint64_t kThreadAddressSpaceBytes = (uint64_t{2} << 20) + (uint64_t{64} << 20);

uint64_t left_of(uint64_t limit, uint64_t used) { return used < limit ? limit - used : 0; }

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

}  // namespace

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

namespace {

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

uint64_t parse_cgroup_limit(std::string_view text) {
    const std::optional<uint64_t> bytes = parse_byte_count(text);
    if (!bytes || *bytes >= kNoCgroupLimitFrom) return UINT64_MAX;
    return *bytes;
}

MemoryRoom memory_groups_room(const std::vector<CgroupDirectory>& groups, const FileReader& read) {
    MemoryRoom room;
    for (const CgroupDirectory& group : groups) {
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
    return memory_groups_room(cgroup_directories(proc_self_cgroup, mounts, CgroupController::memory), read);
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

bool release_free_heap() {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks resident in its quarantine before
    // its allocator reuses them; draining it gives them back.
    __sanitizer_purge_allocator();
    return true;
#elif defined(__GLIBC__)
    return malloc_trim(0) != 0;
#else
    return false;
#endif
}

void release_pages(void* data, size_t bytes) noexcept {
    const uintptr_t page = page_bytes();
    const uintptr_t start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (start + page - 1) / page * page;
    const uintptr_t end = (start + bytes) / page * page;
    // Advice only: where it fails, the pages stay as they were.
    if (first < end) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

MemoryRoom held_memory_room() {
    MemoryRoom room = machine_room();
    room = tighter(room, memory_groups_room(process_cgroup_directories(CgroupController::memory), read_text_file));
    return tighter(room, test_limit_room());
}

MemoryRoom memory_room(uint64_t threads) { return tighter(held_memory_room(), address_space_room(threads)); }

}  // namespace mirask::platform
