// spiral_train: trains the spiral network from the command line and saves what it learned.
//   seed -> training spiral, validation spiral (the next draws) -> dense 2 -> hidden, ReLU,
//   dense hidden -> classes, softmax + cross-entropy -> epochs of forward, backward, step
//   -> the model file (safetensors) and a picture of its regions and its learning curves
// Every random draw happens before the first epoch, so the seed alone fixes every weight, and
// the fixed summation order makes them the same at every thread count.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <locale>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <omp.h>

#include "core/matrix.hpp"
#include "core/random.hpp"
#include "programs/command_line.hpp"
#include "programs/curves_svg.hpp"
#include "programs/program.hpp"
#include "programs/regions_svg.hpp"
#include "programs/replace_file.hpp"
#include "io/model_file.hpp"
#include "nn/classifier.hpp"
#include "nn/loss.hpp"
#include "nn/optimizers.hpp"
#include "nn/spiral_data.hpp"

#ifndef SPIRAL_VERSION
#define SPIRAL_VERSION "unknown"
#endif

namespace {

const char* const usage =
    "usage: spiral_train [--seed N] [--points N] [--classes N] [--hidden N] [--epochs N]\n"
    "                    [--optimizer adam|sgd] [--learning-rate X] [--decay X]\n"
    "                    [--momentum X] [--every N] [--threads N] [--save FILE]\n"
    "                    [--plot FILE]\n"
    "\n"
    "Trains dense 2->hidden, ReLU, dense hidden->classes, softmax on a spiral dataset, full\n"
    "batch, and measures it on a second spiral drawn right after the first.\n"
    "\n"
    "  --seed N           seed the random engine with N (0 to 4294967295); without it a\n"
    "                     seed is read from the random device, printed and saved\n"
    "  --points N         points per class, 1 to 100000 (default 100)\n"
    "  --classes N        number of classes, 2 to 12 (default 3)\n"
    "  --hidden N         neurons in the hidden layer, 1 to 4096 (default 64)\n"
    "  --epochs N         training epochs, 1 to 100000000 (default 10000)\n"
    "  --optimizer NAME   adam or sgd (default adam)\n"
    "  --learning-rate X  above 0 (default 0.05 for adam, 1.0 for sgd)\n"
    "  --decay X          0 or above; the rate is X / (1 + decay * steps) (default 5e-7\n"
    "                     for adam, 1e-3 for sgd)\n"
    "  --momentum X       sgd only, from 0 to below 1 (default 0.9)\n"
    "  --every N          print an epoch line every N epochs and after the last, 0 for\n"
    "                     none (default 1000)\n"
    "  --threads N        share every product of training among N threads, 1 to 1024\n"
    "                     (default: as many as each product's size pays for); the\n"
    "                     result is the same at every count\n"
    "  --save FILE        write the trained model to FILE (safetensors)\n"
    "  --plot FILE        draw its class regions and learning curves to FILE (SVG)\n"
    "  --help             print this text and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Files are written to temporaries beside them and renamed into place once all are\n"
    "complete; each is created before the first epoch, so an unwritable file fails first.\n"
    "\n"
    "Exit status: 0 on success, 1 if the loss stops being finite, a file or standard\n"
    "output cannot be written or the work does not fit in memory, 2 for a bad command\n"
    "line, 130 or 143 when SIGINT or SIGTERM interrupts it.\n";

struct options {
    std::optional<std::uint64_t> seed;
    std::uint64_t points = 100;
    std::uint64_t classes = 3;
    std::uint64_t hidden = 64;
    std::uint64_t epochs = 10000;
    std::string optimizer = "adam";
    std::optional<float> learning_rate, decay, momentum;  // defaults depend on the optimizer
    std::uint64_t every = 1000;
    std::optional<std::uint64_t> threads;
    std::optional<std::string> save, plot;
};

// The options as CLI11 options; each value is checked as it is read, with the line to print.
void add_options(CLI::App& app, options& opt) {
    using command_line::add_value;
    using command_line::bad_command_line;
    using command_line::parse_count;
    using command_line::parse_file_name;
    using command_line::parse_real;
    add_value(app, "--seed",
              [&](const std::string& v) { opt.seed = parse_count("--seed", v, 0, 4294967295u); });
    add_value(app, "--points",
              [&](const std::string& v) { opt.points = parse_count("--points", v, 1, 100000); });
    add_value(app, "--classes", [&](const std::string& v) {
        opt.classes = parse_count("--classes", v, 2, regions_svg::max_classes);
    });
    add_value(app, "--hidden",
              [&](const std::string& v) { opt.hidden = parse_count("--hidden", v, 1, 4096); });
    add_value(app, "--epochs",
              [&](const std::string& v) { opt.epochs = parse_count("--epochs", v, 1, 100000000); });
    add_value(app, "--optimizer", [&](const std::string& v) {
        if (v != "adam" && v != "sgd")
            throw bad_command_line("--optimizer must be adam or sgd, not '" + v + "'");
        opt.optimizer = v;
    });
    add_value(app, "--learning-rate", [&](const std::string& v) {
        opt.learning_rate = parse_real(
            "--learning-rate", v, [](float x) { return x > 0; }, "above 0");
    });
    add_value(app, "--decay", [&](const std::string& v) {
        opt.decay = parse_real(
            "--decay", v, [](float x) { return x >= 0; }, "0 or above");
    });
    add_value(app, "--momentum", [&](const std::string& v) {
        opt.momentum = parse_real(
            "--momentum", v, [](float x) { return x >= 0 && x < 1; }, "from 0 to below 1");
    });
    add_value(app, "--every",
              [&](const std::string& v) { opt.every = parse_count("--every", v, 0, UINT64_MAX); });
    add_value(app, "--threads",
              [&](const std::string& v) { opt.threads = parse_count("--threads", v, 1, 1024); });
    add_value(app, "--save",
              [&](const std::string& v) { opt.save = parse_file_name("--save", v); });
    add_value(app, "--plot",
              [&](const std::string& v) { opt.plot = parse_file_name("--plot", v); });
}

// The training and validation spirals, drawn one after the other from the seeded engine.
struct spirals {
    utils::Matrix<float> X, Xv;
    utils::Vector<double> y, yv;
};

using program::say;

// Trains net for opt.epochs epochs of forward, backward and one optimizer step, and prints an
// epoch line after every multiple of --every and after the last. The validation figures are
// measured between backward and step, on the weights that the line describes (step reads only
// the gradients), for the lines the picture keeps. Returns the epoch whose loss is not finite,
// or 0 when all were.
template <typename Optimizer>
std::uint64_t train(neural_networks::classifier<float>& net, Optimizer& optimizer,
                    const options& opt, const utils::Matrix<float>& X,
                    const utils::Vector<double>& y, const utils::Matrix<float>& Xv,
                    const utils::Vector<double>& yv, curves_svg::history& history) {
    for (std::uint64_t epoch = 1; epoch <= opt.epochs; ++epoch) {
        const float loss = net.forward(X, y);
        if (!std::isfinite(loss)) return epoch;
        const double accuracy = neural_networks::accuracy(net.loss_activation.output, y);
        net.backward(y);
        if (opt.every != 0 && (epoch % opt.every == 0 || epoch == opt.epochs)) {
            say("epoch %llu/%llu  loss %.6f  accuracy %.4f  learning rate %#.6g\n",
                static_cast<unsigned long long>(epoch), static_cast<unsigned long long>(opt.epochs),
                static_cast<double>(loss), accuracy,
                static_cast<double>(optimizer.learning_rate()));
            if (opt.plot && history.wants(epoch)) {
                const float validation_loss = net.forward(Xv, yv);
                if (!std::isfinite(validation_loss)) return epoch;
                history.add({epoch, loss, accuracy, validation_loss,
                             neural_networks::accuracy(net.loss_activation.output, yv)});
            }
        }
        optimizer.step();
    }
    return 0;
}

// The whole picture: the trained regions over the training data, the legend, the curves.
std::string render(const options& opt, std::uint64_t seed, neural_networks::classifier<float>& net,
                   const spirals& data, const curves_svg::history& history,
                   double validation_accuracy) {
    const std::uint64_t grid = 200, curves_left = regions_svg::page_width + 40;
    const regions_svg::box b = regions_svg::bounding_square(data.X);
    const std::vector<std::uint8_t> cells = regions_svg::classes_by_batch(
        grid * grid, regions_svg::batch_rows(std::max(opt.hidden, opt.classes)),
        [&](std::uint64_t begin, std::uint64_t end) {
            return regions_svg::grid_points(b, grid, begin, end);
        },
        [&](utils::Matrix<float> points) {
            return regions_svg::probabilities(net.dense1, net.dense2, std::move(points));
        });
    std::ostringstream svg;
    svg.imbue(std::locale::classic());
    regions_svg::open_page(
        svg, curves_left + 400, regions_svg::page_height,
        "Spiral data and the class regions of a trained network",
        "After " + std::to_string(opt.epochs) + " epochs of " + opt.optimizer +
            ": the shading is what the network learned, the curves how it got there.");
    regions_svg::draw_regions(svg, data.X, data.y, b, grid, opt.classes, cells);
    regions_svg::draw_legend(
        svg, opt.classes,
        {
            "shade: most probable class",
            "dots: the training data",
            std::to_string(opt.points) + " points &#215; " + std::to_string(opt.classes) +
                " classes",
            "hidden layer of " + std::to_string(opt.hidden),
            std::to_string(grid) + " &#215; " + std::to_string(grid) + " grid",
            "seed " + std::to_string(seed),
            "validation accuracy " + regions_svg::fixed(validation_accuracy, 4),
        });
    curves_svg::draw_curves(svg, history.records(), curves_left);
    svg << "</svg>\n";
    return svg.str();
}

// The command line: status 2 for a bad one, with its line on standard error, or 0 after
// --help and --version; nothing when the run goes on.
std::optional<int> parse(int argc, char** argv, options& opt) {
    CLI::App app("spiral_train");
    add_options(app, opt);
    if (const auto status = command_line::parse(app, argc, argv, "spiral_train", usage,
                                                std::string("spiral_train ") + SPIRAL_VERSION))
        return *status;
    std::string problem;
    if (opt.momentum && opt.optimizer != "sgd") problem = "--momentum is for --optimizer sgd only";
    if (problem.empty() && opt.save && opt.plot)
        problem = replace_file::clash({{"--save", *opt.save}, {"--plot", *opt.plot}}, {});
    if (problem.empty()) return std::nullopt;
    std::cerr << "spiral_train: " << problem << '\n';
    return 2;
}

// Bytes that training needs at its peak, measured at about seven rows x hidden floats (the
// layers' outputs and gradients, a product before its biases are added, the validation pass);
// eight here for a margin. The picture's text adds a few hundred bytes per point.
std::uint64_t training_bytes(const options& opt) {
    const std::uint64_t rows = opt.points * opt.classes;
    return rows * (8 * opt.hidden + 8 * opt.classes + 16) * sizeof(float) +
           (opt.plot ? rows * 400 : 0);
}

// The seed, known before the first draw whoever chose it, so the run can be repeated; then the
// training spiral and the validation spiral (the network's weights are the next draws).
spirals draw_spirals(const options& opt, std::uint64_t& seed) {
    seed = opt.seed ? *opt.seed : std::random_device("default")();
    utils::rng().seed(static_cast<std::mt19937::result_type>(seed));
    say("seed %llu\n", static_cast<unsigned long long>(seed));
    spirals data;
    neural_networks::create_spital_data(opt.points, opt.classes, data.X, data.y);
    neural_networks::create_spital_data(opt.points, opt.classes, data.Xv, data.yv);
    return data;
}

// The learning rate, decay and momentum of the run: the options, or the optimizer's defaults.
struct settings {
    float learning_rate, decay, momentum;
};

settings settings_of(const options& opt) {
    const bool adam = opt.optimizer == "adam";
    return {opt.learning_rate.value_or(adam ? 0.05f : 1.0f),
            opt.decay.value_or(adam ? 5e-7f : 1e-3f), opt.momentum.value_or(0.9f)};
}

// Every epoch with the chosen optimizer; returns the epoch whose loss is not finite, or 0.
std::uint64_t train_all(neural_networks::classifier<float>& net, const options& opt,
                        const spirals& data, curves_svg::history& history) {
    const settings s = settings_of(opt);
    if (opt.optimizer == "adam") {
        neural_networks::optimizer_adam<float> optimizer(net.layers(), s.learning_rate, s.decay);
        return train(net, optimizer, opt, data.X, data.y, data.Xv, data.yv, history);
    }
    neural_networks::optimizer_sgd<float> optimizer(net.layers(), s.learning_rate, s.decay,
                                                    s.momentum);
    return train(net, optimizer, opt, data.X, data.y, data.Xv, data.yv, history);
}

// The model file's bytes: the layers and the run's settings, all strings.
std::string model_bytes(const options& opt, std::uint64_t seed,
                        const neural_networks::classifier<float>& net) {
    const settings s = settings_of(opt);
    std::map<std::string, std::string> metadata = {
        {"seed", std::to_string(seed)},
        {"points", std::to_string(opt.points)},
        {"classes", std::to_string(opt.classes)},
        {"hidden", std::to_string(opt.hidden)},
        {"epochs", std::to_string(opt.epochs)},
        {"optimizer", opt.optimizer},
        {"learning_rate", io::shortest_text(s.learning_rate)},
        {"decay", io::shortest_text(s.decay)},
    };
    if (opt.optimizer == "sgd") metadata["momentum"] = io::shortest_text(s.momentum);
    return io::encode_model({net.dense1.weights, net.dense1.biases},
                            {net.dense2.weights, net.dense2.biases}, metadata);
}

}  // namespace

