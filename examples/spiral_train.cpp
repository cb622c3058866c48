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
#include "examples/command_line.hpp"
#include "examples/regions_svg.hpp"
#include "examples/replace_file.hpp"
#include "io/model_file.hpp"
#include "nn/classifier.hpp"
#include "nn/loss.hpp"
#include "nn/optimizers.hpp"
#include "nn/spiral_data.hpp"

#ifndef SPIRAL_VERSION
// Used only when the build does not define the macro; the version text handed to
// command_line::parse is then "spiral_train unknown".
#define SPIRAL_VERSION "unknown"
#endif

namespace {

// The defaults and ranges in this text are plain words, repeated from struct options, add_options
// and the value_or calls in main, so a change there needs the same change here.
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
    "complete.\n"
    "\n"
    "Exit status: 0 on success, 1 if the loss stops being finite or a file cannot be\n"
    "written, 2 for a bad command line.\n";

// The command line as given. An optional field stays empty when its option is absent, which lets
// main tell "not given" from any value: an absent seed is drawn from the random device, and a
// given momentum can be refused for adam.
struct options {
    std::optional<std::uint64_t> seed;
    std::uint64_t points = 100;
    std::uint64_t classes = 3;
    std::uint64_t hidden = 64;
    std::uint64_t epochs = 10000;
    std::string optimizer = "adam";
    // Filled in by main after the whole line is parsed, since --optimizer may come after
    // --learning-rate.
    std::optional<float> learning_rate, decay, momentum;  // defaults depend on the optimizer
    // 0 turns the epoch lines off and, because records are taken with them, leaves the learning
    // curves empty too.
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
    // The lambdas keep a reference to the caller's opt and write to it when main parses with app,
    // after this function has returned, so opt must still be alive then.
    add_value(app, "--seed",
              [&](const std::string& v) { opt.seed = parse_count("--seed", v, 0, 4294967295u); });
    add_value(app, "--points",
              [&](const std::string& v) { opt.points = parse_count("--points", v, 1, 100000); });
    // The upper limit comes from the picture's code and applies even when no --plot is given.
    add_value(app, "--classes", [&](const std::string& v) {
        opt.classes = parse_count("--classes", v, 2, regions_svg::max_classes);
    });
    add_value(app, "--hidden",
              [&](const std::string& v) { opt.hidden = parse_count("--hidden", v, 1, 4096); });
    add_value(app, "--epochs",
              [&](const std::string& v) { opt.epochs = parse_count("--epochs", v, 1, 100000000); });
    // The match is exact, so "Adam" is refused. After this check main treats every name other than
    // "adam" as sgd; a third optimizer needs a branch there as well.
    add_value(app, "--optimizer", [&](const std::string& v) {
        if (v != "adam" && v != "sgd")
            throw bad_command_line("--optimizer must be adam or sgd, not '" + v + "'");
        opt.optimizer = v;
    });
    add_value(app, "--learning-rate", [&](const std::string& v) {
        // Comparisons with NaN are false, so NaN does not pass this test, nor the two below.
        opt.learning_rate = parse_real(
            "--learning-rate", v, [](float x) { return x > 0; }, "above 0");
    });
    add_value(app, "--decay", [&](const std::string& v) {
        opt.decay = parse_real(
            "--decay", v, [](float x) { return x >= 0; }, "0 or above");
    });
    add_value(app, "--momentum", [&](const std::string& v) {
        // At 1 the contribution of past steps would never fade, hence the open upper end.
        opt.momentum = parse_real(
            "--momentum", v, [](float x) { return x >= 0 && x < 1; }, "from 0 to below 1");
    });
    // A value above --epochs is allowed and leaves just the line after the last epoch.
    add_value(app, "--every",
              [&](const std::string& v) { opt.every = parse_count("--every", v, 0, UINT64_MAX); });
    add_value(app, "--threads",
              [&](const std::string& v) { opt.threads = parse_count("--threads", v, 1, 1024); });
    add_value(app, "--save",
              [&](const std::string& v) { opt.save = parse_file_name("--save", v); });
    add_value(app, "--plot",
              [&](const std::string& v) { opt.plot = parse_file_name("--plot", v); });
}

// One epoch line's figures: the epoch's forward pass, before its step, on both spirals.
struct record {
    // Counted from 1, as in the printed line.
    std::uint64_t epoch;
    float loss;
    double accuracy;
    float validation_loss;
    double validation_accuracy;
};

// One line on standard output, flushed at once, so a pipe shows the progress as it happens.
template <typename... A>
void say(const char* format, A... values) {
    // The format is an ordinary parameter here, so the compiler may not check it against the
    // values. Callers therefore cast std::uint64_t to unsigned long long for %llu, as the two are
    // different types on some platforms.
    std::printf(format, values...);
    std::fflush(stdout);
}

// Trains net for opt.epochs epochs of forward, backward and one optimizer step, and prints an
// epoch line after every multiple of --every and after the last. The validation figures are
// measured between backward and step, on the weights that the line describes (step reads only
// the gradients). Returns the epoch whose loss is not finite, or 0 when all were.
template <typename Optimizer>
std::uint64_t train(neural_networks::classifier<float>& net, Optimizer& optimizer,
                    const options& opt, const utils::Matrix<float>& X,
                    const utils::Vector<double>& y, const utils::Matrix<float>& Xv,
                    const utils::Vector<double>& yv, std::vector<record>& history) {
    // Counting from 1 keeps 0 free to mean that no loss went wrong.
    for (std::uint64_t epoch = 1; epoch <= opt.epochs; ++epoch) {
        // Besides returning the loss, this leaves the class probabilities in
        // net.loss_activation.output, where accuracy reads them, and the state that backward works
        // from.
        const float loss = net.forward(X, y);
        // Leaves before backward and step, so the weights stay as they were when the loss was
        // computed.
        if (!std::isfinite(loss)) return epoch;
        const double accuracy = neural_networks::accuracy(net.loss_activation.output, y);
        // Has to come before the validation pass below: backward is given only the labels, so it
        // relies on what the last forward left in the net, and that must be the training batch.
        net.backward(y);
        // The test for 0 comes first because epoch % 0 is undefined. With --every 1000 and
        // --epochs 2500 the lines come at 1000, 2000 and 2500.
        if (opt.every != 0 && (epoch % opt.every == 0 || epoch == opt.epochs)) {
            // The # in %#.6g keeps trailing zeros, so a rate of 0.5 prints as 0.500000 and the
            // lines keep six significant digits.
            say("epoch %llu/%llu  loss %.6f  accuracy %.4f  learning rate %#.6g\n",
                static_cast<unsigned long long>(epoch), static_cast<unsigned long long>(opt.epochs),
                static_cast<double>(loss), accuracy,
                static_cast<double>(optimizer.learning_rate()));
            // Only the curves need these figures, so without --plot the extra forward pass is
            // saved. It overwrites the net's output, which is why the training accuracy was taken
            // earlier.
            if (opt.plot) {
                const float validation_loss = net.forward(Xv, yv);
                if (!std::isfinite(validation_loss)) return epoch;
                // Reached only when both losses are finite, so draw_curves can scale its axis
                // without checking for infinities or NaN.
                history.push_back({epoch, loss, accuracy, validation_loss,
                                   neural_networks::accuracy(net.loss_activation.output, yv)});
            }
        }
        // Runs after the last epoch line too, so the final weights are one step beyond the last
        // printed figures; main measures them once more.
        optimizer.step();
    }
    return 0;
}

// The learning curves right of the legend: loss above, accuracy below, the training curve and
// the validation curve in each, one <polyline> point per epoch line.
void draw_curves(std::ostream& svg, const std::vector<record>& history, std::uint64_t left) {
    using regions_svg::fixed;
    const std::uint64_t width = 360, height = 250;
    // The frames are 250 high and start 350 apart, which leaves 100 pixels between them for the
    // upper axis labels and the lower title.
    const std::uint64_t tops[2] = {regions_svg::plot_top, regions_svg::plot_top + 350};
    const char* const titles[2] = {"loss", "accuracy"};
    // The loss axis runs from 0 to the largest loss, rounded up to a tenth; accuracy to 1.
    double loss_top = 0;
    // Training and validation loss share one axis, so the maximum is taken over both.
    for (const record& r : history)
        loss_top = std::max(
            {loss_top, static_cast<double>(r.loss), static_cast<double>(r.validation_loss)});
    // A largest loss of 1.0986 becomes 10.986, then 11, then 1.1, which the one-decimal label
    // shows without further rounding. With no records, or losses of exactly 0, the top is 1, so
    // the division by it below is never by zero.
    loss_top = loss_top > 0 ? std::ceil(loss_top * 10) / 10 : 1;
    const double y_tops[2] = {loss_top, 1};
    // The last recorded epoch is the right end of the axis. Recorded epochs start at 1, so this
    // divisor is not zero either.
    const double last = history.empty() ? 1 : static_cast<double>(history.back().epoch);

    svg << "<g id=\"curves\" font-size=\"12\" fill=\"#333333\">\n";
    // c picks the frame, 0 for loss and 1 for accuracy, and indexes tops, titles and y_tops alike.
    for (int c = 0; c < 2; ++c) {
        const std::uint64_t top = tops[c], bottom = top + height;
        svg << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << width << "\" height=\""
            << height << "\" fill=\"none\" stroke=\"#333333\"/>\n"
            << "<text x=\"" << left << "\" y=\"" << top - 8
            << "\" font-size=\"13\" font-weight=\"bold\">" << titles[c] << "</text>\n"
            << "<text x=\"" << left - 6 << "\" y=\"" << top + 10 << "\" text-anchor=\"end\">"
            << fixed(y_tops[c], 1) << "</text>\n"
            << "<text x=\"" << left - 6 << "\" y=\"" << bottom
            << "\" text-anchor=\"end\">0</text>\n"
            << "<text x=\"" << left << "\" y=\"" << bottom + 16 << "\">0</text>\n"
            << "<text x=\"" << left + width << "\" y=\"" << bottom + 16 << "\" text-anchor=\"end\">"
            << (history.empty() ? 0 : history.back().epoch) << "</text>\n"
            << "<text x=\"" << left + width / 2 << "\" y=\"" << bottom + 16
            << "\" text-anchor=\"middle\">epoch</text>\n";
        // Training that finishes with --plot and a nonzero --every records at least its last
        // epoch, so an empty history here means --every 0, as the text says.
        if (history.empty()) {
            svg << "<text x=\"" << left + width / 2 << "\" y=\"" << top + height / 2
                << "\" text-anchor=\"middle\">no epoch lines (--every 0)</text>\n";
            continue;
        }
        const char* const names[2] = {"training", "validation"};
        const char* const colours[2] = {"#1f77b4", "#d62728"};
        for (int v = 0; v < 2; ++v) {
            svg << "<polyline class=\"" << names[v] << '-' << titles[c]
                << "\" fill=\"none\" stroke=\"" << colours[v]
                << "\" stroke-width=\"1.5\" points=\"";
            for (std::size_t i = 0; i < history.size(); ++i) {
                const record& r = history[i];
                const double value = c == 0 ? (v == 0 ? r.loss : r.validation_loss)
                                            : (v == 0 ? r.accuracy : r.validation_accuracy);
                // SVG's y grows downwards, so the value is subtracted from the bottom edge. Epoch
                // 5000 of 10000 lies 180 pixels right of left; a loss of 0.55 on an axis up to 1.1
                // lies 125 above the bottom.
                svg << (i ? " " : "")
                    << fixed(left + static_cast<double>(r.epoch) / last * width, 2) << ','
                    << fixed(bottom - value / y_tops[c] * height, 2);
            }
            // The key sits on the title's line: a short stroke from left + 110 for training and
            // from left + 210 for validation, each followed by its name.
            svg << "\"/>\n"
                << "<line x1=\"" << left + 110 + 100 * v << "\" y1=\"" << top - 12 << "\" x2=\""
                << left + 130 + 100 * v << "\" y2=\"" << top - 12 << "\" stroke=\"" << colours[v]
                << "\" stroke-width=\"1.5\"/>\n"
                << "<text x=\"" << left + 136 + 100 * v << "\" y=\"" << top - 8 << "\">" << names[v]
                << "</text>\n";
        }
    }
    svg << "</g>\n";
}

// The whole picture: the trained regions over the training data, the legend, the curves.
std::string render(const options& opt, std::uint64_t seed, neural_networks::classifier<float>& net,
                   const utils::Matrix<float>& X, const utils::Vector<double>& y,
                   const std::vector<record>& history, double validation_accuracy) {
    // The page is widened by a gap of 40, the curves' 360 and a right margin of 40; the last two
    // are the 400 passed to open_page.
    const std::uint64_t grid = 200, curves_left = regions_svg::page_width + 40;
    // The square is fitted to the training points alone, since the validation points are not
    // drawn.
    const regions_svg::box b = regions_svg::bounding_square(X);
    const std::vector<std::uint8_t> cells = regions_svg::most_probable(
        regions_svg::probabilities(net.dense1, net.dense2, regions_svg::grid_points(b, grid)));
    std::ostringstream svg;
    // The global locale could group digits, turning a coordinate of 1272 into "1,272", which SVG
    // would read as two numbers.
    svg.imbue(std::locale::classic());
    regions_svg::open_page(
        svg, curves_left + 400, regions_svg::page_height,
        "Spiral data and the class regions of a trained network",
        "After " + std::to_string(opt.epochs) + " epochs of " + opt.optimizer +
            ": the shading is what the network learned, the curves how it got there.");
    regions_svg::draw_regions(svg, X, y, b, grid, opt.classes, cells);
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
    draw_curves(svg, history, curves_left);
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    CLI::App app("spiral_train");
    add_options(app, opt);
    // The test asks whether there is a status, not whether it is nonzero, so a request that ends
    // with status 0 stops here too.
    if (const auto status = command_line::parse(app, argc, argv, "spiral_train", usage,
                                                std::string("spiral_train ") + SPIRAL_VERSION))
        return *status;
    // Checked after parsing because the two options may come in either order.
    if (opt.momentum && opt.optimizer != "sgd") {
        std::cerr << "spiral_train: --momentum is for --optimizer sgd only\n";
        return 2;
    }
    // Otherwise the second rename would replace the file that the first had just put in place.
    if (opt.save && opt.plot && *opt.save == *opt.plot) {
        std::cerr << "spiral_train: --save and --plot name the same file\n";
        return 2;
    }
    const bool adam = opt.optimizer == "adam";
    // value_or looks at presence, not at the value, so an explicit --decay 0 is kept and gives a
    // constant rate.
    const float learning_rate = opt.learning_rate.value_or(adam ? 0.05f : 1.0f);
    const float decay = opt.decay.value_or(adam ? 5e-7f : 1e-3f);
    const float momentum = opt.momentum.value_or(0.9f);

    // The seed is known before the first draw, whoever chose it, so the run can be repeated.
    const std::uint64_t seed = opt.seed ? *opt.seed : std::random_device("default")();
    // The cast loses nothing: --seed is limited to 32 bits and std::random_device returns an
    // unsigned int.
    utils::rng().seed(static_cast<std::mt19937::result_type>(seed));
    // Printed before training, so a run that fails later has still shown the seed needed to repeat
    // it.
    say("seed %llu\n", static_cast<unsigned long long>(seed));

    // Draws: the training spiral, the validation spiral, dense1's weights, dense2's.
    utils::Matrix<float> X, Xv;
    utils::Vector<double> y, yv;
    // The order of these three calls is part of what a seed means: swapping them, or drawing
    // anything in between, gives other data or weights for the same seed.
    neural_networks::create_spital_data(opt.points, opt.classes, X, y);
    neural_networks::create_spital_data(opt.points, opt.classes, Xv, yv);
    neural_networks::classifier<float> net(2, opt.hidden, opt.classes);
    if (opt.threads) {
        net.threads = static_cast<int>(*opt.threads);
        omp_set_num_threads(net.threads);  // and the picture's products
    }

    std::vector<record> history;
    // The steady clock is not moved by changes to the system time. The measured span includes the
    // epoch lines and their validation passes, but not the final validation.
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t diverged = 0;
    // The optimizers are separate types and train is a template, so each branch builds its own and
    // calls its own instance. The optimizer works on the net's layers, so net has to outlive it.
    if (adam) {
        neural_networks::optimizer_adam<float> optimizer(net.layers(), learning_rate, decay);
        diverged = train(net, optimizer, opt, X, y, Xv, yv, history);
    } else {
        neural_networks::optimizer_sgd<float> optimizer(net.layers(), learning_rate, decay,
                                                        momentum);
        diverged = train(net, optimizer, opt, X, y, Xv, yv, history);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The saved model is the one after the last step; if even its loss is not finite, it is
    // the loss the next epoch would start from.
    const float validation_loss = diverged ? 0 : net.forward(Xv, yv);
    // Returns before any file is touched, so earlier results under the same names survive a failed
    // run. If the loss fails only after 10000 full epochs, the message names epoch 10001.
    if (diverged || !std::isfinite(validation_loss)) {
        std::cerr << "spiral_train: the loss is not finite at epoch "
                  << (diverged ? diverged : opt.epochs + 1) << '\n';
        return 1;
    }
    // Reads the output of the validation pass just above, so no other forward may come between.
    const double validation_accuracy = neural_networks::accuracy(net.loss_activation.output, yv);
    say("validation  loss %.6f  accuracy %.4f\n", static_cast<double>(validation_loss),
        validation_accuracy);
    // The lower bound on seconds avoids dividing by zero when the clock shows no time passed.
    say("trained %llu epochs in %.2f s, %.0f epochs/s\n",
        static_cast<unsigned long long>(opt.epochs), seconds,
        static_cast<double>(opt.epochs) / std::max(seconds, 1e-9));

    // Both files are complete before either replaces anything.
    std::vector<std::pair<std::string, std::string>> files;
    if (opt.save) {
        // Holds the values actually used, defaults included, so the model file describes its run
        // even when the command line named none of them.
        std::map<std::string, std::string> metadata = {
            {"seed", std::to_string(seed)},
            {"points", std::to_string(opt.points)},
            {"classes", std::to_string(opt.classes)},
            {"hidden", std::to_string(opt.hidden)},
            {"epochs", std::to_string(opt.epochs)},
            {"optimizer", opt.optimizer},
            {"learning_rate", io::shortest_text(learning_rate)},
            {"decay", io::shortest_text(decay)},
        };
        // Adam is not given the momentum, so its model file does not mention one.
        if (!adam) metadata["momentum"] = io::shortest_text(momentum);
        files.emplace_back(*opt.save, io::encode_model(net.dense1, net.dense2, metadata));
    }
    if (opt.plot)
        files.emplace_back(*opt.plot, render(opt, seed, net, X, y, history, validation_accuracy));
    // A staged can be neither copied nor moved, so the vector holds pointers, which it can move as
    // it grows. It lives outside the loop because each temporary must last until its commit; on an
    // early return the destructors remove those not yet renamed.
    std::vector<std::unique_ptr<replace_file::staged>> staged;
    std::string why;
    for (const auto& [path, bytes] : files) {
        staged.push_back(std::make_unique<replace_file::staged>(path));
        // Whichever check fails first has set why. If the second file fails, the first one's
        // finished temporary is removed as well and neither target has changed.
        if (!staged.back()->write(bytes, why) || !staged.back()->replaceable(why)) {
            std::cerr << "spiral_train: " << why << '\n';
            return 1;
        }
    }
    // staged was filled in the order of files, so index f means the same file in both.
    for (std::size_t f = 0; f < files.size(); ++f) {
        // A target that is a folder was ruled out above, but a rename can still fail for other
        // reasons; files renamed earlier in this loop then stay replaced.
        if (!staged[f]->commit(why)) {
            std::cerr << "spiral_train: " << why << '\n';
            return 1;
        }
        // Printed after the rename, so the line means that the file is in place under its final
        // name.
        say("wrote %s\n", files[f].first.c_str());
    }
    return 0;
}
