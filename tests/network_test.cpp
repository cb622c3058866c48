#include "nn/network.hpp"
#include "tests/allocation_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "nn/optimizers.hpp"
#include "nn/spiral_data.hpp"

using neural_networks::activation_relu;
using neural_networks::activation_softmax_loss_categorical_crossentropy;
using neural_networks::dense_layer;
using neural_networks::epoch_record;
using neural_networks::network;
using neural_networks::optimizer_adam;
using neural_networks::relu_network;
using neural_networks::training;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

struct spiral {
    utils::Matrix<float> X;
    utils::Vector<double> y;
};

// 100 points of each of 3 arms drawn from seed; the draws that follow are the weights'.
spiral spiral_from(std::uint32_t seed, std::uint64_t points = 100) {
    utils::rng().seed(seed);
    spiral s;
    neural_networks::create_spital_data(points, 3, s.X, s.y);
    return s;
}

// Every weight and bias of every dense layer, in order, for bit comparisons.
std::vector<float> parameters(network<float>& net) {
    std::vector<float> all;
    for (const dense_layer<float>* l : net.dense_layers()) {
        all.insert(all.end(), l->weights.data.begin(), l->weights.data.end());
        all.insert(all.end(), l->biases.data.begin(), l->biases.data.end());
    }
    return all;
}

// The reference: 2 -> 64 -> 3 trained through each layer's own forward and backward, full
// batch, Adam (0.05, decay 5e-7), as the library's first training loop was written.
std::vector<float> train_plain_layers(std::uint32_t seed, int epochs) {
    // matmul_auto's regions would only slow the reference; its bits are the same on one thread.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const spiral s = spiral_from(seed);
    dense_layer<float> dense1(2, 64);
    activation_relu<float> relu;
    dense_layer<float> dense2(64, 3);
    activation_softmax_loss_categorical_crossentropy<float> loss_activation;
    optimizer_adam<float> optimizer({&dense1, &dense2}, 0.05f, 5e-7f);
    for (int epoch = 0; epoch < epochs; ++epoch) {
        dense1.forward(s.X);
        relu.forward(dense1.output);
        dense2.forward(relu.output);
        loss_activation.forward(dense2.output, s.y);
        loss_activation.backward(loss_activation.output, s.y);
        dense2.backward(loss_activation.dinputs);
        relu.backward(dense2.dinputs);
        dense1.backward(relu.dinputs);
        optimizer.step();
    }
    omp_set_num_threads(saved);
    std::vector<float> all;
    for (const dense_layer<float>* l : {&dense1, &dense2}) {
        all.insert(all.end(), l->weights.data.begin(), l->weights.data.end());
        all.insert(all.end(), l->biases.data.begin(), l->biases.data.end());
    }
    return all;
}

// The same through the network's train(), full batch, with `threads` per product.
std::vector<float> train_network(std::uint32_t seed, int epochs, int threads) {
    const spiral s = spiral_from(seed);
    network<float> net = relu_network<float>({2, 64, 3});
    net.threads = threads;
    optimizer_adam<float> optimizer(net.dense_layers(), 0.05f, 5e-7f);
    training plan;
    plan.epochs = static_cast<std::uint64_t>(epochs);
    plan.batch_size = 300;
    net.train(optimizer, s.X, s.y, plan, [](const epoch_record&) {});
    return parameters(net);
}

}  // namespace

// The network's buffered passes keep every element's roundings: over thousands of epochs, where
// Adam's state and the probabilities reach subnormal values, its weights are the plain layers'
// bits, at one thread per product and at three (set here, whatever the runtime's count).
TEST(network, plain) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const std::vector<float> plain = train_plain_layers(seed, 2000);
        EXPECT_EQ(train_network(seed, 2000, 1), plain);
        EXPECT_EQ(train_network(seed, 2000, 3), plain);
    }
}

// Inference gives the training pass's probabilities to the bit, and changes nothing.
TEST(network, predict) {
    const spiral s = spiral_from(4);
    network<float> net = relu_network<float>({2, 16, 16, 3});
    net.forward(s.X, s.y);
    const network<float> before = net;
    const utils::Matrix<float> p = static_cast<const network<float>&>(net).predict(s.X);
    EXPECT_EQ(p.rows, 300u);
    EXPECT_EQ(p.cols, 3u);
    EXPECT_EQ(p.data, net.output().data);
    EXPECT_EQ(parameters(net), parameters(const_cast<network<float>&>(before)));
    const neural_networks::evaluation e = net.evaluate(s.X, s.y);
    EXPECT_EQ(static_cast<float>(e.data_loss), net.data_loss);
    EXPECT_EQ(e.accuracy, neural_networks::accuracy(net.output(), s.y));
}

