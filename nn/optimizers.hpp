#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "nn/optimizer_kernels.hpp"
#include "nn/parameter.hpp"

// Optimizers: each is built over a parameter list (nn/parameter.hpp: (values, gradients) pairs,
// or dense layers standing for theirs), whose arrays must outlive it: it keeps their addresses.
// It owns the state it keeps per value, and on step() moves every value against its latest
// gradient, parameter by parameter in list order, element by element in increasing index.
// The rate decays with the steps taken, t: rate = learning_rate / (1 + decay * t), all in T; a
// schedule may set learning_rate between steps. state() lists what an optimizer keeps per value,
// by name, so that a run can be saved and continued exactly (with the step count).
// step(split) takes the same step with each parameter's elements cut into ranges by split (a
// network's lanes run them at once): every element's update reads and writes that element alone,
// so any split gives the bits of step().
namespace neural_networks {

namespace detail {

// The split of step(): f(first, last) once over [0, n), on this thread.
struct whole_range {
    template <typename F>
    void operator()(std::size_t n, F&& f) const {
        f(std::size_t(0), n);
    }
};

// update(l, w, g, first, n) over each range [first, first + n) that split cuts parameter l's
// elements into, w and g pointing at its first value and gradient.
template <typename T, typename Split, typename Update>
void for_each_range(const std::vector<parameter<T>>& list, Split& split, Update&& update) {
    for (std::size_t l = 0; l < list.size(); ++l) {
        T* w = list[l].values->data();
        const T* g = list[l].gradients->data();
        split(list[l].values->size(), [&](std::size_t first, std::size_t last) {
            update(l, w + first, g + first, first, last - first);
        });
    }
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

// What every optimizer shares: its checked parameters, and the rate that decays with the steps
// taken.
template <typename T>
class optimizer_base {
public:
    // The rate the next step uses.
    T learning_rate() const {
        return learning_rate_ / (T(1) + decay_ * static_cast<T>(steps_));
    }
    std::uint64_t steps() const { return steps_; }
    // The rate the decay divides, from the next step on: a schedule's hook. Setting the rate
    // the optimizer was built with changes nothing.
    void set_learning_rate(T rate) { learning_rate_ = rate; }
    // Continuing a run: the steps it had taken, which the decay and Adam's corrections count.
    void set_steps(std::uint64_t steps) { steps_ = steps; }

protected:
    optimizer_base(parameter_list<T> parameters, T learning_rate, T decay)
        : parameters_(checked_parameters(std::move(parameters.list))),
          learning_rate_(learning_rate), decay_(decay) {}

    // One step, the shape every optimizer's takes: the gradients checked against the
    // parameters and each of `states` before any value changes ("optimizer: gradients do not
    // match parameters"), then update(l, w, g, first, n) over every range the split cuts, then
    // the step counted.
    template <typename Split, typename Update, typename... States>
    void take_step(Split& split, Update&& update, const States&... states) {
        check_gradients(parameters_, states...);
        for_each_range(parameters_, split, update);
        ++steps_;
    }

    std::vector<parameter<T>> parameters_;

private:
    T learning_rate_, decay_;
    std::uint64_t steps_ = 0;
};

}  // namespace detail

// Stochastic gradient descent: w <- w - rate * g; with momentum mu, v <- mu * v - rate * g and
// then w <- w + v, v starting at 0 for every parameter.
template <typename T>
class optimizer_sgd : public detail::optimizer_base<T> {
public:
    optimizer_sgd(parameter_list<T> parameters, T learning_rate = 1, T decay = 0, T momentum = 0)
        : detail::optimizer_base<T>(std::move(parameters), learning_rate, decay),
          momentums_(detail::zero_state(this->parameters_)), momentum_(momentum) {}

    // The velocity of each value (unused without momentum).
    std::vector<std::pair<const char*, std::vector<std::vector<T>>*>> state() {
        return {{"momentum", &momentums_}};
    }

