#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "core/matrix.hpp"
#include "core/row_width.hpp"
#include "linalg/exp_log.hpp"
#include "linalg/float_in_double.hpp"
#include "nn/buffers.hpp"

// The activations: a rectified linear clamp, a row-wise softmax, the logistic sigmoid, the
// hyperbolic tangent and the identity. Each is a loop or a few library calls over a whole batch,
// with its result in the public field `output`; each backward turns the loss gradient of
// `output` into that of the input, in `dinputs`. Every layer of the library has
// `evaluate(input) const`, its output for an input with nothing changed (inference); `forward`
// runs the same code into the layer's own stores and keeps what backward needs, so the two
// cannot differ by a bit. Forward and backward write into stores kept from call to call: a
// shape seen before allocates nothing.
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
        clamp(input, input);
        return input;
    }
    void forward(const utils::Matrix<T>& input) {
        output.resize(input.rows, input.cols);
        clamp(input, output);
    }

    // dvalues (shaped like output) -> dinputs: dvalues where the input was > 0, else +0. The
    // output is above 0 exactly where the input was (the clamp keeps those bit for bit, and
    // leaves -0, +0 and NaN at or unordered with 0), so no copy of the input is kept. Throws
    // "activation_relu::backward: dimension mismatch" before anything changes.
    void backward(const utils::Matrix<T>& dvalues) {
        check_backward(dvalues);
        dinputs.resize(dvalues.rows, dvalues.cols);
        for (std::size_t k = 0; k < dvalues.data.size(); ++k)
            dinputs.data[k] = output.data[k] > T(0) ? dvalues.data[k] : T(0);
    }

    // backward's check, which the fused pass of nn/fused_passes.hpp runs too.
    void check_backward(const utils::Matrix<T>& dvalues) const {
        if (dvalues.rows != output.rows || dvalues.cols != output.cols)
            throw std::runtime_error("activation_relu::backward: dimension mismatch");
    }

private:
    // out <- in clamped, element by element (out is in, or shaped like it).
    static void clamp(const utils::Matrix<T>& in, utils::Matrix<T>& out) {
        for (std::size_t k = 0; k < in.data.size(); ++k) {
            const T x = in.data[k];
            out.data[k] = x < T(0) ? T(0) : x;
        }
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
        utils::Matrix<T> result(input.rows, input.cols);
        shifted_exponentials(input, result);
        normalize(result);
        return result;
    }
    // The three fields in the layer's own stores, replaced only once room for all exists.
    void forward(const utils::Matrix<T>& input) {
        const std::uint64_t size = input.data.size();
        detail::make_room<T>({{&exp_values.data, size}, {&probabilities.data, size}, {&output.data, size}});
        exp_values.resize(input.rows, input.cols);
        shifted_exponentials(input, exp_values);
        detail::copy_into(exp_values, probabilities);
        normalize(probabilities);
        detail::copy_into(probabilities, output);
    }

    // dvalues (r x k, shaped like output) -> dinputs: per row, p * (dvalues - <dvalues, p>) with
    // p the row of output, the product of the row with the softmax's Jacobian diag(p) - p p^T.
    // The dot product sums from 0 in increasing j. Throws "activation_softmax::backward:
    // dimension mismatch" before anything changes.
    void backward(const utils::Matrix<T>& dvalues) {
        if (dvalues.rows != output.rows || dvalues.cols != output.cols)
            throw std::runtime_error("activation_softmax::backward: dimension mismatch");
        dinputs.resize(dvalues.rows, dvalues.cols);
        utils::with_row_width(output.cols, [&](auto width) {
            const std::uint64_t cols = width != 0 ? width() : output.cols;
            for (std::uint64_t i = 0; i < output.rows; ++i) {
                const T* p = output.data.data() + i * cols;
                const T* d = dvalues.data.data() + i * cols;
                T* row = dinputs.data.data() + i * cols;
                T dot = T(0);
                for (std::uint64_t j = 0; j < cols; ++j) dot = dot + d[j] * p[j];
                for (std::uint64_t j = 0; j < cols; ++j) row[j] = p[j] * (d[j] - dot);
            }
        });
    }

