#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/matrix.hpp"
#include "linalg/broadcast.hpp"
#include "linalg/matmul.hpp"
#include "linalg/transpose.hpp"
#include "nn/activations.hpp"
#include "nn/dense_layer.hpp"
#include "nn/loss.hpp"
#include "nn/training_threads.hpp"

// Any sequence of layers and an output stage, as one value: the layers are a std::variant of the
// layer types, each called through std::visit, so a layer stays the small class it is. The
// network runs the forward pass in order and the backward pass in reverse into buffers it keeps
// from call to call (the layers' own output and gradient fields, and its scratch), so that an
// epoch in steady state allocates nothing; every element keeps the sequence of roundings of the
// layers' own forward and backward, so both give the same bits. Mini-batch training, with an
// optional shuffle of the rows, and inference (predict, evaluate) on a const network sit on top.
namespace neural_networks {

template <typename T>
using layer = std::variant<dense_layer<T>, activation_relu<T>, activation_softmax<T>>;

// What the last layer's output is measured by: the softmax fused with the categorical
// cross-entropy, on class labels (a utils::Vector of any arithmetic type).
template <typename T>
using output_stage = std::variant<activation_softmax_loss_categorical_crossentropy<T>>;

// One epoch of training, as train() reports it: the means over the epoch's batches, each batch
// weighted by its rows, of the data loss and of the regularization loss of its forward pass
// (before its step), the share of rows classified right, and the rate of the epoch's first step.
// With one batch these are that forward pass's figures.
struct epoch_record {
    std::uint64_t epoch;
    double data_loss, regularization_loss, accuracy, learning_rate;
};

// Loss and accuracy of a network on a data set, in inference mode.
struct evaluation {
    double data_loss, regularization_loss, accuracy;
};

// How train() runs: epochs, rows per batch (the last batch of an epoch may be shorter; a batch
// of at least all rows without a shuffle is the full batch, the rows as given), and the engine
// that shuffles the rows before every epoch, null for none. The shuffle is the Fisher-Yates walk
// over the previous epoch's order, from the last row down, each index drawn from one or more
// 32-bit outputs of the engine (multiply-shift with rejection, so exactly uniform); seed the
// engine yourself, for example std::mt19937 shuffle(seed), to make a run repeatable.
struct training {
    std::uint64_t epochs = 1;
    std::uint64_t batch_size = 32;
    std::mt19937* shuffle = nullptr;
};

namespace detail {

template <typename Targets>
struct is_labels : std::false_type {};
template <typename L>
struct is_labels<utils::Vector<L>> : std::true_type {};

// An index uniform on [0, bound) for 0 < bound <= 2^32, from 32-bit outputs of the engine.
inline std::uint64_t uniform_index(std::mt19937& engine, std::uint64_t bound) {
    std::uint64_t m = static_cast<std::uint64_t>(engine()) * bound;
    if ((m & 0xffffffffu) < bound) {
        const std::uint64_t reject = (std::uint64_t(1) << 32) % bound;
        while ((m & 0xffffffffu) < reject) m = static_cast<std::uint64_t>(engine()) * bound;
    }
    return m >> 32;
}

}  // namespace detail

template <typename T>
class network {
public:
    std::vector<layer<T>> layers;
    output_stage<T> stage;
    // 0: each product of training takes the threads its size pays for (training_threads); N > 0:
    // every product is shared among N threads. Any count gives the same bits.
    int threads = 0;
    // The latest forward's data loss (the stage's) and the sum of the layers' regularization.
    T data_loss = 0, regularization_loss = 0;

    network() = default;
    network(std::vector<layer<T>> layers, output_stage<T> stage)
        : layers(std::move(layers)), stage(std::move(stage)) {}

    // The trainable layers, in order, for an optimizer (which keeps their addresses: the network
    // must outlive it and keep its layers).
    std::vector<dense_layer<T>*> dense_layers() {
        std::vector<dense_layer<T>*> found;
        for (layer<T>& l : layers)
            if (auto* dense = std::get_if<dense_layer<T>>(&l)) found.push_back(dense);
        return found;
    }

