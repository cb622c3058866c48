#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/matrix.hpp"
#include "linalg/exp_log.hpp"
#include "linalg/float_in_double.hpp"
#include "linalg/kernel_path.hpp"
#include "nn/activations.hpp"
#include "nn/buffers.hpp"

// The categorical cross-entropy loss over a batch of class probabilities, the softmax fused with
// it into one output stage, and the share of rows classified right. Labels are class indices in
// any arithmetic type (the dataset writes them as doubles). The binary cross-entropy and the
// squared and absolute errors take a target matrix shaped like the predictions instead. Every
// function here checks the batch and its labels or targets before it changes anything.
namespace neural_networks {

namespace detail {

// True when label names one of `classes` columns: whole, not negative, below the count. NaN and
// the infinities are none of these.
template <typename L>
bool is_class_index(L label, std::uint64_t classes) {
    if constexpr (std::is_floating_point_v<L>) {
        // Inside [0, classes) the conversion to an integer is defined, and it round-trips
        // exactly when the label is whole.
        const double value = static_cast<double>(label);
        return value >= 0 && value < static_cast<double>(classes) &&
               static_cast<double>(static_cast<std::uint64_t>(value)) == value;
    } else {
        if constexpr (std::is_signed_v<L>)
            if (label < 0) return false;
        return static_cast<std::uint64_t>(label) < classes;
    }
}

// How many of y[0, n) are whole numbers in [0, top), for top <= 2^52, counted without a branch
// per label so that the loop runs on vectors: a value v in [0, 2^52) is whole exactly when
// (v + 2^52) - 2^52 == v, since the sum rounds v to the nearest whole number and the
// difference is exact (-0 is whole, as it is for the conversion; NaN fails every comparison).
template <typename L>
[[gnu::always_inline]] inline std::uint64_t count_whole_below(const L* y, std::uint64_t n,
                                                              double top) {
    constexpr double big = 0x1p52;
    std::uint64_t whole = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const double value = static_cast<double>(y[i]);
        whole += (value >= 0) & (value < top) & ((value + big) - big == value);
    }
    return whole;
}
#if SPIRAL_X86
// GCC puts the comparisons' 64-bit masks on vectors from AVX2 on.
template <typename L>
__attribute__((target("avx2"))) std::uint64_t avx2_count_whole_below(const L* y, std::uint64_t n,
                                                                     double top) {
    return count_whole_below(y, n, top);
}
#endif

// Whether every label of y is_class_index for `classes`.
template <typename L>
bool all_class_indices(const utils::Vector<L>& y, std::uint64_t classes) {
    if constexpr (std::is_floating_point_v<L>) {
        const double top = static_cast<double>(classes);
        if (top <= 0x1p52) {
            const std::uint64_t n = y.data.size();
#if SPIRAL_X86
            if (numerics::current_kernel_path() != numerics::kernel_path::baseline)
                return avx2_count_whole_below(y.data.data(), n, top) == n;
#endif
            return count_whole_below(y.data.data(), n, top) == n;
        }
    }
    for (const L label : y.data)
        if (!is_class_index(label, classes)) return false;
    return true;
}

// The tag of a caller that checked every label of a run once, against the width its passes
// will see (network::train, before its first batch): the passes it is given to check the
// batch's shape but do not walk its labels again, which a small batch would otherwise pay up
// to three times a pass.
struct labels_checked_t {};
inline constexpr labels_checked_t labels_checked{};

// Throws invalid_argument unless predictions (N x k) has rows and y holds N labels below k;
// with labels_checked, the same without the walk over the labels.
template <typename T, typename L>
void check_batch(const utils::Matrix<T>& predictions, const utils::Vector<L>& y,
                 labels_checked_t) {
    if (predictions.rows == 0) throw std::invalid_argument("loss: empty batch");
    if (y.data.size() != predictions.rows) throw std::invalid_argument("loss: dimension mismatch");
}
template <typename T, typename L>
void check_batch(const utils::Matrix<T>& predictions, const utils::Vector<L>& y) {
    check_batch(predictions, y, labels_checked);
    if (!all_class_indices(y, predictions.cols))
        throw std::invalid_argument("loss: label out of range");
}

// p held to [1e-7, 1 - 1e-7], so that neither log(0) nor 1 / 0 occurs; a NaN stays NaN.
template <typename T>
T clip(T p) {
    const T low = static_cast<T>(1e-7), high = static_cast<T>(1 - 1e-7);
    return p < low ? low : (p > high ? high : p);
}

// The sum over rows [first, first + rows) of -log(clip(p[i, y_i])) of a checked batch, from 0
// in increasing i in T. The logarithms are taken 64 rows at a time (numerics::inplace_log,
// std::log's bits), then added in row order.
template <typename T, typename L>
T loss_sum(const utils::Matrix<T>& predictions, const utils::Vector<L>& y, std::uint64_t first,
           std::uint64_t rows) {
    constexpr std::uint64_t block = 64;
    T logs[block];
    T sum = T(0);
    for (std::uint64_t i0 = first; i0 < first + rows; i0 += block) {
        const std::uint64_t n = std::min(block, first + rows - i0);
        for (std::uint64_t r = 0; r < n; ++r) {
            const auto label = static_cast<std::uint64_t>(y.data[i0 + r]);
            logs[r] = clip(predictions.data[(i0 + r) * predictions.cols + label]);
        }
        numerics::inplace_log(logs, n);
        for (std::uint64_t r = 0; r < n; ++r) sum = sum + -logs[r];
    }
    return sum;
}

// Their mean over all N rows: the sum divided by N.
template <typename T, typename L>
T mean_loss(const utils::Matrix<T>& predictions, const utils::Vector<L>& y) {
    return loss_sum(predictions, y, 0, predictions.rows) / static_cast<T>(predictions.rows);
}

// Throws invalid_argument unless predictions (N x k) has rows and columns, y is N x k too and
// every target is finite (and in [0, 1] when binary), checked in that order.
template <typename T>
void check_targets(const utils::Matrix<T>& predictions, const utils::Matrix<T>& y, bool binary) {
    if (predictions.rows == 0 || predictions.cols == 0)
        throw std::invalid_argument("loss: empty batch");
    if (y.rows != predictions.rows || y.cols != predictions.cols ||
        y.data.size() != predictions.data.size())
        throw std::invalid_argument("loss: dimension mismatch");
    for (const T target : y.data)
        if (!std::isfinite(target) || (binary && !(target >= T(0) && target <= T(1))))
            throw std::invalid_argument("loss: target out of range");
}

// The sum over rows [first, first + rows) of the mean over columns of term(p, y), for a checked
// batch: each row sums from 0 in increasing j in T and is divided by k, the row means sum from 0
// in increasing i in T.
template <typename T, typename Term>
T sum_of_means(const utils::Matrix<T>& predictions, const utils::Matrix<T>& y,
               std::uint64_t first, std::uint64_t rows, Term term) {
    const auto k = static_cast<T>(predictions.cols);
    T total = T(0);
    for (std::uint64_t i = first; i < first + rows; ++i) {
        const T* p = predictions.data.data() + i * predictions.cols;
        const T* t = y.data.data() + i * predictions.cols;
        T row = T(0);
        for (std::uint64_t j = 0; j < predictions.cols; ++j) row = row + term(p[j], t[j]);
        total = total + row / k;
    }
    return total;
}

// gradient (N x k) <- derivative(p, y) / k / n element by element, divided in that order, for
// a checked batch (n: the rows of the batch the gradient is of; N for a whole batch, more for
// a chunk of one); gradient's store kept.
template <typename T, typename Derivative>
void mean_gradient(const utils::Matrix<T>& dvalues, const utils::Matrix<T>& y,
                   utils::Matrix<T>& gradient, std::uint64_t batch_rows, Derivative derivative) {
    gradient.resize(dvalues.rows, dvalues.cols);
    const auto k = static_cast<T>(dvalues.cols), n = static_cast<T>(batch_rows);
    for (std::size_t e = 0; e < gradient.data.size(); ++e)
        gradient.data[e] = derivative(dvalues.data[e], y.data[e]) / k / n;
}

}  // namespace detail

