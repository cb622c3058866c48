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

#include "core/matrix.hpp"
#include "core/random.hpp"
#include "programs/build_network.hpp"
#include "programs/command_line.hpp"
#include "programs/common_options.hpp"
#include "programs/curves_svg.hpp"
#include "programs/program.hpp"
#include "programs/regions_svg.hpp"
#include "programs/replace_file.hpp"
#include "programs/run_end.hpp"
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

using common_options::optimizer_kind;
inline const std::pair<const char*, optimizer_kind> optimizers[2] = {{"adam", optimizer_kind::adam},
                                                                     {"sgd", optimizer_kind::sgd}};

struct options {
    std::optional<std::uint64_t> seed;
    std::uint64_t points = 100;
    std::uint64_t classes = 3;
    std::uint64_t hidden = 64;
    std::uint64_t epochs = 10000;
    optimizer_kind optimizer = optimizer_kind::adam;
    std::optional<float> learning_rate, decay, momentum;  // defaults depend on the optimizer
    std::uint64_t every = 1000;
    std::optional<std::uint64_t> threads;
    std::optional<std::string> save, plot;
};

// The options as CLI11 options, in the order CLI11 checks them; each value is checked as it is
// read, with the line to print.
void add_options(CLI::App& app, options& opt) {
    using command_line::add_count;
    common_options::add_seed(app, opt.seed);
    add_count(app, "--points", opt.points, 1, 100000);
    add_count(app, "--classes", opt.classes, 2, regions_svg::max_classes);
    add_count(app, "--hidden", opt.hidden, 1, 4096);
    add_count(app, "--epochs", opt.epochs, 1, 100000000);
    command_line::add_word(app, "--optimizer", opt.optimizer, optimizers);
    common_options::add_rates(app, opt.learning_rate, opt.decay, opt.momentum);
    common_options::add_every(app, opt.every);
    common_options::add_threads(app, opt.threads);
    common_options::add_outputs(app, opt.save, opt.plot);
}

// The training and validation spirals, drawn one after the other from the seeded engine.
struct spirals {
    utils::Matrix<float> X, Xv;
    utils::Vector<double> y, yv;
};

using program::say;

// Trains net for opt.epochs epochs of forward, backward and one optimizer step, and prints an
// epoch line after every multiple of --every and after the last. The curves keep their own
// epochs, whatever is printed (history: every epoch up to 1000 of them); their validation
// figures are measured between backward and step, on the weights the epoch's figures describe
// (step reads only the gradients). Returns the epoch whose loss is not finite, or 0 when all
// were.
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
        if (opt.every != 0 && (epoch % opt.every == 0 || epoch == opt.epochs))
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
        "After " + std::to_string(opt.epochs) + " epochs of " +
            common_options::name_of(opt.optimizer) +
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
    std::string problem = common_options::momentum_problem(opt.momentum, opt.optimizer);
    if (problem.empty() && opt.save && opt.plot)
        problem = replace_file::clash({{"--save", *opt.save}, {"--plot", *opt.plot}}, {});
    return command_line::refuse("spiral_train", problem);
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
    const bool adam = opt.optimizer == optimizer_kind::adam;
    return {opt.learning_rate.value_or(adam ? 0.05f : 1.0f),
            opt.decay.value_or(adam ? 5e-7f : 1e-3f), opt.momentum.value_or(0.9f)};
}

// Every epoch with the chosen optimizer; returns the epoch whose loss is not finite, or 0.
std::uint64_t train_all(neural_networks::classifier<float>& net, const options& opt,
                        const spirals& data, curves_svg::history& history) {
    const settings s = settings_of(opt);
    if (opt.optimizer == optimizer_kind::adam) {
        neural_networks::optimizer_adam<float> optimizer(net.layers(), s.learning_rate, s.decay);
        return train(net, optimizer, opt, data.X, data.y, data.Xv, data.yv, history);
    }
    if (opt.optimizer == optimizer_kind::sgd) {
        neural_networks::optimizer_sgd<float> optimizer(net.layers(), s.learning_rate, s.decay,
                                                        s.momentum);
        return train(net, optimizer, opt, data.X, data.y, data.Xv, data.yv, history);
    }
    throw std::logic_error("train_all: an optimizer spiral_train does not offer");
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
        {"optimizer", common_options::name_of(opt.optimizer)},
        {"learning_rate", io::shortest_text(s.learning_rate)},
        {"decay", io::shortest_text(s.decay)},
    };
    if (opt.optimizer == optimizer_kind::sgd) metadata["momentum"] = io::shortest_text(s.momentum);
    return io::encode_model(build_network::tensors_of(net.dense1),
                            build_network::tensors_of(net.dense2), metadata);
}

}  // namespace

// parse -> check the memory, create every output's temporary -> data -> train -> report -> write.
int main(int argc, char** argv) {
    return program::run("spiral_train", [&] {
        options opt;
        if (const auto status = parse(argc, argv, opt)) return *status;
        program::check_memory("the training", training_bytes(opt));
        program::check_threads(opt.threads);
        auto files = run_end::stage(opt.save, opt.plot);

        std::uint64_t seed = 0;
        const spirals data = draw_spirals(opt, seed);
        neural_networks::classifier<float> net(2, opt.hidden, opt.classes);  // draws the weights
        if (opt.threads) net.threads = static_cast<int>(*opt.threads);
        program::use_threads(opt.threads);  // and the picture's products
        curves_svg::history history(opt.epochs, 1);
        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t diverged = train_all(net, opt, data, history);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        // The saved model is the one after the last step.
        const float validation_loss = diverged ? 0 : net.forward(data.Xv, data.yv);
        run_end::check_loss(diverged, validation_loss, opt.epochs);
        const double validation_accuracy =
            neural_networks::accuracy(net.loss_activation.output, data.yv);
        say("validation  loss %.6f  accuracy %.4f\n", static_cast<double>(validation_loss),
            validation_accuracy);
        run_end::say_trained(opt.epochs, seconds, false);
        run_end::write(
            files, opt.save.has_value(), [&] { return model_bytes(opt, seed, net); },
            opt.plot.has_value(),
            [&] { return render(opt, seed, net, data, history, validation_accuracy); });
        return 0;
    });
}
