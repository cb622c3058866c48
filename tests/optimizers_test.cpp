#include "nn/optimizers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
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

// AdamW, rate 0.1, weight decay 0.5, in double, over the same layer as Adam's test: each step
// first shrinks every value by 1 - 0.1 * 0.5 = 0.95, then takes Adam's step, whose moments do
// not see the shrink.
TEST(optimizers, adamw) {
    using neural_networks::optimizer_adamw;
    dense_layer<double> layer = layer_with<double>({0.5, 0}, {-2, 0});
    optimizer_adamw<double> adamw({&layer}, 0.1, 1.0, 0.5);
    adamw.step();
    // Step 1: 1 * 0.95 - 0.1 * 0.5 / (0.5 + 1e-7); a zero gradient only shrinks: 2 * 0.95;
    // biases 0.25 * 0.95 + 0.1 * 2 / (2 + 1e-7) and 0 * 0.95.
    EXPECT_NEAR(layer.weights.data[0], 0.95 - 0.1 * 0.5 / (0.5 + 1e-7), 1e-15);
    EXPECT_EQ(layer.weights.data[1], 1.9);
    EXPECT_NEAR(layer.biases.data[0], 0.2375 + 0.1 * 2 / (2 + 1e-7), 1e-15);
    EXPECT_EQ(layer.biases.data[1], 0.0);

    layer.dweights.data = {-1, 0};
    adamw.step();
    // Step 2, rate 0.05, shrink 1 - 0.05 * 0.5 = 0.975, the moments as in Adam's test:
    // (0.95 - 0.05 / (1 + 2e-7)) * 0.975 - 0.05 m^ / (sqrt(v^) + 1e-7), and 1.9 * 0.975.
    const double m_hat = -0.055 / 0.19, v_hat = 0.00124975 / 0.001999;
    const double w1 = 0.95 - 0.1 * 0.5 / (0.5 + 1e-7);
    EXPECT_NEAR(layer.weights.data[0], w1 * 0.975 - 0.05 * m_hat / (std::sqrt(v_hat) + 1e-7),
                1e-12);
    EXPECT_NEAR(layer.weights.data[1], 1.9 * 0.975, 1e-15);
    EXPECT_EQ(adamw.steps(), 2u);

    // Weight decay 0 is Adam to the bit, in float.
    dense_layer<float> a = layer_with<float>({0.5f, -1}, {1, 0.5f});
    dense_layer<float> b = layer_with<float>({0.5f, -1}, {1, 0.5f});
    optimizer_adam<float> plain({&a}, 0.01f);
    optimizer_adamw<float> none({&b}, 0.01f, 0.0f, 0.0f);
    for (int s = 0; s < 3; ++s) {
        plain.step();
        none.step();
    }
    EXPECT_EQ(a.weights.data, b.weights.data);
    EXPECT_EQ(a.biases.data, b.biases.data);
}