    // The output stage's output of the latest forward: probabilities for the softmax stage.
    const utils::Matrix<T>& output() const {
        return std::visit([](const auto& s) -> const utils::Matrix<T>& { return s.output; }, stage);
    }

    // X (N x inputs) through every layer in training mode and the targets through the stage ->
    // data loss + regularization loss. X must stay as it is until the backward that follows: the
    // first layer reads it there where it lies. Throws what the layers and the stage throw.
    template <typename Targets>
    T forward(const utils::Matrix<T>& X, const Targets& y) {
        check_kind(y);
        const utils::Matrix<T>* in = &X;
        for (layer<T>& l : layers)
            std::visit([&](auto& each) { in = &forward_step(each, *in); }, l);
        data_loss = std::visit([&](auto& s) { return stage_forward(s, *in, y); }, stage);
        input_ = &X;
        regularization_loss = T(0);
        return data_loss + regularization_loss;
    }

    // After forward with the same y: the stage's gradient, then every layer's backward in reverse
    // down to the first dense layer, which computes no dinputs (nothing reads them, and layers
    // before it hold nothing to train).
    template <typename Targets>
    void backward(const Targets& y) {
        check_kind(y);
        std::visit([&](auto& s) { stage_backward(s, y); }, stage);
        const utils::Matrix<T>* d =
            &std::visit([](auto& s) -> const utils::Matrix<T>& { return s.dinputs; }, stage);
        const std::size_t first = first_dense();
        for (std::size_t i = layers.size(); i-- > first;) {
            const utils::Matrix<T>& in = i == 0 ? *input_ : output_of(layers[i - 1]);
            std::visit([&](auto& each) { d = &backward_step(each, in, *d, i == first); },
                       layers[i]);
        }
    }

    // Inference: X (N x inputs) through every layer and the stage's activation, without targets
    // and without changing anything -> the stage's output for X (class probabilities).
    utils::Matrix<T> predict(const utils::Matrix<T>& X) const {
        utils::Matrix<T> values = X;
        for (const layer<T>& l : layers)
            values = std::visit([&](const auto& each) { return evaluate(each, values); }, l);
        return std::visit([&](const auto& s) { return stage_evaluate(s, values); }, stage);
    }

    // Loss and accuracy on X and y in inference mode (no dropout, nothing changes).
    template <typename Targets>
    evaluation evaluate(const utils::Matrix<T>& X, const Targets& y) const {
        const utils::Matrix<T> p = predict(X);
        return std::visit([&](const auto& s) { return stage_measure(s, p, y); }, stage);
    }

