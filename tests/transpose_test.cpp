#include "linalg/transpose.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "linalg/matmul_kernels.hpp"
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

// The same on every kernel path this processor has, in float and double, over shapes that
// reach every loop with a transposed operand: narrow results 1 to 4 wide around every block of
// rows, and 6 to 12 wide (AVX-512's float rows) either side of a group of 16 rows; tiles cut
// short in rows and columns, inner sizes past one k block (256 to 1024 by path); b^T's columns
// packed by register transposes, their reads ending exactly at b's end or just short of it
// (r = 10, 3, 16, 17 under 16 to 256 columns); and the training's gradient products at 32 to
// 1,437 rows (inputs^T . dvalues, dvalues . weights^T).
const shape path_shapes[] = {{300, 64, 3},  {300, 2, 64},  {300, 3, 64},   {1437, 64, 10},
                             {32, 64, 64},  {1437, 64, 64}, {7, 65, 1},    {9, 129, 2},
                             {300, 33, 4},  {1100, 9, 70}, {257, 13, 65},  {2, 5, 97},
                             {3, 37, 17},   {1030, 3, 5},  {64, 300, 3},   {10, 64, 64},
                             {32, 64, 10},  {32, 256, 10}, {256, 256, 10}, {33, 17, 6},
                             {40, 47, 8},   {129, 33, 12}, {17, 100, 5},   {64, 31, 9},
                             {10, 32, 64},  {10, 7, 16},   {17, 9, 48},    {16, 5, 32},
                             {10, 256, 256}, {33, 20, 80}, {3, 64, 64},    {16, 1, 16}};

TEST(transpose, paths) {
    using numerics::kernel_path;
    const kernel_path saved = numerics::current_kernel_path();
    for (const kernel_path path : {kernel_path::baseline, kernel_path::avx2, kernel_path::avx512}) {
        if (!numerics::supported(path)) continue;
        SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)));
        numerics::use_kernel_path(path);
        std::mt19937_64 gen(11);
        for (const shape& s : path_shapes) {
            SCOPED_TRACE(std::to_string(s.r) + ", " + std::to_string(s.n) + ", " +
                         std::to_string(s.p));
            const Matrix<float> a = random_matrix<float>(s.r, s.n, s.r, gen);
            const Matrix<float> b = random_matrix<float>(s.r, s.p, s.r, gen);
            expect_literal(numerics::matmul_transposed_a(a, b), s.n, s.r, s.p,
                           [&](auto i, auto k) { return a.data[k * s.n + i]; },
                           [&](auto k, auto j) { return b.data[k * s.p + j]; });
            const Matrix<double> c = random_matrix<double>(s.n, s.r, s.r, gen);
            const Matrix<double> d = random_matrix<double>(s.p, s.r, s.r, gen);
            expect_literal(numerics::matmul_transposed_b(c, d), s.n, s.r, s.p,
                           [&](auto i, auto k) { return c.data[i * s.r + k]; },
                           [&](auto k, auto j) { return d.data[j * s.r + k]; });
            const Matrix<double> e = random_matrix<double>(s.r, s.n, s.r, gen);
            const Matrix<double> f = random_matrix<double>(s.r, s.p, s.r, gen);
            expect_literal(numerics::matmul_transposed_a(e, f), s.n, s.r, s.p,
                           [&](auto i, auto k) { return e.data[k * s.n + i]; },
                           [&](auto k, auto j) { return f.data[k * s.p + j]; });
            const Matrix<float> g = random_matrix<float>(s.n, s.r, s.r, gen);
            const Matrix<float> h = random_matrix<float>(s.p, s.r, s.r, gen);
            expect_literal(numerics::matmul_transposed_b(g, h), s.n, s.r, s.p,
                           [&](auto i, auto k) { return g.data[i * s.r + k]; },
                           [&](auto k, auto j) { return h.data[j * s.r + k]; });
        }
    }
    numerics::use_kernel_path(saved);
}

// A block of rows [first, first + count) of a (r x n) and b (r x p), read where it lies: the
// literal sums over those rows alone, into an out of another shape that takes n x p.
TEST(transpose, rows) {
    struct rows_case { std::uint64_t r, n, p, first, count; };
    const rows_case cases[] = {{10, 3, 4, 0, 10}, {10, 3, 4, 4, 5}, {300, 64, 3, 256, 44},
                               {7, 2, 64, 6, 1},  {5, 3, 2, 5, 0}};
    std::mt19937_64 gen(13);
    for (const rows_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.r) + ", " + std::to_string(c.first) + ", " +
                     std::to_string(c.count));
        const Matrix<float> a = random_matrix<float>(c.r, c.n, c.count + 1, gen);
        const Matrix<float> b = random_matrix<float>(c.r, c.p, c.count + 1, gen);
        Matrix<float> out(1, 1);
        numerics::matmul_transposed_a_rows_into(a, b, c.first, c.count, out);
        expect_literal(out, c.n, c.count, c.p,
                       [&](auto i, auto k) { return a.data[(c.first + k) * c.n + i]; },
                       [&](auto k, auto j) { return b.data[(c.first + k) * c.p + j]; });
    }
    // Row counts that differ, and ranges past the last row, change nothing.
    const struct { std::uint64_t a_rows, first, count; } refused[] = {{4, 0, 3}, {3, 2, 2}, {3, 4, 0}};
    for (const auto& c : refused) {
        Matrix<float> out(2, 2);
        out.data = {1, 2, 3, 4};
        EXPECT_THAT([&] {
            numerics::matmul_transposed_a_rows_into(Matrix<float>(c.a_rows, 2), Matrix<float>(3, 2),
                                                    c.first, c.count, out);
        }, testing::ThrowsMessage<std::runtime_error>(
               testing::StrEq("matmul_transposed_a: dimension mismatch")));
        EXPECT_EQ(out.data, (std::vector<float>{1, 2, 3, 4}));
    }
}

TEST(transpose, failures) {
    EXPECT_THAT([] { numerics::matmul_transposed_a(Matrix<float>(3, 2), Matrix<float>(2, 3)); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("matmul_transposed_a: dimension mismatch")));
    EXPECT_THAT([] { numerics::matmul_transposed_b(Matrix<float>(3, 2), Matrix<float>(2, 3)); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("matmul_transposed_b: dimension mismatch")));
}
