/*
 * Checks the relu, softmax, sigmoid, linear and tanh layers against values worked out by hand,
 * against numerical gradients and against their own const evaluate. A layer is used in a fixed
 * order: forward takes the scores and fills output, then backward takes dvalues of the same shape
 * and fills dinputs, relying on the preceding forward. Exact comparisons are used where the
 * arithmetic is exact, small tolerances where it rounds, and bit or sign checks where NaN and -0
 * would mislead ==. The failure tests also show that a rejected backward leaves earlier results in
 * place.
 */
#include "nn/activations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "nn/dense_layer.hpp"
#include "nn/dropout.hpp"
#include "tests/gradient_check.hpp"

using neural_networks::activation_linear;
using neural_networks::activation_relu;
using neural_networks::activation_sigmoid;
using neural_networks::activation_softmax;
using neural_networks::activation_tanh;
using utils::Matrix;

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();
// NaN equals nothing, itself included, so results that hold it are checked with isnan or memcmp,
// not with EXPECT_EQ.
constexpr float quiet_nan = std::numeric_limits<float>::quiet_NaN();

// Builds a matrix from values listed row by row. The list replaces the storage the constructor
// made and its length is not checked, so it must hold exactly rows * cols values.
Matrix<float> matrix(std::uint64_t rows, std::uint64_t cols, std::vector<float> data) {
    Matrix<float> m(rows, cols);
    m.data = std::move(data);
    return m;
}

}  // namespace

TEST(relu, clamp) {
    // The negative float closest to zero: the smallest input that still has to be clamped.
    const float tiny = -std::numeric_limits<float>::denorm_min();
    const Matrix<float> input = matrix(3, 3, {-1.5f, 0, 2, 3, -0.0f, -7, quiet_nan, -infinity, tiny});
    activation_relu<float> relu;
    relu.forward(input);
    ASSERT_EQ(relu.output.rows, 3u);
    ASSERT_EQ(relu.output.cols, 3u);
    const std::vector<float>& out = relu.output.data;
    // Stops before element 6, the NaN, which would make the vectors unequal. Float == takes -0 and
    // +0 as the same, so element 4 matches here and the signs need the separate checks below.
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 6), (std::vector<float>{0, 0, 2, 3, 0, 0}));
    // Negatives become +0; -0 is not below zero and keeps its sign.
    for (std::size_t k : {0, 5, 7, 8}) EXPECT_FALSE(std::signbit(out[k])) << k;
    EXPECT_TRUE(std::signbit(out[4]));
    EXPECT_TRUE(std::isnan(out[6]));
    EXPECT_EQ(out[7], 0.0f);
    EXPECT_EQ(input.data[0], -1.5f);

    // The same layer goes from 3 x 3 to 1 x 2, so output must be resized and keep nothing of the
    // earlier call.
    relu.forward(matrix(1, 2, {infinity, 0.25f}));
    EXPECT_EQ(relu.output.data, (std::vector<float>{infinity, 0.25f}));

    // With no elements the shape is still carried over: 0 x 3 stays 0 x 3, not 0 x 0.
    relu.forward(Matrix<float>(0, 3));
    EXPECT_EQ(relu.output.rows, 0u);
    EXPECT_EQ(relu.output.cols, 3u);
    EXPECT_TRUE(relu.output.data.empty());
    relu.forward(Matrix<float>(5, 0));
    EXPECT_EQ(relu.output.rows, 5u);
    EXPECT_TRUE(relu.output.data.empty());
}

// One row of scores and the probabilities expected for it; why names the case when a check fails.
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
        // Each probability is rounded separately, so the sum is near 1 but need not equal it.
        EXPECT_NEAR(sum, 1.0f, 1e-6);
        EXPECT_EQ(softmax.output.data, softmax.probabilities.data);
    }
}

