#pragma once

#include <unistd.h>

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
#include "programs/standard_output.hpp"

// mlp's epochs: the optimizer the options name, shuffled mini-batches, an epoch line now and
// then, and a progress bar on a terminal meanwhile.
namespace mlp {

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
    standard_output::write(text + part);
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

// opt.epochs epochs of shuffled mini-batches, an epoch line after every multiple of --every
// and after the last, the progress bar meanwhile. The validation figures are measured after
// the epoch's last step, on the weights the next epoch starts from.
inline trained run_epochs(const train_options& opt, net_type& net, const prepared& d,
                          std::mt19937& shuffle) {
    const bool classify = opt.classify();
    const bool regularized = opt.l1 > 0 || opt.l2 > 0;
    const bool validating = d.validation.X.rows > 0;
    curves_svg::history history(opt.epochs, opt.every);
    trained result;
    progress_bar bar(opt.epochs);
    const auto on_epoch = [&](const neural_networks::epoch_record& r) {
        if (!std::isfinite(r.data_loss + r.regularization_loss)) {
            result.diverged = r.epoch;
            return false;
        }
        bar.draw(r.epoch);
        if (opt.every == 0 || (r.epoch % opt.every != 0 && r.epoch != opt.epochs)) return true;
        // A regression's epoch has no error of its own beyond the loss: the mean absolute
        // error is the training rows' after the epoch, in inference mode.
        epoch_line l{r.epoch,
                     r.data_loss,
                     r.regularization_loss,
                     classify ? r.accuracy : measure(net, d.training).measure,
                     r.learning_rate,
                     std::nullopt};
        if (validating) {
            l.validation = measure(net, d.validation);
            if (!std::isfinite(l.validation->loss)) {
                result.diverged = r.epoch;
                return false;
            }
        }
        bar.clear();
        print(l, opt.epochs, classify, regularized);
        if (history.wants(r.epoch))
            history.add({r.epoch, static_cast<float>(l.loss), l.measure,
                         static_cast<float>(validating ? l.validation->loss : 0),
                         validating ? l.validation->measure : 0});
        return true;
    };
    const neural_networks::training plan{opt.epochs, opt.batch_size, &shuffle};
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
