#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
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
#include "programs/mlp_history.hpp"
#include "programs/mlp_options.hpp"
#include "programs/mlp_report.hpp"
#include "programs/mlp_resume.hpp"
#include "programs/program.hpp"
#include "programs/ranks.hpp"
#include "programs/standard_output.hpp"

// mlp's epochs: the optimizer the options name, shuffled mini-batches, an epoch line now and
// then, the best epoch followed and early stopping, and a progress bar on a terminal meanwhile.
namespace mlp {

using mlp_options::keep_kind;

// "12 s", "3:05" or "1:02:03": a duration for the progress bar, in whole seconds.
inline std::string duration_text(double seconds) {
    const auto t = static_cast<unsigned long long>(std::max(0.0, seconds) + 0.5);
    char text[32];
    if (t < 60)
        std::snprintf(text, sizeof text, "%llu s", t);
    else if (t < 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu", t / 60, t % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", t / 3600, t / 60 % 60, t % 60);
    return text;
}

// A progress bar on standard error while epochs run, only when it is a terminal: the epoch's
// share of rows done, the epoch, the batch, the running mean of the epoch's data loss, the rate
// and the time left for the run. It advances by batches, redrawn when an epoch ends or a tenth
// of a second has passed, so a fast run does not spend its time drawing; an epoch line clears
// it, goes to standard output (which may share the screen) and has it drawn again under it.
class progress_bar {
public:
    // Epochs first to last (a continued run starts past 1) of rows each, in batches.
    progress_bar(std::uint64_t first, std::uint64_t epochs, std::uint64_t rows,
                 std::uint64_t batch_size)
        : first(first), epochs(epochs), rows(rows), batch_size(batch_size),
          shown(isatty(STDERR_FILENO)), start(clock::now()), last(start) {}
    ~progress_bar() { clear(); }
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    bool on_terminal() const { return shown; }

    // After a batch: done rows of the epoch so far, loss_sum their data losses' sum.
    void batch(std::uint64_t epoch, std::uint64_t done, double loss_sum) {
        const auto now = clock::now();
        if (done != rows && now - last < std::chrono::milliseconds(100)) return;
        at = {epoch, done, loss_sum};
        last = now;
        draw();
    }
    void clear() {
        if (!drawn) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn = false;
    }
    // The latest state again, after a line that cleared it.
    void draw() {
        if (!shown || at.epoch == 0) return;
        std::string line = text();
        struct winsize size;
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
            line.size() >= size.ws_col)
            line.resize(size.ws_col - 1u);  // a wrapped line would not go back under \r
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        std::fflush(stderr);
        drawn = true;
    }

private:
    using clock = std::chrono::steady_clock;
    struct state {
        std::uint64_t epoch, done;
        double loss_sum;
    };
    std::uint64_t first, epochs, rows, batch_size;
    bool shown, drawn = false;
    clock::time_point start, last;
    state at{0, 0, 0};

    std::string text() const {
        using ull = unsigned long long;
        const std::uint64_t width = 20, filled = at.done * width / rows;
        const double seconds = std::chrono::duration<double>(clock::now() - start).count();
        // The rows of this run's epochs, done and in all: the rate and the time left are this
        // run's, not those of a run it continues.
        const double total = static_cast<double>(epochs + 1 - first) * static_cast<double>(rows);
        const double done = static_cast<double>(at.epoch - first) * static_cast<double>(rows) +
                            static_cast<double>(at.done);
        const double rate = done / std::max(seconds, 1e-9);
        char text[256];
        std::snprintf(text, sizeof text,
                      "[%s%s] epoch %llu/%llu  batch %llu/%llu  loss %.6g  %.0f rows/s  ETA %s",
                      std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                      static_cast<ull>(at.epoch), static_cast<ull>(epochs),
                      static_cast<ull>((at.done + batch_size - 1) / batch_size),
                      static_cast<ull>((rows + batch_size - 1) / batch_size),
                      at.loss_sum / static_cast<double>(std::max<std::uint64_t>(at.done, 1)), rate,
                      duration_text((total - done) / std::max(rate, 1e-9)).c_str());
        return text;
    }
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
    standard_output::write(text + part);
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
    std::vector<history_row> rows;  // every epoch's, with --history
    run_state state;  // after the last epoch, for the model file
};