private:
    // out (shaped like input) <- exp(input - row maximum), element by element
    // (numerics::inplace_exp: std::exp's bits). The maximum starts at the row's first element,
    // not at 0 (numerics::max's floor would leave a row of scores below about -104 with every
    // exponential underflowing to 0); an empty row has nothing to shift.
    static void shifted_exponentials(const utils::Matrix<T>& input, utils::Matrix<T>& out) {
        if (input.cols != 0)
            utils::with_row_width(input.cols, [&](auto width) {
                const std::uint64_t cols = width != 0 ? width() : input.cols;
                for (std::uint64_t i = 0; i < input.rows; ++i) {
                    const T* row = input.data.data() + i * cols;
                    T* shifted = out.data.data() + i * cols;
                    T largest = row[0];
                    for (std::uint64_t j = 1; j < cols; ++j)
                        largest = row[j] > largest ? row[j] : largest;
                    for (std::uint64_t j = 0; j < cols; ++j) shifted[j] = row[j] - largest;
                }
            });
        numerics::inplace_exp(out.data.data(), out.data.size());
    }

    // Each row divided by its sum, summed from 0 in increasing j. Tiny exponentials divide in
    // double, off the slow path for subnormals, with the bits of the division in T.
    static void normalize(utils::Matrix<T>& m) {
        numerics::inplace_normalize_rows(m.data.data(), m.rows, m.cols);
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
        logistic(input, input);
        return input;
    }
    void forward(const utils::Matrix<T>& input) {
        output.resize(input.rows, input.cols);
        logistic(input, output);
    }

    // dvalues (shaped like output) -> dinputs = (dvalues * (1 - output)) * output, rounded in
    // that order; s' = s (1 - s) needs no copy of the input. Throws
    // "activation_sigmoid::backward: dimension mismatch" before anything changes.
    void backward(const utils::Matrix<T>& dvalues) {
        if (dvalues.rows != output.rows || dvalues.cols != output.cols)
            throw std::runtime_error("activation_sigmoid::backward: dimension mismatch");
        dinputs.resize(dvalues.rows, dvalues.cols);
        for (std::size_t k = 0; k < dvalues.data.size(); ++k)
            dinputs.data[k] = dvalues.data[k] * (T(1) - output.data[k]) * output.data[k];
    }

private:
    // out <- the sigmoid of in (out is in, or shaped like it).
    static void logistic(const utils::Matrix<T>& in, utils::Matrix<T>& out) {
        for (std::size_t k = 0; k < in.data.size(); ++k) out.data[k] = -in.data[k];
        numerics::inplace_exp(out.data.data(), out.data.size());
        for (T& x : out.data) x = T(1) / (T(1) + x);
    }
};

// The hyperbolic tangent, element by element: a smooth hidden layer centred on 0, in (-1, 1).
template <typename T>
class activation_tanh {
public:
    utils::Matrix<T> output;   // same shape as the latest input, each element in [-1, 1]
    utils::Matrix<T> dinputs;  // the gradient from the latest backward, shaped like output

    // std::tanh in T, one element at a time (the C library's bits; no vector path, so the same
    // on every kernel path and thread count): +-inf give +-1, -0 stays -0, a NaN stays NaN.
    utils::Matrix<T> evaluate(utils::Matrix<T> input) const {
        hyperbolic_tangent(input, input);
        return input;
    }
    void forward(const utils::Matrix<T>& input) {
        output.resize(input.rows, input.cols);
        hyperbolic_tangent(input, output);
    }

    // dvalues (shaped like output) -> dinputs = dvalues * (1 - output * output), rounded in that
    // order; tanh' = 1 - tanh^2 needs no copy of the input. Throws "activation_tanh::backward:
    // dimension mismatch" before anything changes.
    void backward(const utils::Matrix<T>& dvalues) {
        if (dvalues.rows != output.rows || dvalues.cols != output.cols)
            throw std::runtime_error("activation_tanh::backward: dimension mismatch");
        dinputs.resize(dvalues.rows, dvalues.cols);
        for (std::size_t k = 0; k < dvalues.data.size(); ++k)
            dinputs.data[k] = dvalues.data[k] * (T(1) - output.data[k] * output.data[k]);
    }

private:
    // out <- tanh of in (out is in, or shaped like it).
    static void hyperbolic_tangent(const utils::Matrix<T>& in, utils::Matrix<T>& out) {
        for (std::size_t k = 0; k < in.data.size(); ++k) out.data[k] = std::tanh(in.data[k]);
    }
};

// The identity, the output stage of a regression: output = input, dinputs = dvalues, bit for bit.
template <typename T>
class activation_linear {
public:
    utils::Matrix<T> output;   // a copy of the latest input
    utils::Matrix<T> dinputs;  // a copy of the latest dvalues

    utils::Matrix<T> evaluate(utils::Matrix<T> input) const { return input; }
    void forward(const utils::Matrix<T>& input) { detail::copy_into(input, output); }

    // Throws "activation_linear::backward: dimension mismatch" unless dvalues is shaped like
    // output, before anything changes.
    void backward(const utils::Matrix<T>& dvalues) {
        if (dvalues.rows != output.rows || dvalues.cols != output.cols)
            throw std::runtime_error("activation_linear::backward: dimension mismatch");
        detail::copy_into(dvalues, dinputs);
    }
};

}  // namespace neural_networks