template <typename T>
class loss_categorical_crossentropy {
public:
    utils::Matrix<T> dinputs;  // the gradient from the latest backward, shaped like its dvalues

    // predictions (N x k) and N labels -> the mean over rows of -log(clip(p[i, y_i])), summed
    // from 0 in increasing i in T and divided by N. Throws "loss: empty batch", "loss: dimension
    // mismatch" or "loss: label out of range".
    template <typename L>
    T calculate(const utils::Matrix<T>& predictions, const utils::Vector<L>& y) const {
        detail::check_batch(predictions, y);
        return detail::mean_loss(predictions, y);
    }

    // dvalues (N x k, the probabilities) -> dinputs (N x k): -1 / (N * clip(p[i, y_i])) at each
    // row's label and +0 elsewhere, the gradient of the mean loss. Throws as calculate does.
    template <typename L>
    void backward(const utils::Matrix<T>& dvalues, const utils::Vector<L>& y) {
        detail::check_batch(dvalues, y);
        dinputs.resize(dvalues.rows, dvalues.cols);
        std::fill(dinputs.data.begin(), dinputs.data.end(), T(0));
        const auto n = static_cast<T>(dvalues.rows);
        for (std::uint64_t i = 0; i < dvalues.rows; ++i) {
            const std::uint64_t at = i * dvalues.cols + static_cast<std::uint64_t>(y.data[i]);
            dinputs.data[at] = T(-1) / (n * detail::clip(dvalues.data[at]));
        }
    }
};

