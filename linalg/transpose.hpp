#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "core/matrix.hpp"
#include "core/row_width.hpp"
#include "linalg/matmul.hpp"
#include "linalg/matmul_kernels.hpp"

// The transpose and the two products with a transposed operand that a backward pass needs:
// a^T . b (weight gradients) and a . b^T (input gradients). Both run on the calling thread and
// sum every element from 0 in increasing k in T, as the products in matmul.hpp do, so each is
// bit-identical to transposing the operand and calling matmul.
namespace numerics {

// m (r x c) -> (c x r), element (i, j) moved to (j, i). Copies only; cannot fail but by bad_alloc.
template <typename T>
utils::Matrix<T> transpose(const utils::Matrix<T>& m) {
    utils::Matrix<T> out(m.cols, m.rows);
    for (std::uint64_t i = 0; i < m.rows; ++i)
        for (std::uint64_t j = 0; j < m.cols; ++j) out.data[j * m.rows + i] = m.data[i * m.cols + j];
    return out;
}

namespace detail {

// out (n x p) += the outer products of row k of a (r x n) and row k of b (r x p), k = 0 to r - 1
// in turn; out must hold zeros. Every element takes its k in increasing order, and the j loop
// walks row k of b and row i of out, both contiguous.
template <typename T>
void add_outer_products(const utils::Matrix<T>& a, const utils::Matrix<T>& b, utils::Matrix<T>& out) {
    const std::uint64_t n = a.cols, p = b.cols;
    for (std::uint64_t k = 0; k < a.rows; ++k) {
        const T* arow = a.data.data() + k * n;
        const T* brow = b.data.data() + k * p;
        for (std::uint64_t i = 0; i < n; ++i) {
            const T aki = arow[i];
            T* row = out.data.data() + i * p;
#pragma omp simd
            for (std::uint64_t j = 0; j < p; ++j) row[j] = row[j] + aki * brow[j];
        }
    }
}

// out (n x width) = a^T . b for a (r x n) and b (r x width), width 1 to 4 (a weight gradient
// into a few outputs). Lanes hold consecutive i, which row k of a already has side by side, so
// a block of lanes loads straight from a; its sums stay in registers for all r terms and are
// stored once. A last block narrower than the vectors goes through a zero-padded copy.
template <std::uint64_t width, typename T>
void transposed_a_narrow(const utils::Matrix<T>& a, const utils::Matrix<T>& b, utils::Matrix<T>& out) {
    // The x86-64 baseline's 128-bit vectors: this runs once per backward pass, on shapes where
    // wider ones would gain a few microseconds.
    using V = typename vector_of<T, 16>::type;
    constexpr std::uint64_t lanes = sizeof(V) / sizeof(T);
    constexpr std::uint64_t groups = std::min<std::uint64_t>(8, 12 / width);
    constexpr std::uint64_t block = groups * lanes;
    const std::uint64_t n = a.cols;
    for (std::uint64_t ib = 0; ib < n; ib += block) {
        const std::uint64_t count = std::min(block, n - ib);
        V sum[width][groups] = {};
        T padded[block] = {};
        for (std::uint64_t k = 0; k < a.rows; ++k) {
            const T* ak = a.data.data() + k * n + ib;
            if (count < block) ak = std::copy(ak, ak + count, padded) - count;
            const T* bk = b.data.data() + k * width;
#pragma GCC unroll 8
            for (std::uint64_t g = 0; g < groups; ++g) {
                V akg;
                std::memcpy(&akg, ak + g * lanes, sizeof akg);
#pragma GCC unroll 4
                for (std::uint64_t j = 0; j < width; ++j) sum[j][g] = sum[j][g] + akg * bk[j];
            }
        }
        for (std::uint64_t j = 0; j < width; ++j)
            for (std::uint64_t g = 0; g < groups; ++g) {
                T lane[lanes];
                std::memcpy(lane, &sum[j][g], sizeof lane);
                for (std::uint64_t l = 0; l < lanes && g * lanes + l < count; ++l)
                    out.data[(ib + g * lanes + l) * width + j] = lane[l];
            }
    }
}

// out (n x p) = a^T . b, out holding zeros: the narrow kernel for p of 1 to 4, else the outer
// products.
template <typename T>
void matmul_transposed_a_into(const utils::Matrix<T>& a, const utils::Matrix<T>& b, utils::Matrix<T>& out) {
    utils::with_row_width(b.cols, [&](auto width) {
        if constexpr (width != 0)
            transposed_a_narrow<width>(a, b, out);
        else
            add_outer_products(a, b, out);
    });
}

}  // namespace detail

// a (r x n) transposed times b (r x p), an n x p result; throws "matmul_transposed_a: dimension
// mismatch" before allocating unless both have r rows. A result 1 to 4 wide (the 64 x 3
// gradient of a 3-class output) takes the narrow kernel; one 1 to 4 tall (the 2 x 64 of the
// input layer), or wider than tall, is built transposed, b^T . a, and turned. a * b and b * a
// are the same IEEE product, so no bit changes.
template <typename T>
utils::Matrix<T> matmul_transposed_a(const utils::Matrix<T>& a, const utils::Matrix<T>& b) {
    if (a.rows != b.rows) throw std::runtime_error("matmul_transposed_a: dimension mismatch");
    // Swapped when that makes the result narrow, or, both sides wide, longer along its rows.
    const bool swapped = b.cols > 4 && (a.cols <= 4 || a.cols > b.cols);
    if (!swapped) {
        utils::Matrix<T> out(a.cols, b.cols);
        detail::matmul_transposed_a_into(a, b, out);
        return out;
    }
    utils::Matrix<T> out_transposed(b.cols, a.cols);
    detail::matmul_transposed_a_into(b, a, out_transposed);
    return transpose(out_transposed);
}

// a (n x m) times b (p x m) transposed, an n x p result; throws "matmul_transposed_b: dimension
// mismatch" before allocating unless both have m columns. b^T is copied once (b is the small
// weight matrix in a backward pass) and the serial matmul takes it from there.
template <typename T>
utils::Matrix<T> matmul_transposed_b(const utils::Matrix<T>& a, const utils::Matrix<T>& b) {
    if (a.cols != b.cols) throw std::runtime_error("matmul_transposed_b: dimension mismatch");
    return matmul(a, transpose(b));
}

}  // namespace numerics
