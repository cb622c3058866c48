#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/matrix.hpp"
#include "io/layer_text.hpp"
#include "io/number_text.hpp"
#include "io/safetensors.hpp"

// Model files, safetensors with __metadata__ "format": "spiral-mlp". Format 1 holds the two
// dense layers of a 2 -> hidden -> classes network; format 2 any sequence of layers, described
// by a layer text, with the input's standardization and the names of the features and classes.
// The readers return plain matrices and descriptions: building a network from them is the
// programs' business. This folder needs nlohmann-json, which is why it has a CMake target of
// its own and the core headers do not.
namespace io {

// One dense layer's parameters as a file holds them: weights n_inputs x n_neurons, and one bias
// per neuron.
struct dense_tensors {
    utils::Matrix<float> weights;
    utils::Vector<float> biases;
};

// Format 1: the two layers of 2 -> hidden -> classes and all of its metadata.
struct model {
    dense_tensors dense1, dense2;
    std::map<std::string, std::string> metadata;
};

// A tensor a format-2 file carries for a program beyond the model itself (a training run's
// optimizer state, named "optimizer.*"): one or two dimensions of 1 to 4096, row-major values.
struct state_tensor {
    std::string name;
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
};

// Format 2: any network. dense holds one layer per dense entry of layers, in order (the
// tensors layers.I.* of the entry at position I); a row x is fed to the network as
// (x - mean) / scale, column by column. A regression model may hold the target's transform
// too: the network's output z is the target's value as z * target_scale + target_mean, one
// pair per output (both empty: z is the value itself). metadata holds the caller's keys (seed,
// training settings), not the ones the writer owns; state the tensors "optimizer.*".
struct network_model {
    std::vector<layer_spec> layers;
    std::vector<dense_tensors> dense;
    output_kind output = output_kind::softmax_crossentropy;
    task_kind task = task_kind::classify;
    std::vector<std::string> features;  // one name per input column
    std::string target;
    std::vector<std::string> classes;  // classify: the class names; regress: none
    utils::Vector<float> mean, scale;  // one per feature; every scale a normal float above 0
    // Optional, for a table with text columns: the table's columns the features come from, in
    // order, and each one's categories in byte order (none for a column of numbers). A column C
    // with categories K1 < K2 ... gives one feature per category, named "C=K1", "C=K2", ...,
    // 1 for the row's own category and 0 for the others; a column of numbers gives one, named C.
    // No columns: the features are the table's columns themselves.
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> categories;  // one list per column
    // Optional: how a missing cell of a number column is filled, "mean", "median" or "zero"
    // ("" refuses it), and the value per feature it takes before the standardization.
    std::string missing;
    utils::Vector<float> fill;  // one per feature when missing is set
    utils::Vector<float> target_mean, target_scale;  // regress: none, or one per output
    std::map<std::string, std::string> metadata;
    std::vector<state_tensor> state;
};

// What load_any_model read: index 0 is a format-1 file, index 1 a format-2 file.
using any_model = std::variant<model, network_model>;

// Format 1's four tensors' names, in the order the writer lays out their data.
inline const char* const tensor_names[4] = {"dense1.weights", "dense1.biases", "dense2.weights",
                                            "dense2.biases"};

// The metadata keys format 2's writer sets from network_model's fields, then those it sets only
// for a model that has them (columns and categories together).
inline const char* const network_keys[8] = {"format", "version",  "layers", "output",
                                            "task",   "features", "target", "classes"};
inline const char* const optional_network_keys[3] = {"columns", "categories", "missing"};
inline const char* const missing_names[3] = {"mean", "median", "zero"};

// The feature names of columns with their categories: C for a column of numbers, C=K for each
// category K of a text column.
inline std::vector<std::string> encoded_names(
    const std::vector<std::string>& columns,
    const std::vector<std::vector<std::string>>& categories) {
    std::vector<std::string> names;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        if (categories[j].empty()) names.push_back(columns[j]);
        for (const std::string& k : categories[j]) names.push_back(columns[j] + "=" + k);
    }
    return names;
}

// ---- What a format-2 model must satisfy, for the writer and the loader alike ----------------

