#pragma once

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

}  // namespace numerics
