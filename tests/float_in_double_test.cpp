#include "linalg/float_in_double.hpp"
#include "tests/kernel_paths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

// inplace_divide and inplace_divide_rows against the float division, bit for bit, on every
// kernel path: every hard value over every hard divisor (zeros of both signs, subnormals, the
// smallest normal, huge values, infinities, NaN), in runs of 0 to 20 and one long run, nothing
// past the run changed, and in rows of every width up to 19, over given divisors and over the
// rows' own sums.
// Any NaN matches any NaN; everything else, the sign of a zero included, must match.

namespace {

using limits = std::numeric_limits<float>;

const float hard[] = {0.0f,           -0.0f,          limits::denorm_min(), -3e-44f,
                      1e-40f,         limits::min(),  -1e-30f,              3e-8f,
                      0.5f,           -1.0f,          3.0f,                 300.0f,
                      -1e20f,         limits::max(),  limits::infinity(),   -limits::infinity(),
                      limits::quiet_NaN()};

bool same(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST_P(path, divide) {
    const on_path use(GetParam().path);
    std::vector<float> values;
    for (int repeat = 0; repeat < 3; ++repeat)
        for (const float x : hard) values.push_back(x);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 20; ++n) lengths.push_back(n);
    lengths.push_back(values.size());
    for (const float divisor : hard) {
        for (const std::size_t n : lengths) {
            SCOPED_TRACE("divisor " + std::to_string(divisor) + ", n " + std::to_string(n));
            std::vector<float> x = values;
            numerics::inplace_divide(x.data(), n, divisor);
            for (std::size_t i = 0; i < x.size(); ++i) {
                const float want = i < n ? values[i] / divisor : values[i];
                ASSERT_TRUE(same(x[i], want)) << values[i] << " at " << i << ": " << x[i]
                                              << " != " << want;
            }
        }
    }
}

// Rows of 0 to 19 elements, each over its own hard divisor.
TEST_P(path, rows) {
    const on_path use(GetParam().path);
    constexpr std::size_t rows = std::size(hard);
    // 40 rows, so that narrow ones span several chunks of divisors spread out.
    std::vector<float> divisors;
    for (std::size_t i = 0; i < 40 * rows; ++i) divisors.push_back(hard[(i * 3) % rows]);
    for (std::uint64_t cols = 0; cols < 20; ++cols) {
        SCOPED_TRACE("cols " + std::to_string(cols));
        std::vector<float> x(divisors.size() * cols);
        for (std::size_t k = 0; k < x.size(); ++k) x[k] = hard[(k * 5 + k / 7) % rows];
        const std::vector<float> before = x;
        numerics::inplace_divide_rows(x.data(), divisors.size(), cols, divisors.data());
        for (std::size_t k = 0; k < x.size(); ++k) {
            const float want = before[k] / divisors[k / cols];
            ASSERT_TRUE(same(x[k], want)) << before[k] << " at " << k << ": " << x[k]
                                          << " != " << want;
        }
    }
}

// Rows of 0 to 19 elements over their own sums, taken from +0 in increasing j in float:
// a row [1e8, 1, -1e8] sums to 0, so it becomes [inf, inf, -inf].
TEST_P(path, normalize) {
    const on_path use(GetParam().path);
    constexpr std::uint64_t rows = 300;
    for (std::uint64_t cols = 0; cols < 20; ++cols) {
        SCOPED_TRACE("cols " + std::to_string(cols));
        std::vector<float> x(rows * cols);
        for (std::size_t k = 0; k < x.size(); ++k) x[k] = hard[(k * 5 + k / 7) % std::size(hard)];
        if (cols == 3) {
            x.assign(rows * cols, 0.25f);
            x[0] = 1e8f, x[1] = 1.0f, x[2] = -1e8f;
        }
        const std::vector<float> before = x;
        numerics::inplace_normalize_rows(x.data(), rows, cols);
        for (std::uint64_t i = 0; i < rows; ++i) {
            float sum = 0.0f;
            for (std::uint64_t j = 0; j < cols; ++j) sum = sum + before[i * cols + j];
            for (std::uint64_t j = 0; j < cols; ++j) {
                const float want = before[i * cols + j] / sum;
                ASSERT_TRUE(same(x[i * cols + j], want)) << "row " << i << ", column " << j;
            }
        }
        if (cols == 3) {
            EXPECT_EQ(x[0], std::numeric_limits<float>::infinity());
            EXPECT_EQ(x[2], -std::numeric_limits<float>::infinity());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(float_in_double, path, testing::ValuesIn(paths), path_name);

// double divides as it is: 1 / 3 is the double nearest a third.
TEST(float_in_double, double) {
    double x[] = {1.0, -6.0};
    numerics::inplace_divide(x, 2, 3.0);
    EXPECT_EQ(x[0], 1.0 / 3.0);
    EXPECT_EQ(x[1], -2.0);
}
