#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/matrix.hpp"
#include "linalg/exp_log.hpp"
#include "linalg/float_in_double.hpp"
#include "nn/activations.hpp"

// The categorical cross-entropy loss over a batch of class probabilities, the softmax fused with
// it into one output stage, and the share of rows classified right. Labels are class indices in
// any arithmetic type (the dataset writes them as doubles); every function here checks the
// batch and its labels before it changes anything.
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

// Throws invalid_argument unless predictions (N x k) has rows and y holds N labels below k.
template <typename T, typename L>
void check_batch(const utils::Matrix<T>& predictions, const utils::Vector<L>& y) {
    if (predictions.rows == 0) throw std::invalid_argument("loss: empty batch");
    if (y.data.size() != predictions.rows) throw std::invalid_argument("loss: dimension mismatch");
    for (const L label : y.data)
        if (!is_class_index(label, predictions.cols))
            throw std::invalid_argument("loss: label out of range");
}

// p held to [1e-7, 1 - 1e-7], so that neither log(0) nor 1 / 0 occurs; a NaN stays NaN.
template <typename T>
T clip(T p) {
    const T low = static_cast<T>(1e-7), high = static_cast<T>(1 - 1e-7);
    return p < low ? low : (p > high ? high : p);
}

// The mean over rows of -log(clip(p[i, y_i])) of a checked batch, summed from 0 in increasing i
// in T and divided by N.
// The logarithms are taken 64 rows at a time (numerics::inplace_log, std::log's bits), then
// added in row order.
template <typename T, typename L>
T mean_loss(const utils::Matrix<T>& predictions, const utils::Vector<L>& y) {
    constexpr std::uint64_t chunk = 64;
    T logs[chunk];
    T sum = T(0);
    for (std::uint64_t i0 = 0; i0 < predictions.rows; i0 += chunk) {
        const std::uint64_t n = std::min(chunk, predictions.rows - i0);
        for (std::uint64_t r = 0; r < n; ++r) {
            const auto label = static_cast<std::uint64_t>(y.data[i0 + r]);
            logs[r] = clip(predictions.data[(i0 + r) * predictions.cols + label]);
        }
        numerics::inplace_log(logs, n);
        for (std::uint64_t r = 0; r < n; ++r) sum = sum + -logs[r];
    }
    return sum / static_cast<T>(predictions.rows);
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
        utils::Matrix<T> gradient(dvalues.rows, dvalues.cols);
        const auto n = static_cast<T>(dvalues.rows);
        for (std::uint64_t i = 0; i < dvalues.rows; ++i) {
            const std::uint64_t at = i * dvalues.cols + static_cast<std::uint64_t>(y.data[i]);
            gradient.data[at] = T(-1) / (n * detail::clip(dvalues.data[at]));
        }
        dinputs = std::move(gradient);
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
    // Throws the loss's messages before the softmax runs. The softmax runs on a stage of its
    // own, moved in with the probabilities once both exist, so a failed call changes nothing.
    template <typename L>
    T forward(utils::Matrix<T> inputs, const utils::Vector<L>& y) {
        detail::check_batch(inputs, y);
        activation_softmax<T> softmax;
        softmax.forward(std::move(inputs));
        utils::Matrix<T> probabilities = softmax.output;
        const T mean = detail::mean_loss(probabilities, y);
        activation = std::move(softmax);
        output = std::move(probabilities);
        return mean;
    }

    // dvalues (N x k, the probabilities) -> dinputs = (dvalues - onehot(y)) / N, each element one
    // subtraction then one true division. Throws the loss's messages before anything changes.
    template <typename L>
    void backward(const utils::Matrix<T>& dvalues, const utils::Vector<L>& y) {
        detail::check_batch(dvalues, y);
        utils::Matrix<T> gradient = dvalues;
        const auto n = static_cast<T>(dvalues.rows);
        for (std::uint64_t i = 0; i < dvalues.rows; ++i) {
            T& at_label = gradient.data[i * dvalues.cols + static_cast<std::uint64_t>(y.data[i])];
            at_label = at_label - T(1);
        }
        // Tiny probabilities divide in double, off the slow path, with the bits of x / n in T.
        numerics::inplace_divide(gradient.data.data(), gradient.data.size(), n);
        dinputs = std::move(gradient);
    }
};

// The share of the N rows of predictions (N x k) whose largest entry, the lowest index on a tie,
// is the row's label. Throws the loss's messages.
template <typename T, typename L>
double accuracy(const utils::Matrix<T>& predictions, const utils::Vector<L>& y) {
    detail::check_batch(predictions, y);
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