    // plan.epochs epochs over X (N x inputs) and y, in batches of plan.batch_size rows, one
    // optimizer step per batch; on_epoch(const epoch_record&) after every epoch (returning false,
    // if it returns bool, stops training). Throws invalid_argument before anything changes:
    // "network: batch size must be at least 1", then the stage's messages for X and y as a whole.
    template <typename Targets, typename Optimizer, typename Callback>
    void train(Optimizer& optimizer, const utils::Matrix<T>& X, const Targets& y,
               const training& plan, Callback&& on_epoch) {
        if (plan.batch_size == 0) throw std::invalid_argument("network: batch size must be at least 1");
        check_targets(X, y);
        const std::uint64_t n = X.rows;
        const bool whole = plan.batch_size >= n && plan.shuffle == nullptr;
        std::vector<std::uint64_t> order(n);
        for (std::uint64_t i = 0; i < n; ++i) order[i] = i;
        utils::Matrix<T> batch_X;
        Targets batch_y;
        for (std::uint64_t epoch = 1; epoch <= plan.epochs; ++epoch) {
            if (plan.shuffle != nullptr)
                for (std::uint64_t i = n; i-- > 1;)
                    std::swap(order[i], order[detail::uniform_index(*plan.shuffle, i + 1)]);
            epoch_record r{epoch, 0, 0, 0, static_cast<double>(optimizer.learning_rate())};
            double right = 0;
            for (std::uint64_t start = 0; start < n; start += plan.batch_size) {
                const std::uint64_t rows = std::min(plan.batch_size, n - start);
                if (!whole) {
                    gather(X, order, start, rows, batch_X);
                    gather(y, order, start, rows, batch_y);
                }
                const utils::Matrix<T>& bx = whole ? X : batch_X;
                const Targets& by = whole ? y : batch_y;
                forward(bx, by);
                r.data_loss += static_cast<double>(data_loss) * static_cast<double>(rows);
                r.regularization_loss +=
                    static_cast<double>(regularization_loss) * static_cast<double>(rows);
                right += std::round(batch_accuracy(by) * static_cast<double>(rows));
                backward(by);
                optimizer.step();
            }
            r.data_loss /= static_cast<double>(n);
            r.regularization_loss /= static_cast<double>(n);
            r.accuracy = right / static_cast<double>(n);
            if constexpr (std::is_same_v<decltype(on_epoch(r)), bool>) {
                if (!on_epoch(r)) return;
            } else {
                on_epoch(r);
            }
        }
    }

private:
    const utils::Matrix<T>* input_ = nullptr;  // the latest forward's X
    // Transposed copies for the backward products, shared by the layers in turn.
    utils::Matrix<T> scratch_, scratch_product_;

    int threads_for(std::uint64_t n, std::uint64_t m, std::uint64_t p) const {
        return training_threads(n * m * p, threads);
    }

    std::size_t first_dense() const {
        for (std::size_t i = 0; i < layers.size(); ++i)
            if (std::holds_alternative<dense_layer<T>>(layers[i])) return i;
        return 0;
    }

    static const utils::Matrix<T>& output_of(const layer<T>& l) {
        return std::visit([](const auto& each) -> const utils::Matrix<T>& { return each.output; }, l);
    }

    // The stage's width: the last dense layer's neurons, else the inputs' columns.
    std::uint64_t output_width(const utils::Matrix<T>& X) const {
        for (std::size_t i = layers.size(); i-- > 0;)
            if (auto* dense = std::get_if<dense_layer<T>>(&layers[i])) return dense->weights.cols;
        return X.cols;
    }

    // Throws "network: the softmax stage takes class labels" for a target matrix.
    template <typename Targets>
    void check_kind(const Targets&) const {
        if constexpr (!detail::is_labels<Targets>::value)
            if (std::holds_alternative<activation_softmax_loss_categorical_crossentropy<T>>(stage))
                throw std::invalid_argument("network: the softmax stage takes class labels");
    }

    template <typename Targets>
    void check_targets(const utils::Matrix<T>& X, const Targets& y) const {
        check_kind(y);
        if constexpr (detail::is_labels<Targets>::value) {
            utils::Matrix<T> shape;
            shape.rows = X.rows;
            shape.cols = output_width(X);
            detail::check_batch(shape, y);
        }
    }

    // Rows order[start, start + rows) of m or y, into out (its store kept).
    static void gather(const utils::Matrix<T>& m, const std::vector<std::uint64_t>& order,
                       std::uint64_t start, std::uint64_t rows, utils::Matrix<T>& out) {
        out.resize(rows, m.cols);
        for (std::uint64_t i = 0; i < rows; ++i)
            std::copy_n(m.data.begin() + static_cast<std::ptrdiff_t>(order[start + i] * m.cols),
                        m.cols, out.data.begin() + static_cast<std::ptrdiff_t>(i * m.cols));
    }
    template <typename L>
    static void gather(const utils::Vector<L>& y, const std::vector<std::uint64_t>& order,
                       std::uint64_t start, std::uint64_t rows, utils::Vector<L>& out) {
        out.resize(rows);
        for (std::uint64_t i = 0; i < rows; ++i) out.data[i] = y.data[order[start + i]];
    }

