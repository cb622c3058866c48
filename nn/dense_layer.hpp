#pragma once

#include <cstdint>

#include "core/matrix.hpp"
#include "core/random.hpp"
#include "linalg/broadcast.hpp"
#include "linalg/matmul.hpp"

// The fully connected layer: output = input . weights + biases, for a whole batch of rows.
// Weights come from the shared random stream when the layer is built; nothing trains them.
namespace neural_networks {

template <typename T>
class dense_layer {
public:
    utils::Matrix<T> weights;  // n_inputs x n_neurons: (k, j) weighs input k into neuron j
    utils::Vector<T> biases;   // n_neurons, one per output column
    utils::Matrix<T> output;   // rows of the latest input x n_neurons; 0 x 0 before forward

    // One draw on [-1, 1) per weight in row-major order: one extra or missing draw here would
    // shift every value that a later user of the stream receives. Biases start at zero.
    dense_layer(std::uint64_t n_inputs, std::uint64_t n_neurons) : weights(n_inputs, n_neurons) {
        for (T& weight : weights.data) weight = utils::uniform(utils::rng(), T(-1), T(1));
        biases.resize(n_neurons);
    }

    // input (r x n_inputs) gives output (r x n_neurons). A mismatched input throws the picked
    // product's dimension error; output is replaced only once the whole result exists.
    void forward(utils::Matrix<T> input) {
        output = numerics::matadd(numerics::matmul_auto(input, weights), biases, "row");
    }
};

}  // namespace neural_networks