// The names' faults once the layers give chain: each capped and free of NUL bytes (which
// would cut a line of text where they stand), one class name per output the output stage
// names, one feature per input.
inline std::string names_fault(const network_model& m, const layer_chain& chain) {
    const auto nul = [](const std::string& name) { return name.find('\0') != std::string::npos; };
    for (const auto& [what, names] :
         {std::pair<const char*, const std::vector<std::string>*>{"features", &m.features},
          {"classes", &m.classes}})
        for (const auto& name : *names) {
            if (name.size() > max_name_bytes)
                return std::string("the ") + what + " hold a name over " +
                       std::to_string(max_name_bytes) + " bytes";
            if (nul(name)) return std::string("the ") + what + " hold a name with a NUL byte";
        }
    if (m.target.size() > max_name_bytes)
        return "the target is over " + std::to_string(max_name_bytes) + " bytes";
    if (nul(m.target)) return "the target holds a NUL byte";
    const std::uint64_t classes = class_count(m.output, chain.outputs);
    if (m.classes.size() != classes)
        return "the output needs " + std::to_string(classes) + " class names, not " +
               std::to_string(m.classes.size());
    if (m.features.size() != chain.inputs)
        return "the first dense layer takes " + std::to_string(chain.inputs) + " inputs, not " +
               std::to_string(m.features.size()) + " features";
    return "";
}

// The faults of the optional parts: columns that repeat or have no category list each, category
// lists out of byte order, an encoding of another width than the first layer's or other names
// than the features, a fill that is not one of the three, or not one value per feature.
inline std::string encoding_fault(const network_model& m, const layer_chain& chain) {
    if (m.categories.size() != m.columns.size())
        return "the columns do not have one category list each";
    std::vector<std::string> sorted = m.columns;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return "a column is named twice";
    std::uint64_t width = 0;
    for (const auto& list : m.categories) {
        for (std::size_t k = 1; k < list.size(); ++k)
            if (!(list[k - 1] < list[k]))
                return "the categories of a column are not in byte order, each once";
        width += list.empty() ? 1 : list.size();
    }
    if (!m.columns.empty() && width != chain.inputs)
        return "the columns and their categories give " + std::to_string(width) +
               " inputs, the first dense layer takes " + std::to_string(chain.inputs);
    if (!m.columns.empty() && encoded_names(m.columns, m.categories) != m.features)
        return "the features are not the columns with their categories";
    if (!m.missing.empty()) {
        if (std::find_if(std::begin(missing_names), std::end(missing_names),
                         [&](const char* n) { return m.missing == n; }) == std::end(missing_names))
            return "the missing fill is not mean, median or zero";
    }
    return "";
}

// The first fault of a network description, or "": the layers, the output and the task (known,
// and fitting each other, the last width and the last layer), then the names and the optional
// parts.
inline std::string description_fault(const network_model& m) {
    layer_chain chain;
    if (std::string fault = layers_fault(m.layers, chain); !fault.empty()) return fault;
    if (!known(m.output)) return unknown_output;
    if (!known(m.task)) return unknown_task;
    if (std::string fault = output_fault(m.output, m.task, chain.outputs); !fault.empty())
        return fault;
    if (std::string fault = ending_fault(m.output, chain.last); !fault.empty()) return fault;
    if (std::string fault = names_fault(m, chain); !fault.empty()) return fault;
    return encoding_fault(m, chain);
}

// The width of the last dense entry: the network's outputs (0 without a dense entry).
inline std::uint64_t output_width(const std::vector<layer_spec>& layers) {
    for (std::size_t i = layers.size(); i-- > 0;)
        if (layers[i].kind == layer_kind::dense) return layers[i].neurons;
    return 0;
}

// A target's scale divides nothing back, but a subnormal or huge one would lose the target's
// digits: only a normal float above 0 is taken.
inline bool normal_scale(float v) { return std::isnormal(v) && v > 0; }

// The values a shape of one or two dimensions counts (each at most 4096: no overflow).
inline std::uint64_t count_of(const std::vector<std::uint64_t>& shape) {
    return shape.size() == 2 ? shape[0] * shape[1] : shape.empty() ? 0 : shape[0];
}

// The fault of a state tensor's name and shape, or "": "optimizer." and more, one or two
// dimensions of 1 to 4096.
inline std::string state_fault(const std::string& name, const std::vector<std::uint64_t>& shape) {
    if (name.rfind("optimizer.", 0) != 0 || name.size() == 10)
        return "the state tensor '" + name + "' is not named optimizer.*";
    bool fits = shape.size() == 1 || shape.size() == 2;
    for (std::uint64_t dim : shape) fits = fits && dim >= 1 && dim <= max_width;
    if (!fits)
        return "the shape of '" + name + "' is not one or two dimensions of 1 to " +
               std::to_string(max_width);
    return "";
}

