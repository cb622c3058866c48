#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/matrix.hpp"
#include "core/row_width.hpp"

// Axis reductions of a Matrix to a Vector: sums and running maxima, read where the matrix lies.
// matsum's "row"/"col" name the result's shape as in broadcast.hpp; max's "rows"/"cols" name the
// lines it reduces. Both check the mode word before allocating the result.
namespace numerics {

// "row": (r x c) -> (c), the sum down each column; "col": (r x c) -> (r), the sum along each row.
// Throws "matsum: choose sum by: 'row' or 'col'". Each sum starts at 0 and adds in increasing
// index order in T: [[1e8, 1, -1e8]] by "col" gives [0] in float, not [1].
template <typename T>
utils::Vector<T> matsum(utils::Matrix<T>& M, std::string mode) {
    const bool by_row = mode == "row";
    if (!by_row && mode != "col") throw std::runtime_error("matsum: choose sum by: 'row' or 'col'");
    utils::Vector<T> result(by_row ? M.cols : M.rows);
    utils::with_row_width(M.cols, [&](auto width) {
        const std::uint64_t cols = width != 0 ? width() : M.cols;
        for (std::uint64_t i = 0; i < M.rows; ++i) {
            const T* row = M.data.data() + i * cols;
            if (by_row) {
                // Row by row, so every column sum still sees its rows in increasing order.
                for (std::uint64_t j = 0; j < cols; ++j) result.data[j] = result.data[j] + row[j];
            } else {
                T sum = T(0);
                for (std::uint64_t j = 0; j < cols; ++j) sum = sum + row[j];
                result.data[i] = sum;
            }
        }
    });
    return result;
}

// "rows": (r x c) -> (r), one entry per row; "cols": (r x c) -> (c), one per column. Throws
// "max: choose 'rows or 'cols'". The running value starts at 0 and becomes x unless m > x, so an
// all-negative line gives 0, a NaN survives only as a line's last element, and -0 replaces +0.
template <typename T>
utils::Vector<T> max(const utils::Matrix<T>& M, std::string mode) {
    const bool by_rows = mode == "rows";
    if (!by_rows && mode != "cols") throw std::runtime_error("max: choose 'rows or 'cols'");
    utils::Vector<T> result(by_rows ? M.rows : M.cols);
    for (std::uint64_t i = 0; i < M.rows; ++i) {
        const T* row = M.data.data() + i * M.cols;
        for (std::uint64_t j = 0; j < M.cols; ++j) {
            T& m = result.data[by_rows ? i : j];
            m = (m > row[j]) ? m : row[j];
        }
    }
    return result;
}

}  // namespace numerics
