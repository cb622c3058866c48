#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/matrix.hpp"
#include "nn/dense_layer.hpp"

// Model files: the two dense layers of a 2 -> hidden -> classes network as safetensors, that is
// an unsigned little-endian 64-bit header length N, N bytes of a JSON object, then the raw
// tensor bytes. The loader treats every byte as hostile; it needs nlohmann-json, which is why
// this folder has a CMake target of its own and the core headers do not.
namespace io {

// What a file holds: layers ready for forward (weights n_inputs x n_neurons) and its metadata.
struct model {
    neural_networks::dense_layer<float> dense1{0, 0};
    neural_networks::dense_layer<float> dense2{0, 0};
    std::map<std::string, std::string> metadata;
};

// The shortest decimal text that reads back as exactly this float ("0.05", "5e-07").
inline std::string shortest_text(float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// The four tensors' names, in the order the writer lays out their data.
inline const char* const tensor_names[4] = {"dense1.weights", "dense1.biases", "dense2.weights",
                                            "dense2.biases"};

// The whole file as bytes. dense1 must be 2 x h with h biases, dense2 h x c with c biases,
// h, c >= 1, every value finite; metadata (UTF-8 text) may not set the four keys the writer
// owns. Throws std::invalid_argument "encode_model: ..." before building anything.
inline std::string encode_model(const neural_networks::dense_layer<float>& dense1,
                                const neural_networks::dense_layer<float>& dense2,
                                const std::map<std::string, std::string>& metadata) {
    const std::uint64_t hidden = dense1.weights.cols, classes = dense2.weights.cols;
    if (dense1.weights.rows != 2 || hidden == 0 || dense1.biases.data.size() != hidden ||
        dense2.weights.rows != hidden || classes == 0 || dense2.biases.data.size() != classes)
        throw std::invalid_argument("encode_model: the layers are not 2 -> hidden -> classes");
    const std::vector<float>* values[4] = {&dense1.weights.data, &dense1.biases.data,
                                           &dense2.weights.data, &dense2.biases.data};
    for (const auto* tensor : values)
        for (float v : *tensor)
            if (!std::isfinite(v))
                throw std::invalid_argument("encode_model: a value is not finite");

    nlohmann::json meta = {
        {"format", "spiral-mlp"}, {"version", "1"}, {"activation", "relu"}, {"output", "softmax"}};
    for (const auto& [key, text] : metadata) {
        if (meta.contains(key))
            throw std::invalid_argument("encode_model: the metadata key '" + key +
                                        "' is the writer's");
        meta[key] = text;
    }
    nlohmann::json header = {{"__metadata__", meta}};
    const std::vector<std::uint64_t> shapes[4] = {
        {2, hidden}, {hidden}, {hidden, classes}, {classes}};
    std::uint64_t offset = 0;
    for (int t = 0; t < 4; ++t) {
        const std::uint64_t end = offset + values[t]->size() * 4;
        header[tensor_names[t]] = {
            {"dtype", "F32"}, {"shape", shapes[t]}, {"data_offsets", {offset, end}}};
        offset = end;
    }
    // Spaces pad the header to a multiple of 8 bytes, so the tensors start aligned.
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');

    std::string bytes;
    bytes.reserve(8 + text.size() + offset);
    for (int b = 0; b < 8; ++b) bytes += static_cast<char>((text.size() >> (8 * b)) & 255u);
    bytes += text;
    for (const auto* tensor : values)
        for (float v : *tensor) {
            std::uint32_t u;
            std::memcpy(&u, &v, 4);
            for (int b = 0; b < 4; ++b) bytes += static_cast<char>((u >> (8 * b)) & 255u);
        }
    return bytes;
}

// The first pass over the header, with no tree built: it stops at the first syntax error,
// repeated key or nesting deeper than a model file has (object, tensor entry, shape list), so
// a hostile header costs no more memory than its own bytes before it is refused.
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

// One whole number from a JSON value, or false.
inline bool whole_number(const nlohmann::json& value, std::uint64_t& n) {
    if (!value.is_number_unsigned()) return false;
    n = value.get<std::uint64_t>();
    return true;
}

// The model in bytes, a whole file's content; name is only used in messages. Every fault
// throws one std::runtime_error "load_model: 'name': <fault>" and nothing else is changed.
inline model decode_model(const std::string& bytes, const std::string& name) {
    auto fail = [&](const std::string& fault) {
        return std::runtime_error("load_model: '" + name + "': " + fault);
    };
    if (bytes.size() < 8) throw fail("shorter than the 8-byte header length");
    std::uint64_t length = 0;
    for (int b = 7; b >= 0; --b) length = length << 8 | static_cast<unsigned char>(bytes[b]);
    if (length > 100u << 20)
        throw fail("the header length " + std::to_string(length) + " is over 100 MiB");
    if (length > bytes.size() - 8)
        throw fail("the header length " + std::to_string(length) +
                   " runs past the end of the file");
    const auto header_begin = bytes.begin() + 8,
               header_end = header_begin + static_cast<long>(length);

    header_check check;
    nlohmann::json::sax_parse(header_begin, header_end, &check);
    if (!check.fault.empty()) throw fail(check.fault);
    const nlohmann::json header = nlohmann::json::parse(header_begin, header_end);
    if (!header.is_object()) throw fail("the header is not a JSON object");

    model result;
    const auto meta = header.find("__metadata__");
    if (meta == header.end() || !meta->is_object())
        throw fail("the header has no __metadata__ object");
    for (const auto& [key, value] : meta->items()) {
        if (!value.is_string()) throw fail("the metadata value of '" + key + "' is not a string");
        result.metadata[key] = value.get<std::string>();
    }
    if (result.metadata["format"] != "spiral-mlp") throw fail("the format is not spiral-mlp");
    if (result.metadata["version"] != "1") throw fail("the version is not 1");

    // Per tensor: its shape and its byte range, checked one entry at a time.
    std::vector<std::uint64_t> shapes[4];
    std::uint64_t begins[4], ends[4];
    for (const auto& [key, entry] : header.items())
        if (key != "__metadata__" && std::find(std::begin(tensor_names), std::end(tensor_names),
                                               key) == std::end(tensor_names))
            throw fail("unexpected tensor '" + key + "'");
    for (int t = 0; t < 4; ++t) {
        const std::string tensor = tensor_names[t];
        const auto entry = header.find(tensor);
        if (entry == header.end()) throw fail("no tensor '" + tensor + "'");
        if (!entry->is_object() || entry->size() != 3 || !entry->contains("dtype") ||
            !entry->contains("shape") || !entry->contains("data_offsets"))
            throw fail("tensor '" + tensor + "' is not {dtype, shape, data_offsets}");
        if ((*entry)["dtype"] != "F32") throw fail("tensor '" + tensor + "' is not F32");
        const nlohmann::json& shape = (*entry)["shape"];
        if (!shape.is_array()) throw fail("the shape of '" + tensor + "' is not a list");
        for (const auto& dim : shape) {
            std::uint64_t n = 0;
            if (!whole_number(dim, n))
                throw fail("the shape of '" + tensor + "' is not whole numbers");
            shapes[t].push_back(n);
        }
        const nlohmann::json& offsets = (*entry)["data_offsets"];
        if (!offsets.is_array() || offsets.size() != 2 || !whole_number(offsets[0], begins[t]) ||
            !whole_number(offsets[1], ends[t]) || begins[t] > ends[t])
            throw fail("the data_offsets of '" + tensor +
                       "' are not [begin, end] with begin <= end");
    }
    const bool fits = shapes[0].size() == 2 && shapes[0][0] == 2 && shapes[0][1] != 0 &&
                      shapes[1] == std::vector<std::uint64_t>{shapes[0][1]} &&
                      shapes[2].size() == 2 && shapes[2][0] == shapes[0][1] && shapes[2][1] != 0 &&
                      shapes[3] == std::vector<std::uint64_t>{shapes[2][1]};
    if (!fits) throw fail("the shapes are not [2, h], [h], [h, c], [c] with h, c >= 1");
    const std::uint64_t hidden = shapes[0][1], classes = shapes[2][1];

    // Byte counts with the overflow checked: 4 * 2 * h, 4 * h, 4 * h * c, 4 * c.
    const std::uint64_t limit = UINT64_MAX / 8;
    if (hidden > limit || classes > limit || hidden > limit / classes)
        throw fail("the shapes need more bytes than 64 bits can count");
    const std::uint64_t counts[4] = {2 * hidden, hidden, hidden * classes, classes};
    for (int t = 0; t < 4; ++t)
        if (ends[t] - begins[t] != counts[t] * 4)
            throw fail("the data_offsets of '" + std::string(tensor_names[t]) + "' span " +
                       std::to_string(ends[t] - begins[t]) + " bytes, its shape needs " +
                       std::to_string(counts[t] * 4));
    // Sorted by begin, each range must start where the one before ended, from 0 to the end of
    // the file: then they are disjoint and cover the data. None is empty, since h, c >= 1.
    int order[4] = {0, 1, 2, 3};
    std::sort(order, order + 4, [&](int a, int b) { return begins[a] < begins[b]; });
    const std::uint64_t data_size = bytes.size() - 8 - length;
    std::uint64_t next = 0;
    int joined = 0;
    for (int t : order) {
        if (begins[t] != next) break;
        next = ends[t];
        ++joined;
    }
    if (joined != 4 || next != data_size)
        throw fail("the data_offsets do not cover the " + std::to_string(data_size) +
                   " data bytes exactly once");

    utils::Matrix<float> weights1(2, hidden), weights2(hidden, classes);
    utils::Vector<float> biases1(hidden), biases2(classes);
    std::vector<float>* stores[4] = {&weights1.data, &biases1.data, &weights2.data, &biases2.data};
    const char* data = bytes.data() + 8 + length;
    for (int t = 0; t < 4; ++t)
        for (std::uint64_t i = 0; i < counts[t]; ++i) {
            const char* p = data + begins[t] + 4 * i;
            std::uint32_t u = 0;
            for (int b = 3; b >= 0; --b) u = u << 8 | static_cast<unsigned char>(p[b]);
            float v;
            std::memcpy(&v, &u, 4);
            if (!std::isfinite(v))
                throw fail("tensor '" + std::string(tensor_names[t]) +
                           "' holds a value that is not finite");
            (*stores[t])[i] = v;
        }
    result.dense1.weights = std::move(weights1);
    result.dense1.biases = std::move(biases1);
    result.dense2.weights = std::move(weights2);
    result.dense2.biases = std::move(biases2);
    return result;
}

// The model in the file at path, which must be a regular file; throws as decode_model does, or
// "load_model: 'path': cannot read: <reason>".
inline model load_model(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        throw std::runtime_error("load_model: '" + path +
                                 "': cannot read: " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error("load_model: '" + path + "': cannot read: not a regular file");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw std::runtime_error("load_model: '" + path +
                                 "': cannot read: " + std::strerror(errno));
    std::string bytes;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    const bool failed = std::ferror(file);
    const int error = errno;
    std::fclose(file);
    if (failed)
        throw std::runtime_error("load_model: '" + path +
                                 "': cannot read: " + std::strerror(error));
    return decode_model(bytes, path);
}

}  // namespace io
