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
#include "nn/reduction.hpp"
#include "nn/training_threads.hpp"

// The fully connected layer: output = input . weights + biases, for a whole batch of rows, and
// the gradients of its parameters and its input, with optional L1 and L2 penalties on weights
// and biases. Weights come from the shared random stream when the layer is built; an optimizer
// (nn/optimizers.hpp) trains them. The gradients of a batch of more than chunk_rows rows are the
// batch's chunk tree (nn/reduction.hpp) over per-chunk products, as a network's train() forms
// them on its lanes.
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

    // A layer for one lane of a network's threads: it reads this layer's weights and biases
    // where they lie (it has none of its own; this layer must stay where it is while the replica
    // runs), keeps its own buffers, runs its products on its own thread and adds no penalty (the
    // network adds them once to the batch's reduced gradients).
    dense_layer replica() const { return dense_layer(*this, replica_tag{}); }
    // Points a replica at `original` again (a network's layers may have moved since), its
    // buffers kept.
    void follow(const dense_layer& original) {
        original_ = &original;
        compute_dinputs = original.compute_dinputs;
    }

    // The weights and biases the passes read: the layer's own, or a replica's original's.
    const utils::Matrix<T>& read_weights() const { return original_ ? original_->weights : weights; }
    const utils::Vector<T>& read_biases() const { return original_ ? original_->biases : biases; }

    // input (r x n_inputs) -> input . weights + biases (r x n_neurons), nothing changed. Throws
    // check_forward's messages.
    utils::Matrix<T> evaluate(const utils::Matrix<T>& input) const {
        check_forward(input);
        utils::Matrix<T> result;
        multiply(input, result);
        numerics::inplace_matadd_rowvec(result, read_biases());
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
        numerics::inplace_matadd_rowvec(output, read_biases());
        detail::copy_into(input, inputs);
    }

    // dvalues (r x n_neurons), the loss gradient of output -> dweights (n_inputs x n_neurons)
    // = inputs^T . dvalues, dbiases (n_neurons) = the column sums of dvalues, from +0 down the
    // rows in increasing i, dinputs (r x n_inputs) = dvalues . weights^T (0 x 0 with
    // compute_dinputs off). Over more than chunk_rows rows, dweights and dbiases are those of
    // each chunk of rows combined by the chunk tree. After that each gradient gains
    // g + l1 * sign(w), then g + (2 * l2) * w, each only when its factor is not 0 (so an
    // unregularized layer keeps its bits; sign(0) = 0). Throws check_backward's message before
    // anything changes.
    void backward(const utils::Matrix<T>& dvalues) {
        prepare_backward(dvalues);
        backward_products(dvalues, [&](std::uint64_t first, std::uint64_t rows, T* sums) {
            detail::column_sums(dvalues.data.data() + first * dvalues.cols, sums, rows,
                                dvalues.cols);
        });
    }

    // ---- the steps of forward and backward, which the fused passes (nn/fused_passes.hpp) run
    // around a pass shared with the neighbouring layer ----

    // Throws what input . weights + biases has always thrown, before anything changes: a
    // mismatched input under the name of the product matmul_auto picks for its shape (which
    // refuses it before allocating), then "inplace_matadd_rowvec: dimension mismatch" for
    // biases that no longer fit the weights.
    void check_forward(const utils::Matrix<T>& input) const {
        const utils::Matrix<T>& w = read_weights();
        if (input.cols != w.rows) (void)numerics::matmul_auto(input, w);
        if (read_biases().data.size() != w.cols)
            throw std::runtime_error("inplace_matadd_rowvec: dimension mismatch");
    }
    // The checks, then room in output and inputs, and in `also` (a neighbour's buffer, for a
    // fused pass).
    void prepare_forward(const utils::Matrix<T>& input, detail::room<T> also = {nullptr, 0}) {
        check_forward(input);
        detail::make_room<T>({{&output.data, input.rows * read_weights().cols},
                              {&inputs.data, input.data.size()},
                              also});
    }
    // out (r x n_neurons) <- input . weights, on the threads the product's size pays for.
    void multiply(const utils::Matrix<T>& input, utils::Matrix<T>& out) const {
        numerics::matmul_into(input, read_weights(), out, share(input.rows));
    }

    // Throws "dense_layer::backward: dimension mismatch" unless dvalues is shaped like output
    // and the weights still fit the latest forward.
    void check_backward(const utils::Matrix<T>& dvalues) const {
        const utils::Matrix<T>& w = read_weights();
        if (dvalues.rows != output.rows || dvalues.cols != output.cols || output.cols != w.cols ||
            inputs.rows != output.rows || inputs.cols != w.rows ||
            read_biases().data.size() != w.cols)
            throw std::runtime_error("dense_layer::backward: dimension mismatch");
    }
    // The check, then room for every gradient, for the transposed copies that shared products
    // take (numerics::matmul_transposed_a_into, _b_into), for a chunk's gradients and the
    // tree's nodes over more than one chunk, and in `also`, as prepare_forward.
    void prepare_backward(const utils::Matrix<T>& dvalues, detail::room<T> also = {nullptr, 0}) {
        check_backward(dvalues);
        const std::uint64_t r = dvalues.rows, m = read_weights().rows, n = read_weights().cols;
        const bool shared = share(r) > 1, chunked = chunk_count(r) > 1;
        detail::make_room<T>({{&dweights.data, m * n},
                              {&dbiases.data, n},
                              {compute_dinputs ? &dinputs.data : nullptr, r * m},
                              {shared ? &scratch_.data : nullptr, std::max({r * m, r * n, m * n})},
                              {shared ? &scratch_product_.data : nullptr, n * m},
                              {chunked ? &chunk_dweights_.data : nullptr, m * n},
                              {chunked ? &chunk_dbiases_.data : nullptr, n},
                              also});
        if (chunked) {
            if (tree_.gradient_size() != m * n + n) tree_ = chunk_tree<T>(m * n + n);
            tree_.reserve(chunk_count(r));
        }
    }
    // The rest of backward: dbiases by sums(first, rows, out), which writes the column sums of
    // rows [first, first + rows) of the gradient into out (and, for a fused pass, the rows of the
    // neighbour's gradient those sums are of: `gradient`), then dweights, both per chunk through
    // the tree over more than one chunk; dinputs; the penalties.
    template <typename Sums>
    void backward_products(const utils::Matrix<T>& gradient, Sums&& sums) {
        const std::uint64_t r = gradient.rows, chunks = chunk_count(r);
        dweights.resize(read_weights().rows, read_weights().cols);
        dbiases.resize(gradient.cols);
        if (chunks <= 1) {
            sums(0, r, dbiases.data.data());
            numerics::matmul_transposed_a_into(inputs, gradient, dweights, scratch_,
                                               scratch_product_, share(r));
        } else {
            chunked_gradients(gradient, chunks, sums);
        }
        if (compute_dinputs)
            numerics::matmul_transposed_b_into(gradient, read_weights(), dinputs, scratch_,
                                               share(r));
        else
            dinputs.resize(0, 0);
        add_penalties();
    }
    // g + l1 * sign(w), then g + (2 * l2) * w, on dweights and dbiases with their factors: what
    // backward adds once the gradients are in (a network's lanes add none; the network adds them
    // to the batch's reduced gradients).
    void add_penalties() {
        penalize(dweights.data, read_weights().data, weight_regularizer_l1, weight_regularizer_l2);
        penalize(dbiases.data, read_biases().data, bias_regularizer_l1, bias_regularizer_l2);
    }

