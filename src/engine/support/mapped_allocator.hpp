#pragma once
// An allocator for the large scratch buffers of worker threads that a call
// frees before it goes on (binning's gathered columns and sort buffers).
// Blocks from 64 KiB up are mapped from the system and unmapped when freed,
// so that their memory leaves the process at once. From the ordinary
// allocator, a worker thread's freed block stays in that thread's own heap,
// charged to the process's memory group and counted as held, where the tree
// workers that train next do not reuse it: the room a call measures for its
// training would be short by it.

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <vector>

namespace mirask {

template <class T>
class MappedAllocator {
public:
    using value_type = T;

    MappedAllocator() noexcept = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > max_size()) throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (bytes < kMapFromBytes) return static_cast<T*>(::operator new(bytes));
        void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(block);
    }

    void deallocate(T* p, size_t n) noexcept {
        const size_t bytes = n * sizeof(T);
        if (bytes < kMapFromBytes) {
            ::operator delete(p);
        } else {
            munmap(p, bytes);
        }
    }

    static constexpr size_t max_size() noexcept { return static_cast<size_t>(-1) / sizeof(T); }

    template <class U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }

private:
    static constexpr size_t kMapFromBytes = size_t{64} << 10;
};

// A vector whose large blocks are mapped (see MappedAllocator).
template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

}  // namespace mirask
