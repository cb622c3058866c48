/*
 * Predicts what dropout_layer must compute and compares nearly everything exactly. A training
 * forward draws from the shared engine behind utils::rng(), so tests copy that engine first, then
 * replay the copy or compare it afterwards to show that nothing was drawn. forward leaves a mask
 * that backward relies on, so backward needs a forward of the same shape before it.
 */
#include "nn/dropout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/gradient_check.hpp"

using neural_networks::dropout_layer;
using utils::Matrix;

template <typename T>
class dropout : public testing::Test {};
using float_types = testing::Types<float, double>;
TYPED_TEST_SUITE(dropout, float_types);

// Replaying a copy of the engine predicts every element: kept where the draw is below 1 - rate.
TYPED_TEST(dropout, mask) {
    using T = TypeParam;
    const T inf = std::numeric_limits<T>::infinity();
    for (const T rate : {T(0), T(0.25), T(0.5), T(0.9)}) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        Matrix<T> input(3, 4);
        input.data = {1, -2, 3, -0.0, inf, -inf, std::numeric_limits<T>::quiet_NaN(), 8, 9, -10, 11, 12};
        // The copy must be taken before the layer draws. As it also precedes the constructor,
        // comparing the engines at the end shows that construction draws nothing either.
        std::mt19937 replay = utils::rng();
        dropout_layer<T> layer(rate);
        layer.forward(input);
        ASSERT_EQ(layer.output.rows, 3u);
        ASSERT_EQ(layer.mask.cols, 4u);
        const T scale = T(1) / (T(1) - rate);
        for (std::size_t k = 0; k < input.data.size(); ++k) {
            SCOPED_TRACE("element " + std::to_string(k));
            // Advances the copy by one draw per element in storage order, so a layer drawing in
            // another order would not match.
            const bool kept = utils::uniform(replay, T(0), T(1)) < T(1) - rate;
            EXPECT_EQ(layer.mask.data[k], kept ? scale : T(0));
            if (kept) {
                const T want = input.data[k] * scale;
                // NaN never equals itself, so element 6 needs its own check; the infinities stay
                // infinite when scaled and compare as usual.
                if (std::isnan(want)) {
                    EXPECT_TRUE(std::isnan(layer.output.data[k]));
                } else {
                    EXPECT_EQ(layer.output.data[k], want);
                }
            } else {
                // +0 whatever the input: not -0 from -2 * 0, not NaN from inf * 0.
                EXPECT_EQ(layer.output.data[k], T(0));
                EXPECT_FALSE(std::signbit(layer.output.data[k]));
            }
        }
        // One draw per element, also at rate 0 (where every element is kept, times exactly 1).
        EXPECT_EQ(replay, utils::rng());
        if (rate == T(0)) {
            EXPECT_EQ(layer.mask.data, std::vector<T>(12, T(1)));
        }
    }
}

// Over 100,000 elements the kept share is 1 - rate within 1% (about 7 standard deviations at
// rate 0.5); the mask holds nothing but 0 and 1 / (1 - rate).
TYPED_TEST(dropout, share) {
    using T = TypeParam;
    for (const T rate : {T(0.1), T(0.5), T(0.8)}) {
        SCOPED_TRACE("rate " + std::to_string(rate));
        dropout_layer<T> layer(rate);
        // Only the mask is examined, so the input's contents do not matter. Its size is the 1e5
        // that the count is divided by below.
        layer.forward(Matrix<T>(1000, 100));
        const T scale = T(1) / (T(1) - rate);
        std::size_t kept = 0;
        for (const T f : layer.mask.data) {
            EXPECT_TRUE(f == T(0) || f == scale) << f;
            kept += f != T(0);
        }
        EXPECT_NEAR(static_cast<double>(kept) / 1e5, 1 - static_cast<double>(rate), 0.01);
    }
}

