#include "io/model_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nn/activations.hpp"
#include "nn/dense_layer.hpp"

using neural_networks::dense_layer;
using nlohmann::json;

namespace {

// Two layers with distinct, exactly representable values: 2 x 2 weights 0.5, 1.5, ..., biases
// 0.25, ...; then 2 x 3 and 3 biases.
std::pair<dense_layer<float>, dense_layer<float>> small_layers() {
    dense_layer<float> a(0, 0), b(0, 0);
    a.weights = utils::Matrix<float>(2, 2);
    a.weights.data = {0.5f, 1.5f, -2.5f, 3.5f};
    a.biases.data = {0.25f, -0.75f};
    b.weights = utils::Matrix<float>(2, 3);
    b.weights.data = {1, -1, 2, -2, 3, -3};
    b.biases.data = {0.125f, 0, -0.0f};
    return {a, b};
}

// The 8-byte little-endian length, the header text, the data bytes.
std::string file_bytes(const std::string& header, const std::string& data) {
    std::string bytes;
    for (int b = 0; b < 8; ++b) bytes += static_cast<char>((header.size() >> (8 * b)) & 255u);
    return bytes + header + data;
}

// A well-formed header for hidden 1, classes 2 (tensors of 2, 1, 2 and 2 floats) and its data.
json good_header() {
    return {{"__metadata__", {{"format", "spiral-mlp"}, {"version", "1"}}},
            {"dense1.weights", {{"dtype", "F32"}, {"shape", {2, 1}}, {"data_offsets", {0, 8}}}},
            {"dense1.biases", {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {8, 12}}}},
            {"dense2.weights", {{"dtype", "F32"}, {"shape", {1, 2}}, {"data_offsets", {12, 20}}}},
            {"dense2.biases", {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {20, 28}}}}};
}
const std::string good_data(28, '\0');

}  // namespace

TEST(model_file, round_trip) {
    auto [a, b] = small_layers();
    const std::map<std::string, std::string> metadata = {{"seed", "7"}, {"learning_rate", "0.05"}};
    const std::string bytes = io::encode_model(a, b, metadata);
    const io::model m = io::decode_model(bytes, "x");

    // Every bit back, -0 included, in the layers' own orientation.
    ASSERT_EQ(m.dense1.weights.rows, 2u);
    ASSERT_EQ(m.dense1.weights.cols, 2u);
    ASSERT_EQ(m.dense2.weights.rows, 2u);
    ASSERT_EQ(m.dense2.weights.cols, 3u);
    const std::vector<float>* sent[4] = {&a.weights.data, &a.biases.data, &b.weights.data,
                                         &b.biases.data};
    const std::vector<float>* got[4] = {&m.dense1.weights.data, &m.dense1.biases.data,
                                        &m.dense2.weights.data, &m.dense2.biases.data};
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(io::tensor_names[t]);
        ASSERT_EQ(got[t]->size(), sent[t]->size());
        EXPECT_EQ(std::memcmp(got[t]->data(), sent[t]->data(), 4 * sent[t]->size()), 0);
    }
    EXPECT_EQ(m.metadata, (std::map<std::string, std::string>{{"activation", "relu"},
                                                              {"format", "spiral-mlp"},
                                                              {"learning_rate", "0.05"},
                                                              {"output", "softmax"},
                                                              {"seed", "7"},
                                                              {"version", "1"}}));

    // Header length first, the header padded with spaces to 8 bytes, then 4 + 2 + 6 + 3 floats
    // little-endian: 0.5f is 0x3f000000.
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    EXPECT_EQ(length % 8, 0u);
    EXPECT_EQ(bytes.size(), 8 + length + 15 * 4);
    EXPECT_EQ(bytes.substr(8 + length, 4), std::string("\0\0\0\x3f", 4));
    EXPECT_EQ(json::parse(bytes.substr(8, length))["dense2.weights"],
              json::parse(R"({"dtype": "F32", "shape": [2, 3], "data_offsets": [24, 48]})"));
    // The same layers give the same bytes.
    EXPECT_EQ(io::encode_model(a, b, metadata), bytes);
}

