#include "linalg/transpose.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using utils::Matrix;

namespace {

// Values over a wide exponent range with both zeros and both infinities among them, so that a
// changed order of additions or a fused multiply-add shows in the bits.
template <typename T>
Matrix<T> wild(std::mt19937& engine, std::uint64_t rows, std::uint64_t cols) {
    Matrix<T> m(rows, cols);
    std::uniform_int_distribution<int> exponent(-30, 30), pick(0, 39);
    std::uniform_real_distribution<T> mantissa(-1, 1);
    for (T& x : m.data) {
        const int p = pick(engine);
        x = p == 0 ? T(0) : p == 1 ? -T(0) : p == 2 ? std::numeric_limits<T>::infinity()
                                                     : std::ldexp(mantissa(engine), exponent(engine));
    }
    return m;
}

// The literal sums of an n x p result over m terms: element (i, j) from +0, a(i, k) * b(k, j)
// one at a time in increasing k, with a and b read through their index functions.
template <typename T, typename A, typename B>
Matrix<T> literal_product(std::uint64_t n, std::uint64_t m, std::uint64_t p, A a, B b) {
    Matrix<T> out(n, p);
    for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < p; ++j) {
            T sum = T(0);
            for (std::uint64_t k = 0; k < m; ++k) sum = sum + a(i, k) * b(k, j);
            out.data[i * p + j] = sum;
        }
    return out;
}

// Equal bit for bit, except that any NaN matches any NaN (payloads are not promised).
template <typename T>
void expect_same_bits(const Matrix<T>& got, const Matrix<T>& want) {
    ASSERT_EQ(got.rows, want.rows);
    ASSERT_EQ(got.cols, want.cols);
    for (std::size_t k = 0; k < got.data.size(); ++k) {
        if (std::isnan(want.data[k])) {
            EXPECT_TRUE(std::isnan(got.data[k])) << "element " << k;
            continue;
        }
        EXPECT_EQ(std::memcmp(&got.data[k], &want.data[k], sizeof(T)), 0)
            << "element " << k << ": " << got.data[k] << " instead of " << want.data[k];
    }
}

// r, n, p: a is r x n and b r x p for a^T . b; a is n x r and b p x r for a . b^T.
struct shape { std::uint64_t r, n, p; };
const shape shapes[] = {{0, 0, 0}, {0, 3, 2}, {4, 0, 3}, {1, 1, 1}, {3, 2, 5}, {300, 64, 3},
                        {300, 2, 64}, {300, 3, 64}, {17, 33, 19}, {5, 1, 40}};

template <typename T>
void check_against_literal_loops() {
    std::mt19937 engine(7);
    for (const shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.r) + ", " + std::to_string(s.n) + ", " + std::to_string(s.p));
        const Matrix<T> a = wild<T>(engine, s.r, s.n), b = wild<T>(engine, s.r, s.p);
        // a^T (i, k) is a(k, i).
        expect_same_bits(numerics::matmul_transposed_a(a, b),
                         literal_product<T>(s.n, s.r, s.p,
                                            [&](auto i, auto k) { return a.data[k * s.n + i]; },
                                            [&](auto k, auto j) { return b.data[k * s.p + j]; }));
        // b^T (k, j) is b(j, k).
        const Matrix<T> c = wild<T>(engine, s.n, s.r), d = wild<T>(engine, s.p, s.r);
        expect_same_bits(numerics::matmul_transposed_b(c, d),
                         literal_product<T>(s.n, s.r, s.p,
                                            [&](auto i, auto k) { return c.data[i * s.r + k]; },
                                            [&](auto k, auto j) { return d.data[j * s.r + k]; }));
    }
}

}  // namespace

TEST(transpose, values) {
    Matrix<float> m(2, 3);
    m.data = {1, 2, 3, 4, 5, 6};
    const Matrix<float> t = numerics::transpose(m);
    EXPECT_EQ(t.rows, 3u);
    EXPECT_EQ(t.cols, 2u);
    EXPECT_EQ(t.data, (std::vector<float>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(numerics::transpose(Matrix<float>(0, 4)).rows, 4u);

    // 1 + 1e8 rounds to 1e8 in float before -1e8 cancels it: 0, where a reordered sum gives 1.
    Matrix<float> column(3, 1), ones(3, 1);
    column.data = {1, 1e8f, -1e8f};
    ones.data = {1, 1, 1};
    EXPECT_EQ(numerics::matmul_transposed_a(column, ones).data, std::vector<float>{0});
    EXPECT_EQ(numerics::matmul_transposed_b(numerics::transpose(column), numerics::transpose(ones)).data,
              std::vector<float>{0});
}

TEST(transpose, literal) {
    check_against_literal_loops<float>();
    check_against_literal_loops<double>();
}

TEST(transpose, failures) {
    EXPECT_THAT([] { numerics::matmul_transposed_a(Matrix<float>(3, 2), Matrix<float>(2, 3)); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("matmul_transposed_a: dimension mismatch")));
    EXPECT_THAT([] { numerics::matmul_transposed_b(Matrix<float>(3, 2), Matrix<float>(2, 3)); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("matmul_transposed_b: dimension mismatch")));
}