// ---- The writers ------------------------------------------------------------------------------

// A writer's faults: std::invalid_argument "WRITER: <fault>", thrown before anything is built.
struct writer_refusal {
    const char* writer;
    std::invalid_argument operator()(const std::string& fault) const {
        return std::invalid_argument(std::string(writer) + ": " + fault);
    }
};

// Throws "a value is not finite" unless every value of every tensor is.
inline void check_finite(const std::vector<tensor_out>& tensors, const writer_refusal& refuse) {
    for (const auto& t : tensors)
        for (float v : *t.values)
            if (!std::isfinite(v)) throw refuse("a value is not finite");
}

// Format 1's tensors: dense1 2 x h with h biases, dense2 h x c with c biases, h and c from 1 to
// 4096.
inline std::vector<tensor_out> tensors_v1(const dense_tensors& dense1, const dense_tensors& dense2,
                                          const writer_refusal& refuse) {
    const std::uint64_t hidden = dense1.weights.cols, classes = dense2.weights.cols;
    if (dense1.weights.rows != 2 || hidden == 0 || dense1.biases.data.size() != hidden ||
        dense2.weights.rows != hidden || classes == 0 || dense2.biases.data.size() != classes)
        throw refuse("the layers are not 2 -> hidden -> classes");
    if (hidden > max_width || classes > max_width)
        throw refuse("the width " + std::to_string(std::max(hidden, classes)) + " is over 4096");
    return {{tensor_names[0], {2, hidden}, &dense1.weights.data},
            {tensor_names[1], {hidden}, &dense1.biases.data},
            {tensor_names[2], {hidden, classes}, &dense2.weights.data},
            {tensor_names[3], {classes}, &dense2.biases.data}};
}

// Format 1 as bytes: the layers as tensors_v1 takes them, every value finite; metadata (UTF-8
// text, keys of at most 256 bytes) may not set the four keys the writer owns. Throws
// std::invalid_argument "encode_model: ..." before building anything.
inline std::string encode_model(const dense_tensors& dense1, const dense_tensors& dense2,
                                const std::map<std::string, std::string>& metadata) {
    const writer_refusal refuse{"encode_model"};
    const std::vector<tensor_out> tensors = tensors_v1(dense1, dense2, refuse);
    check_finite(tensors, refuse);
    nlohmann::json meta = {
        {"format", "spiral-mlp"}, {"version", "1"}, {"activation", "relu"}, {"output", "softmax"}};
    for (const auto& [key, text] : metadata) {
        if (meta.contains(key)) throw refuse("the metadata key '" + key + "' is the writer's");
        if (key.size() > max_name_bytes) throw refuse("a metadata key is over 256 bytes");
        meta[key] = text;
    }
    return assemble_file(meta, tensors);
}

// Format 2's tensors: input.mean and input.scale, one value per feature (and input.fill when
// gaps are filled), the target's mean and scale for a regression that has them, then each dense
// layer's weights and biases under the position of its entry in the layer text, shaped as it.
inline std::vector<tensor_out> tensors_v2(const network_model& m, const writer_refusal& refuse) {
    std::vector<tensor_out> tensors = {{"input.mean", {m.features.size()}, &m.mean.data},
                                       {"input.scale", {m.features.size()}, &m.scale.data}};
    if (m.mean.data.size() != m.features.size() || m.scale.data.size() != m.features.size())
        throw refuse("the mean and the scale do not hold one value per feature");
    if (!m.missing.empty()) {
        if (m.fill.data.size() != m.features.size())
            throw refuse("the fill does not hold one value per feature");
        tensors.push_back({"input.fill", {m.features.size()}, &m.fill.data});
    }
    if (!m.target_mean.data.empty() || !m.target_scale.data.empty()) {
        const std::uint64_t outputs = output_width(m.layers);
        if (m.task != task_kind::regress)
            throw refuse("the target's mean and scale are for a regression model");
        if (m.target_mean.data.size() != outputs || m.target_scale.data.size() != outputs)
            throw refuse("the target's mean and scale do not hold one value per output");
        for (float v : m.target_scale.data)
            if (!normal_scale(v)) throw refuse("a target scale is not a normal float above 0");
        tensors.push_back({"target.mean", {outputs}, &m.target_mean.data});
        tensors.push_back({"target.scale", {outputs}, &m.target_scale.data});
    }
    std::size_t next = 0;
    for (std::size_t i = 0; i < m.layers.size(); ++i) {
        const layer_spec& layer = m.layers[i];
        if (layer.kind != layer_kind::dense) continue;
        if (next == m.dense.size()) throw refuse("the dense layers do not fit the layer text");
        const auto& dense = m.dense[next++];
        if (dense.weights.rows != layer.inputs || dense.weights.cols != layer.neurons ||
            dense.biases.data.size() != layer.neurons)
            throw refuse("the dense layers do not fit the layer text");
        const std::string name = "layers." + std::to_string(i);
        tensors.push_back({name + ".weights", {layer.inputs, layer.neurons}, &dense.weights.data});
        tensors.push_back({name + ".biases", {layer.neurons}, &dense.biases.data});
    }
    if (next != m.dense.size()) throw refuse("the dense layers do not fit the layer text");
    for (const state_tensor& t : m.state) {
        if (const std::string fault = state_fault(t.name, t.shape); !fault.empty())
            throw refuse(fault);
        if (t.values.size() != count_of(t.shape))
            throw refuse("tensor '" + t.name + "' does not hold as many values as its shape");
        tensors.push_back({t.name, t.shape, &t.values});
    }
    return tensors;
}

