#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "io/number_text.hpp"

// A network's shape as the model file spells it: a layer text ("dense 2 64,relu,dropout 0.1,
// dense 64 3"), an output stage and a task, each read once into the enums below and checked
// against each other. Nothing here builds a layer; the programs build a network from these.
namespace io {

// 4096 is the widest layer the programs train, and with it every tensor fits in 64 MiB. The
// parameters are capped in all at 300,000,000 (1.2 GB of float32), above the 16 hidden layers
// of 4096 that mlp train offers, so that 256 layers of the widest cannot claim 17 GB.
inline constexpr std::uint64_t max_width = 4096;
inline constexpr std::size_t max_layers = 256;
inline constexpr std::uint64_t max_parameters = 300'000'000;

// The layer kinds, each spelled by its name in layer_kind_names.
enum class layer_kind { dense, relu, sigmoid, softmax, linear, dropout, tanh };
inline const char* const layer_kind_names[7] = {"dense",  "relu",    "sigmoid", "softmax",
                                                "linear", "dropout", "tanh"};

// The output stages, each an activation with its loss. sigmoid-binary-crossentropy has one
// output, the probability of the second of its two classes; softmax-crossentropy one
// probability per class; linear-* the target's value.
enum class output_kind {
    softmax_crossentropy,
    sigmoid_binary_crossentropy,
    linear_mse,
    linear_mae
};
inline constexpr output_kind output_kinds[4] = {output_kind::softmax_crossentropy,
                                                output_kind::sigmoid_binary_crossentropy,
                                                output_kind::linear_mse, output_kind::linear_mae};
inline const char* const output_names[4] = {"softmax-crossentropy", "sigmoid-binary-crossentropy",
                                            "linear-mse", "linear-mae"};

enum class task_kind { classify, regress };
inline const char* const task_names[2] = {"classify", "regress"};

// Whether a value is one of its enum's (a cast can make any other), and its name if it is.
template <typename Kind>
bool known(Kind kind, std::size_t count) {
    return static_cast<std::size_t>(kind) < count;
}
inline bool known(layer_kind kind) { return known(kind, 7); }
inline bool known(output_kind kind) { return known(kind, 4); }
inline bool known(task_kind kind) { return known(kind, 2); }
inline const char* name_of(layer_kind kind) { return layer_kind_names[static_cast<int>(kind)]; }
inline const char* name_of(output_kind kind) { return output_names[static_cast<int>(kind)]; }
inline const char* name_of(task_kind kind) { return task_names[static_cast<int>(kind)]; }

// The kind whose name is text: true and kind set, or false.
template <typename Kind, std::size_t count>
bool parse_name(const std::string& text, const char* const (&names)[count], Kind& kind) {
    for (std::size_t k = 0; k < count; ++k)
        if (text == names[k]) {
            kind = static_cast<Kind>(k);
            return true;
        }
    return false;
}

// The two output stages that classify; the others regress.
inline task_kind task_of(output_kind output) {
    return output == output_kind::softmax_crossentropy ||
                   output == output_kind::sigmoid_binary_crossentropy
               ? task_kind::classify
               : task_kind::regress;
}

// The faults of the words, with the loader's and the writer's wording.
inline const char* const unknown_layer =
    " is not dense I N, relu, sigmoid, tanh, softmax, linear or dropout R";
inline const char* const unknown_output =
    "the output is not softmax-crossentropy, sigmoid-binary-crossentropy, linear-mse or "
    "linear-mae";
inline const char* const unknown_task = "the task is not classify or regress";

// ---- Layer texts ------------------------------------------------------------------------------

// One entry of a layer text: a dense layer is inputs x neurons, a dropout layer drops rate; the
// fields a kind does not use are 0 and ignored.
struct layer_spec {
    layer_kind kind = layer_kind::dense;
    std::uint64_t inputs = 0, neurons = 0;
    float rate = 0;
};

// Entries joined by commas, numbers as the shortest text, so each network has one spelling.
inline std::string layer_text(const std::vector<layer_spec>& layers) {
    std::string text;
    for (const auto& layer : layers) {
        if (!text.empty()) text += ',';
        text += name_of(layer.kind);
        if (layer.kind == layer_kind::dense)
            text += ' ' + std::to_string(layer.inputs) + ' ' + std::to_string(layer.neurons);
        else if (layer.kind == layer_kind::dropout)
            text += ' ' + shortest_text(layer.rate);
    }
    return text;
}

// A whole number written as std::to_string writes it: digits, no sign, no leading zero.
inline bool parse_count(const std::string& text, std::uint64_t& n) {
    if (text.empty() || (text[0] == '0' && text.size() > 1)) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    return error == std::errc() && end == text.data() + text.size();
}

// A rate written as its own shortest text, so "0.10" and "1e-1" are refused and 0.1 reads back
// exactly.
inline bool parse_rate(const std::string& text, float& rate) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
    return error == std::errc() && end == text.data() + text.size() && shortest_text(rate) == text;
}

