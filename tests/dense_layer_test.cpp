#include "nn/dense_layer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/gradient_check.hpp"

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

TEST(dense_layer, backward) {
    dense_layer<float> layer(3, 2);
    layer.weights.data = {1, 2, 3, 4, 5, 6};
    Matrix<float> input(2, 3);
    input.data = {1, 2, 3, 4, 5, 6};
    layer.forward(input);
    EXPECT_EQ(layer.inputs.data, input.data);
    Matrix<float> dvalues(2, 2);
    dvalues.data = {1, -1, 2, 0.5f};
    layer.backward(dvalues);

    // inputs^T . dvalues: (0, 0) = 1*1 + 4*2 = 9, (0, 1) = 1*-1 + 4*0.5 = 1, (1, 0) = 2 + 10 = 12,
    // (1, 1) = -2 + 2.5 = 0.5, (2, 0) = 3 + 12 = 15, (2, 1) = -3 + 3 = 0.
    ASSERT_EQ(layer.dweights.rows, 3u);
    ASSERT_EQ(layer.dweights.cols, 2u);
    EXPECT_EQ(layer.dweights.data, (std::vector<float>{9, 1, 12, 0.5f, 15, 0}));
    EXPECT_EQ(layer.dbiases.data, (std::vector<float>{3, -0.5f}));  // 1 + 2, -1 + 0.5
    // dvalues . weights^T: row 0 = (1*1 - 1*2, 1*3 - 1*4, 1*5 - 1*6), row 1 = (2*1 + 0.5*2,
    // 2*3 + 0.5*4, 2*5 + 0.5*6).
    ASSERT_EQ(layer.dinputs.rows, 2u);
    ASSERT_EQ(layer.dinputs.cols, 3u);
    EXPECT_EQ(layer.dinputs.data, (std::vector<float>{-1, -1, -1, 3, 8, 13}));
}

TEST(dense_layer, gradients) {
    std::mt19937 engine(11);
    dense_layer<double> layer(4, 3);
    layer.weights = random_matrix(engine, 4, 3);
    layer.biases.data = random_matrix(engine, 1, 3).data;
    Matrix<double> input = random_matrix(engine, 5, 4);
    const Matrix<double> dvalues = random_matrix(engine, 5, 3);
    layer.forward(input);
    layer.backward(dvalues);

    // dvalues is the gradient of sum(dvalues (.) output), so each analytic gradient is that
    // scalar's derivative with respect to the input, the weights and the biases.
    dense_layer<double> probe = layer;
    auto objective = [&] {
        probe.forward(input);
        return weighted_sum(probe.output, dvalues);
    };
    expect_gradient(layer.dinputs.data, central_differences(objective, input.data));
    expect_gradient(layer.dweights.data, central_differences(objective, probe.weights.data));
    expect_gradient(layer.dbiases.data, central_differences(objective, probe.biases.data));
}

TEST(dense_layer, backward_failures) {
    const auto mismatch = testing::ThrowsMessage<std::runtime_error>(
        testing::StrEq("dense_layer::backward: dimension mismatch"));
    dense_layer<float> layer(2, 3);
    EXPECT_THAT([&] { layer.backward(Matrix<float>(0, 3)); }, mismatch) << "before any forward";

    layer.forward(Matrix<float>(4, 2));
    layer.backward(Matrix<float>(4, 3));
    const dense_layer<float> before = layer;
    const std::pair<std::uint64_t, std::uint64_t> wrong_shapes[] = {{4, 2}, {3, 3}, {5, 3}, {0, 0}};
    for (const auto& [rows, cols] : wrong_shapes) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
        EXPECT_THAT([&] { layer.backward(Matrix<float>(rows, cols)); }, mismatch);
    }
    // Weights reshaped since the forward no longer fit its inputs.
    layer.weights = Matrix<float>(3, 3);
    EXPECT_THAT([&] { layer.backward(Matrix<float>(4, 3)); }, mismatch);
    EXPECT_EQ(layer.dweights.data, before.dweights.data);
    EXPECT_EQ(layer.dbiases.data, before.dbiases.data);
    EXPECT_EQ(layer.dinputs.data, before.dinputs.data);
    EXPECT_EQ(layer.dinputs.rows, before.dinputs.rows);
}