// The caller's metadata keys (none the writer's, none over 256 bytes), then every name and
// text: each must be UTF-8 (the output's and the task's names are).
inline void check_texts_v2(const network_model& m, const writer_refusal& refuse) {
    std::vector<const std::string*> texts = {&m.target};
    for (const auto* list : {&m.features, &m.classes, &m.columns})
        for (const auto& name : *list) texts.push_back(&name);
    for (const auto& list : m.categories)
        for (const auto& name : list) texts.push_back(&name);
    const auto writers = [](const std::string& key) {
        const auto is = [&](const char* k) { return key == k; };
        return std::any_of(std::begin(network_keys), std::end(network_keys), is) ||
               std::any_of(std::begin(optional_network_keys), std::end(optional_network_keys), is);
    };
    for (const auto& [key, text] : m.metadata) {
        if (writers(key)) throw refuse("the metadata key '" + key + "' is the writer's");
        if (key.size() > max_name_bytes) throw refuse("a metadata key is over 256 bytes");
        texts.push_back(&key);
        texts.push_back(&text);
    }
    for (const auto* text : texts)
        if (!valid_utf8(*text)) throw refuse("a name or a metadata text is not valid UTF-8");
}

// Format 2 as bytes: m must satisfy description_fault (the message is the same after
// "encode_model_v2: "), hold the tensors tensors_v2 takes, finite values, normal scales above 0,
// UTF-8 names and metadata whose keys (at most 256 bytes) are not the writer's. Throws
// std::invalid_argument before building anything.
inline std::string encode_model_v2(const network_model& m) {
    const writer_refusal refuse{"encode_model_v2"};
    if (const std::string fault = description_fault(m); !fault.empty()) throw refuse(fault);
    const std::vector<tensor_out> tensors = tensors_v2(m, refuse);
    check_finite(tensors, refuse);
    for (float v : m.scale.data) {
        if (!(v > 0)) throw refuse("a scale is not above 0");
        if (!std::isnormal(v)) throw refuse("a scale is not a normal float");
    }
    check_texts_v2(m, refuse);

    nlohmann::json meta = {{"format", "spiral-mlp"},
                           {"version", "2"},
                           {"layers", layer_text(m.layers)},
                           {"output", name_of(m.output)},
                           {"task", name_of(m.task)},
                           {"features", nlohmann::json(m.features).dump()},
                           {"target", m.target},
                           {"classes", nlohmann::json(m.classes).dump()}};
    if (!m.columns.empty()) {
        nlohmann::json categories = nlohmann::json::object();
        for (std::size_t j = 0; j < m.columns.size(); ++j)
            if (!m.categories[j].empty()) categories[m.columns[j]] = m.categories[j];
        meta["columns"] = nlohmann::json(m.columns).dump();
        meta["categories"] = categories.dump();
    }
    if (!m.missing.empty()) meta["missing"] = m.missing;
    for (const auto& [key, text] : m.metadata) meta[key] = text;
    return assemble_file(meta, tensors);
}