// The softmax and the cross-entropy as one output stage. Their product of Jacobians collapses to
// (p - onehot(y)) / N, which is cheaper and better conditioned than the two backward passes in
// turn (no division by a small probability).
template <typename T>
class activation_softmax_loss_categorical_crossentropy {
public:
    activation_softmax<T> activation;  // the softmax of the latest forward, every field
    utils::Matrix<T> output;   // the probabilities of the latest forward; 0 x 0 before it
    utils::Matrix<T> dinputs;  // the gradient from the latest backward, shaped like its dvalues

    // inputs (N x k scores) and N labels -> output (N x k probabilities); returns the mean loss.
    // Throws the loss's messages before the softmax runs (given detail::labels_checked, only
    // the shape's: the caller checked the labels). Room for output and for the softmax's
    // fields is made before the softmax's forward, so a refused allocation changes nothing.
    template <typename L, typename... Checked>
    T forward(const utils::Matrix<T>& inputs, const utils::Vector<L>& y, Checked... checked) {
        forward_output(inputs, y, checked...);
        return detail::mean_loss(output, y);
    }
    // forward without the loss: output alone, for a caller that sums the losses by chunks
    // (loss_sum).
    template <typename L, typename... Checked>
    void forward_output(const utils::Matrix<T>& inputs, const utils::Vector<L>& y,
                        Checked... checked) {
        detail::check_batch(inputs, y, checked...);
        const std::uint64_t size = inputs.data.size();
        detail::make_room<T>({{&activation.exp_values.data, size},
                              {&activation.probabilities.data, size},
                              {&activation.output.data, size},
                              {&output.data, size}});
        activation.forward(inputs);
        detail::copy_into(activation.output, output);
    }

    // The sum of the per-row losses of output's rows [first, first + rows), for a batch forward
    // has checked: the mean loss's sum before its division (detail::loss_sum).
    template <typename L>
    T loss_sum(const utils::Vector<L>& y, std::uint64_t first, std::uint64_t rows) const {
        return detail::loss_sum(output, y, first, rows);
    }