// With false as the second argument forward is the identity: it draws nothing and sets the mask to
// ones, so backward returns its gradient unchanged.
TYPED_TEST(dropout, inference) {
    using T = TypeParam;
    dropout_layer<T> layer(T(0.5));
    Matrix<T> input(2, 3);
    input.data = {1, -2, 3, -0.0, 5, 6};
    const std::mt19937 before = utils::rng();
    layer.forward(input, false);
    EXPECT_EQ(before, utils::rng());
    EXPECT_EQ(layer.output.data, input.data);
    // Vector equality takes -0 and +0 as equal, so the sign of element 3 is checked apart.
    EXPECT_TRUE(std::signbit(layer.output.data[3]));
    EXPECT_EQ(layer.mask.rows, 2u);
    EXPECT_EQ(layer.mask.cols, 3u);
    EXPECT_EQ(layer.mask.data, std::vector<T>(6, T(1)));
    Matrix<T> dvalues(2, 3);
    dvalues.data = {1, 2, 3, 4, 5, 6};
    layer.backward(dvalues);
    EXPECT_EQ(layer.dinputs.data, dvalues.data);
}

// With the mask fixed by one forward, backward is the derivative of sum(dvalues (.) output).
TEST(dropout, gradients) {
    std::mt19937 engine(13);
    Matrix<double> input = random_matrix(engine, 6, 5);
    const Matrix<double> dvalues = random_matrix(engine, 6, 5);
    dropout_layer<double> layer(0.4);
    layer.forward(input);
    layer.backward(dvalues);
    const Matrix<double> mask = layer.mask;
    // The output is recomputed from the saved mask because another forward would draw a new one.
    // input is captured by reference, so changes to input.data reach the sum.
    expect_gradient(layer.dinputs.data, central_differences([&] {
        Matrix<double> out = input;
        for (std::size_t k = 0; k < out.data.size(); ++k)
            out.data[k] = mask.data[k] != 0 ? out.data[k] * mask.data[k] : 0;
        return weighted_sum(out, dvalues);
    }, input.data));
    // Dropped elements pass +0, even a NaN or infinite gradient.
    Matrix<double> odd = dvalues;
    // -inf * 0 is NaN, so a backward that merely multiplied by the mask would fail the checks on
    // dropped elements.
    for (double& g : odd.data) g = -std::numeric_limits<double>::infinity();
    layer.backward(odd);
    std::size_t dropped = 0;
    for (std::size_t k = 0; k < odd.data.size(); ++k) {
        if (mask.data[k] != 0) continue;
        ++dropped;
        EXPECT_EQ(layer.dinputs.data[k], 0.0) << k;
        EXPECT_FALSE(std::signbit(layer.dinputs.data[k])) << k;
    }
    // With no dropped element the loop above would check nothing. All 30 are kept with a chance of
    // 0.6^30, about 2 in 10 million.
    EXPECT_GT(dropped, 0u);
}

TEST(dropout, failures) {
    const auto bad_rate = testing::ThrowsMessage<std::invalid_argument>(
        testing::StrEq("dropout_layer: rate must be in [0, 1)"));
    const std::mt19937 before = utils::rng();
    // For NaN both rate < 0 and rate >= 1 are false, so a check built from those two would accept
    // it.
    for (const float rate : {-0.1f, 1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(std::to_string(rate));
        EXPECT_THAT([&] { dropout_layer<float> layer(rate); }, bad_rate);
    }
    EXPECT_EQ(before, utils::rng());

    dropout_layer<float> layer(0.5f);
    layer.forward(Matrix<float>(2, 3));
    layer.backward(Matrix<float>(2, 3));
    const std::vector<float> mask = layer.mask.data;
    // 3 x 2 has as many elements as the 2 x 3 mask, so comparing element counts alone would miss
    // it.
    for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{3, 2}, {2, 4}, {0, 0}}) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
        EXPECT_THAT([&] { layer.backward(Matrix<float>(rows, cols)); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq("dropout_layer::backward: dimension mismatch")));
        EXPECT_EQ(layer.dinputs.rows, 2u);
        EXPECT_EQ(layer.dinputs.cols, 3u);
        EXPECT_EQ(layer.mask.data, mask);
    }
    EXPECT_THAT([] { dropout_layer<float>(0.5f).backward(Matrix<float>(1, 1)); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("dropout_layer::backward: dimension mismatch")))
        << "before any forward";
}
