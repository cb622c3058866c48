#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/matrix.hpp"
#include "nn/dense_layer.hpp"
#include "nn/optimizer_kernels.hpp"

// Optimizers: each is built over a list of parameters, (values, gradients) pairs that a layer
// or a network hands out (which must outlive it: it keeps their addresses), or over dense layers,
// which stand for their weights then their biases (a braced list of layers picks the layer
// form). It owns the state it keeps per value, and on step() moves every value against its
// latest gradient, parameter by parameter in list order, element by element in increasing index.
// The rate decays with the steps taken, t: rate = learning_rate / (1 + decay * t), all in T.
namespace neural_networks {

// One trainable array and its gradient. shape_of_values and shape_of_gradients, when set, are
// the matrices the two arrays belong to: their rows and columns must agree too, not only their
// sizes (a 2 x 1 gradient does not fit a 1 x 2 weight matrix).
template <typename T>
struct parameter {
    std::vector<T>* values;
    const std::vector<T>* gradients;
    const utils::Matrix<T>* shape_of_values = nullptr;
    const utils::Matrix<T>* shape_of_gradients = nullptr;
};

// A layer's weights, then its biases.
template <typename T>
std::vector<parameter<T>> parameters(dense_layer<T>& layer) {
    return {{&layer.weights.data, &layer.dweights.data, &layer.weights, &layer.dweights},
            {&layer.biases.data, &layer.dbiases.data}};
}

namespace detail {

// Throws invalid_argument "optimizer: null layer" for a null layer, so that step() never meets
// one; else the layers' parameters, layer by layer.
template <typename T>
std::vector<parameter<T>> layer_parameters(const std::vector<dense_layer<T>*>& layers) {
    for (const dense_layer<T>* layer : layers)
        if (layer == nullptr) throw std::invalid_argument("optimizer: null layer");
    std::vector<parameter<T>> list;
    for (dense_layer<T>* layer : layers)
        for (const parameter<T>& p : parameters(*layer)) list.push_back(p);
    return list;
}

// Throws invalid_argument "optimizer: null parameter" for a parameter without values or
// gradients.
template <typename T>
std::vector<parameter<T>> checked_parameters(std::vector<parameter<T>> list) {
    for (const parameter<T>& p : list)
        if (p.values == nullptr || p.gradients == nullptr)
            throw std::invalid_argument("optimizer: null parameter");
    return list;
}

// One zero per value of each parameter; the state an optimizer keeps.
template <typename T>
std::vector<std::vector<T>> zero_state(const std::vector<parameter<T>>& list) {
    std::vector<std::vector<T>> state;
    state.reserve(list.size());
    for (const parameter<T>& p : list) state.emplace_back(p.values->size());
    return state;
}

// Throws "optimizer: gradients do not match parameters" unless every parameter has a gradient
// (and an entry in every state) for each of its values, shaped like them where shapes are
// known; runs before any value is touched.
template <typename T, typename... States>
void check_gradients(const std::vector<parameter<T>>& list, const States&... states) {
    for (std::size_t l = 0; l < list.size(); ++l) {
        const parameter<T>& p = list[l];
        const std::size_t n = p.values->size();
        const bool shapes = p.shape_of_values == nullptr || p.shape_of_gradients == nullptr ||
                            (p.shape_of_values->rows == p.shape_of_gradients->rows &&
                             p.shape_of_values->cols == p.shape_of_gradients->cols);
        const bool fits = shapes && p.gradients->size() == n && ((states[l].size() == n) && ...);
        if (!fits) throw std::runtime_error("optimizer: gradients do not match parameters");
    }
}

}  // namespace detail

// Stochastic gradient descent: w <- w - rate * g; with momentum mu, v <- mu * v - rate * g and
// then w <- w + v, v starting at 0 for every parameter.
template <typename T>
class optimizer_sgd {
public:
    optimizer_sgd(std::vector<parameter<T>> parameters, T learning_rate = 1, T decay = 0,
                  T momentum = 0)
        : parameters_(detail::checked_parameters(std::move(parameters))),
          momentums_(detail::zero_state(parameters_)), learning_rate_(learning_rate),
          decay_(decay), momentum_(momentum) {}
    optimizer_sgd(const std::vector<dense_layer<T>*>& layers, T learning_rate = 1, T decay = 0,
                  T momentum = 0)
        : optimizer_sgd(detail::layer_parameters(layers), learning_rate, decay, momentum) {}
    optimizer_sgd(std::initializer_list<dense_layer<T>*> layers, T learning_rate = 1, T decay = 0,
                  T momentum = 0)
        : optimizer_sgd(std::vector<dense_layer<T>*>(layers), learning_rate, decay, momentum) {}