    // dvalues (N x k, the probabilities) -> dinputs = (dvalues - onehot(y)) / n, each element one
    // subtraction then one true division; n is N, or for a chunk of a batch the batch's rows.
    // Throws the loss's messages before anything changes. Given detail::labels_checked, as
    // forward, its passes do not walk the labels.
    template <typename L>
    void backward(const utils::Matrix<T>& dvalues, const utils::Vector<L>& y) {
        backward(dvalues, y, dvalues.rows);
    }
    template <typename L, typename... Checked>
    void backward(const utils::Matrix<T>& dvalues, const utils::Vector<L>& y,
                  std::uint64_t batch_rows, Checked... checked) {
        detail::check_batch(dvalues, y, checked...);
        detail::copy_into(dvalues, dinputs);
        const auto n = static_cast<T>(batch_rows);
        for (std::uint64_t i = 0; i < dvalues.rows; ++i) {
            T& at_label = dinputs.data[i * dvalues.cols + static_cast<std::uint64_t>(y.data[i])];
            at_label = at_label - T(1);
        }
        // Tiny probabilities divide in double, off the slow path, with the bits of x / n in T.
        numerics::inplace_divide(dinputs.data.data(), dinputs.data.size(), n);
    }
};

// Binary cross-entropy, for k independent yes/no outputs after a sigmoid; targets in [0, 1].
template <typename T>
class loss_binary_crossentropy {
public:
    utils::Matrix<T> dinputs;  // the gradient from the latest backward, shaped like its dvalues

    // predictions (N x k) and targets y (N x k) -> the mean over rows of the mean over outputs
    // of -(y log p + (1 - y) log(1 - p)), p clipped to [1e-7, 1 - 1e-7] as above (see
    // detail::sum_of_means for the order of the sums). Throws "loss: empty batch", "loss:
    // dimension mismatch" or "loss: target out of range".
    T calculate(const utils::Matrix<T>& predictions, const utils::Matrix<T>& y) const {
        detail::check_targets(predictions, y, true);
        return loss_sum(predictions, y, 0, predictions.rows) / static_cast<T>(predictions.rows);
    }
    // The sum over rows [first, first + rows) that calculate divides by N, unchecked.
    T loss_sum(const utils::Matrix<T>& predictions, const utils::Matrix<T>& y,
               std::uint64_t first, std::uint64_t rows) const {
        return detail::sum_of_means(predictions, y, first, rows, [](T p, T t) {
            const T q = detail::clip(p);
            return -(t * std::log(q) + (T(1) - t) * std::log(T(1) - q));
        });
    }

    // dvalues (N x k, the predictions) -> dinputs = -(y / p - (1 - y) / (1 - p)) / k / n at the
    // clipped p: finite where p is 0 or 1, the loss's derivative inside the clip; n is N, or for
    // a chunk of a batch the batch's rows. Throws as calculate does.
    void backward(const utils::Matrix<T>& dvalues, const utils::Matrix<T>& y) {
        backward(dvalues, y, dvalues.rows);
    }
    void backward(const utils::Matrix<T>& dvalues, const utils::Matrix<T>& y,
                  std::uint64_t batch_rows) {
        detail::check_targets(dvalues, y, true);
        detail::mean_gradient(dvalues, y, dinputs, batch_rows, [](T p, T t) {
            const T q = detail::clip(p);
            return -(t / q - (T(1) - t) / (T(1) - q));
        });
    }
};

// Mean squared error, for a regression after a linear output; any finite targets.
template <typename T>
class loss_mean_squared_error {
public:
    utils::Matrix<T> dinputs;  // the gradient from the latest backward, shaped like its dvalues

    // The mean over rows of the mean over outputs of (y - p)^2, as d * d with d = y - p. Throws
    // "loss: empty batch", "loss: dimension mismatch" or "loss: target out of range".
    T calculate(const utils::Matrix<T>& predictions, const utils::Matrix<T>& y) const {
        detail::check_targets(predictions, y, false);
        return loss_sum(predictions, y, 0, predictions.rows) / static_cast<T>(predictions.rows);
    }
    // The sum over rows [first, first + rows) that calculate divides by N, unchecked.
    T loss_sum(const utils::Matrix<T>& predictions, const utils::Matrix<T>& y,
               std::uint64_t first, std::uint64_t rows) const {
        return detail::sum_of_means(predictions, y, first, rows, [](T p, T t) {
            const T d = t - p;
            return d * d;
        });
    }

