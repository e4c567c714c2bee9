#pragma once
// An allocator for the large scratch buffers of worker threads that a call
// frees before it goes on (binning's gathered columns and sort buffers).
// Blocks from 64 KiB up give their whole pages back to the system as they are
// freed, so that their memory leaves the process at once. Freed as they are,
// a worker thread's block stays in that thread's own heap, resident and
// charged to the process's memory group, and where it borders the heap's
// free top the allocator keeps it even when asked to trim: the room a call
// measures for its training would be short by it. The blocks themselves are
// the ordinary allocator's, so that their address ranges are reused without
// a change to the process's mappings.

#include <cstddef>
#include <new>
#include <vector>

#include "platform/memory_limit.hpp"

namespace mirask {

template <class T>
class ReleasingAllocator {
public:
    using value_type = T;

    ReleasingAllocator() noexcept = default;
    template <class U>
    ReleasingAllocator(const ReleasingAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, size_t n) noexcept {
        const size_t bytes = n * sizeof(T);
        if (bytes >= kReleaseFromBytes) platform::release_pages(p, bytes);
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const ReleasingAllocator<U>&) const noexcept {
        return true;
    }

private:
    static constexpr size_t kReleaseFromBytes = size_t{64} << 10;
};

// A vector whose large blocks give their pages back as they are freed (see
// ReleasingAllocator).
template <class T>
using ReleasingVector = std::vector<T, ReleasingAllocator<T>>;

}  // namespace mirask