    // Throws "optimizer: gradients do not match parameters" before any value changes.
    void step() { step(detail::whole_range()); }
    template <typename Split>
    void step(Split&& split) {
        const T mu = momentum_, rate = this->learning_rate();
        // sgd_update: v = mu * v - rate * g, w = w + v (or w = w - rate * g), one pass per
        // parameter, float carried in double.
        this->take_step(split, [&](std::size_t l, T* w, const T* g, std::size_t first,
                                   std::size_t n) {
            sgd_update(w, g, mu != T(0) ? momentums_[l].data() + first : nullptr, n, mu, rate);
        }, momentums_);
    }

private:
    std::vector<std::vector<T>> momentums_;
    T momentum_;
};

// Adam: m <- b1 * m + (1 - b1) * g, v <- b2 * v + (1 - b2) * g^2, both starting at 0; with
// t + 1 the number of this step, w <- w - rate * m^ / (sqrt(v^) + epsilon), where
// m^ = m / (1 - b1^(t + 1)) and v^ = v / (1 - b2^(t + 1)) undo the pull of the zero start.
template <typename T>
class optimizer_adam : public detail::optimizer_base<T> {
public:
    optimizer_adam(parameter_list<T> parameters, T learning_rate = 0.001, T decay = 0,
                   T epsilon = 1e-7, T beta_1 = 0.9, T beta_2 = 0.999)
        : detail::optimizer_base<T>(std::move(parameters), learning_rate, decay),
          momentums_(detail::zero_state(this->parameters_)),
          caches_(detail::zero_state(this->parameters_)), epsilon_(epsilon), beta_1_(beta_1),
          beta_2_(beta_2) {}

    // The two moments of each value.
    std::vector<std::pair<const char*, std::vector<std::vector<T>>*>> state() {
        return {{"m", &momentums_}, {"v", &caches_}};
    }

    // Throws "optimizer: gradients do not match parameters" before any value changes.
    void step() { step_decoupled(T(0), detail::whole_range()); }
    template <typename Split>
    void step(Split&& split) {
        step_decoupled(T(0), split);
    }

protected:
    // Adam's step, each value first shrunk by w <- w * (1 - rate * weight_decay) when
    // weight_decay is not 0 (AdamW); 0 is Adam's own step, to the bit.
    template <typename Split>
    void step_decoupled(T weight_decay, Split&& split) {
        const T b1 = beta_1_, b2 = beta_2_, epsilon = epsilon_;
        const T t1 = static_cast<T>(this->steps() + 1);
        const T correction_1 = T(1) - std::pow(b1, t1), correction_2 = T(1) - std::pow(b2, t1);
        // adam_update: m = b1 * m + (1 - b1) * g, v = b2 * v + (1 - b2) * (g * g),
        // w = w - rate * (m / correction_1) / (sqrt(v / correction_2) + epsilon), one pass per
        // parameter, float carried in double.
        const T rate = this->learning_rate();
        const adam_constants<T> c{b1,           b2,           T(1) - b1, T(1) - b2,
                                  correction_1, correction_2, rate,      epsilon};
        const T shrink = T(1) - rate * weight_decay;
        this->take_step(split, [&](std::size_t l, T* w, const T* g, std::size_t first,
                                   std::size_t n) {
            if (weight_decay != T(0))
                for (std::size_t k = 0; k < n; ++k) w[k] = w[k] * shrink;
            adam_update(w, g, momentums_[l].data() + first, caches_[l].data() + first, n, c);
        }, momentums_, caches_);
    }

private:
    std::vector<std::vector<T>> momentums_, caches_;
    T epsilon_, beta_1_, beta_2_;
};

// AdamW: Adam with the weight decay taken out of the gradient (decoupled): every value of the
// list is first shrunk, w <- w * (1 - rate * weight_decay) with this step's rate, then takes
// Adam's step from the same moments. Unlike an L2 term, the shrink is not divided by sqrt(v^).
template <typename T>
class optimizer_adamw : public optimizer_adam<T> {
public:
    optimizer_adamw(parameter_list<T> parameters, T learning_rate = 0.001, T decay = 0,
                    T weight_decay = 0.01, T epsilon = 1e-7, T beta_1 = 0.9, T beta_2 = 0.999)
        : optimizer_adam<T>(std::move(parameters), learning_rate, decay, epsilon, beta_1, beta_2),
          weight_decay_(weight_decay) {}