TEST(softmax, fields) {
    activation_softmax<float> softmax;
    // One row for each property: distinct scores, equal scores, and a row with a single NaN.
    const Matrix<float> input = matrix(3, 3, {1, 2, 3, 0, 0, 0, 1, quiet_nan, 2});
    softmax.forward(input);
    // The row maximum maps to exactly exp(0) = 1.
    EXPECT_EQ(softmax.exp_values.get_row(0).data,
              (std::vector<float>{std::exp(-2.0f), std::exp(-1.0f), 1.0f}));
    // Equal scores: every exponential is exactly 1, so every probability exactly 1/3.
    EXPECT_EQ(softmax.output.get_row(1).data, std::vector<float>(3, 1.0f / 3.0f));
    // One NaN score spoils its whole row, since every probability is divided by a sum that
    // contains it. Row 1, checked above, stays exact, so the damage does not cross rows.
    for (float p : softmax.output.get_row(2).data) EXPECT_TRUE(std::isnan(p));
    for (float p : softmax.probabilities.get_row(2).data) EXPECT_TRUE(std::isnan(p));
    // The two fields hold equal values in separate storage, so writing to one cannot change the
    // other.
    EXPECT_NE(softmax.output.data.data(), softmax.probabilities.data.data());
    EXPECT_EQ(input.data[0], 1.0f);

    // Shapes follow the input, with no elements when either side is zero.
    for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{0, 3}, {4, 0}}) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
        // The layer still holds 3 x 3 results here, so this also shows that all three fields
        // shrink to empty.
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
    // Covers both sides of the threshold and the values on it, so that backward's choice between
    // passing and blocking is seen for each.
    relu.forward(matrix(2, 4, {-1, 2, 0, quiet_nan, -0.0f, 3, -infinity, 0.5f}));
    relu.backward(matrix(2, 4, {10, 20, 30, 40, 50, -60, 70, 80}));
    // Only the inputs above 0 pass their gradient; 0, -0, NaN and negatives give +0.
    EXPECT_EQ(relu.dinputs.data, (std::vector<float>{0, 20, 0, 0, 0, -60, 0, 80}));
    // The comparison above cannot tell -0 from +0, so the blocked gradients have their sign bits
    // checked as well.
    for (std::size_t k : {0, 2, 3, 4, 6}) EXPECT_FALSE(std::signbit(relu.dinputs.data[k])) << k;
}

// The two gradients cancel, as they must: adding the same amount to both scores leaves the
// probabilities unchanged.
TEST(softmax, backward) {
    activation_softmax<float> softmax;
    softmax.forward(matrix(1, 2, {0, 0}));
    softmax.backward(matrix(1, 2, {1, 3}));
    // p = (0.5, 0.5), <dvalues, p> = 2: 0.5 * (1 - 2), 0.5 * (3 - 2).
    EXPECT_EQ(softmax.dinputs.data, (std::vector<float>{-0.5f, 0.5f}));
}

// The engine has a fixed seed, so each run tests the same numbers, and double keeps rounding small
// beside the differences being measured.
TEST(activations, gradients) {
    std::mt19937 engine(5);
    Matrix<double> input = random_matrix(engine, 4, 5);
    // Inputs at least 0.1 away from the kink, where the finite difference would straddle it.
    for (double& x : input.data) x += x < 0 ? -0.1 : 0.1;
    const Matrix<double> dvalues = random_matrix(engine, 4, 5);
    expect_input_gradient<activation_relu<double>>(input, dvalues, "relu");
    expect_input_gradient<activation_softmax<double>>(input, dvalues, "softmax");
}

// Wrong shapes must be refused by rows and columns, not by size: 3 x 2 has the same six elements
// as the accepted 2 x 3, 2 x 4 differs only in columns, and 0 x 0 has no elements to go wrong on.
TEST(activations, backward_failures) {
    activation_relu<float> relu;
    activation_softmax<float> softmax;
    relu.forward(Matrix<float>(2, 3));
    softmax.forward(Matrix<float>(2, 3));
    // An accepted backward first gives dinputs its 2 x 3 shape, which the checks after each
    // rejected call look for.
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
        // The shape is checked before dinputs is touched, so a throw leaves the last good
        // gradients' shape.
        EXPECT_EQ(relu.dinputs.rows, 2u);
        EXPECT_EQ(softmax.dinputs.cols, 3u);
    }
}

template <typename T>
class sigmoid_typed : public testing::Test {};
using float_types = testing::Types<float, double>;
// Runs the sigmoid test once for float and once for double; the fixture itself holds nothing.
TYPED_TEST_SUITE(sigmoid_typed, float_types);

TYPED_TEST(sigmoid_typed, values) {
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity();
    Matrix<T> input(2, 4);
    input.data = {0, 2, -2, 1000, -1000, inf, -inf, std::numeric_limits<T>::quiet_NaN()};
    activation_sigmoid<T> sigmoid;
    sigmoid.forward(input);
    // A reference to the layer's own storage, not a copy: the checks through it have to come
    // before the next forward overwrites it.
    const std::vector<T>& out = sigmoid.output.data;
    ASSERT_EQ(sigmoid.output.rows, 2u);
    ASSERT_EQ(sigmoid.output.cols, 4u);
    // 1 / (1 + exp(0)) = 1 / 2, exactly; s(-x) = 1 - s(x) up to rounding.
    EXPECT_EQ(out[0], T(0.5));
    // 1 / (1 + e^-2) = 0.88079707797788..., and s(-2) = 1 - s(2).
    EXPECT_NEAR(out[1], 0.8807970779778823, 1e-7);
    // The tolerance suits float too, whose neighbouring values near 0.88 lie about 6e-8 apart.
    EXPECT_NEAR(out[2], 0.1192029220221177, 1e-7);
    // exp(-1000) underflows to 0 and exp(1000) overflows to inf: 1 and +0, never NaN.
    EXPECT_EQ(out[3], T(1));
    // exp(1000) is beyond the range of double as well as float, so 1 / (1 + inf) gives 0 in both
    // types.
    EXPECT_EQ(out[4], T(0));
    EXPECT_FALSE(std::signbit(out[4]));
    EXPECT_EQ(out[5], T(1));
    EXPECT_EQ(out[6], T(0));
    EXPECT_TRUE(std::isnan(out[7]));
    EXPECT_EQ(input.data[1], T(2));

    // s = 1/2: dinputs = dvalues * (1 - 1/2) * 1/2 = dvalues / 4, exact.
    sigmoid.forward(Matrix<T>(1, 3));
    Matrix<T> dvalues(1, 3);
    dvalues.data = {4, -1, 0.5};
    // Each gradient is a power of two in size, so dividing by 4 does not round and == is fair: 4
    // gives 1, -1 gives -0.25, 0.5 gives 0.125.
    sigmoid.backward(dvalues);
    EXPECT_EQ(sigmoid.dinputs.data, (std::vector<T>{1, -0.25, 0.125}));
}