// A schedule sets the rate between steps; the decay divides the rate set. A continued run
// sets the step count, which the decay and Adam's corrections count from.
TEST(optimizers, hooks) {
    dense_layer<float> layer = layer_with<float>({0.5f, -1}, {1, 0.5f});
    optimizer_sgd<float> sgd({&layer}, 0.5f, 1.0f);
    sgd.set_learning_rate(0.25f);
    EXPECT_EQ(sgd.learning_rate(), 0.25f);
    sgd.step();
    // w - 0.25 g = (1 - 0.125, 2 + 0.25); then 0.25 / (1 + 1) = 0.125.
    EXPECT_EQ(layer.weights.data, (std::vector<float>{0.875f, 2.25f}));
    EXPECT_EQ(sgd.learning_rate(), 0.125f);
    sgd.set_steps(3);
    EXPECT_EQ(sgd.learning_rate(), 0.0625f);  // 0.25 / (1 + 3)

    // Adam continued from another's moments and step count takes the same step.
    dense_layer<float> a = layer_with<float>({0.5f, -1}, {1, 0.5f});
    dense_layer<float> b = layer_with<float>({0.5f, -1}, {1, 0.5f});
    optimizer_adam<float> first({&a}, 0.01f);
    first.step();
    first.step();
    b.weights = a.weights;
    b.biases = a.biases;
    optimizer_adam<float> second({&b}, 0.01f);
    const auto from = first.state(), to = second.state();
    ASSERT_EQ(from.size(), 2u);
    EXPECT_STREQ(to[0].first, "m");
    EXPECT_STREQ(to[1].first, "v");
    for (std::size_t k = 0; k < from.size(); ++k) *to[k].second = *from[k].second;
    second.set_steps(first.steps());
    first.step();
    second.step();
    EXPECT_EQ(a.weights.data, b.weights.data);
    EXPECT_EQ(a.biases.data, b.biases.data);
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

using neural_networks::optimizer_adagrad;
using neural_networks::optimizer_rmsprop;
using neural_networks::parameter;

// Weight gradients (0.5, -1), bias gradients (1, 2), rate 0.5, decay 1. With epsilon 0 every
// value of the first step is exact in float.
TEST(optimizers, adagrad) {
    dense_layer<float> layer = layer_with<float>({0.5f, -1}, {1, 2});
    optimizer_adagrad<float> adagrad({&layer}, 0.5f, 1.0f, 0.0f);
    EXPECT_EQ(adagrad.learning_rate(), 0.5f);
    adagrad.step();
    // c = g^2 = (0.25, 1), sqrt(c) = |g|: w - 0.5 g / |g| = 1 - 0.5, 2 + 0.5.
    EXPECT_EQ(layer.weights.data, (std::vector<float>{0.5f, 2.5f}));
    // c = (1, 4): 0.25 - 0.5 * 1 / 1, 0 - 0.5 * 2 / 2.
    EXPECT_EQ(layer.biases.data, (std::vector<float>{-0.25f, -0.5f}));
    EXPECT_EQ(adagrad.steps(), 1u);
    EXPECT_EQ(adagrad.learning_rate(), 0.25f);  // 0.5 / (1 + 1 * 1)
    // Step 2, the same gradients: c = (0.5, 2), w - 0.25 g / sqrt(c).
    adagrad.step();
    EXPECT_NEAR(layer.weights.data[0], 0.5 - 0.25 * 0.5 / std::sqrt(0.5), 1e-7);
    EXPECT_NEAR(layer.weights.data[1], 2.5 + 0.25 / std::sqrt(2.0), 1e-7);

    // The defaults: rate 0.01, epsilon 1e-7, in double; a zero gradient moves nothing.
    dense_layer<double> plain = layer_with<double>({0.5, 0}, {-2, 0});
    optimizer_adagrad<double> defaults({&plain});
    EXPECT_EQ(defaults.learning_rate(), 0.01);
    defaults.step();
    EXPECT_NEAR(plain.weights.data[0], 1 - 0.01 * 0.5 / (0.5 + 1e-7), 1e-15);
    EXPECT_EQ(plain.weights.data[1], 2.0);  // 2 - 0.01 * 0 / (0 + 1e-7)
    EXPECT_NEAR(plain.biases.data[0], 0.25 + 0.01 * 2 / (2 + 1e-7), 1e-15);
    EXPECT_EQ(defaults.learning_rate(), 0.01);  // no decay
}

// rho 0.75 so that (1 - rho) g^2 is exact; rate 0.5, decay 1, epsilon 0.
TEST(optimizers, rmsprop) {
    dense_layer<float> layer = layer_with<float>({0.5f, -1}, {1, 2});
    optimizer_rmsprop<float> rmsprop({&layer}, 0.5f, 1.0f, 0.0f, 0.75f);
    rmsprop.step();
    // c = 0.75 * 0 + 0.25 g^2 = (0.0625, 0.25), sqrt(c) = (0.25, 0.5): 1 - 0.5 * 0.5 / 0.25 = 0,
    // 2 + 0.5 * 1 / 0.5 = 3.
    EXPECT_EQ(layer.weights.data, (std::vector<float>{0, 3}));
    // c = (0.25, 1): 0.25 - 0.5 * 1 / 0.5 = -0.75, 0 - 0.5 * 2 / 1 = -1.
    EXPECT_EQ(layer.biases.data, (std::vector<float>{-0.75f, -1}));
    EXPECT_EQ(rmsprop.learning_rate(), 0.25f);
    // Step 2: c = 0.75 * 0.0625 + 0.25 * 0.25 = 0.109375; 0 - 0.25 * 0.5 / sqrt(0.109375).
    rmsprop.step();
    EXPECT_NEAR(layer.weights.data[0], -0.125 / std::sqrt(0.109375), 1e-7);
    EXPECT_EQ(rmsprop.steps(), 2u);

    // The defaults: rate 0.001, epsilon 1e-7, rho 0.9, in double: c = 0.1 g^2.
    dense_layer<double> plain = layer_with<double>({0.5, 0}, {-2, 0});
    optimizer_rmsprop<double> defaults({&plain});
    EXPECT_EQ(defaults.learning_rate(), 0.001);
    defaults.step();
    EXPECT_NEAR(plain.weights.data[0], 1 - 0.001 * 0.5 / (std::sqrt(0.1 * 0.25) + 1e-7), 1e-15);
    EXPECT_EQ(plain.weights.data[1], 2.0);
    EXPECT_NEAR(plain.biases.data[0], 0.25 + 0.001 * 2 / (std::sqrt(0.1 * 4) + 1e-7), 1e-15);
}

// An optimizer over parameters(layer) lists, or over a Vector of its own, moves every value as
// the layer form does, to the bit.
TEST(optimizers, parameters) {
    dense_layer<float> a = layer_with<float>({0.5f, -1}, {1, 0.5f});
    dense_layer<float> b = layer_with<float>({0.25f, 3}, {-1, 0.125f});
    dense_layer<float> a2 = a, b2 = b;
    const std::vector<parameter<float>> listed = neural_networks::parameters(a2);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].values, &a2.weights.data);
    EXPECT_EQ(listed[0].gradients, &a2.dweights.data);
    EXPECT_EQ(listed[1].values, &a2.biases.data);
    EXPECT_EQ(listed[1].gradients, &a2.dbiases.data);
    std::vector<parameter<float>> both = listed;
    for (const parameter<float>& p : neural_networks::parameters(b2)) both.push_back(p);

    optimizer_adam<float> by_layer({&a, &b}, 0.1f);
    optimizer_adam<float> by_parameter(both, 0.1f);
    for (int step = 0; step < 3; ++step) {
        by_layer.step();
        by_parameter.step();
    }
    EXPECT_EQ(a.weights.data, a2.weights.data);
    EXPECT_EQ(a.biases.data, a2.biases.data);
    EXPECT_EQ(b.weights.data, b2.weights.data);
    EXPECT_EQ(b.biases.data, b2.biases.data);
    EXPECT_EQ(by_parameter.steps(), 3u);

    // A plain array and its gradient: w - 0.5 g.
    std::vector<float> values = {1, 2, 3};
    const std::vector<float> gradients = {2, -2, 0.5f};
    optimizer_sgd<float> sgd(std::vector<parameter<float>>{{&values, &gradients}}, 0.5f);
    sgd.step();
    EXPECT_EQ(values, (std::vector<float>{0, 3, 2.75f}));
}

