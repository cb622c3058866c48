#include "programs/mlp_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/matrix.hpp"

// mlp's data preparation: the split and the standardization.

// Groups of 10, 5, 1 and 0 rows, interleaved; fraction 0.2 holds out round(0.2 * size) of each
// group but never its last row: 2 of 10, 1 of 5, 0 of 1.
TEST(mlp_data, split) {
    std::vector<std::uint64_t> groups;
    for (int i = 0; i < 10; ++i) groups.push_back(0);
    for (int i = 0; i < 5; ++i) groups.push_back(1);
    groups.push_back(2);
    for (std::size_t i = 0; i < groups.size(); i += 3)
        std::swap(groups[i], groups[groups.size() - 1 - i]);
    std::mt19937 engine(7), again(7);
    const mlp_data::split s = mlp_data::split_rows(groups, 4, 0.2, engine);
    std::vector<int> held(4, 0);
    for (const std::uint64_t i : s.validation) ++held[groups[i]];
    EXPECT_THAT(held, testing::ElementsAre(2, 1, 0, 0));
    EXPECT_EQ(s.training.size() + s.validation.size(), groups.size());
    EXPECT_TRUE(std::is_sorted(s.training.begin(), s.training.end()));
    EXPECT_TRUE(std::is_sorted(s.validation.begin(), s.validation.end()));
    // The same engine state gives the same split.
    const mlp_data::split t = mlp_data::split_rows(groups, 4, 0.2, again);
    EXPECT_EQ(s.validation, t.validation);
    // Fraction 0 holds nothing out; a lone group of two holds out one row at 0.5 and 0.9.
    std::mt19937 e0(1);
    EXPECT_TRUE(mlp_data::split_rows(groups, 4, 0.0, e0).validation.empty());
    for (const double f : {0.5, 0.9}) {
        std::mt19937 e(1);
        EXPECT_EQ(mlp_data::split_rows({0, 0}, 1, f, e).validation.size(), 1u);
    }
}

// below(n) is uniform: over 3 * 2^k draws of below(3) each value comes about a third of the
// time (a plain modulo would favour none here either, but it must never reach n).
TEST(mlp_data, below) {
    std::mt19937 engine(3);
    std::vector<int> seen(3, 0);
    for (int k = 0; k < 30000; ++k) ++seen[mlp_data::below(engine, 3)];
    for (const int n : seen) EXPECT_NEAR(n, 10000, 400);
    EXPECT_EQ(mlp_data::below(engine, 1), 0u);
}

TEST(mlp_data, rows) {
    utils::Matrix<float> X(4, 2);
    for (std::size_t k = 0; k < 8; ++k) X.data[k] = static_cast<float>(k);
    EXPECT_THAT(mlp_data::take_rows(X, {3, 1}).data, testing::ElementsAre(6, 7, 2, 3));
    mlp_data::keep_rows(X, {1, 3});
    EXPECT_EQ(X.rows, 2u);
    EXPECT_THAT(X.data, testing::ElementsAre(2, 3, 6, 7));
    utils::Vector<std::uint32_t> y;
    y.data = {5, 6, 7, 8};
    mlp_data::keep_rows(y, {0, 2, 3});
    EXPECT_THAT(y.data, testing::ElementsAre(5, 7, 8));
}

// Column 0: 1, 2, 3, 6: mean 3, squares 4 + 1 + 0 + 9 = 14, deviation sqrt(14 / 4) = 1.8708...
// Column 1 is constant (scale 1); column 2 is pixels, 0 and 255: with unit 255 the statistics
// of 0 and 1 (mean 0.5, deviation 0.5) folded back, 127.5 and 127.5.
TEST(mlp_data, standardization) {
    utils::Matrix<float> X(4, 3);
    const float rows[4][3] = {{1, 9, 0}, {2, 9, 255}, {3, 9, 0}, {6, 9, 255}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 3; ++j) X.data[i * 3 + j] = rows[i][j];
    const mlp_data::standardization s = mlp_data::fit_standardization(X, 255);
    EXPECT_THAT(s.mean.data, testing::ElementsAre(3, 9, 127.5f));
    EXPECT_THAT(s.scale.data, testing::ElementsAre(static_cast<float>(std::sqrt(3.5)), 1, 127.5f));
    mlp_data::standardize(X, s);
    EXPECT_EQ(X.data[1], 0);  // 9 - 9, divided by 1
    EXPECT_EQ(X.data[2], -1);
    EXPECT_EQ(X.data[5], 1);
    EXPECT_EQ(X.data[0], (1.0f - 3.0f) / static_cast<float>(std::sqrt(3.5)));
    utils::Matrix<float> wrong(1, 2);
    EXPECT_THAT([&] { mlp_data::standardize(wrong, s); },
                testing::ThrowsMessage<std::invalid_argument>(
                    testing::StrEq("standardize: dimension mismatch")));
    EXPECT_THAT(wrong.data, testing::ElementsAre(0, 0));
}
