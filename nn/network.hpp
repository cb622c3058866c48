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
#include "linalg/exp_log.hpp"
#include "linalg/float_in_double.hpp"
#include "linalg/matmul.hpp"
#include "linalg/transpose.hpp"
#include "nn/activations.hpp"
#include "nn/dense_layer.hpp"
#include "nn/dropout.hpp"
#include "nn/fused_passes.hpp"
#include "nn/loss.hpp"
#include "nn/optimizers.hpp"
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
using layer = std::variant<dense_layer<T>, activation_relu<T>, activation_sigmoid<T>,
                           activation_softmax<T>, activation_linear<T>, dropout_layer<T>>;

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

    // X (N x inputs) through every layer in training mode (dropout draws) and the targets through
    // the stage -> data loss + regularization loss, both also kept in their fields. X must stay
    // as it is until the backward that follows: the first layer reads it there where it lies.
    // Throws "network: the softmax stage takes class labels" or "network: this stage takes a
    // target matrix" before anything runs, then what the layers and the stage throw.
    template <typename Targets>
    T forward(const utils::Matrix<T>& X, const Targets& y) {
        check_kind(y);
        const utils::Matrix<T>* in = &X;
        if (layers.empty()) {  // the stage alone, on a copy kept for output() and backward
            last_input_.resize(X.rows, X.cols);
            std::copy(X.data.begin(), X.data.end(), last_input_.data.begin());
            in = &last_input_;
        }
        for (std::size_t i = 0; i < layers.size(); ++i) {
            // A dense layer and the ReLU after it take one pass for the bias add and the clamp.
            auto* dense = std::get_if<dense_layer<T>>(&layers[i]);
            auto* relu = i + 1 < layers.size() ? std::get_if<activation_relu<T>>(&layers[i + 1])
                                               : nullptr;
            if (dense != nullptr && relu != nullptr) {
                in = &forward_step(*dense, *relu, *in);
                ++i;
                continue;
            }
            std::visit([&](auto& each) { in = &forward_step(each, *in); }, layers[i]);
        }
        data_loss = std::visit([&](auto& s) { return stage_forward(s, *in, y); }, stage);
        input_ = &X;
        regularization_loss = regularization();
        return data_loss + regularization_loss;
    }

    // After forward with the same y: the stage's gradient, then every layer's backward in reverse
    // down to the first dense layer, which computes no dinputs (nothing reads them, and layers
    // before it hold nothing to train).
    template <typename Targets>
    void backward(const Targets& y) {
        check_kind(y);
        const utils::Matrix<T>* d =
            &std::visit([&](auto& s) -> const utils::Matrix<T>& { return stage_backward(s, y); },
                        stage);
        const std::size_t first = first_dense();
        for (std::size_t i = layers.size(); i-- > first;) {
            // A ReLU and the dense layer before it take one pass for the mask and the dense
            // layer's column sums.
            auto* relu = std::get_if<activation_relu<T>>(&layers[i]);
            auto* dense = relu != nullptr && i > first ? std::get_if<dense_layer<T>>(&layers[i - 1])
                                                       : nullptr;
            if (dense != nullptr) {
                --i;
                const utils::Matrix<T>& in = i == 0 ? *input_ : output_of(layers[i - 1]);
                d = &backward_step(*relu, *dense, in, *d, i == first);
                continue;
            }
            const utils::Matrix<T>& in = i == 0 ? *input_ : output_of(layers[i - 1]);
            std::visit([&](auto& each) { d = &backward_step(each, in, *d, i == first); },
                       layers[i]);
        }
    }

    // Inference: X (N x inputs) through every layer's evaluate (dropout passes its input on; a
    // dense layer's product takes the threads training would give it) and the softmax for the
    // softmax stage, without targets, draws or changes -> the network's output for X: class
    // probabilities, or the last layer's output.
    utils::Matrix<T> predict(const utils::Matrix<T>& X) const {
        utils::Matrix<T> values = X;
        for (const layer<T>& l : layers)
            values = std::visit([&](const auto& each) { return evaluate_step(each, std::move(values)); }, l);
        if (std::holds_alternative<softmax_stage>(stage))
            return activation_softmax<T>().evaluate(values);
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

    const utils::Matrix<T>* input_ = nullptr;  // the latest forward's X
    utils::Matrix<T> last_input_;              // a copy of X when there is no layer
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

    // A dense layer's evaluate with its product on the threads training would give it: the
    // layer's own evaluate takes matmul_auto's pick, which opens a region for every small
    // product. The same sums either way.
    utils::Matrix<T> evaluate_step(const dense_layer<T>& l, utils::Matrix<T> in) const {
        utils::Matrix<T> out;
        numerics::matmul_into(in, l.weights, out, threads_for(in.rows, in.cols, l.weights.cols));
        numerics::inplace_matadd_rowvec(out, l.biases);
        return out;
    }
    template <typename Layer>
    static utils::Matrix<T> evaluate_step(const Layer& l, utils::Matrix<T> in) {
        return l.evaluate(std::move(in));
    }

    // ---- the forward and backward of each layer, into its own fields ----

    // in (r x m) . weights (m x n) + biases -> output (r x n), as dense_layer::evaluate sums it.
    const utils::Matrix<T>& forward_step(dense_layer<T>& l, const utils::Matrix<T>& in) {
        numerics::matmul_into(in, l.weights, l.output, threads_for(in.rows, in.cols, l.weights.cols));
        numerics::inplace_matadd_rowvec(l.output, l.biases);
        return l.output;
    }

    // The same as forward_step(l, in), then the ReLU r on its output: the bias add and the
    // clamp in one pass (detail::bias_relu), with the bits of inplace_matadd_rowvec and
    // activation_relu::evaluate.
    const utils::Matrix<T>& forward_step(dense_layer<T>& l, activation_relu<T>& r,
                                         const utils::Matrix<T>& in) {
        numerics::matmul_into(in, l.weights, l.output, threads_for(in.rows, in.cols, l.weights.cols));
        if (l.biases.data.size() != l.output.cols)
            throw std::runtime_error("inplace_matadd_rowvec: dimension mismatch");
        r.output.resize(l.output.rows, l.output.cols);
        detail::bias_relu(l.output.data.data(), r.output.data.data(), l.biases.data.data(),
                          l.output.rows, l.output.cols);
        return r.output;
    }

    // dvalues (r x n) -> dweights = in^T . dvalues, dbiases = column sums, and unless first
    // dinputs = dvalues . weights^T, then the penalties, as dense_layer::backward forms each.
    const utils::Matrix<T>& backward_step(dense_layer<T>& l, const utils::Matrix<T>& in,
                                          const utils::Matrix<T>& dvalues, bool first) {
        check_backward(l, in, dvalues);
        l.dbiases.data.resize(dvalues.cols);
        detail::column_sums(dvalues.data.data(), l.dbiases.data.data(), dvalues.rows, dvalues.cols);
        return dense_products(l, in, dvalues, first);
    }

    // The ReLU r after the dense layer l, then l: r's mask and l's column sums in one pass
    // (detail::relu_mask_sums), with the bits of activation_relu::backward and the sums above.
    const utils::Matrix<T>& backward_step(activation_relu<T>& r, dense_layer<T>& l,
                                          const utils::Matrix<T>& in,
                                          const utils::Matrix<T>& dvalues, bool first) {
        if (dvalues.rows != r.output.rows || dvalues.cols != r.output.cols)
            throw std::runtime_error("activation_relu::backward: dimension mismatch");
        check_backward(l, in, dvalues);
        r.dinputs.resize(dvalues.rows, dvalues.cols);
        l.dbiases.data.resize(dvalues.cols);
        detail::relu_mask_sums(dvalues.data.data(), r.output.data.data(), r.dinputs.data.data(),
                               l.dbiases.data.data(), dvalues.rows, dvalues.cols);
        return dense_products(l, in, r.dinputs, first);
    }

    static void check_backward(const dense_layer<T>& l, const utils::Matrix<T>& in,
                               const utils::Matrix<T>& dvalues) {
        if (dvalues.rows != l.output.rows || dvalues.cols != l.output.cols ||
            l.output.cols != l.weights.cols || in.rows != l.output.rows ||
            in.cols != l.weights.rows || l.biases.data.size() != l.weights.cols)
            throw std::runtime_error("dense_layer::backward: dimension mismatch");
    }

    // The rest of a dense layer's backward once its dbiases hold the column sums: dweights,
    // dinputs unless first, the penalties.
    const utils::Matrix<T>& dense_products(dense_layer<T>& l, const utils::Matrix<T>& in,
                                           const utils::Matrix<T>& dvalues, bool first) {
        const int share = threads_for(in.rows, in.cols, l.weights.cols);
        numerics::matmul_transposed_a_into(in, dvalues, l.dweights, scratch_, scratch_product_, share);
        if (first)
            l.dinputs.resize(0, 0);
        else
            numerics::matmul_transposed_b_into(dvalues, l.weights, l.dinputs, scratch_, share);
        penalize(l.dweights.data, l.weights.data, l.weight_regularizer_l1, l.weight_regularizer_l2);
        penalize(l.dbiases.data, l.biases.data, l.bias_regularizer_l1, l.bias_regularizer_l2);
        return l.dinputs;
    }

    // g + l1 * sign(w), then g + (2 * l2) * w, each only for a factor that is not 0: the order
    // and roundings of dense_layer::backward's penalties (sign(0) = 0).
    static void penalize(std::vector<T>& gradients, const std::vector<T>& values, T l1, T l2) {
        if (l1 != T(0))
            for (std::size_t k = 0; k < gradients.size(); ++k) {
                const T w = values[k];
                gradients[k] = gradients[k] + l1 * (w > T(0) ? T(1) : (w < T(0) ? T(-1) : T(0)));
            }
        if (l2 != T(0)) {
            const T twice = T(2) * l2;
            for (std::size_t k = 0; k < gradients.size(); ++k)
                gradients[k] = gradients[k] + twice * values[k];
        }
    }

    // dvalues where the output is above 0, else +0, as activation_relu::backward.
    static const utils::Matrix<T>& backward_step(activation_relu<T>& l, const utils::Matrix<T>&,
                                                 const utils::Matrix<T>& dvalues, bool) {
        if (dvalues.rows != l.output.rows || dvalues.cols != l.output.cols)
            throw std::runtime_error("activation_relu::backward: dimension mismatch");
        l.dinputs.resize(dvalues.rows, dvalues.cols);
        for (std::size_t k = 0; k < dvalues.data.size(); ++k)
            l.dinputs.data[k] = l.output.data[k] > T(0) ? dvalues.data[k] : T(0);
        return l.dinputs;
    }

    // An activation that evaluates its input in place: the input is copied into the layer's own
    // output store, handed to evaluate and moved back, so no store is allocated.
    template <typename Layer>
    static const utils::Matrix<T>& evaluate_in_place(Layer& l, const utils::Matrix<T>& in) {
        l.output.resize(in.rows, in.cols);
        std::copy(in.data.begin(), in.data.end(), l.output.data.begin());
        l.output = l.evaluate(std::move(l.output));
        return l.output;
    }
    static const utils::Matrix<T>& forward_step(activation_relu<T>& l, const utils::Matrix<T>& in) {
        return evaluate_in_place(l, in);
    }
    static const utils::Matrix<T>& forward_step(activation_sigmoid<T>& l, const utils::Matrix<T>& in) {
        return evaluate_in_place(l, in);
    }
    static const utils::Matrix<T>& forward_step(activation_linear<T>& l, const utils::Matrix<T>& in) {
        return evaluate_in_place(l, in);
    }
    // Training mode: one draw per element from utils::rng().
    static const utils::Matrix<T>& forward_step(dropout_layer<T>& l, const utils::Matrix<T>& in) {
        l.forward(in, true);
        return l.output;
    }

    // Any other layer runs its own forward and backward.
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
    // division: inplace_exp and inplace_normalize_rows, the same bits), then the mean loss. The
    // stage's `activation` field is left as it was.
    template <typename Targets>
    static T stage_forward(softmax_stage& s, const utils::Matrix<T>& scores, const Targets& y) {
        if constexpr (detail::is_labels<Targets>::value) {
            detail::check_batch(scores, y);
            s.output.resize(scores.rows, scores.cols);
            const std::uint64_t cols = scores.cols;
            for (std::uint64_t i = 0; i < scores.rows; ++i) {
                const T* row = scores.data.data() + i * cols;
                T* p = s.output.data.data() + i * cols;
                T largest = cols != 0 ? row[0] : T(0);
                for (std::uint64_t j = 1; j < cols; ++j) largest = row[j] > largest ? row[j] : largest;
                for (std::uint64_t j = 0; j < cols; ++j) p[j] = row[j] - largest;
            }
            // exp with std::exp's bits, several lanes at a time; the divisions carried in
            // double, off the slow path for subnormal exponentials, with the bits of T's.
            numerics::inplace_exp(s.output.data.data(), s.output.data.size());
            numerics::inplace_normalize_rows(s.output.data.data(), s.output.rows, cols);
            return detail::mean_loss(s.output, y);
        } else {
            return T(0);  // check_kind refused this pairing
        }
    }
    // A target loss on the last layer's output.
    template <typename Loss, typename Targets>
    static T stage_forward(Loss& s, const utils::Matrix<T>& predictions, const Targets& y) {
        if constexpr (detail::is_labels<Targets>::value) return T(0);  // refused by check_kind
        else return s.calculate(predictions, y);
    }

    // (p - onehot(y)) / N into the stage's dinputs.
    template <typename Targets>
    const utils::Matrix<T>& stage_backward(softmax_stage& s, const Targets& y) {
        if constexpr (detail::is_labels<Targets>::value) {
            detail::check_batch(s.output, y);
            s.dinputs.resize(s.output.rows, s.output.cols);
            std::copy(s.output.data.begin(), s.output.data.end(), s.dinputs.data.begin());
            const auto n = static_cast<T>(s.output.rows);
            for (std::uint64_t i = 0; i < s.output.rows; ++i) {
                T& at_label = s.dinputs.data[i * s.output.cols + static_cast<std::uint64_t>(y.data[i])];
                at_label = at_label - T(1);
            }
            numerics::inplace_divide(s.dinputs.data.data(), s.dinputs.data.size(), n);
        }
        return s.dinputs;
    }
    template <typename Loss, typename Targets>
    const utils::Matrix<T>& stage_backward(Loss& s, const Targets& y) {
        if constexpr (!detail::is_labels<Targets>::value) s.backward(output(), y);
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
