#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/matrix.hpp"
#include "core/random.hpp"
#include "linalg/broadcast.hpp"
#include "linalg/matmul.hpp"
#include "linalg/transpose.hpp"
#include "nn/buffers.hpp"
#include "nn/fused_passes.hpp"
#include "nn/training_threads.hpp"

// The fully connected layer: output = input . weights + biases, for a whole batch of rows, and
// the gradients of its parameters and its input, with optional L1 and L2 penalties on weights
// and biases. Weights come from the shared random stream when the layer is built; an optimizer
// (nn/optimizers.hpp) trains them.
namespace neural_networks {

// How a layer's weights are drawn, each uniform and one draw per weight: uniform on [-1, 1);
// He, +-sqrt(6 / n_inputs), for layers followed by ReLU; Glorot, +-sqrt(6 / (n_inputs +
// n_neurons)), for sigmoid or linear ones.
enum class initialization { uniform, he, glorot };

template <typename T>
class dense_layer {
public:
    utils::Matrix<T> weights;  // n_inputs x n_neurons: (k, j) weighs input k into neuron j
    utils::Vector<T> biases;   // n_neurons, one per output column
    utils::Matrix<T> inputs;   // the latest input, kept for backward; 0 x 0 before forward
    utils::Matrix<T> output;   // rows of the latest input x n_neurons; 0 x 0 before forward
    utils::Matrix<T> dweights; // gradients from the latest backward, shaped like weights,
    utils::Vector<T> dbiases;  // biases
    utils::Matrix<T> dinputs;  // and inputs (0 x 0 when compute_dinputs is off)
    // The penalty factors: the loss gains l1 * sum |w| + l2 * sum w^2 for the weights, and the
    // same with the bias factors for the biases. 0 (the default) leaves the term out.
    T weight_regularizer_l1 = 0, weight_regularizer_l2 = 0;
    T bias_regularizer_l1 = 0, bias_regularizer_l2 = 0;
    // Off, backward leaves dinputs 0 x 0: a network's first layer has no one to pass them to.
    bool compute_dinputs = true;
    // How many threads each product is shared among, as network::threads (which a network sets
    // here before every pass): 0 lets the product's size decide (training_threads), N > 0 asks
    // for N. Every count gives the same bits.
    int threads = 0;

    // One draw on [-bound, bound) per weight in row-major order: one extra or missing draw here
    // would shift every value that a later user of the stream receives. uniform draws on [-1, 1)
    // exactly as ever; the He and Glorot bounds are computed once in double and rounded once to
    // T. Biases start at zero. A negative or non-finite factor throws invalid_argument
    // "dense_layer: regularizer must be finite and >= 0" before any draw.
    dense_layer(std::uint64_t n_inputs, std::uint64_t n_neurons, T weight_regularizer_l1 = 0,
                T weight_regularizer_l2 = 0, T bias_regularizer_l1 = 0, T bias_regularizer_l2 = 0,
                initialization init = initialization::uniform)
        : weights(n_inputs, n_neurons),
          weight_regularizer_l1(checked(weight_regularizer_l1)),
          weight_regularizer_l2(checked(weight_regularizer_l2)),
          bias_regularizer_l1(checked(bias_regularizer_l1)),
          bias_regularizer_l2(checked(bias_regularizer_l2)) {
        const T bound =
            init == initialization::uniform ? T(1) : weight_bound(n_inputs, n_neurons, init);
        for (T& weight : weights.data) weight = utils::uniform(utils::rng(), -bound, bound);
        biases.resize(n_neurons);
    }

    // input (r x n_inputs) -> input . weights + biases (r x n_neurons), nothing changed. Throws
    // check_forward's messages.
    utils::Matrix<T> evaluate(const utils::Matrix<T>& input) const {
        check_forward(input);
        utils::Matrix<T> result;
        multiply(input, result);
        numerics::inplace_matadd_rowvec(result, biases);
        return result;
    }

    // output = evaluate(input) in the layer's own store, and a copy of the input kept in inputs
    // for backward. Both are replaced only once room for both exists, so a refused call changes
    // nothing.
    void forward(const utils::Matrix<T>& input) {
        if (&input == &output) {  // the product must not write what it reads
            const utils::Matrix<T> copy = input;
            return forward(copy);
        }
        prepare_forward(input);
        multiply(input, output);
        numerics::inplace_matadd_rowvec(output, biases);
        detail::copy_into(input, inputs);
    }

    // dvalues (r x n_neurons), the loss gradient of output -> dweights (n_inputs x n_neurons)
    // = inputs^T . dvalues, dbiases (n_neurons) = the column sums of dvalues, from +0 down the
    // rows in increasing i, dinputs (r x n_inputs) = dvalues . weights^T (0 x 0 with
    // compute_dinputs off). After the products each gradient gains g + l1 * sign(w), then
    // g + (2 * l2) * w, each only when its factor is not 0 (so an unregularized layer keeps its
    // bits; sign(0) = 0). Throws check_backward's message before anything changes.
    void backward(const utils::Matrix<T>& dvalues) {
        prepare_backward(dvalues);
        dbiases.resize(dvalues.cols);
        detail::column_sums(dvalues.data.data(), dbiases.data.data(), dvalues.rows, dvalues.cols);
        backward_products(dvalues);
    }

    // ---- the steps of forward and backward, which the fused passes (nn/fused_passes.hpp) run
    // around a pass shared with the neighbouring layer ----

