#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/matrix.hpp"

// The buffers a layer keeps from call to call. A pass first makes room in every buffer it will
// write, then gives each its shape and writes it, so a shape seen before allocates nothing.
namespace neural_networks {
namespace detail {

// A store and the number of elements it must have room for; a null store asks for nothing.
template <typename T>
struct room {
    std::vector<T>* store;
    std::uint64_t size;
};

// Every store at least as roomy as asked. The larger stores are all made, each holding its old
// store's elements, before any is swapped in: a refused allocation frees those made before it
// and leaves every buffer as it was, and after the swaps every buffer still holds what it held.
template <typename T, std::size_t N>
void make_room(const room<T> (&wants)[N]) {
    std::vector<T> larger[N];
    for (std::size_t i = 0; i < N; ++i)
        if (wants[i].store != nullptr && wants[i].store->capacity() < wants[i].size) {
            larger[i].reserve(wants[i].size);
            larger[i].assign(wants[i].store->begin(), wants[i].store->end());
        }
    for (std::size_t i = 0; i < N; ++i)
        if (larger[i].capacity() != 0) wants[i].store->swap(larger[i]);
}

// to <- from, to's store kept (room for it made first, see above); a copy onto itself changes
// nothing.
template <typename T>
void copy_into(const utils::Matrix<T>& from, utils::Matrix<T>& to) {
    if (&from == &to) return;
    to.resize(from.rows, from.cols);
    std::copy(from.data.begin(), from.data.end(), to.data.begin());
}

}  // namespace detail
}  // namespace neural_networks
