#pragma once
// Growth of a worker's buffers sized by each tree's root. Where roots differ a
// little from tree to tree (the distinct rows of a weighted bootstrap), a
// block sized exactly moves at every root larger than all before it, and
// each move leaves the freed block behind in the worker's own heap, where it
// stays held by the process. When a block must move, it gets room for a
// sixteenth more, which later roots fit into.

#include <cstddef>
#include <vector>

namespace mirask {

template <class T>
void reserve_with_headroom(std::vector<T>& list, size_t n) {
    if (list.capacity() < n) list.reserve(n + n / 16);
}

// resize(n), moving the block with headroom.
template <class T>
void resize_with_headroom(std::vector<T>& list, size_t n) {
    reserve_with_headroom(list, n);
    list.resize(n);
}

// assign(first, last), moving the block with headroom.
template <class T, class Iterator>
void assign_with_headroom(std::vector<T>& list, Iterator first, Iterator last) {
    reserve_with_headroom(list, static_cast<size_t>(last - first));
    list.assign(first, last);
}

}  // namespace mirask
