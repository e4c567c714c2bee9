#pragma once
// The native part of one entry-point call: the worker pool its parallel
// regions run on, and the interrupt check of the calling thread. Open it after
// the last conversion that can run caller code, and run the call's work
// through `run`; it must end before the call returns.
//
// The check runs signal handlers (PyErr_CheckSignals): a pending Ctrl-C makes
// it set KeyboardInterrupt, or whatever the handler raises, after which the
// engine joins its workers and throws platform::Interrupted, which `guarded`
// turns into a return with that exception set.
//
// A handler is Python code and can free any array (resize of a base array,
// __setstate__), so none may run while a thread of the call reads a caller's
// buffer in place (a platform::CallerMemoryReads scope is open). There the
// check only takes a pending Ctrl-C (PyOS_InterruptOccurred, which clears its
// flag). The first such Ctrl-C of the call stops the workers at their next
// claim; once the work has unwound, so that nothing reads caller memory any
// more, `run` hands the signal back (PyErr_SetInterruptEx) and runs the
// handlers: an exception they raise ends the call, so that a Ctrl-C ends it
// at once; a handler that returns normally lets the call start its work again
// from the top, which retakes every view and gives the same result. From then
// on a Ctrl-C taken while caller memory is read is only noted, and handed back
// at the first check outside such a stretch (or when the work ends): a steady
// stream of signals cannot restart the work again and again, so the call ends
// in at most twice the time of its in-place stretch plus the rest, and a later
// handler's exception waits at most for the end of that stretch. Other signals
// stay pending through such stretches and have their handlers run at the next
// check outside them.
//
// The pool and the interrupt state belong to this call alone: a call made
// inside it (from a handler, or from caller code it runs) takes the
// interrupts that come while it runs and stops only itself, and this call
// then goes on as the handler or caller code that made it goes on.

#include "binding/python.hpp"
#include "platform/worker_pool.hpp"

#include <csignal>
#include <cstdint>

namespace mirask::binding {

class NativeCall {
public:
    explicit NativeCall(uint64_t threads) : threads_(threads, platform::InterruptHook{&poll_signals, this}) {}

    // Runs body(), a callable returning a new reference or nullptr with the
    // Python error set, again after a Ctrl-C whose handler returned normally
    // stopped it.
    template <class Body>
    PyObject* run(Body&& body) {
        for (;;) {
            try {
                PyObject* result = body();
                // A Ctrl-C noted after the last check of the work: its handler
                // runs as soon as the interpreter goes on.
                if (noted_interrupt_) PyErr_SetInterruptEx(SIGINT);
                return result;
            } catch (const platform::Interrupted&) {
                if (!noted_interrupt_) throw;
            }
            noted_interrupt_ = false;
            PyErr_SetInterruptEx(SIGINT);
            if (PyErr_CheckSignals() != 0) throw platform::Interrupted();
            restarted_ = true;
            threads_.resume();
        }
    }

private:
    static bool poll_signals(void* context, bool reading_caller_memory) {
        auto* call = static_cast<NativeCall*>(context);
        if (!reading_caller_memory) {
            if (call->noted_interrupt_) {
                call->noted_interrupt_ = false;
                PyErr_SetInterruptEx(SIGINT);
            }
            return PyErr_CheckSignals() != 0;
        }
        if (PyOS_InterruptOccurred() == 0) return false;
        call->noted_interrupt_ = true;
        return !call->restarted_;
    }

    platform::CallThreads threads_;
    // A Ctrl-C taken while caller memory was read, whose handlers have not run.
    bool noted_interrupt_ = false;
    // The work was started again after a handler returned normally.
    bool restarted_ = false;
};

}  // namespace mirask::binding
