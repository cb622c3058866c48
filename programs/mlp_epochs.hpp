#pragma once

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "io/model_file.hpp"
#include "nn/network.hpp"
#include "nn/optimizers.hpp"
#include "programs/curves_svg.hpp"
#include "programs/mlp_examples.hpp"
#include "programs/mlp_options.hpp"
#include "programs/mlp_report.hpp"
#include "programs/mlp_resume.hpp"
#include "programs/program.hpp"
#include "programs/ranks.hpp"

// mlp's epochs: the optimizer the options name, shuffled mini-batches, an epoch line now and
// then, the best epoch followed and early stopping, and a progress bar on a terminal meanwhile.
namespace mlp {

using mlp_options::keep_kind;

// A progress bar on standard error while epochs run, only when it is a terminal; clear() takes
// it away before a line goes to standard output, which may share the screen.
class progress_bar {
public:
    explicit progress_bar(std::uint64_t epochs) : epochs(epochs), shown(isatty(STDERR_FILENO)) {}
    ~progress_bar() { clear(); }
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    void draw(std::uint64_t epoch) {
        if (!shown) return;
        const std::uint64_t width = 30, done = epoch * width / epochs;
        std::fprintf(stderr, "\r[%s%s] epoch %llu/%llu", std::string(done, '#').c_str(),
                     std::string(width - done, '.').c_str(), static_cast<unsigned long long>(epoch),
                     static_cast<unsigned long long>(epochs));
        std::fflush(stderr);
        drawn = true;
    }
    void clear() {
        if (!drawn) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn = false;
    }

private:
    std::uint64_t epochs;
    bool shown, drawn = false;
};

// The epoch line's figures, for the line and the curves; best: the validation loss is the
// lowest so far (said on the line when the run follows it).
struct epoch_line {
    std::uint64_t epoch;
    double loss, regularization, measure, learning_rate;
    std::optional<figures> validation;
    bool best = false;
};

inline void print(const epoch_line& l, std::uint64_t epochs, bool classify, bool regularized) {
    std::string text = "epoch " + std::to_string(l.epoch) + "/" + std::to_string(epochs);
    char part[160];
    std::snprintf(part, sizeof part,
                  classify ? "  loss %.6f  accuracy %.4f" : "  loss %.6g  mae %.6g", l.loss,
                  l.measure);
    text += part;
    if (regularized) {
        std::snprintf(part, sizeof part, "  regularization %.6g", l.regularization);
        text += part;
    }
    if (l.validation) {
        std::snprintf(
            part, sizeof part,
            classify ? "  validation loss %.6f  accuracy %.4f" : "  validation loss %.6g  mae %.6g",
            l.validation->loss, l.validation->measure);
        text += part;
    }
    std::snprintf(part, sizeof part, "  learning rate %#.6g%s\n", l.learning_rate,
                  l.best ? "  best so far" : "");
    say("%s", (text + part).c_str());
}

// The epoch of the lowest validation loss so far (strictly lower than every earlier one, so the
// first of equal losses; NaN is never lower) and, when its weights are to be kept, a copy of
// them, in buffers reused from one improvement to the next.
struct best_epoch {
    std::uint64_t epoch = 0;  // 0 before the first
    double loss = 0;
    std::vector<io::dense_tensors> weights;

