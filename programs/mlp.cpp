// mlp: trains a network of dense layers on a table or on images, and predicts with the model.
//   train:   table or images -> features X, target y -> seeded split, stratified by class ->
//            standardized with the training rows' mean and deviation -> dense, activation,
//            (dropout) ... dense, output stage -> epochs of shuffled mini-batches
//            -> model file (safetensors, format 2) and a picture of how it learned
//   predict: model file -> table (feature columns found by name) or images -> the model's
//            transform -> the network's inference pass -> CSV of predictions, and the figures
//            on standard error when the data holds the target
// The seed fixes every draw (the split, the weights, the shuffles, the dropout masks), and the
// fixed summation order makes the model the same bytes at every thread count.
#include <unistd.h>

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
#include <variant>
#include <vector>

#include "core/matrix.hpp"
#include "core/random.hpp"
#include "programs/command_line.hpp"
#include "programs/confusion_svg.hpp"
#include "programs/curves_svg.hpp"
#include "programs/mlp_data.hpp"
#include "programs/mlp_options.hpp"
#include "programs/predictions_csv.hpp"
#include "programs/program.hpp"
#include "programs/regions_svg.hpp"
#include "programs/replace_file.hpp"
#include "io/csv.hpp"
#include "io/idx.hpp"
#include "io/model_file.hpp"
#include "nn/network.hpp"
#include "nn/optimizers.hpp"

#ifndef SPIRAL_VERSION
#define SPIRAL_VERSION "unknown"
#endif

