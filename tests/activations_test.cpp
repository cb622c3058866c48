#include "nn/activations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/gradient_check.hpp"

using neural_networks::activation_relu;
using neural_networks::activation_softmax;
using utils::Matrix;

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float quiet_nan = std::numeric_limits<float>::quiet_NaN();

Matrix<float> matrix(std::uint64_t rows, std::uint64_t cols, std::vector<float> data) {
    Matrix<float> m(rows, cols);
    m.data = std::move(data);
    return m;
}

}  // namespace

TEST(relu, clamp) {
    const float tiny = -std::numeric_limits<float>::denorm_min();
    const Matrix<float> input = matrix(3, 3, {-1.5f, 0, 2, 3, -0.0f, -7, quiet_nan, -infinity, tiny});
    activation_relu<float> relu;
    relu.forward(input);
    ASSERT_EQ(relu.output.rows, 3u);
    ASSERT_EQ(relu.output.cols, 3u);
    const std::vector<float>& out = relu.output.data;
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 6), (std::vector<float>{0, 0, 2, 3, 0, 0}));
    // Negatives become +0; -0 is not below zero and keeps its sign.
    for (std::size_t k : {0, 5, 7, 8}) EXPECT_FALSE(std::signbit(out[k])) << k;
    EXPECT_TRUE(std::signbit(out[4]));
    EXPECT_TRUE(std::isnan(out[6]));
    EXPECT_EQ(out[7], 0.0f);
    EXPECT_EQ(input.data[0], -1.5f);

    relu.forward(matrix(1, 2, {infinity, 0.25f}));
    EXPECT_EQ(relu.output.data, (std::vector<float>{infinity, 0.25f}));

    relu.forward(Matrix<float>(0, 3));
    EXPECT_EQ(relu.output.rows, 0u);
    EXPECT_EQ(relu.output.cols, 3u);
    EXPECT_TRUE(relu.output.data.empty());
    relu.forward(Matrix<float>(5, 0));
    EXPECT_EQ(relu.output.rows, 5u);
    EXPECT_TRUE(relu.output.data.empty());
}

struct softmax_case { std::vector<float> scores, probabilities; const char* why; };
const softmax_case softmax_cases[] = {
    {{1, 2, 3}, {0.0900306f, 0.2447285f, 0.6652409f}, "shift 3: exp of -2, -1, 0"},
    {{-1, -2, -3}, {0.6652410f, 0.2447285f, 0.0900306f}, "all negative"},
    {{1000, 1001}, {0.2689414f, 0.7310586f}, "large scores do not overflow"},
    {{-200, -201}, {0.7310586f, 0.2689414f}, "far below zero: no underflow to 0 / 0"},
    {{5, 5, 5, 5}, {0.25f, 0.25f, 0.25f, 0.25f}, "equal scores"},
    {{-120, -120}, {0.5f, 0.5f}, "equal scores far below zero"},
};

TEST(softmax, rows) {
    for (const auto& c : softmax_cases) {
        SCOPED_TRACE(c.why);
        activation_softmax<float> softmax;
        const std::uint64_t k = c.scores.size();
        softmax.forward(matrix(1, k, c.scores));
        ASSERT_EQ(softmax.output.data.size(), k);
        float sum = 0;
        for (std::uint64_t j = 0; j < k; ++j) {
            EXPECT_NEAR(softmax.output.data[j], c.probabilities[j], 1e-6);
            sum += softmax.output.data[j];
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6);
        EXPECT_EQ(softmax.output.data, softmax.probabilities.data);
    }
}

