#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "core/matrix.hpp"

// The reference every product is checked against, values that show any change in its order
// of roundings, and the comparison bit for bit.
namespace {

// One in `rare` values is special (signed zeros, subnormals, infinities, the extremes); the rest
// spread over 2^-40 to 2^40, so any other order of the additions rounds differently.
template <typename T>
T draw(std::mt19937_64& gen, std::uint64_t rare) {
    using limits = std::numeric_limits<T>;
    const T special[] = {T(0), -T(0), limits::denorm_min(), -limits::denorm_min(),
                         limits::min(), limits::infinity(), -limits::infinity(), limits::max()};
    if (gen() % rare == 0) return special[gen() % (sizeof special / sizeof special[0])];
    const T mantissa = T(1) + static_cast<T>(gen() % (1u << 20)) / T(1u << 20);
    const int exponent = static_cast<int>(gen() % 81) - 40;
    return (gen() % 2 ? -1 : 1) * std::ldexp(mantissa, exponent);
}

// About one special value per four sums of `inner` terms, so most results stay finite.
template <typename T>
utils::Matrix<T> random_matrix(std::uint64_t rows, std::uint64_t cols, std::uint64_t inner,
                               std::mt19937_64& gen) {
    utils::Matrix<T> m(rows, cols);
    for (T& x : m.data) x = draw<T>(gen, 8 * inner + 8);
    return m;
}

// The literal sums of an n x p result over m terms: element (i, j) from +0, a(i, k) * b(k, j)
// one at a time in increasing k, a and b read through index functions. Each product passes
// through a volatile, so it is rounded on its own even where the file is compiled with
// contraction on for a processor with fused multiply-add.
template <typename T, typename A, typename B>
utils::Matrix<T> literal_product(std::uint64_t n, std::uint64_t m, std::uint64_t p, A a, B b) {
    utils::Matrix<T> out(n, p);
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < p; ++j) {
            T sum = T(0);
            for (std::uint64_t k = 0; k < m; ++k) {
                const volatile T product = a(i, k) * b(k, j);
                sum = sum + product;
            }
            out.data[i * p + j] = sum;
        }
    return out;
}

// a (n x m) . b (m x p), literally.
template <typename T>
utils::Matrix<T> literal_product(const utils::Matrix<T>& a, const utils::Matrix<T>& b) {
    return literal_product<T>(
        a.rows, a.cols, b.cols, [&](std::uint64_t i, std::uint64_t k) { return a.data[i * a.cols + k]; },
        [&](std::uint64_t k, std::uint64_t j) { return b.data[k * b.cols + j]; });
}

// The index of the first element that differs, or -1. Any NaN matches any NaN (which operand's
// payload survives is the hardware's affair); everything else, the sign of a zero included,
// must match.
template <typename T>
long first_difference(const utils::Matrix<T>& got, const utils::Matrix<T>& want) {
    for (std::size_t e = 0; e < want.data.size(); ++e) {
        const T x = got.data[e], y = want.data[e];
        if (std::isnan(y) ? !std::isnan(x) : std::memcmp(&x, &y, sizeof x) != 0)
            return static_cast<long>(e);
    }
    return -1;
}

}  // namespace
