#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <locale>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "io/layer_text.hpp"
#include "io/number_text.hpp"
#include "nn/network.hpp"
#include "programs/command_line.hpp"
#include "programs/common_options.hpp"
#include "programs/confusion_svg.hpp"
#include "programs/curves_svg.hpp"
#include "programs/mlp_data.hpp"
#include "programs/mlp_examples.hpp"
#include "programs/mlp_options.hpp"
#include "programs/predictions_csv.hpp"
#include "programs/program.hpp"
#include "programs/regions_svg.hpp"

// What mlp reports: the figures of a pass over a data set, the summary of the data, the settings
// a model file keeps, and the picture of a run.
namespace mlp {

using mlp_options::train_options;
using net_type = neural_networks::network<float>;
using program::say;

// The mean squared and absolute error of predictions p against targets y (both rows x 1), and
// the coefficient of determination 1 - SS_res / SS_tot, in double; a constant target gives r2 1
// when every prediction hits it and 0 otherwise.
struct regression_figures {
    double mse, mae, r2;
};

inline regression_figures regression(const utils::Matrix<float>& p, const utils::Matrix<float>& y) {
    const double n = static_cast<double>(y.data.size());
    double mean = 0;
    for (const float v : y.data) mean += v;
    mean /= n;
    double squares = 0, absolute = 0, total = 0;
    for (std::size_t i = 0; i < y.data.size(); ++i) {
        const double d = static_cast<double>(y.data[i]) - p.data[i];
        squares += d * d;
        absolute += std::fabs(d);
        total += (y.data[i] - mean) * (y.data[i] - mean);
    }
    const double r2 = total > 0 ? 1 - squares / total : squares == 0 ? 1 : 0;
    return {squares / n, absolute / n, r2};
}

// One pass over a data set in inference mode: the data loss and the accuracy (classify) or the
// mean squared error and the mean absolute error (regress), in the target's units: the
// network's outputs are taken back through the target's transform (none: as they are).
struct figures {
    double loss, measure;
};

inline figures measure(const net_type& net, const examples& e,
                       const mlp_data::standardization& target) {
    if (!e.classes.empty()) {
        const neural_networks::evaluation v = net.evaluate(e.X, e.labels);
        return {v.data_loss, v.accuracy};
    }
    utils::Matrix<float> p = net.predict(e.X);
    mlp_data::unstandardize(p, target);
    const regression_figures r = regression(p, e.values);
    return {r.mse, r.mae};
}

// "filled N missing values in K columns with the training rows' mean", counting the gaps of
// the table and of the validation table, when there were any to fill.
inline void say_filled(const train_options& opt, const examples& training,
                       const examples& validation) {
    std::vector<std::uint64_t> gaps = training.gaps;
    for (std::size_t j = 0; opt.validation && j < validation.gaps.size(); ++j)
        gaps[j] += validation.gaps[j];
    std::uint64_t cells = 0, columns = 0;
    for (const std::uint64_t n : gaps) {
        cells += n;
        columns += n != 0;
    }
    if (cells == 0) return;
    const bool zero = opt.columns.missing == mlp_table::missing_kind::zero;
    say("filled %llu missing values in %llu column%s with %s%s\n",
        static_cast<unsigned long long>(cells), static_cast<unsigned long long>(columns),
        columns == 1 ? "" : "s",
        zero ? "zero" : "the training rows' ", zero ? "" : mlp_table::name_of(opt.columns.missing));
}

// A training loss of the network's, in the target's units: a squared error on a target
// standardized with scale s is s^2 times the error in the target's units.
inline double in_target_units(double loss, const mlp_data::standardization& target) {
    if (target.scale.data.empty()) return loss;
    const double s = target.scale.data[0];
    return loss * s * s;
}

// The data: rows, features, the classes or the target's range, and the split.
inline void summarize(const train_options& opt, const examples& training,
                      const examples& validation, std::uint64_t all_rows) {
    using ull = unsigned long long;
    const bool classify = !training.classes.empty();
    const std::string target =
        opt.images ? "labels " + *opt.labels : "target '" + *opt.target + "'";
    if (classify) {
        say("data %s: %llu rows, %llu features, %s with %llu classes\n", training.source.c_str(),
            static_cast<ull>(all_rows), static_cast<ull>(training.features.size()), target.c_str(),
            static_cast<ull>(training.classes.size()));
    } else {
        const auto range =
            std::minmax_element(training.values.data.begin(), training.values.data.end());
        say("data %s: %llu rows, %llu features, %s from %s to %s\n", training.source.c_str(),
            static_cast<ull>(all_rows), static_cast<ull>(training.features.size()), target.c_str(),
            io::shortest_text(*range.first).c_str(), io::shortest_text(*range.second).c_str());
    }
    say_filled(opt, training, validation);
    if (opt.validation)
        say("validation %s: %llu rows\n", opt.validation->c_str(),
            static_cast<ull>(validation.X.rows));
    else if (validation.X.rows == 0)
        say("split all %llu rows for training, none for validation\n",
            static_cast<ull>(training.X.rows));
    else
        say("split %llu rows for training, %llu for validation (%s of %s)\n",
            static_cast<ull>(training.X.rows), static_cast<ull>(validation.X.rows),
            io::shortest_text(opt.validation_split.value_or(0)).c_str(),
            classify ? "each class" : "the rows");
}

// The run's settings, for the model file's metadata: all text, reals as their shortest text.
inline std::map<std::string, std::string> training_settings(const train_options& opt,
                                                            std::uint64_t seed) {
    std::string layers;
    for (const std::uint64_t w : opt.layers)
        layers += (layers.empty() ? "" : ",") + std::to_string(w);
    std::map<std::string, std::string> m = {
        {"seed", std::to_string(seed)},
        {"hidden", layers},
        {"activation", io::name_of(opt.activation)},
        {"init", command_line::word_of(opt.initialization(), mlp_options::inits)},
        {"dropout", io::shortest_text(opt.dropout)},
        {"l1", io::shortest_text(opt.l1)},
        {"l2", io::shortest_text(*opt.l2)},
        {"optimizer", common_options::name_of(opt.optimizer)},
        {"learning_rate", io::shortest_text(mlp_options::learning_rate(opt))},
        {"decay", io::shortest_text(opt.decay)},
        {"batch_size", std::to_string(*opt.batch_size)},
        {"epochs", std::to_string(opt.epochs)},
        {"patience", std::to_string(opt.stop_after())},
        {"keep", command_line::word_of(opt.keep, mlp_options::keeps)},
    };
    if (opt.optimizer == mlp_options::optimizer_kind::sgd)
        m["momentum"] = io::shortest_text(opt.momentum.value_or(0.9f));
    if (opt.optimizer == mlp_options::optimizer_kind::adamw)
        m["weight_decay"] = io::shortest_text(opt.weight_decay.value_or(0.01f));
    m["schedule"] = command_line::word_of(opt.schedule, mlp_options::schedules);
    m["warmup"] = std::to_string(opt.warmup);
    if (opt.schedule == mlp_options::schedule_kind::step) {
        m["step_epochs"] = std::to_string(opt.step_epochs.value_or(30));
        m["step_factor"] = io::shortest_text(opt.step_factor.value_or(0.1f));
    }
    // The validation table is named by no path: a path need not be the UTF-8 the file holds.
    m["validation"] = opt.validation
                          ? "table"
                          : "split " + io::shortest_text(opt.validation_split.value_or(0));
    return m;
}

// The picture: the learning curves, and for classification the confusion matrix of the rows
// measured last (the validation rows, or the training rows when there are none), its classes
// named by names. The page is as wide as its layout, or as its title or subtitle needs.
// The epochs a run trained, and the epoch whose weights it kept (0: the run did not choose).
struct epochs_run {
    std::uint64_t epochs, kept;
};

inline std::string render(const train_options& opt, const net_type& net, const examples& last,
                          const std::vector<curves_svg::record>& history, bool validating,
                          const std::string& layers, const figures& final_figures,
                          const epochs_run& run, const std::vector<std::string>& names) {
    const bool classify = !last.classes.empty();
    // Long names move the matrix right, the page widening with it, and down: the page's height
    // leaves room under the caption for the most, 76 px (12 characters and the ellipsis, 1 em each).
    const std::uint64_t curves_left = regions_svg::plot_left;
    const std::uint64_t matrix_left = curves_left + 360 + 200 + confusion_svg::extra_left(names);
    const std::uint64_t width =
        classify ? matrix_left + confusion_svg::side + 60 : curves_left + 420;
    std::ostringstream svg;
    svg.imbue(std::locale::classic());
    const std::string base = last.source.substr(last.source.rfind('/') + 1);
    char figure[64];
    std::snprintf(figure, sizeof figure, classify ? "accuracy %.4f" : "mae %.6g",
                  final_figures.measure);
    regions_svg::open_page(
        svg, width, regions_svg::page_height, "Training mlp on " + confusion_svg::text(base, 60),
        std::to_string(run.epochs) + " epochs of " + common_options::name_of(opt.optimizer) +
            ", batch " + std::to_string(*opt.batch_size) + ": " + confusion_svg::text(layers, 80) +
            "; " + (run.kept ? "kept epoch " + std::to_string(run.kept) + ", " : std::string()) +
            (validating ? "validation " : "training ") + figure);
    curves_svg::draw_curves(svg, history, curves_left, classify ? "accuracy" : "mae", validating,
                            run.kept);
    if (classify) {
        const utils::Matrix<float> p = net.predict(last.X);
        const std::vector<std::uint64_t> predicted = predictions_csv::most_probable(p);
        const std::vector<std::uint64_t> truth(last.labels.data.begin(), last.labels.data.end());
        const std::vector<std::uint64_t> counts =
            confusion_svg::count(truth, predicted, last.classes.size());
        confusion_svg::draw(svg, counts, names, matrix_left,
                            regions_svg::plot_top + 96 + confusion_svg::extra_top(names),
                            std::string(validating ? "the validation rows" : "the training rows") +
                                ", shaded by the share of each true class");
    }
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace mlp
