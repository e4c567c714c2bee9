#pragma once
// The borrow counter of a native object: 0 when free, k > 0 while k calls
// hold it shared, -1 while one call holds it exclusively. Calls on one object
// overlap only when Python code that a call runs (an `__index__`, a method of
// an argument) re-enters the object, or another thread runs while a call
// waits for a one-time initialisation; the counter turns every such overlap
// into a RuntimeError instead of a data race.

#include "binding/errors.hpp"

#include <atomic>
#include <cstdint>

namespace mirask::binding {

using BorrowCounter = std::atomic<int64_t>;

// Holds a shared borrow for its lifetime. After construction, check `held()`;
// when it is false, RuntimeError "Already mutably borrowed" is set.
class SharedBorrow {
public:
    explicit SharedBorrow(BorrowCounter& counter) : counter_(&counter) {
        int64_t observed = counter.load(std::memory_order_relaxed);
        while (observed != -1) {
            if (counter.compare_exchange_weak(observed, observed + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
                return;
            }
        }
        counter_ = nullptr;
        raise(PyExc_RuntimeError, "Already mutably borrowed");
    }
    ~SharedBorrow() {
        if (counter_ != nullptr) counter_->fetch_sub(1, std::memory_order_release);
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

    bool held() const { return counter_ != nullptr; }

private:
    BorrowCounter* counter_;
};

// Holds the exclusive borrow for its lifetime. After construction, check
// `held()`; when it is false, RuntimeError "Already borrowed" is set.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowCounter& counter) : counter_(&counter) {
        int64_t expected = 0;
        if (!counter.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
            counter_ = nullptr;
            raise(PyExc_RuntimeError, "Already borrowed");
        }
    }
    ~ExclusiveBorrow() {
        if (counter_ != nullptr) counter_->store(0, std::memory_order_release);
    }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

    bool held() const { return counter_ != nullptr; }

private:
    BorrowCounter* counter_;
};

}  // namespace mirask::binding