private:
    struct replica_tag {};
    // A replica of `original`: its shape, its dinputs switch, none of its values or buffers.
    dense_layer(const dense_layer& original, replica_tag)
        : compute_dinputs(original.compute_dinputs), threads(1), original_(&original) {}

    utils::Matrix<T> scratch_, scratch_product_;  // the transposed copies of shared products
    utils::Matrix<T> chunk_dweights_;             // one chunk's gradients, over several chunks
    utils::Vector<T> chunk_dbiases_;
    chunk_tree<T> tree_{0};                       // the chunks' tree, over several
    const dense_layer* original_ = nullptr;       // the layer a replica reads the weights of

    // Per chunk of rows: its column sums and its product, pushed into the tree in chunk order
    // (on this thread: a batch that wants threads on its chunks trains through a network's
    // lanes); the tree's total is the gradient.
    template <typename Sums>
    void chunked_gradients(const utils::Matrix<T>& gradient, std::uint64_t chunks, Sums& sums) {
        const std::uint64_t m = inputs.cols, n = gradient.cols;
        tree_.reset(chunks, 0);
        chunk_dweights_.resize(m, n);
        chunk_dbiases_.resize(n);
        for (std::uint64_t c = 0; c < chunks; ++c) {
            const chunk_range rows = chunk_rows_of(gradient.rows, c);
            const std::uint64_t count = rows.last - rows.first;
            sums(rows.first, count, chunk_dbiases_.data.data());
            numerics::matmul_transposed_a_rows_into(inputs, gradient, rows.first, count,
                                                    chunk_dweights_);
            const gradient_part<T> parts[] = {{chunk_dweights_.data.data(), m * n},
                                              {chunk_dbiases_.data.data(), n}};
            tree_.push({c, c + 1}, parts, 0, 0);
        }
        const std::vector<T>& total = tree_.total().gradients;
        std::copy(total.begin(), total.begin() + static_cast<std::ptrdiff_t>(m * n),
                  dweights.data.begin());
        std::copy(total.begin() + static_cast<std::ptrdiff_t>(m * n), total.end(),
                  dbiases.data.begin());
    }

    // The threads of a product over r rows of this layer: each of its products has r * n_inputs
    // * n_neurons multiply-adds.
    int share(std::uint64_t r) const {
        return training_threads(r * read_weights().rows * read_weights().cols, threads);
    }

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

