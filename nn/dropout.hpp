#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "core/matrix.hpp"
#include "core/random.hpp"
#include "nn/buffers.hpp"

// Dropout: in training each input is kept or zeroed at random and the kept ones are scaled up
// so that the expected output equals the input; at inference the layer is the identity. The
// draws come from utils::rng(), one per element, so a seed fixes every mask of a run.
namespace neural_networks {

template <typename T>
class dropout_layer {
public:
    T rate;                    // the share of inputs dropped, in [0, 1)
    utils::Matrix<T> mask;     // per element of the latest output: 0 or 1 / (1 - rate)
    utils::Matrix<T> output;   // same shape as the latest input
    utils::Matrix<T> dinputs;  // the gradient from the latest backward, shaped like output

    // Throws invalid_argument "dropout_layer: rate must be in [0, 1)" (NaN included).
    explicit dropout_layer(T rate) : rate(checked(rate)) {}

    // Inference: the input itself, no draw.
    utils::Matrix<T> evaluate(utils::Matrix<T> input) const { return input; }

    // Training: element e (row-major) is kept when utils::uniform(utils::rng(), 0, 1) < 1 - rate,
    // in T, one draw per element also at rate 0, and then multiplied by scale = 1 / (1 - rate)
    // (rounded once in T); a dropped element becomes +0 whatever it was (input * 0 would give
    // -0 or NaN). Without training: output = evaluate(input), mask = ones, nothing drawn. Both
    // stores have room before the first draw, so a refused allocation draws nothing.
    void forward(const utils::Matrix<T>& input, bool training = true) {
        detail::make_room<T>({{&mask.data, input.data.size()}, {&output.data, input.data.size()}});
        if (!training) {
            mask.resize(input.rows, input.cols);
            for (T& f : mask.data) f = T(1);
            detail::copy_into(input, output);
            return;
        }
        draw_mask(input.rows, input.cols);
        forward_masked(input);
    }

    // The draws of forward alone: mask (rows x cols) drawn as forward draws it, so that a network
    // can draw a whole batch's mask on one thread, in this order, and run its chunks' rows of it
    // on any thread (forward_masked). Room is made before the first draw.
    void draw_mask(std::uint64_t rows, std::uint64_t cols) {
        detail::make_room<T>({{&mask.data, rows * cols}});
        mask.resize(rows, cols);
        const T keep = T(1) - rate, scale = T(1) / keep;
        for (T& f : mask.data) f = utils::uniform(utils::rng(), T(0), T(1)) < keep ? scale : T(0);
    }
    // output = input * mask where the mask keeps the element (its factor is the scale, never
    // 0), +0 where it drops it: forward's output, from the mask as it is. Throws
    // "dropout_layer::forward: mask does not fit the input" unless mask is shaped like input.
    void forward_masked(const utils::Matrix<T>& input) {
        if (mask.rows != input.rows || mask.cols != input.cols)
            throw std::runtime_error("dropout_layer::forward: mask does not fit the input");
        output.resize(input.rows, input.cols);
        for (std::size_t k = 0; k < input.data.size(); ++k)
            output.data[k] = mask.data[k] != T(0) ? input.data[k] * mask.data[k] : T(0);
    }

    // dvalues (shaped like the latest output) -> dinputs = dvalues * mask where the element was
    // kept, +0 where it was dropped (as forward, so no NaN or -0 crosses a dropped element).
    // Throws "dropout_layer::backward: dimension mismatch" before anything changes.
    void backward(const utils::Matrix<T>& dvalues) {
        if (dvalues.rows != output.rows || dvalues.cols != output.cols ||
            mask.data.size() != dvalues.data.size())
            throw std::runtime_error("dropout_layer::backward: dimension mismatch");
        dinputs.resize(dvalues.rows, dvalues.cols);
        for (std::size_t k = 0; k < dvalues.data.size(); ++k)
            dinputs.data[k] = mask.data[k] != T(0) ? dvalues.data[k] * mask.data[k] : T(0);
    }

private:
    static T checked(T rate) {
        if (!(rate >= T(0) && rate < T(1)))
            throw std::invalid_argument("dropout_layer: rate must be in [0, 1)");
        return rate;
    }
};

}  // namespace neural_networks