TEST(linear, identity) {
    const float tiny = -std::numeric_limits<float>::denorm_min();
    const Matrix<float> input = matrix(2, 3, {-1.5f, -0.0f, quiet_nan, infinity, tiny, 7});
    activation_linear<float> linear;
    linear.forward(input);
    EXPECT_EQ(linear.output.rows, 2u);
    EXPECT_EQ(linear.output.cols, 3u);
    // Compares bits because the input holds a NaN, which == would reject, and a -0, which == would
    // accept as +0.
    EXPECT_EQ(std::memcmp(linear.output.data.data(), input.data.data(), 6 * sizeof(float)), 0);
    const Matrix<float> dvalues = matrix(2, 3, {1, -0.0f, quiet_nan, 4, 5, 6});
    linear.backward(dvalues);
    EXPECT_EQ(std::memcmp(linear.dinputs.data.data(), dvalues.data.data(), 6 * sizeof(float)), 0);
}

// Neither function has a kink, so unlike the relu inputs these need no shift away from 0.
TEST(activations, sigmoid_linear_gradients) {
    std::mt19937 engine(7);
    const Matrix<double> input = random_matrix(engine, 4, 5, -4, 4);
    const Matrix<double> dvalues = random_matrix(engine, 4, 5);
    expect_input_gradient<activation_sigmoid<double>>(input, dvalues, "sigmoid");
    expect_input_gradient<activation_linear<double>>(input, dvalues, "linear");
}

TEST(activations, sigmoid_linear_failures) {
    activation_sigmoid<float> sigmoid;
    activation_linear<float> linear;
    sigmoid.forward(Matrix<float>(2, 3));
    linear.forward(Matrix<float>(2, 3));
    sigmoid.backward(Matrix<float>(2, 3));
    linear.backward(Matrix<float>(2, 3));
    for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{3, 2}, {2, 4}, {0, 0}}) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
        EXPECT_THAT([&] { sigmoid.backward(Matrix<float>(rows, cols)); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq("activation_sigmoid::backward: dimension mismatch")));
        EXPECT_THAT([&] { linear.backward(Matrix<float>(rows, cols)); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq("activation_linear::backward: dimension mismatch")));
        EXPECT_EQ(sigmoid.dinputs.rows, 2u);
        EXPECT_EQ(sigmoid.dinputs.cols, 3u);
        EXPECT_EQ(linear.dinputs.rows, 2u);
        EXPECT_EQ(linear.dinputs.cols, 3u);
        // The zero scores gave 1 / (1 + 1) = 0.5 everywhere, and a rejected backward must leave
        // that output alone.
        EXPECT_EQ(sigmoid.output.data, std::vector<float>(6, 0.5f));
    }
}