TEST(optimizers, adaptive_failures) {
    dense_layer<float> ready = layer_with<float>({0.5f, -1}, {1, 0.5f});
    dense_layer<float> untrained(1, 2);
    const std::vector<float> weights = ready.weights.data, biases = ready.biases.data;
    optimizer_adagrad<float> adagrad({&ready, &untrained}, 0.5f, 0.0f, 0.0f);
    optimizer_rmsprop<float> rmsprop({&ready, &untrained});
    const auto mismatch = testing::ThrowsMessage<std::runtime_error>(
        testing::StrEq("optimizer: gradients do not match parameters"));
    EXPECT_THAT([&] { adagrad.step(); }, mismatch);
    EXPECT_THAT([&] { rmsprop.step(); }, mismatch);
    untrained.dweights = utils::Matrix<float>(2, 1);  // as many values, the wrong shape
    untrained.dbiases.data = {0, 0};
    EXPECT_THAT([&] { adagrad.step(); }, mismatch);
    EXPECT_THAT([&] { rmsprop.step(); }, mismatch);
    EXPECT_EQ(ready.weights.data, weights);
    EXPECT_EQ(ready.biases.data, biases);
    EXPECT_EQ(adagrad.steps(), 0u);
    EXPECT_EQ(rmsprop.steps(), 0u);
    // The cache is still at zero: the first good step is a first step (1 - 0.5, 2 + 0.5).
    untrained.dweights = utils::Matrix<float>(1, 2);
    untrained.dbiases.data = {1, 1};
    adagrad.step();
    EXPECT_EQ(ready.weights.data, (std::vector<float>{0.5f, 2.5f}));

    // A parameter whose values grew after the optimizer was built no longer fits its state.
    std::vector<float> values = {1, 2};
    std::vector<float> gradients = {1, 1};
    optimizer_rmsprop<float> grown(std::vector<parameter<float>>{{&values, &gradients}});
    values.push_back(3);
    gradients.push_back(1);
    EXPECT_THAT([&] { grown.step(); }, mismatch);
    EXPECT_EQ(values, (std::vector<float>{1, 2, 3}));

    const auto null_layer = testing::ThrowsMessage<std::invalid_argument>(
        testing::StrEq("optimizer: null layer"));
    EXPECT_THAT([] { optimizer_adagrad<float>({nullptr}); }, null_layer);
    EXPECT_THAT([] { optimizer_rmsprop<float>({nullptr}); }, null_layer);
    const auto null_parameter = testing::ThrowsMessage<std::invalid_argument>(
        testing::StrEq("optimizer: null parameter"));
    const std::vector<parameter<float>> nulls[] = {{{nullptr, &gradients}}, {{&values, nullptr}}};
    for (const auto& list : nulls) {
        EXPECT_THAT([&] { optimizer_sgd<float>{list}; }, null_parameter);
        EXPECT_THAT([&] { optimizer_adam<float>{list}; }, null_parameter);
        EXPECT_THAT([&] { optimizer_adagrad<float>{list}; }, null_parameter);
        EXPECT_THAT([&] { optimizer_rmsprop<float>{list}; }, null_parameter);
    }
}