    template <typename Targets>
    double batch_accuracy(const Targets& y) const {
        if constexpr (detail::is_labels<Targets>::value) return accuracy(output(), y);
        return 0;
    }

    // ---- the forward and backward of each layer, into its own fields ----

    // in (r x m) . weights (m x n) + biases -> output (r x n), as dense_layer::forward sums it.
    const utils::Matrix<T>& forward_step(dense_layer<T>& l, const utils::Matrix<T>& in) {
        numerics::matmul_into(in, l.weights, l.output, threads_for(in.rows, in.cols, l.weights.cols));
        numerics::inplace_matadd_rowvec(l.output, l.biases);
        return l.output;
    }

    // dvalues (r x n) -> dweights = in^T . dvalues, dbiases = column sums, and unless first
    // dinputs = dvalues . weights^T, as dense_layer::backward forms each.
    const utils::Matrix<T>& backward_step(dense_layer<T>& l, const utils::Matrix<T>& in,
                                          const utils::Matrix<T>& dvalues, bool first) {
        if (dvalues.rows != l.output.rows || dvalues.cols != l.output.cols ||
            l.output.cols != l.weights.cols || in.rows != l.output.rows || in.cols != l.weights.rows)
            throw std::runtime_error("dense_layer::backward: dimension mismatch");
        const int share = threads_for(in.rows, in.cols, l.weights.cols);
        numerics::matmul_transposed_a_into(in, dvalues, l.dweights, scratch_, scratch_product_, share);
        l.dbiases.data.assign(dvalues.cols, T(0));
        for (std::uint64_t i = 0; i < dvalues.rows; ++i)
            for (std::uint64_t j = 0; j < dvalues.cols; ++j)
                l.dbiases.data[j] = l.dbiases.data[j] + dvalues.data[i * dvalues.cols + j];
        if (!first) numerics::matmul_transposed_b_into(dvalues, l.weights, l.dinputs, scratch_, share);
        return l.dinputs;
    }

    // Negatives to +0 by activation_relu's ordered test.
    static const utils::Matrix<T>& forward_step(activation_relu<T>& l, const utils::Matrix<T>& in) {
        l.output.resize(in.rows, in.cols);
        for (std::size_t k = 0; k < in.data.size(); ++k) {
            const T x = in.data[k];
            l.output.data[k] = x < T(0) ? T(0) : x;
        }
        return l.output;
    }

    static const utils::Matrix<T>& backward_step(activation_relu<T>& l, const utils::Matrix<T>&,
                                                 const utils::Matrix<T>& dvalues, bool) {
        if (dvalues.rows != l.output.rows || dvalues.cols != l.output.cols)
            throw std::runtime_error("activation_relu::backward: dimension mismatch");
        l.dinputs.resize(dvalues.rows, dvalues.cols);
        for (std::size_t k = 0; k < dvalues.data.size(); ++k)
            l.dinputs.data[k] = l.output.data[k] > T(0) ? dvalues.data[k] : T(0);
        return l.dinputs;
    }

    // A layer with no buffered form runs its own forward and backward.
    template <typename Layer>
    static const utils::Matrix<T>& forward_step(Layer& l, const utils::Matrix<T>& in) {
        l.forward(in);
        return l.output;
    }
    template <typename Layer>
    static const utils::Matrix<T>& backward_step(Layer& l, const utils::Matrix<T>&,
                                                 const utils::Matrix<T>& dvalues, bool) {
        l.backward(dvalues);
        return l.dinputs;
    }

