#pragma once

#include <cstdint>
#include <stdexcept>

#include "core/matrix.hpp"
#include "linalg/matmul.hpp"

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

}  // namespace detail

// a (r x n) transposed times b (r x p), an n x p result; throws "matmul_transposed_a: dimension
// mismatch" before allocating unless both have r rows. A result narrower than it is tall (the
// 64 x 3 weight gradient of a 3-class output) is built transposed, b^T . a, so that the inner
// loop runs along the long side; a * b and b * a are the same IEEE product, so no bit changes.
template <typename T>
utils::Matrix<T> matmul_transposed_a(const utils::Matrix<T>& a, const utils::Matrix<T>& b) {
    if (a.rows != b.rows) throw std::runtime_error("matmul_transposed_a: dimension mismatch");
    if (b.cols >= a.cols) {
        utils::Matrix<T> out(a.cols, b.cols);
        detail::add_outer_products(a, b, out);
        return out;
    }
    utils::Matrix<T> out_transposed(b.cols, a.cols);
    detail::add_outer_products(b, a, out_transposed);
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
