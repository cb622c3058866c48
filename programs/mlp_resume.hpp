#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "io/layer_text.hpp"
#include "io/model_file.hpp"
#include "io/number_text.hpp"
#include "nn/network.hpp"

// What a model file keeps so that `mlp train --resume` goes on exactly where a run stopped:
// beside the model, the optimizer's arrays as tensors optimizer.NAME.layers.I.weights/biases
// (and, under --keep best, the weights the run was at as optimizer.current.layers.I.*), and
// metadata keys resume.* for the optimizer's step count, the two engines' states as text and
// the best epoch so far. The rows' order is not kept: the shuffles are replayed from the seed,
// and the engine state they reach is checked against the file's.
namespace mlp {

// A run's state after its epoch `epoch`, as a model file holds it.
struct run_state {
    std::uint64_t epoch = 0, steps = 0;
    std::string shuffle, dropout;  // the engines, as operator<< writes them
    std::uint64_t best_epoch = 0;  // 0: none followed
    double best_loss = 0;
    std::vector<io::state_tensor> tensors;
};

// An engine's state as text, in the C locale: 624 words and the position, spaces between.
inline std::string engine_text(const std::mt19937& engine) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << engine;
    return out.str();
}

// The engine of a text engine_text wrote: 625 decimal words below 2^32 with one space between,
// the last (the position) at most 624. Anything else is refused with "FILE: the engine state
// 'KEY' is damaged" before the engine reads it, which checks none of this.
inline std::mt19937 engine_of(const std::string& text, const std::string& file,
                              const std::string& key) {
    std::vector<std::uint64_t> words(1, 0);
    bool digits = false, fits = true;
    for (const char ch : text) {
        if (ch == ' ' && digits) {
            words.push_back(0);
            digits = false;
        } else if (ch >= '0' && ch <= '9' && !(digits && words.back() == 0)) {
            words.back() = words.back() * 10 + static_cast<std::uint64_t>(ch - '0');
            fits = fits && words.back() <= 4294967295u;
            digits = true;
        } else {
            fits = false;
            break;
        }
    }
    if (!fits || !digits || words.size() != 625 || words.back() > 624)
        throw std::runtime_error(file + ": the engine state '" + key + "' is damaged");
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    std::mt19937 engine;
    in >> engine;
    return engine;
}

// ---- Into the file ----------------------------------------------------------------------------

// The tensor of one array of a dense layer's at position `at` of the layer text: weights
// [inputs, neurons] or biases [neurons], named PREFIX.layers.AT.weights or .biases.
inline io::state_tensor layer_tensor(const std::string& prefix, const io::layer_spec& layer,
                                     std::size_t at, bool weights, std::vector<float> values) {
    const std::string name = prefix + ".layers." + std::to_string(at) +
                             (weights ? ".weights" : ".biases");
    if (weights) return {name, {layer.inputs, layer.neurons}, std::move(values)};
    return {name, {layer.neurons}, std::move(values)};
}

// The positions of the dense entries of a layer text, in order.
inline std::vector<std::size_t> dense_positions(const std::vector<io::layer_spec>& layers) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < layers.size(); ++i)
        if (layers[i].kind == io::layer_kind::dense) at.push_back(i);
    return at;
}

// The optimizer's arrays, optimizer.NAME.layers.I.*: its parameters are each dense layer's
// weights, then its biases (network::dense_layers' order).
template <typename Optimizer>
std::vector<io::state_tensor> optimizer_tensors(Optimizer& optimizer,
                                                const std::vector<io::layer_spec>& layers) {
    const std::vector<std::size_t> at = dense_positions(layers);
    std::vector<io::state_tensor> tensors;
    for (const auto& [name, arrays] : optimizer.state())
        for (std::size_t p = 0; p < arrays->size(); ++p)
            tensors.push_back(layer_tensor(std::string("optimizer.") + name, layers[at[p / 2]],
                                           at[p / 2], p % 2 == 0, (*arrays)[p]));
    return tensors;
}

// The weights the network is at, optimizer.current.layers.I.*.
inline std::vector<io::state_tensor> current_tensors(neural_networks::network<float>& net,
                                                     const std::vector<io::layer_spec>& layers) {
    const std::vector<std::size_t> at = dense_positions(layers);
    const std::vector<neural_networks::dense_layer<float>*> dense = net.dense_layers();
    std::vector<io::state_tensor> tensors;
    for (std::size_t k = 0; k < dense.size(); ++k) {
        tensors.push_back(layer_tensor("optimizer.current", layers[at[k]], at[k], true,
                                       dense[k]->weights.data));
        tensors.push_back(layer_tensor("optimizer.current", layers[at[k]], at[k], false,
                                       dense[k]->biases.data));
    }
    return tensors;
}