// ---- Format 1 ---------------------------------------------------------------------------------

// The shapes [2, h], [h], [h, c], [c] of the four entries: h and c, checked to be from 1 to
// 4096 and their byte counts to fit 64 bits.
inline std::pair<std::uint64_t, std::uint64_t> shapes_v1(const std::vector<tensor_entry>& s,
                                                         const refusal& fail) {
    const bool fits = s[0].shape.size() == 2 && s[0].shape[0] == 2 && s[0].shape[1] != 0 &&
                      s[1].shape == std::vector<std::uint64_t>{s[0].shape[1]} &&
                      s[2].shape.size() == 2 && s[2].shape[0] == s[0].shape[1] &&
                      s[2].shape[1] != 0 && s[3].shape == std::vector<std::uint64_t>{s[2].shape[1]};
    if (!fits) throw fail("the shapes are not [2, h], [h], [h, c], [c] with h, c >= 1");
    const std::uint64_t hidden = s[0].shape[1], classes = s[2].shape[1];
    // Byte counts with the overflow checked: 4 * 2 * h, 4 * h, 4 * h * c, 4 * c.
    const std::uint64_t limit = UINT64_MAX / 8;
    if (hidden > limit || classes > limit || hidden > limit / classes)
        throw fail("the shapes need more bytes than 64 bits can count");
    if (hidden > max_width || classes > max_width)
        throw fail("the width " + std::to_string(std::max(hidden, classes)) + " is over " +
                   std::to_string(max_width));
    return {hidden, classes};
}

// A rows x cols matrix of the values.
inline utils::Matrix<float> matrix_of(std::uint64_t rows, std::uint64_t cols,
                                      std::vector<float> values) {
    utils::Matrix<float> m;
    m.rows = rows;
    m.cols = cols;
    m.data = std::move(values);
    return m;
}

// The four tensors of 2 -> h -> c after the header's checks: names, entries, shapes, ranges,
// then the values.
template <typename Source>
model read_model_v1(const Source& source, std::uint64_t length, const nlohmann::json& header,
                    std::map<std::string, std::string> metadata, const refusal& fail) {
    const std::vector<std::string> names(std::begin(tensor_names), std::end(tensor_names));
    check_tensor_names(header, names, fail);
    std::vector<tensor_entry> entries;
    for (const auto& tensor : names) entries.push_back(read_entry(header, tensor, fail));
    const auto [hidden, classes] = shapes_v1(entries, fail);
    const std::vector<std::uint64_t> counts = {2 * hidden, hidden, hidden * classes, classes};
    check_coverage(names, entries, counts, source.size() - 8 - length, fail);
    check_room(source, source.size() - 8 - length, fail);

    std::vector<float> values[4];
    for (int t = 0; t < 4; ++t)
        values[t] = read_tensor(source, 8 + length, entries[t], counts[t], names[t], fail);
    model result;
    result.dense1 = {matrix_of(2, hidden, std::move(values[0])), {}};
    result.dense1.biases.data = std::move(values[1]);
    result.dense2 = {matrix_of(hidden, classes, std::move(values[2])), {}};
    result.dense2.biases.data = std::move(values[3]);
    result.metadata = std::move(metadata);
    return result;
}

// ---- Format 2 ---------------------------------------------------------------------------------

// One JSON list of strings, read without building a tree: a name over the cap or more names
// than the widest layer stops it.
class name_list_reader : public nlohmann::json::json_sax_t {
public:
    explicit name_list_reader(std::string what) : what(std::move(what)) {}
    std::vector<std::string> names;
    std::string fault;

    bool null() override { return wrong(); }
    bool boolean(bool) override { return wrong(); }
    bool number_integer(number_integer_t) override { return wrong(); }
    bool number_unsigned(number_unsigned_t) override { return wrong(); }
    bool number_float(number_float_t, const string_t&) override { return wrong(); }
    bool binary(binary_t&) override { return wrong(); }
    bool start_object(std::size_t) override { return wrong(); }
    bool end_object() override { return wrong(); }
    bool key(string_t&) override { return wrong(); }
    bool start_array(std::size_t) override {
        if (opened) return wrong();
        opened = true;
        return true;
    }
    bool end_array() override { return true; }
    bool string(string_t& name) override {
        if (!opened) return wrong();
        if (name.size() > max_name_bytes) {
            fault =
                "the " + what + " hold a name over " + std::to_string(max_name_bytes) + " bytes";
            return false;
        }
        if (names.size() == max_width) {
            fault = "the " + what + " hold more than " + std::to_string(max_width) + " names";
            return false;
        }
        names.push_back(std::move(name));
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return wrong();
    }

private:
    std::string what;
    bool opened = false;

