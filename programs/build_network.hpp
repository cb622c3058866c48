#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "io/layer_text.hpp"
#include "io/model_file.hpp"
#include "nn/activations.hpp"
#include "nn/dense_layer.hpp"
#include "nn/dropout.hpp"
#include "nn/loss.hpp"
#include "nn/network.hpp"

// Networks from what the model files describe, the one place where a description becomes
// layers: a loaded model's parameters go into layers built without a draw, a new network's
// dense layers draw their weights from utils::rng() in order.
namespace build_network {

using net_type = neural_networks::network<float>;

// A dense layer holding a file's parameters; it draws nothing.
inline neural_networks::dense_layer<float> dense_of(io::dense_tensors t) {
    neural_networks::dense_layer<float> layer(0, 0);
    layer.weights = std::move(t.weights);
    layer.biases = std::move(t.biases);
    return layer;
}

// A dense layer's parameters as a model file takes them (a copy).
inline io::dense_tensors tensors_of(const neural_networks::dense_layer<float>& layer) {
    return {layer.weights, layer.biases};
}

// The output stage a model file names: the fused softmax and cross-entropy on the last dense
// layer's scores, the binary cross-entropy on a sigmoid's output, or an error on the values.
inline neural_networks::output_stage<float> output_stage_of(io::output_kind output) {
    using namespace neural_networks;
    switch (output) {
        case io::output_kind::softmax_crossentropy:
            return activation_softmax_loss_categorical_crossentropy<float>();
        case io::output_kind::sigmoid_binary_crossentropy:
            return loss_binary_crossentropy<float>();
        case io::output_kind::linear_mse:
            return loss_mean_squared_error<float>();
        case io::output_kind::linear_mae:
            return loss_mean_absolute_error<float>();
    }
    throw std::logic_error("output_stage_of: not an output stage");
}

// The layer of an entry other than dense.
inline neural_networks::layer<float> layer_of(const io::layer_spec& s) {
    using namespace neural_networks;
    switch (s.kind) {
        case io::layer_kind::relu:
            return activation_relu<float>();
        case io::layer_kind::sigmoid:
            return activation_sigmoid<float>();
        case io::layer_kind::tanh:
            return activation_tanh<float>();
        case io::layer_kind::softmax:
            return activation_softmax<float>();
        case io::layer_kind::linear:
            return activation_linear<float>();
        case io::layer_kind::dropout:
            return dropout_layer<float>(s.rate);
        case io::layer_kind::dense:
            break;
    }
    throw std::logic_error("layer_of: a dense entry or no layer kind");
}

// The network of a layer text: each dense entry's layer from dense(entry), in order, every
// other entry's from layer_of.
template <typename Dense>
net_type network_of(const std::vector<io::layer_spec>& stack, io::output_kind output,
                    Dense&& dense) {
    std::vector<neural_networks::layer<float>> layers;
    for (const io::layer_spec& s : stack) {
        if (s.kind == io::layer_kind::dense)
            layers.emplace_back(dense(s));
        else
            layers.push_back(layer_of(s));
    }
    return net_type(std::move(layers), output_stage_of(output));
}

// A format-2 model's network; its dense layers are moved out of m, which the loader has checked
// to hold one per dense entry.
inline net_type network_of(io::network_model& m) {
    std::size_t next = 0;
    return network_of(m.layers, m.output,
                      [&](const io::layer_spec&) { return dense_of(std::move(m.dense[next++])); });
}

// A new network of a layer text: its dense layers drawn in order with the initialization and the
// weights' regularization.
inline net_type network_of(const std::vector<io::layer_spec>& stack, io::output_kind output,
                           neural_networks::initialization init, float l1, float l2) {
    return network_of(stack, output, [&](const io::layer_spec& s) {
        return neural_networks::dense_layer<float>(s.inputs, s.neurons, l1, l2, 0.0f, 0.0f, init);
    });
}

// The format-1 network: dense1, ReLU, dense2, then softmax with cross-entropy.
inline net_type classifier_of(neural_networks::dense_layer<float> dense1,
                              neural_networks::dense_layer<float> dense2) {
    std::vector<neural_networks::layer<float>> layers;
    layers.emplace_back(std::move(dense1));
    layers.emplace_back(neural_networks::activation_relu<float>());
    layers.emplace_back(std::move(dense2));
    return net_type(std::move(layers), output_stage_of(io::output_kind::softmax_crossentropy));
}

inline net_type network_of(io::model m) {
    return classifier_of(dense_of(std::move(m.dense1)), dense_of(std::move(m.dense2)));
}

}  // namespace build_network
