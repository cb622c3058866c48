#include "nn/classifier.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include "nn/optimizers.hpp"
#include "nn/spiral_data.hpp"

using neural_networks::accuracy;
using neural_networks::classifier;
using neural_networks::optimizer_adam;

namespace {

struct run {
    float first_loss, last_loss;
    double last_accuracy;
    classifier<float> net;
};

// 2 -> 64 -> 3 trained with Adam (rate 0.05, decay 5e-7) on the spiral drawn from seed 1, at
// the given thread count. The epoch line reads as in any training loop.
run train(int threads, int epochs) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    utils::rng().seed(1);
    utils::Matrix<float> X;
    utils::Vector<double> y;
    neural_networks::create_spital_data(100, 3, X, y);
    run r{0, 0, 0, classifier<float>(2, 64, 3)};
    optimizer_adam<float> optimizer(r.net.layers(), 0.05f, 5e-7f);
    for (int epoch = 0; epoch < epochs; ++epoch) {
        const float loss = r.net.forward(X, y);
        r.last_accuracy = accuracy(r.net.loss_activation.output, y);
        r.net.backward(y);
        optimizer.step();
        if (epoch == 0) r.first_loss = loss;
        r.last_loss = loss;
    }
    omp_set_num_threads(saved);
    return r;
}

}  // namespace

// The untrained network scores worse than a uniform guess (log 3 = 1.1); 500 full-batch epochs
// take the loss to a small fraction of that.
TEST(classifier, learns) {
    const run r = train(1, 500);
    EXPECT_GT(r.first_loss, 1.1f);
    EXPECT_LT(r.last_loss, 0.2f);
    EXPECT_GE(r.last_accuracy, 0.9);
}

// Every product keeps its summation order whatever the thread count, so training on one thread
// and on three (enough for both parallel products to share out rows and elements unevenly)
// gives the same weights to the bit.
TEST(classifier, threads) {
    const run one = train(1, 200);
    const run many = train(3, 200);
    EXPECT_EQ(one.last_loss, many.last_loss);
    EXPECT_EQ(one.net.dense1.weights.data, many.net.dense1.weights.data);
    EXPECT_EQ(one.net.dense1.biases.data, many.net.dense1.biases.data);
    EXPECT_EQ(one.net.dense2.weights.data, many.net.dense2.weights.data);
    EXPECT_EQ(one.net.dense2.biases.data, many.net.dense2.biases.data);
}
