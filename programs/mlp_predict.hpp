#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "programs/mlp_predict_report.hpp"
#include "programs/mlp_report.hpp"
#include "programs/mlp_resume.hpp"
#include "programs/predictions_csv.hpp"
#include "programs/program.hpp"
#include "programs/replace_file.hpp"

// `mlp predict`: a model that mlp train saved, run on a table or on images, its predictions as
// CSV and, when the data holds the target, its figures. Reads no random number.
namespace mlp {

using mlp_options::predict_options;

// Up to 9 first bytes of the file at path, none when it is not a regular file that can be read
// (O_NONBLOCK: a FIFO must not wait for a writer).
inline std::string first_bytes(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    struct stat info;
    char bytes[9];
    ssize_t got = 0;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) got = ::pread(fd, bytes, 9, 0);
    ::close(fd);
    return std::string(bytes, got > 0 ? static_cast<std::size_t>(got) : 0);
}

// Throws a usage_fault (status 2) when MODEL is no model by its first bytes (text, gzip data)
// and DATA starts like one: the two were given in each other's place.
inline void check_order(const std::string& model, const std::string& data) {
    const std::string m = first_bytes(model), d = first_bytes(data);
    const auto bytes = [](const std::string& b) {
        return reinterpret_cast<const unsigned char*>(b.data());
    };
    const std::string kind = io::other_file_kind(bytes(m), std::min<std::size_t>(m.size(), 8));
    if (kind.empty() || !io::starts_like_model(bytes(d), d.size())) return;
    throw program::usage_fault("'" + model + "' is not a model file (it starts like " + kind +
                               ") and '" + data + "' is one: the model comes first (mlp predict " +
                               data + " " + model + ")");
}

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
// target's units when the model holds the target's transform) -> CSV (and --plot's picture),
// then the figures on standard error when the data holds the target (and --report's lines).
// With the CSV on standard output, the picture's wrote line goes to standard error.
inline int predict(const predict_options& opt) {
    std::vector<std::string> outputs;
    for (const auto& name : {opt.out, opt.plot})
        if (name) outputs.push_back(*name);
    auto files = replace_file::stage(outputs);
    if (opt.data) check_order(*opt.model, *opt.data);
    io::network_model m = load_network_model(*opt.model);
    const bool classify = m.task == io::task_kind::classify;
    const mlp_table::encoding encoding = m.columns.empty()
                                             ? mlp_table::numbers_only(m.features)
                                             : mlp_table::encoding{m.columns, m.categories};
    const io::csv_options table = table_options(!opt.no_header, opt.delimiter);
    examples e = opt.images ? read_images_for(*opt.images, opt.labels, m.features, m.classes)
                            : read_table_for(*opt.data, table, encoding, !m.missing.empty(),
                                             opt.strict, m.target, m.classes);
    note_unseen(e, " (--strict refuses them)");
    if (!m.missing.empty()) mlp_table::fill_gaps(e.X, m.fill);
    mlp_predict_report::check(opt.report || opt.plot, classify, e.has_target, m.target);
    mlp_data::standardize(e.X, {m.mean, m.scale});
    const net_type net = build_network::network_of(m);
    utils::Matrix<float> p = per_class(net.predict(e.X), m.output);
    mlp_data::unstandardize(p, {m.target_mean, m.target_scale});
    const std::string text =
        classify ? predictions_csv::classes(p, m.classes) : predictions_csv::values(p, m.target);
    std::vector<std::string> contents;
    if (opt.out) contents.push_back(text);
    else say("%s", text.c_str());
    std::vector<std::uint64_t> counts;
    if (opt.report || opt.plot) counts = mlp_predict_report::counts_of(p, e.labels);
    if (opt.plot)
        contents.push_back(mlp_predict_report::page(counts, m.classes, *opt.model,
                                                    opt.images ? *opt.images : *opt.data,
                                                    neural_networks::accuracy(p, e.labels)));
    replace_file::replace_all(files, contents);
    for (const auto& file : files)
        std::fprintf(opt.out ? stdout : stderr, "wrote %s\n", file->name().c_str());
    if (e.has_target) report_predictions(p, e, classify);
    if (opt.report) std::fputs(mlp_predict_report::text(counts, m.classes).c_str(), stderr);
    return 0;
}

}  // namespace mlp
