#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
#include "nn/reduction.hpp"
#include "nn/training_threads.hpp"

// Any sequence of layers and an output stage, as one value: the layers are a std::variant of the
// layer types, each called through std::visit, so a layer stays the small class it is and owns
// its passes. The network only composes them: every layer's forward in order, the stage, then
// every backward in reverse, each into the layer's own buffers, so that an epoch in steady state
// allocates nothing. Where two neighbouring layers have a fused pass (nn/fused_passes.hpp) the
// network takes it, and the bits and the fields are those of the two passes. Mini-batch
// training, with an optional shuffle of the rows, and inference (predict, evaluate) on a const
// network sit on top.
//
// A batch of more than chunk_rows rows is the batch's chunks (nn/reduction.hpp): each chunk's
// rows through every layer's forward and backward as the layers by hand on that chunk would run
// them, except that the stage's gradient divides by the batch's rows, not the chunk's; the
// chunks' weight and bias gradients and their loss and accuracy sums combined by the chunk tree;
// the penalties' gradients added once, to the tree's total. forward and backward over a whole
// batch give those bits (every pass but the sums over rows works row by row); train() runs the
// chunks on lanes, one thread each, each lane a replica of the layers' buffers reading the
// network's weights, and across the ranks of a communicator. Dropout draws the whole batch's
// masks, layer by layer in row-major order, on the calling thread before any chunk runs, so the
// masks are those of one pass over the batch whatever the threads or ranks.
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
//
// ranks: the processes training this one model together (nn/communicator.hpp), null for this
// process alone. Every rank passes the same data, the same plan and an engine in the same state,
// and a network and optimizer in the same state; each runs split_chunks(chunks, size, rank) of
// every batch's chunks, the ranks combine their trees (chunk_tree::combine_ranks), and every
// rank takes the same step on the same gradients, so the weights stay the same on every rank,
// and on_epoch sees the same record on every rank. The bits are those of one process.
//
// A run continued where another stopped passes first_epoch (the records' numbering goes on from
// it) and order, the rows' order that run's shuffles left (shuffle_rows over it, epoch by
// epoch, from 0 .. N-1), which train() then carries on and leaves as its own last epoch's.
struct training {
    std::uint64_t epochs = 1;
    std::uint64_t batch_size = 32;
    std::mt19937* shuffle = nullptr;
    communicator* ranks = nullptr;
    std::uint64_t first_epoch = 1;
    std::vector<std::uint64_t>* order = nullptr;
    // When set, called after each batch's step with the epoch, the rows of it done so far and
    // the sum of their data losses (each batch's mean times its rows): for a progress display.
    std::function<void(std::uint64_t, std::uint64_t, double)> on_batch = nullptr;
};

namespace detail {

template <typename Targets>
struct is_labels : std::false_type {};
template <typename L>
struct is_labels<utils::Vector<L>> : std::true_type {};

// A member that a copy of its owner leaves behind: the copy starts with a fresh one.
template <typename V>
struct not_copied {
    V value;
    not_copied() = default;
    not_copied(const not_copied&) {}
    not_copied(not_copied&&) noexcept {}
    not_copied& operator=(const not_copied&) { return *this; }
    not_copied& operator=(not_copied&&) noexcept { return *this; }
};

// Whether an optimizer takes step(split) (nn/optimizers.hpp), asked with a split that is never
// called.
struct any_split {
    template <typename F>
    void operator()(std::size_t, F&&) const {}
};
template <typename Optimizer, typename = void>
struct splits_steps : std::false_type {};
template <typename Optimizer>
struct splits_steps<Optimizer,
                    std::void_t<decltype(std::declval<Optimizer&>().step(any_split()))>>
    : std::true_type {};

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
    // 0: the work decides (training_threads): a batch of several chunks takes as many lanes as
    // its chunks and their size pay for, a batch of one chunk shares each product among the
    // threads its size pays for, both at most omp_get_max_threads(); N > 0: N lanes (at most one
    // per chunk), or every product shared among N threads. Any count gives the same bits.
    int threads = 0;
    // The latest forward's data loss (the stage's, or over several chunks the tree's sum of the
    // chunks' losses divided by the batch's rows, in double and rounded once to T) and the sum
    // of the layers' regularization.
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
    // layer's output (0 x 0 before any forward). train() leaves it at its last batch of one
    // chunk; the batches of several chunks run on the lanes' buffers, not the network's.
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
    // takes a target matrix" before anything runs, then what the layers and the stage throw
    // (given detail::labels_checked, by train, the stage does not walk the labels again).
    template <typename Targets, typename... Checked>
    T forward(const utils::Matrix<T>& X, const Targets& y, Checked... checked) {
        check_kind(y);
        share_threads();
        const utils::Matrix<T>* in = &X;
        if (layers.empty()) {  // the stage alone, on a copy kept for output() and backward
            detail::copy_into(X, last_input_);
            in = &last_input_;
        }
        in = &forward_layers(layers, *in, [](std::size_t, dropout_layer<T>& d,
                                             const utils::Matrix<T>& input) { d.forward(input); });
        const bool chunked = chunk_count(X.rows) > 1;
        data_loss = std::visit(
            [&](auto& s) { return stage_forward(s, *in, y, !chunked, checked...); }, stage);
        if (chunked)
            data_loss = chunked_mean(loss_tree_, X.rows, [&](std::uint64_t first, std::uint64_t rows) {
                return stage_loss_sum(stage, *in, y, first, rows);
            });
        regularization_loss = regularization();
        return data_loss + regularization_loss;
    }