// parse -> check the memory, create every output's temporary -> data -> train -> report -> write.
int main(int argc, char** argv) {
    return program::run("spiral_train", [&] {
        options opt;
        if (const auto status = parse(argc, argv, opt)) return *status;
        program::check_memory("the training", training_bytes(opt));
        std::vector<std::string> names;  // --save, then --plot: the order of the wrote lines
        for (const auto& name : {opt.save, opt.plot})
            if (name) names.push_back(*name);
        auto files = replace_file::stage(names);

        std::uint64_t seed = 0;
        const spirals data = draw_spirals(opt, seed);
        neural_networks::classifier<float> net(2, opt.hidden, opt.classes);  // draws the weights
        if (opt.threads) {
            net.threads = static_cast<int>(*opt.threads);
            omp_set_num_threads(net.threads);  // and the picture's products
        }
        curves_svg::history history(opt.epochs, opt.every);
        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t diverged = train_all(net, opt, data, history);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        // The saved model is the one after the last step; if even its loss is not finite, it
        // is the loss the next epoch would start from.
        const float validation_loss = diverged ? 0 : net.forward(data.Xv, data.yv);
        if (diverged || !std::isfinite(validation_loss))
            throw std::runtime_error("the loss is not finite at epoch " +
                                     std::to_string(diverged ? diverged : opt.epochs + 1));
        const double validation_accuracy =
            neural_networks::accuracy(net.loss_activation.output, data.yv);
        say("validation  loss %.6f  accuracy %.4f\n", static_cast<double>(validation_loss),
            validation_accuracy);
        say("trained %llu epochs in %.2f s, %.0f epochs/s\n",
            static_cast<unsigned long long>(opt.epochs), seconds,
            static_cast<double>(opt.epochs) / std::max(seconds, 1e-9));

        std::vector<std::string> contents;
        if (opt.save) contents.push_back(model_bytes(opt, seed, net));
        if (opt.plot) contents.push_back(render(opt, seed, net, data, history, validation_accuracy));
        replace_file::replace_all(files, contents);
        for (const auto& file : files) say("wrote %s\n", file->name().c_str());
        return 0;
    });
}