namespace detail {

// The sum of f(x) over values in one fixed order: sixteen partial sums, the k-th value into sum
// k mod 16 in increasing k, then those sixteen pairwise, (0+1)+(2+3), ... A training step adds
// the penalty of every weight, and one running sum is a chain of dependent additions that
// takes longer than the rest of a small step; sixteen independent ones fill the vector lanes.
template <typename T, typename F>
T fixed_order_sum(const std::vector<T>& values, F f) {
    constexpr std::size_t lanes = 16;
    T sum[lanes] = {};
    const std::size_t n = values.size(), full = n - n % lanes;
    for (std::size_t k = 0; k < full; k += lanes)
        for (std::size_t j = 0; j < lanes; ++j) sum[j] = sum[j] + f(values[k + j]);
    for (std::size_t k = full; k < n; ++k) sum[k - full] = sum[k - full] + f(values[k]);
    for (std::size_t width = lanes / 2; width > 0; width /= 2)
        for (std::size_t j = 0; j < width; ++j) sum[j] = sum[2 * j] + sum[2 * j + 1];
    return sum[0];
}

}  // namespace detail

// l1 * sum |w| + l2 * sum w^2 over the weights, then the same with the bias factors over the
// biases; each sum in detail::fixed_order_sum's order in T, the four terms added in that order
// to 0, and a term whose factor is 0 left out (so an unregularized layer gives exactly 0).
template <typename T>
T regularization_loss(const dense_layer<T>& layer) {
    const auto term = [](const std::vector<T>& values, T l1, T l2, T total) {
        if (l1 != T(0))
            total = total + l1 * detail::fixed_order_sum(values, [](T x) { return std::abs(x); });
        if (l2 != T(0))
            total = total + l2 * detail::fixed_order_sum(values, [](T x) { return x * x; });
        return total;
    };
    const T weights = term(layer.weights.data, layer.weight_regularizer_l1,
                           layer.weight_regularizer_l2, T(0));
    return term(layer.biases.data, layer.bias_regularizer_l1, layer.bias_regularizer_l2, weights);
}

}  // namespace neural_networks
