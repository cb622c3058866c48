#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "core/matrix.hpp"
#include "linalg/matmul.hpp"

// The transpose and the two products with a transposed operand that a backward pass needs:
// a^T . b (weight gradients) and a . b^T (input gradients). Both run the serial matmul's
// kernels on the calling thread, reading the transposed operand where it lies (the tiles pack
// b^T's columns into their panel as they would b's rows), and sum every element from 0 in
// increasing k in T: bit-identical to transposing the operand and calling matmul.
namespace numerics {

// m (r x c) -> (c x r), element (i, j) moved to (j, i). Copies only; cannot fail but by bad_alloc.
template <typename T>
utils::Matrix<T> transpose(const utils::Matrix<T>& m) {
    utils::Matrix<T> out(m.cols, m.rows);
    for (std::uint64_t i = 0; i < m.rows; ++i)
        for (std::uint64_t j = 0; j < m.cols; ++j) out.data[j * m.rows + i] = m.data[i * m.cols + j];
    return out;
}

// a (r x n) transposed times b (r x p), an n x p result; throws "matmul_transposed_a: dimension
// mismatch" before allocating unless both have r rows.
template <typename T>
utils::Matrix<T> matmul_transposed_a(const utils::Matrix<T>& a, const utils::Matrix<T>& b) {
    if (a.rows != b.rows) throw std::runtime_error("matmul_transposed_a: dimension mismatch");
    utils::Matrix<T> out(a.cols, b.cols);
    detail::product_serial<detail::layout::a_transposed>(a.data.data(), b.data.data(), out,
                                                         a.rows);
    return out;
}

// a (n x m) times b (p x m) transposed, an n x p result; throws "matmul_transposed_b: dimension
// mismatch" before allocating unless both have m columns.
template <typename T>
utils::Matrix<T> matmul_transposed_b(const utils::Matrix<T>& a, const utils::Matrix<T>& b) {
    if (a.cols != b.cols) throw std::runtime_error("matmul_transposed_b: dimension mismatch");
    utils::Matrix<T> out(a.rows, b.rows);
    detail::product_serial<detail::layout::b_transposed>(a.data.data(), b.data.data(), out,
                                                         a.cols);
    return out;
}

// The same three into buffers that are kept from call to call: out, and scratch for the
// transposed copies, take the shapes they need and keep their stores, so that repeating a
// shape allocates nothing. None of out and the scratch matrices may be an operand. `threads`
// is matmul_into's. Each throws its copying form's message before anything changes.
// In 32 x 32 blocks, so that both the reads and the strided writes stay in cache.
template <typename T>
void transpose_into(const utils::Matrix<T>& m, utils::Matrix<T>& out) {
    out.resize(m.cols, m.rows);
    const std::uint64_t block = 32;
    for (std::uint64_t i0 = 0; i0 < m.rows; i0 += block)
        for (std::uint64_t j0 = 0; j0 < m.cols; j0 += block) {
            const std::uint64_t i1 = std::min(i0 + block, m.rows), j1 = std::min(j0 + block, m.cols);
            for (std::uint64_t i = i0; i < i1; ++i)
                for (std::uint64_t j = j0; j < j1; ++j)
                    out.data[j * m.rows + i] = m.data[i * m.cols + j];
        }
}

// a^T . b as matmul_transposed_a forms it; shared among threads, the narrower operand copied
// transposed first.
template <typename T>
void matmul_transposed_a_into(const utils::Matrix<T>& a, const utils::Matrix<T>& b,
                              utils::Matrix<T>& out, utils::Matrix<T>& scratch,
                              utils::Matrix<T>& scratch_product, int threads = 1) {
    if (a.rows != b.rows) throw std::runtime_error("matmul_transposed_a: dimension mismatch");
    if (threads <= 1) {  // on this thread, a read where it lies
        out.resize(a.cols, b.cols);
        detail::product_serial<detail::layout::a_transposed>(a.data.data(), b.data.data(), out,
                                                             a.rows);
    } else if (a.cols <= b.cols) {
        transpose_into(a, scratch);
        matmul_into(scratch, b, out, threads);
    } else {
        transpose_into(b, scratch);
        matmul_into(scratch, a, scratch_product, threads);
        transpose_into(scratch_product, out);
    }
}

// Rows [first, first + count) of a (r x m) and of b (r x n) -> their a^T . b into out (m x n),
// as matmul_transposed_a forms it from copies of those rows, on the calling thread, both read
// where they lie: one chunk's weight gradient. Throws "matmul_transposed_a: dimension mismatch"
// before out changes unless both have r rows and the range lies within them.
template <typename T>
void matmul_transposed_a_rows_into(const utils::Matrix<T>& a, const utils::Matrix<T>& b,
                                   std::uint64_t first, std::uint64_t count,
                                   utils::Matrix<T>& out) {
    if (a.rows != b.rows || first > a.rows || count > a.rows - first)
        throw std::runtime_error("matmul_transposed_a: dimension mismatch");
    out.resize(a.cols, b.cols);
    detail::product_serial<detail::layout::a_transposed>(
        a.data.data() + first * a.cols, b.data.data() + first * b.cols, out, count);
}

// a . b^T as matmul_transposed_b forms it; shared among threads, b copied transposed first.
template <typename T>
void matmul_transposed_b_into(const utils::Matrix<T>& a, const utils::Matrix<T>& b,
                              utils::Matrix<T>& out, utils::Matrix<T>& scratch, int threads = 1) {
    if (a.cols != b.cols) throw std::runtime_error("matmul_transposed_b: dimension mismatch");
    if (threads <= 1) {  // on this thread, b read where it lies
        out.resize(a.rows, b.rows);
        detail::product_serial<detail::layout::b_transposed>(a.data.data(), b.data.data(), out,
                                                             a.cols);
        return;
    }
    transpose_into(b, scratch);
    matmul_into(a, scratch, out, threads);
}

}  // namespace numerics
