#pragma once

#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/matrix.hpp"
#include "nn/dense_layer.hpp"

// What an optimizer trains: (values, gradients) pairs, which a layer hands out (parameters())
// and an optimizer keeps by address, so the layer must outlive it. The optimizers see these
// lists only; this is where a layer becomes one.
namespace neural_networks {

// One trainable array and its gradient. shape_of_values and shape_of_gradients, when set, are
// the matrices the two arrays belong to: their rows and columns must agree too, not only their
// sizes (a 2 x 1 gradient does not fit a 1 x 2 weight matrix).
template <typename T>
struct parameter {
    std::vector<T>* values;
    const std::vector<T>* gradients;
    const utils::Matrix<T>* shape_of_values = nullptr;
    const utils::Matrix<T>* shape_of_gradients = nullptr;
};

// A layer's weights, then its biases.
template <typename T>
std::vector<parameter<T>> parameters(dense_layer<T>& layer) {
    return {{&layer.weights.data, &layer.dweights.data, &layer.weights, &layer.dweights},
            {&layer.biases.data, &layer.dbiases.data}};
}

// The layers' parameters, layer by layer. Throws invalid_argument "optimizer: null layer" for
// a null layer, before anything is listed.
template <typename T>
std::vector<parameter<T>> parameters(const std::vector<dense_layer<T>*>& layers) {
    for (const dense_layer<T>* layer : layers)
        if (layer == nullptr) throw std::invalid_argument("optimizer: null layer");
    std::vector<parameter<T>> list;
    for (dense_layer<T>* layer : layers)
        for (const parameter<T>& p : parameters(*layer)) list.push_back(p);
    return list;
}

// What an optimizer is built over: a parameter list, or dense layers (a vector or a braced list
// of pointers), which stand for parameters(layers).
template <typename T>
struct parameter_list {
    std::vector<parameter<T>> list;

    parameter_list(std::vector<parameter<T>> list) : list(std::move(list)) {}
    parameter_list(const std::vector<dense_layer<T>*>& layers) : list(parameters(layers)) {}
    parameter_list(std::initializer_list<dense_layer<T>*> layers)
        : parameter_list(std::vector<dense_layer<T>*>(layers)) {}
};

}  // namespace neural_networks
