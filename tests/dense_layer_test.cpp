#include "nn/dense_layer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <random>
#include <stdexcept>
#include <vector>

using neural_networks::dense_layer;
using utils::Matrix;

TEST(dense_layer, construct) {
    std::mt19937 replay = utils::rng();
    const dense_layer<float> first(2, 3);
    const dense_layer<float> second(3, 3);

    ASSERT_EQ(first.weights.rows, 2u);
    ASSERT_EQ(first.weights.cols, 3u);
    EXPECT_EQ(first.biases.data, (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(first.output.rows, 0u);
    EXPECT_EQ(first.output.cols, 0u);
    EXPECT_TRUE(first.output.data.empty());

    // Row-major draws on [-1, 1), and the second layer goes on where the first stopped.
    for (float weight : first.weights.data) EXPECT_EQ(weight, utils::uniform(replay, -1.0f, 1.0f));
    for (float weight : second.weights.data) EXPECT_EQ(weight, utils::uniform(replay, -1.0f, 1.0f));
    EXPECT_EQ(replay, utils::rng());
}

TEST(dense_layer, empty_shapes) {
    const std::mt19937 before = utils::rng();
    const dense_layer<float> no_inputs(0, 5);
    const dense_layer<float> no_neurons(5, 0);
    EXPECT_EQ(before, utils::rng());
    EXPECT_EQ(no_inputs.weights.rows, 0u);
    EXPECT_EQ(no_inputs.weights.cols, 5u);
    EXPECT_TRUE(no_inputs.weights.data.empty());
    EXPECT_EQ(no_inputs.biases.data, std::vector<float>(5, 0.0f));
    EXPECT_EQ(no_neurons.weights.rows, 5u);
    EXPECT_TRUE(no_neurons.weights.data.empty());
    EXPECT_TRUE(no_neurons.biases.data.empty());
}

TEST(dense_layer, forward) {
    dense_layer<float> layer(2, 3);
    layer.weights.data = {1, 2, 3, 4, 5, 6};
    layer.biases.data = {10, 20, 30};
    Matrix<float> input(2, 2);
    input.data = {1, 1, 2, 0.5f};
    layer.forward(input);
    EXPECT_EQ(layer.output.rows, 2u);
    EXPECT_EQ(layer.output.cols, 3u);
    // Row 0: 1*1 + 1*4 + 10 = 15, 1*2 + 1*5 + 20 = 27, 1*3 + 1*6 + 30 = 39.
    // Row 1: 2*1 + 0.5*4 + 10 = 14, 2*2 + 0.5*5 + 20 = 26.5, 2*3 + 0.5*6 + 30 = 39.
    EXPECT_EQ(layer.output.data, (std::vector<float>{15, 27, 39, 14, 26.5f, 39}));

    // Zero weights leave the biases on every row.
    layer.weights.data.assign(6, 0.0f);
    layer.biases.data = {1, 2, 3};
    layer.forward(Matrix<float>(300, 2));
    ASSERT_EQ(layer.output.rows, 300u);
    for (std::uint64_t i = 0; i < 300; ++i)
        EXPECT_EQ(layer.output.get_row(i).data, (std::vector<float>{1, 2, 3}));

    // Each call replaces the output, shape included.
    layer.forward(Matrix<float>(5, 2));
    EXPECT_EQ(layer.output.rows, 5u);
    EXPECT_EQ(layer.output.data.size(), 15u);
    layer.forward(Matrix<float>(0, 2));
    EXPECT_EQ(layer.output.rows, 0u);
    EXPECT_EQ(layer.output.cols, 3u);
    EXPECT_TRUE(layer.output.data.empty());
}

TEST(dense_layer, failures) {
    dense_layer<float> layer(2, 3);
    layer.forward(Matrix<float>(4, 2));
    const Matrix<float> before = layer.output;

    // 300 x 3 . 2 x 3: w = 900 >= 8t on one thread, so the element-parallel product reports it.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    EXPECT_THAT([&] { layer.forward(Matrix<float>(300, 3)); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("matmul_collapse_omp: dim mismatch")));
    omp_set_num_threads(saved);
    EXPECT_EQ(layer.output.rows, before.rows);
    EXPECT_EQ(layer.output.data, before.data);

    layer.biases.data = {0, 0};
    EXPECT_THAT([&] { layer.forward(Matrix<float>(4, 2)); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("inplace_matadd_rowvec: dimension mismatch")));
    EXPECT_EQ(layer.output.rows, before.rows);
    EXPECT_EQ(layer.output.data, before.data);
}