    // The rate the next step uses.
    T learning_rate() const {
        return learning_rate_ / (T(1) + decay_ * static_cast<T>(steps_));
    }
    std::uint64_t steps() const { return steps_; }

    // Throws "optimizer: gradients do not match parameters" before any value changes.
    void step() {
        detail::check_gradients(parameters_, momentums_);
        const T rate = learning_rate();
        const T mu = momentum_;
        // sgd_update: v = mu * v - rate * g, w = w + v (or w = w - rate * g), one pass per
        // parameter, float carried in double.
        for (std::size_t l = 0; l < parameters_.size(); ++l)
            sgd_update(parameters_[l].values->data(), parameters_[l].gradients->data(),
                       mu != T(0) ? momentums_[l].data() : nullptr,
                       parameters_[l].values->size(), mu, rate);
        ++steps_;
    }

private:
    std::vector<parameter<T>> parameters_;
    std::vector<std::vector<T>> momentums_;
    T learning_rate_, decay_, momentum_;
    std::uint64_t steps_ = 0;
};

// Adam: m <- b1 * m + (1 - b1) * g, v <- b2 * v + (1 - b2) * g^2, both starting at 0; with
// t + 1 the number of this step, w <- w - rate * m^ / (sqrt(v^) + epsilon), where
// m^ = m / (1 - b1^(t + 1)) and v^ = v / (1 - b2^(t + 1)) undo the pull of the zero start.
template <typename T>
class optimizer_adam {
public:
    optimizer_adam(std::vector<parameter<T>> parameters, T learning_rate = 0.001, T decay = 0,
                   T epsilon = 1e-7, T beta_1 = 0.9, T beta_2 = 0.999)
        : parameters_(detail::checked_parameters(std::move(parameters))),
          momentums_(detail::zero_state(parameters_)), caches_(detail::zero_state(parameters_)),
          learning_rate_(learning_rate), decay_(decay), epsilon_(epsilon), beta_1_(beta_1),
          beta_2_(beta_2) {}
    optimizer_adam(const std::vector<dense_layer<T>*>& layers, T learning_rate = 0.001,
                   T decay = 0, T epsilon = 1e-7, T beta_1 = 0.9, T beta_2 = 0.999)
        : optimizer_adam(detail::layer_parameters(layers), learning_rate, decay, epsilon, beta_1,
                         beta_2) {}
    optimizer_adam(std::initializer_list<dense_layer<T>*> layers, T learning_rate = 0.001,
                   T decay = 0, T epsilon = 1e-7, T beta_1 = 0.9, T beta_2 = 0.999)
        : optimizer_adam(std::vector<dense_layer<T>*>(layers), learning_rate, decay, epsilon,
                         beta_1, beta_2) {}

    // The rate the next step uses.
    T learning_rate() const {
        return learning_rate_ / (T(1) + decay_ * static_cast<T>(steps_));
    }
    std::uint64_t steps() const { return steps_; }

    // Throws "optimizer: gradients do not match parameters" before any value changes.
    void step() {
        detail::check_gradients(parameters_, momentums_, caches_);
        const T rate = learning_rate();
        const T b1 = beta_1_, b2 = beta_2_, epsilon = epsilon_;
        const T t1 = static_cast<T>(steps_ + 1);
        const T correction_1 = T(1) - std::pow(b1, t1), correction_2 = T(1) - std::pow(b2, t1);
        // adam_update: m = b1 * m + (1 - b1) * g, v = b2 * v + (1 - b2) * (g * g),
        // w = w - rate * (m / correction_1) / (sqrt(v / correction_2) + epsilon), one pass per
        // parameter, float carried in double.
        const adam_constants<T> c{b1,           b2,           T(1) - b1, T(1) - b2,
                                  correction_1, correction_2, rate,      epsilon};
        for (std::size_t l = 0; l < parameters_.size(); ++l)
            adam_update(parameters_[l].values->data(), parameters_[l].gradients->data(),
                        momentums_[l].data(), caches_[l].data(), parameters_[l].values->size(),
                        c);
        ++steps_;
    }

private:
    std::vector<parameter<T>> parameters_;
    std::vector<std::vector<T>> momentums_, caches_;
    T learning_rate_, decay_, epsilon_, beta_1_, beta_2_;
    std::uint64_t steps_ = 0;
};

// Adagrad: c <- c + g^2, c starting at 0; w <- w - rate * g / (sqrt(c) + epsilon), the product
// rate * g rounded first. Each value's step shrinks with the gradients it has seen.
template <typename T>
class optimizer_adagrad {
public:
    optimizer_adagrad(std::vector<parameter<T>> parameters, T learning_rate = 0.01, T decay = 0,
                      T epsilon = 1e-7)
        : parameters_(detail::checked_parameters(std::move(parameters))),
          caches_(detail::zero_state(parameters_)), learning_rate_(learning_rate), decay_(decay),
          epsilon_(epsilon) {}
    optimizer_adagrad(const std::vector<dense_layer<T>*>& layers, T learning_rate = 0.01,
                      T decay = 0, T epsilon = 1e-7)
        : optimizer_adagrad(detail::layer_parameters(layers), learning_rate, decay, epsilon) {}
    optimizer_adagrad(std::initializer_list<dense_layer<T>*> layers, T learning_rate = 0.01,
                      T decay = 0, T epsilon = 1e-7)
        : optimizer_adagrad(std::vector<dense_layer<T>*>(layers), learning_rate, decay, epsilon) {}

