#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/matrix.hpp"
#include "nn/dense_layer.hpp"

// Model files as safetensors: an unsigned little-endian 64-bit header length N, N bytes of a
// JSON object, then the raw tensor bytes. Format 1 holds the two dense layers of a
// 2 -> hidden -> classes network; format 2 any sequence of layers, described by a layer text,
// with the input's standardization and the names of the features and classes. The loader treats
// every byte as hostile; it needs nlohmann-json, which is why this folder has a CMake target of
// its own and the core headers do not.
namespace io {

// The loader's ceilings. A header is read whole, so it is capped; 4096 is the widest layer
// spiral_train writes, and with it every tensor fits in 64 MiB; names are echoed in messages.
inline constexpr std::uint64_t max_header_bytes = std::uint64_t(100) << 20;
inline constexpr std::uint64_t max_width = 4096;
inline constexpr std::size_t max_layers = 256;
inline constexpr std::size_t max_name_bytes = 256;

// Format 1: layers ready for forward (weights n_inputs x n_neurons) and all of its metadata.
struct model {
    neural_networks::dense_layer<float> dense1{0, 0};
    neural_networks::dense_layer<float> dense2{0, 0};
    std::map<std::string, std::string> metadata;
};

// One entry of a layer text. kind is "dense" (inputs x neurons, both 1 to 4096), "relu",
// "sigmoid", "softmax", "linear" or "dropout" (rate in [0, 1)); the fields a kind does not use
// are 0 and ignored.
struct layer_spec {
    std::string kind;
    std::uint64_t inputs = 0, neurons = 0;
    float rate = 0;
};

// The output stages, each an activation with its loss: classify takes the first two, regress
// the last two. sigmoid-binary-crossentropy has one output, the probability of the second of
// its two classes; softmax-crossentropy one probability per class; linear-* the target's value.
inline const char* const output_kinds[4] = {"softmax-crossentropy", "sigmoid-binary-crossentropy",
                                            "linear-mse", "linear-mae"};

// Format 2: any network. dense holds one layer per "dense" entry of layers, in order (the
// tensors layers.I.* of the entry at position I); a row x is fed to the network as
// (x - mean) / scale, column by column. metadata holds the caller's keys (seed, training
// settings), not the ones the writer owns.
struct network_model {
    std::vector<layer_spec> layers;
    std::vector<neural_networks::dense_layer<float>> dense;
    std::string output;                 // one of output_kinds
    std::string task;                   // "classify" or "regress"
    std::vector<std::string> features;  // one name per input column
    std::string target;
    std::vector<std::string> classes;  // classify: the class names; regress: none
    utils::Vector<float> mean, scale;  // one per feature; every scale above 0
    std::map<std::string, std::string> metadata;
};

// What load_any_model read: index 0 is a format-1 file, index 1 a format-2 file.
using any_model = std::variant<model, network_model>;

// The shortest decimal text that reads back as exactly this float ("0.05", "5e-07").
inline std::string shortest_text(float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Format 1's four tensors' names, in the order the writer lays out their data.
inline const char* const tensor_names[4] = {"dense1.weights", "dense1.biases", "dense2.weights",
                                            "dense2.biases"};

// The metadata keys format 2's writer sets from network_model's fields.
inline const char* const network_keys[8] = {"format", "version",  "layers", "output",
                                            "task",   "features", "target", "classes"};

// ---- Layer texts ----------------------------------------------------------------------------

// "dense 2 64,relu,dropout 0.1,dense 64 3": entries joined by commas, numbers as the shortest
// text, so each network has one spelling.
inline std::string layer_text(const std::vector<layer_spec>& layers) {
    std::string text;
    for (const auto& layer : layers) {
        if (!text.empty()) text += ',';
        text += layer.kind;
        if (layer.kind == "dense")
            text += ' ' + std::to_string(layer.inputs) + ' ' + std::to_string(layer.neurons);
        else if (layer.kind == "dropout")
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

// One entry of a layer text, or false if it is not spelled as layer_text spells it. A rate
// must be its own shortest text, so "0.10" and "1e-1" are refused and 0.1 reads back exactly.
inline bool parse_layer(const std::string& entry, layer_spec& layer) {
    std::vector<std::string> words(1);
    for (char c : entry)
        if (c == ' ')
            words.emplace_back();
        else
            words.back() += c;
    layer = layer_spec{words[0]};
    if (words.size() == 1)
        return layer.kind == "relu" || layer.kind == "sigmoid" || layer.kind == "softmax" ||
               layer.kind == "linear";
    if (layer.kind == "dense")
        return words.size() == 3 && parse_count(words[1], layer.inputs) &&
               parse_count(words[2], layer.neurons);
    if (layer.kind != "dropout" || words.size() != 2) return false;
    const auto [end, error] =
        std::from_chars(words[1].data(), words[1].data() + words[1].size(), layer.rate);
    return error == std::errc() && end == words[1].data() + words[1].size() &&
           shortest_text(layer.rate) == words[1];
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
            return "layer " + std::to_string(layers.size()) +
                   " is not dense I N, relu, sigmoid, softmax, linear or dropout R";
        layers.push_back(std::move(layer));
        if (comma == text.size()) return "";
        begin = comma + 1;
    }
}

// ---- What a format-2 model must satisfy, for the writer and the loader alike ----------------

// The first fault of a network description, or "": the layers' count, kinds, widths and rates,
// their shapes chaining (a layer other than dense keeps the width), the output that fits the
// task and the last width, one class name per output, one feature per input, names capped.
inline std::string description_fault(const network_model& m) {
    if (m.layers.size() > max_layers)
        return "the layer text has more than " + std::to_string(max_layers) + " layers";
    std::uint64_t width = 0, first_inputs = 0;
    for (std::size_t i = 0; i < m.layers.size(); ++i) {
        const layer_spec& layer = m.layers[i];
        const std::string at = "layer " + std::to_string(i);
        const bool known = layer.kind == "dense" || layer.kind == "relu" ||
                           layer.kind == "sigmoid" || layer.kind == "softmax" ||
                           layer.kind == "linear" || layer.kind == "dropout";
        if (!known) return at + " is not dense I N, relu, sigmoid, softmax, linear or dropout R";
        // Written as a negation so that a NaN rate is refused too.
        if (layer.kind == "dropout" && !(layer.rate >= 0 && layer.rate < 1))
            return at + " has a dropout rate outside [0, 1)";
        if (layer.kind != "dense") continue;
        if (layer.inputs < 1 || layer.inputs > max_width || layer.neurons < 1 ||
            layer.neurons > max_width)
            return at + " has a width outside 1 to " + std::to_string(max_width);
        if (width == 0)
            first_inputs = layer.inputs;
        else if (layer.inputs != width)
            return at + " takes " + std::to_string(layer.inputs) +
                   " inputs, the layers before it give " + std::to_string(width);
        width = layer.neurons;
    }
    if (width == 0) return "the layer text has no dense layer";

    const auto kind = std::find(std::begin(output_kinds), std::end(output_kinds), m.output);
    if (kind == std::end(output_kinds))
        return "the output is not softmax-crossentropy, sigmoid-binary-crossentropy, "
               "linear-mse or linear-mae";
    if (m.task != "classify" && m.task != "regress") return "the task is not classify or regress";
    const bool classify = kind - std::begin(output_kinds) < 2;
    if (classify != (m.task == "classify"))
        return "the output " + m.output + " is not one for the task " + m.task;
    if (kind != std::begin(output_kinds) && width != 1)
        return "the output " + m.output + " needs a width of 1, the layers give " +
               std::to_string(width);
    const std::uint64_t classes = kind == std::begin(output_kinds) ? width : classify ? 2 : 0;
    for (const auto& [what, names] :
         {std::pair<const char*, const std::vector<std::string>*>{"features", &m.features},
          {"classes", &m.classes}})
        for (const auto& name : *names)
            if (name.size() > max_name_bytes)
                return std::string("the ") + what + " hold a name over " +
                       std::to_string(max_name_bytes) + " bytes";
    if (m.target.size() > max_name_bytes)
        return "the target is over " + std::to_string(max_name_bytes) + " bytes";
    if (m.classes.size() != classes)
        return "the output needs " + std::to_string(classes) + " class names, not " +
               std::to_string(m.classes.size());
    if (m.features.size() != first_inputs)
        return "the first dense layer takes " + std::to_string(first_inputs) + " inputs, not " +
               std::to_string(m.features.size()) + " features";
    return "";
}

// ---- The writers ------------------------------------------------------------------------------

// Whether text is UTF-8 that a JSON writer can take: no overlong forms, no surrogates, at most
// U+10FFFF.
inline bool valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;  // continuation bytes after c
        if (c >= 0xf0 && c < 0xf5)
            extra = 3;
        else if (c >= 0xe0 && c < 0xf0)
            extra = 2;
        else if (c >= 0xc2 && c < 0xe0)
            extra = 1;
        else if (c >= 0x80)
            return false;
        if (text.size() - i <= extra) return false;
        std::uint32_t code = extra == 0 ? c : c & (0x3fu >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = code << 6 | (next & 0x3f);
        }
        const std::uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
        if (code < least[extra] || code > 0x10ffff || (code >= 0xd800 && code < 0xe000))
            return false;
        i += extra + 1;
    }
    return true;
}

// One tensor for the writer: its name, shape and values.
struct tensor_out {
    std::string name;
    std::vector<std::uint64_t> shape;
    const std::vector<float>* values;
};

// The length, the header (metadata and the tensors' entries, data laid out in the given order,
// padded with spaces to a multiple of 8 bytes so the tensors start aligned), the data.
inline std::string assemble_file(const nlohmann::json& meta,
                                 const std::vector<tensor_out>& tensors) {
    nlohmann::json header = {{"__metadata__", meta}};
    std::uint64_t offset = 0;
    for (const auto& t : tensors) {
        const std::uint64_t end = offset + t.values->size() * 4;
        header[t.name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {offset, end}}};
        offset = end;
    }
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');

