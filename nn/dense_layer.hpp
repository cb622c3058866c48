#pragma once

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "core/matrix.hpp"
#include "core/random.hpp"
#include "linalg/broadcast.hpp"
#include "linalg/matmul.hpp"
#include "linalg/reduce.hpp"
#include "linalg/transpose.hpp"

// The fully connected layer: output = input . weights + biases, for a whole batch of rows, and
// the gradients of its parameters and its input. Weights come from the shared random stream
// when the layer is built; an optimizer (nn/optimizers.hpp) trains them.
namespace neural_networks {

template <typename T>
class dense_layer {
public:
    utils::Matrix<T> weights;  // n_inputs x n_neurons: (k, j) weighs input k into neuron j
    utils::Vector<T> biases;   // n_neurons, one per output column
    utils::Matrix<T> inputs;   // the latest input, kept for backward; 0 x 0 before forward
    utils::Matrix<T> output;   // rows of the latest input x n_neurons; 0 x 0 before forward
    utils::Matrix<T> dweights; // gradients from the latest backward, shaped like weights,
    utils::Vector<T> dbiases;  // biases
    utils::Matrix<T> dinputs;  // and inputs

    // One draw on [-1, 1) per weight in row-major order: one extra or missing draw here would
    // shift every value that a later user of the stream receives. Biases start at zero.
    dense_layer(std::uint64_t n_inputs, std::uint64_t n_neurons) : weights(n_inputs, n_neurons) {
        for (T& weight : weights.data) weight = utils::uniform(utils::rng(), T(-1), T(1));
        biases.resize(n_neurons);
    }

    // input (r x n_inputs) gives output (r x n_neurons). A mismatched input throws the picked
    // product's dimension error; output and inputs are replaced only once the whole result exists.
    void forward(utils::Matrix<T> input) {
        output = numerics::matadd(numerics::matmul_auto(input, weights), biases, "row");
        inputs = std::move(input);
    }

    // dvalues (r x n_neurons), the loss gradient of output -> dweights (n_inputs x n_neurons)
    // = inputs^T . dvalues, dbiases (n_neurons) = the column sums of dvalues, dinputs
    // (r x n_inputs) = dvalues . weights^T. Throws "dense_layer::backward: dimension mismatch"
    // unless dvalues is shaped like output and the weights still fit the latest forward.
    void backward(const utils::Matrix<T>& dvalues) {
        if (dvalues.rows != output.rows || dvalues.cols != output.cols ||
            output.cols != weights.cols || inputs.rows != output.rows || inputs.cols != weights.rows)
            throw std::runtime_error("dense_layer::backward: dimension mismatch");
        utils::Matrix<T> new_dweights = numerics::matmul_transposed_a(inputs, dvalues);
        // matsum only reads its matrix; "row" sums down each column, rows in increasing order.
        utils::Vector<T> new_dbiases = numerics::matsum(const_cast<utils::Matrix<T>&>(dvalues), "row");
        utils::Matrix<T> new_dinputs = numerics::matmul_transposed_b(dvalues, weights);
        dweights = std::move(new_dweights);
        dbiases = std::move(new_dbiases);
        dinputs = std::move(new_dinputs);
    }
};

}  // namespace neural_networks