    // Throws what input . weights + biases has always thrown, before anything changes: a
    // mismatched input under the name of the product matmul_auto picks for its shape (which
    // refuses it before allocating), then "inplace_matadd_rowvec: dimension mismatch" for
    // biases that no longer fit the weights.
    void check_forward(const utils::Matrix<T>& input) const {
        if (input.cols != weights.rows) (void)numerics::matmul_auto(input, weights);
        if (biases.data.size() != weights.cols)
            throw std::runtime_error("inplace_matadd_rowvec: dimension mismatch");
    }
    // The checks, then room in output and inputs, and in `also` (a neighbour's buffer, for a
    // fused pass).
    void prepare_forward(const utils::Matrix<T>& input, detail::room<T> also = {nullptr, 0}) {
        check_forward(input);
        detail::make_room<T>(
            {{&output.data, input.rows * weights.cols}, {&inputs.data, input.data.size()}, also});
    }
    // out (r x n_neurons) <- input . weights, on the threads the product's size pays for.
    void multiply(const utils::Matrix<T>& input, utils::Matrix<T>& out) const {
        numerics::matmul_into(input, weights, out, share(input.rows));
    }

    // Throws "dense_layer::backward: dimension mismatch" unless dvalues is shaped like output
    // and the weights still fit the latest forward.
    void check_backward(const utils::Matrix<T>& dvalues) const {
        if (dvalues.rows != output.rows || dvalues.cols != output.cols ||
            output.cols != weights.cols || inputs.rows != output.rows ||
            inputs.cols != weights.rows || biases.data.size() != weights.cols)
            throw std::runtime_error("dense_layer::backward: dimension mismatch");
    }
    // The check, then room for every gradient, for the transposed copies that shared products
    // take (numerics::matmul_transposed_a_into, _b_into), and in `also`, as prepare_forward.
    void prepare_backward(const utils::Matrix<T>& dvalues, detail::room<T> also = {nullptr, 0}) {
        check_backward(dvalues);
        const std::uint64_t r = dvalues.rows, m = weights.rows, n = weights.cols;
        const bool shared = share(r) > 1;
        detail::make_room<T>({{&dweights.data, m * n},
                              {&dbiases.data, n},
                              {compute_dinputs ? &dinputs.data : nullptr, r * m},
                              {shared ? &scratch_.data : nullptr, std::max({r * m, r * n, m * n})},
                              {shared ? &scratch_product_.data : nullptr, n * m},
                              also});
    }
    // The rest of backward once dbiases holds the column sums: dweights, dinputs, the penalties.
    void backward_products(const utils::Matrix<T>& dvalues) {
        const int threads_now = share(dvalues.rows);
        numerics::matmul_transposed_a_into(inputs, dvalues, dweights, scratch_, scratch_product_,
                                           threads_now);
        if (compute_dinputs)
            numerics::matmul_transposed_b_into(dvalues, weights, dinputs, scratch_, threads_now);
        else
            dinputs.resize(0, 0);
        penalize(dweights.data, weights.data, weight_regularizer_l1, weight_regularizer_l2);
        penalize(dbiases.data, biases.data, bias_regularizer_l1, bias_regularizer_l2);
    }

private:
    utils::Matrix<T> scratch_, scratch_product_;  // the transposed copies of shared products

    // The threads of a product over r rows of this layer: each of its products has r * n_inputs
    // * n_neurons multiply-adds.
    int share(std::uint64_t r) const { return training_threads(r * weights.rows * weights.cols, threads); }

    static T checked(T factor) {
        if (!(std::isfinite(factor) && factor >= T(0)))
            throw std::invalid_argument("dense_layer: regularizer must be finite and >= 0");
        return factor;
    }

    // sqrt(6 / fan) with fan = n_inputs (He) or n_inputs + n_neurons (Glorot), in double and
    // rounded once to T; 0 for a layer without weights, which draws nothing.
    static T weight_bound(std::uint64_t n_inputs, std::uint64_t n_neurons, initialization init) {
        const double fan = init == initialization::he ? static_cast<double>(n_inputs)
                                                      : static_cast<double>(n_inputs) +
                                                            static_cast<double>(n_neurons);
        return fan > 0 ? static_cast<T>(std::sqrt(6.0 / fan)) : T(0);
    }

    static T sign(T x) { return x > T(0) ? T(1) : (x < T(0) ? T(-1) : T(0)); }

    static void penalize(std::vector<T>& gradients, const std::vector<T>& values, T l1, T l2) {
        if (l1 != T(0))
            for (std::size_t k = 0; k < gradients.size(); ++k)
                gradients[k] = gradients[k] + l1 * sign(values[k]);
        if (l2 != T(0)) {
            const T twice = T(2) * l2;
            for (std::size_t k = 0; k < gradients.size(); ++k)
                gradients[k] = gradients[k] + twice * values[k];
        }
    }
};

// l1 * sum |w| + l2 * sum w^2 over the weights, then the same with the bias factors over the
// biases; each sum runs from 0 in increasing index in T, the four terms are added in that order
// to 0, and a term whose factor is 0 is left out (so an unregularized layer gives exactly 0).
template <typename T>
T regularization_loss(const dense_layer<T>& layer) {
    const auto term = [](const std::vector<T>& values, T l1, T l2, T total) {
        if (l1 != T(0)) {
            T sum = T(0);
            for (const T x : values) sum = sum + std::abs(x);
            total = total + l1 * sum;
        }
        if (l2 != T(0)) {
            T sum = T(0);
            for (const T x : values) sum = sum + x * x;
            total = total + l2 * sum;
        }
        return total;
    };
    const T weights = term(layer.weights.data, layer.weight_regularizer_l1,
                           layer.weight_regularizer_l2, T(0));
    return term(layer.biases.data, layer.bias_regularizer_l1, layer.bias_regularizer_l2, weights);
}

}  // namespace neural_networks
