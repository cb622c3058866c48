#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/matrix.hpp"

// mlp's data preparation: the seeded validation split (stratified by class), the rows it picks,
// and the standardization of the features. Pure functions of their arguments and of the engine
// they are handed, so one seed gives one split on every machine.
namespace mlp_data {

// A whole number uniform below n from 32-bit engine outputs: outputs at or above the largest
// multiple of n are drawn again, so every value is equally likely. n must be 1 to 2^32.
inline std::uint64_t below(std::mt19937& engine, std::uint64_t n) {
    const std::uint64_t range = std::uint64_t(1) << 32;
    const std::uint64_t limit = range - range % n;
    std::uint64_t v = engine();
    while (v >= limit) v = engine();
    return v % n;
}

// Fisher-Yates from the back: one draw per position but the first, so n rows take n - 1 draws
// (and more only on a redraw).
inline void shuffle(std::vector<std::uint64_t>& rows, std::mt19937& engine) {
    for (std::uint64_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[below(engine, i)]);
}

// Which rows train and which validate, each list in the rows' order in the table.
struct split {
    std::vector<std::uint64_t> training, validation;
};

// Splits rows 0 .. n-1: within each group (the class of each row, in increasing class order;
// a single group for regression) the group's rows are shuffled and the first round(fraction *
// size) go to validation, but never the group's last row, so every class is trained on.
// groups holds one entry per row below `count`; fraction is in [0, 1).
inline split split_rows(const std::vector<std::uint64_t>& groups, std::uint64_t count,
                        double fraction, std::mt19937& engine) {
    std::vector<std::vector<std::uint64_t>> members(count);
    for (std::uint64_t i = 0; i < groups.size(); ++i) members[groups[i]].push_back(i);
    std::vector<char> held_out(groups.size(), 0);
    for (std::vector<std::uint64_t>& rows : members) {
        if (rows.empty()) continue;
        shuffle(rows, engine);
        const auto wanted = static_cast<std::uint64_t>(
            std::floor(fraction * static_cast<double>(rows.size()) + 0.5));
        const std::uint64_t taken = std::min<std::uint64_t>(wanted, rows.size() - 1);
        for (std::uint64_t k = 0; k < taken; ++k) held_out[rows[k]] = 1;
    }
    split s;
    for (std::uint64_t i = 0; i < groups.size(); ++i)
        (held_out[i] ? s.validation : s.training).push_back(i);
    return s;
}

// The listed rows of X, in the list's order.
template <typename T>
utils::Matrix<T> take_rows(const utils::Matrix<T>& X, const std::vector<std::uint64_t>& rows) {
    utils::Matrix<T> part(rows.size(), X.cols);
    for (std::uint64_t r = 0; r < rows.size(); ++r)
        std::copy_n(X.data.begin() + static_cast<std::ptrdiff_t>(rows[r] * X.cols), X.cols,
                    part.data.begin() + static_cast<std::ptrdiff_t>(r * X.cols));
    return part;
}

// Keeps the listed rows of X, in place and in the list's order, which must be increasing: row
// rows[r] moves up to row r, never over a row still to be read, so no second store is needed.
template <typename T>
void keep_rows(utils::Matrix<T>& X, const std::vector<std::uint64_t>& rows) {
    for (std::uint64_t r = 0; r < rows.size(); ++r)
        if (rows[r] != r)
            std::copy_n(X.data.begin() + static_cast<std::ptrdiff_t>(rows[r] * X.cols), X.cols,
                        X.data.begin() + static_cast<std::ptrdiff_t>(r * X.cols));
    X.resize(rows.size(), X.cols);
}

template <typename T>
void keep_rows(utils::Vector<T>& y, const std::vector<std::uint64_t>& rows) {
    for (std::uint64_t r = 0; r < rows.size(); ++r) y.data[r] = y.data[rows[r]];
    y.resize(rows.size());
}

template <typename T>
utils::Vector<T> take_rows(const utils::Vector<T>& y, const std::vector<std::uint64_t>& rows) {
    utils::Vector<T> part(rows.size());
    for (std::uint64_t r = 0; r < rows.size(); ++r) part.data[r] = y.data[rows[r]];
    return part;
}

// z = (x - mean) / scale per column, the transform a model file keeps for its inputs.
struct standardization {
    utils::Vector<float> mean, scale;
};

// The mean and the population standard deviation of every column of X, summed in double in
// row order; a column whose deviation is 0 (constant) or not a normal float gets scale 1, so
// that it passes as x - mean instead of dividing by nothing. `unit` divides every value first
// (255 for image pixels): the statistics are those of x / unit, and the transform is folded
// back onto x itself (mean and scale times unit), so a model file holds one transform of the
// values as they are read. X needs at least one row.
inline standardization fit_standardization(const utils::Matrix<float>& X, double unit = 1) {
    standardization s{utils::Vector<float>(X.cols), utils::Vector<float>(X.cols)};
    const double n = static_cast<double>(X.rows);
    for (std::uint64_t j = 0; j < X.cols; ++j) {
        double sum = 0;
        for (std::uint64_t i = 0; i < X.rows; ++i) sum += X.data[i * X.cols + j] / unit;
        const double mean = sum / n;
        double squares = 0;
        for (std::uint64_t i = 0; i < X.rows; ++i) {
            const double d = X.data[i * X.cols + j] / unit - mean;
            squares += d * d;
        }
        const auto deviation = static_cast<float>(std::sqrt(squares / n) * unit);
        s.mean.data[j] = static_cast<float>(mean * unit);
        s.scale.data[j] = std::isnormal(deviation) ? deviation : 1.0f;
    }
    return s;
}

// Applies the transform in place, (x - mean) / scale in float, element by element: training
// and prediction call this one function, so a row gives the same inputs to the network in both.
inline void standardize(utils::Matrix<float>& X, const standardization& s) {
    if (s.mean.data.size() != X.cols || s.scale.data.size() != X.cols)
        throw std::invalid_argument("standardize: dimension mismatch");
    for (std::uint64_t i = 0; i < X.rows; ++i)
        for (std::uint64_t j = 0; j < X.cols; ++j) {
            float& x = X.data[i * X.cols + j];
            x = (x - s.mean.data[j]) / s.scale.data[j];
        }
}

// Takes standardized values back, z * scale + mean in float, element by element: the inverse
// of standardize up to its two roundings. An empty transform leaves X as it is.
inline void unstandardize(utils::Matrix<float>& X, const standardization& s) {
    if (s.mean.data.empty() && s.scale.data.empty()) return;
    if (s.mean.data.size() != X.cols || s.scale.data.size() != X.cols)
        throw std::invalid_argument("unstandardize: dimension mismatch");
    for (std::uint64_t i = 0; i < X.rows; ++i)
        for (std::uint64_t j = 0; j < X.cols; ++j) {
            float& z = X.data[i * X.cols + j];
            z = z * s.scale.data[j] + s.mean.data[j];
        }
}

}  // namespace mlp_data
