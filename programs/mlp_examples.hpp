#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/matrix.hpp"
#include "io/csv.hpp"
#include "io/idx.hpp"
#include "io/number_text.hpp"
#include "programs/mlp_data.hpp"
#include "programs/mlp_table.hpp"
#include "programs/program.hpp"

// mlp's data: a table or IDX images read into the rows the network takes, for training (the
// classes found in the data) or for a known model (its features by name, its classes), and the
// validation rows split off a training set.
namespace mlp {

// Examples as the network takes them: one row of features per example, and the target when the
// data holds it, as class indices (classify) or one value per row (regress).
struct examples {
    std::string source;                 // the file, for the summary and the messages
    std::vector<std::string> features;  // one name per column of X
    utils::Matrix<float> X;
    bool has_target = false;
    std::vector<std::string> classes;  // classify: names[labels[i]] is row i's class
    utils::Vector<std::uint32_t> labels;
    utils::Matrix<float> values;  // regress: rows x 1
    double unit = 1;              // what the features are divided by before their statistics
    // A table's: how its columns became the features (images: every pixel a number), and per
    // column its missing cells (NaN in X until filled) and its cells of unknown categories.
    mlp_table::encoding encoding;
    std::vector<std::uint64_t> gaps, unseen;
    std::uint64_t first_line = 0;  // a table's line of row 0, for messages; 0 for images
};

// How a table is read: its header, its delimiter.
inline io::csv_options table_options(bool header, char delimiter) {
    io::csv_options options;
    options.header = header;
    options.delimiter = delimiter;
    return options;
}

// The table at path with its target column read exactly, so that classes are the column's
// values as written (16777216 and 16777217 stay two, named so), in training and in predict.
inline io::table read_with_target(const std::string& path, io::csv_options options,
                                  const std::string& target) {
    options.exact.push_back(target);
    return io::read_csv(path, options);
}

// The most classes a run trains on, with --save or without: the output layer, the
// probabilities of every row and the confusion picture (a few MB at 1,000) grow with them.
constexpr std::size_t max_classes = 1000;

// With --task not given, a target of numbers is classified only when it holds at most 20
// distinct values, all whole; otherwise the task is the user's to say, which is status 2.
inline void check_target_kind(const std::string& path, const std::string& target,
                              const std::vector<std::string>& classes) {
    bool whole = true;
    for (const std::string& name : classes) {
        float value;
        if (io::parse_number(name, value) != io::number_kind::finite) return;  // a text target
        whole = whole && std::floor(value) == value;
    }
    if (classes.size() <= 20 && whole) return;
    throw program::usage_fault(path + ": the target '" + target + "' holds " +
                               std::to_string(classes.size()) + " distinct numbers" +
                               (whole ? "" : ", not all whole") +
                               ": give --task regress to fit its value or --task classify to "
                               "take each as a class");
}

// The rows of an encoded table into e: the features, their gaps and unknown categories.
inline void take_encoded(examples& e, mlp_table::encoded x) {
    e.features = e.encoding.names();
    e.X = std::move(x.X);
    e.gaps = std::move(x.gaps);
    e.unseen = std::move(x.unseen);
}

// A regression target's values as e's one-column matrix.
inline void take_values(examples& e, utils::Vector<float> v) {
    e.values.rows = v.data.size();
    e.values.cols = 1;
    e.values.data = std::move(v.data);
}

// Training data from a table: the features the options choose (mlp_table::choose), encoded,
// with NaN at their gaps when a fill is chosen. A target the table lacks is the reader's
// "FILE: no column 'NAME'"; a target whose kind needs --task (check_target_kind) is status 2.
inline examples read_training_table(const std::string& path, const io::csv_options& options,
                                    const std::string& target,
                                    const std::optional<io::task_kind>& task,
                                    const mlp_table::column_options& columns) {
    const io::table t = read_with_target(path, options, target);
    examples e;
    e.source = path;
    e.encoding = mlp_table::choose(t, target, columns);
    take_encoded(e, mlp_table::encode(t, e.encoding,
                                      columns.missing != mlp_table::missing_kind::refuse, false));
    e.has_target = true;
    if (task.value_or(io::task_kind::classify) == io::task_kind::classify) {
        io::class_column c = t.classes(target);
        if (!task) check_target_kind(path, target, c.names);
        if (c.names.size() < 2)
            throw std::runtime_error(path + ": the target '" + target + "' holds one class only");
        if (c.names.size() > max_classes)
            throw std::runtime_error(path + ": the target '" + target +
                                     "' holds more than 1,000 classes");
        e.classes = std::move(c.names);
        e.labels = std::move(c.labels);
    } else {
        take_values(e, t.numbers(target));
    }
    return e;
}

// Rows of a table for a known model: its columns by name, encoded as it was trained (gaps as
// NaN when it fills them; a category it does not know all zeros, or refused when strict), and
// the target when the table has that column. A class the model does not know is refused by name.
inline examples read_table_for(const std::string& path, const io::csv_options& options,
                               const mlp_table::encoding& encoding, bool gaps, bool strict,
                               const std::string& target, const std::vector<std::string>& classes) {
    const io::table t = read_with_target(path, options, target);
    examples e;
    e.source = path;
    e.first_line = t.first_line();
    e.encoding = encoding;
    take_encoded(e, mlp_table::encode(t, encoding, gaps, strict));
    if (!t.has_column(target)) return e;
    e.has_target = true;
    if (!classes.empty()) {
        const io::class_column c = t.classes(target);
        std::vector<std::uint32_t> index(c.names.size());
        for (std::size_t k = 0; k < c.names.size(); ++k) {
            const auto at = std::find(classes.begin(), classes.end(), c.names[k]);
            if (at == classes.end())
                throw std::runtime_error(path + ": column '" + target + "': class '" + c.names[k] +
                                         "' is not one of the model's");
            index[k] = static_cast<std::uint32_t>(at - classes.begin());
        }
        e.classes = classes;
        e.labels = utils::Vector<std::uint32_t>(c.labels.data.size());
        for (std::size_t i = 0; i < c.labels.data.size(); ++i)
            e.labels.data[i] = index[c.labels.data[i]];
    } else {
        take_values(e, t.numbers(target));
    }
    return e;
}

// One line on standard error per column of e with cells of a category its encoding does not
// know, which were encoded as all zeros; `then` ends the line.
inline void note_unseen(const examples& e, const char* then) {
    for (std::size_t j = 0; j < e.unseen.size(); ++j)
        if (e.unseen[j] != 0)
            std::fprintf(stderr, "mlp: %s: column '%s': %llu cell%s of a category the model was "
                                 "not trained on, encoded as all zeros%s\n",
                         e.source.c_str(), e.encoding.columns[j].c_str(),
                         static_cast<unsigned long long>(e.unseen[j]),
                         e.unseen[j] == 1 ? "" : "s", then);
}

// Training data from IDX images and labels: one feature per pixel, named 0, 1, ..., the
// classes the label values present, in increasing order, named by their decimal text. Both
// headers' counts are checked before a pixel is read.
inline examples read_training_images(const std::string& images, const std::string& labels) {
    io::idx_set set = io::read_idx_set(images, labels);
    const utils::Vector<std::uint32_t>& l = *set.labels;
    examples e;
    e.source = images;
    for (std::uint64_t j = 0; j < set.images.pixels.cols; ++j)
        e.features.push_back(std::to_string(j));
    e.X = std::move(set.images.pixels);
    e.unit = 255;
    e.has_target = true;
    std::vector<std::uint32_t> index(256, 0);
    std::vector<char> present(256, 0);
    for (const std::uint32_t v : l.data) present[v] = 1;
    for (std::uint32_t v = 0; v < 256; ++v)
        if (present[v]) {
            index[v] = static_cast<std::uint32_t>(e.classes.size());
            e.classes.push_back(std::to_string(v));
        }
    if (e.classes.size() < 2) throw std::runtime_error(labels + ": the labels hold one class only");
    e.labels = utils::Vector<std::uint32_t>(l.data.size());
    for (std::size_t i = 0; i < l.data.size(); ++i) e.labels.data[i] = index[l.data[i]];
    return e;
}

// Images for a known model: as many pixels as it has features, and the labels when given, each
// a class of the model's by its decimal name. Both headers are checked before a pixel is read.
inline examples read_images_for(const std::string& images, const std::optional<std::string>& labels,
                                const std::vector<std::string>& features,
                                const std::vector<std::string>& classes) {
    io::idx_set set = io::read_idx_set(images, labels, features.size());
    examples e;
    e.source = images;
    e.features = features;
    e.X = std::move(set.images.pixels);
    if (!labels) return e;
    const utils::Vector<std::uint32_t>& l = *set.labels;
    e.has_target = true;
    e.classes = classes;
    e.labels = utils::Vector<std::uint32_t>(l.data.size());
    for (std::size_t i = 0; i < l.data.size(); ++i) {
        const auto at = std::find(classes.begin(), classes.end(), std::to_string(l.data[i]));
        if (at == classes.end())
            throw std::runtime_error(*labels + ": label " + std::to_string(l.data[i]) +
                                     " at index " + std::to_string(i) +
                                     " is not one of the model's classes");
        e.labels.data[i] = static_cast<std::uint32_t>(at - classes.begin());
    }
    return e;
}

// Splits the validation rows off e: they are copied out, and the training rows close up in
// place, so that a large table is never held twice.
inline examples split_off(examples& e, const mlp_data::split& s) {
    examples v;
    v.source = e.source;
    v.features = e.features;
    v.X = mlp_data::take_rows(e.X, s.validation);
    v.has_target = true;
    v.classes = e.classes;
    v.unit = e.unit;
    v.encoding = e.encoding;
    mlp_data::keep_rows(e.X, s.training);
    if (!e.classes.empty()) {
        v.labels = mlp_data::take_rows(e.labels, s.validation);
        mlp_data::keep_rows(e.labels, s.training);
    } else {
        v.values = mlp_data::take_rows(e.values, s.validation);
        mlp_data::keep_rows(e.values, s.training);
    }
    return v;
}

// The rows a run trains and validates on, their gaps filled with the training rows' values,
// then standardized with the training rows' transform. A regression learns its target
// standardized too (target, from the training rows): learned is the training rows' target so,
// while training.values and validation.values stay in the target's units for every figure.
struct prepared {
    examples training, validation;
    utils::Vector<float> fill;  // empty when gaps are refused
    mlp_data::standardization transform, target;
    utils::Matrix<float> learned;
};

}  // namespace mlp
