#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "core/matrix.hpp"
#include "core/row_width.hpp"
#include "linalg/broadcast.hpp"
#include "linalg/exp_log.hpp"
#include "linalg/float_in_double.hpp"
#include "linalg/reduce.hpp"

// The activations: a rectified linear clamp, a row-wise softmax, the logistic sigmoid and the
// identity. Each is a loop or a few library calls over a whole batch, with its result in the
// public field `output`; each backward turns the loss gradient of `output` into that of the
// input, in `dinputs`. Every layer of the library has `evaluate(input) const`, its output for
// an input with nothing changed (inference); `forward` computes its output by that same call
// and keeps what backward needs, so the two cannot differ by a bit.
namespace neural_networks {

template <typename T>
class activation_relu {
public:
    utils::Matrix<T> output;   // same shape as the latest input; 0 x 0 before forward
    utils::Matrix<T> dinputs;  // the gradient from the latest backward, shaped like output

    // Elements below zero become +0. The ordered test leaves -0 and NaN as they are, and
    // sends -inf and negative subnormals to +0; the rest are stored back bit for bit, which
    // keeps the loop free of branches.
    utils::Matrix<T> evaluate(utils::Matrix<T> input) const {
        for (T& x : input.data) x = x < T(0) ? T(0) : x;
        return input;
    }
    void forward(utils::Matrix<T> input) { output = evaluate(std::move(input)); }

    // dvalues (shaped like output) -> dinputs: dvalues where the input was > 0, else +0. The
    // output is above 0 exactly where the input was (the clamp keeps those bit for bit, and
    // leaves -0, +0 and NaN at or unordered with 0), so no copy of the input is kept. Throws
    // "activation_relu::backward: dimension mismatch" before anything changes.
    void backward(const utils::Matrix<T>& dvalues) {
        if (dvalues.rows != output.rows || dvalues.cols != output.cols)
            throw std::runtime_error("activation_relu::backward: dimension mismatch");
        utils::Matrix<T> gradient = dvalues;
        for (std::size_t k = 0; k < gradient.data.size(); ++k)
            gradient.data[k] = output.data[k] > T(0) ? gradient.data[k] : T(0);
        dinputs = std::move(gradient);
    }
};

template <typename T>
class activation_softmax {
public:
    utils::Matrix<T> exp_values;     // exp(input - row maximum)
    utils::Matrix<T> probabilities;  // exp_values divided by its row sums
    utils::Matrix<T> output;         // a copy of probabilities
    utils::Matrix<T> dinputs;        // the gradient from the latest backward, shaped like output

    // Each row of input (r x k) becomes probabilities that sum to one. Subtracting the row's
    // largest element puts every exponent at or below 0, so nothing overflows and the largest
    // term is exactly 1: even a row of scores far below zero keeps a positive sum. A NaN in a
    // row makes the whole row NaN. forward keeps the exponentials that evaluate passes along.
    utils::Matrix<T> evaluate(const utils::Matrix<T>& input) const {
        return normalized(shifted_exponentials(input));
    }
    void forward(utils::Matrix<T> input) {
        exp_values = shifted_exponentials(input);
        probabilities = normalized(exp_values);
        output = probabilities;
    }

    // dvalues (r x k, shaped like output) -> dinputs: per row, p * (dvalues - <dvalues, p>) with
    // p the row of output, the product of the row with the softmax's Jacobian diag(p) - p p^T.
    // The dot product sums from 0 in increasing j. Throws "activation_softmax::backward:
    // dimension mismatch" before anything changes.
    void backward(const utils::Matrix<T>& dvalues) {
        if (dvalues.rows != output.rows || dvalues.cols != output.cols)
            throw std::runtime_error("activation_softmax::backward: dimension mismatch");
        utils::Matrix<T> gradient = dvalues;
        utils::with_row_width(output.cols, [&](auto width) {
            const std::uint64_t cols = width != 0 ? width() : output.cols;
            for (std::uint64_t i = 0; i < output.rows; ++i) {
                const T* p = output.data.data() + i * cols;
                T* row = gradient.data.data() + i * cols;
                T dot = T(0);
                for (std::uint64_t j = 0; j < cols; ++j) dot = dot + row[j] * p[j];
                for (std::uint64_t j = 0; j < cols; ++j) row[j] = p[j] * (row[j] - dot);
            }
        });
        dinputs = std::move(gradient);
    }

private:
    // exp(input - row maximum), element by element (numerics::inplace_exp: std::exp's bits).
    static utils::Matrix<T> shifted_exponentials(const utils::Matrix<T>& input) {
        utils::Matrix<T> shifted = numerics::matsubtract(input, row_maxima(input), "col");
        numerics::inplace_exp(shifted.data.data(), shifted.data.size());
        return shifted;
    }