    std::string bytes;
    bytes.reserve(8 + text.size() + offset);
    for (int b = 0; b < 8; ++b) bytes += static_cast<char>((text.size() >> (8 * b)) & 255u);
    bytes += text;
    for (const auto& t : tensors)
        for (float v : *t.values) {
            std::uint32_t u;
            std::memcpy(&u, &v, 4);
            for (int b = 0; b < 4; ++b) bytes += static_cast<char>((u >> (8 * b)) & 255u);
        }
    return bytes;
}

// Format 1 as bytes. dense1 must be 2 x h with h biases, dense2 h x c with c biases, h and c
// from 1 to 4096, every value finite; metadata (UTF-8 text, keys of at most 256 bytes) may not set
// the four keys the writer owns. Throws std::invalid_argument "encode_model: ..." before building
// anything.
inline std::string encode_model(const neural_networks::dense_layer<float>& dense1,
                                const neural_networks::dense_layer<float>& dense2,
                                const std::map<std::string, std::string>& metadata) {
    const std::uint64_t hidden = dense1.weights.cols, classes = dense2.weights.cols;
    if (dense1.weights.rows != 2 || hidden == 0 || dense1.biases.data.size() != hidden ||
        dense2.weights.rows != hidden || classes == 0 || dense2.biases.data.size() != classes)
        throw std::invalid_argument("encode_model: the layers are not 2 -> hidden -> classes");
    if (hidden > max_width || classes > max_width)
        throw std::invalid_argument("encode_model: the width " +
                                    std::to_string(std::max(hidden, classes)) + " is over 4096");
    const std::vector<tensor_out> tensors = {
        {tensor_names[0], {2, hidden}, &dense1.weights.data},
        {tensor_names[1], {hidden}, &dense1.biases.data},
        {tensor_names[2], {hidden, classes}, &dense2.weights.data},
        {tensor_names[3], {classes}, &dense2.biases.data}};
    for (const auto& t : tensors)
        for (float v : *t.values)
            if (!std::isfinite(v))
                throw std::invalid_argument("encode_model: a value is not finite");

    nlohmann::json meta = {
        {"format", "spiral-mlp"}, {"version", "1"}, {"activation", "relu"}, {"output", "softmax"}};
    for (const auto& [key, text] : metadata) {
        if (meta.contains(key))
            throw std::invalid_argument("encode_model: the metadata key '" + key +
                                        "' is the writer's");
        if (key.size() > max_name_bytes)
            throw std::invalid_argument("encode_model: a metadata key is over 256 bytes");
        meta[key] = text;
    }
    return assemble_file(meta, tensors);
}

