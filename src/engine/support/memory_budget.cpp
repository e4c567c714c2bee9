#include "engine/support/memory_budget.hpp"

#include <algorithm>
#include <cstdio>

#include "engine/support/checked_math.hpp"
#include "platform/memory_limit.hpp"

namespace mirask {

PlannedBytes& PlannedBytes::add(uint64_t more) {
    if (__builtin_add_overflow(bytes, more, &bytes)) bytes = UINT64_MAX;
    return *this;
}

PlannedBytes& PlannedBytes::add(uint64_t count, uint64_t unit_bytes) {
    return add(saturating_mul(count, unit_bytes));
}

std::string format_bytes(uint64_t bytes) {
    if (bytes == UINT64_MAX) return "more than 16.0 EiB";
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

namespace {

// Plans below this pass without reading the measures, which takes several
// file reads (a tenth of a millisecond): so small a plan never takes a
// process past its limit unnoticed, the interpreter's own objects of a call
// take as much.
constexpr uint64_t kPlanReadFrom = uint64_t{1} << 20;

}  // namespace

Status check_planned_bytes(const std::string& subject, const char* purpose, PlannedBytes planned) {
    if (planned.bytes < kPlanReadFrom) return success();
    // The plan may take all that is left: the threads the call starts get
    // their room in the budget, and a thread that cannot start leaves its
    // work to the others.
    uint64_t limit = platform::memory_room(1).free;
    if (planned.bytes <= limit) return success();
    // Memory the allocator keeps from freed buffers is the process's to
    // reuse: a plan is refused only on what is left once it is given back.
    if (platform::release_free_heap()) {
        limit = platform::memory_room(1).free;
        if (planned.bytes <= limit) return success();
    }
    std::string message = subject;
    message += " needs ";
    message += format_bytes(planned.bytes);
    message += " for ";
    message += purpose;
    message += ", more than the ";
    message += format_bytes(limit);
    message += " this process can hold";
    return Failure{message, FailureKind::Memory};
}

namespace {

const char* growth_memory_name(GrowthMemory what) {
    switch (what) {
        case GrowthMemory::NodeHistograms:
            return "the node histograms";
        case GrowthMemory::WaitingNodes:
            return "the lists of nodes waiting to split";
        case GrowthMemory::NodeRecords:
            return "the tree nodes";
    }
    return "tree growth";
}

uint64_t left_after(uint64_t free, uint64_t held) { return held < free ? free - held : 0; }

}  // namespace

uint64_t uncharged_reserve_bytes(uint64_t planned_bytes) {
    return std::clamp<uint64_t>(planned_bytes / 16, uint64_t{1} << 20, uint64_t{8} << 20);
}

MemoryBudget::MemoryBudget(const platform::MemoryRoom& room, uint64_t held_bytes, uint64_t workers)
    : limit_(room.limit),
      left_(left_after(left_after(room.free, held_bytes), uncharged_reserve_bytes(held_bytes))),
      workers_(workers) {}

MemoryBudget::MemoryBudget(uint64_t limit_bytes, uint64_t held_bytes, uint64_t workers)
    : limit_(limit_bytes), left_(left_after(limit_bytes, held_bytes)), workers_(workers) {}

void MemoryBudget::take(uint64_t bytes, GrowthMemory what) {
    uint64_t current = taken_.load(std::memory_order_relaxed);
    do {
        if (exhausted_.load(std::memory_order_relaxed) != kNotExhausted || bytes > left_ - current) refuse(what);
    } while (!taken_.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed));
}

void MemoryBudget::refuse(GrowthMemory what) {
    uint8_t first = kNotExhausted;
    if (!exhausted_.compare_exchange_strong(first, static_cast<uint8_t>(what), std::memory_order_relaxed)) {
        what = static_cast<GrowthMemory>(first);
    }
    std::string message = growth_memory_name(what);
    message += " of ";
    message += std::to_string(workers_);
    message += workers_ == 1 ? " worker" : " workers";
    message += " needed more than the ";
    message += format_bytes(left_);
    message += " left of the ";
    message += format_bytes(limit_);
    message += " this process can hold";
    throw MemoryBudgetExceeded(std::move(message));
}

}  // namespace mirask