// Mini-batches of 32 (the tenth one short: 300 = 9 * 32 + 12), rows shuffled every epoch from an
// engine seeded here: a deeper network learns, and one seed gives one run at any thread count.
TEST(network, batches) {
    auto run = [](int threads) {
        const spiral s = spiral_from(5);
        network<float> net = relu_network<float>({2, 32, 32, 3});
        net.threads = threads;
        optimizer_adam<float> optimizer(net.dense_layers(), 0.01f, 1e-4f);
        std::mt19937 shuffle(5);
        training plan;
        plan.epochs = 150;
        plan.batch_size = 32;
        plan.shuffle = &shuffle;
        std::vector<epoch_record> records;
        net.train(optimizer, s.X, s.y, plan, [&](const epoch_record& r) { records.push_back(r); });
        EXPECT_EQ(optimizer.steps(), 150u * 10u);
        return std::make_pair(records, parameters(net));
    };
    const auto [records, weights] = run(1);
    ASSERT_EQ(records.size(), 150u);
    EXPECT_EQ(records.front().epoch, 1u);
    EXPECT_EQ(records.back().epoch, 150u);
    EXPECT_GT(records.front().data_loss, 0.9);
    EXPECT_LT(records.back().data_loss, 0.35);
    EXPECT_GE(records.back().accuracy, 0.85);
    EXPECT_EQ(records.back().regularization_loss, 0);
    EXPECT_EQ(records.front().learning_rate, static_cast<double>(0.01f));
    const int saved = omp_get_max_threads();
    omp_set_num_threads(3);
    EXPECT_EQ(run(3).second, weights);
    EXPECT_EQ(run(0).second, weights);
    omp_set_num_threads(saved);
}

// A callback that returns false stops training after that epoch.
TEST(network, stop) {
    const spiral s = spiral_from(6);
    network<float> net = relu_network<float>({2, 8, 3});
    optimizer_adam<float> optimizer(net.dense_layers());
    training plan;
    plan.epochs = 10;
    plan.batch_size = 100;
    std::uint64_t last = 0;
    net.train(optimizer, s.X, s.y, plan, [&](const epoch_record& r) {
        last = r.epoch;
        return r.epoch < 4;
    });
    EXPECT_EQ(last, 4u);
    EXPECT_EQ(optimizer.steps(), 4u * 3u);
}

// The network's buffers outlive the epoch: once they have their shapes, an epoch of forward,
// backward and step allocates nothing, and train() allocates only when it starts.
TEST(network, allocations) {
    const spiral s = spiral_from(7);
    network<float> net = relu_network<float>({2, 64, 3});
    net.threads = 1;
    optimizer_adam<float> optimizer(net.dense_layers(), 0.05f);
    net.forward(s.X, s.y);
    net.backward(s.y);
    optimizer.step();
    {
        watch_allocations watch(1, false);
        net.forward(s.X, s.y);
        net.backward(s.y);
        optimizer.step();
        EXPECT_EQ(watch.requests(), 0u);
    }
    std::mt19937 shuffle(7);
    training plan;
    plan.batch_size = 32;
    plan.shuffle = &shuffle;
    std::size_t counts[2];
    for (int i = 0; i < 2; ++i) {
        plan.epochs = i == 0 ? 1 : 5;
        watch_allocations watch(1, false);
        net.train(optimizer, s.X, s.y, plan, [](const epoch_record&) {});
        counts[i] = watch.requests();
    }
    EXPECT_EQ(counts[1], counts[0]);
}

// Each refusal comes before anything changes: the weights and the optimizer's steps stay.
TEST(network, errors) {
    const spiral s = spiral_from(8);
    network<float> net = relu_network<float>({2, 8, 3});
    optimizer_adam<float> optimizer(net.dense_layers());
    const std::vector<float> weights = parameters(net);
    auto train_with = [&](std::uint64_t batch_size, const utils::Vector<double>& y) {
        training plan;
        plan.batch_size = batch_size;
        net.train(optimizer, s.X, y, plan, [](const epoch_record&) {});
    };
    utils::Vector<double> short_y = s.y, bad_y = s.y;
    short_y.resize(299);
    bad_y.data[299] = 3;  // one past the last class
    struct error_case {
        std::uint64_t batch_size;
        const utils::Vector<double>* y;
        const char* message;
    };
    const error_case cases[] = {
        {0, &s.y, "network: batch size must be at least 1"},
        {32, &short_y, "loss: dimension mismatch"},
        {32, &bad_y, "loss: label out of range"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { train_with(c.batch_size, *c.y); },
                    ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
        EXPECT_EQ(parameters(net), weights);
        EXPECT_EQ(optimizer.steps(), 0u);
    }
    EXPECT_THAT([&] { net.forward(s.X, s.X); },
                ThrowsMessage<std::invalid_argument>(
                    StrEq("network: the softmax stage takes class labels")));
    EXPECT_THAT([] { relu_network<float>({2}); },
                ThrowsMessage<std::invalid_argument>(StrEq("network: need at least two widths")));
}