// Format 2 as bytes: m must satisfy description_fault (the message is the same after
// "encode_model_v2: "), hold one dense layer per dense entry with the entry's shape, one mean and
// one scale per feature, finite values, scales above 0, UTF-8 names and metadata whose keys
// (at most 256 bytes) are not the writer's. Throws std::invalid_argument before building anything.
inline std::string encode_model_v2(const network_model& m) {
    auto refuse = [](const std::string& fault) {
        return std::invalid_argument("encode_model_v2: " + fault);
    };
    if (const std::string fault = description_fault(m); !fault.empty()) throw refuse(fault);
    std::vector<tensor_out> tensors = {{"input.mean", {m.features.size()}, &m.mean.data},
                                       {"input.scale", {m.features.size()}, &m.scale.data}};
    if (m.mean.data.size() != m.features.size() || m.scale.data.size() != m.features.size())
        throw refuse("the mean and the scale do not hold one value per feature");
    std::size_t next = 0;
    for (std::size_t i = 0; i < m.layers.size(); ++i) {
        const layer_spec& layer = m.layers[i];
        if (layer.kind != "dense") continue;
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
    for (const auto& t : tensors)
        for (float v : *t.values)
            if (!std::isfinite(v)) throw refuse("a value is not finite");
    for (float v : m.scale.data)
        if (!(v > 0)) throw refuse("a scale is not above 0");

    std::vector<const std::string*> texts = {&m.output, &m.task, &m.target};
    for (const auto& name : m.features) texts.push_back(&name);
    for (const auto& name : m.classes) texts.push_back(&name);
    for (const auto& [key, text] : m.metadata) {
        if (std::find(std::begin(network_keys), std::end(network_keys), key) !=
            std::end(network_keys))
            throw refuse("the metadata key '" + key + "' is the writer's");
        if (key.size() > max_name_bytes) throw refuse("a metadata key is over 256 bytes");
        texts.push_back(&key);
        texts.push_back(&text);
    }
    for (const auto* text : texts)
        if (!valid_utf8(*text)) throw refuse("a name or a metadata text is not valid UTF-8");

    nlohmann::json meta = {{"format", "spiral-mlp"},
                           {"version", "2"},
                           {"layers", layer_text(m.layers)},
                           {"output", m.output},
                           {"task", m.task},
                           {"features", nlohmann::json(m.features).dump()},
                           {"target", m.target},
                           {"classes", nlohmann::json(m.classes).dump()}};
    for (const auto& [key, text] : m.metadata) meta[key] = text;
    return assemble_file(meta, tensors);
}

// ---- The loader's steps -----------------------------------------------------------------------

// Every fault of a load: one std::runtime_error "load_model: 'name': <fault>".
struct refusal {
    std::string name;
    std::runtime_error operator()(const std::string& fault) const {
        return std::runtime_error("load_model: '" + name + "': " + fault);
    }
};

// A file already in memory: decode_model's and the fuzz target's source.
struct memory_source {
    const std::string& bytes;
    std::uint64_t size() const { return bytes.size(); }
    // Bytes [offset, offset + n) into out; the caller has checked that they exist.
    void read(std::uint64_t offset, std::uint64_t n, char* out) const {
        std::memcpy(out, bytes.data() + offset, n);
    }
};

// An open regular file, its size taken from fstat before any byte is read; the fd is closed
// when the source goes. A file that shrinks while it is read is refused, not read short.
class file_source {
public:
    file_source(const std::string& path, const refusal& fail) : fail(fail) {
        // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) throw fail(std::string("cannot read: ") + std::strerror(errno));
        struct stat info;
        if (::fstat(fd, &info) != 0) {
            const int error = errno;
            ::close(fd);
            throw fail(std::string("cannot read: ") + std::strerror(error));
        }
        if (!S_ISREG(info.st_mode)) {
            ::close(fd);
            throw fail("cannot read: not a regular file");
        }
        bytes = static_cast<std::uint64_t>(info.st_size);
    }
    file_source(const file_source&) = delete;
    file_source& operator=(const file_source&) = delete;
    ~file_source() { ::close(fd); }

    std::uint64_t size() const { return bytes; }
    void read(std::uint64_t offset, std::uint64_t n, char* out) const {
        while (n > 0) {
            const ssize_t got =
                ::pread(fd, out, std::min<std::uint64_t>(n, 1u << 30), static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw fail(std::string("cannot read: ") + std::strerror(errno));
            if (got == 0) throw fail("cannot read: the file shrank while it was read");
            out += got;
            offset += static_cast<std::uint64_t>(got);
            n -= static_cast<std::uint64_t>(got);
        }
    }

private:
    refusal fail;
    int fd = -1;
    std::uint64_t bytes = 0;
};

// The header length N from the first 8 bytes, checked against the cap and the file's size.
template <typename Source>
std::uint64_t read_length(const Source& source, const refusal& fail) {
    if (source.size() < 8) throw fail("shorter than the 8-byte header length");
    unsigned char first[8];
    source.read(0, 8, reinterpret_cast<char*>(first));
    std::uint64_t length = 0;
    for (int b = 7; b >= 0; --b) length = length << 8 | first[b];
    if (length > max_header_bytes)
        throw fail("the header length " + std::to_string(length) + " is over 100 MiB");
    if (length > source.size() - 8)
        throw fail("the header length " + std::to_string(length) +
                   " runs past the end of the file");
    return length;
}

// The first pass over the header, with no tree built: it stops at the first syntax error,
// repeated or overlong key, or nesting deeper than a model file has (object, tensor entry, shape
// list), so a hostile header costs no more memory than its own bytes before it is refused.
class header_check : public nlohmann::json::json_sax_t {
public:
    std::string fault;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override {
        keys.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override {
        keys.pop_back();
        return true;
    }
    bool key(string_t& name) override {
        if (name.size() > max_name_bytes) {
            fault = "the header holds a name over " + std::to_string(max_name_bytes) + " bytes";
            return false;
        }
        if (keys.back().insert(name).second) return true;
        fault = "the header repeats the key '" + name + "'";
        return false;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        fault = "the header is not valid JSON";
        return false;
    }

private:
    std::vector<std::set<std::string>> keys;  // per open object or array, the keys seen so far

    bool open() {
        if (keys.size() == 3) {
            fault = "the header nests deeper than a model file";
            return false;
        }
        keys.emplace_back();
        return true;
    }
};

// The header's N bytes as a JSON object. The parser would stop at a NUL and skip a byte-order
// mark, so both are refused first: every byte must be JSON (trailing spaces are whitespace).
template <typename Source>
nlohmann::json read_header(const Source& source, std::uint64_t length, const refusal& fail) {
    std::string text(length, '\0');
    source.read(8, length, text.data());
    if (text.find('\0') != std::string::npos) throw fail("the header holds a NUL byte");
    if (text.rfind("\xef\xbb\xbf", 0) == 0) throw fail("the header starts with a byte-order mark");
    header_check check;
    nlohmann::json::sax_parse(text, &check);
    if (!check.fault.empty()) throw fail(check.fault);
    nlohmann::json header = nlohmann::json::parse(text);
    if (!header.is_object()) throw fail("the header is not a JSON object");
    return header;
}

// __metadata__ as strings; its format must be spiral-mlp. The version is the caller's to check.
inline std::map<std::string, std::string> read_metadata(const nlohmann::json& header,
                                                        const refusal& fail) {
    const auto meta = header.find("__metadata__");
    if (meta == header.end() || !meta->is_object())
        throw fail("the header has no __metadata__ object");
    std::map<std::string, std::string> metadata;
    for (const auto& [key, value] : meta->items()) {
        if (!value.is_string()) throw fail("the metadata value of '" + key + "' is not a string");
        metadata[key] = value.get<std::string>();
    }
    const auto format = metadata.find("format");
    if (format == metadata.end() || format->second != "spiral-mlp")
        throw fail("the format is not spiral-mlp");
    return metadata;
}

// No entry but __metadata__ and the expected tensors.
inline void check_tensor_names(const nlohmann::json& header, const std::vector<std::string>& names,
                               const refusal& fail) {
    for (const auto& [key, entry] : header.items())
        if (key != "__metadata__" && std::find(names.begin(), names.end(), key) == names.end())
            throw fail("unexpected tensor '" + key + "'");
}

// One tensor's entry: its shape and its byte range [begin, end) in the data.
struct tensor_entry {
    std::vector<std::uint64_t> shape;
    std::uint64_t begin = 0, end = 0;
};

// One whole number from a JSON value, or false.
inline bool whole_number(const nlohmann::json& value, std::uint64_t& n) {
    if (!value.is_number_unsigned()) return false;
    n = value.get<std::uint64_t>();
    return true;
}

// The entry of the tensor name: present, exactly {dtype, shape, data_offsets}, F32, a shape of
// whole numbers, offsets [begin, end] with begin <= end.
inline tensor_entry read_entry(const nlohmann::json& header, const std::string& tensor,
                               const refusal& fail) {
    const auto entry = header.find(tensor);
    if (entry == header.end()) throw fail("no tensor '" + tensor + "'");
    if (!entry->is_object() || entry->size() != 3 || !entry->contains("dtype") ||
        !entry->contains("shape") || !entry->contains("data_offsets"))
        throw fail("tensor '" + tensor + "' is not {dtype, shape, data_offsets}");
    if ((*entry)["dtype"] != "F32") throw fail("tensor '" + tensor + "' is not F32");
    tensor_entry result;
    const nlohmann::json& shape = (*entry)["shape"];
    if (!shape.is_array()) throw fail("the shape of '" + tensor + "' is not a list");
    for (const auto& dim : shape) {
        std::uint64_t n = 0;
        if (!whole_number(dim, n)) throw fail("the shape of '" + tensor + "' is not whole numbers");
        result.shape.push_back(n);
    }
    const nlohmann::json& offsets = (*entry)["data_offsets"];
    if (!offsets.is_array() || offsets.size() != 2 || !whole_number(offsets[0], result.begin) ||
        !whole_number(offsets[1], result.end) || result.begin > result.end)
        throw fail("the data_offsets of '" + tensor + "' are not [begin, end] with begin <= end");
    return result;
}

// Each range spans 4 bytes per value; sorted by begin, each starts where the one before ended,
// from 0 to the end of the file: then they are disjoint and cover the data. This is where the
// file's size meets what the header promises, before any tensor is allocated.
inline void check_coverage(const std::vector<std::string>& names,
                           const std::vector<tensor_entry>& entries,
                           const std::vector<std::uint64_t>& counts, std::uint64_t data_size,
                           const refusal& fail) {
    for (std::size_t t = 0; t < entries.size(); ++t)
        if (entries[t].end - entries[t].begin != counts[t] * 4)
            throw fail("the data_offsets of '" + names[t] + "' span " +
                       std::to_string(entries[t].end - entries[t].begin) +
                       " bytes, its shape needs " + std::to_string(counts[t] * 4));
    std::vector<std::size_t> order(entries.size());
    for (std::size_t t = 0; t < order.size(); ++t) order[t] = t;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return entries[a].begin < entries[b].begin; });
    std::uint64_t next = 0;
    std::size_t joined = 0;
    for (std::size_t t : order) {
        if (entries[t].begin != next) break;
        next = entries[t].end;
        ++joined;
    }
    if (joined != entries.size() || next != data_size)
        throw fail("the data_offsets do not cover the " + std::to_string(data_size) +
                   " data bytes exactly once");
}

// count floats, little-endian, from the data at the entry's begin; every one finite.
template <typename Source>
std::vector<float> read_tensor(const Source& source, std::uint64_t data_start,
                               const tensor_entry& entry, std::uint64_t count,
                               const std::string& tensor, const refusal& fail) {
    std::vector<float> values(count);
    source.read(data_start + entry.begin, 4 * count, reinterpret_cast<char*>(values.data()));
    for (float& v : values) {
        unsigned char b[4];
        std::memcpy(b, &v, 4);
        const std::uint32_t u = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                                std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
        std::memcpy(&v, &u, 4);
        if (!std::isfinite(v))
            throw fail("tensor '" + tensor + "' holds a value that is not finite");
    }
    return values;
}

// ---- Format 1 ---------------------------------------------------------------------------------

// The four tensors of 2 -> h -> c after the header's checks.
template <typename Source>
model read_model_v1(const Source& source, std::uint64_t length, const nlohmann::json& header,
                    std::map<std::string, std::string> metadata, const refusal& fail) {
    const std::vector<std::string> names(std::begin(tensor_names), std::end(tensor_names));
    check_tensor_names(header, names, fail);
    std::vector<tensor_entry> entries;
    for (const auto& tensor : names) entries.push_back(read_entry(header, tensor, fail));
    const auto& s = entries;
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
    const std::vector<std::uint64_t> counts = {2 * hidden, hidden, hidden * classes, classes};
    check_coverage(names, entries, counts, source.size() - 8 - length, fail);

    model result;
    result.metadata = std::move(metadata);
    std::vector<float> values[4];
    for (int t = 0; t < 4; ++t)
        values[t] = read_tensor(source, 8 + length, entries[t], counts[t], names[t], fail);
    result.dense1.weights = utils::Matrix<float>(2, hidden);
    result.dense1.weights.data = std::move(values[0]);
    result.dense1.biases.data = std::move(values[1]);
    result.dense2.weights = utils::Matrix<float>(hidden, classes);
    result.dense2.weights.data = std::move(values[2]);
    result.dense2.biases.data = std::move(values[3]);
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

// The network's description from the metadata, checked by description_fault; the rest of the
// metadata stays as the caller's.
inline network_model read_description(std::map<std::string, std::string> metadata,
                                      const refusal& fail) {
    for (const char* key : network_keys)
        if (metadata.find(key) == metadata.end())
            throw fail(std::string("the metadata has no '") + key + "'");
    network_model m;
    if (const std::string fault = parse_layer_text(metadata["layers"], m.layers); !fault.empty())
        throw fail(fault);
    m.output = metadata["output"];
    m.task = metadata["task"];
    m.target = metadata["target"];
    for (const auto& [key, names] :
         {std::pair<const char*, std::vector<std::string>*>{"features", &m.features},
          {"classes", &m.classes}}) {
        name_list_reader reader(key);
        nlohmann::json::sax_parse(metadata[key], &reader);
        if (!reader.fault.empty()) throw fail(reader.fault);
        *names = std::move(reader.names);
    }
    if (const std::string fault = description_fault(m); !fault.empty()) throw fail(fault);
    for (const char* key : network_keys) metadata.erase(key);
    m.metadata = std::move(metadata);
    return m;
}

// The tensors the layers need after the header's checks: input.mean and input.scale
// [features], then layers.I.weights [inputs, neurons] and layers.I.biases [neurons] per dense
// entry I, each shaped as the description says and no other; every scale above 0.
template <typename Source>
network_model read_model_v2(const Source& source, std::uint64_t length,
                            const nlohmann::json& header,
                            std::map<std::string, std::string> metadata, const refusal& fail) {
    network_model m = read_description(std::move(metadata), fail);
    std::vector<std::string> names = {"input.mean", "input.scale"};
    std::vector<std::vector<std::uint64_t>> shapes = {{m.features.size()}, {m.features.size()}};
    for (std::size_t i = 0; i < m.layers.size(); ++i)
        if (m.layers[i].kind == "dense") {
            names.push_back("layers." + std::to_string(i) + ".weights");
            shapes.push_back({m.layers[i].inputs, m.layers[i].neurons});
            names.push_back("layers." + std::to_string(i) + ".biases");
            shapes.push_back({m.layers[i].neurons});
        }
    check_tensor_names(header, names, fail);
    std::vector<tensor_entry> entries;
    std::vector<std::uint64_t> counts;
    for (std::size_t t = 0; t < names.size(); ++t) {
        entries.push_back(read_entry(header, names[t], fail));
        if (entries[t].shape != shapes[t]) {
            std::string want;
            for (std::uint64_t dim : shapes[t])
                want += (want.empty() ? "" : ", ") + std::to_string(dim);
            throw fail("the shape of '" + names[t] + "' is not [" + want + "]");
        }
        // At most 4096 * 4096: no overflow.
        counts.push_back(shapes[t].size() == 2 ? shapes[t][0] * shapes[t][1] : shapes[t][0]);
    }
    check_coverage(names, entries, counts, source.size() - 8 - length, fail);

    m.mean.data = read_tensor(source, 8 + length, entries[0], counts[0], names[0], fail);
    m.scale.data = read_tensor(source, 8 + length, entries[1], counts[1], names[1], fail);
    for (float v : m.scale.data)
        if (!(v > 0)) throw fail("tensor 'input.scale' holds a value that is not above 0");
    for (std::size_t t = 2; t < names.size(); t += 2) {
        neural_networks::dense_layer<float> dense(0, 0);
        dense.weights = utils::Matrix<float>(shapes[t][0], shapes[t][1]);
        dense.weights.data = read_tensor(source, 8 + length, entries[t], counts[t], names[t], fail);
        dense.biases.data =
            read_tensor(source, 8 + length, entries[t + 1], counts[t + 1], names[t + 1], fail);
        m.dense.push_back(std::move(dense));
    }
    return m;
}

// ---- The loaders ------------------------------------------------------------------------------

// The pipeline: the length against the file's size, the header, its metadata, then the layout
// and tensors of the version found. With v1_only, a version other than 1 is refused.
template <typename Source>
any_model read_model(const Source& source, bool v1_only, const refusal& fail) {
    const std::uint64_t length = read_length(source, fail);
    const nlohmann::json header = read_header(source, length, fail);
    std::map<std::string, std::string> metadata = read_metadata(header, fail);
    const auto found = metadata.find("version");
    const std::string version = found == metadata.end() ? "" : found->second;
    if (v1_only && version != "1") throw fail("the version is not 1");
    if (version == "1") return read_model_v1(source, length, header, std::move(metadata), fail);
    if (version == "2") return read_model_v2(source, length, header, std::move(metadata), fail);
    throw fail("the version is not 1 or 2");
}

// A format-1 model from bytes, a whole file's content; name is only used in messages. Every
// fault throws one std::runtime_error "load_model: 'name': <fault>"; a format-2 file is refused
// ("the version is not 1").
inline model decode_model(const std::string& bytes, const std::string& name) {
    return std::get<model>(read_model(memory_source{bytes}, true, refusal{name}));
}

// A model of either format from bytes; faults as decode_model's.
inline any_model decode_any_model(const std::string& bytes, const std::string& name) {
    return read_model(memory_source{bytes}, false, refusal{name});
}

// The format-1 model in the file at path, which must be a regular file; throws as decode_model
// does, or "load_model: 'path': cannot read: <reason>". Only the 8-byte length, the header and
// then the bytes the header promises (once they match the file's size) are read.
inline model load_model(const std::string& path) {
    const refusal fail{path};
    return std::get<model>(read_model(file_source(path, fail), true, fail));
}

// A model of either format from the file at path; faults as load_model's.
inline any_model load_any_model(const std::string& path) {
    const refusal fail{path};
    return read_model(file_source(path, fail), false, fail);
}

}  // namespace io
