#include "nn/network.hpp"
#include "tests/allocation_watch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "nn/optimizers.hpp"
#include "tests/spiral_points.hpp"

// Apart from network_test, which the thread sanitizer's build runs: this one replaces the global
// operator new, as the sanitizer's runtime does too.
using neural_networks::epoch_record;
using neural_networks::network;
using neural_networks::optimizer_adam;
using neural_networks::relu_network;
using neural_networks::training;

namespace {

// train() for one epoch, then for five, from where `net` is: the same allocations both times
// when an epoch in steady state allocates nothing (train() may allocate when it starts).
void expect_steady_epochs(network<float>& net, optimizer_adam<float>& optimizer, const spiral& s,
                          training plan) {
    std::size_t counts[2];
    for (int i = 0; i < 2; ++i) {
        plan.epochs = i == 0 ? 1 : 5;
        watch_allocations watch(1, false);
        net.train(optimizer, s.X, s.y, plan, [](const epoch_record&) {});
        counts[i] = watch.requests();
    }
    EXPECT_EQ(counts[1], counts[0]);
}

}  // namespace

// The network's buffers outlive the epoch: once they have their shapes, an epoch of forward,
// backward and step allocates nothing, and train() allocates only when it starts.
TEST(network_allocations, epoch) {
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
    expect_steady_epochs(net, optimizer, s, plan);
}


// Batches of several chunks run on lanes whose buffers, trees and units outlive the batch: at
// one lane and at three, with dropout, an epoch in steady state allocates nothing; train()
// allocates only when it starts.
TEST(network_allocations, chunks) {
    const spiral s = spiral_from(8);
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        network<float> net({neural_networks::dense_layer<float>(2, 32),
                            neural_networks::activation_relu<float>(),
                            neural_networks::dropout_layer<float>(0.1f),
                            neural_networks::dense_layer<float>(32, 3)},
                           neural_networks::activation_softmax_loss_categorical_crossentropy<float>());
        net.threads = threads;
        optimizer_adam<float> optimizer(net.dense_layers(), 0.05f);
        std::mt19937 shuffle(8);
        training plan;
        plan.batch_size = 200;  // 2 chunks, then the short last batch of 100 in 1
        plan.shuffle = &shuffle;
        plan.epochs = 2;
        net.train(optimizer, s.X, s.y, plan, [](const epoch_record&) {});
        expect_steady_epochs(net, optimizer, s, plan);
        plan.batch_size = 300;  // the full batch, three chunks
        plan.shuffle = nullptr;
        net.train(optimizer, s.X, s.y, plan, [](const epoch_record&) {});
        expect_steady_epochs(net, optimizer, s, plan);
    }
}
