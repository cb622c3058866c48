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
#include "nn/activations.hpp"
#include "nn/dense_layer.hpp"
#include "nn/dropout.hpp"
#include "nn/fused_passes.hpp"
#include "nn/loss.hpp"
#include "nn/parameter.hpp"

// Any sequence of layers and an output stage, as one value: the layers are a std::variant of the
// layer types, each called through std::visit, so a layer stays the small class it is and owns
// its passes. The network only composes them: every layer's forward in order, the stage, then
// every backward in reverse, each into the layer's own buffers, so that an epoch in steady state
// allocates nothing. Where two neighbouring layers have a fused pass (nn/fused_passes.hpp) the
// network takes it, and the bits and the fields are those of the two passes. Mini-batch
// training, with an optional shuffle of the rows, and inference (predict, evaluate) on a const
// network sit on top.
namespace neural_networks {

template <typename T>
using layer = std::variant<dense_layer<T>, activation_relu<T>, activation_sigmoid<T>,
                           activation_softmax<T>, activation_linear<T>, dropout_layer<T>,
                           activation_tanh<T>>;

// What the last layer's output is measured by: the softmax fused with the categorical
// cross-entropy, on class labels (a utils::Vector of any arithmetic type); or, on a target
// matrix shaped like that output (utils::Matrix<T>), the binary cross-entropy (after a sigmoid)
// or the squared or absolute error (after a linear output).
template <typename T>
using output_stage =
    std::variant<activation_softmax_loss_categorical_crossentropy<T>, loss_binary_crossentropy<T>,
                 loss_mean_squared_error<T>, loss_mean_absolute_error<T>>;

// One epoch of training, as train() reports it: the means over the epoch's batches, each batch
// weighted by its rows, of the data loss and of the regularization loss of its forward pass
// (before its step), the accuracy of those passes (the share of rows classified right; for the
// binary stage the share of outputs right, binary_accuracy; NaN for the squared and absolute
// errors, whose data loss is the error), and the rate of the epoch's first step. With one batch
// these are that forward pass's figures.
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
// 32-bit outputs of the engine (detail::uniform_index: exactly uniform, the same on every
// standard library, unlike std::shuffle); seed the engine yourself, for example
// std::mt19937 shuffle(seed), to make a run repeatable.
// A run continued where another stopped passes first_epoch (the records' numbering goes on from
// it) and order, the rows' order that run's shuffles left (shuffle_rows over it, epoch by
// epoch, from 0 .. N-1), which train() then carries on and leaves as its own last epoch's.
class communicator;
template <typename T>
class network;

struct training {
    std::uint64_t epochs = 1;
    std::uint64_t batch_size = 32;
    std::mt19937* shuffle = nullptr;
    communicator* ranks = nullptr;  // stand-in until chunked training lands: not read yet
    std::uint64_t first_epoch = 1;
    std::vector<std::uint64_t>* order = nullptr;
};

// Stand-in until chunked training lands: FNV-1a over every dense layer's weight and bias bytes.
template <typename T>
std::uint64_t weights_hash(const network<T>& net) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto add = [&](const std::vector<T>& values) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
        for (std::size_t i = 0; i < values.size() * sizeof(T); ++i)
            hash = (hash ^ bytes[i]) * 1099511628211ull;
    };
    for (const auto& l : net.layers)
        if (const auto* dense = std::get_if<dense_layer<T>>(&l)) {
            add(dense->weights.data);
            add(dense->biases.data);
        }
    return hash;
}

namespace detail {

template <typename Targets>
struct is_labels : std::false_type {};
template <typename L>
struct is_labels<utils::Vector<L>> : std::true_type {};

// Whether a layer shares its products among threads (has a `threads` field).
template <typename Layer, typename = void>
struct shares_threads : std::false_type {};
template <typename Layer>
struct shares_threads<Layer, std::void_t<decltype(std::declval<Layer&>().threads)>>
    : std::true_type {};

// An index uniform on [0, bound), bound > 0, from 32-bit outputs of the engine: below 2^32 the
// high half of output * bound, rejecting the few low halves that would favour some indices;
// above, two outputs (high, then low) as one 64-bit value, rejecting the top partial range.
inline std::uint64_t uniform_index(std::mt19937& engine, std::uint64_t bound) {
    const std::uint64_t two_32 = std::uint64_t(1) << 32;
    if (bound > two_32) {
        const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
        std::uint64_t x;
        do {
            // Two statements: the operands of | are unsequenced, so one expression would leave
            // which draw is the high half to the compiler.
            const std::uint64_t high = engine();
            x = high << 32 | engine();
        } while (x >= limit);
        return x % bound;
    }
    std::uint64_t m = static_cast<std::uint64_t>(engine()) * bound;
    if ((m & 0xffffffffu) < bound) {
        const std::uint64_t reject = two_32 % bound;
        while ((m & 0xffffffffu) < reject) m = static_cast<std::uint64_t>(engine()) * bound;
    }
    return m >> 32;
}

}  // namespace detail