    // After forward with the same y: the stage's backward, then every layer's in reverse down to
    // the first dense layer (the layers before it hold nothing to train).
    template <typename Targets, typename... Checked>
    void backward(const Targets& y, Checked... checked) {
        check_kind(y);
        share_threads();
        const utils::Matrix<T>* d = &std::visit(
            [&](auto& s) -> const utils::Matrix<T>& { return stage_backward(s, y, checked...); },
            stage);
        backward_layers(layers, *d);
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
    // they are. The data loss is forward's for the same rows (over several chunks, the chunk
    // tree's). Throws the stage's messages.
    template <typename Targets>
    evaluation evaluate(const utils::Matrix<T>& X, const Targets& y) const {
        check_kind(y);
        const utils::Matrix<T> p = predict(X);
        evaluation e{0, static_cast<double>(regularization()), 0};
        T loss;
        if constexpr (detail::is_labels<Targets>::value) {
            loss = loss_categorical_crossentropy<T>().calculate(p, y);
            e.accuracy = accuracy(p, y);
        } else {
            loss = std::visit(
                [&](const auto& s) -> T {
                    if constexpr (std::is_same_v<std::decay_t<decltype(s)>, softmax_stage>) return 0;
                    else return s.calculate(p, y);
                },
                stage);
            e.accuracy = target_accuracy(p, y);
        }
        if (chunk_count(X.rows) > 1) {
            chunk_tree<T> tree(0);
            loss = chunked_mean(tree, X.rows, [&](std::uint64_t first, std::uint64_t rows) -> T {
                if constexpr (detail::is_labels<Targets>::value)
                    return detail::loss_sum(p, y, first, rows);
                else
                    return stage_loss_sum(stage, p, y, first, rows);
            });
        }
        e.data_loss = static_cast<double>(loss);
        return e;
    }

    // plan.epochs epochs over X (N x inputs) and y, in batches of plan.batch_size rows, one
    // optimizer step per batch; on_epoch(const epoch_record&) after every epoch (returning false,
    // if it returns bool, stops training). A batch of one chunk runs through the network's own
    // layers (forward, backward); one of several, or any batch with plan.ranks, runs its chunks
    // on the lanes. Throws invalid_argument before anything changes: "network: batch size must
    // be at least 1", "network: the order is not one index per row", then the stage's messages
    // for X and y as a whole.
    template <typename Targets, typename Optimizer, typename Callback>
    void train(Optimizer& optimizer, const utils::Matrix<T>& X, const Targets& y,
               const training& plan, Callback&& on_epoch) {
        check_plan(X, y, plan);
        const std::uint64_t n = X.rows;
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
                right += train_batch(X, y, plan, order, start, rows, batch_X, batch_y);
                const auto weight = static_cast<double>(rows);
                r.data_loss += static_cast<double>(data_loss) * weight;
                r.regularization_loss += static_cast<double>(regularization_loss) * weight;
                step(optimizer);
                if (plan.on_batch) plan.on_batch(epoch, start + rows, r.data_loss);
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

    // train()'s refusals, before anything changes: the plan's, then the stage's for X and y.
    template <typename Targets>
    void check_plan(const utils::Matrix<T>& X, const Targets& y, const training& plan) const {
        if (plan.batch_size == 0) throw std::invalid_argument("network: batch size must be at least 1");
        const std::uint64_t n = X.rows;
        const auto outside = [&](std::uint64_t i) { return i >= n; };
        if (plan.order != nullptr &&
            (plan.order->size() != n ||
             std::any_of(plan.order->begin(), plan.order->end(), outside)))
            throw std::invalid_argument("network: the order is not one index per row");
        check_targets(X, y);
    }

    // The forward and backward of one batch, rows order[start, start + rows), before its step:
    // on the lanes (train_chunks), or through the network's own layers on the rows gathered
    // into batch_X and batch_y (X and y themselves for the full batch without a shuffle) -> the
    // rows right (as batch_right).
    template <typename Targets>
    double train_batch(const utils::Matrix<T>& X, const Targets& y, const training& plan,
                       const std::vector<std::uint64_t>& order, std::uint64_t start,
                       std::uint64_t rows, utils::Matrix<T>& batch_X, Targets& batch_y) {
        if (plan.ranks != nullptr || on_lanes(rows))
            return train_chunks(X, y, order, start, rows, plan.ranks);
        const bool whole = plan.batch_size >= X.rows && plan.shuffle == nullptr;
        if (!whole) {
            gather(X, order, start, rows, batch_X);
            gather(y, order, start, rows, batch_y);
            // start + rows <= X.rows: the next batch's rows, as many as this one's at most.
            ask_for_rows(X, order, start + rows, std::min(rows, X.rows - (start + rows)));
        }
        const utils::Matrix<T>& bx = whole ? X : batch_X;
        const Targets& by = whole ? y : batch_y;
        // train checked every label once for the run.
        forward(bx, by, detail::labels_checked);
        const double right = batch_right(output(), by, detail::labels_checked);
        backward(by, detail::labels_checked);
        return right;
    }

    // One thread's replica of the layers and the stage, the rows of its chunk and its part of
    // the batch's tree: what it needs to run any chunk of a batch alone. Its buffers keep their
    // stores from batch to batch.
    struct lane {
        std::vector<layer<T>> layers;
        output_stage<T> stage;
        utils::Matrix<T> X, targets;
        utils::Vector<std::uint64_t> labels;  // a checked class index is exact in 64 bits
        chunk_tree<T> tree{0};
        std::vector<gradient_part<T>> parts;  // the replicas' gradients, as the tree reads them
        bool warm = false;                    // its buffers have a chunk's shapes
    };

    utils::Matrix<T> last_input_;  // a copy of X when there is no layer
    chunk_tree<T> loss_tree_{0};   // forward's chunks' losses, over several
    chunk_tree<T> tree_{0};        // the batch's tree: this rank's nodes, then the ranks'
    detail::not_copied<unit_tree<T>> units_;  // this rank's chunks as the units lanes claim
    detail::not_copied<std::vector<lane>> lanes_;
    detail::not_copied<lane_governor> governor_;  // the default count's check, batch by batch

    // The one place a fusion is chosen: a dense layer at i and the ReLU after it take
    // forward_dense_relu, and backward_relu_dense on the way back.
    static bool fused_at(const std::vector<layer<T>>& ls, std::size_t i) {
        return i + 1 < ls.size() && std::holds_alternative<dense_layer<T>>(ls[i]) &&
               std::holds_alternative<activation_relu<T>>(ls[i + 1]);
    }

    // X through every layer of ls in order -> the last one's output (X itself for none); a
    // dropout layer at i runs dropout(i, layer, input), which draws or applies its mask.
    template <typename Dropout>
    static const utils::Matrix<T>& forward_layers(std::vector<layer<T>>& ls,
                                                  const utils::Matrix<T>& X, Dropout&& dropout) {
        const utils::Matrix<T>* in = &X;
        for (std::size_t i = 0; i < ls.size(); ++i) {
            if (fused_at(ls, i)) {
                forward_dense_relu(std::get<dense_layer<T>>(ls[i]),
                                   std::get<activation_relu<T>>(ls[i + 1]), *in);
                in = &output_of(ls[++i]);
                continue;
            }
            std::visit([&](auto& each) {
                if constexpr (std::is_same_v<std::decay_t<decltype(each)>, dropout_layer<T>>)
                    dropout(i, each, *in);
                else
                    each.forward(*in);
                in = &each.output;
            }, ls[i]);
        }
        return *in;
    }

    // The stage's gradient d back through ls in reverse, down to the first dense layer.
    static void backward_layers(std::vector<layer<T>>& ls, const utils::Matrix<T>& gradient) {
        const utils::Matrix<T>* d = &gradient;
        const std::size_t first = first_dense(ls);
        for (std::size_t i = ls.size(); i-- > first;) {
            if (i > first && fused_at(ls, i - 1)) {
                backward_relu_dense(std::get<activation_relu<T>>(ls[i]),
                                    std::get<dense_layer<T>>(ls[i - 1]), *d);
                d = &std::get<dense_layer<T>>(ls[--i]).dinputs;
                continue;
            }
            std::visit([&](auto& each) { each.backward(*d); d = &each.dinputs; }, ls[i]);
        }
    }

    // The network's thread share, handed to every layer that shares products.
    void share_threads() {
        for (layer<T>& l : layers)
            std::visit([&](auto& each) {
                if constexpr (detail::shares_threads<std::decay_t<decltype(each)>>::value)
                    each.threads = threads;
            }, l);
    }

    static std::size_t first_dense(const std::vector<layer<T>>& ls) {
        for (std::size_t i = 0; i < ls.size(); ++i)
            if (std::holds_alternative<dense_layer<T>>(ls[i])) return i;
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

    // Rows order[start, start + rows) of m asked for from memory, line by line, without
    // waiting: the next batch's, scattered over a table far larger than the caches, arrive
    // while this batch runs.
    static void ask_for_rows(const utils::Matrix<T>& m, const std::vector<std::uint64_t>& order,
                             std::uint64_t start, std::uint64_t rows) {
        const std::uint64_t bytes = m.cols * sizeof(T);
        for (std::uint64_t i = 0; i < rows; ++i) {
            const T* first = m.data.data() + order[start + i] * m.cols;
            const auto* row = reinterpret_cast<const char*>(first);
            for (std::uint64_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b, 0, 2);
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
    template <typename L, typename O>
    static void gather(const utils::Vector<L>& y, const std::vector<std::uint64_t>& order,
                       std::uint64_t start, std::uint64_t rows, utils::Vector<O>& out) {
        out.resize(rows);
        for (std::uint64_t i = 0; i < rows; ++i) out.data[i] = static_cast<O>(y.data[order[start + i]]);
    }

    // binary_accuracy for the binary stage, NaN for the squared and absolute errors.
    double target_accuracy(const utils::Matrix<T>& p, const utils::Matrix<T>& y) const {
        if (std::holds_alternative<loss_binary_crossentropy<T>>(stage)) return binary_accuracy(p, y);
        return std::nan("");
    }

    // A batch's accuracy times its rows, from its output p: the count of rows (or of outputs,
    // over k) right, exact in double.
    template <typename Targets, typename... Checked>
    double batch_right(const utils::Matrix<T>& p, const Targets& y, Checked... checked) const {
        const auto rows = static_cast<double>(p.rows);
        if constexpr (detail::is_labels<Targets>::value)
            return std::round(accuracy(p, y, checked...) * rows);
        else return target_accuracy(p, y) * rows;
    }

    // The stage on the last layer's output: the fused softmax stage keeps its probabilities
    // and differentiates from them; a loss measures the output where it lies. A stage that
    // does not take these targets is never run (check_kind refused the pairing). The gradient
    // divides by batch_rows.
    // Without `loss` the fused stage computes its output alone (the caller sums the losses by
    // chunks) and returns 0.
    template <typename Stage, typename Targets, typename... Checked>
    static T stage_forward(Stage& s, const utils::Matrix<T>& in, const Targets& y, bool loss,
                           Checked... checked) {
        if constexpr (std::is_same_v<Stage, softmax_stage> != detail::is_labels<Targets>::value) {
            return T(0);
        } else if constexpr (std::is_same_v<Stage, softmax_stage>) {
            if (loss) return s.forward(in, y, checked...);
            s.forward_output(in, y, checked...);
            return T(0);
        } else {
            return s.calculate(in, y);
        }
    }
    template <typename Stage, typename Targets, typename... Checked>
    static const utils::Matrix<T>& stage_backward(Stage& s, const utils::Matrix<T>& in,
                                                  const Targets& y, std::uint64_t batch_rows,
                                                  Checked... checked) {
        if constexpr (std::is_same_v<Stage, softmax_stage> != detail::is_labels<Targets>::value)
            return s.dinputs;
        else if constexpr (std::is_same_v<Stage, softmax_stage>)
            s.backward(s.output, y, batch_rows, checked...);
        else
            s.backward(in, y, batch_rows);
        return s.dinputs;
    }
    template <typename Stage, typename Targets, typename... Checked>
    const utils::Matrix<T>& stage_backward(Stage& s, const Targets& y, Checked... checked) {
        return stage_backward(s, output(), y, output().rows, checked...);
    }
    // The sum of the stage's per-row losses over rows [first, first + rows) of its latest
    // forward on `in`.
    template <typename Targets>
    static T stage_loss_sum(const output_stage<T>& stage, const utils::Matrix<T>& in,
                            const Targets& y, std::uint64_t first, std::uint64_t rows) {
        return std::visit([&](const auto& s) -> T {
            using Stage = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<Stage, softmax_stage> != detail::is_labels<Targets>::value)
                return T(0);
            else if constexpr (std::is_same_v<Stage, softmax_stage>)
                return s.loss_sum(y, first, rows);
            else
                return s.loss_sum(in, y, first, rows);
        }, stage);
    }

    // The mean loss of `rows` rows over their chunks: each chunk's loss sum (sum_of(first,
    // rows)) in T, the tree's total over them in double, divided by the rows and rounded once to
    // T. With one chunk, the stage's own mean to the bit.
    template <typename Sum>
    static T chunked_mean(chunk_tree<T>& tree, std::uint64_t rows, Sum&& sum_of) {
        const std::size_t chunks = chunk_count(rows);
        tree.reset(chunks, 0);
        for (std::size_t c = 0; c < chunks; ++c) {
            const chunk_range part = chunk_rows_of(rows, c);
            const T sum = sum_of(part.first, part.last - part.first);
            tree.push({c, c + 1}, nullptr, static_cast<double>(sum), 0);
        }
        return static_cast<T>(tree.total().loss / static_cast<double>(rows));
    }

    // The optimizer's step; one that takes step(split) has its values shared among the lanes
    // their count pays for, in blocks of 4 Ki values.
    template <typename Optimizer>
    void step(Optimizer& optimizer) const {
        if constexpr (detail::splits_steps<Optimizer>::value) {
            const int paid = step_threads(gradient_size(), threads);
            const int lanes = threads > 0 ? paid : governor_.value.lanes(paid);
            optimizer.step([&](std::size_t n, const auto& update) {
                split_on_lanes(lanes, n, std::size_t(1) << 12, update);
            });
        } else {
            optimizer.step();
        }
    }

    // ---- the lanes ----

    // Whether a batch of `rows` rows runs on the lanes: when it has several chunks, unless one
    // lane would take them all and the whole batch's buffers fit in a few MiB of cache (the
    // network's own passes over the batch, which give the same bits, are then faster: digits'
    // full batch of 1,437 x 64 -> 64 -> 10 by 8 %); a batch far larger runs faster chunk by chunk
    // on one lane too (Fashion-MNIST's full batch, 1.7 times), its chunks staying in cache.
    bool on_lanes(std::uint64_t rows) const {
        const std::size_t chunks = chunk_count(rows);
        if (chunks <= 1) return false;
        if (lane_threads(chunks, chunk_multiply_adds(), threads) > 1) return true;
        std::uint64_t widths = 0;
        for (const layer<T>& l : layers)
            if (auto* dense = std::get_if<dense_layer<T>>(&l))
                widths += dense->weights.rows + 2 * dense->weights.cols;
        return rows * widths * sizeof(T) > (std::uint64_t(4) << 20);
    }

    // Every parameter's count, weights then biases of each dense layer: the tree's node.
    std::size_t gradient_size() const {
        std::size_t size = 0;
        for (const layer<T>& l : layers)
            if (auto* dense = std::get_if<dense_layer<T>>(&l))
                size += dense->weights.data.size() + dense->biases.data.size();
        return size;
    }

    // The multiply-adds of one full chunk's passes: forward, the weight gradients and the input
    // gradients of each dense layer.
    std::uint64_t chunk_multiply_adds() const {
        std::uint64_t per_row = 0;
        for (const layer<T>& l : layers)
            if (auto* dense = std::get_if<dense_layer<T>>(&l))
                per_row += 3 * dense->weights.rows * dense->weights.cols;
        return per_row * chunk_rows;
    }

    // `count` lanes whose replicas follow the network's layers as they are now: a lane of
    // another shape is built again, one of this shape only pointed at these layers.
    void prepare_lanes(std::size_t count) {
        std::vector<lane>& all = lanes_.value;
        if (all.size() < count) all.resize(count);
        const std::size_t size = gradient_size();
        for (lane& l : all) {
            bool same = l.layers.size() == layers.size() && l.stage.index() == stage.index();
            for (std::size_t i = 0; same && i < layers.size(); ++i)
                same = l.layers[i].index() == layers[i].index();
            if (!same) {
                l.warm = false;
                l.layers.clear();
                for (const layer<T>& each : layers) l.layers.push_back(replica_of(each));
                l.stage = std::visit([](const auto& s) { return output_stage<T>(std::decay_t<decltype(s)>()); }, stage);
            }
            for (std::size_t i = 0; i < layers.size(); ++i)
                if (auto* dense = std::get_if<dense_layer<T>>(&layers[i]))
                    std::get<dense_layer<T>>(l.layers[i]).follow(*dense);
            if (l.tree.gradient_size() != size) l.tree = chunk_tree<T>(size);
        }
        if (tree_.gradient_size() != size) tree_ = chunk_tree<T>(size);
        if (units_.value.gradient_size() != size) units_.value = unit_tree<T>(size);
    }

    // Lanes that have not run yet run one chunk each (dry_run(lane), its result dropped), every
    // lane on the thread that will run it, so that in steady state no lane and no thread of
    // the pool allocates: the buffers take a chunk's shapes once, whichever lanes claim work.
    template <typename Run>
    void warm_lanes(int wanted, std::size_t chunks, Run&& dry_run) {
        bool cold = false;
        for (int l = 0; l < wanted; ++l) cold = cold || !lanes_.value[static_cast<std::size_t>(l)].warm;
        if (!cold || units_.value.unit_count() == 0) return;
        lane_pool::shared().run(wanted, [&](int l) {
            lane& mine = lanes_.value[static_cast<std::size_t>(l)];
            mine.tree.reset(chunks, units_.value.unit(0).first);
            dry_run(mine);
            mine.warm = true;
        }, true);
    }

    // A lane's copy of a layer: a dense layer's replica, a dropout layer of the same rate (it
    // applies the network's masks), any other layer fresh (the activations hold only buffers).
    static layer<T> replica_of(const layer<T>& l) {
        return std::visit([](const auto& each) -> layer<T> {
            using Layer = std::decay_t<decltype(each)>;
            if constexpr (std::is_same_v<Layer, dense_layer<T>>) return each.replica();
            else if constexpr (std::is_same_v<Layer, dropout_layer<T>>) return Layer(each.rate);
            else return Layer();
        }, l);
    }

    // Every dropout layer's mask for a batch of `rows` rows, layer by layer, as forward on the
    // whole batch would draw them; `cols` is the inputs' width.
    void draw_masks(std::uint64_t cols, std::uint64_t rows) {
        for (layer<T>& l : layers) {
            if (auto* dense = std::get_if<dense_layer<T>>(&l)) cols = dense->weights.cols;
            if (auto* dropout = std::get_if<dropout_layer<T>>(&l)) dropout->draw_mask(rows, cols);
        }
    }

    // One batch of `rows` rows, order[start, start + rows), over its chunks: this rank's range
    // of them split among the lanes, each lane's tree pushed in lane order into the batch's, the
    // ranks' trees combined; the total's gradients into the dense layers with their penalties,
    // data_loss and regularization_loss as forward sets them -> the rows right (as batch_right).
    template <typename Targets>
    double train_chunks(const utils::Matrix<T>& X, const Targets& y,
                        const std::vector<std::uint64_t>& order, std::uint64_t start,
                        std::uint64_t rows, communicator* ranks) {
        const std::size_t chunks = chunk_count(rows);
        const chunk_range own =
            ranks == nullptr ? chunk_range{0, chunks}
                             : split_chunks(chunks, static_cast<std::size_t>(ranks->size()),
                                            static_cast<std::size_t>(ranks->rank()));
        const int paid = lane_threads(own.last - own.first, chunk_multiply_adds(), threads);
        const int wanted = threads > 0 ? paid : governor_.value.lanes(paid);
        prepare_lanes(static_cast<std::size_t>(paid));
        draw_masks(X.cols, rows);
        // Four units per lane: a lane that runs late or slow leaves at most about a quarter of
        // its share to the others; one lane takes one unit per node of the range.
        units_.value.plan(chunks, own, wanted > 1 ? 4 * static_cast<std::size_t>(wanted) : 1);
        warm_lanes(paid, chunks, [&](lane& l) { run_chunk(l, X, y, order, start, rows, own.first); });
        run_units(wanted, X, y, order, start, rows);
        // One process's whole batch is one node, already added up; else the range's nodes go
        // through the batch's tree to the ranks.
        const chunk_sums<T>* total = ranks == nullptr ? units_.value.single_root() : nullptr;
        if (total == nullptr) {
            tree_.reset(chunks, own.first);
            units_.value.push_roots_into(tree_);
            if (ranks != nullptr) tree_.combine_ranks(*ranks);
            total = &tree_.total();
        }
        take_gradients(total->gradients);
        data_loss = static_cast<T>(total->loss / static_cast<double>(rows));
        regularization_loss = regularization();
        return total->correct;
    }

    // The planned units of a batch of `rows` rows from order[start], claimed in turn by
    // `wanted` lanes: each unit's chunks run on the claiming lane's replicas and tree, whose
    // root becomes the unit's sums. Under the default thread count the governor is told how
    // long the lanes took, in all and on their own threads.
    template <typename Targets>
    void run_units(int wanted, const utils::Matrix<T>& X, const Targets& y,
                   const std::vector<std::uint64_t>& order, std::uint64_t start,
                   std::uint64_t rows) {
        const std::size_t chunks = chunk_count(rows);
        std::atomic<std::size_t> next{0};
        std::atomic<std::int64_t> lane_nanoseconds{0};
        const auto began = std::chrono::steady_clock::now();
        lane_pool::shared().run(wanted, [&](int l) {
            const double lane_start = thread_seconds();
            lane& mine = lanes_.value[static_cast<std::size_t>(l)];
            mine.tree.reserve(units_.value.largest_unit());
            for (std::size_t u; (u = next.fetch_add(1)) < units_.value.unit_count();) {
                const chunk_range unit = units_.value.unit(u);
                mine.tree.reset(chunks, unit.first);
                for (std::size_t c = unit.first; c < unit.last; ++c)
                    run_chunk(mine, X, y, order, start, rows, c);
                mine.tree.take_root(units_.value.sums(u));
                units_.value.finish(u);
            }
            lane_nanoseconds += static_cast<std::int64_t>(1e9 * (thread_seconds() - lane_start));
        });
        if (threads == 0)
            governor_.value.record(
                wanted,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                1e-9 * static_cast<double>(lane_nanoseconds.load()));
    }

    // Chunk c of a batch of batch_rows rows from order[start]: its rows and targets gathered
    // into the lane, then run_chunk_on.
    template <typename Targets>
    void run_chunk(lane& l, const utils::Matrix<T>& X, const Targets& y,
                   const std::vector<std::uint64_t>& order, std::uint64_t start,
                   std::uint64_t batch_rows, std::size_t c) const {
        const chunk_range rows = chunk_rows_of(batch_rows, c);
        gather(X, order, start + rows.first, rows.last - rows.first, l.X);
        if constexpr (detail::is_labels<Targets>::value) {
            gather(y, order, start + rows.first, rows.last - rows.first, l.labels);
            run_chunk_on(l, l.labels, rows, batch_rows, c);
        } else {
            gather(y, order, start + rows.first, rows.last - rows.first, l.targets);
            run_chunk_on(l, l.targets, rows, batch_rows, c);
        }
    }

    // The lane's rows through its replicas with the network's dropout masks, its stage (the
    // gradient divided by the batch's rows) and back; its gradients, loss sum and rows right
    // pushed into the lane's tree as leaf c. Reads the network's layers, changes only the lane.
    template <typename Targets>
    void run_chunk_on(lane& l, const Targets& y, chunk_range rows, std::uint64_t batch_rows,
                      std::size_t c) const {
        const std::uint64_t count = rows.last - rows.first;
        const utils::Matrix<T>& out = forward_layers(
            l.layers, l.X, [&](std::size_t i, dropout_layer<T>& d, const utils::Matrix<T>& in) {
                const utils::Matrix<T>& mask = std::get<dropout_layer<T>>(layers[i]).mask;
                d.mask.resize(count, mask.cols);
                std::copy_n(mask.data.begin() + static_cast<std::ptrdiff_t>(rows.first * mask.cols),
                            count * mask.cols, d.mask.data.begin());
                d.forward_masked(in);
            });
        // train checked every label once for the run.
        std::visit([&](auto& s) { stage_forward(s, out, y, false, detail::labels_checked); },
                   l.stage);
        const double loss = static_cast<double>(stage_loss_sum(l.stage, out, y, 0, count));
        const auto* fused = std::get_if<softmax_stage>(&l.stage);
        const double right =
            batch_right(fused != nullptr ? fused->output : out, y, detail::labels_checked);
        const utils::Matrix<T>& d = std::visit(
            [&](auto& s) -> const utils::Matrix<T>& {
                return stage_backward(s, out, y, batch_rows, detail::labels_checked);
            },
            l.stage);
        backward_layers(l.layers, d);
        l.parts.clear();
        for (layer<T>& each : l.layers)
            if (auto* dense = std::get_if<dense_layer<T>>(&each)) {
                l.parts.push_back({dense->dweights.data.data(), dense->dweights.data.size()});
                l.parts.push_back({dense->dbiases.data.data(), dense->dbiases.data.size()});
            }
        l.tree.push({c, c + 1}, l.parts, loss, right);
    }

    // The batch's reduced gradients (each dense layer's weights, then its biases) into the
    // layers' dweights and dbiases, then each layer's penalties: once per batch.
    void take_gradients(const std::vector<T>& total) {
        auto at = total.begin();
        for (layer<T>& l : layers) {
            auto* dense = std::get_if<dense_layer<T>>(&l);
            if (dense == nullptr) continue;
            dense->dweights.resize(dense->weights.rows, dense->weights.cols);
            dense->dbiases.resize(dense->biases.data.size());
            at = copy_part(at, dense->dweights.data);
            at = copy_part(at, dense->dbiases.data);
            dense->add_penalties();
        }
    }
    static typename std::vector<T>::const_iterator copy_part(
        typename std::vector<T>::const_iterator from, std::vector<T>& to) {
        std::copy_n(from, to.size(), to.begin());
        return from + static_cast<std::ptrdiff_t>(to.size());
    }
};

// FNV-1a over the bytes of every dense layer's weights, then its biases, in order: a cheap
// fingerprint of a network's parameters, for ranks that check they still train one model (any
// changed bit changes it, but for a collision of about one in 2^64).
template <typename T>
std::uint64_t weights_hash(const network<T>& net) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&](const std::vector<T>& values) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
        for (std::size_t i = 0; i < values.size() * sizeof(T); ++i)
            hash = (hash ^ bytes[i]) * 1099511628211ull;
    };
    for (const layer<T>& l : net.layers)
        if (auto* dense = std::get_if<dense_layer<T>>(&l)) {
            mix(dense->weights.data);
            mix(dense->biases.data);
        }
    return hash;
}

// The output stages relu_network builds, with the layer it puts before each. (A model file
// names its stage in io::output_kind; programs/build_network.hpp turns that into a stage, io/
// knowing no network.)
enum class output_kind {
    softmax_crossentropy,  // class labels; the scores go straight to the fused stage
    binary_crossentropy,   // targets in [0, 1]; a sigmoid first
    squared_error,         // any finite targets; a linear output first
    absolute_error,        // the same
};

namespace detail {

// The stage that `kind` names and the layer before it (none before the softmax stage); throws
// invalid_argument "network: unknown output kind" for a value outside the enum.
template <typename T>
std::pair<std::optional<layer<T>>, output_stage<T>> output_of_kind(output_kind kind) {
    switch (kind) {
        case output_kind::softmax_crossentropy:
            return {std::nullopt, activation_softmax_loss_categorical_crossentropy<T>()};
        case output_kind::binary_crossentropy:
            return {activation_sigmoid<T>(), loss_binary_crossentropy<T>()};
        case output_kind::squared_error:
            return {activation_linear<T>(), loss_mean_squared_error<T>()};
        case output_kind::absolute_error:
            return {activation_linear<T>(), loss_mean_absolute_error<T>()};
    }
    throw std::invalid_argument("network: unknown output kind");
}

}  // namespace detail

// widths {n0, n1, ..., nk}, k >= 1: dense n0 -> n1, ReLU, dense n1 -> n2, ..., dense n(k-1) -> nk,
// then the layer and the stage that `kind` names; each dense layer draws its weights from
// utils::rng() in turn, as its constructor does with `init`. Throws invalid_argument before any
// draw: "network: need at least two widths", then "network: unknown output kind".
template <typename T>
network<T> relu_network(const std::vector<std::uint64_t>& widths,
                        output_kind kind = output_kind::softmax_crossentropy,
                        initialization init = initialization::uniform) {
    if (widths.size() < 2) throw std::invalid_argument("network: need at least two widths");
    auto [last, stage] = detail::output_of_kind<T>(kind);
    std::vector<layer<T>> layers;
    for (std::size_t i = 0; i + 1 < widths.size(); ++i) {
        if (i != 0) layers.emplace_back(activation_relu<T>());
        layers.emplace_back(dense_layer<T>(widths[i], widths[i + 1], 0, 0, 0, 0, init));
    }
    if (last) layers.push_back(std::move(*last));
    return network<T>(std::move(layers), std::move(stage));
}

}  // namespace neural_networks
