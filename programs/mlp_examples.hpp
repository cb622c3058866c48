#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/matrix.hpp"
#include "io/csv.hpp"
#include "io/idx.hpp"
#include "programs/mlp_data.hpp"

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
};

// Training data from a table: every column but the target is a feature. A target the table
// lacks is the reader's "FILE: no column 'NAME'".
inline examples read_training_table(const std::string& path, bool header, const std::string& target,
                                    bool classify) {
    const io::table t = io::read_csv(path, header);
    t.column(target);
    examples e;
    e.source = path;
    for (const std::string& name : t.names())
        if (name != target) e.features.push_back(name);
    if (e.features.empty())
        throw std::runtime_error(path + ": no feature columns besides the target '" + target + "'");
    e.X = t.features(e.features);
    e.has_target = true;
    if (classify) {
        io::class_column c = t.classes(target);
        if (c.names.size() < 2)
            throw std::runtime_error(path + ": the target '" + target + "' holds one class only");
        e.classes = std::move(c.names);
        e.labels = std::move(c.labels);
    } else {
        utils::Vector<float> v = t.numbers(target);
        e.values.rows = v.data.size();
        e.values.cols = 1;
        e.values.data = std::move(v.data);
    }
    return e;
}

// Rows of a table for a known model: the features by name, in the model's order, and the target
// when the table has that column. A class the model does not know is refused by name.
inline examples read_table_for(const std::string& path, bool header,
                               const std::vector<std::string>& features, const std::string& target,
                               const std::vector<std::string>& classes) {
    const io::table t = io::read_csv(path, header);
    examples e;
    e.source = path;
    e.features = features;
    e.X = t.features(features);
    const auto& names = t.names();
    if (std::find(names.begin(), names.end(), target) == names.end()) return e;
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
        utils::Vector<float> v = t.numbers(target);
        e.values.rows = v.data.size();
        e.values.cols = 1;
        e.values.data = std::move(v.data);
    }
    return e;
}

// Training data from IDX images and labels: one feature per pixel, named 0, 1, ..., the
// classes the label values present, in increasing order, named by their decimal text.
inline examples read_training_images(const std::string& images, const std::string& labels) {
    io::idx_images im = io::read_idx_images(images);
    const utils::Vector<std::uint32_t> l = io::read_idx_labels(labels);
    if (l.data.size() != im.pixels.rows)
        throw std::runtime_error(labels + ": " + std::to_string(l.data.size()) +
                                 " labels for the " + std::to_string(im.pixels.rows) +
                                 " images of " + images);
    examples e;
    e.source = images;
    for (std::uint64_t j = 0; j < im.pixels.cols; ++j) e.features.push_back(std::to_string(j));
    e.X = std::move(im.pixels);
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
// a class of the model's by its decimal name.
inline examples read_images_for(const std::string& images, const std::optional<std::string>& labels,
                                const std::vector<std::string>& features,
                                const std::vector<std::string>& classes) {
    io::idx_images im = io::read_idx_images(images);
    if (im.pixels.cols != features.size())
        throw std::runtime_error(images + ": images of " + std::to_string(im.pixels.cols) +
                                 " pixels, the model takes " + std::to_string(features.size()) +
                                 " features");
    examples e;
    e.source = images;
    e.features = features;
    e.X = std::move(im.pixels);
    if (!labels) return e;
    const utils::Vector<std::uint32_t> l = io::read_idx_labels(*labels);
    if (l.data.size() != e.X.rows)
        throw std::runtime_error(*labels + ": " + std::to_string(l.data.size()) +
                                 " labels for the " + std::to_string(e.X.rows) + " images of " +
                                 images);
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

// The rows a run trains and validates on, standardized with the training rows' transform. A
// regression learns its target standardized too (target, from the training rows): learned is
// the training rows' target so, while training.values and validation.values stay in the
// target's units for every figure.
struct prepared {
    examples training, validation;
    mlp_data::standardization transform, target;
    utils::Matrix<float> learned;
};

}  // namespace mlp
