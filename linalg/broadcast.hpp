#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "core/matrix.hpp"
#include "core/row_width.hpp"

// Broadcast arithmetic: a Matrix combined with a Vector repeated along one axis. "row" names
// the vector's shape (one entry per column, applied to every row), not the direction of travel.
// The matrix element is always the left operand. Every check runs before an element changes,
// and the copying forms only ever change their own copy.
namespace numerics {

namespace detail {

// mat (r x c) = op(mat, vec[j]) on every row; reads vec[0] to vec[c - 1], checks nothing.
template <typename T, typename Op>
void apply_rowvec(utils::Matrix<T>& mat, const utils::Vector<T>& vec, Op op) {
    utils::with_row_width(mat.cols, [&](auto width) {
        const std::uint64_t cols = width != 0 ? width() : mat.cols;
        for (std::uint64_t i = 0; i < mat.rows; ++i) {
            T* row = mat.data.data() + i * cols;
            for (std::uint64_t j = 0; j < cols; ++j) row[j] = op(row[j], vec.data[j]);
        }
    });
}

// mat (r x c) = op(mat, vec[i]) on every column; reads vec[0] to vec[r - 1], checks nothing.
template <typename T, typename Op>
void apply_colvec(utils::Matrix<T>& mat, const utils::Vector<T>& vec, Op op) {
    utils::with_row_width(mat.cols, [&](auto width) {
        const std::uint64_t cols = width != 0 ? width() : mat.cols;
        for (std::uint64_t i = 0; i < mat.rows; ++i) {
            T* row = mat.data.data() + i * cols;
            const T entry = vec.data[i];
            for (std::uint64_t j = 0; j < cols; ++j) row[j] = op(row[j], entry);
        }
    });
}

enum class broadcast_form { rowvec, colvec };

// The form a dispatcher's mode word picks for mat (r x c) and vec; the three messages are the
// dispatcher's own. The word is judged before the shapes; in "auto" a square matrix (0 x 0
// too) is ambiguous whatever the length, so that test comes before the lengths are compared.
template <typename T>
broadcast_form pick_broadcast_form(const utils::Matrix<T>& mat, const utils::Vector<T>& vec,
                                   const std::string& mode, const char* undefined_method,
                                   const char* square, const char* undefined_auto) {
    if (mode == "row") return broadcast_form::rowvec;
    if (mode == "col") return broadcast_form::colvec;
    if (mode != "auto") throw std::runtime_error(undefined_method);
    if (mat.rows == mat.cols) throw std::runtime_error(square);
    if (vec.data.size() == mat.cols) return broadcast_form::rowvec;
    if (vec.data.size() == mat.rows) return broadcast_form::colvec;
    throw std::runtime_error(undefined_auto);
}

}  // namespace detail

// mat (r x c) += vec (c) on every row; throws "inplace_matadd_rowvec: dimension mismatch"
// before touching mat unless vec has exactly c entries.
template <typename T>
void inplace_matadd_rowvec(utils::Matrix<T>& mat, const utils::Vector<T>& vec) {
    if (vec.data.size() != mat.cols)
        throw std::runtime_error("inplace_matadd_rowvec: dimension mismatch");
    detail::apply_rowvec(mat, vec, std::plus<T>());
}

// mat (r x c) += vec (r) on every column; throws "inplace_matadd_colvec: dimension mismatch"
// before touching mat unless vec has exactly r entries.
template <typename T>
void inplace_matadd_colvec(utils::Matrix<T>& mat, const utils::Vector<T>& vec) {
    if (vec.data.size() != mat.rows)
        throw std::runtime_error("inplace_matadd_colvec: dimension mismatch");
    detail::apply_colvec(mat, vec, std::plus<T>());
}

// mat (r x c) -= vec (c) on every row, element minus entry; throws
// "inplace_matsubtract_rowvec: dimension mismatch" before touching mat unless vec has c entries.
template <typename T>
void inplace_matsubtract_rowvec(utils::Matrix<T>& mat, const utils::Vector<T>& vec) {
    if (vec.data.size() != mat.cols)
        throw std::runtime_error("inplace_matsubtract_rowvec: dimension mismatch");
    detail::apply_rowvec(mat, vec, std::minus<T>());
}

// mat (r x c) -= vec (r) on every column, element minus entry; throws
// "inplace_matsubtract_colvec: dimension mismatch" before touching mat unless vec has r entries.
template <typename T>
void inplace_matsubtract_colvec(utils::Matrix<T>& mat, const utils::Vector<T>& vec) {
    if (vec.data.size() != mat.rows)
        throw std::runtime_error("inplace_matsubtract_colvec: dimension mismatch");
    detail::apply_colvec(mat, vec, std::minus<T>());
}

// mat (r x c) + vec (c) on every row, as a new r x c matrix. The copy is made before the
// kernel's length check; when that throws, the copy's destructor releases it.
template <typename T>
utils::Matrix<T> matadd_rowvec(const utils::Matrix<T>& mat, const utils::Vector<T>& vec) {
    utils::Matrix<T> result = mat;
    inplace_matadd_rowvec(result, vec);
    return result;
}

// mat (r x c) + vec (r) on every column, as a new r x c matrix; copies, then the kernel checks.
template <typename T>
utils::Matrix<T> matadd_colvec(const utils::Matrix<T>& mat, const utils::Vector<T>& vec) {
    utils::Matrix<T> result = mat;
    inplace_matadd_colvec(result, vec);
    return result;
}

// mat (r x c) - vec (c) on every row, as a new r x c matrix; copies, then the kernel checks.
template <typename T>
utils::Matrix<T> matsubtract_rowvec(const utils::Matrix<T>& mat, const utils::Vector<T>& vec) {
    utils::Matrix<T> result = mat;
    inplace_matsubtract_rowvec(result, vec);
    return result;
}

// mat (r x c) - vec (r) on every column, as a new r x c matrix; copies, then the kernel checks.
template <typename T>
utils::Matrix<T> matsubtract_colvec(const utils::Matrix<T>& mat, const utils::Vector<T>& vec) {
    utils::Matrix<T> result = mat;
    inplace_matsubtract_colvec(result, vec);
    return result;
}

// mat (r x c) + vec by "row", "col" or "auto" (the length decides on a non-square matrix).
// Throws "matadd: undefined fault - defined method", "matadd: too many options for
// dimensions" or "matadd: undefined fault - auto" before copying; the form's result is returned.
template <typename T>
utils::Matrix<T> matadd(const utils::Matrix<T>& mat, const utils::Vector<T>& vec,
                        std::string mode) {
    const detail::broadcast_form form = detail::pick_broadcast_form(
        mat, vec, mode, "matadd: undefined fault - defined method",
        "matadd: too many options for dimensions", "matadd: undefined fault - auto");
    return form == detail::broadcast_form::rowvec ? matadd_rowvec(mat, vec)
                                                  : matadd_colvec(mat, vec);
}

// mat (r x c) - vec by "row", "col" or "auto", with matadd's rules and "matsubtract: ..."
// messages ("undefined fault - defined method", "too many options for dimensions",
// "undefined fault - auto"), all thrown before copying.
template <typename T>
utils::Matrix<T> matsubtract(const utils::Matrix<T>& mat, const utils::Vector<T>& vec,
                             std::string mode) {
    const detail::broadcast_form form = detail::pick_broadcast_form(
        mat, vec, mode, "matsubtract: undefined fault - defined method",
        "matsubtract: too many options for dimensions", "matsubtract: undefined fault - auto");
    return form == detail::broadcast_form::rowvec ? matsubtract_rowvec(mat, vec)
                                                  : matsubtract_colvec(mat, vec);
}

// mat (r x c) / vec by "row" (first c entries) or "col" (first r entries), as a new r x c
// matrix. Copies, then throws "matdiv: choose div by: 'row' or 'col'"; an empty matrix returns
// its copy; a shorter vector throws "matdiv: dimension mismatch". True IEEE division per element.
template <typename T>
utils::Matrix<T> matdiv(const utils::Matrix<T>& mat, const utils::Vector<T>& vec,
                        std::string mode) {
    utils::Matrix<T> result = mat;
    const bool by_row = mode == "row";
    if (!by_row && mode != "col") throw std::runtime_error("matdiv: choose div by: 'row' or 'col'");
    if (result.rows == 0 || result.cols == 0) return result;
    // Entries past the ones the mode needs are ignored; too few would be read past the end.
    if (vec.data.size() < (by_row ? result.cols : result.rows))
        throw std::runtime_error("matdiv: dimension mismatch");
    // x / v, never x * (1 / v): 5 / 3 and 5 * (1 / 3) differ in the last bit in float.
    if (by_row)
        detail::apply_rowvec(result, vec, std::divides<T>());
    else
        detail::apply_colvec(result, vec, std::divides<T>());
    return result;
}

}  // namespace numerics
