#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/matrix.hpp"
#include "io/model_file.hpp"
#include "nn/loss.hpp"
#include "programs/build_network.hpp"
#include "programs/mlp_data.hpp"
#include "programs/mlp_examples.hpp"
#include "programs/mlp_options.hpp"
#include "programs/mlp_report.hpp"
#include "programs/mlp_resume.hpp"
#include "programs/predictions_csv.hpp"
#include "programs/program.hpp"
#include "programs/replace_file.hpp"

// `mlp predict`: a model that mlp train saved, run on a table or on images, its predictions as
// CSV and, when the data holds the target, its figures. Reads no random number.
namespace mlp {

using mlp_options::predict_options;

// The network's outputs with one column per class: a sigmoid's one output is the second
// class's probability, and the first's is 1 - p.
inline utils::Matrix<float> per_class(utils::Matrix<float> p, io::output_kind output) {
    if (output != io::output_kind::sigmoid_binary_crossentropy) return p;
    utils::Matrix<float> both(p.rows, 2);
    for (std::uint64_t i = 0; i < p.rows; ++i) {
        both.data[2 * i] = 1.0f - p.data[i];
        both.data[2 * i + 1] = p.data[i];
    }
    return both;
}

// The figures of the predictions against the data's target, on standard error.
inline void report_predictions(const utils::Matrix<float>& p, const examples& e, bool classify) {
    if (classify) {
        std::fprintf(
            stderr, "accuracy %.4f\nloss %.6f\n", neural_networks::accuracy(p, e.labels),
            static_cast<double>(
                neural_networks::loss_categorical_crossentropy<float>().calculate(p, e.labels)));
    } else {
        const regression_figures r = regression(p, e.values);
        std::fprintf(stderr, "mse %.6g\nmae %.6g\nr2 %.6f\n", r.mse, r.mae, r.r2);
    }
}

// stage -> model -> data, columns by name -> the model's transform -> predict (back in the
// target's units when the model holds the target's transform) -> CSV, then the figures on
// standard error when the data holds the target.
inline int predict(const predict_options& opt) {
    auto files = replace_file::stage(opt.out ? std::vector<std::string>{*opt.out}
                                             : std::vector<std::string>{});
    io::network_model m = load_network_model(*opt.model);
    const bool classify = m.task == io::task_kind::classify;
    examples e = opt.images
                     ? read_images_for(*opt.images, opt.labels, m.features, m.classes)
                     : read_table_for(*opt.data, !opt.no_header, m.features, m.target, m.classes);
    mlp_data::standardize(e.X, {m.mean, m.scale});
    const net_type net = build_network::network_of(m);
    utils::Matrix<float> p = per_class(net.predict(e.X), m.output);
    mlp_data::unstandardize(p, {m.target_mean, m.target_scale});
    const std::string text =
        classify ? predictions_csv::classes(p, m.classes) : predictions_csv::values(p, m.target);
    if (opt.out) {
        replace_file::replace_all(files, {text});
        say("wrote %s\n", opt.out->c_str());
    } else {
        say("%s", text.c_str());
    }
    if (e.has_target) report_predictions(p, e, classify);
    return 0;
}

}  // namespace mlp