// One entry of a layer text, or false if it is not spelled as layer_text spells it.
inline bool parse_layer(const std::string& entry, layer_spec& layer) {
    std::vector<std::string> words(1);
    for (char c : entry)
        if (c == ' ')
            words.emplace_back();
        else
            words.back() += c;
    layer = layer_spec{};
    if (!parse_name(words[0], layer_kind_names, layer.kind)) return false;
    if (layer.kind == layer_kind::dense)
        return words.size() == 3 && parse_count(words[1], layer.inputs) &&
               parse_count(words[2], layer.neurons);
    if (layer.kind == layer_kind::dropout)
        return words.size() == 2 && parse_rate(words[1], layer.rate);
    return words.size() == 1;
}

// The entries of a layer text, or a fault. It stops past max_layers entries, so a long text
// costs no more than its own bytes.
inline std::string parse_layer_text(const std::string& text, std::vector<layer_spec>& layers) {
    std::size_t begin = 0;
    for (;;) {
        if (layers.size() == max_layers)
            return "the layer text has more than " + std::to_string(max_layers) + " layers";
        const std::size_t comma = std::min(text.find(',', begin), text.size());
        layer_spec layer;
        if (!parse_layer(text.substr(begin, comma - begin), layer))
            return "layer " + std::to_string(layers.size()) + unknown_layer;
        layers.push_back(layer);
        if (comma == text.size()) return "";
        begin = comma + 1;
    }
}

// ---- The checks -------------------------------------------------------------------------------

// The widths at the two ends of a chain of layers, and the kind of its last layer.
struct layer_chain {
    std::uint64_t inputs = 0, outputs = 0;
    layer_kind last = layer_kind::dense;
};

// The first fault of the layers, or "" with their ends in chain: the count, the kinds, the
// rates, the widths, their shapes chaining (a layer other than dense keeps the width), and the
// parameters in all.
inline std::string layers_fault(const std::vector<layer_spec>& layers, layer_chain& chain) {
    if (layers.size() > max_layers)
        return "the layer text has more than " + std::to_string(max_layers) + " layers";
    chain = layer_chain{};
    std::uint64_t parameters = 0;  // at most 256 * (4096 * 4096 + 4096): no overflow
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const layer_spec& layer = layers[i];
        const std::string at = "layer " + std::to_string(i);
        if (!known(layer.kind)) return at + unknown_layer;
        chain.last = layer.kind;
        // Written as a negation so that a NaN rate is refused too.
        if (layer.kind == layer_kind::dropout && !(layer.rate >= 0 && layer.rate < 1))
            return at + " has a dropout rate outside [0, 1)";
        if (layer.kind != layer_kind::dense) continue;
        if (layer.inputs < 1 || layer.inputs > max_width || layer.neurons < 1 ||
            layer.neurons > max_width)
            return at + " has a width outside 1 to " + std::to_string(max_width);
        if (chain.outputs == 0)
            chain.inputs = layer.inputs;
        else if (layer.inputs != chain.outputs)
            return at + " takes " + std::to_string(layer.inputs) +
                   " inputs, the layers before it give " + std::to_string(chain.outputs);
        chain.outputs = layer.neurons;
        parameters += layer.inputs * layer.neurons + layer.neurons;
    }
    if (chain.outputs == 0) return "the layer text has no dense layer";
    if (parameters > max_parameters) return "the layers hold more than 300,000,000 parameters";
    return "";
}

// The first fault of a known output and task on `width` outputs, or "": the output must be one
// for the task, and all but softmax-crossentropy take one output.
inline std::string output_fault(output_kind output, task_kind task, std::uint64_t width) {
    if (task_of(output) != task)
        return std::string("the output ") + name_of(output) + " is not one for the task " +
               name_of(task);
    if (output != output_kind::softmax_crossentropy && width != 1)
        return std::string("the output ") + name_of(output) +
               " needs a width of 1, the layers give " + std::to_string(width);
    return "";
}

// The first fault of the layers' last kind for a known output, or "": the fused softmax takes
// the last dense layer's scores, the binary cross-entropy a sigmoid's probabilities, a linear
// output the values of a dense or linear layer. "the output sigmoid-binary-crossentropy needs
// the layers to end with sigmoid, not dense".
inline std::string ending_fault(output_kind output, layer_kind last) {
    const bool fits = output == output_kind::softmax_crossentropy ? last == layer_kind::dense
                      : output == output_kind::sigmoid_binary_crossentropy
                          ? last == layer_kind::sigmoid
                          : last == layer_kind::dense || last == layer_kind::linear;
    if (fits) return "";
    const char* wanted = output == output_kind::softmax_crossentropy ? "dense"
                         : output == output_kind::sigmoid_binary_crossentropy ? "sigmoid"
                                                                               : "dense or linear";
    return std::string("the output ") + name_of(output) + " needs the layers to end with " +
           wanted + ", not " + name_of(last);
}

// The class names an output on `width` outputs needs: one per output for the softmax, two for
// the sigmoid's probability, none for a value.
inline std::uint64_t class_count(output_kind output, std::uint64_t width) {
    if (output == output_kind::softmax_crossentropy) return width;
    return task_of(output) == task_kind::classify ? 2 : 0;
}

}  // namespace io