    bool wrong() {
        if (fault.empty()) fault = "the " + what + " are not a JSON list of names";
        return false;
    }
};

// The categories' JSON object, {"column": ["category", ...], ...}, read without building a tree:
// a name over the cap, more categories in all than the widest layer has inputs, an empty list or
// a column named twice stops it.
class category_reader : public nlohmann::json::json_sax_t {
public:
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    std::string fault;

    bool null() override { return wrong(); }
    bool boolean(bool) override { return wrong(); }
    bool number_integer(number_integer_t) override { return wrong(); }
    bool number_unsigned(number_unsigned_t) override { return wrong(); }
    bool number_float(number_float_t, const string_t&) override { return wrong(); }
    bool binary(binary_t&) override { return wrong(); }
    bool start_object(std::size_t) override { return depth++ == 0 || wrong(); }
    bool end_object() override { return true; }
    bool key(string_t& name) override {
        if (!capped(name)) return false;
        for (const auto& list : lists)
            if (list.first == name) return refuse("the categories name a column twice");
        lists.emplace_back(std::move(name), std::vector<std::string>());
        return true;
    }
    bool start_array(std::size_t) override { return depth++ == 1 || wrong(); }
    bool end_array() override {
        --depth;
        return !lists.back().second.empty() || refuse("the categories of a column are none");
    }
    bool string(string_t& name) override {
        if (depth != 2) return wrong();
        if (!capped(name)) return false;
        if (++count > max_width)
            return refuse("the categories are more than " + std::to_string(max_width));
        lists.back().second.push_back(std::move(name));
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return wrong();
    }

private:
    int depth = 0;
    std::uint64_t count = 0;

    bool refuse(const std::string& why) {
        if (fault.empty()) fault = why;
        return false;
    }
    bool wrong() { return refuse("the categories are not a JSON object of lists of names"); }
    bool capped(const std::string& name) {
        return name.size() <= max_name_bytes ||
               refuse("the categories hold a name over " + std::to_string(max_name_bytes) +
                      " bytes");
    }
};

// The names of the metadata's key, a JSON list of strings.
inline std::vector<std::string> read_names(const std::string& text, const char* key,
                                           const refusal& fail) {
    name_list_reader reader(key);
    nlohmann::json::sax_parse(text, &reader);
    if (!reader.fault.empty()) throw fail(reader.fault);
    return std::move(reader.names);
}

// The optional parts from the metadata: columns and categories (both or neither; each category
// list's column among the columns) and the fill's name.
inline void read_encoding(std::map<std::string, std::string>& metadata, network_model& m,
                          const refusal& fail) {
    const auto columns = metadata.find("columns"), categories = metadata.find("categories");
    if ((columns == metadata.end()) != (categories == metadata.end()))
        throw fail("the metadata has one of 'columns' and 'categories' without the other");
    if (const auto missing = metadata.find("missing"); missing != metadata.end()) {
        if (missing->second.empty()) throw fail("the missing fill is not mean, median or zero");
        m.missing = missing->second;
    }
    if (columns == metadata.end()) return;
    m.columns = read_names(columns->second, "columns", fail);
    if (m.columns.empty()) throw fail("the columns are none");
    category_reader reader;
    nlohmann::json::sax_parse(categories->second, &reader);
    if (!reader.fault.empty()) throw fail(reader.fault);
    m.categories.assign(m.columns.size(), {});
    for (auto& [column, list] : reader.lists) {
        const auto at = std::find(m.columns.begin(), m.columns.end(), column);
        if (at == m.columns.end())
            throw fail("the categories name a column that is not among the columns");
        m.categories[static_cast<std::size_t>(at - m.columns.begin())] = std::move(list);
    }
}