    bool see(std::uint64_t e, double l, net_type& net, bool keep) {
        if (epoch != 0 && !(l < loss)) return false;
        epoch = e;
        loss = l;
        if (!keep) return true;
        const std::vector<neural_networks::dense_layer<float>*> layers = net.dense_layers();
        weights.resize(layers.size());
        for (std::size_t k = 0; k < layers.size(); ++k) {
            weights[k].weights = layers[k]->weights;
            weights[k].biases = layers[k]->biases;
        }
        return true;
    }
    // Puts the kept weights back into net (which has the layers they were copied from).
    void restore(net_type& net) const {
        const std::vector<neural_networks::dense_layer<float>*> layers = net.dense_layers();
        for (std::size_t k = 0; k < weights.size(); ++k) {
            layers[k]->weights = weights[k].weights;
            layers[k]->biases = weights[k].biases;
        }
    }
};

// The rate of epoch e (from 1) before the optimizer's own decay: over the first N = --warmup
// epochs rate * e / N, then the schedule over the K = epochs - N that remain, k = e - N - 1
// from 0: constant and inverse the rate itself, step rate * factor^floor(k / step_epochs),
// cosine rate * (1 + cos(pi * k / K)) / 2. In double, rounded once to float; without warmup,
// constant and inverse give the option's float itself.
inline float scheduled_rate(const train_options& opt, std::uint64_t e) {
    using mlp_options::schedule_kind;
    const double rate = mlp_options::learning_rate(opt);
    const auto warmup = static_cast<double>(opt.warmup);
    if (e <= opt.warmup) return static_cast<float>(rate * static_cast<double>(e) / warmup);
    const auto k = static_cast<double>(e - opt.warmup - 1);
    switch (opt.schedule) {
        case schedule_kind::constant:
        case schedule_kind::inverse:
            return static_cast<float>(rate);
        case schedule_kind::step: {
            const std::uint64_t steps = (e - opt.warmup - 1) / opt.step_epochs.value_or(30);
            return static_cast<float>(
                rate * std::pow(static_cast<double>(opt.step_factor.value_or(0.1f)),
                                static_cast<double>(steps)));
        }
        case schedule_kind::cosine: {
            const double pi = 3.14159265358979323846;
            const double K = static_cast<double>(opt.epochs) - warmup;
            return static_cast<float>(rate * (1 + std::cos(pi * k / K)) / 2);
        }
    }
    throw std::logic_error("scheduled_rate: not a schedule");
}

// Calls body with the optimizer the options name, built over the network's dense layers.
template <typename Body>
void with_optimizer(const train_options& opt, net_type& net, Body&& body) {
    using namespace neural_networks;
    const float rate = mlp_options::learning_rate(opt);
    switch (opt.optimizer) {
        case mlp_options::optimizer_kind::adam: {
            optimizer_adam<float> o(net.dense_layers(), rate, opt.decay);
            return body(o);
        }
        case mlp_options::optimizer_kind::adamw: {
            optimizer_adamw<float> o(net.dense_layers(), rate, opt.decay,
                                     opt.weight_decay.value_or(0.01f));
            return body(o);
        }
        case mlp_options::optimizer_kind::rmsprop: {
            optimizer_rmsprop<float> o(net.dense_layers(), rate, opt.decay);
            return body(o);
        }
        case mlp_options::optimizer_kind::adagrad: {
            optimizer_adagrad<float> o(net.dense_layers(), rate, opt.decay);
            return body(o);
        }
        case mlp_options::optimizer_kind::sgd: {
            optimizer_sgd<float> o(net.dense_layers(), rate, opt.decay,
                                   opt.momentum.value_or(0.9f));
            return body(o);
        }
    }
    throw std::logic_error("with_optimizer: not an optimizer");
}

// What the epochs leave: the epochs run, the epoch whose loss was not finite (0 when none
// was), whether patience ran out, the best epoch when followed, the time they took, and the
// epoch lines kept for the picture.
struct trained {
    std::uint64_t started = 0, epochs = 0, diverged = 0;  // the epochs run after `started`
    bool stopped = false;
    best_epoch best;
    double seconds = 0;
    std::vector<curves_svg::record> history;
    run_state state;  // after the last epoch, for the model file
};

// Where the epochs start and what they leave on the way: the layer text (for the state's
// tensor names), the rows' order after the epoch they start from (0 .. N-1 for a new run), the
// state of a file to continue (null for a new run) with its best epoch so far, and what a
// checkpoint does with the state after an epoch (--checkpoint-every).
struct epochs_plan {
    const std::vector<io::layer_spec>& layers;
    std::vector<std::uint64_t>& order;
    run_state* resume;
    best_epoch best;
    std::function<void(const run_state&, const trained&)> checkpoint;
};

// The state after epoch `epoch`: the optimizer's arrays and steps, the engines, the best epoch
// and, under --keep best, the weights the network is at (the model holds the best's).
template <typename Optimizer>
run_state snapshot(const train_options& opt, Optimizer& optimizer, net_type& net,
                   const epochs_plan& plan, std::mt19937& shuffle, const trained& so_far) {
    run_state s;
    s.epoch = so_far.epochs;
    s.steps = optimizer.steps();
    s.shuffle = engine_text(shuffle);
    s.dropout = engine_text(utils::rng());
    s.best_epoch = so_far.best.epoch;
    s.best_loss = so_far.best.loss;
    s.tensors = optimizer_tensors(optimizer, plan.layers);
    if (opt.keep == keep_kind::best)
        for (io::state_tensor& t : current_tensors(net, plan.layers)) s.tensors.push_back(std::move(t));
    return s;
}

// The validation rows measured after epoch `epoch`, for the best epoch and early stopping: false
// (the epoch marked as diverged) when their loss is not finite; else best says whether the
// epoch is the best so far, and result.stopped whether patience has run out.
inline bool follow_best(const train_options& opt, net_type& net, const prepared& d,
                        std::uint64_t epoch, trained& result, std::optional<figures>& validation,
                        bool& best) {
    validation = measure(net, d.validation, d.target);
    if (!std::isfinite(validation->loss)) {
        result.diverged = epoch;
        return false;
    }
    best = result.best.see(epoch, validation->loss, net, opt.keep == keep_kind::best);
    result.stopped = opt.stop_after() > 0 && epoch - result.best.epoch >= opt.stop_after();
    return true;
}

// The epochs with one optimizer: a continued run's optimizer state put back, each epoch's rate
// set by the schedule before its first step, a checkpoint after every --checkpoint-every
// epochs but the last, and the state after the last epoch for the model file.
template <typename Optimizer, typename OnEpoch>
void epochs_with(Optimizer& optimizer, const train_options& opt, net_type& net, const prepared& d,
                 std::mt19937& shuffle, const epochs_plan& from,
                 const neural_networks::training& plan, trained& result, OnEpoch& on_epoch) {
    if (from.resume) restore_optimizer(optimizer, *from.resume, from.layers, *opt.resume);
    optimizer.set_learning_rate(scheduled_rate(opt, plan.first_epoch));
    const auto scheduled = [&](const neural_networks::epoch_record& r) {
        optimizer.set_learning_rate(scheduled_rate(opt, r.epoch + 1));
        const bool go = on_epoch(r);
        if (go && opt.checkpoint_every > 0 && r.epoch % opt.checkpoint_every == 0 &&
            r.epoch != opt.epochs)
            from.checkpoint(snapshot(opt, optimizer, net, from, shuffle, result), result);
        return go;
    };
    if (opt.classify())
        net.train(optimizer, d.training.X, d.training.labels, plan, scheduled);
    else
        net.train(optimizer, d.training.X, d.learned, plan, scheduled);
    if (!result.diverged) result.state = snapshot(opt, optimizer, net, from, shuffle, result);
}

// Up to opt.epochs epochs of shuffled mini-batches, an epoch line after every multiple of
// --every and after the last, the progress bar meanwhile. The validation figures are measured
// after the epoch's last step, on the weights the next epoch starts from; when the run follows
// the best epoch, after every epoch, and patience running out makes that epoch the last. Over
// 50 lines: the epoch callback is kept whole, so that its checks read in the order they run.
inline trained run_epochs(const train_options& opt, net_type& net, const prepared& d,
                          std::mt19937& shuffle, neural_networks::communicator& ranks,
                          const epochs_plan& from) {
    const bool classify = opt.classify();
    const bool regularized = opt.l1 > 0 || opt.l2 > 0;
    const bool validating = d.validation.X.rows > 0;
    const bool follow = validating && opt.follows_best();
    curves_svg::history history(opt.epochs, opt.every);
    trained result;
    const std::uint64_t first = from.resume ? from.resume->epoch + 1 : 1;
    if (from.resume) {
        result.started = result.epochs = from.resume->epoch;
        result.best = from.best;
    }
    progress_bar bar(opt.epochs);
    const auto on_epoch = [&](const neural_networks::epoch_record& r) {
        result.epochs = r.epoch;
        if (opt.check_ranks > 0 && r.epoch % opt.check_ranks == 0 && ranks.size() > 1)
            ranks::check_same_weights(ranks, net, r.epoch);
        if (!std::isfinite(r.data_loss + r.regularization_loss)) {
            result.diverged = r.epoch;
            return false;
        }
        bar.draw(r.epoch);
        std::optional<figures> validation;
        bool best = false;
        if (follow && !follow_best(opt, net, d, r.epoch, result, validation, best)) return false;
        const bool last = result.stopped || r.epoch == opt.epochs;
        if (opt.every == 0 || (r.epoch % opt.every != 0 && !last)) return !result.stopped;
        // A regression's epoch has no error of its own beyond the loss: the mean absolute
        // error is the training rows' after the epoch, in inference mode.
        epoch_line l{r.epoch,
                     in_target_units(r.data_loss, d.target),
                     r.regularization_loss,
                     classify ? r.accuracy : measure(net, d.training, d.target).measure,
                     r.learning_rate,
                     validation,
                     best};
        if (validating && !validation) l.validation = measure(net, d.validation, d.target);
        if (validating && !std::isfinite(l.validation->loss)) {
            result.diverged = r.epoch;
            return false;
        }
        bar.clear();
        print(l, opt.epochs, classify, regularized);
        if (history.wants(r.epoch))
            history.add({r.epoch, static_cast<float>(l.loss), l.measure,
                         static_cast<float>(validating ? l.validation->loss : 0),
                         validating ? l.validation->measure : 0});
        return !result.stopped;
    };
    neural_networks::training plan{opt.epochs - first + 1, opt.batch_size, &shuffle,
                                   ranks.size() > 1 ? &ranks : nullptr};
    plan.first_epoch = first;
    plan.order = &from.order;
    const auto start = std::chrono::steady_clock::now();
    with_optimizer(opt, net, [&](auto& optimizer) {
        epochs_with(optimizer, opt, net, d, shuffle, from, plan, result, on_epoch);
    });
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.history = history.records();
    return result;
}

}  // namespace mlp