    // Throws "optimizer: gradients do not match parameters" before any value changes.
    void step() { this->step_decoupled(weight_decay_, detail::whole_range()); }
    template <typename Split>
    void step(Split&& split) {
        this->step_decoupled(weight_decay_, split);
    }

private:
    T weight_decay_;
};

namespace detail {

// Adagrad's and RMSprop's step, which differ only in how the cache c (starting at 0) takes g^2:
// c <- c + g^2 (not decaying), or c <- rho * c + (1 - rho) * g^2; then w <- w - rate * g /
// (sqrt(c) + epsilon), the product rate * g rounded first.
template <typename T>
class cache_optimizer : public optimizer_base<T> {
public:
    // Adagrad's sum, or RMSprop's running mean, of each value's squared gradients.
    std::vector<std::pair<const char*, std::vector<std::vector<T>>*>> state() {
        return {{"cache", &caches_}};
    }

    // Throws "optimizer: gradients do not match parameters" before any value changes.
    void step() { step(whole_range()); }
    template <typename Split>
    void step(Split&& split) {
        // cache_update: c = c + g * g, or c = rho * c + (1 - rho) * (g * g); w = w - rate * g /
        // (sqrt(c) + epsilon), one pass per parameter, float carried in double.
        const cache_constants<T> k{decaying_, rho_, decaying_ ? T(1) - rho_ : T(0),
                                   this->learning_rate(), epsilon_};
        this->take_step(split, [&](std::size_t l, T* w, const T* g, std::size_t first,
                                   std::size_t n) {
            cache_update(w, g, caches_[l].data() + first, n, k);
        }, caches_);
    }

protected:
    cache_optimizer(parameter_list<T> parameters, T learning_rate, T decay, T epsilon,
                    bool decaying, T rho)
        : optimizer_base<T>(std::move(parameters), learning_rate, decay),
          caches_(zero_state(this->parameters_)), epsilon_(epsilon), rho_(rho),
          decaying_(decaying) {}

private:
    std::vector<std::vector<T>> caches_;
    T epsilon_, rho_;
    bool decaying_;
};

}  // namespace detail

// Adagrad: c <- c + g^2, c starting at 0; w <- w - rate * g / (sqrt(c) + epsilon), the product
// rate * g rounded first. Each value's step shrinks with the gradients it has seen.
template <typename T>
class optimizer_adagrad : public detail::cache_optimizer<T> {
public:
    optimizer_adagrad(parameter_list<T> parameters, T learning_rate = 0.01, T decay = 0,
                      T epsilon = 1e-7)
        : detail::cache_optimizer<T>(std::move(parameters), learning_rate, decay, epsilon, false,
                                     T(0)) {}
};

// RMSprop: c <- rho * c + (1 - rho) * g^2, c starting at 0; w <- w - rate * g / (sqrt(c) +
// epsilon), the product rate * g rounded first. The cache forgets old gradients at rate rho.
template <typename T>
class optimizer_rmsprop : public detail::cache_optimizer<T> {
public:
    optimizer_rmsprop(parameter_list<T> parameters, T learning_rate = 0.001, T decay = 0,
                      T epsilon = 1e-7, T rho = 0.9)
        : detail::cache_optimizer<T>(std::move(parameters), learning_rate, decay, epsilon, true,
                                     rho) {}
};

}  // namespace neural_networks
