#include "platform/threads.hpp"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <vector>

#include "engine/support/fatal.hpp"

namespace mirask::platform {

namespace {

constexpr size_t kThreadStackBytes = 2u * 1024u * 1024u;

struct ThreadJob {
    const std::function<void(uint64_t)>* body;
    uint64_t index;
    std::exception_ptr error;
};

void* thread_main(void* raw) {
    auto* job = static_cast<ThreadJob*>(raw);
    try {
        (*job->body)(job->index);
    } catch (...) {
        job->error = std::current_exception();
    }
    return nullptr;
}

}  // namespace

uint64_t processor_count() {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<uint64_t>(count) : 1;
}

uint64_t cap_threads(uint64_t requested, uint64_t work_items) {
    uint64_t threads = requested;
    uint64_t cpus = processor_count();
    if (threads > cpus) threads = cpus;
    if (threads > work_items) threads = work_items;
    return threads == 0 ? 1 : threads;
}

void run_scoped_threads(uint64_t count, const std::function<void(uint64_t)>& body) {
    std::vector<ThreadJob> jobs(count);
    std::vector<pthread_t> handles(count);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) fatal("cannot initialise thread attributes");
    if (pthread_attr_setstacksize(&attributes, kThreadStackBytes) != 0) fatal("cannot set thread stack size");
    for (uint64_t i = 0; i < count; ++i) {
        jobs[i] = ThreadJob{&body, i, nullptr};
        if (pthread_create(&handles[i], &attributes, thread_main, &jobs[i]) != 0) {
            fatal("failed to start a worker thread");
        }
    }
    pthread_attr_destroy(&attributes);
    for (uint64_t i = 0; i < count; ++i) {
        if (pthread_join(handles[i], nullptr) != 0) fatal("failed to join a worker thread");
    }
    for (auto& job : jobs) {
        if (job.error) std::rethrow_exception(job.error);
    }
}

void run_parallel_or_inline(uint64_t count, const std::function<void(uint64_t)>& body) {
    if (count == 1) {
        body(0);
        return;
    }
    run_scoped_threads(count, body);
}

}  // namespace mirask::platform