// The figures of the epoch r reports, and of the validation rows when there are any (those
// measured already when the run follows the best epoch, else measured now). A regression's
// epoch has no error of its own beyond the loss: the mean absolute error is the training rows'
// after the epoch, in inference mode.
inline epoch_line figures_after(const neural_networks::epoch_record& r, const net_type& net,
                                const prepared& d, bool classify,
                                const std::optional<figures>& validation, bool best) {
    epoch_line l{r.epoch,
                 in_target_units(r.data_loss, d.target),
                 r.regularization_loss,
                 classify ? r.accuracy : measure(net, d.training, d.target).measure,
                 r.learning_rate,
                 validation,
                 best};
    if (d.validation.X.rows > 0 && !validation) l.validation = measure(net, d.validation, d.target);
    return l;
}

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
// --every and after the last, the progress bar meanwhile; with --plot the curves keep their own
// epochs (every one up to 1000), whatever is printed. The validation figures are measured after
// the epoch's last step, on the weights the next epoch starts from; when the run follows the
// best epoch, after every epoch, and patience running out makes that epoch the last. Over 50
// lines: the epoch callback is kept whole, so that its checks read in the order they run.
// With --history every epoch's figures are kept, the validation rows measured after each.
inline trained run_epochs(const train_options& opt, net_type& net, const prepared& d,
                          std::mt19937& shuffle, neural_networks::communicator& ranks,
                          const epochs_plan& from) {
    const bool classify = opt.classify();
    const bool regularized = opt.l1 > 0 || *opt.l2 > 0;
    const bool validating = d.validation.X.rows > 0;
    const bool follow = validating && opt.follows_best();
    auto start = std::chrono::steady_clock::now();  // set again just before the first epoch
    curves_svg::history history(opt.epochs, 1);
    trained result;
    const std::uint64_t first = from.resume ? from.resume->epoch + 1 : 1;
    if (from.resume) {
        result.started = result.epochs = from.resume->epoch;
        result.best = from.best;
    }
    progress_bar bar(first, opt.epochs, d.training.X.rows, *opt.batch_size);
    const auto on_epoch = [&](const neural_networks::epoch_record& r) {
        result.epochs = r.epoch;
        if (opt.check_ranks > 0 && r.epoch % opt.check_ranks == 0 && ranks.size() > 1)
            ranks::check_same_weights(ranks, net, r.epoch);
        if (!std::isfinite(r.data_loss + r.regularization_loss)) {
            result.diverged = r.epoch;
            return false;
        }
        std::optional<figures> validation;
        bool best = false;
        if (follow && !follow_best(opt, net, d, r.epoch, result, validation, best)) return false;
        if (opt.history) {
            if (validating && !validation) validation = measure(net, d.validation, d.target);
            result.rows.push_back(
                {r.epoch, in_target_units(r.data_loss, d.target),
                 classify ? r.accuracy : measure(net, d.training, d.target).measure, validation,
                 r.learning_rate,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
        }
        const bool last = result.stopped || r.epoch == opt.epochs;
        const bool printed = opt.every != 0 && (r.epoch % opt.every == 0 || last);
        const bool kept = opt.plot && history.wants(r.epoch);
        if (!printed && !kept) return !result.stopped;
        const epoch_line l = figures_after(r, net, d, classify, validation, best);
        if (validating && !std::isfinite(l.validation->loss)) {
            result.diverged = r.epoch;
            return false;
        }
        if (printed) {
            bar.clear();
            print(l, opt.epochs, classify, regularized);
            bar.draw();
        }
        if (kept)
            history.add({r.epoch, static_cast<float>(l.loss), l.measure,
                         static_cast<float>(validating ? l.validation->loss : 0),
                         validating ? l.validation->measure : 0});
        return !result.stopped;
    };
    neural_networks::training plan{opt.epochs - first + 1, *opt.batch_size, &shuffle,
                                   ranks.size() > 1 ? &ranks : nullptr};
    plan.first_epoch = first;
    plan.order = &from.order;
    if (bar.on_terminal())
        plan.on_batch = [&bar](std::uint64_t epoch, std::uint64_t done, double loss_sum) {
            bar.batch(epoch, done, loss_sum);
        };
    start = std::chrono::steady_clock::now();
    with_optimizer(opt, net, [&](auto& optimizer) {
        epochs_with(optimizer, opt, net, d, shuffle, from, plan, result, on_epoch);
    });
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.history = history.records();
    return result;
}

}  // namespace mlp
