#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/matrix.hpp"

// Central finite differences, the reference every backward pass is checked against: in double,
// with a step of 1e-5 the truncation error (about h^2) and the rounding error (about 1e-16 / h)
// both stay far below the 1e-6 that the checks allow.
namespace {

// d objective / d values[k] for every k, as (f(v + h) - f(v - h)) / 2h; values is restored.
template <typename Objective>
std::vector<double> central_differences(Objective objective, std::vector<double>& values) {
    const double h = 1e-5;
    std::vector<double> gradient(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double saved = values[k];
        values[k] = saved + h;
        const double above = objective();
        values[k] = saved - h;
        const double below = objective();
        values[k] = saved;
        gradient[k] = (above - below) / (2 * h);
    }
    return gradient;
}

// Relative error below 1e-6 per element, measured against the larger magnitude of the two (and
// absolute below 1e-9, where both are about zero).
inline void expect_gradient(const std::vector<double>& analytic, const std::vector<double>& numeric) {
    ASSERT_EQ(analytic.size(), numeric.size());
    for (std::size_t k = 0; k < analytic.size(); ++k) {
        const double scale = std::max({std::abs(analytic[k]), std::abs(numeric[k]), 1e-3});
        EXPECT_LT(std::abs(analytic[k] - numeric[k]) / scale, 1e-6)
            << "element " << k << ": " << analytic[k] << " against " << numeric[k];
    }
}

// rows x cols values uniform on [low, high) from a fixed stream, so every run checks the same.
inline utils::Matrix<double> random_matrix(std::mt19937& engine, std::uint64_t rows, std::uint64_t cols,
                                    double low = -1, double high = 1) {
    utils::Matrix<double> m(rows, cols);
    std::uniform_real_distribution<double> draw(low, high);
    for (double& x : m.data) x = draw(engine);
    return m;
}

// sum of weights (.) m over every element: a scalar whose gradient with respect to m is weights.
inline double weighted_sum(const utils::Matrix<double>& m, const utils::Matrix<double>& weights) {
    double sum = 0;
    for (std::size_t k = 0; k < m.data.size(); ++k) sum += m.data[k] * weights.data[k];
    return sum;
}

// A fresh Layer's dinputs after one forward of input and one backward of dvalues, against the
// derivative of sum(dvalues (.) output) with respect to the input: dvalues is that scalar's
// gradient with respect to the output. For layers that hold no parameters; name marks failures.
template <typename Layer>
void expect_input_gradient(utils::Matrix<double> input, const utils::Matrix<double>& dvalues,
                           const char* name) {
    SCOPED_TRACE(name);
    Layer layer;
    layer.forward(input);
    layer.backward(dvalues);
    Layer probe;
    expect_gradient(layer.dinputs.data, central_differences([&] {
        probe.forward(input);
        return weighted_sum(probe.output, dvalues);
    }, input.data));
}

}  // namespace
