/*
 * Checks the spiral generator against the library's shared random engine without reseeding it.
 * Where the noise matters, a test copies the engine before the call, then draws from the copy with
 * the same range to learn the noise each coordinate received. Comparing the copy with the engine
 * afterwards shows how many draws were used. Other cases cover empty counts, single points and the
 * reuse of storage that already has the right size.
 */
#include "nn/spiral_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

using utils::Matrix;
using utils::Vector;

namespace {

// Compares the bytes, so +0 and -0 differ, where == would accept them as equal.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(spiral_data, draws) {
    // Starts at 10 rows, so the sizes below hold only if the call resizes both outputs.
    Matrix<float> X(10, 2);
    Vector<double> y(10);
    // The copy must be taken before the call, or the replay would start 600 draws late.
    std::mt19937 replay = utils::rng();
    neural_networks::create_spital_data(100, 3, X, y);

    ASSERT_EQ(X.rows, 300u);
    ASSERT_EQ(X.cols, 2u);
    ASSERT_EQ(X.data.size(), 600u);
    ASSERT_EQ(y.data.size(), 300u);

    // Replay the stream: per point the noise of column 0, then of column 1; classes outer.
    for (std::uint64_t k = 0; k < 3; ++k) {
        for (std::uint64_t j = 0; j < 100; ++j) {
            const std::uint64_t row = k * 100 + j;
            SCOPED_TRACE("row " + std::to_string(row));
            const float r = static_cast<float>(j) / 100.0f;
            // The angle is rounded to float before it is widened and scaled, and the bit
            // comparison depends on that step. For k = 1, j = 50: r = 0.5, t = 8.5, theta = 21.25.
            const double theta = static_cast<double>(static_cast<float>(4.0 + r + 4.0 * k)) * 2.5;
            const float nx = utils::uniform(replay, -0.15f, 0.15f);
            const float ny = utils::uniform(replay, -0.15f, 0.15f);
            EXPECT_TRUE(same_bits(X.data[row * 2], static_cast<float>(nx + r * std::cos(theta))));
            EXPECT_TRUE(same_bits(X.data[row * 2 + 1], static_cast<float>(ny + r * std::sin(theta))));
            EXPECT_EQ(y.data[row], static_cast<double>(k));
            if (j == 0) {
                // Radius 0: the point is its noise (cos and sin of 10 are negative, so r * cos
                // is -0, which leaves the noise as it is).
                EXPECT_TRUE(same_bits(X.data[row * 2], nx));
                EXPECT_TRUE(same_bits(X.data[row * 2 + 1], ny));
            }
        }
    }
    // Exactly 600 draws.
    EXPECT_EQ(replay, utils::rng());
}

// Noiseless coordinates worked out by hand for 100 points: t = 4 + r + 4k, theta = 2.5t.
struct noiseless_case { std::uint64_t k, j; double x, y; };
const noiseless_case noiseless_cases[] = {
    {0, 1, -0.008252099, -0.005648262},  // theta 10.025
    {1, 50, -0.3688468, 0.3375678},      // theta 21.25
    {2, 99, 0.4847838, 0.8631829},       // theta 32.475
};

TEST(spiral_data, geometry) {
    Matrix<float> X;
    Vector<double> y;
    std::mt19937 replay = utils::rng();
    neural_networks::create_spital_data(100, 3, X, y);
    // Filled in draw order, which is also the layout of X.data, so one index serves both.
    std::vector<float> noise(600);
    for (float& value : noise) value = utils::uniform(replay, -0.15f, 0.15f);

    for (const auto& c : noiseless_cases) {
        SCOPED_TRACE("k " + std::to_string(c.k) + ", j " + std::to_string(c.j));
        const std::uint64_t row = c.k * 100 + c.j;
        // The noisy sum was rounded to float, so subtracting the noise recovers the coordinate
        // only approximately.
        EXPECT_NEAR(X.data[row * 2] - noise[row * 2], c.x, 1e-6);
        EXPECT_NEAR(X.data[row * 2 + 1] - noise[row * 2 + 1], c.y, 1e-6);
    }
    // The largest radius is 0.99, and the noise adds at most 0.15.
    for (float coordinate : X.data) EXPECT_LE(std::fabs(coordinate), 0.99f + 0.15f);
}

TEST(spiral_data, degenerate_counts) {
    struct counts { std::uint64_t points, classes; };
    for (const counts c : {counts{0, 3}, counts{100, 0}, counts{0, 0}}) {
        SCOPED_TRACE(std::to_string(c.points) + " points, " + std::to_string(c.classes) + " classes");
        Matrix<float> X(10, 2);
        Vector<double> y(10);
        // With no points to make, the engine must not advance.
        const std::mt19937 before = utils::rng();
        neural_networks::create_spital_data(c.points, c.classes, X, y);
        EXPECT_EQ(X.rows, 0u);
        EXPECT_EQ(X.cols, 2u);
        EXPECT_TRUE(X.data.empty());
        EXPECT_TRUE(y.data.empty());
        EXPECT_EQ(before, utils::rng());
    }

    // One point per class: radius 0, pure noise.
    Matrix<float> X;
    Vector<double> y;
    std::mt19937 replay = utils::rng();
    neural_networks::create_spital_data(1, 4, X, y);
    ASSERT_EQ(X.data.size(), 8u);
    // Each pass makes one draw, so k follows the stream: x then y of each class.
    for (std::size_t k = 0; k < 8; ++k)
        EXPECT_TRUE(same_bits(X.data[k], utils::uniform(replay, -0.15f, 0.15f)));
    EXPECT_EQ(y.data, (std::vector<double>{0, 1, 2, 3}));
}

TEST(spiral_data, overwrites_in_place) {
    Matrix<float> X(300, 2);
    Vector<double> y(300);
    // NaN and -1 cannot be results, so an element left unwritten shows up below.
    for (float& v : X.data) v = std::numeric_limits<float>::quiet_NaN();
    for (double& v : y.data) v = -1;
    const float* store = X.data.data();
    neural_networks::create_spital_data(100, 3, X, y);
    // An unchanged address shows that the matrix kept its buffer.
    EXPECT_EQ(X.data.data(), store);
    for (float v : X.data) EXPECT_FALSE(std::isnan(v));
    for (double v : y.data) EXPECT_GE(v, 0);
}
