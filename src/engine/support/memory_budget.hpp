#pragma once
// Memory against what the process can still get, in two forms.
//
// Planned sizes. A size the caller declares (columns of a sparse shape, rows
// of a broadcast view, a class label, max_samples) is turned into the bytes it
// will take before anything is allocated for it; a plan beyond the limit
// fails at once with a memory failure that names what was too large, instead
// of the process growing until the kernel kills it.
//
// Charged sizes. What depends on how the trees grow (node histogram tables,
// the lists of nodes waiting to be split, the node records) cannot be known
// up front. A call opens one `MemoryBudget` for its training: what the
// process can still get less what its plan holds. Growth takes bytes from it before it allocates them
// and gives them back when it frees them; a take that would pass the budget
// throws `MemoryBudgetExceeded`, so the call ends with a MemoryError that
// names what ran out while the process holds no more than its limit.
// Charging only counts: it never changes what is computed.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/support/checked_math.hpp"
#include "engine/support/outcome.hpp"
#include "platform/memory_limit.hpp"

namespace mirask {

// A byte count built with saturating arithmetic: UINT64_MAX stands for "more
// than 64 bits can count", which no limit admits.
struct PlannedBytes {
    uint64_t bytes = 0;

    PlannedBytes& add(uint64_t more);
    // Adds count x unit_bytes.
    PlannedBytes& add(uint64_t count, uint64_t unit_bytes);
};

// Bytes as text with a binary unit and one decimal: "32.0 GiB", "512 B".
std::string format_bytes(uint64_t bytes);

// Success when `planned` fits in what the process can still get
// (platform/memory_limit.hpp); otherwise a memory failure "{subject} needs
// {size} for {purpose}, more than the {left} this process can hold".
Status check_planned_bytes(const std::string& subject, const char* purpose, PlannedBytes planned);

// Kept back from a measured room for what no plan or charge counts: the
// allocator's rounding and bookkeeping, small scratch vectors, the
// interpreter's objects made during the call. Without it, charges could fill
// the room to its last byte and a bare allocation fail before any take does.
// Such memory grows with the call, a few MiB in calls of hundreds of MiB: a
// sixteenth of what the call's plan allocates, from 1 MiB up to 8 MiB.
uint64_t uncharged_reserve_bytes(uint64_t planned_bytes);

// What growth charges, as a failure names it.
enum class GrowthMemory : uint8_t {
    NodeHistograms,  // bin tables of nodes, whole, per feature or packed
    WaitingNodes,    // best-first candidates, depth-first pending nodes
    NodeRecords,     // the nodes of the grown trees
};

// The failure of a take past the budget: a std::bad_alloc, so that whatever
// handles exhausted memory handles it, whose what() is the message.
class MemoryBudgetExceeded : public std::bad_alloc {
public:
    explicit MemoryBudgetExceeded(std::string message)
        : message_(std::make_shared<const std::string>(std::move(message))) {}
    const char* what() const noexcept override { return message_->c_str(); }

private:
    std::shared_ptr<const std::string> message_;  // shared: copying an exception must not throw
};

// The memory the growth of one call may take, shared by all its threads.
// Once a take has failed, every later take fails the same way, so that every
// worker stops at its next take with the same message: "{what} of {workers}
// workers needed more than the {left} left of the {limit} this process can
// hold", naming what ran out first.
class MemoryBudget {
public:
    // What the process could still get when `room` was measured
    // (platform/memory_limit.hpp, for a call of `workers` threads) less
    // `held_bytes`, what the call's plan allocates after that, and less the
    // reserve for what nothing charges; `workers` grow the trees.
    MemoryBudget(const platform::MemoryRoom& room, uint64_t held_bytes, uint64_t workers);
    // A given limit of which all is left, less `held_bytes` (no reserve).
    MemoryBudget(uint64_t limit_bytes, uint64_t held_bytes, uint64_t workers);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // Takes `bytes`, or throws MemoryBudgetExceeded naming `what`.
    void take(uint64_t bytes, GrowthMemory what);
    // Gives back bytes taken earlier.
    void give_back(uint64_t bytes) noexcept { taken_.fetch_sub(bytes, std::memory_order_relaxed); }

