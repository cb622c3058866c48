#include "linalg/matmul.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using utils::Matrix;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

using product = Matrix<float> (*)(const Matrix<float>&, const Matrix<float>&);
struct product_case { const char* name; product f; };
const product_case products[] = {
    {"matmul", numerics::matmul<float>},
    {"matmul_rows_omp", numerics::matmul_rows_omp<float>},
    {"matmul_collapse_omp", numerics::matmul_collapse_omp<float>},
    {"matmul_auto", numerics::matmul_auto<float>},
};

Matrix<float> make(std::uint64_t rows, std::uint64_t cols, const std::vector<float>& data) {
    Matrix<float> m(rows, cols);
    m.data = data;
    return m;
}

std::vector<std::uint32_t> bits(const Matrix<float>& m) {
    std::vector<std::uint32_t> out(m.data.size());
    if (!out.empty()) std::memcpy(out.data(), m.data.data(), out.size() * sizeof(float));
    return out;
}

// Sets the runtime's thread count for one scope and restores it after.
struct thread_count {
    const int saved = omp_get_max_threads();
    explicit thread_count(int t) { omp_set_num_threads(t); }
    ~thread_count() { omp_set_num_threads(saved); }
};

}  // namespace

// Whole results worked out by hand; every path must give exactly these bits.
struct value_case {
    const char* why;
    Matrix<float> a, b;
    std::vector<float> expected;
};
const value_case value_cases[] = {
    {"2 x 3 times 3 x 2", make(2, 3, {1, 2, 3, 4, 5, 6}), make(3, 2, {7, 8, 9, 10, 11, 12}),
     {58,      // 1*7 + 2*9 + 3*11
      64,      // 1*8 + 2*10 + 3*12
      139,     // 4*7 + 5*9 + 6*11
      154}},   // 4*8 + 5*10 + 6*12
    {"1 x 1", make(1, 1, {3}), make(1, 1, {-7}), {-21}},
    // (0 + 1) + 1e8 rounds to 1e8 in float, so the 1 is gone before the cancellation; summing
    // in decreasing k would give 1.
    {"increasing k", make(1, 3, {1, 1e8f, -1e8f}), make(3, 1, {1, 1, 1}), {0}},
    // The sum starts at +0: +0 + -0 + -0 is +0, where starting from the first product gives -0.
    {"zero start", make(1, 2, {-1, -1}), make(2, 1, {0, 0}), {0}},
};

TEST(matmul, values) {
    for (const auto& p : products) {
        for (const auto& c : value_cases) {
            SCOPED_TRACE(std::string(p.name) + ": " + c.why);
            const Matrix<float> r = p.f(c.a, c.b);
            EXPECT_EQ(r.rows, c.a.rows);
            EXPECT_EQ(r.cols, c.b.cols);
            EXPECT_EQ(bits(r), bits(make(r.rows, r.cols, c.expected)));
        }
    }
}