    // Each row divided by its sum, summed from 0 in increasing j. Tiny exponentials divide in
    // double, off the slow path for subnormals, with the bits of the division in T.
    static utils::Matrix<T> normalized(const utils::Matrix<T>& exponentials) {
        utils::Matrix<T> result = exponentials;
        numerics::inplace_normalize_rows(result.data.data(), result.rows, result.cols);
        return result;
    }

    // The largest element of each row, an empty row counting as 0. numerics::max floors its
    // running value at 0, which would leave a row of scores below about -104 with every
    // exponential underflowing to 0.
    static utils::Vector<T> row_maxima(const utils::Matrix<T>& m) {
        utils::Vector<T> maxima(m.rows);
        if (m.cols == 0) return maxima;
        utils::with_row_width(m.cols, [&](auto width) {
            const std::uint64_t cols = width != 0 ? width() : m.cols;
            for (std::uint64_t i = 0; i < m.rows; ++i) {
                const T* row = m.data.data() + i * cols;
                T largest = row[0];
                for (std::uint64_t j = 1; j < cols; ++j) largest = row[j] > largest ? row[j] : largest;
                maxima.data[i] = largest;
            }
        });
        return maxima;
    }
};

// The logistic sigmoid, element by element, for a yes/no output or a smooth hidden layer.
template <typename T>
class activation_sigmoid {
public:
    utils::Matrix<T> output;   // same shape as the latest input, each element in [0, 1]
    utils::Matrix<T> dinputs;  // the gradient from the latest backward, shaped like output

    // 1 / (1 + exp(-x)) in T, exp by numerics::inplace_exp (std::exp's bits): exp overflows to
    // inf for x below about -88 (float) and the result is then +0, not NaN; a NaN stays NaN.
    utils::Matrix<T> evaluate(utils::Matrix<T> input) const {
        for (T& x : input.data) x = -x;
        numerics::inplace_exp(input.data.data(), input.data.size());
        for (T& x : input.data) x = T(1) / (T(1) + x);
        return input;
    }
    void forward(utils::Matrix<T> input) { output = evaluate(std::move(input)); }

    // dvalues (shaped like output) -> dinputs = (dvalues * (1 - output)) * output, rounded in
    // that order; s' = s (1 - s) needs no copy of the input. Throws
    // "activation_sigmoid::backward: dimension mismatch" before anything changes.
    void backward(const utils::Matrix<T>& dvalues) {
        if (dvalues.rows != output.rows || dvalues.cols != output.cols)
            throw std::runtime_error("activation_sigmoid::backward: dimension mismatch");
        utils::Matrix<T> gradient = dvalues;
        for (std::size_t k = 0; k < gradient.data.size(); ++k)
            gradient.data[k] = gradient.data[k] * (T(1) - output.data[k]) * output.data[k];
        dinputs = std::move(gradient);
    }
};

// The identity, the output stage of a regression: output = input, dinputs = dvalues, bit for bit.
template <typename T>
class activation_linear {
public:
    utils::Matrix<T> output;   // a copy of the latest input
    utils::Matrix<T> dinputs;  // a copy of the latest dvalues

    utils::Matrix<T> evaluate(utils::Matrix<T> input) const { return input; }
    void forward(utils::Matrix<T> input) { output = evaluate(std::move(input)); }

    // Throws "activation_linear::backward: dimension mismatch" unless dvalues is shaped like
    // output, before anything changes.
    void backward(const utils::Matrix<T>& dvalues) {
        if (dvalues.rows != output.rows || dvalues.cols != output.cols)
            throw std::runtime_error("activation_linear::backward: dimension mismatch");
        dinputs = dvalues;
    }
};

}  // namespace neural_networks