// The network's description from the metadata: the keys present, the layer text spelled as the
// writer spells it, the names, then the checks in description_fault's order (the layers before
// the words, which are read to enums where their check stands); the rest of the metadata stays
// as the caller's.
inline network_model read_description(std::map<std::string, std::string> metadata,
                                      const refusal& fail) {
    for (const char* key : network_keys)
        if (metadata.find(key) == metadata.end())
            throw fail(std::string("the metadata has no '") + key + "'");
    network_model m;
    if (const std::string fault = parse_layer_text(metadata["layers"], m.layers); !fault.empty())
        throw fail(fault);
    m.target = metadata["target"];
    m.features = read_names(metadata["features"], "features", fail);
    m.classes = read_names(metadata["classes"], "classes", fail);
    read_encoding(metadata, m, fail);
    layer_chain chain;
    if (const std::string fault = layers_fault(m.layers, chain); !fault.empty()) throw fail(fault);
    if (!parse_name(metadata["output"], output_names, m.output)) throw fail(unknown_output);
    if (!parse_name(metadata["task"], task_names, m.task)) throw fail(unknown_task);
    if (const std::string fault = description_fault(m); !fault.empty()) throw fail(fault);
    for (const char* key : network_keys) metadata.erase(key);
    for (const char* key : optional_network_keys) metadata.erase(key);
    m.metadata = std::move(metadata);
    return m;
}

// The tensors a description needs, in the writer's order, with their shapes.
struct tensor_plan {
    std::vector<std::string> names;
    std::vector<std::vector<std::uint64_t>> shapes;
    std::size_t model = 0;  // the entries from here on are state tensors
};

// input.mean and input.scale [features], and input.fill [features] when the metadata names a
// fill; target.mean and target.scale [outputs] when the file
// holds either (a pair, for a regression model only); layers.I.weights [inputs, neurons] and
// layers.I.biases [neurons] per dense entry I; then each "optimizer.*" entry of the header, in
// the header's order, shaped as it says once that shape passes state_fault.
inline tensor_plan plan_v2(const network_model& m, const nlohmann::json& header,
                           const refusal& fail) {
    tensor_plan plan{{"input.mean", "input.scale"}, {{m.features.size()}, {m.features.size()}}};
    if (!m.missing.empty()) {
        plan.names.push_back("input.fill");
        plan.shapes.push_back({m.features.size()});
    }
    if (header.contains("target.mean") || header.contains("target.scale")) {
        if (m.task != task_kind::regress)
            throw fail("the target's mean and scale are for a regression model");
        plan.names.insert(plan.names.end(), {"target.mean", "target.scale"});
        plan.shapes.insert(plan.shapes.end(), 2, {output_width(m.layers)});
    }
    for (std::size_t i = 0; i < m.layers.size(); ++i)
        if (m.layers[i].kind == layer_kind::dense) {
            plan.names.push_back("layers." + std::to_string(i) + ".weights");
            plan.shapes.push_back({m.layers[i].inputs, m.layers[i].neurons});
            plan.names.push_back("layers." + std::to_string(i) + ".biases");
            plan.shapes.push_back({m.layers[i].neurons});
        }
    plan.model = plan.names.size();
    for (const auto& [key, entry] : header.items()) {
        if (key.rfind("optimizer.", 0) != 0) continue;
        std::vector<std::uint64_t> shape;
        if (entry.is_object() && entry.contains("shape") && entry["shape"].is_array())
            for (const auto& dim : entry["shape"]) {
                std::uint64_t n = 0;
                shape.push_back(whole_number(dim, n) ? n : 0);
            }
        if (const std::string fault = state_fault(key, shape); !fault.empty()) throw fail(fault);
        plan.names.push_back(key);
        plan.shapes.push_back(shape);
    }
    return plan;
}

// Each planned entry, shaped as planned, the next read only once the one before fits.
inline std::vector<tensor_entry> entries_v2(const nlohmann::json& header, const tensor_plan& plan,
                                            const refusal& fail) {
    std::vector<tensor_entry> entries;
    for (std::size_t t = 0; t < plan.names.size(); ++t) {
        entries.push_back(read_entry(header, plan.names[t], fail));
        if (entries[t].shape == plan.shapes[t]) continue;
        std::string want;
        for (std::uint64_t dim : plan.shapes[t])
            want += (want.empty() ? "" : ", ") + std::to_string(dim);
        throw fail("the shape of '" + plan.names[t] + "' is not [" + want + "]");
    }
    return entries;
}