    uint64_t taken() const noexcept { return taken_.load(std::memory_order_relaxed); }
    uint64_t left() const noexcept { return left_; }

private:
    [[noreturn]] void refuse(GrowthMemory what);

    const uint64_t limit_;
    const uint64_t left_;
    const uint64_t workers_;
    // Never above left_.
    std::atomic<uint64_t> taken_{0};
    // What ran out first, once a take has failed.
    static constexpr uint8_t kNotExhausted = 0xff;
    std::atomic<uint8_t> exhausted_{kNotExhausted};
};

// Bytes one owner holds from a budget (none: nothing is counted against
// anything), all of one kind, given back when the charge is destroyed. The
// charge travels with the memory it stands for: moving it moves the bytes,
// copying it takes as many again for the copy.
class MemoryCharge {
public:
    MemoryCharge() = default;
    MemoryCharge(MemoryBudget* budget, GrowthMemory what) noexcept : budget_(budget), what_(what) {}
    MemoryCharge(const MemoryCharge& other) : budget_(other.budget_), what_(other.what_) { take(other.bytes_); }
    MemoryCharge(MemoryCharge&& other) noexcept
        : budget_(other.budget_), bytes_(other.bytes_), what_(other.what_) {
        other.bytes_ = 0;
    }
    MemoryCharge& operator=(const MemoryCharge& other) {
        if (this != &other) *this = MemoryCharge(other);
        return *this;
    }
    MemoryCharge& operator=(MemoryCharge&& other) noexcept {
        if (this != &other) {
            give_back_all();
            budget_ = other.budget_;
            bytes_ = other.bytes_;
            what_ = other.what_;
            other.bytes_ = 0;
        }
        return *this;
    }
    ~MemoryCharge() { give_back_all(); }

    // Draws later takes from `budget`; what was taken from another goes back
    // to it first.
    void draw_on(MemoryBudget* budget) noexcept {
        if (budget == budget_) return;
        give_back_all();
        budget_ = budget;
    }

    void take(uint64_t bytes) {
        if (budget_ != nullptr) budget_->take(bytes, what_);
        bytes_ += bytes;
    }

    // Gives back what was taken beyond `bytes`, once the memory it stands for
    // has shrunk to them.
    void settle(uint64_t bytes) noexcept {
        if (bytes >= bytes_) return;
        if (budget_ != nullptr) budget_->give_back(bytes_ - bytes);
        bytes_ = bytes;
    }

    void give_back_all() noexcept {
        if (budget_ != nullptr && bytes_ != 0) budget_->give_back(bytes_);
        bytes_ = 0;
    }

    // Leaves what was taken with the budget until the call closes it, for
    // memory that becomes the call's result (the grown trees), and holds
    // nothing any more.
    void keep_until_call_ends() noexcept { bytes_ = 0; }

    uint64_t bytes() const noexcept { return bytes_; }

private:
    MemoryBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
    GrowthMemory what_ = GrowthMemory::NodeHistograms;
};

// Makes room in `list` for `size` elements, growing its capacity as
// push_back and resize do (to max(size, twice the length)) after taking the
// added capacity from `charge`.
template <class T>
void reserve_charged(std::vector<T>& list, size_t size, MemoryCharge& charge) {
    const size_t capacity = list.capacity();
    if (size <= capacity) return;
    const size_t grown = std::max(size, 2 * list.size());
    charge.take(saturating_mul(grown - capacity, sizeof(T)));
    list.reserve(grown);
}

// push_back that charges the growth of the list.
template <class T>
void push_charged(std::vector<T>& list, T&& value, MemoryCharge& charge) {
    if (list.size() == list.capacity()) reserve_charged(list, list.size() + 1, charge);
    list.push_back(std::move(value));
}

}  // namespace mirask
