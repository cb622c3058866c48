#include "nn/optimizers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

using neural_networks::dense_layer;
using neural_networks::optimizer_adam;
using neural_networks::optimizer_sgd;

namespace {

// A 1 x 2 layer with weights (1, 2), biases (0.25, 0) and the given gradients.
template <typename T>
dense_layer<T> layer_with(std::vector<T> dweights, std::vector<T> dbiases) {
    dense_layer<T> layer(1, 2);
    layer.weights.data = {1, 2};
    layer.biases.data = {0.25, 0};
    layer.dweights = utils::Matrix<T>(1, 2);
    layer.dweights.data = std::move(dweights);
    layer.dbiases.data = std::move(dbiases);
    return layer;
}

}  // namespace

// Gradients (0.5, -1) for the weights and (1, 0.5) for the biases, rate 0.5; every value below
// is exact in float.
TEST(optimizers, sgd) {
    dense_layer<float> plain = layer_with<float>({0.5f, -1}, {1, 0.5f});
    optimizer_sgd<float> sgd({&plain}, 0.5f, 1.0f);
    EXPECT_EQ(sgd.learning_rate(), 0.5f);
    sgd.step();
    // w - 0.5 g: 1 - 0.25, 2 + 0.5; b: 0.25 - 0.5, 0 - 0.25.
    EXPECT_EQ(plain.weights.data, (std::vector<float>{0.75f, 2.5f}));
    EXPECT_EQ(plain.biases.data, (std::vector<float>{-0.25f, -0.25f}));
    // Decay 1 after one step: 0.5 / (1 + 1 * 1) = 0.25; w - 0.25 g.
    EXPECT_EQ(sgd.steps(), 1u);
    EXPECT_EQ(sgd.learning_rate(), 0.25f);
    sgd.step();
    EXPECT_EQ(plain.weights.data, (std::vector<float>{0.625f, 2.75f}));
    EXPECT_EQ(sgd.steps(), 2u);

    dense_layer<float> heavy = layer_with<float>({0.5f, -1}, {1, 0.5f});
    optimizer_sgd<float> momentum({&heavy}, 0.5f, 0.0f, 0.5f);
    momentum.step();
    // v = -0.5 g = (-0.25, 0.5), w + v.
    EXPECT_EQ(heavy.weights.data, (std::vector<float>{0.75f, 2.5f}));
    momentum.step();
    // v = 0.5 v - 0.5 g = (-0.125 - 0.25, 0.25 + 0.5) = (-0.375, 0.75), w + v.
    EXPECT_EQ(heavy.weights.data, (std::vector<float>{0.375f, 3.25f}));
    // Biases: v = (-0.5, -0.25), then (-0.25 - 0.5, -0.125 - 0.25) = (-0.75, -0.375).
    EXPECT_EQ(heavy.biases.data, (std::vector<float>{-1.0f, -0.625f}));
    EXPECT_EQ(momentum.learning_rate(), 0.5f);
}

// Rate 0.1, decay 1, epsilon 1e-7, betas 0.9 and 0.999, in double.
TEST(optimizers, adam) {
    dense_layer<double> layer = layer_with<double>({0.5, 0}, {-2, 0});
    optimizer_adam<double> adam({&layer}, 0.1, 1.0);
    adam.step();
    // Step 1: m = 0.1 g, v = 0.001 g^2, so m^ = g and v^ = g^2: w - 0.1 g / (|g| + 1e-7). A zero
    // gradient moves nothing: 0 / (0 + 1e-7).
    EXPECT_NEAR(layer.weights.data[0], 1 - 0.1 * 0.5 / (0.5 + 1e-7), 1e-15);
    EXPECT_EQ(layer.weights.data[1], 2.0);
    EXPECT_NEAR(layer.biases.data[0], 0.25 + 0.1 * 2 / (2 + 1e-7), 1e-15);
    EXPECT_NEAR(adam.learning_rate(), 0.05, 1e-17);

    layer.dweights.data = {-1, 0};
    adam.step();
    // Step 2, rate 0.1 / (1 + 1) = 0.05: m = 0.9 * 0.05 - 0.1 = -0.055, v = 0.999 * 0.00025 +
    // 0.001 = 0.00124975, m^ = -0.055 / (1 - 0.81), v^ = 0.00124975 / (1 - 0.998001).
    const double m_hat = -0.055 / 0.19, v_hat = 0.00124975 / 0.001999;
    EXPECT_NEAR(layer.weights.data[0], 0.90000002 - 0.05 * m_hat / (std::sqrt(v_hat) + 1e-7), 1e-12);
    EXPECT_NEAR(layer.weights.data[0], 0.9183052, 1e-7);
    EXPECT_EQ(adam.steps(), 2u);
}

TEST(optimizers, failures) {
    dense_layer<float> ready = layer_with<float>({0.5f, -1}, {1, 0.5f});
    dense_layer<float> untrained(1, 2);  // no backward yet: no gradients
    const std::vector<float> weights = ready.weights.data, biases = ready.biases.data;
    optimizer_sgd<float> sgd({&ready, &untrained}, 0.5f, 0.0f, 0.9f);
    optimizer_adam<float> adam({&ready, &untrained});
    const auto mismatch = testing::ThrowsMessage<std::runtime_error>(
        testing::StrEq("optimizer: gradients do not match parameters"));
    for (const auto& step : std::vector<std::function<void()>>{[&] { sgd.step(); }, [&] { adam.step(); }})
        EXPECT_THAT(step, mismatch);
    // Gradients of the wrong shape are refused the same way.
    untrained.dweights = utils::Matrix<float>(2, 1);
    untrained.dbiases.data = {0, 0};
    EXPECT_THAT([&] { adam.step(); }, mismatch);
    EXPECT_EQ(ready.weights.data, weights);
    EXPECT_EQ(ready.biases.data, biases);
    EXPECT_EQ(sgd.steps(), 0u);
    EXPECT_EQ(adam.steps(), 0u);

    // After the failures the state is still at zero: the first good step is a first step.
    untrained.dweights = utils::Matrix<float>(1, 2);
    sgd.step();
    EXPECT_EQ(ready.weights.data, (std::vector<float>{0.75f, 2.5f}));

    EXPECT_THAT([] { optimizer_sgd<float>({nullptr}); },
                testing::ThrowsMessage<std::invalid_argument>(testing::StrEq("optimizer: null layer")));
}