namespace {

using mlp_options::predict_options;
using mlp_options::train_options;

using program::say;

// ---- Data -------------------------------------------------------------------------------------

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
examples read_training_table(const std::string& path, bool header, const std::string& target,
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
examples read_table_for(const std::string& path, bool header,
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
examples read_training_images(const std::string& images, const std::string& labels) {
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
examples read_images_for(const std::string& images, const std::optional<std::string>& labels,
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
examples split_off(examples& e, const mlp_data::split& s) {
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

// ---- The network ------------------------------------------------------------------------------

using net_type = neural_networks::network<float>;

// The layer text of the options: dense, activation, dropout for each hidden width, then the
// dense layer to the outputs.
std::vector<io::layer_spec> layer_specs(const train_options& opt, std::uint64_t inputs,
                                        std::uint64_t outputs) {
    std::vector<io::layer_spec> stack;
    std::uint64_t width = inputs;
    for (const std::uint64_t w : opt.layers) {
        stack.push_back({io::layer_kind::dense, width, w, 0});
        stack.push_back({opt.activation == "relu" ? io::layer_kind::relu : io::layer_kind::sigmoid, 0, 0, 0});
        if (opt.dropout > 0) stack.push_back({io::layer_kind::dropout, 0, 0, opt.dropout});
        width = w;
    }
    stack.push_back({io::layer_kind::dense, width, outputs, 0});
    return stack;
}

// The output stage a model file names: the fused softmax and cross-entropy on the last dense
// layer's scores, the binary cross-entropy on a sigmoid's output, or an error on the values.
neural_networks::output_stage<float> output_stage_of(io::output_kind output) {
    using namespace neural_networks;
    if (output == io::output_kind::softmax_crossentropy)
        return activation_softmax_loss_categorical_crossentropy<float>();
    if (output == io::output_kind::sigmoid_binary_crossentropy) return loss_binary_crossentropy<float>();
    if (output == io::output_kind::linear_mse) return loss_mean_squared_error<float>();
    return loss_mean_absolute_error<float>();
}

// The network of a layer text. Dense layers come from `dense` in order when it is given (a
// loaded model), else are drawn from utils::rng() in order with the options' initialization
// and regularization.
net_type build_network(const std::vector<io::layer_spec>& stack, io::output_kind output,
                       std::vector<io::dense_tensors>* dense,
                       const train_options* opt) {
    using namespace neural_networks;
    std::vector<layer<float>> layers;
    std::size_t next_dense = 0;
    for (const io::layer_spec& s : stack) {
        if (s.kind == io::layer_kind::dense) {
            if (dense) {
                dense_layer<float> layer(0, 0);
                layer.weights = std::move((*dense)[next_dense].weights);
                layer.biases = std::move((*dense)[next_dense++].biases);
                layers.emplace_back(std::move(layer));
            } else {
                const initialization init =
                    !opt->init
                        ? (opt->activation == "relu" ? initialization::he : initialization::glorot)
                    : *opt->init == "he"     ? initialization::he
                    : *opt->init == "glorot" ? initialization::glorot
                                             : initialization::uniform;
                layers.emplace_back(
                    dense_layer<float>(s.inputs, s.neurons, opt->l1, opt->l2, 0.0f, 0.0f, init));
            }
        } else if (s.kind == io::layer_kind::relu) {
            layers.emplace_back(activation_relu<float>());
        } else if (s.kind == io::layer_kind::sigmoid) {
            layers.emplace_back(activation_sigmoid<float>());
        } else if (s.kind == io::layer_kind::softmax) {
            layers.emplace_back(activation_softmax<float>());
        } else if (s.kind == io::layer_kind::linear) {
            layers.emplace_back(activation_linear<float>());
        } else {
            layers.emplace_back(dropout_layer<float>(s.rate));
        }
    }
    return net_type(std::move(layers), output_stage_of(output));
}

// ---- train ------------------------------------------------------------------------------------

// A progress bar on standard error while epochs run, only when it is a terminal; clear() takes
// it away before a line goes to standard output, which may share the screen.
class progress_bar {
public:
    explicit progress_bar(std::uint64_t epochs) : epochs(epochs), shown(isatty(STDERR_FILENO)) {}
    ~progress_bar() { clear(); }
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    void draw(std::uint64_t epoch) {
        if (!shown) return;
        const std::uint64_t width = 30, done = epoch * width / epochs;
        std::fprintf(stderr, "\r[%s%s] epoch %llu/%llu", std::string(done, '#').c_str(),
                     std::string(width - done, '.').c_str(), static_cast<unsigned long long>(epoch),
                     static_cast<unsigned long long>(epochs));
        std::fflush(stderr);
        drawn = true;
    }
    void clear() {
        if (!drawn) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        drawn = false;
    }

private:
    std::uint64_t epochs;
    bool shown, drawn = false;
};

// The mean squared and absolute error of predictions p against targets y (both rows x 1), and
// the coefficient of determination 1 - SS_res / SS_tot, in double; a constant target gives r2 1
// when every prediction hits it and 0 otherwise.
struct regression_figures {
    double mse, mae, r2;
};

regression_figures regression(const utils::Matrix<float>& p, const utils::Matrix<float>& y) {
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
// mean squared error and the mean absolute error (regress).
struct figures {
    double loss, measure;
};

figures measure(const net_type& net, const examples& e) {
    if (!e.classes.empty()) {
        const neural_networks::evaluation v = net.evaluate(e.X, e.labels);
        return {v.data_loss, v.accuracy};
    }
    const regression_figures r = regression(net.predict(e.X), e.values);
    return {r.mse, r.mae};
}

// The data: rows, features, the classes or the target's range, and the split.
void summarize(const train_options& opt, const examples& training, const examples& validation,
               std::uint64_t all_rows) {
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
    if (opt.validation)
        say("validation %s: %llu rows\n", opt.validation->c_str(),
            static_cast<ull>(validation.X.rows));
    else if (validation.X.rows == 0)
        say("split all %llu rows for training, none for validation\n",
            static_cast<ull>(training.X.rows));
    else
        say("split %llu rows for training, %llu for validation (%s of %s)\n",
            static_cast<ull>(training.X.rows), static_cast<ull>(validation.X.rows),
            io::shortest_text(opt.validation_split.value_or(0.2f)).c_str(),
            classify ? "each class" : "the rows");
}

// The epoch line's figures, for the line and the curves.
struct epoch_line {
    std::uint64_t epoch;
    double loss, regularization, measure, learning_rate;
    std::optional<figures> validation;
};

void print(const epoch_line& l, std::uint64_t epochs, bool classify, bool regularized) {
    std::string text = "epoch " + std::to_string(l.epoch) + "/" + std::to_string(epochs);
    char part[160];
    std::snprintf(part, sizeof part,
                  classify ? "  loss %.6f  accuracy %.4f" : "  loss %.6g  mae %.6g", l.loss,
                  l.measure);
    text += part;
    if (regularized) {
        std::snprintf(part, sizeof part, "  regularization %.6g", l.regularization);
        text += part;
    }
    if (l.validation) {
        std::snprintf(
            part, sizeof part,
            classify ? "  validation loss %.6f  accuracy %.4f" : "  validation loss %.6g  mae %.6g",
            l.validation->loss, l.validation->measure);
        text += part;
    }
    std::snprintf(part, sizeof part, "  learning rate %#.6g\n", l.learning_rate);
    say("%s", (text + part).c_str());
}

// The rate the options give, or the optimizer's default: 0.001 for Adam and RMSprop, whose
// steps are scaled by the gradients' own size, 0.01 for SGD and Adagrad.
float learning_rate(const train_options& opt) {
    const bool scaled = opt.optimizer == "adam" || opt.optimizer == "rmsprop";
    return opt.learning_rate.value_or(scaled ? 0.001f : 0.01f);
}

// Calls body with the optimizer the options name, built over the network's dense layers.
template <typename Body>
void with_optimizer(const train_options& opt, net_type& net, Body&& body) {
    using namespace neural_networks;
    const std::string& name = opt.optimizer;
    const float rate = learning_rate(opt);
    if (name == "adam") {
        optimizer_adam<float> o(net.dense_layers(), rate, opt.decay);
        body(o);
    } else if (name == "rmsprop") {
        optimizer_rmsprop<float> o(net.dense_layers(), rate, opt.decay);
        body(o);
    } else if (name == "adagrad") {
        optimizer_adagrad<float> o(net.dense_layers(), rate, opt.decay);
        body(o);
    } else {
        optimizer_sgd<float> o(net.dense_layers(), rate, opt.decay, opt.momentum.value_or(0.9f));
        body(o);
    }
}

// The run's settings, for the model file's metadata: all text, reals as their shortest text.
std::map<std::string, std::string> training_settings(const train_options& opt, std::uint64_t seed) {
    std::string layers;
    for (const std::uint64_t w : opt.layers)
        layers += (layers.empty() ? "" : ",") + std::to_string(w);
    std::map<std::string, std::string> m = {
        {"seed", std::to_string(seed)},
        {"hidden", layers},
        {"activation", opt.activation},
        {"init", opt.init.value_or(opt.activation == "relu" ? "he" : "glorot")},
        {"dropout", io::shortest_text(opt.dropout)},
        {"l1", io::shortest_text(opt.l1)},
        {"l2", io::shortest_text(opt.l2)},
        {"optimizer", opt.optimizer},
        {"learning_rate", io::shortest_text(learning_rate(opt))},
        {"decay", io::shortest_text(opt.decay)},
        {"batch_size", std::to_string(opt.batch_size)},
        {"epochs", std::to_string(opt.epochs)},
    };
    if (opt.optimizer == "sgd") m["momentum"] = io::shortest_text(opt.momentum.value_or(0.9f));
    // The validation table is named by no path: a path need not be the UTF-8 the file holds.
    m["validation"] = opt.validation
                          ? "table"
                          : "split " + io::shortest_text(opt.validation_split.value_or(0.2f));
    return m;
}

// "1234", or "0.52" below 100, so a slow run shows more than "0".
std::string rate_text(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, rate < 100 ? "%.2f" : "%.0f", rate);
    return text;
}

// The picture: the learning curves, and for classification the confusion matrix of the rows
// measured last (the validation rows, or the training rows when there are none).
std::string render(const train_options& opt, const net_type& net, const examples& last,
                   const std::vector<curves_svg::record>& history, bool validating,
                   const std::string& layers, const figures& final_figures) {
    const bool classify = !last.classes.empty();
    const std::uint64_t curves_left = regions_svg::plot_left, matrix_left = curves_left + 360 + 200;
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
        std::to_string(opt.epochs) + " epochs of " + opt.optimizer + ", batch " +
            std::to_string(opt.batch_size) + ": " + confusion_svg::text(layers, 80) + "; " +
            (validating ? "validation " : "training ") + figure);
    curves_svg::draw_curves(svg, history, curves_left, classify ? "accuracy" : "mae", validating);
    if (classify) {
        const utils::Matrix<float> p = net.predict(last.X);
        const std::vector<std::uint64_t> predicted = predictions_csv::most_probable(p);
        const std::vector<std::uint64_t> truth(last.labels.data.begin(), last.labels.data.end());
        const std::vector<std::uint64_t> counts =
            confusion_svg::count(truth, predicted, last.classes.size());
        confusion_svg::draw(svg, counts, last.classes, matrix_left, regions_svg::plot_top + 96,
                            std::string(validating ? "the validation rows" : "the training rows") +
                                ", shaded by the share of each true class");
    }
    svg << "</svg>\n";
    return svg.str();
}

// Throws "cannot save the model: FAULT" for a description that a model file cannot hold.
void check_savable(const io::network_model& m) {
    std::string fault = io::description_fault(m);
    std::vector<const std::string*> names = {&m.target};
    for (const auto* list : {&m.features, &m.classes})
        for (const std::string& name : *list) names.push_back(&name);
    for (const std::string* name : names)
        if (fault.empty() && !io::valid_utf8(*name))
            fault = "the name '" + *name + "' is not UTF-8";
    if (!fault.empty()) throw std::runtime_error("cannot save the model: " + fault);
}

// The rows a run trains and validates on, standardized with the training rows' transform.
struct prepared {
    examples training, validation;
    mlp_data::standardization transform;
};

// Reads the data and splits it: the validation table, or a share of the rows drawn from
// utils::rng() (the stream's first draws); then standardizes both parts and prints the summary.
prepared prepare(const train_options& opt) {
    const bool classify = opt.task == "classify";
    prepared d;
    d.training = opt.images ? read_training_images(*opt.images, *opt.labels)
                            : read_training_table(*opt.data, !opt.no_header, *opt.target, classify);
    const std::uint64_t all_rows = d.training.X.rows;
    if (opt.validation) {
        d.validation = read_table_for(*opt.validation, !opt.no_header, d.training.features,
                                      *opt.target, d.training.classes);
        if (!d.validation.has_target)
            throw std::runtime_error(*opt.validation + ": no column '" + *opt.target + "'");
    } else {
        std::vector<std::uint64_t> groups(d.training.X.rows, 0);
        if (classify)
            std::copy(d.training.labels.data.begin(), d.training.labels.data.end(), groups.begin());
        const mlp_data::split s =
            mlp_data::split_rows(groups, classify ? d.training.classes.size() : 1,
                                 opt.validation_split.value_or(0.2f), utils::rng());
        d.validation = split_off(d.training, s);
    }
    d.transform = mlp_data::fit_standardization(d.training.X, d.training.unit);
    mlp_data::standardize(d.training.X, d.transform);
    mlp_data::standardize(d.validation.X, d.transform);
    summarize(opt, d.training, d.validation, all_rows);
    return d;
}

// What the epochs leave: the epoch whose loss was not finite (0 when none was), the time they
// took, and the epoch lines kept for the picture.
struct trained {
    std::uint64_t diverged = 0;
    double seconds = 0;
    std::vector<curves_svg::record> history;
};

// opt.epochs epochs of shuffled mini-batches, an epoch line after every multiple of --every
// and after the last, the progress bar meanwhile. The validation figures are measured after
// the epoch's last step, on the weights the next epoch starts from.
trained run_epochs(const train_options& opt, net_type& net, const prepared& d,
                   std::mt19937& shuffle) {
    const bool classify = opt.task == "classify";
    const bool regularized = opt.l1 > 0 || opt.l2 > 0;
    const bool validating = d.validation.X.rows > 0;
    curves_svg::history history(opt.epochs, opt.every);
    trained result;
    progress_bar bar(opt.epochs);
    const auto on_epoch = [&](const neural_networks::epoch_record& r) {
        if (!std::isfinite(r.data_loss + r.regularization_loss)) {
            result.diverged = r.epoch;
            return false;
        }
        bar.draw(r.epoch);
        if (opt.every == 0 || (r.epoch % opt.every != 0 && r.epoch != opt.epochs)) return true;
        // A regression's epoch has no error of its own beyond the loss: the mean absolute
        // error is the training rows' after the epoch, in inference mode.
        epoch_line l{r.epoch,
                     r.data_loss,
                     r.regularization_loss,
                     classify ? r.accuracy : measure(net, d.training).measure,
                     r.learning_rate,
                     std::nullopt};
        if (validating) {
            l.validation = measure(net, d.validation);
            if (!std::isfinite(l.validation->loss)) {
                result.diverged = r.epoch;
                return false;
            }
        }
        bar.clear();
        print(l, opt.epochs, classify, regularized);
        if (history.wants(r.epoch))
            history.add({r.epoch, static_cast<float>(l.loss), l.measure,
                         static_cast<float>(validating ? l.validation->loss : 0),
                         validating ? l.validation->measure : 0});
        return true;
    };
    const neural_networks::training plan{opt.epochs, opt.batch_size, &shuffle};
    const auto start = std::chrono::steady_clock::now();
    with_optimizer(opt, net, [&](auto& optimizer) {
        if (classify)
            net.train(optimizer, d.training.X, d.training.labels, plan, on_epoch);
        else
            net.train(optimizer, d.training.X, d.training.values, plan, on_epoch);
    });
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.history = history.records();
    return result;
}

// stage -> seed -> data -> network -> epochs -> final figures -> files.
int train(const train_options& opt) {
    using ull = unsigned long long;
    std::vector<std::string> names;  // --save, then --plot: the order of the wrote lines
    for (const auto& name : {opt.save, opt.plot})
        if (name) names.push_back(*name);
    auto files = replace_file::stage(names);

    // The seed is known before the first draw, whoever chose it, so the run can be repeated.
    const std::uint64_t seed = opt.seed ? *opt.seed : std::random_device("default")();
    if (!opt.seed) say("seed %llu\n", static_cast<ull>(seed));
    utils::rng().seed(static_cast<std::mt19937::result_type>(seed));
    const prepared d = prepare(opt);

    // Draws: every dense layer's weights in order, then the seed of the shuffles' engine; the
    // dropout masks draw from the stream as the epochs run.
    const bool classify = opt.task == "classify";
    const std::vector<io::layer_spec> stack =
        layer_specs(opt, d.training.features.size(), classify ? d.training.classes.size() : 1);
    io::network_model saved;
    saved.layers = stack;
    saved.output = classify ? io::output_kind::softmax_crossentropy : io::output_kind::linear_mse;
    saved.task = classify ? io::task_kind::classify : io::task_kind::regress;
    saved.features = d.training.features;
    saved.target = opt.images ? "label" : *opt.target;
    saved.classes = d.training.classes;
    // A model that a file cannot hold (a name too long, a table too wide) fails the run now,
    // before its first epoch, not after its last.
    if (opt.save) check_savable(saved);
    net_type net = build_network(stack, saved.output, nullptr, &opt);
    net.threads = static_cast<int>(opt.threads.value_or(0));
    std::mt19937 shuffle(utils::rng()());
    say("network %s, %s; %s, batch %llu, %llu epochs\n", io::layer_text(stack).c_str(),
        io::name_of(saved.output), opt.optimizer.c_str(), static_cast<ull>(opt.batch_size),
        static_cast<ull>(opt.epochs));

    const trained run = run_epochs(opt, net, d, shuffle);
    // The saved model is the one after the last step; if even its loss is not finite, it is
    // the loss the next epoch would start from.
    const bool validating = d.validation.X.rows > 0;
    const examples& last = validating ? d.validation : d.training;
    const figures final_figures = run.diverged ? figures{0, 0} : measure(net, last);
    if (run.diverged || !std::isfinite(final_figures.loss))
        throw std::runtime_error("the loss is not finite at epoch " +
                                 std::to_string(run.diverged ? run.diverged : opt.epochs + 1));
    say(classify ? "%s  loss %.6f  accuracy %.4f\n" : "%s  loss %.6g  mae %.6g\n",
        validating ? "validation" : "training", final_figures.loss, final_figures.measure);
    say("trained %llu epochs in %.2f s, %s epochs/s\n", static_cast<ull>(opt.epochs), run.seconds,
        rate_text(static_cast<double>(opt.epochs) / std::max(run.seconds, 1e-9)).c_str());

    std::vector<std::string> contents;
    if (opt.save) {
        for (neural_networks::dense_layer<float>* layer : net.dense_layers())
            saved.dense.push_back({layer->weights, layer->biases});
        saved.mean = d.transform.mean;
        saved.scale = d.transform.scale;
        saved.metadata = training_settings(opt, seed);
        contents.push_back(io::encode_model_v2(saved));
    }
    if (opt.plot)
        contents.push_back(
            render(opt, net, last, run.history, validating, io::layer_text(stack), final_figures));
    replace_file::replace_all(files, contents);
    for (const auto& file : files) say("wrote %s\n", file->name().c_str());
    return 0;
}

// ---- predict ----------------------------------------------------------------------------------

// stage -> model -> data, columns by name -> the model's transform -> predict -> CSV, then the
// figures on standard error when the data holds the target. Reads no random number.
int predict(const predict_options& opt) {
    auto files = replace_file::stage(opt.out ? std::vector<std::string>{*opt.out}
                                             : std::vector<std::string>{});
    io::any_model any = io::load_any_model(*opt.model);
    if (any.index() == 0)
        throw std::runtime_error(*opt.model +
                                 ": a spiral_train model (format 1), not one that mlp train saved");
    io::network_model m = std::move(std::get<1>(any));
    const bool classify = m.task == io::task_kind::classify;
    examples e = opt.images
                     ? read_images_for(*opt.images, opt.labels, m.features, m.classes)
                     : read_table_for(*opt.data, !opt.no_header, m.features, m.target, m.classes);
    mlp_data::standardize(e.X, {m.mean, m.scale});
    const net_type net = build_network(m.layers, m.output, &m.dense, nullptr);
    utils::Matrix<float> p = net.predict(e.X);
    // A sigmoid's one output is the second class's probability; the first's is 1 - p.
    if (m.output == io::output_kind::sigmoid_binary_crossentropy) {
        utils::Matrix<float> both(p.rows, 2);
        for (std::uint64_t i = 0; i < p.rows; ++i) {
            both.data[2 * i] = 1.0f - p.data[i];
            both.data[2 * i + 1] = p.data[i];
        }
        p = std::move(both);
    }
    const std::string text =
        classify ? predictions_csv::classes(p, m.classes) : predictions_csv::values(p, m.target);
    if (opt.out) {
        replace_file::replace_all(files, {text});
        say("wrote %s\n", opt.out->c_str());
    } else {
        say("%s", text.c_str());
    }
    if (!e.has_target) return 0;
    if (classify) {
        std::fprintf(
            stderr, "accuracy %.4f\nloss %.6f\n", neural_networks::accuracy(p, e.labels),
            static_cast<double>(
                neural_networks::loss_categorical_crossentropy<float>().calculate(p, e.labels)));
    } else {
        const regression_figures r = regression(p, e.values);
        std::fprintf(stderr, "mse %.6g\nmae %.6g\nr2 %.6f\n", r.mse, r.mae, r.r2);
    }
    return 0;
}

// The outputs against each other and against the inputs, as files: "" or the line to print.
std::string clash(const train_options& opt) {
    std::vector<replace_file::named> outputs, inputs;
    if (opt.save) outputs.push_back({"--save", *opt.save});
    if (opt.plot) outputs.push_back({"--plot", *opt.plot});
    if (opt.data) inputs.push_back({"the table", *opt.data});
    if (opt.validation) inputs.push_back({"--validation", *opt.validation});
    if (opt.images) inputs.push_back({"--images", *opt.images});
    if (opt.labels) inputs.push_back({"--labels", *opt.labels});
    return replace_file::clash(outputs, inputs);
}

std::string clash(const predict_options& opt) {
    if (!opt.out) return "";
    std::vector<replace_file::named> inputs = {{"the model", *opt.model}};
    if (opt.data) inputs.push_back({"the table", *opt.data});
    if (opt.images) inputs.push_back({"--images", *opt.images});
    if (opt.labels) inputs.push_back({"--labels", *opt.labels});
    return replace_file::clash({{"--out", *opt.out}}, inputs);
}

// Parses one command's line into opt: nothing to go on, or the status to exit with.
template <typename Options, typename Add>
std::optional<int> parse(int argc, char** argv, const std::string& command, const char* usage,
                         Options& opt, Add add) {
    CLI::App app("mlp " + command);
    add(app, opt);
    if (const auto status = command_line::parse(app, argc, argv, "mlp", usage,
                                                std::string("mlp ") + SPIRAL_VERSION))
        return status;
    std::string problem = mlp_options::check(opt);
    if (problem.empty()) problem = clash(opt);
    if (problem.empty()) return std::nullopt;
    std::cerr << "mlp: " << problem << '\n';
    return 2;
}

}  // namespace

// The first word names the command; each command has a CLI11 parser of its own, so that its
// --help lists its options and an option of the other command is refused as unknown.
int main(int argc, char** argv) {
    return program::run("mlp", [&] {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "train") {
            train_options opt;
            if (const auto status = parse(argc - 1, argv + 1, command, mlp_options::train_usage,
                                          opt, mlp_options::add_train_options))
                return *status;
            return train(opt);
        }
        if (command == "predict") {
            predict_options opt;
            if (const auto status = parse(argc - 1, argv + 1, command, mlp_options::predict_usage,
                                          opt, mlp_options::add_predict_options))
                return *status;
            return predict(opt);
        }
        if (command.empty() || command[0] == '-') {
            CLI::App app("mlp");
            if (const auto status = command_line::parse(app, argc, argv, "mlp", mlp_options::usage,
                                                        std::string("mlp ") + SPIRAL_VERSION))
                return *status;
        }
        std::cerr << "mlp: "
                  << (command.empty() ? "needs a command, train or predict (try --help)"
                                      : "unknown command '" + command + "' (try --help)")
                  << '\n';
        return 2;
    });
}
