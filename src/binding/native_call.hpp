#pragma once
// The native part of one entry-point call: the worker pool its parallel
// regions run on, and the interrupt check of the calling thread. The check is
// PyErr_CheckSignals: a pending Ctrl-C makes it set KeyboardInterrupt (or
// whatever the signal handler raises), after which the engine joins its
// workers and throws platform::Interrupted, which `guarded` turns into a
// return with that exception set. Open it after the last conversion that can
// run caller code, for the work that follows; it must end before the call
// returns.

#include "binding/python.hpp"
#include "platform/worker_pool.hpp"

#include <cstdint>

namespace mirask::binding {

class NativeCall {
public:
    explicit NativeCall(uint64_t threads) : threads_(threads, platform::InterruptHook{&signal_pending, nullptr}) {}

private:
    static bool signal_pending(void*) { return PyErr_CheckSignals() != 0; }

    platform::CallThreads threads_;
};

}  // namespace mirask::binding