    // The rate the next step uses.
    T learning_rate() const {
        return learning_rate_ / (T(1) + decay_ * static_cast<T>(steps_));
    }
    std::uint64_t steps() const { return steps_; }

    // Throws "optimizer: gradients do not match parameters" before any value changes.
    void step() {
        detail::check_gradients(parameters_, caches_);
        const T rate = learning_rate();
        const T epsilon = epsilon_;
        // cache_update: c = c + g * g, w = w - rate * g / (sqrt(c) + epsilon), one pass per
        // parameter, float carried in double.
        const cache_constants<T> k{false, T(0), T(0), rate, epsilon};
        for (std::size_t l = 0; l < parameters_.size(); ++l)
            cache_update(parameters_[l].values->data(), parameters_[l].gradients->data(),
                         caches_[l].data(), parameters_[l].values->size(), k);
        ++steps_;
    }

private:
    std::vector<parameter<T>> parameters_;
    std::vector<std::vector<T>> caches_;
    T learning_rate_, decay_, epsilon_;
    std::uint64_t steps_ = 0;
};

// RMSprop: c <- rho * c + (1 - rho) * g^2, c starting at 0; w <- w - rate * g / (sqrt(c) +
// epsilon), the product rate * g rounded first. The cache forgets old gradients at rate rho.
template <typename T>
class optimizer_rmsprop {
public:
    optimizer_rmsprop(std::vector<parameter<T>> parameters, T learning_rate = 0.001, T decay = 0,
                      T epsilon = 1e-7, T rho = 0.9)
        : parameters_(detail::checked_parameters(std::move(parameters))),
          caches_(detail::zero_state(parameters_)), learning_rate_(learning_rate), decay_(decay),
          epsilon_(epsilon), rho_(rho) {}
    optimizer_rmsprop(const std::vector<dense_layer<T>*>& layers, T learning_rate = 0.001,
                      T decay = 0, T epsilon = 1e-7, T rho = 0.9)
        : optimizer_rmsprop(detail::layer_parameters(layers), learning_rate, decay, epsilon, rho) {}
    optimizer_rmsprop(std::initializer_list<dense_layer<T>*> layers, T learning_rate = 0.001,
                      T decay = 0, T epsilon = 1e-7, T rho = 0.9)
        : optimizer_rmsprop(std::vector<dense_layer<T>*>(layers), learning_rate, decay, epsilon,
                            rho) {}

    // The rate the next step uses.
    T learning_rate() const {
        return learning_rate_ / (T(1) + decay_ * static_cast<T>(steps_));
    }
    std::uint64_t steps() const { return steps_; }

    // Throws "optimizer: gradients do not match parameters" before any value changes.
    void step() {
        detail::check_gradients(parameters_, caches_);
        const T rate = learning_rate();
        const T epsilon = epsilon_, rho = rho_;
        // cache_update: c = rho * c + (1 - rho) * (g * g), w = w - rate * g / (sqrt(c) +
        // epsilon), one pass per parameter, float carried in double.
        const cache_constants<T> k{true, rho, T(1) - rho, rate, epsilon};
        for (std::size_t l = 0; l < parameters_.size(); ++l)
            cache_update(parameters_[l].values->data(), parameters_[l].gradients->data(),
                         caches_[l].data(), parameters_[l].values->size(), k);
        ++steps_;
    }

private:
    std::vector<parameter<T>> parameters_;
    std::vector<std::vector<T>> caches_;
    T learning_rate_, decay_, epsilon_, rho_;
    std::uint64_t steps_ = 0;
};

}  // namespace neural_networks