TEST(matmul, mismatch) {
    const Matrix<float> a = make(2, 3, {1, 2, 3, 4, 5, 6}), b = make(2, 3, {6, 5, 4, 3, 2, 1});
    // A 2 x 3 result at t = 2: w = 6 < 4t, so the automatic pick is serial.
    const thread_count threads(2);
    const char* messages[] = {"matmul: dimension mismatch", "matmul_rows_omp: dim mismatch",
                              "matmul_collapse_omp: dim mismatch", "matmul: dimension mismatch"};
    for (std::size_t f = 0; f < 4; ++f) {
        SCOPED_TRACE(products[f].name);
        EXPECT_THAT([&] { products[f].f(a, b); },
                    ThrowsMessage<std::runtime_error>(StrEq(messages[f])));
        EXPECT_EQ(a.data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(b.data, (std::vector<float>{6, 5, 4, 3, 2, 1}));
    }
}

// An empty inner size leaves every sum at +0; an empty outer size leaves no elements at all.
struct empty_case { std::uint64_t n, m, p; };
const empty_case empty_cases[] = {{3, 0, 4}, {40, 0, 40}, {0, 3, 4}, {3, 4, 0}, {0, 0, 0}};

TEST(matmul, empty) {
    for (const auto& p : products) {
        for (const auto& c : empty_cases) {
            SCOPED_TRACE(std::string(p.name) + ": " + std::to_string(c.n) + " x " +
                         std::to_string(c.m) + " x " + std::to_string(c.p));
            Matrix<float> a(c.n, c.m), b(c.m, c.p);
            for (auto& x : a.data) x = 2;
            for (auto& x : b.data) x = 3;
            const Matrix<float> r = p.f(a, b);
            EXPECT_EQ(r.rows, c.n);
            EXPECT_EQ(r.cols, c.p);
            EXPECT_EQ(bits(r), std::vector<std::uint32_t>(c.n * c.p, 0u));
        }
    }
}

TEST(matmul, overflow) {
    // 2^32 x (2^32 + 1) results wrap to 2^32 elements in 64 bits; both operands are empty.
    const std::uint64_t big = std::uint64_t{1} << 32;
    const Matrix<float> a(big, 0), b(0, big + 1);
    for (const auto& p : products) {
        SCOPED_TRACE(p.name);
        EXPECT_THAT([&] { p.f(a, b); }, ThrowsMessage<std::length_error>(
                                             StrEq("Matrix: rows * cols overflows 64 bits")));
    }
    // 2^32 x 2^32 wraps to w = 0, which would look serial; the pick must see it as the largest
    // size there is. Only the shape fields are set: the mismatch throws before any element is read.
    Matrix<float> tall, wide;
    tall.rows = big;
    tall.cols = 1;
    wide.rows = 2;
    wide.cols = big;
    EXPECT_THAT([&] { numerics::matmul_auto(tall, wide); },
                ThrowsMessage<std::runtime_error>(StrEq("matmul_collapse_omp: dim mismatch")));
}

// a (n x 1) times b (2 x p) always fails, under the picked product's name. w = n*p.
struct pick_case { int t; std::uint64_t n, p; const char* message; const char* why; };
const pick_case pick_cases[] = {
    {4, 3, 5, "matmul: dimension mismatch", "w = 15 < 4t"},
    {4, 4, 4, "matmul_rows_omp: dim mismatch", "w = 16 = 4t, n >= t, p <= 4"},
    {4, 2, 8, "matmul: dimension mismatch", "w = 16, but n < t"},
    {4, 8, 2, "matmul_rows_omp: dim mismatch", "w = 16, n >= t, p <= 4"},
    {4, 4, 5, "matmul: dimension mismatch", "w = 20, but p > 4"},
    {4, 31, 1, "matmul_rows_omp: dim mismatch", "w = 31 < 8t"},
    {4, 32, 1, "matmul_collapse_omp: dim mismatch", "w = 32 = 8t"},
    {4, 4, 8, "matmul_collapse_omp: dim mismatch", "w = 32 = 8t, p > 4 does not matter"},
    {4, 0, 5, "matmul: dimension mismatch", "w = 0"},
    {4, 5, 0, "matmul: dimension mismatch", "w = 0"},
    {1, 1, 1, "matmul: dimension mismatch", "w = 1 < 4t"},
    {1, 2, 2, "matmul_rows_omp: dim mismatch", "w = 4 = 4t"},
    {2, 2, 2, "matmul: dimension mismatch", "w = 4 < 4t"},
    {1, 3, 3, "matmul_collapse_omp: dim mismatch", "w = 9 >= 8t"},
    // The network's 300 x 3 results, w = 900.
    {112, 300, 3, "matmul_collapse_omp: dim mismatch", "w = 900 >= 8t = 896"},
    {113, 300, 3, "matmul_rows_omp: dim mismatch", "8t = 904 > w >= 4t"},
    {225, 300, 3, "matmul_rows_omp: dim mismatch", "w = 900 = 4t"},
    {226, 300, 3, "matmul: dimension mismatch", "w = 900 < 4t = 904"},
};

TEST(matmul, pick) {
    for (const auto& c : pick_cases) {
        SCOPED_TRACE("t = " + std::to_string(c.t) + ", " + std::to_string(c.n) + " x " +
                     std::to_string(c.p) + ": " + c.why);
        const thread_count threads(c.t);
        const Matrix<float> a(c.n, 1), b(2, c.p);
        EXPECT_THAT([&] { numerics::matmul_auto(a, b); },
                    ThrowsMessage<std::runtime_error>(StrEq(c.message)));
    }
    // With t = 1 four rows [1, 1e8, -1e8] go row-parallel and eight element-parallel: 0 each.
    const thread_count threads(1);
    for (const std::uint64_t n : {1, 4, 8}) {
        SCOPED_TRACE(std::to_string(n) + " rows");
        Matrix<float> a(n, 3);
        for (std::uint64_t i = 0; i < n; ++i) {
            a.data[i * 3] = 1;
            a.data[i * 3 + 1] = 1e8f;
            a.data[i * 3 + 2] = -1e8f;
        }
        EXPECT_EQ(numerics::matmul_auto(a, make(3, 1, {1, 1, 1})).data, std::vector<float>(n, 0));
    }
}

// Called from thread 0 of an active two-thread region; t = 4 inside it. 32 x 1 results are
// element-parallel outside any region.
struct nested_case { int max_levels; const char* message; const char* why; };
const nested_case nested_cases[] = {
    {1, "matmul: dimension mismatch", "active level 1 has reached the maximum"},
    {2, "matmul_collapse_omp: dim mismatch", "below the maximum the sizes decide"},
};

TEST(matmul, nested) {
    const int saved_levels = omp_get_max_active_levels();
    const thread_count threads(4);
    const Matrix<float> a(32, 1), b(2, 1);
    Matrix<float> x(32, 5), y(5, 7);
    for (std::size_t k = 0; k < x.data.size(); ++k) x.data[k] = static_cast<float>(k % 7) - 3;
    for (std::size_t k = 0; k < y.data.size(); ++k) y.data[k] = static_cast<float>(k % 5) * 0.5f;
    const Matrix<float> expected = numerics::matmul(x, y);
    for (const auto& c : nested_cases) {
        SCOPED_TRACE(c.why);
        omp_set_max_active_levels(c.max_levels);
        int team = 0;
#pragma omp parallel num_threads(2)
        if (omp_get_thread_num() == 0) {
            team = omp_get_num_threads();
            EXPECT_THAT([&] { numerics::matmul_auto(a, b); },
                        ThrowsMessage<std::runtime_error>(StrEq(c.message)));
            EXPECT_EQ(bits(numerics::matmul_auto(x, y)), bits(expected));
        }
        EXPECT_EQ(team, 2);
    }
    omp_set_max_active_levels(saved_levels);
}

// Every product against a plain per-element loop, over shapes that reach each way a thread's
// share can fall: one row or many, runs that start and end inside a row, rows narrower than a
// vector, inner sizes of every remainder mod 4, more than 16 rows and 128 columns per share.
struct random_case { std::uint64_t n, m, p; };
const random_case random_cases[] = {
    {0, 0, 0}, {0, 5, 3}, {5, 0, 3}, {5, 3, 0}, {1, 1, 1}, {1, 7, 1}, {2, 3, 5}, {5, 7, 3},
    {7, 1, 13}, {2, 5, 29}, {41, 9, 5}, {300, 2, 3}, {300, 3, 3}, {100, 6, 2}, {17, 4, 4},
    {13, 17, 11}, {3, 257, 7}, {37, 13, 131}, {19, 11, 130}, {64, 64, 64}, {113, 31, 150},
};

TEST(matmul, identical) {
    std::mt19937 gen(12345);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const auto& c : random_cases) {
        Matrix<float> a(c.n, c.m), b(c.m, c.p);
        for (auto& x : a.data) x = uniform(gen);
        for (auto& x : b.data) x = uniform(gen);
        const Matrix<float> a_before = a, b_before = b;
        Matrix<float> plain(c.n, c.p);
        for (std::uint64_t i = 0; i < c.n; ++i)
            for (std::uint64_t j = 0; j < c.p; ++j) {
                float sum = 0;
                for (std::uint64_t k = 0; k < c.m; ++k)
                    sum += a.data[i * c.m + k] * b.data[k * c.p + j];
                plain.data[i * c.p + j] = sum;
            }
        for (const int t : {1, 2, 3, 7}) {
            const thread_count threads(t);
            for (const auto& p : products) {
                SCOPED_TRACE(std::string(p.name) + " on " + std::to_string(t) + " threads, " +
                             std::to_string(c.n) + " x " + std::to_string(c.m) + " x " +
                             std::to_string(c.p));
                const Matrix<float> r = p.f(a, b);
                ASSERT_EQ(r.rows, c.n);
                ASSERT_EQ(r.cols, c.p);
                EXPECT_EQ(bits(r), bits(plain));
            }
        }
        EXPECT_EQ(bits(a), bits(a_before));
        EXPECT_EQ(bits(b), bits(b_before));
    }
}

// begins[id] and begins[id + 1] bound thread id's block: floor(u / count) items each, one more
// for the first u mod count threads.
struct share_case { std::uint64_t u; int count; std::vector<std::uint64_t> begins; };
const share_case share_cases[] = {
    {10, 4, {0, 3, 6, 8, 10}},                 // 3, 3, 2, 2
    {3, 4, {0, 1, 2, 3, 3}},                   // thread 3 gets nothing
    {8, 4, {0, 2, 4, 6, 8}},                   // 2 each
    {23, 7, {0, 4, 8, 11, 14, 17, 20, 23}},    // 4, 4, then 3s
    {5, 7, {0, 1, 2, 3, 4, 5, 5, 5}},          // 1 each for five, none for two
    {0, 3, {0, 0, 0, 0}},
    {7, 1, {0, 7}},
};

TEST(matmul, share) {
    for (const auto& c : share_cases) {
        SCOPED_TRACE(std::to_string(c.u) + " items over " + std::to_string(c.count));
        for (int id = 0; id < c.count; ++id) {
            const numerics::share s = numerics::static_share(c.u, c.count, id);
            EXPECT_EQ(s.begin, c.begins[id]);
            EXPECT_EQ(s.end, c.begins[id + 1]);
        }
    }
}
