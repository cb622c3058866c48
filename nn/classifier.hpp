#pragma once

#include <cstdint>
#include <vector>

#include "core/matrix.hpp"
#include "nn/activations.hpp"
#include "nn/dense_layer.hpp"
#include "nn/loss.hpp"

// The network that learns the spiral: dense (n_inputs -> hidden), ReLU, dense (hidden ->
// classes) and the fused softmax and cross-entropy stage, with the forward and backward pass of
// one full batch. An epoch of training is
//     loss = net.forward(X, y); net.backward(y); optimizer.step();
namespace neural_networks {

template <typename T>
struct classifier {
    dense_layer<T> dense1;
    activation_relu<T> relu;
    dense_layer<T> dense2;
    activation_softmax_loss_categorical_crossentropy<T> loss_activation;

    // Draws dense1's n_inputs * hidden weights, then dense2's hidden * classes, from utils::rng().
    classifier(std::uint64_t n_inputs, std::uint64_t hidden, std::uint64_t classes)
        : dense1(n_inputs, hidden), dense2(hidden, classes) {}

    // X (N x n_inputs) and N labels -> the mean loss; loss_activation.output holds the
    // probabilities. Throws what the layers and the loss throw.
    template <typename L>
    T forward(const utils::Matrix<T>& X, const utils::Vector<L>& y) {
        dense1.forward(X);
        relu.forward(dense1.output);
        dense2.forward(relu.output);
        return loss_activation.forward(dense2.output, y);
    }

    // After forward with the same y: every gradient, from the loss back to dense1's dweights.
    template <typename L>
    void backward(const utils::Vector<L>& y) {
        loss_activation.backward(loss_activation.output, y);
        dense2.backward(loss_activation.dinputs);
        relu.backward(dense2.dinputs);
        dense1.backward(relu.dinputs);
    }

    // The layers an optimizer trains.
    std::vector<dense_layer<T>*> layers() { return {&dense1, &dense2}; }
};

}  // namespace neural_networks
