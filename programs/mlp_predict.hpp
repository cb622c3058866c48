#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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
#include "programs/class_names.hpp"
#include "programs/mlp_data.hpp"
#include "programs/mlp_examples.hpp"
#include "programs/mlp_options.hpp"
#include "programs/mlp_predict_report.hpp"
#include "programs/mlp_report.hpp"
#include "programs/mlp_resume.hpp"
#include "programs/predictions_csv.hpp"
#include "programs/program.hpp"
#include "programs/standard_output.hpp"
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

// Throws a usage_fault (status 2) when DATA starts like a model file: given in each other's
// place when MODEL is no model by its first bytes (text, gzip data), else a model where the
// table belongs (the table reader would stop at the header's first NUL byte, naming no model).
inline void check_order(const std::string& model, const std::string& data) {
    const std::string m = first_bytes(model), d = first_bytes(data);
    const auto bytes = [](const std::string& b) {
        return reinterpret_cast<const unsigned char*>(b.data());
    };
    if (!io::starts_like_model(bytes(d), d.size())) return;
    const std::string kind = io::other_file_kind(bytes(m), std::min<std::size_t>(m.size(), 8));
    if (kind.empty())
        throw program::usage_fault("'" + data +
                                   "' is a model file, not a table: the table comes after the "
                                   "model (mlp predict MODEL DATA.csv)");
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

// Rows per batch of the prediction: about 4 M floats of the widest layer's outputs, and at
// least one row. Rows are independent, so every batching gives every row the same bits, and
// the memory is the model's and one batch's whatever the rows.
inline std::uint64_t batch_rows(const io::network_model& m) {
    std::uint64_t widest = m.features.size();
    for (const io::layer_spec& layer : m.layers) widest = std::max(widest, layer.neurons);
    return std::max<std::uint64_t>(1, (std::uint64_t(1) << 22) / widest);
}

// Calls take(first, p) for each batch of e's rows in order, first its first row and p the network's
// outputs with one column per class (or the target's value, in its units); throws "FILE:LINE: the
// model's output is not finite" (a table) or "FILE: image I: ..." (images, from 0) at the first row
// with one that is not.
template <typename Take>
void for_each_batch(const net_type& net, const io::network_model& m, const examples& e,
                    Take&& take) {
    const std::uint64_t rows = batch_rows(m), cols = e.X.cols;
    for (std::uint64_t first = 0; first < e.X.rows; first += rows) {
        const std::uint64_t n = std::min(rows, e.X.rows - first);
        utils::Matrix<float> part(n, cols);
        std::copy_n(e.X.data.begin() + static_cast<std::ptrdiff_t>(first * cols), n * cols,
                    part.data.begin());
        utils::Matrix<float> p = per_class(net.predict(part), m.output);
        mlp_data::unstandardize(p, {m.target_mean, m.target_scale});
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::uint64_t j = 0; j < p.cols; ++j)
                if (!std::isfinite(p.data[i * p.cols + j]))
                    throw std::runtime_error(
                        e.source +
                        (e.first_line ? ":" + std::to_string(e.first_line + first + i)
                                      : ": image " + std::to_string(first + i)) +
                        ": the model's output is not finite");
        take(first, p);
    }
}

// The figures of the predictions against the data's target, gathered batch by batch in row
// order so that they are the bits of one pass over every row: the rows right, each row's
// probability of its true class and, for --report and --plot, the confusion counts (classify),
// or the predictions (regress), one float per row.
struct tally {
    std::uint64_t right = 0;
    utils::Matrix<float> kept;
    std::vector<std::uint64_t> counts;  // counts[truth * classes + predicted], when asked for

    void add(std::uint64_t first, const utils::Matrix<float>& p, const examples& e, bool classify,
             bool confusion) {
        if (kept.rows == 0) kept = utils::Matrix<float>(e.X.rows, 1);
        if (confusion && counts.empty()) counts.assign(p.cols * p.cols, 0);
        if (!classify) {
            std::copy(p.data.begin(), p.data.end(),
                      kept.data.begin() + static_cast<std::ptrdiff_t>(first));
            return;
        }
        const std::vector<std::uint64_t> best = predictions_csv::most_probable(p);
        for (std::uint64_t i = 0; i < p.rows; ++i) {
            const std::uint32_t label = e.labels.data[first + i];
            right += best[i] == label;
            kept.data[first + i] = p.data[i * p.cols + label];
            if (confusion) ++counts[label * p.cols + best[i]];
        }
    }

    double accuracy() const { return static_cast<double>(right) / static_cast<double>(kept.rows); }

    // On standard error: accuracy and loss (the mean cross-entropy of the kept probabilities,
    // each as the only column of its row), or mse, mae and r2.
    void report(const examples& e, bool classify) const {
        if (classify) {
            const utils::Vector<std::uint32_t> column(kept.rows);  // every row's class: 0
            std::fprintf(stderr, "accuracy %.4f\nloss %.6f\n", accuracy(),
                         static_cast<double>(
                             neural_networks::loss_categorical_crossentropy<float>().calculate(
                                 kept, column)));
        } else {
            const regression_figures r = regression(kept, e.values);
            std::fprintf(stderr, "mse %.6g\nmae %.6g\nr2 %.6f\n", r.mse, r.mae, r.r2);
        }
    }
};

// stage -> model -> data, columns by name -> the model's transform -> predict in batches (back
// in the target's units when the model holds the target's transform) -> CSV (and --plot's
// picture), then the figures on standard error when the data holds the target (and --report's
// lines). With the CSV on standard output, the picture's wrote line goes to standard error.
// The text goes to --out's temporary batch by batch; standard output cannot take back what it
// was given, so there a first pass checks every output before the second writes any. Over 50
// lines: the pipeline reads in the order it runs.
inline int predict(const predict_options& opt) {
    program::check_threads(std::nullopt);  // no --threads: says if OMP_NUM_THREADS was lowered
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
    // The picture's names only: the CSV and --report keep the model's classes.
    const std::vector<std::string> names = class_names::resolve(opt.class_names, m.classes);
    mlp_data::standardize(e.X, {m.mean, m.scale});
    const net_type net = build_network::network_of(m);
    const auto out = [&](const std::string& text) {
        if (opt.out)
            files[0]->write(text);
        else
            standard_output::write(text);
    };
    if (!opt.out) for_each_batch(net, m, e, [](std::uint64_t, const utils::Matrix<float>&) {});
    out(classify ? predictions_csv::class_header(m.classes)
                 : predictions_csv::value_header(m.target));
    tally figures;
    const bool confusion = opt.report || opt.plot;
    for_each_batch(net, m, e, [&](std::uint64_t first, const utils::Matrix<float>& p) {
        out(classify ? predictions_csv::class_rows(p, m.classes) : predictions_csv::value_rows(p));
        if (e.has_target) figures.add(first, p, e, classify, confusion);
    });
    if (opt.plot)
        files.back()->write(mlp_predict_report::page(figures.counts, names, *opt.model,
                                                     opt.images ? *opt.images : *opt.data,
                                                     figures.accuracy()));
    replace_file::replace_written(files);
    for (const auto& file : files) {
        if (opt.out)
            say("wrote %s\n", file->name().c_str());
        else
            std::fprintf(stderr, "wrote %s\n", file->name().c_str());
    }
    if (e.has_target) figures.report(e, classify);
    if (opt.report) std::fputs(mlp_predict_report::text(figures.counts, m.classes).c_str(), stderr);
    return 0;
}

}  // namespace mlp
