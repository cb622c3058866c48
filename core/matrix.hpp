#pragma once

#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

// Matrix and Vector: plain values that own one contiguous store. A Matrix is row-major, so
// element (i, j) is data[i * cols + j] and row i is a contiguous run of cols elements; the
// operations in linalg/ index data directly and rely on data.size() == rows * cols.
namespace utils {

// rows * cols in 64 bits; a product that wraps would leave the store smaller than the shape,
// so it is refused before anything is allocated.
inline std::uint64_t element_count(std::uint64_t rows, std::uint64_t cols) {
    if (cols != 0 && rows > std::numeric_limits<std::uint64_t>::max() / cols)
        throw std::length_error("Matrix: rows * cols overflows 64 bits");
    return rows * cols;
}

template <typename T>
struct Vector {
    std::vector<T> data;

    Vector() = default;
    // n zeros.
    explicit Vector(std::uint64_t n) : data(n) {}

    // Keeps the first min(n, size) elements; new ones are zero.
    void resize(std::uint64_t n) { data.resize(n); }
};

template <typename T>
struct Matrix {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::vector<T> data;

    Matrix() = default;
    // rows x cols zeros; throws length_error when rows * cols does not fit in 64 bits.
    Matrix(std::uint64_t rows, std::uint64_t cols)
        : rows(rows), cols(cols), data(element_count(rows, cols)) {}

    // Copies are deep. Assignment builds the new store before the shape changes, so a failed
    // allocation leaves the target as it was; a moved-from matrix is left 0 x 0, so its shape
    // never promises elements that its store no longer holds.
    Matrix(const Matrix&) = default;
    Matrix(Matrix&& other) noexcept
        : rows(std::exchange(other.rows, 0)), cols(std::exchange(other.cols, 0)),
          data(std::move(other.data)) {}
    Matrix& operator=(const Matrix& other) {
        if (this != &other) *this = Matrix(other);
        return *this;
    }
    Matrix& operator=(Matrix&& other) noexcept {
        if (this == &other) return *this;
        rows = std::exchange(other.rows, 0);
        cols = std::exchange(other.cols, 0);
        data = std::move(other.data);
        other.data.clear();
        return *this;
    }
    ~Matrix() = default;

    // Reshapes in place. Elements keep their position in the store, not their (i, j): growing
    // a 10 x 2 matrix to 300 x 2 keeps the 20 old elements at the front and appends zeros.
    // The store is resized before the shape changes, so a failure leaves both as they were.
    void resize(std::uint64_t new_rows, std::uint64_t new_cols) {
        if (rows == new_rows && cols == new_cols) return;
        data.resize(element_count(new_rows, new_cols));
        rows = new_rows;
        cols = new_cols;
    }

    // A copy of row i; throws out_of_range before allocating when i >= rows.
    Vector<T> get_row(std::uint64_t i) const {
        if (i >= rows) throw std::out_of_range("Matrix::get_row -> row index");
        Vector<T> row;
        row.data.assign(data.begin() + i * cols, data.begin() + (i + 1) * cols);
        return row;
    }
};

// "[a, b, c]" in the stream's current number formatting, no line end. A float goes through the
// stream's double overload, so it prints as its widened double value.
template <typename T, typename CharT, typename Traits>
std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& os,
                                              const Vector<T>& vec) {
    os << '[';
    for (std::size_t k = 0; k < vec.data.size(); ++k) {
        if (k != 0) os << ", ";
        os << vec.data[k];
    }
    return os << ']';
}

}  // namespace utils