// tanh in T, element by element, each value std::tanh's; the special values as the C library
// defines them.
TEST(tanh, values) {
    struct tanh_case {
        float x, want;
        const char* why;
    };
    const tanh_case cases[] = {
        {0.0f, 0.0f, "tanh 0 = 0"},
        {1.0f, 0.7615941559557649f, "(e - 1/e) / (e + 1/e)"},
        {-1.0f, -0.7615941559557649f, "odd"},
        {0.5f, 0.46211715726000974f, "(e^1 - 1) / (e^1 + 1)"},
        {20.0f, 1.0f, "1 - 2e-17 rounds to 1 in float"},
        {infinity, 1.0f, "+inf"},
        {-infinity, -1.0f, "-inf"},
    };
    // One column per case, sized from the table, so a new case needs no other change.
    Matrix<float> input(1, std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) input.data[k] = cases[k].x;
    activation_tanh<float> layer;
    layer.forward(input);
    ASSERT_EQ(layer.output.rows, 1u);
    ASSERT_EQ(layer.output.cols, std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].why);
        // Exact agreement with the float std::tanh; the next check compares with independent
        // constants, so the test does not rest on the library function alone.
        EXPECT_EQ(layer.output.data[k], std::tanh(cases[k].x));
        EXPECT_NEAR(layer.output.data[k], cases[k].want, 1e-7);
    }
    // -0 keeps its sign, a NaN stays NaN.
    layer.forward(matrix(1, 2, {-0.0f, quiet_nan}));
    // Passes for either zero; the sign check that follows tells them apart.
    EXPECT_EQ(layer.output.data[0], 0.0f);
    EXPECT_TRUE(std::signbit(layer.output.data[0]));
    EXPECT_TRUE(std::isnan(layer.output.data[1]));

    // At 0 the slope is 1 - 0 * 0 = 1, at +-inf (output +-1) it is 1 - 1 = 0: dinputs are
    // dvalues, then +0, exactly.
    layer.forward(matrix(1, 4, {0, 0, infinity, -infinity}));
    layer.backward(matrix(1, 4, {4, -0.5f, 3, -2}));
    // -2 times a slope of 0 is -0, and == accepts either zero in the last two places.
    EXPECT_EQ(layer.dinputs.data, (std::vector<float>{4, -0.5f, 0, -0.0f}));
    // 4 x 1 holds as many elements as the 1 x 4 output, so only a comparison of the shape itself
    // can refuse it.
    EXPECT_THAT([&] { layer.backward(Matrix<float>(4, 1)); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("activation_tanh::backward: dimension mismatch")));
    EXPECT_EQ(layer.dinputs.cols, 4u);
}

TEST(tanh, gradients) {
    std::mt19937 engine(11);
    const Matrix<double> input = random_matrix(engine, 4, 5, -2, 2);
    const Matrix<double> dvalues = random_matrix(engine, 4, 5);
    expect_input_gradient<activation_tanh<double>>(input, dvalues, "tanh");
}

// evaluate on a const layer gives forward's output to the bit, for every layer of the library,
// on scores wide enough to take the products' vector paths.
template <typename Layer>
void expect_evaluate_is_forward(Layer& layer, const Matrix<float>& input, const char* name) {
    SCOPED_TRACE(name);
    // Calling through a const reference compiles only if evaluate is const, so it cannot assign
    // the layer's ordinary fields.
    const Layer& frozen = layer;
    // Runs before this function's forward, so evaluate cannot simply return the output that
    // forward is about to store.
    const Matrix<float> inferred = frozen.evaluate(input);
    layer.forward(input);
    ASSERT_EQ(inferred.rows, layer.output.rows);
    ASSERT_EQ(inferred.cols, layer.output.cols);
    // The shapes are asserted first because the byte count comes from inferred alone and is read
    // from both buffers.
    EXPECT_EQ(std::memcmp(inferred.data.data(), layer.output.data.data(),
                          inferred.data.size() * sizeof(float)), 0);
}

TEST(activations, evaluate) {
    std::mt19937 engine(9);
    // Both sides are odd, so work done in blocks of 2, 4 or 8 leaves a remainder: 37 = 4 * 8 + 5
    // and 19 = 2 * 8 + 3.
    Matrix<float> input(37, 19);
    std::uniform_real_distribution<float> draw(-3, 3);
    for (float& x : input.data) x = draw(engine);
    activation_relu<float> relu;
    activation_softmax<float> softmax;
    activation_sigmoid<float> sigmoid;
    activation_linear<float> linear;
    activation_tanh<float> tanh_layer;
    // The first size has to equal the input's 19 columns; the output is then 37 x 23.
    neural_networks::dense_layer<float> dense(19, 23);
    // Random biases make their addition count: with zeros, an evaluate that left them out would
    // still agree.
    for (float& b : dense.biases.data) b = draw(engine);
    expect_evaluate_is_forward(relu, input, "relu");
    expect_evaluate_is_forward(softmax, input, "softmax");
    expect_evaluate_is_forward(sigmoid, input, "sigmoid");
    expect_evaluate_is_forward(linear, input, "linear");
    expect_evaluate_is_forward(tanh_layer, input, "tanh");
    expect_evaluate_is_forward(dense, input, "dense");
    // Dropout's evaluate is its inference pass: forward(input, false).
    neural_networks::dropout_layer<float> dropout(0.5f);
    const Matrix<float> inferred = static_cast<const neural_networks::dropout_layer<float>&>(dropout)
                                       .evaluate(input);
    dropout.forward(input, false);
    EXPECT_EQ(inferred.data, dropout.output.data);
    // In inference nothing is dropped and nothing is rescaled, even at a rate of 0.5, so the input
    // comes back unchanged.
    EXPECT_EQ(inferred.data, input.data);
}
