#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/matrix.hpp"
#include "nn/activations.hpp"
#include "nn/dense_layer.hpp"
#include "nn/loss.hpp"
#include "nn/network.hpp"

// The network that learns the spiral: dense (n_inputs -> hidden), ReLU, dense (hidden ->
// classes) and the fused softmax and cross-entropy stage, as a network (nn/network.hpp) with
// its layers under their own names. An epoch of training is
//     loss = net.forward(X, y); net.backward(y); optimizer.step();
namespace neural_networks {

template <typename T>
struct classifier : network<T> {
    // The network's own layers and stage, by name; they stay where they are for the classifier's
    // life (it never adds or removes a layer), and copies and moves name their own.
    dense_layer<T>& dense1;
    activation_relu<T>& relu;
    dense_layer<T>& dense2;
    activation_softmax_loss_categorical_crossentropy<T>& loss_activation;

    // Draws dense1's n_inputs * hidden weights, then dense2's hidden * classes, from utils::rng().
    classifier(std::uint64_t n_inputs, std::uint64_t hidden, std::uint64_t classes)
        : classifier(relu_network<T>({n_inputs, hidden, classes})) {}

    classifier(const classifier& other) : classifier(network<T>(other)) {}
    // A move takes the layers' contents, not the other's store, which its names still point at.
    classifier(classifier&& other) : classifier(take(other)) {}
    // Layer by layer, so that the names keep pointing at this classifier's own layers.
    classifier& operator=(const classifier& other) {
        if (this == &other) return *this;
        classifier copy(other);
        return *this = std::move(copy);
    }
    classifier& operator=(classifier&& other) noexcept {
        dense1 = std::move(other.dense1);
        relu = std::move(other.relu);
        dense2 = std::move(other.dense2);
        loss_activation = std::move(other.loss_activation);
        this->threads = other.threads;
        this->data_loss = other.data_loss;
        this->regularization_loss = other.regularization_loss;
        return *this;
    }

    // The layers an optimizer trains.
    std::vector<dense_layer<T>*> layers() { return {&dense1, &dense2}; }

private:
    explicit classifier(network<T>&& net)
        : network<T>(std::move(net)),
          dense1(std::get<dense_layer<T>>(this->network<T>::layers[0])),
          relu(std::get<activation_relu<T>>(this->network<T>::layers[1])),
          dense2(std::get<dense_layer<T>>(this->network<T>::layers[2])),
          loss_activation(std::get<activation_softmax_loss_categorical_crossentropy<T>>(this->stage)) {}

    static network<T> take(network<T>& other) {
        std::vector<layer<T>> layers;
        layers.reserve(other.layers.size());
        for (layer<T>& l : other.layers) layers.push_back(std::move(l));
        network<T> net(std::move(layers), std::move(other.stage));
        net.threads = other.threads;
        net.data_loss = other.data_loss;
        net.regularization_loss = other.regularization_loss;
        return net;
    }
};

}  // namespace neural_networks
