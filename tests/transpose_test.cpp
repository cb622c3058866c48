#include "linalg/transpose.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/literal_product.hpp"

using utils::Matrix;

namespace {

// r, n, p: a is r x n and b r x p for a^T . b; a is n x r and b p x r for a . b^T.
struct shape { std::uint64_t r, n, p; };
const shape shapes[] = {{0, 0, 0}, {0, 3, 2}, {4, 0, 3}, {1, 1, 1}, {3, 2, 5}, {300, 64, 3},
                        {300, 2, 64}, {300, 3, 64}, {17, 33, 19}, {5, 1, 40}};

// got (n x p) against the literal sums over m terms of a(i, k) * b(k, j).
template <typename T, typename A, typename B>
void expect_literal(const Matrix<T>& got, std::uint64_t n, std::uint64_t m, std::uint64_t p, A a,
                    B b) {
    ASSERT_EQ(got.rows, n);
    ASSERT_EQ(got.cols, p);
    EXPECT_EQ(first_difference(got, literal_product<T>(n, m, p, a, b)), -1);
}

template <typename T>
void check_against_literal_loops() {
    std::mt19937_64 gen(7);
    for (const shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.r) + ", " + std::to_string(s.n) + ", " + std::to_string(s.p));
        // a^T (i, k) is a(k, i).
        const Matrix<T> a = random_matrix<T>(s.r, s.n, s.r, gen), b = random_matrix<T>(s.r, s.p, s.r, gen);
        expect_literal(numerics::matmul_transposed_a(a, b), s.n, s.r, s.p,
                       [&](auto i, auto k) { return a.data[k * s.n + i]; },
                       [&](auto k, auto j) { return b.data[k * s.p + j]; });
        // b^T (k, j) is b(j, k).
        const Matrix<T> c = random_matrix<T>(s.n, s.r, s.r, gen), d = random_matrix<T>(s.p, s.r, s.r, gen);
        expect_literal(numerics::matmul_transposed_b(c, d), s.n, s.r, s.p,
                       [&](auto i, auto k) { return c.data[i * s.r + k]; },
                       [&](auto k, auto j) { return d.data[j * s.r + k]; });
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
