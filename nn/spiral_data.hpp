#pragma once

#include <cmath>
#include <cstdint>

#include "core/matrix.hpp"
#include "core/random.hpp"

// The labelled spiral dataset: `classes` arms of `points` noisy points each, the network's input.
namespace neural_networks {

// X becomes (points * classes) x 2, y gets one label per row; row k * points + j is point j of
// class k. Draws 2 * points * classes values from utils::rng(), per point the noise of column 0
// and then of column 1, classes outer and points inner; nothing when either count is 0.
template <typename T, typename L>
void create_spital_data(std::uint64_t points, std::uint64_t classes, utils::Matrix<T>& X,
                        utils::Vector<L>& y) {
    const std::uint64_t n = points * classes;
    // The labels' room comes first: once X has its new shape, the resize of y cannot fail, so
    // a failed allocation leaves both outputs as they were.
    y.data.reserve(n);
    X.resize(n, 2);
    y.resize(n);
    if (points == 0 || classes == 0) return;

    const T noise_bound = static_cast<T>(0.15);
    for (std::uint64_t k = 0; k < classes; ++k) {
        for (std::uint64_t j = 0; j < points; ++j) {
            const std::uint64_t row = k * points + j;
            // The radius is a ratio in T, so it never reaches 1; t is formed in double from the
            // T radius and the T class index, then rounded back to T before the angle is taken.
            const T r = static_cast<T>(j) / static_cast<T>(points);
            const T t = static_cast<T>((4.0 + r) + 4.0 * static_cast<T>(k));
            const double theta = t * 2.5;
            const double radius = r;

            const T noise_x = utils::uniform(utils::rng(), -noise_bound, noise_bound);
            X.data[row * 2] = static_cast<T>(noise_x + radius * std::cos(theta));
            const T noise_y = utils::uniform(utils::rng(), -noise_bound, noise_bound);
            X.data[row * 2 + 1] = static_cast<T>(noise_y + radius * std::sin(theta));
            y.data[row] = static_cast<L>(k);
        }
    }
}

}  // namespace neural_networks
