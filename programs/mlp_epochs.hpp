#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/network.hpp"
#include "nn/optimizers.hpp"
#include "programs/curves_svg.hpp"
#include "programs/mlp_examples.hpp"
#include "programs/mlp_options.hpp"
#include "programs/mlp_report.hpp"
#include "programs/program.hpp"
#include "programs/ranks.hpp"

// mlp's epochs: the optimizer the options name, shuffled mini-batches, an epoch line now and
// then, and a progress bar on a terminal meanwhile.
namespace mlp {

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
    progress_bar(std::uint64_t epochs, std::uint64_t rows, std::uint64_t batch_size)
        : epochs(epochs), rows(rows), batch_size(batch_size), shown(isatty(STDERR_FILENO)),
          start(clock::now()), last(start) {}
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
    std::uint64_t epochs, rows, batch_size;
    bool shown, drawn = false;
    clock::time_point start, last;
    state at{0, 0, 0};

    std::string text() const {
        using ull = unsigned long long;
        const std::uint64_t width = 20, filled = at.done * width / rows;
        const double seconds = std::chrono::duration<double>(clock::now() - start).count();
        const double total = static_cast<double>(epochs) * static_cast<double>(rows);
        const double done = static_cast<double>(at.epoch - 1) * static_cast<double>(rows) +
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

// The epoch line's figures, for the line and the curves.
struct epoch_line {
    std::uint64_t epoch;
    double loss, regularization, measure, learning_rate;
    std::optional<figures> validation;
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
    std::snprintf(part, sizeof part, "  learning rate %#.6g\n", l.learning_rate);
    say("%s", (text + part).c_str());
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

// What the epochs leave: the epoch whose loss was not finite (0 when none was), the time they
// took, and the epoch lines kept for the picture.
struct trained {
    std::uint64_t diverged = 0;
    double seconds = 0;
    std::vector<curves_svg::record> history;
};

// The figures of the epoch r reports, and of the validation rows when there are any. A
// regression's epoch has no error of its own beyond the loss: the mean absolute error is the
// training rows' after the epoch, in inference mode.
inline epoch_line figures_after(const neural_networks::epoch_record& r, const net_type& net,
                                const prepared& d, bool classify) {
    epoch_line l{r.epoch,
                 r.data_loss,
                 r.regularization_loss,
                 classify ? r.accuracy : measure(net, d.training).measure,
                 r.learning_rate,
                 std::nullopt};
    if (d.validation.X.rows > 0) l.validation = measure(net, d.validation);
    return l;
}

// opt.epochs epochs of shuffled mini-batches, an epoch line after every multiple of --every
// and after the last, the progress bar meanwhile; with --plot the curves keep their own epochs
// (every one up to 1000), whatever is printed. The validation figures are measured after the
// epoch's last step, on the weights the next epoch starts from.
inline trained run_epochs(const train_options& opt, net_type& net, const prepared& d,
                          std::mt19937& shuffle, neural_networks::communicator& ranks) {
    const bool classify = opt.classify();
    const bool regularized = opt.l1 > 0 || opt.l2 > 0;
    const bool validating = d.validation.X.rows > 0;
    curves_svg::history history(opt.epochs, 1);
    trained result;
    progress_bar bar(opt.epochs, d.training.X.rows, opt.batch_size);
    const auto on_epoch = [&](const neural_networks::epoch_record& r) {
        if (opt.check_ranks > 0 && r.epoch % opt.check_ranks == 0 && ranks.size() > 1)
            ranks::check_same_weights(ranks, net, r.epoch);
        if (!std::isfinite(r.data_loss + r.regularization_loss)) {
            result.diverged = r.epoch;
            return false;
        }
        const bool printed =
            opt.every != 0 && (r.epoch % opt.every == 0 || r.epoch == opt.epochs);
        const bool kept = opt.plot && history.wants(r.epoch);
        if (!printed && !kept) return true;
        const epoch_line l = figures_after(r, net, d, classify);
        if (l.validation && !std::isfinite(l.validation->loss)) {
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
        return true;
    };
    neural_networks::training plan{opt.epochs, opt.batch_size, &shuffle,
                                   ranks.size() > 1 ? &ranks : nullptr, {}};
    if (bar.on_terminal())
        plan.on_batch = [&bar](std::uint64_t epoch, std::uint64_t done, double loss_sum) {
            bar.batch(epoch, done, loss_sum);
        };
    const auto start = std::chrono::steady_clock::now();
    with_optimizer(opt, net, [&](auto& optimizer) {
        if (classify)
            net.train(optimizer, d.training.X, d.training.labels, plan, on_epoch);
        else
            net.train(optimizer, d.training.X, d.training.values, plan, on_epoch);
    });
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.history = history.records();
    return result;
}

}  // namespace mlp
