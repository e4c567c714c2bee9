#include "platform/processor_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/test_seams.hpp"
#include "platform/worker_pool.hpp"

namespace mirask::platform {

namespace {

std::atomic<uint64_t> processor_count_for_tests{0};

// How long the process's quota reading serves later calls.
constexpr std::chrono::seconds kCpuQuotaLifetime{1};

// Masks are tried from 4096 processors up, doubling while the kernel finds
// the mask too small for its own processor count.
constexpr size_t kFirstMaskProcessors = 4096;
constexpr size_t kLargestMaskProcessors = size_t{1} << 22;

// What a group of the v2 or the v1 hierarchy allows, or none.
std::optional<uint64_t> group_quota(const CgroupDirectory& group, const FileReader& read) {
    if (!group.v1) {
        const std::optional<std::string> text = read(group.directory + "/cpu.max");
        return text ? parse_cpu_max(*text) : std::nullopt;
    }
    const std::optional<std::string> quota = read(group.directory + "/cpu.cfs_quota_us");
    const std::optional<std::string> period = read(group.directory + "/cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    // "-1", no quota, is no count.
    const std::optional<uint64_t> quota_us = parse_byte_count(*quota);
    const std::optional<uint64_t> period_us = parse_byte_count(*period);
    if (!quota_us || !period_us) return std::nullopt;
    return quota_processors(*quota_us, *period_us);
}

}  // namespace

std::optional<uint64_t> affinity_processor_count() {
    for (size_t processors = kFirstMaskProcessors; processors <= kLargestMaskProcessors; processors *= 2) {
        cpu_set_t* mask = CPU_ALLOC(processors);
        if (mask == nullptr) return std::nullopt;
        const size_t bytes = CPU_ALLOC_SIZE(processors);
        const int read = sched_getaffinity(0, bytes, mask);
        const int error = errno;
        const int count = read == 0 ? CPU_COUNT_S(bytes, mask) : 0;
        CPU_FREE(mask);
        if (read == 0) return count > 0 ? std::optional<uint64_t>(static_cast<uint64_t>(count)) : std::nullopt;
        if (error != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<uint64_t> quota_processors(uint64_t quota, uint64_t period) {
    if (quota == 0 || period == 0) return std::nullopt;
    return quota / period + (quota % period != 0 ? 1 : 0);
}

std::optional<uint64_t> parse_cpu_max(std::string_view text) {
    const size_t end = text.find('\n');
    const std::vector<std::string_view> fields = fields_of(text.substr(0, end));
    if (fields.size() != 2) return std::nullopt;
    const std::optional<uint64_t> quota = parse_byte_count(fields[0]);
    const std::optional<uint64_t> period = parse_byte_count(fields[1]);
    if (!quota || !period) return std::nullopt;
    return quota_processors(*quota, *period);
}

std::optional<uint64_t> cgroup_cpu_quota(const std::vector<CgroupDirectory>& groups, const FileReader& read) {
    std::optional<uint64_t> smallest;
    for (const CgroupDirectory& group : groups) {
        if (const std::optional<uint64_t> quota = group_quota(group, read); quota && (!smallest || *quota < *smallest)) {
            smallest = quota;
        }
    }
    return smallest;
}

CachedCpuQuota::CachedCpuQuota(Reading read, std::chrono::steady_clock::duration lifetime)
    : read_(std::move(read)), lifetime_(lifetime) {}

std::optional<uint64_t> CachedCpuQuota::at(MonotonicInstant now) {
    const uint64_t generation = fork_generation();
    {
        std::lock_guard<ForkAwareLock> hold(lock_);
        // A reading another thread made after `now` is as good as new.
        if (kept_.made && kept_.generation == generation && now - kept_.read_at < lifetime_) return kept_.quota;
    }
    const std::optional<uint64_t> quota = read_();
    std::lock_guard<ForkAwareLock> hold(lock_);
    kept_ = Kept{true, generation, now, quota};
    return quota;
}

namespace {

// Made as the library loads (made at a first use instead, a fork in the middle
// of that would leave the child waiting on the unfinished initialisation) and
// never destroyed: a thread may still count processors while the process
// exits.
CachedCpuQuota& process_quota = *new CachedCpuQuota(
    [] { return cgroup_cpu_quota(process_cgroup_directories(CgroupController::cpu), read_text_file); },
    kCpuQuotaLifetime);

}  // namespace

uint64_t read_processor_count() {
    std::optional<uint64_t> count = affinity_processor_count();
    if (const std::optional<uint64_t> quota = process_quota.at(monotonic_now());
        quota && (!count || *quota < *count)) {
        count = quota;
    }
    if (count) return *count;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<uint64_t>(online) : 1;
}

uint64_t processor_count() {
    if (const uint64_t forced = processor_count_for_tests.load(std::memory_order_relaxed); forced != 0) {
        return forced;
    }
    if (const std::optional<uint64_t> seam = test_seam_count("MIRASK_TEST_PROCESSOR_COUNT"); seam && *seam != 0) {
        return *seam;
    }
    if (const uint64_t fixed = pool_processor_count(); fixed != 0) return fixed;
    return read_processor_count();
}

void set_processor_count_for_tests(uint64_t count) {
    processor_count_for_tests.store(count, std::memory_order_relaxed);
}

}  // namespace mirask::platform