// The tensors the layers need after the header's checks, each shaped as the description says
// and no other, once they fit in memory and on disk; every scale a normal float above 0, a
// target's scale too. The state tensors' ranges are checked with the rest, their values read
// (and checked finite) only with_state.
template <typename Source>
network_model read_model_v2(const Source& source, std::uint64_t length,
                            const nlohmann::json& header,
                            std::map<std::string, std::string> metadata, bool with_state,
                            const refusal& fail) {
    network_model m = read_description(std::move(metadata), fail);
    const tensor_plan plan = plan_v2(m, header, fail);
    check_tensor_names(header, plan.names, fail);
    const std::vector<tensor_entry> entries = entries_v2(header, plan, fail);
    std::vector<std::uint64_t> counts;
    for (const auto& shape : plan.shapes) counts.push_back(count_of(shape));
    check_coverage(plan.names, entries, counts, source.size() - 8 - length, fail);
    check_room(source, source.size() - 8 - length, fail);

    const auto values = [&](std::size_t t) {
        return read_tensor(source, 8 + length, entries[t], counts[t], plan.names[t], fail);
    };
    std::size_t t = 0;
    m.mean.data = values(t++);
    m.scale.data = values(t++);
    // A scale below the normal floats (1e-45) makes every input infinite.
    for (float v : m.scale.data) {
        if (!(v > 0)) throw fail("tensor 'input.scale' holds a value that is not above 0");
        if (!std::isnormal(v))
            throw fail("tensor 'input.scale' holds a value that is not a normal float");
    }
    if (!m.missing.empty()) m.fill.data = values(t++);
    if (t < plan.model && plan.names[t] == "target.mean") {
        m.target_mean.data = values(t++);
        m.target_scale.data = values(t++);
        for (float v : m.target_scale.data)
            if (!normal_scale(v))
                throw fail("tensor 'target.scale' holds a value that is not a normal float above 0");
    }
    for (; t < plan.model; t += 2) {
        dense_tensors dense{matrix_of(plan.shapes[t][0], plan.shapes[t][1], values(t)), {}};
        dense.biases.data = values(t + 1);
        m.dense.push_back(std::move(dense));
    }
    for (; with_state && t < plan.names.size(); ++t)
        m.state.push_back({plan.names[t], plan.shapes[t], values(t)});
    return m;
}

// ---- The loaders ------------------------------------------------------------------------------

// The pipeline: the length against the file's size, the header, its metadata and format, then
// the layout and tensors of the version found. With v1_only, a version other than 1 is refused.
template <typename Source>
any_model read_model(const Source& source, bool v1_only, const refusal& fail,
                     bool with_state = false) {
    const std::uint64_t length = read_length(source, fail);
    const nlohmann::json header = read_header(source, length, fail);
    std::map<std::string, std::string> metadata = read_metadata(header, fail);
    const auto format = metadata.find("format");
    if (format == metadata.end() || format->second != "spiral-mlp")
        throw fail("the format is not spiral-mlp");
    const auto found = metadata.find("version");
    const std::string version = found == metadata.end() ? "" : found->second;
    if (v1_only && version != "1") throw fail("the version is not 1");
    if (version == "1") return read_model_v1(source, length, header, std::move(metadata), fail);
    if (version == "2")
        return read_model_v2(source, length, header, std::move(metadata), with_state, fail);
    throw fail("the version is not 1 or 2");
}

// A format-1 model from bytes, a whole file's content; name is only used in messages. Every
// fault throws one std::runtime_error "load_model: 'name': <fault>"; a format-2 file is refused
// ("the version is not 1").
inline model decode_model(const std::string& bytes, const std::string& name) {
    return std::get<model>(read_model(memory_source{bytes}, true, refusal{name}));
}

// A model of either format from bytes; faults as decode_model's. with_state also reads a
// format-2 file's state tensors, which are otherwise only checked to fit.
inline any_model decode_any_model(const std::string& bytes, const std::string& name,
                                  bool with_state = false) {
    return read_model(memory_source{bytes}, false, refusal{name}, with_state);
}

// The format-1 model in the file at path, which must be a regular file; throws as decode_model
// does, or "load_model: 'path': cannot read: <reason>". Only the 8-byte length, the header and
// then the bytes the header promises (once they match the file's size) are read.
inline model load_model(const std::string& path) {
    const refusal fail{path};
    return std::get<model>(read_model(file_source(path, fail), true, fail));
}

// A model of either format from the file at path; faults as load_model's, with_state as
// decode_any_model's.
inline any_model load_any_model(const std::string& path, bool with_state = false) {
    const refusal fail{path};
    return read_model(file_source(path, fail), false, fail, with_state);
}

}  // namespace io