    // The softmax of the scores into the stage's output, as activation_softmax computes it (the
    // row's largest element subtracted, exp, the row sum from 0 in increasing j, a true
    // division), then the mean loss. The stage's `activation` field is left as it was.
    template <typename Targets>
    static T stage_forward(activation_softmax_loss_categorical_crossentropy<T>& s,
                           const utils::Matrix<T>& scores, const Targets& y) {
        if constexpr (!detail::is_labels<Targets>::value) {
            throw std::invalid_argument("network: the softmax stage takes class labels");
        } else {
            detail::check_batch(scores, y);
            s.output.resize(scores.rows, scores.cols);
            const std::uint64_t cols = scores.cols;
            for (std::uint64_t i = 0; i < scores.rows; ++i) {
                const T* row = scores.data.data() + i * cols;
                T* p = s.output.data.data() + i * cols;
                T largest = cols != 0 ? row[0] : T(0);
                for (std::uint64_t j = 1; j < cols; ++j) largest = row[j] > largest ? row[j] : largest;
                T sum = T(0);
                for (std::uint64_t j = 0; j < cols; ++j) {
                    p[j] = std::exp(row[j] - largest);
                    sum = sum + p[j];
                }
                for (std::uint64_t j = 0; j < cols; ++j) p[j] = p[j] / sum;
            }
            return detail::mean_loss(s.output, y);
        }
    }

    // (p - onehot(y)) / N into the stage's dinputs.
    template <typename Targets>
    static void stage_backward(activation_softmax_loss_categorical_crossentropy<T>& s,
                               const Targets& y) {
        if constexpr (!detail::is_labels<Targets>::value) {
            throw std::invalid_argument("network: the softmax stage takes class labels");
        } else {
            detail::check_batch(s.output, y);
            s.dinputs.resize(s.output.rows, s.output.cols);
            std::copy(s.output.data.begin(), s.output.data.end(), s.dinputs.data.begin());
            const auto n = static_cast<T>(s.output.rows);
            for (std::uint64_t i = 0; i < s.output.rows; ++i) {
                T& at_label = s.dinputs.data[i * s.output.cols + static_cast<std::uint64_t>(y.data[i])];
                at_label = at_label - T(1);
            }
            for (T& x : s.dinputs.data) x = x / n;
        }
    }

    // ---- inference ----

    static utils::Matrix<T> evaluate(const dense_layer<T>& l, const utils::Matrix<T>& in) {
        return numerics::matadd(numerics::matmul_auto(in, l.weights), l.biases, "row");
    }
    static utils::Matrix<T> evaluate(const activation_relu<T>&, const utils::Matrix<T>& in) {
        utils::Matrix<T> out = in;
        for (T& x : out.data) x = x < T(0) ? T(0) : x;
        return out;
    }
    static utils::Matrix<T> evaluate(const activation_softmax<T>&, const utils::Matrix<T>& in) {
        activation_softmax<T> softmax;
        softmax.forward(in);
        return std::move(softmax.output);
    }

    static utils::Matrix<T> stage_evaluate(const activation_softmax_loss_categorical_crossentropy<T>&,
                                           const utils::Matrix<T>& scores) {
        return evaluate(activation_softmax<T>(), scores);
    }

    template <typename Targets>
    evaluation stage_measure(const activation_softmax_loss_categorical_crossentropy<T>&,
                             const utils::Matrix<T>& p, const Targets& y) const {
        if constexpr (!detail::is_labels<Targets>::value) {
            throw std::invalid_argument("network: the softmax stage takes class labels");
        } else {
            const T loss = loss_categorical_crossentropy<T>().calculate(p, y);
            return {static_cast<double>(loss), 0.0, accuracy(p, y)};
        }
    }
};

// widths {n0, n1, ..., nk}, k >= 1: dense n0 -> n1, ReLU, dense n1 -> n2, ..., dense n(k-1) -> nk
// and the fused softmax stage; each dense layer draws its weights from utils::rng() in turn, as
// its constructor does. Throws invalid_argument "network: need at least two widths" first.
template <typename T>
network<T> relu_network(const std::vector<std::uint64_t>& widths) {
    if (widths.size() < 2) throw std::invalid_argument("network: need at least two widths");
    std::vector<layer<T>> layers;
    for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
        if (i != 0) layers.emplace_back(activation_relu<T>());
        layers.emplace_back(dense_layer<T>(widths[i], widths[i + 1]));
    }
    return network<T>(std::move(layers), activation_softmax_loss_categorical_crossentropy<T>());
}

}  // namespace neural_networks