TEST(model_file, shortest_text) {
    EXPECT_EQ(io::shortest_text(0.05f), "0.05");
    EXPECT_EQ(io::shortest_text(5e-7f), "5e-07");
    EXPECT_EQ(io::shortest_text(1.0f), "1");
    EXPECT_EQ(io::shortest_text(0.9f), "0.9");
}

TEST(model_file, refused_layers) {
    struct refused_case {
        std::function<void(dense_layer<float>&, dense_layer<float>&)> spoil;
        const char* message;
    };
    const refused_case cases[] = {
        {[](auto& a, auto&) { a.weights = utils::Matrix<float>(3, 2); },
         "encode_model: the layers are not 2 -> hidden -> classes"},
        {[](auto&, auto& b) { b.biases.data.pop_back(); },
         "encode_model: the layers are not 2 -> hidden -> classes"},
        {[](auto&, auto& b) { b.weights.data[4] = std::numeric_limits<float>::quiet_NaN(); },
         "encode_model: a value is not finite"},
        {[](auto& a, auto&) { a.biases.data[1] = -std::numeric_limits<float>::infinity(); },
         "encode_model: a value is not finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto [a, b] = small_layers();
        c.spoil(a, b);
        EXPECT_THAT([&] { io::encode_model(a, b, {}); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(c.message)));
    }
    auto [a, b] = small_layers();
    EXPECT_THAT(
        [&] {
            io::encode_model(a, b, {{"format", "other"}});
        },
        testing::ThrowsMessage<std::invalid_argument>(
            testing::StrEq("encode_model: the metadata key 'format' is the writer's")));
}

namespace {

// The good file with its header changed by a JSON Patch (RFC 6902) and, when data is given,
// other data bytes.
std::string patched(const char* patch, std::string data = good_data) {
    return file_bytes(good_header().patch(json::parse(patch)).dump(), data);
}

// The good data with the 4 bytes at offset replaced.
std::string data_with(std::size_t offset, const char (&bytes)[5]) {
    return std::string(good_data).replace(offset, 4, bytes, 4);
}

// Every way a file can be wrong, each with its message (after "load_model: 'table': ").
struct corrupt_case {
    std::string file;
    const char* message;
};

}  // namespace

TEST(model_file, corrupt) {
    const std::string big = std::to_string(std::uint64_t(1) << 62);
    const corrupt_case cases[] = {
        {std::string("\x02\0\0\0\0\0\0", 7), "shorter than the 8-byte header length"},
        // 0x07000000 = 117440512, above 100 MiB = 104857600.
        {std::string("\0\0\0\x07\0\0\0\0{}", 10), "the header length 117440512 is over 100 MiB"},
        {std::string("\x03\0\0\0\0\0\0\0{}", 10),
         "the header length 3 runs past the end of the file"},
        {file_bytes("{\"a\": ", ""), "the header is not valid JSON"},
        {file_bytes("{} {}", ""), "the header is not valid JSON"},
        {file_bytes("{\"a\": \"\xff\"}", ""), "the header is not valid JSON"},
        {file_bytes(R"({"__metadata__": {}, "__metadata__": {}})", ""),
         "the header repeats the key '__metadata__'"},
        {file_bytes(R"({"t": {"dtype": "F32", "dtype": "F32"}})", ""),
         "the header repeats the key 'dtype'"},
        {file_bytes(R"({"t": {"shape": [[2]]}})", ""), "the header nests deeper than a model file"},
        {file_bytes("[1, 2]", ""), "the header is not a JSON object"},
        {patched(R"([{"op": "remove", "path": "/__metadata__"}])"),
         "the header has no __metadata__ object"},
        {patched(R"([{"op": "add", "path": "/__metadata__", "value": "spiral-mlp"}])"),
         "the header has no __metadata__ object"},
        {patched(R"([{"op": "add", "path": "/__metadata__/seed", "value": 7}])"),
         "the metadata value of 'seed' is not a string"},
        {patched(R"([{"op": "add", "path": "/__metadata__/format", "value": "mlp"}])"),
         "the format is not spiral-mlp"},
        {patched(R"([{"op": "remove", "path": "/__metadata__/format"}])"),
         "the format is not spiral-mlp"},
        {patched(R"([{"op": "add", "path": "/__metadata__/version", "value": "2"}])"),
         "the version is not 1"},
        {patched(R"([{"op": "copy", "from": "/dense2.biases", "path": "/dense3.biases"}])"),
         "unexpected tensor 'dense3.biases'"},
        {patched(R"([{"op": "remove", "path": "/dense2.biases"}])"), "no tensor 'dense2.biases'"},
        {patched(R"([{"op": "add", "path": "/dense1.biases/extra", "value": 1}])"),
         "tensor 'dense1.biases' is not {dtype, shape, data_offsets}"},
        {patched(R"([{"op": "remove", "path": "/dense1.biases/dtype"}])"),
         "tensor 'dense1.biases' is not {dtype, shape, data_offsets}"},
        {patched(R"([{"op": "add", "path": "/dense1.biases", "value": [1, 2, 3]}])"),
         "tensor 'dense1.biases' is not {dtype, shape, data_offsets}"},
        {patched(R"([{"op": "add", "path": "/dense2.weights/dtype", "value": "F64"}])"),
         "tensor 'dense2.weights' is not F32"},
        {patched(R"([{"op": "add", "path": "/dense2.weights/shape", "value": 2}])"),
         "the shape of 'dense2.weights' is not a list"},
        {patched(R"([{"op": "add", "path": "/dense2.weights/shape", "value": [1, -2]}])"),
         "the shape of 'dense2.weights' is not whole numbers"},
        {patched(R"([{"op": "add", "path": "/dense2.weights/shape", "value": [1, 2.0]}])"),
         "the shape of 'dense2.weights' is not whole numbers"},
        {patched(R"([{"op": "add", "path": "/dense2.biases/data_offsets", "value": [20]}])"),
         "the data_offsets of 'dense2.biases' are not [begin, end] with begin <= end"},
        {patched(R"([{"op": "add", "path": "/dense2.biases/data_offsets", "value": [28, 20]}])"),
         "the data_offsets of 'dense2.biases' are not [begin, end] with begin <= end"},
        {patched(R"([{"op": "add", "path": "/dense2.biases/data_offsets", "value": [20, "28"]}])"),
         "the data_offsets of 'dense2.biases' are not [begin, end] with begin <= end"},
        {patched(R"([{"op": "add", "path": "/dense2.biases/shape", "value": [3]}])"),
         "the shapes are not [2, h], [h], [h, c], [c] with h, c >= 1"},
        {patched(R"([{"op": "add", "path": "/dense1.weights/shape", "value": [1, 2]}])"),
         "the shapes are not [2, h], [h], [h, c], [c] with h, c >= 1"},
        {patched(R"([{"op": "add", "path": "/dense1.weights/shape", "value": [2, 1, 1]}])"),
         "the shapes are not [2, h], [h], [h, c], [c] with h, c >= 1"},
        {patched(R"([{"op": "add", "path": "/dense1.weights/shape", "value": [2, 0]},
                     {"op": "add", "path": "/dense1.biases/shape", "value": [0]},
                     {"op": "add", "path": "/dense2.weights/shape", "value": [0, 2]}])"),
         "the shapes are not [2, h], [h], [h, c], [c] with h, c >= 1"},
        {patched(("[{\"op\": \"add\", \"path\": \"/dense1.weights/shape\", \"value\": [2, " + big +
                  "]}, "
                  "{\"op\": \"add\", \"path\": \"/dense1.biases/shape\", \"value\": [" +
                  big +
                  "]}, "
                  "{\"op\": \"add\", \"path\": \"/dense2.weights/shape\", \"value\": [" +
                  big + ", 2]}]")
                     .c_str()),
         "the shapes need more bytes than 64 bits can count"},
        {patched(R"([{"op": "add", "path": "/dense1.weights/data_offsets", "value": [0, 12]}])"),
         "the data_offsets of 'dense1.weights' span 12 bytes, its shape needs 8"},
        {patched(R"([{"op": "add", "path": "/dense1.biases/data_offsets", "value": [4, 8]}])"),
         "the data_offsets do not cover the 28 data bytes exactly once"},
        {patched(R"([{"op": "add", "path": "/dense1.biases/data_offsets", "value": [4, 8]}])",
                 std::string(24, '\0')),
         "the data_offsets do not cover the 24 data bytes exactly once"},
        {patched(R"([{"op": "add", "path": "/dense2.biases/data_offsets", "value": [24, 32]}])"),
         "the data_offsets do not cover the 28 data bytes exactly once"},
        {patched("[]", std::string(29, '\0')),
         "the data_offsets do not cover the 29 data bytes exactly once"},
        {patched("[]", std::string(27, '\0')),
         "the data_offsets do not cover the 27 data bytes exactly once"},
        {patched("[]", data_with(12, "\0\0\xc0\x7f")),
         "tensor 'dense2.weights' holds a value that is not finite"},
        {patched("[]", data_with(24, "\0\0\x80\xff")),
         "tensor 'dense2.biases' holds a value that is not finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { io::decode_model(c.file, "table"); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq(std::string("load_model: 'table': ") + c.message)));
    }
    // The good header itself loads, with trailing spaces and the ranges in another order.
    json shuffled = good_header();
    shuffled["dense1.weights"]["data_offsets"] = {20, 28};
    shuffled["dense2.biases"]["data_offsets"] = {0, 8};
    const io::model m = io::decode_model(file_bytes(shuffled.dump() + "   ", good_data), "x");
    EXPECT_EQ(m.dense2.weights.cols, 2u);
}

TEST(model_file, unreadable) {
    EXPECT_THAT([] { io::load_model("/nonexistent/model.safetensors"); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("load_model: '/nonexistent/model.safetensors': cannot read: No "
                                   "such file or directory")));
    EXPECT_THAT([] { io::load_model("/"); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("load_model: '/': cannot read: not a regular file")));
}

// A file spiral_train wrote (--seed 2 --hidden 16 --epochs 3000), kept so the format stays
// readable: its metadata, and its classes on the noise-free arms, where arm k at radius r lies at
// angle 2.5 * (4 + r + 4k).
TEST(model_file, saved_model) {
    const io::model m = io::load_model(SPIRAL_SAVED_MODEL);
    EXPECT_EQ(m.metadata.at("seed"), "2");
    EXPECT_EQ(m.metadata.at("hidden"), "16");
    EXPECT_EQ(m.metadata.at("optimizer"), "adam");
    EXPECT_EQ(m.metadata.at("learning_rate"), "0.05");
    ASSERT_EQ(m.dense1.weights.cols, 16u);
    ASSERT_EQ(m.dense2.weights.cols, 3u);

    const double radii[] = {0.3, 0.5, 0.7, 0.9};
    utils::Matrix<float> points(12, 2);
    for (std::uint64_t k = 0; k < 3; ++k)
        for (std::uint64_t i = 0; i < 4; ++i) {
            const double theta = 2.5 * (4 + radii[i] + 4.0 * static_cast<double>(k));
            points.data[(k * 4 + i) * 2] = static_cast<float>(radii[i] * std::cos(theta));
            points.data[(k * 4 + i) * 2 + 1] = static_cast<float>(radii[i] * std::sin(theta));
        }
    dense_layer<float> dense1 = m.dense1, dense2 = m.dense2;
    neural_networks::activation_relu<float> relu;
    neural_networks::activation_softmax<float> softmax;
    dense1.forward(points);
    relu.forward(dense1.output);
    dense2.forward(relu.output);
    softmax.forward(dense2.output);
    for (std::uint64_t row = 0; row < 12; ++row) {
        SCOPED_TRACE(row);
        const float* p = softmax.output.data.data() + row * 3;
        const std::uint64_t best = std::max_element(p, p + 3) - p;
        EXPECT_EQ(best, row / 4);
        EXPECT_GT(p[best], 0.6f);
    }
}
