// spiral_plot: the spiral dataset and what a network makes of the plane around it.
//   X (points * classes x 2) -> bounding box -> grid (grid * grid x 2) -> dense 2 -> 3 -> ReLU
//   -> dense 3 -> classes -> softmax -> most probable class per cell -> one SVG file
// The layers are built in the same order as in spiral_forward, so with the default sizes both
// programs use the same draws for the same things: one engine state gives both the same dataset
// and the same weights. With --model the layers come from a file that spiral_train wrote
// instead, and draw nothing.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <locale>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/matrix.hpp"
#include "core/random.hpp"
#include "programs/build_network.hpp"
#include "programs/command_line.hpp"
#include "programs/common_options.hpp"
#include "programs/program.hpp"
#include "programs/regions_svg.hpp"
#include "programs/replace_file.hpp"
#include "io/model_file.hpp"
#include "nn/dense_layer.hpp"
#include "nn/spiral_data.hpp"

namespace {

const char* const usage =
    "usage: spiral_plot [--seed N] [--points N] [--classes N] [--grid N] [--out FILE]\n"
    "                   [--model FILE] [--threads N]\n"
    "\n"
    "Draws the spiral dataset and the class regions of the same untrained network as\n"
    "spiral_forward (dense 2->3, ReLU, dense 3->classes, softmax) as one SVG file, or\n"
    "those of a network that spiral_train saved.\n"
    "\n"
    "  --seed N     seed the random engine with N (0 to 4294967295) for a reproducible\n"
    "               picture; without it the random device is used, as in spiral_forward\n"
    "  --points N   points per class, 1 to 100000 (default 100, or the model's)\n"
    "  --classes N  number of classes, 1 to 12 (default 3, or the model's, which is the\n"
    "               only one allowed with --model)\n"
    "  --grid N     the regions are sampled on N x N cells, 1 to 2000 (default 200)\n"
    "  --out FILE   the picture to write (default spiral.svg); it is written to a\n"
    "               temporary file beside FILE and renamed into place\n"
    "  --model FILE draw the regions of the network saved in FILE, and print its\n"
    "               accuracy on the points drawn\n"
    "  --threads N  share every product among N threads, 1 to 1024 (default: as\n"
    "               many as each product's size pays for); the picture is the\n"
    "               same at every count\n"
    "  --help       print this text and exit\n"
    "\n"
    "Exit status: 0 on success, 1 if the model cannot be loaded, the file or standard\n"
    "output cannot be written or memory runs out, 2 for a bad command line (--out naming\n"
    "the --model file among them), 130 or 143 when SIGINT or SIGTERM interrupts it.\n";

struct options {
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> points;   // 100, or the model's
    std::optional<std::uint64_t> classes;  // 3, or the model's
    std::uint64_t grid = 200;
    std::string out = "spiral.svg";
    std::optional<std::string> model;
    std::optional<std::uint64_t> threads;
};

// The options as CLI11 options, in the order CLI11 checks them; each value is checked as it is
// read, with the line to print.
void add_options(CLI::App& app, options& opt) {
    using command_line::add_count;
    common_options::add_seed(app, opt.seed);
    add_count(app, "--points", opt.points, 1, 100000);
    add_count(app, "--classes", opt.classes, 1, regions_svg::max_classes);
    add_count(app, "--grid", opt.grid, 1, 2000);
    command_line::add_file(app, "--out", opt.out);
    command_line::add_file(app, "--model", opt.model);
    common_options::add_threads(app, opt.threads);
}

// The network's settings from a loaded model: --classes must agree with it (status 2 if not),
// --points defaults to its metadata; a model this program cannot draw gives status 1.
std::optional<int> adopt_model(const io::model& m, options& opt) {
    const std::uint64_t classes = m.dense2.weights.cols;
    if (opt.classes && *opt.classes != classes) {
        std::cerr << "spiral_plot: --classes must be the model's " << classes << ", not "
                  << *opt.classes << '\n';
        return 2;
    }
    if (classes > regions_svg::max_classes) {
        std::cerr << "spiral_plot: '" << *opt.model << "': " << classes
                  << " classes are more than the " << regions_svg::max_classes << " colours\n";
        return 1;
    }
    opt.classes = classes;
    if (!opt.points) {
        const auto found = m.metadata.find("points");
        const std::string text = found == m.metadata.end() ? "" : found->second;
        const bool digits = !text.empty() && text.size() <= 6 &&
                            text.find_first_not_of("0123456789") == std::string::npos;
        const std::uint64_t points = digits ? std::stoull(text) : 0;
        if (points < 1 || points > 100000) {
            std::cerr << "spiral_plot: '" << *opt.model
                      << "': its metadata has no points from 1 to 100000; give --points\n";
            return 1;
        }
        opt.points = points;
    }
    return std::nullopt;
}

// The command line and the model: status 2 for a bad command line (an --out that is the
// model's file among them), 1 for a model that cannot be loaded or drawn, with its line on
// standard error; 0 after --help; nothing when the run goes on.
std::optional<int> parse(int argc, char** argv, options& opt, std::optional<io::model>& model) {
    CLI::App app("spiral_plot");
    add_options(app, opt);
    if (const auto status = command_line::parse(app, argc, argv, "spiral_plot", usage, ""))
        return *status;
    if (opt.model) {
        if (const auto status = command_line::refuse(
                "spiral_plot",
                replace_file::clash({{"--out", opt.out}}, {{"--model", *opt.model}})))
            return *status;
        io::any_model any = io::load_any_model(*opt.model);
        if (any.index() != 0) {
            std::cerr << "spiral_plot: '" << *opt.model
                      << "' is an mlp model (format 2), not a spiral_train one: mlp predict runs "
                         "it, and mlp train --plot draws its training\n";
            return 1;
        }
        model = std::move(std::get<0>(any));
        if (const auto status = adopt_model(*model, opt)) return *status;
    }
    return std::nullopt;
}

using net_type = neural_networks::network<float>;

// The most probable class of each row of points, a batch of rows at a time so that memory
// stays bounded whatever the number of rows; width is the network's widest layer.
template <typename Points>
std::vector<std::uint8_t> classes_of(const net_type& net, std::uint64_t width, std::uint64_t rows,
                                     Points&& points) {
    return regions_svg::classes_by_batch(
        rows, regions_svg::batch_rows(width), points,
        [&](utils::Matrix<float> batch) { return net.predict(batch); });
}

// spiral_forward's network: dense 2 -> 3 draws its 6 weights first, then dense 3 -> classes.
net_type untrained(std::uint64_t classes) {
    neural_networks::dense_layer<float> dense1(2, 3);
    neural_networks::dense_layer<float> dense2(3, classes);
    return build_network::classifier_of(std::move(dense1), std::move(dense2));
}

// The share of the rows of X whose most probable class is their label in y.
double accuracy_of(const net_type& net, std::uint64_t width, const utils::Matrix<float>& X,
                   const utils::Vector<double>& y) {
    const std::vector<std::uint8_t> classes =
        classes_of(net, width, X.rows, [&](std::uint64_t begin, std::uint64_t end) {
            return regions_svg::rows_of(X, begin, end);
        });
    std::uint64_t right = 0;
    for (std::uint64_t i = 0; i < X.rows; ++i)
        if (classes[i] == static_cast<std::uint64_t>(y.data[i])) ++right;
    return static_cast<double>(right) / static_cast<double>(X.rows);
}

// The legend's notes: what the picture shows, its sizes and its seed.
std::vector<std::string> notes_of(const options& opt, std::uint64_t points, std::uint64_t classes) {
    return {
        "shade: most probable class",
        "dots: the data, by label",
        std::to_string(points) + " points &#215; " + std::to_string(classes) +
            (classes == 1 ? " class" : " classes"),
        std::to_string(opt.grid) + " &#215; " + std::to_string(opt.grid) + " grid",
        opt.seed ? "seed " + std::to_string(*opt.seed) : std::string("seed from the random device"),
    };
}

// The picture: the regions over the data, the legend with its notes.
std::string render(const options& opt, bool trained, const utils::Matrix<float>& X,
                   const utils::Vector<double>& y, const std::vector<std::uint8_t>& cells,
                   const regions_svg::box& b, const std::vector<std::string>& notes) {
    std::ostringstream svg;
    svg.imbue(std::locale::classic());
    const std::uint64_t width = regions_svg::page_width, height = regions_svg::page_height;
    if (trained)
        regions_svg::open_page(svg, width, height,
                               "Spiral data and the class regions of a trained network",
                               "spiral_train fitted these weights to a spiral like this one: the "
                               "regions are what it learned.");
    else
        regions_svg::open_page(
            svg, width, height, "Spiral data and the class regions of an untrained network",
            "Nothing has trained the weights: they are random, so the regions are random too.");
    regions_svg::draw_regions(svg, X, y, b, opt.grid, *opt.classes, cells);
    regions_svg::draw_legend(svg, *opt.classes, notes);
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace

// parse, load -> create the output's temporary -> data -> the regions -> report -> write.
int main(int argc, char** argv) {
    return program::run("spiral_plot", [&] {
        options opt;
        std::optional<io::model> model;
        if (const auto status = parse(argc, argv, opt, model)) return *status;
        const bool trained = model.has_value();
        const std::uint64_t points = opt.points.value_or(100), classes = opt.classes.value_or(3);
        opt.classes = classes;
        program::check_threads(opt.threads);
        auto files = replace_file::stage({opt.out});

        // The first call creates the engine from the random device; reseeding it before the
        // generator's first draw makes every later draw depend on the seed alone.
        if (opt.seed) utils::rng().seed(static_cast<std::mt19937::result_type>(*opt.seed));
        utils::Matrix<float> X(10, 2);
        utils::Vector<double> y(10);
        neural_networks::create_spital_data(points, classes, X, y);
        // Same order as spiral_forward: 2 * points * classes draws, then 6, then 3 * classes.
        const std::uint64_t width = std::max(model ? model->dense1.weights.cols : 3, classes);
        const net_type net =
            model ? build_network::network_of(std::move(*model)) : untrained(classes);
        program::use_threads(opt.threads);

        const regions_svg::box b = regions_svg::bounding_square(X);
        const std::vector<std::uint8_t> cells = classes_of(
            net, width, opt.grid * opt.grid, [&](std::uint64_t begin, std::uint64_t end) {
                return regions_svg::grid_points(b, opt.grid, begin, end);
            });
        std::vector<std::string> notes = notes_of(opt, points, classes);
        std::string accuracy;
        if (trained) {
            accuracy = regions_svg::fixed(accuracy_of(net, width, X, y), 4);
            notes.push_back("accuracy " + accuracy);
        }
        const std::string svg = render(opt, trained, X, y, cells, b, notes);

        // The accuracy is out before the file is replaced, so a failing standard output
        // leaves the old picture in place.
        if (trained) program::say("accuracy %s\n", accuracy.c_str());
        replace_file::replace_all(files, {svg});
        program::say("spiral_plot: wrote %s\n", opt.out.c_str());
        return 0;
    });
}