TEST(softmax, fields) {
    activation_softmax<float> softmax;
    const Matrix<float> input = matrix(3, 3, {1, 2, 3, 0, 0, 0, 1, quiet_nan, 2});
    softmax.forward(input);
    // The row maximum maps to exactly exp(0) = 1.
    EXPECT_EQ(softmax.exp_values.get_row(0).data,
              (std::vector<float>{std::exp(-2.0f), std::exp(-1.0f), 1.0f}));
    // Equal scores: every exponential is exactly 1, so every probability exactly 1/3.
    EXPECT_EQ(softmax.output.get_row(1).data, std::vector<float>(3, 1.0f / 3.0f));
    for (float p : softmax.output.get_row(2).data) EXPECT_TRUE(std::isnan(p));
    for (float p : softmax.probabilities.get_row(2).data) EXPECT_TRUE(std::isnan(p));
    EXPECT_NE(softmax.output.data.data(), softmax.probabilities.data.data());
    EXPECT_EQ(input.data[0], 1.0f);

    // Shapes follow the input, with no elements when either side is zero.
    for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{0, 3}, {4, 0}}) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
        softmax.forward(Matrix<float>(rows, cols));
        for (const Matrix<float>* field : {&softmax.exp_values, &softmax.probabilities, &softmax.output}) {
            EXPECT_EQ(field->rows, rows);
            EXPECT_EQ(field->cols, cols);
            EXPECT_TRUE(field->data.empty());
        }
    }
}

TEST(relu, backward) {
    activation_relu<float> relu;
    relu.forward(matrix(2, 4, {-1, 2, 0, quiet_nan, -0.0f, 3, -infinity, 0.5f}));
    relu.backward(matrix(2, 4, {10, 20, 30, 40, 50, -60, 70, 80}));
    // Only the inputs above 0 pass their gradient; 0, -0, NaN and negatives give +0.
    EXPECT_EQ(relu.dinputs.data, (std::vector<float>{0, 20, 0, 0, 0, -60, 0, 80}));
    for (std::size_t k : {0, 2, 3, 4, 6}) EXPECT_FALSE(std::signbit(relu.dinputs.data[k])) << k;
}

TEST(softmax, backward) {
    activation_softmax<float> softmax;
    softmax.forward(matrix(1, 2, {0, 0}));
    softmax.backward(matrix(1, 2, {1, 3}));
    // p = (0.5, 0.5), <dvalues, p> = 2: 0.5 * (1 - 2), 0.5 * (3 - 2).
    EXPECT_EQ(softmax.dinputs.data, (std::vector<float>{-0.5f, 0.5f}));
}

TEST(activations, gradients) {
    std::mt19937 engine(5);
    Matrix<double> input = random_matrix(engine, 4, 5);
    // Inputs at least 0.1 away from the kink, where the finite difference would straddle it.
    for (double& x : input.data) x += x < 0 ? -0.1 : 0.1;
    const Matrix<double> dvalues = random_matrix(engine, 4, 5);

    activation_relu<double> relu;
    relu.forward(input);
    relu.backward(dvalues);
    activation_softmax<double> softmax;
    softmax.forward(input);
    softmax.backward(dvalues);

    activation_relu<double> relu_probe;
    expect_gradient(relu.dinputs.data, central_differences([&] {
        relu_probe.forward(input);
        return weighted_sum(relu_probe.output, dvalues);
    }, input.data));
    activation_softmax<double> softmax_probe;
    expect_gradient(softmax.dinputs.data, central_differences([&] {
        softmax_probe.forward(input);
        return weighted_sum(softmax_probe.output, dvalues);
    }, input.data));
}

TEST(activations, backward_failures) {
    activation_relu<float> relu;
    activation_softmax<float> softmax;
    relu.forward(Matrix<float>(2, 3));
    softmax.forward(Matrix<float>(2, 3));
    relu.backward(Matrix<float>(2, 3));
    softmax.backward(Matrix<float>(2, 3));
    for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{3, 2}, {2, 4}, {0, 0}}) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
        EXPECT_THAT([&] { relu.backward(Matrix<float>(rows, cols)); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq("activation_relu::backward: dimension mismatch")));
        EXPECT_THAT([&] { softmax.backward(Matrix<float>(rows, cols)); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq("activation_softmax::backward: dimension mismatch")));
        EXPECT_EQ(relu.dinputs.rows, 2u);
        EXPECT_EQ(softmax.dinputs.cols, 3u);
    }
}