    // dvalues (N x k, the predictions) -> dinputs = -2 (y - p) / k / n, n as the binary loss's.
    // Throws as calculate does.
    void backward(const utils::Matrix<T>& dvalues, const utils::Matrix<T>& y) {
        backward(dvalues, y, dvalues.rows);
    }
    void backward(const utils::Matrix<T>& dvalues, const utils::Matrix<T>& y,
                  std::uint64_t batch_rows) {
        detail::check_targets(dvalues, y, false);
        detail::mean_gradient(dvalues, y, dinputs, batch_rows,
                              [](T p, T t) { return T(-2) * (t - p); });
    }
};

// Mean absolute error, for a regression after a linear output; any finite targets.
template <typename T>
class loss_mean_absolute_error {
public:
    utils::Matrix<T> dinputs;  // the gradient from the latest backward, shaped like its dvalues

    // The mean over rows of the mean over outputs of |y - p|. Throws "loss: empty batch",
    // "loss: dimension mismatch" or "loss: target out of range".
    T calculate(const utils::Matrix<T>& predictions, const utils::Matrix<T>& y) const {
        detail::check_targets(predictions, y, false);
        return loss_sum(predictions, y, 0, predictions.rows) / static_cast<T>(predictions.rows);
    }
    // The sum over rows [first, first + rows) that calculate divides by N, unchecked.
    T loss_sum(const utils::Matrix<T>& predictions, const utils::Matrix<T>& y,
               std::uint64_t first, std::uint64_t rows) const {
        return detail::sum_of_means(predictions, y, first, rows,
                                    [](T p, T t) { return std::abs(t - p); });
    }

    // dvalues (N x k, the predictions) -> dinputs = -sign(y - p) / k / n: -1, +1 or +0 where p
    // equals y (sign(0) = 0), n as the binary loss's; a NaN prediction gives NaN. Throws as
    // calculate does.
    void backward(const utils::Matrix<T>& dvalues, const utils::Matrix<T>& y) {
        backward(dvalues, y, dvalues.rows);
    }
    void backward(const utils::Matrix<T>& dvalues, const utils::Matrix<T>& y,
                  std::uint64_t batch_rows) {
        detail::check_targets(dvalues, y, false);
        detail::mean_gradient(dvalues, y, dinputs, batch_rows, [](T p, T t) {
            const T d = t - p;
            return d > T(0) ? T(-1) : (d < T(0) ? T(1) : (d == T(0) ? T(0) : d));
        });
    }
};

// The share of all N * k outputs where (p > 0.5) equals (y > 0.5). Throws the binary loss's
// messages, in its order.
template <typename T>
double binary_accuracy(const utils::Matrix<T>& predictions, const utils::Matrix<T>& y) {
    detail::check_targets(predictions, y, true);
    std::uint64_t right = 0;
    for (std::size_t e = 0; e < predictions.data.size(); ++e)
        if ((predictions.data[e] > T(0.5)) == (y.data[e] > T(0.5))) ++right;
    return static_cast<double>(right) / static_cast<double>(predictions.data.size());
}

// The share of the N rows of predictions (N x k) whose largest entry, the lowest index on a tie,
// is the row's label. Throws the loss's messages (given detail::labels_checked, the shape's).
template <typename T, typename L, typename... Checked>
double accuracy(const utils::Matrix<T>& predictions, const utils::Vector<L>& y,
                Checked... checked) {
    detail::check_batch(predictions, y, checked...);
    std::uint64_t right = 0;
    for (std::uint64_t i = 0; i < predictions.rows; ++i) {
        const T* row = predictions.data.data() + i * predictions.cols;
        std::uint64_t best = 0;
        for (std::uint64_t j = 1; j < predictions.cols; ++j)
            if (row[j] > row[best]) best = j;
        if (best == static_cast<std::uint64_t>(y.data[i])) ++right;
    }
    return static_cast<double>(right) / static_cast<double>(predictions.rows);
}

}  // namespace neural_networks