// One epoch's shuffle: the Fisher-Yates walk over the previous epoch's order, from the last row
// down, as train() does it; a continued run replays it to find its order again.
inline void shuffle_rows(std::vector<std::uint64_t>& order, std::mt19937& engine) {
    for (std::uint64_t i = order.size(); i-- > 1;)
        std::swap(order[i], order[detail::uniform_index(engine, i + 1)]);
}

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
    // The first dense layer's compute_dinputs is turned off: nothing reads its dinputs, and the
    // layers before it hold nothing to train.
    network(std::vector<layer<T>> layers, output_stage<T> stage)
        : layers(std::move(layers)), stage(std::move(stage)) {
        for (layer<T>& l : this->layers)
            if (auto* dense = std::get_if<dense_layer<T>>(&l)) {
                dense->compute_dinputs = false;
                break;
            }
    }

    // The trainable layers, in order, for an optimizer (which keeps their addresses: the network
    // must outlive it and keep its layers).
    std::vector<dense_layer<T>*> dense_layers() {
        std::vector<dense_layer<T>*> found;
        for (layer<T>& l : layers)
            if (auto* dense = std::get_if<dense_layer<T>>(&l)) found.push_back(dense);
        return found;
    }

    // The same as (values, gradients) pairs, each dense layer's weights then its biases.
    std::vector<parameter<T>> parameters() {
        std::vector<parameter<T>> list;
        for (dense_layer<T>* dense : dense_layers())
            for (const parameter<T>& p : neural_networks::parameters(*dense)) list.push_back(p);
        return list;
    }

    // The latest forward's output: the probabilities for the softmax stage, else the last
    // layer's output (0 x 0 before any forward).
    const utils::Matrix<T>& output() const {
        if (auto* fused = std::get_if<softmax_stage>(&stage)) return fused->output;
        return layers.empty() ? last_input_ : output_of(layers.back());
    }

    // The sum over the dense layers, in order from 0, of regularization_loss(layer): 0 when none
    // is regularized.
    T regularization() const {
        T total = T(0);
        for (const layer<T>& l : layers)
            if (auto* dense = std::get_if<dense_layer<T>>(&l))
                total = total + neural_networks::regularization_loss(*dense);
        return total;
    }

    // X (N x inputs) through every layer's forward in training mode (dropout draws) and the
    // targets through the stage -> data loss + regularization loss, both also kept in their
    // fields. Throws "network: the softmax stage takes class labels" or "network: this stage
    // takes a target matrix" before anything runs, then what the layers and the stage throw.
    template <typename Targets>
    T forward(const utils::Matrix<T>& X, const Targets& y) {
        check_kind(y);
        share_threads();
        const utils::Matrix<T>* in = &X;
        if (layers.empty()) {  // the stage alone, on a copy kept for output() and backward
            detail::copy_into(X, last_input_);
            in = &last_input_;
        }
        for (std::size_t i = 0; i < layers.size(); ++i) {
            if (fused_at(i)) {
                forward_dense_relu(std::get<dense_layer<T>>(layers[i]),
                                   std::get<activation_relu<T>>(layers[i + 1]), *in);
                in = &output_of(layers[++i]);
                continue;
            }
            std::visit([&](auto& each) { each.forward(*in); in = &each.output; }, layers[i]);
        }
        data_loss = std::visit([&](auto& s) { return stage_forward(s, *in, y); }, stage);
        regularization_loss = regularization();
        return data_loss + regularization_loss;
    }

    // After forward with the same y: the stage's backward, then every layer's in reverse down to
    // the first dense layer (the layers before it hold nothing to train).
    template <typename Targets>
    void backward(const Targets& y) {
        check_kind(y);
        share_threads();
        const utils::Matrix<T>* d =
            &std::visit([&](auto& s) -> const utils::Matrix<T>& { return stage_backward(s, y); },
                        stage);
        const std::size_t first = first_dense();
        for (std::size_t i = layers.size(); i-- > first;) {
            if (i > first && fused_at(i - 1)) {
                backward_relu_dense(std::get<activation_relu<T>>(layers[i]),
                                    std::get<dense_layer<T>>(layers[i - 1]), *d);
                d = &std::get<dense_layer<T>>(layers[--i]).dinputs;
                continue;
            }
            std::visit([&](auto& each) { each.backward(*d); d = &each.dinputs; }, layers[i]);
        }
    }

    // Inference: X (N x inputs) through every layer's evaluate (dropout passes its input on; a
    // dense layer shares its product as the latest forward did) and the softmax for the softmax
    // stage, without targets, draws or changes -> the network's output for X: class
    // probabilities, or the last layer's output.
    utils::Matrix<T> predict(const utils::Matrix<T>& X) const {
        utils::Matrix<T> values = X;
        for (const layer<T>& l : layers)
            values = std::visit([&](const auto& each) { return each.evaluate(std::move(values)); }, l);
        if (auto* fused = std::get_if<softmax_stage>(&stage)) return fused->activation.evaluate(values);
        return values;
    }

    // Loss and accuracy on X and y in inference mode; the regularization loss of the weights as
    // they are. Throws the stage's messages.
    template <typename Targets>
    evaluation evaluate(const utils::Matrix<T>& X, const Targets& y) const {
        check_kind(y);
        const utils::Matrix<T> p = predict(X);
        evaluation e{0, static_cast<double>(regularization()), 0};
        if constexpr (detail::is_labels<Targets>::value) {
            e.data_loss = static_cast<double>(loss_categorical_crossentropy<T>().calculate(p, y));
            e.accuracy = accuracy(p, y);
        } else {
            e.data_loss = std::visit(
                [&](const auto& s) -> double {
                    if constexpr (std::is_same_v<std::decay_t<decltype(s)>, softmax_stage>) return 0;
                    else return static_cast<double>(s.calculate(p, y));
                },
                stage);
            e.accuracy = target_accuracy(p, y);
        }
        return e;
    }

    // plan.epochs epochs over X (N x inputs) and y, in batches of plan.batch_size rows, one
    // optimizer step per batch; on_epoch(const epoch_record&) after every epoch (returning false,
    // if it returns bool, stops training). Throws invalid_argument before anything changes:
    // "network: batch size must be at least 1", "network: the order is not one index per row",
    // then the stage's messages for X and y as a whole.
    template <typename Targets, typename Optimizer, typename Callback>
    void train(Optimizer& optimizer, const utils::Matrix<T>& X, const Targets& y,
               const training& plan, Callback&& on_epoch) {
        if (plan.batch_size == 0) throw std::invalid_argument("network: batch size must be at least 1");
        const std::uint64_t n = X.rows;
        const auto outside = [&](std::uint64_t i) { return i >= n; };
        if (plan.order != nullptr &&
            (plan.order->size() != n ||
             std::any_of(plan.order->begin(), plan.order->end(), outside)))
            throw std::invalid_argument("network: the order is not one index per row");
        check_targets(X, y);
        const bool whole = plan.batch_size >= n && plan.shuffle == nullptr;
        std::vector<std::uint64_t> own;
        std::vector<std::uint64_t>& order = plan.order != nullptr ? *plan.order : own;
        if (plan.order == nullptr) {
            own.resize(n);
            for (std::uint64_t i = 0; i < n; ++i) own[i] = i;
        }
        utils::Matrix<T> batch_X;
        Targets batch_y;
        const std::uint64_t end = plan.first_epoch + plan.epochs;
        for (std::uint64_t epoch = plan.first_epoch; epoch < end; ++epoch) {
            if (plan.shuffle != nullptr) shuffle_rows(order, *plan.shuffle);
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
                const auto weight = static_cast<double>(rows);
                r.data_loss += static_cast<double>(data_loss) * weight;
                r.regularization_loss += static_cast<double>(regularization_loss) * weight;
                right += batch_right(by);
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
    using softmax_stage = activation_softmax_loss_categorical_crossentropy<T>;

    utils::Matrix<T> last_input_;  // a copy of X when there is no layer

    // The one place a fusion is chosen: a dense layer at i and the ReLU after it take
    // forward_dense_relu, and backward_relu_dense on the way back.
    bool fused_at(std::size_t i) const {
        return i + 1 < layers.size() && std::holds_alternative<dense_layer<T>>(layers[i]) &&
               std::holds_alternative<activation_relu<T>>(layers[i + 1]);
    }

    // The network's thread share, handed to every layer that shares products.
    void share_threads() {
        for (layer<T>& l : layers)
            std::visit([&](auto& each) {
                if constexpr (detail::shares_threads<std::decay_t<decltype(each)>>::value)
                    each.threads = threads;
            }, l);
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

    template <typename Targets>
    void check_kind(const Targets&) const {
        const bool fused = std::holds_alternative<softmax_stage>(stage);
        if constexpr (detail::is_labels<Targets>::value) {
            if (!fused) throw std::invalid_argument("network: this stage takes a target matrix");
        } else {
            if (fused) throw std::invalid_argument("network: the softmax stage takes class labels");
        }
    }

    // The stage's checks on all of X's rows at once, before training changes anything.
    template <typename Targets>
    void check_targets(const utils::Matrix<T>& X, const Targets& y) const {
        check_kind(y);
        if constexpr (detail::is_labels<Targets>::value) {
            utils::Matrix<T> shape;  // only its shape is read
            shape.rows = X.rows;
            shape.cols = output_width(X);
            detail::check_batch(shape, y);
        } else {
            const utils::Matrix<T> shape(X.rows, output_width(X));
            detail::check_targets(shape, y, std::holds_alternative<loss_binary_crossentropy<T>>(stage));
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

    // binary_accuracy for the binary stage, NaN for the squared and absolute errors.
    double target_accuracy(const utils::Matrix<T>& p, const utils::Matrix<T>& y) const {
        if (std::holds_alternative<loss_binary_crossentropy<T>>(stage)) return binary_accuracy(p, y);
        return std::nan("");
    }

    // The latest batch's accuracy times its rows: the count of rows (or of outputs, over k)
    // right, exact in double.
    template <typename Targets>
    double batch_right(const Targets& y) const {
        const auto rows = static_cast<double>(output().rows);
        if constexpr (detail::is_labels<Targets>::value) return std::round(accuracy(output(), y) * rows);
        else return target_accuracy(output(), y) * rows;
    }

    // The stage on the last layer's output: the fused softmax stage keeps its probabilities
    // and differentiates from them; a loss measures the output where it lies. A stage that
    // does not take these targets is never run (check_kind refused the pairing).
    template <typename Stage, typename Targets>
    static T stage_forward(Stage& s, const utils::Matrix<T>& in, const Targets& y) {
        if constexpr (std::is_same_v<Stage, softmax_stage> != detail::is_labels<Targets>::value)
            return T(0);
        else if constexpr (std::is_same_v<Stage, softmax_stage>)
            return s.forward(in, y);
        else
            return s.calculate(in, y);
    }
    template <typename Stage, typename Targets>
    const utils::Matrix<T>& stage_backward(Stage& s, const Targets& y) {
        if constexpr (std::is_same_v<Stage, softmax_stage> != detail::is_labels<Targets>::value)
            return s.dinputs;
        else if constexpr (std::is_same_v<Stage, softmax_stage>)
            s.backward(s.output, y);
        else
            s.backward(output(), y);
        return s.dinputs;
    }
};

// The output stages relu_network builds, with the layer it puts before each.
enum class output_kind {
    softmax_crossentropy,  // class labels; the scores go straight to the fused stage
    binary_crossentropy,   // targets in [0, 1]; a sigmoid first
    squared_error,         // any finite targets; a linear output first
    absolute_error,        // the same
};

// widths {n0, n1, ..., nk}, k >= 1: dense n0 -> n1, ReLU, dense n1 -> n2, ..., dense n(k-1) -> nk,
// then the layer and the stage that `kind` names; each dense layer draws its weights from
// utils::rng() in turn, as its constructor does with `init`. Throws invalid_argument
// "network: need at least two widths" before any draw.
template <typename T>
network<T> relu_network(const std::vector<std::uint64_t>& widths,
                        output_kind kind = output_kind::softmax_crossentropy,
                        initialization init = initialization::uniform) {
    if (widths.size() < 2) throw std::invalid_argument("network: need at least two widths");
    std::vector<layer<T>> layers;
    for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
        if (i != 0) layers.emplace_back(activation_relu<T>());
        layers.emplace_back(dense_layer<T>(widths[i], widths[i + 1], 0, 0, 0, 0, init));
    }
    switch (kind) {
        case output_kind::binary_crossentropy:
            layers.emplace_back(activation_sigmoid<T>());
            return network<T>(std::move(layers), loss_binary_crossentropy<T>());
        case output_kind::squared_error:
            layers.emplace_back(activation_linear<T>());
            return network<T>(std::move(layers), loss_mean_squared_error<T>());
        case output_kind::absolute_error:
            layers.emplace_back(activation_linear<T>());
            return network<T>(std::move(layers), loss_mean_absolute_error<T>());
        default:
            return network<T>(std::move(layers), activation_softmax_loss_categorical_crossentropy<T>());
    }
}

}  // namespace neural_networks
