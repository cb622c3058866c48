#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/matrix.hpp"
#include "nn/dense_layer.hpp"
#include "nn/optimizer_kernels.hpp"

// Optimizers: each is built over the dense layers it trains (which must outlive it: it keeps
// their addresses), owns the state it keeps per parameter, and on step() moves every weight and
// bias against its latest gradient. The rate decays with the steps taken, t:
// rate = learning_rate / (1 + decay * t), all in T.
namespace neural_networks {

namespace detail {

// Throws invalid_argument for a null layer, so that step() never meets one.
template <typename T>
std::vector<dense_layer<T>*> checked_layers(std::vector<dense_layer<T>*> layers) {
    for (const dense_layer<T>* layer : layers)
        if (layer == nullptr) throw std::invalid_argument("optimizer: null layer");
    return layers;
}

// One zero per parameter of each layer, weights first; the state an optimizer keeps per layer.
template <typename T>
struct parameter_state {
    std::vector<T> weights, biases;
    explicit parameter_state(const dense_layer<T>& layer)
        : weights(layer.weights.data.size()), biases(layer.biases.data.size()) {}
};

// Throws "optimizer: gradients do not match parameters" unless every layer has a gradient (and
// an entry in every state) for each of its parameters; runs before any layer is touched.
template <typename T, typename... States>
void check_gradients(const std::vector<dense_layer<T>*>& layers, const States&... states) {
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const dense_layer<T>& layer = *layers[l];
        const std::size_t n_weights = layer.weights.data.size(), n_biases = layer.biases.data.size();
        const bool fits = layer.dweights.rows == layer.weights.rows &&
                          layer.dweights.cols == layer.weights.cols &&
                          layer.dbiases.data.size() == n_biases &&
                          ((states[l].weights.size() == n_weights &&
                            states[l].biases.size() == n_biases) && ...);
        if (!fits) throw std::runtime_error("optimizer: gradients do not match parameters");
    }
}

// Calls update(parameter, gradient, entry of each state...) for every weight of the layer,
// then every bias.
template <typename T, typename Update, typename... States>
void for_each_parameter(dense_layer<T>& layer, Update update, States&... states) {
    for (std::size_t k = 0; k < layer.weights.data.size(); ++k)
        update(layer.weights.data[k], layer.dweights.data[k], states.weights[k]...);
    for (std::size_t k = 0; k < layer.biases.data.size(); ++k)
        update(layer.biases.data[k], layer.dbiases.data[k], states.biases[k]...);
}

}  // namespace detail

// Stochastic gradient descent: w <- w - rate * g; with momentum mu, v <- mu * v - rate * g and
// then w <- w + v, v starting at 0 for every parameter.
template <typename T>
class optimizer_sgd {
public:
    optimizer_sgd(std::vector<dense_layer<T>*> layers, T learning_rate = 1, T decay = 0,
                  T momentum = 0)
        : layers_(detail::checked_layers(std::move(layers))), learning_rate_(learning_rate),
          decay_(decay), momentum_(momentum) {
        for (const dense_layer<T>* layer : layers_) momentums_.emplace_back(*layer);
    }

    // The rate the next step uses.
    T learning_rate() const {
        return learning_rate_ / (T(1) + decay_ * static_cast<T>(steps_));
    }
    std::uint64_t steps() const { return steps_; }

    // Throws "optimizer: gradients do not match parameters" before any layer changes.
    void step() {
        detail::check_gradients(layers_, momentums_);
        const T rate = learning_rate();
        const T mu = momentum_;
        // sgd_update runs these loops, one pass over each run, in float carried in double.
        for (std::size_t l = 0; l < layers_.size(); ++l) {
            dense_layer<T>& layer = *layers_[l];
            detail::parameter_state<T>& v = momentums_[l];
            sgd_update(layer.weights.data.data(), layer.dweights.data.data(),
                       mu != T(0) ? v.weights.data() : nullptr, layer.weights.data.size(), mu,
                       rate);
            sgd_update(layer.biases.data.data(), layer.dbiases.data.data(),
                       mu != T(0) ? v.biases.data() : nullptr, layer.biases.data.size(), mu, rate);
        }
        ++steps_;
    }

private:
    std::vector<dense_layer<T>*> layers_;
    std::vector<detail::parameter_state<T>> momentums_;
    T learning_rate_, decay_, momentum_;
    std::uint64_t steps_ = 0;
};

// Adam: m <- b1 * m + (1 - b1) * g, v <- b2 * v + (1 - b2) * g^2, both starting at 0; with
// t + 1 the number of this step, w <- w - rate * m^ / (sqrt(v^) + epsilon), where
// m^ = m / (1 - b1^(t + 1)) and v^ = v / (1 - b2^(t + 1)) undo the pull of the zero start.
template <typename T>
class optimizer_adam {
public:
    optimizer_adam(std::vector<dense_layer<T>*> layers, T learning_rate = 0.001, T decay = 0,
                   T epsilon = 1e-7, T beta_1 = 0.9, T beta_2 = 0.999)
        : layers_(detail::checked_layers(std::move(layers))), learning_rate_(learning_rate),
          decay_(decay), epsilon_(epsilon), beta_1_(beta_1), beta_2_(beta_2) {
        for (const dense_layer<T>* layer : layers_) {
            momentums_.emplace_back(*layer);
            caches_.emplace_back(*layer);
        }
    }

    // The rate the next step uses.
    T learning_rate() const {
        return learning_rate_ / (T(1) + decay_ * static_cast<T>(steps_));
    }
    std::uint64_t steps() const { return steps_; }

    // Throws "optimizer: gradients do not match parameters" before any layer changes.
    void step() {
        detail::check_gradients(layers_, momentums_, caches_);
        const T rate = learning_rate();
        const T b1 = beta_1_, b2 = beta_2_, epsilon = epsilon_;
        const T t1 = static_cast<T>(steps_ + 1);
        const T correction_1 = T(1) - std::pow(b1, t1), correction_2 = T(1) - std::pow(b2, t1);
        // Per parameter, adam_update runs m = b1 * m + (1 - b1) * g;
        // v = b2 * v + (1 - b2) * (g * g); w = w - rate * (m / correction_1) /
        // (sqrt(v / correction_2) + epsilon), one pass over the weights, one over the biases.
        const adam_constants<T> c{b1,           b2,           T(1) - b1, T(1) - b2,
                                  correction_1, correction_2, rate,      epsilon};
        for (std::size_t l = 0; l < layers_.size(); ++l) {
            dense_layer<T>& layer = *layers_[l];
            detail::parameter_state<T>&m = momentums_[l], &v = caches_[l];
            adam_update(layer.weights.data.data(), layer.dweights.data.data(), m.weights.data(),
                        v.weights.data(), layer.weights.data.size(), c);
            adam_update(layer.biases.data.data(), layer.dbiases.data.data(), m.biases.data(),
                        v.biases.data(), layer.biases.data.size(), c);
        }
        ++steps_;
    }

private:
    std::vector<dense_layer<T>*> layers_;
    std::vector<detail::parameter_state<T>> momentums_, caches_;
    T learning_rate_, decay_, epsilon_, beta_1_, beta_2_;
    std::uint64_t steps_ = 0;
};

}  // namespace neural_networks