// A double as hexadecimal text, which reads back to the same bits.
inline std::string exact_text(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

// The metadata keys of the state (the epoch is the model's epochs_run).
inline void add_state_keys(std::map<std::string, std::string>& metadata, const run_state& s) {
    metadata["resume.steps"] = std::to_string(s.steps);
    metadata["resume.shuffle"] = s.shuffle;
    metadata["resume.dropout"] = s.dropout;
    metadata["resume.best_epoch"] = std::to_string(s.best_epoch);
    metadata["resume.best_loss"] = exact_text(s.best_loss);
}

// ---- Out of the file --------------------------------------------------------------------------

// The format-2 model in the file, with its state tensors when asked; a spiral_train model is
// refused by name.
inline io::network_model load_network_model(const std::string& path, bool with_state = false) {
    io::any_model any = io::load_any_model(path, with_state);
    if (any.index() == 0)
        throw std::runtime_error(path +
                                 ": a spiral_train model (format 1), not one that mlp train saved");
    return std::move(std::get<1>(any));
}

// The text of key, or "FILE: no resume state ('KEY'): not a file that mlp train can continue".
inline const std::string& state_key(const io::network_model& m, const std::string& file,
                                    const std::string& key) {
    const auto found = m.metadata.find(key);
    if (found == m.metadata.end())
        throw std::runtime_error(file + ": no resume state ('" + key +
                                 "'): not a file that mlp train can continue");
    return found->second;
}

// A whole number of the state's, in decimal digits, or "FILE: the resume state 'KEY' is
// damaged".
inline std::uint64_t state_count(const io::network_model& m, const std::string& file,
                                 const std::string& key) {
    const std::string& text = state_key(m, file, key);
    std::uint64_t n = 0;
    bool fits = !text.empty() && text.size() <= 19;
    for (const char ch : text) fits = fits && ch >= '0' && ch <= '9';
    if (fits) n = std::strtoull(text.c_str(), nullptr, 10);
    if (!fits) throw std::runtime_error(file + ": the resume state '" + key + "' is damaged");
    return n;
}

// The state a file holds, its keys checked (the engines' texts are parsed where they are used).
inline run_state read_state(io::network_model& m, const std::string& file) {
    run_state s;
    s.epoch = state_count(m, file, "epochs_run");
    s.steps = state_count(m, file, "resume.steps");
    s.shuffle = state_key(m, file, "resume.shuffle");
    s.dropout = state_key(m, file, "resume.dropout");
    s.best_epoch = state_count(m, file, "resume.best_epoch");
    const std::string& loss = state_key(m, file, "resume.best_loss");
    char* end = nullptr;
    s.best_loss = std::strtod(loss.c_str(), &end);
    if (loss.empty() || *end != '\0' || exact_text(s.best_loss) != loss || s.epoch == 0 ||
        s.best_epoch > s.epoch)
        throw std::runtime_error(file + ": the resume state is damaged");
    s.tensors = std::move(m.state);
    return s;
}

// Moves the file's tensor `name` into values, which it must fit exactly, or throws "FILE: the
// optimizer state does not fit this run: NAME".
inline void take_tensor(std::vector<io::state_tensor>& tensors, const io::state_tensor& wanted,
                        std::vector<float>& values, const std::string& file) {
    for (io::state_tensor& t : tensors)
        if (t.name == wanted.name && t.shape == wanted.shape &&
            t.values.size() == values.size()) {
            values = std::move(t.values);
            t.name.clear();
            return;
        }
    throw std::runtime_error(file + ": the optimizer state does not fit this run: " +
                             wanted.name);
}

// Every array of the optimizer's from the file, and its step count; a file tensor left over is
// refused as not fitting, as a missing one is.
template <typename Optimizer>
void restore_optimizer(Optimizer& optimizer, run_state& s, const std::vector<io::layer_spec>& layers,
                       const std::string& file) {
    const std::vector<io::state_tensor> wanted = optimizer_tensors(optimizer, layers);
    std::size_t next = 0;
    for (const auto& [name, arrays] : optimizer.state())
        for (std::vector<float>& values : *arrays) take_tensor(s.tensors, wanted[next++], values, file);
    for (const io::state_tensor& t : s.tensors)
        if (t.name.rfind("optimizer.current.", 0) != 0 && !t.name.empty())
            throw std::runtime_error(file + ": the optimizer state does not fit this run: " +
                                     t.name);
    optimizer.set_steps(s.steps);
}


}  // namespace mlp
