/*
 * Writes small networks to bytes and reads them back through the model file codec, in both its
 * formats, and checks that malformed input is refused with an exact message. Builders make good
 * layers, headers and data; helpers then change one part, through a JSON Patch, a metadata string
 * or four data bytes, and tables pair each changed file with the text expected from the loader or
 * the writer. Format 1 goes through encode_model and decode_model, format 2 through
 * encode_model_v2 and decode_any_model. The later tests use real files, where memory use, sparse
 * files and FIFOs matter. Process-wide settings that a test changes, such as the address-space
 * limit, must be put back before it ends.
 */
#include "io/model_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/random.hpp"
#include "nn/activations.hpp"
#include "nn/dense_layer.hpp"
#include "tests/allocation_watch.hpp"

using neural_networks::dense_layer;
using nlohmann::json;

namespace {

// Two layers with distinct, exactly representable values: 2 x 2 weights 0.5, 1.5, ..., biases
// 0.25, ...; then 2 x 3 and 3 biases.
std::pair<io::dense_tensors, io::dense_tensors> small_layers() {
    // The shapes chain: a has 2 inputs and 2 hidden columns, b takes those 2 as its rows and gives
    // 3 classes, and each bias list is as long as its layer's column count. Together they hold 4 +
    // 2 + 6 + 3 = 15 floats, a number round_trip uses for the file size.
    io::dense_tensors a, b;
    a.weights = utils::Matrix<float>(2, 2);
    a.weights.data = {0.5f, 1.5f, -2.5f, 3.5f};
    a.biases.data = {0.25f, -0.75f};
    b.weights = utils::Matrix<float>(2, 3);
    b.weights.data = {1, -1, 2, -2, 3, -3};
    // -0.0f == 0 is true, so this last bias shows a lost sign only when bits are compared, as
    // round_trip does with memcmp.
    b.biases.data = {0.125f, 0, -0.0f};
    return {a, b};
}

// A layer with a file's parameters, built without a draw.
dense_layer<float> layer_of(const io::dense_tensors& t) {
    // The 0 x 0 layer is only a shell. Weights and biases have to be replaced together, since
    // forward needs as many biases as the weights have columns.
    dense_layer<float> layer(0, 0);
    layer.weights = t.weights;
    layer.biases = t.biases;
    return layer;
}

// The 8-byte little-endian length, the header text, the data bytes.
std::string file_bytes(const std::string& header, const std::string& data) {
    // Byte b of the length is the size shifted right by 8 * b bits and cut to 8 bits. A header of
    // 300 bytes (0x12c) gives 0x2c, 0x01 and six zeros. The length is taken from the text as
    // given, with no padding added, so a caller can write a header that the encoder would not.
    std::string bytes;
    for (int b = 0; b < 8; ++b) bytes += static_cast<char>((header.size() >> (8 * b)) & 255u);
    return bytes + header + data;
}

// A well-formed header for hidden 1, classes 2 (tensors of 2, 1, 2 and 2 floats) and its data.
json good_header() {
    // The four ranges tile the data without a gap: 0 to 8, 8 to 12, 12 to 20 and 20 to 28, each 4
    // bytes times the product of its shape. The corrupt cases lean on these numbers, so changing a
    // shape or an offset here changes which check they reach.
    return {{"__metadata__", {{"format", "spiral-mlp"}, {"version", "1"}}},
            {"dense1.weights", {{"dtype", "F32"}, {"shape", {2, 1}}, {"data_offsets", {0, 8}}}},
            {"dense1.biases", {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {8, 12}}}},
            {"dense2.weights", {{"dtype", "F32"}, {"shape", {1, 2}}, {"data_offsets", {12, 20}}}},
            {"dense2.biases", {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {20, 28}}}}};
}
// Seven floats of +0, all finite. The size has to stay equal to the last end offset in
// good_header, 28, or files meant to be good would be refused for their data ranges.
const std::string good_data(28, '\0');

}  // namespace

// Encodes known layers, decodes the bytes and compares bits, then takes the encoded bytes apart by
// hand. The second half matters because a writer and a reader that shared the same mistake, such
// as a swapped byte order, would still agree with each other.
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
    // Both pointer lists follow the order weights, biases, weights, biases, the order assumed of
    // io::tensor_names, so that the trace names the tensor that differs.
    const std::vector<float>* sent[4] = {&a.weights.data, &a.biases.data, &b.weights.data,
                                         &b.biases.data};
    const std::vector<float>* got[4] = {&m.dense1.weights.data, &m.dense1.biases.data,
                                        &m.dense2.weights.data, &m.dense2.biases.data};
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(io::tensor_names[t]);
        // The sizes must agree before memcmp runs, since it reads 4 * sent size bytes from both
        // sides. ASSERT ends the test here instead of letting it read past a shorter vector.
        ASSERT_EQ(got[t]->size(), sent[t]->size());
        EXPECT_EQ(std::memcmp(got[t]->data(), sent[t]->data(), 4 * sent[t]->size()), 0);
    }
    // The caller passed two entries and six come back: the writer adds activation, output, format
    // and version itself. Those added keys are part of the file, so a change to them shows here.
    EXPECT_EQ(m.metadata, (std::map<std::string, std::string>{{"activation", "relu"},
                                                              {"format", "spiral-mlp"},
                                                              {"learning_rate", "0.05"},
                                                              {"output", "softmax"},
                                                              {"seed", "7"},
                                                              {"version", "1"}}));

    // Header length first, the header padded with spaces to 8 bytes, then 4 + 2 + 6 + 3 floats
    // little-endian: 0.5f is 0x3f000000.
    std::uint64_t length = 0;
    // Reads the little-endian length from its last byte down, so each shift makes room for the
    // next lower byte. The cast to unsigned char is needed where char is signed: a byte such as
    // 0x80 would otherwise widen to a negative number and set all the upper bits.
    for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    EXPECT_EQ(length % 8, 0u);
    EXPECT_EQ(bytes.size(), 8 + length + 15 * 4);
    // The explicit count of 4 keeps the three leading NULs; built from the literal alone, the
    // expected string would end at the first one and be empty.
    EXPECT_EQ(bytes.substr(8 + length, 4), std::string("\0\0\0\x3f", 4));
    // dense1 takes 4 + 2 floats, which is 24 bytes, so dense2.weights begins at 24; its 2 * 3
    // floats take another 24 and end at 48. Comparing parsed JSON makes the order of the keys and
    // the spacing irrelevant.
    EXPECT_EQ(json::parse(bytes.substr(8, length))["dense2.weights"],
              json::parse(R"({"dtype": "F32", "shape": [2, 3], "data_offsets": [24, 48]})"));
    // The same layers give the same bytes.
    EXPECT_EQ(io::encode_model(a, b, metadata), bytes);
}

// The argument's type decides how many digits are needed: 0.05f is written 0.05 because that
// already reads back to the same float. The exact characters count, down to the two-digit exponent
// in 5e-07, since the layer text stores dropout rates in this spelling and accepts no other.
TEST(model_file, shortest_text) {
    EXPECT_EQ(io::shortest_text(0.05f), "0.05");
    EXPECT_EQ(io::shortest_text(5e-7f), "5e-07");
    EXPECT_EQ(io::shortest_text(1.0f), "1");
    EXPECT_EQ(io::shortest_text(0.9f), "0.9");
    // A double's own shortest text: 0.9f widened is not the double nearest 0.9.
    EXPECT_EQ(io::shortest_text(0.9), "0.9");
    // Widening keeps the float's value, which lies slightly below 0.9, and a double needs 16
    // digits to tell it from its neighbours. Converting a rate to double before printing it would
    // therefore put this long text in a file.
    EXPECT_EQ(io::shortest_text(static_cast<double>(0.9f)), "0.8999999761581421");
    EXPECT_EQ(io::shortest_text(-2.5e-300), "-2.5e-300");
}

TEST(model_file, refused_layers) {
    // The lambdas below take auto&, and std::function fixes their parameters to dense_tensors, so
    // one table can hold them all. Each one changes an otherwise good pair of layers in place.
    struct refused_case {
        std::function<void(io::dense_tensors&, io::dense_tensors&)> spoil;
        const char* message;
    };
    // The first two cases break the chain of shapes: 3 input rows where 2 are needed, and 2 biases
    // for 3 classes. The last two keep the shapes and put in a NaN and a negative infinity, one in
    // a weight and one in a bias, so both kinds of tensor and both kinds of value are covered.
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
        // Built anew for each case, because spoil changes the layers and a fault left over from
        // one case could answer for the next.
        auto [a, b] = small_layers();
        c.spoil(a, b);
        EXPECT_THAT([&] { io::encode_model(a, b, {}); },
                    testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(c.message)));
    }
    auto [a, b] = small_layers();
    EXPECT_THAT(
        [&] {
            // The layers are good here, so the key alone causes the refusal. If a caller could set
            // format, the result would be a file the loader turns down.
            io::encode_model(a, b, {{"format", "other"}});
        },
        testing::ThrowsMessage<std::invalid_argument>(
            testing::StrEq("encode_model: the metadata key 'format' is the writer's")));
}

namespace {

// The good file with its header changed by a JSON Patch (RFC 6902) and, when data is given,
// other data bytes.
std::string patched(const char* patch, std::string data = good_data) {
    // The patch is applied to a fresh good header, then the result is dumped and measured again,
    // so the length prefix fits the changed text and the fault under test is the first one met. A
    // patch that removes or copies from a path the header lacks throws while the table is built.
    return file_bytes(good_header().patch(json::parse(patch)).dump(), data);
}

// The good data with the 4 bytes at offset replaced.
std::string data_with(std::size_t offset, const char (&bytes)[5]) {
    // The parameter is a reference to 5 chars: 4 bytes and the literal's closing NUL, so a literal
    // of another length does not compile. Passing the count 4 to replace keeps NULs among the
    // bytes, and working on a copy leaves good_data as it was.
    return std::string(good_data).replace(offset, 4, bytes, 4);
}

// Every way a file can be wrong, each with its message (after "load_model: 'table': ").
struct corrupt_case {
    // Holds the whole file. Contents with NULs in them need a std::string made with an explicit
    // length, as a plain literal would stop at the first NUL.
    std::string file;
    const char* message;
};

}  // namespace

// Messages are compared whole, so a case also fails when a different check answers first. Where
// one file breaks several rules, the expected text thereby pins the order of the checks as well.
TEST(model_file, corrupt) {
    // 2^62 as a hidden width needs 2 * 2^62 * 4 = 2^65 bytes for dense1.weights, more than 64 bits
    // can hold. It is also far above the width limit of 4096, yet the expected message is the one
    // about bytes, so the overflow has to be noticed before the width is judged.
    const std::string big = std::to_string(std::uint64_t(1) << 62);
    // Some traces through the ranges: moving dense1.biases to 4..8 overlaps dense1.weights and
    // leaves 8..12 unused; moving dense2.biases to 24..32 leaves 20..24 unused and runs past 28.
    // For the values, the bytes at 12 form 0x7fc00000, a NaN that opens dense2.weights, and those
    // at 24 form 0xff800000, negative infinity, the second of the two dense2.biases. The shapes
    // with a 0 agree with one another, so only the rule that h is at least 1 refuses them.
    const corrupt_case cases[] = {
        {std::string("\x02\0\0\0\0\0\0", 7), "shorter than the 8-byte header length"},
        // 0x07000000 = 117440512 and 0x01000001 = 16777217, above 16 MiB = 16777216.
        {std::string("\0\0\0\x07\0\0\0\0{}", 10), "the header length 117440512 is over 16 MiB"},
        {std::string("\x01\0\0\x01\0\0\0\0{}", 10), "the header length 16777217 is over 16 MiB"},
        {std::string("\x03\0\0\0\0\0\0\0{}", 10),
         "the header length 3 runs past the end of the file"},
        // A table, a picture or gzip data given for a model: named by what it starts like.
        {"x1,x2,kind\r\n1,2,a\n", "not a model file (it starts like text)"},
        {"<?xml version=\"1.0\"?>\n<svg/>", "not a model file (it starts like text)"},
        {"\tx\ty\n1\t2\n", "not a model file (it starts like text)"},
        {std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10),
         "not a model file (it starts like gzip data)"},
        // A NUL among printable bytes is no text: named by its length as before.
        // (0x7b000032782c3178: the bytes x 1 , x 2 0 0 { read backwards.)
        {std::string("x1,x2\0\0{}", 10), "the header length 8863084283429663096 is over 16 MiB"},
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
        // The second argument is the name the message quotes, which lets bytes in memory be tested
        // without a file.
        EXPECT_THAT([&] { io::decode_model(c.file, "table"); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq(std::string("load_model: 'table': ") + c.message)));
    }
    // The good header itself loads, with trailing spaces and the ranges in another order.
    json shuffled = good_header();
    // dense1.weights and dense2.biases both take 8 bytes, so trading their places still covers 0
    // to 28 exactly once. The loader must go by data_offsets and not by the order in which the
    // names come.
    shuffled["dense1.weights"]["data_offsets"] = {20, 28};
    shuffled["dense2.biases"]["data_offsets"] = {0, 8};
    // file_bytes counts the three spaces in the header length. Without that they would be read as
    // data, and the ranges would no longer cover it.
    const io::model m = io::decode_model(file_bytes(shuffled.dump() + "   ", good_data), "x");
    EXPECT_EQ(m.dense2.weights.cols, 2u);
}

// Two failures before any content is read: a path that does not exist, reported with the system's
// own error text, and a directory, refused for what it is.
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
    // SPIRAL_SAVED_MODEL must expand to the path of the stored file. The checks below are tied to
    // that one file: a newly trained replacement would need the same four metadata values, 16
    // hidden columns, and weights good enough for the 0.6 limit at the end.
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
            // Arm 1 at radius 0.5 gives 2.5 * (4 + 0.5 + 4) = 21.25 radians. The sum is worked out
            // in double and narrowed only when stored. With k = 1 and i = 1 the point is row 5, so
            // its coordinates go to elements 10 and 11.
            const double theta = 2.5 * (4 + radii[i] + 4.0 * static_cast<double>(k));
            points.data[(k * 4 + i) * 2] = static_cast<float>(radii[i] * std::cos(theta));
            points.data[(k * 4 + i) * 2 + 1] = static_cast<float>(radii[i] * std::sin(theta));
        }
    dense_layer<float> dense1 = layer_of(m.dense1), dense2 = layer_of(m.dense2);
    neural_networks::activation_relu<float> relu;
    neural_networks::activation_softmax<float> softmax;
    // The order is fixed: every stage reads the output member the stage before it has just filled,
    // so moving one of these calls up would feed it an output not yet computed.
    dense1.forward(points);
    relu.forward(dense1.output);
    dense2.forward(relu.output);
    softmax.forward(dense2.output);
    for (std::uint64_t row = 0; row < 12; ++row) {
        SCOPED_TRACE(row);
        const float* p = softmax.output.data.data() + row * 3;
        // p is the start of this row's 3 probabilities, and the distance from it to the largest is
        // the class. Rows were filled four to an arm, so row / 4 is the arm: rows 4 to 7 must give
        // class 1.
        const std::uint64_t best = std::max_element(p, p + 3) - p;
        EXPECT_EQ(best, row / 4);
        // A margin, not only a correct pick: with 3 classes the largest probability could win with
        // little more than a third, which would hide weights read slightly wrong.
        EXPECT_GT(p[best], 0.6f);
    }
}

// Format 1's new limits: every header byte is JSON, names are capped, widths are 4096 at most.
TEST(model_file, limits) {
    // One byte over the cap of 256. The name of exactly 256 bytes further down is accepted, so the
    // two together fix the limit.
    const std::string long_name(257, 'n');
    // The hidden width appears in three shapes, and all three are raised together; changing one
    // alone would be refused for shapes that do not fit. The data_offsets stay as they were, so
    // the width has to be judged before the spans are compared with the shapes.
    const std::string wide = R"([{"op": "add", "path": "/dense1.weights/shape", "value": [2, 4097]},
                                 {"op": "add", "path": "/dense1.biases/shape", "value": [4097]},
                                 {"op": "add", "path": "/dense2.weights/shape", "value": [4097, 2]}])";
    // Raises the class count, which only dense2's two shapes carry, so the limit is tested on the
    // output side as well as on the hidden one.
    const std::string many = R"([{"op": "add", "path": "/dense2.weights/shape", "value": [1, 4097]},
                                 {"op": "add", "path": "/dense2.biases/shape", "value": [4097]}])";
    // The NUL cases place the byte once after the closing brace and once inside a key, and both
    // are counted in the header length. The two long names are a metadata key and a tensor name:
    // the cap holds for both, and it answers before the tensor is called unexpected.
    const corrupt_case cases[] = {
        // The parser alone would stop at the NUL and accept the rest.
        {file_bytes(good_header().dump() + std::string("\0junk", 5), good_data),
         "the header holds a NUL byte"},
        {file_bytes(R"({"a": ")" + std::string("\0", 1) + R"("})", ""),
         "the header holds a NUL byte"},
        {file_bytes("\xef\xbb\xbf" + good_header().dump(), good_data),
         "the header starts with a byte-order mark"},
        {patched(("[{\"op\": \"add\", \"path\": \"/__metadata__/" + long_name +
                  "\", \"value\": \"1\"}]")
                     .c_str()),
         "the header holds a name over 256 bytes"},
        {patched(("[{\"op\": \"copy\", \"from\": \"/dense2.biases\", \"path\": \"/" + long_name +
                  "\"}]")
                     .c_str()),
         "the header holds a name over 256 bytes"},
        {patched(wide.c_str()), "the width 4097 is over 4096"},
        {patched(many.c_str()), "the width 4097 is over 4096"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { io::decode_model(c.file, "table"); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq(std::string("load_model: 'table': ") + c.message)));
    }
    // JSON whitespace after the object is consumed by the parser, so it stays allowed; a name
    // of exactly 256 bytes and the widest layers load.
    EXPECT_NO_THROW(
        io::decode_model(file_bytes(good_header().dump() + " \n\t\r ", good_data), "x"));
    json named = good_header();
    named["__metadata__"][std::string(256, 'n')] = "1";
    // Three entries: the good header's format and version, and the added name. Unlike
    // encode_model, the decoder adds none of its own, so activation and output do not appear here.
    EXPECT_EQ(io::decode_model(file_bytes(named.dump(), good_data), "x").metadata.size(), 3u);
    io::dense_tensors a, b;
    // The hidden width sits exactly on the limit, with as many biases as columns and as many rows
    // in the next layer. Going through the writer and then the loader shows that both let 4096
    // through.
    a.weights = utils::Matrix<float>(2, 4096);
    a.biases.resize(4096);
    b.weights = utils::Matrix<float>(4096, 1);
    b.biases.resize(1);
    EXPECT_EQ(io::decode_model(io::encode_model(a, b, {}), "x").dense1.weights.cols, 4096u);

    // The writer refuses what the loader would.
    b.weights = utils::Matrix<float>(4096, 4097);
    // Resized along with the weights, so the layers still fit each other and the width of 4097 is
    // the only thing left to refuse.
    b.biases.resize(4097);
    EXPECT_THAT([&] { io::encode_model(a, b, {}); },
                testing::ThrowsMessage<std::invalid_argument>(
                    testing::StrEq("encode_model: the width 4097 is over 4096")));
    auto [c, d] = small_layers();
    EXPECT_THAT(
        [&] {
            // The same 257-byte name the loader turned down in a header, now given to the writer
            // as a key with good layers.
            io::encode_model(c, d, {{long_name, "1"}});
        },
        testing::ThrowsMessage<std::invalid_argument>(
            testing::StrEq("encode_model: a metadata key is over 256 bytes")));
}

namespace {

// A format-2 network for each output stage: 2 features -> dense 2 x 3, relu, dropout 0.1, dense 3 x
// (2 classes for softmax, else 1), and a sigmoid for the binary cross-entropy. The values are exact
// in float and include -0 and a subnormal, so every bit can be compared.
io::network_model small_network(io::output_kind output = io::output_kind::softmax_crossentropy) {
    // Softmax needs one output per class, so 2 here, while the other outputs take a single column.
    // The width decides the shape of the second dense layer and the number of its weights and
    // biases, which all have to change together.
    const bool softmax = output == io::output_kind::softmax_crossentropy;
    const std::uint64_t width = softmax ? 2 : 1;
    io::network_model m;
    // The fields are kind, inputs, neurons and rate. Dropout names its two zero widths only to
    // reach the rate; widths belong to dense layers alone.
    m.layers = {{io::layer_kind::dense, 2, 3},
                {io::layer_kind::relu},
                {io::layer_kind::dropout, 0, 0, 0.1f},
                {io::layer_kind::dense, 3, width}};
    // The binary cross-entropy takes a sigmoid's probabilities.
    if (output == io::output_kind::sigmoid_binary_crossentropy)
        m.layers.push_back({io::layer_kind::sigmoid});
    io::dense_tensors a, b;
    a.weights = utils::Matrix<float>(2, 3);
    a.weights.data = {0.5f, -1.5f, 2.5f, -0.0f, 1e-40f, 3};
    a.biases.data = {0.25f, 0, -0.75f};
    b.weights = utils::Matrix<float>(3, width);
    b.weights.data =
        softmax ? std::vector<float>{1, -1, 2, -2, 3, -3} : std::vector<float>{1, -2, 3};
    b.biases.data = softmax ? std::vector<float>{0.125f, -0.0f} : std::vector<float>{0.125f};
    // dense holds the dense layers only, in order, so its index differs from the one in layers:
    // dense[1] carries the values of layers[3]. Tests that spoil a network rely on this
    // difference.
    m.dense = {a, b};
    m.output = output;
    // Taken from the output so that the two agree; the loader refuses a pair such as linear-mse
    // with classify.
    m.task = io::task_of(output);
    m.features = {"x", "y"};
    m.target = "label";
    // The names hold two-byte and four-byte UTF-8 sequences, quotes and a comma, so that a list
    // joined by hand or escaped carelessly would not read back.
    if (softmax) m.classes = {"caf\xc3\xa9", "\"quoted\", and comma \xf0\x9f\x99\x82"};
    // The binary output has a single column but still needs two class names, one for each side of
    // the decision. The regression outputs leave classes empty.
    if (output == io::output_kind::sigmoid_binary_crossentropy) m.classes = {"no", "yes"};
    // One mean and one scale for each feature. A scale has to be a normal float above 0, because
    // the inputs are divided by it.
    m.mean.data = {0.5f, -1};
    m.scale.data = {2, 0.25f};
    m.metadata = {{"seed", "7"}, {"optimizer", "adam"}};
    return m;
}

// Comparing sizes first keeps memcmp within both vectors, as && stops there when they differ.
// Comparing bytes tells -0 from +0 and would match a NaN with the same bits, neither of which ==
// on floats does.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), 4 * a.size()) == 0;
}

// Needs at least 8 bytes, which anything the encoders return has. The result is the padded length,
// so the data begins at 8 plus this value.
std::uint64_t header_length(const std::string& bytes) {
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    return length;
}

}  // namespace

// Format 2 written and read back, for each output stage: every field and every bit.
TEST(model_file, network) {
    for (const io::output_kind output : io::output_kinds) {
        SCOPED_TRACE(io::name_of(output));
        const io::network_model sent = small_network(output);
        const std::string bytes = io::encode_model_v2(sent);
        const io::any_model any = io::decode_any_model(bytes, "x");
        // Index 1 of the variant is the format-2 network, index 0 the format-1 model. The
        // assertion comes first because std::get throws when the other one is held.
        ASSERT_EQ(any.index(), 1u);
        const auto& got = std::get<io::network_model>(any);
        ASSERT_EQ(got.layers.size(), sent.layers.size());
        for (std::size_t i = 0; i < sent.layers.size(); ++i) {
            EXPECT_EQ(got.layers[i].kind, sent.layers[i].kind);
            EXPECT_EQ(got.layers[i].inputs, sent.layers[i].inputs);
            EXPECT_EQ(got.layers[i].neurons, sent.layers[i].neurons);
            // The rate travels as text in the layer list, yet exact equality is right: the
            // shortest text of a float reads back to that same float.
            EXPECT_EQ(got.layers[i].rate, sent.layers[i].rate);
        }
        ASSERT_EQ(got.dense.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(got.dense[k].weights.rows, sent.dense[k].weights.rows);
            EXPECT_EQ(got.dense[k].weights.cols, sent.dense[k].weights.cols);
            EXPECT_TRUE(same_bits(got.dense[k].weights.data, sent.dense[k].weights.data));
            EXPECT_TRUE(same_bits(got.dense[k].biases.data, sent.dense[k].biases.data));
        }
        EXPECT_EQ(got.output, sent.output);
        EXPECT_EQ(got.task, sent.task);
        EXPECT_EQ(got.features, sent.features);
        EXPECT_EQ(got.target, sent.target);
        EXPECT_EQ(got.classes, sent.classes);
        EXPECT_TRUE(same_bits(got.mean.data, sent.mean.data));
        EXPECT_TRUE(same_bits(got.scale.data, sent.scale.data));
        EXPECT_EQ(got.metadata, sent.metadata);
        // Encoding the decoded network again must give the same file, which also catches a
        // difference in something the checks above do not name.
        EXPECT_EQ(io::encode_model_v2(got), bytes);
    }

    // The layout: metadata strings, input.mean and input.scale first, then the dense layers
    // named by their position in the layer text: 2 + 2 + 6 + 3 + 6 + 2 floats = 84 bytes.
    const std::string bytes = io::encode_model_v2(small_network());
    const std::uint64_t length = header_length(bytes);
    EXPECT_EQ(length % 8, 0u);
    EXPECT_EQ(bytes.size(), 8 + length + 84);
    const json header = json::parse(bytes.substr(8, length));
    EXPECT_EQ(header["__metadata__"],
              json({{"format", "spiral-mlp"},
                    {"version", "2"},
                    {"layers", "dense 2 3,relu,dropout 0.1,dense 3 2"},
                    {"output", "softmax-crossentropy"},
                    {"task", "classify"},
                    {"features", R"(["x","y"])"},
                    {"target", "label"},
                    {"classes", "[\"caf\xc3\xa9\",\"\\\"quoted\\\", and comma \xf0\x9f\x99\x82\"]"},
                    {"seed", "7"},
                    {"optimizer", "adam"}}));
    // The running sum: 8 bytes of mean, 8 of scale, 2 * 3 * 4 = 24 for the first weights (16 to
    // 40), 12 for their biases (to 52), 24 and 8 for the second layer. The number jumps from 0 to
    // 3 because relu and dropout stand at positions 1 and 2 and have no tensors.
    const std::pair<const char*, const char*> entries[] = {
        {"input.mean", R"({"dtype": "F32", "shape": [2], "data_offsets": [0, 8]})"},
        {"input.scale", R"({"dtype": "F32", "shape": [2], "data_offsets": [8, 16]})"},
        {"layers.0.weights", R"({"dtype": "F32", "shape": [2, 3], "data_offsets": [16, 40]})"},
        {"layers.0.biases", R"({"dtype": "F32", "shape": [3], "data_offsets": [40, 52]})"},
        {"layers.3.weights", R"({"dtype": "F32", "shape": [3, 2], "data_offsets": [52, 76]})"},
        {"layers.3.biases", R"({"dtype": "F32", "shape": [2], "data_offsets": [76, 84]})"},
    };
    // Six tensors and __metadata__. Without this count an extra tensor would pass unseen, since
    // the loop only looks up the names it knows.
    EXPECT_EQ(header.size(), 7u);
    for (const auto& [name, entry] : entries) EXPECT_EQ(header[name], json::parse(entry)) << name;
    // 0.5f is 0x3f000000, the first mean.
    EXPECT_EQ(bytes.substr(8 + length, 4), std::string("\0\0\0\x3f", 4));
}

// small_network with a text column: x, then colour one-hot over {blue, red} (the layers take 3
// inputs), and gaps filled with the median.
io::network_model categorical_network() {
    // Going from 2 to 3 inputs touches everything sized by the features: the first layer's inputs,
    // the rows of its weights, the names, mean, scale and fill. Leaving one at 2 would get the
    // network refused before the optional parts are tested.
    io::network_model m = small_network();
    m.layers[0].inputs = 3;
    m.dense[0].weights = utils::Matrix<float>(3, 3);
    m.dense[0].weights.data = {0.5f, -1.5f, 2.5f, -0.0f, 1e-40f, 3, 1, 2, 4};
    // columns and categories run in parallel, with an empty list marking a plain number. features
    // must then be exactly what the two expand to: x as it is, and colour once for each category.
    m.columns = {"x", "colour"};
    m.categories = {{}, {"blue", "red"}};
    m.features = {"x", "colour=blue", "colour=red"};
    m.mean.data = {0.5f, 0.25f, 0.75f};
    m.scale.data = {2, 0.5f, 0.5f};
    m.missing = "median";
    // One fill for every encoded feature and not for every column: 1.5 for x and 0 for both colour
    // inputs, which leaves a gap in colour as no category at all.
    m.fill.data = {1.5f, 0, 0};
    return m;
}

// The optional parts written and read back: the columns and categories as metadata, the fill
// as the tensor after the scale.
TEST(model_file, encoding) {
    const io::network_model sent = categorical_network();
    const std::string bytes = io::encode_model_v2(sent);
    const json header = json::parse(bytes.substr(8, header_length(bytes)));
    EXPECT_EQ(header["__metadata__"]["columns"], R"(["x","colour"])");
    // Only columns that have categories get an entry, so x is absent here. The reader has to
    // rebuild its empty list from columns, which the comparison of categories below confirms.
    EXPECT_EQ(header["__metadata__"]["categories"], R"({"colour":["blue","red"]})");
    EXPECT_EQ(header["__metadata__"]["missing"], "median");
    // mean 3 + scale 3 floats, then the fill: bytes 24 to 36, before the layers.
    EXPECT_EQ(header["input.fill"], json::parse(R"({"dtype": "F32", "shape": [3],
                                                   "data_offsets": [24, 36]})"));
    const auto got = std::get<io::network_model>(io::decode_any_model(bytes, "x"));
    EXPECT_EQ(got.columns, sent.columns);
    EXPECT_EQ(got.categories, sent.categories);
    EXPECT_EQ(got.missing, "median");
    EXPECT_TRUE(same_bits(got.fill.data, sent.fill.data));
    EXPECT_EQ(got.metadata, sent.metadata);
    EXPECT_EQ(io::encode_model_v2(got), bytes);
    // A column with an empty list keeps its name; a column with categories is replaced on the spot
    // by name=category for each one, so 3 columns become 4 names.
    EXPECT_EQ(io::encoded_names({"a", "b", "c"}, {{}, {"1", "2"}, {}}),
              (std::vector<std::string>{"a", "b=1", "b=2", "c"}));
}

namespace {

// The categorical file with one metadata string set (or removed, for "").
std::string categorical_with(const std::string& key, const std::string& value) {
    // Encodes a good file, changes one string and writes the header out again with a new length,
    // while the data bytes stay as they were. The value is the text inside the metadata string, so
    // lists and objects are passed as JSON source; that is also how a repeated key can be given,
    // which a json object could not hold.
    const std::string bytes = io::encode_model_v2(categorical_network());
    const std::uint64_t length = header_length(bytes);
    json header = json::parse(bytes.substr(8, length));
    if (value.empty())
        header["__metadata__"].erase(key);
    else
        header["__metadata__"][key] = value;
    return file_bytes(header.dump(), bytes.substr(8 + length));
}

}  // namespace

// The optional parts read as hostile input: their shape, caps and agreement with the layers.
TEST(model_file, corruptencoding) {
    // One name over the limit of 4096. The names are not in byte order either, since k10 sorts
    // before k9, so the expected message also shows that the count is checked before the order.
    json many = json::array();
    for (int i = 0; i < 4097; ++i) many.push_back("k" + std::to_string(i));
    const std::string long_name(257, 'n');
    // The input counts follow the columns: x gives 1 and colour one per category, so blue, green,
    // red makes 1 + 3 = 4 against the 3 the layer takes. With blue and violet the count is right,
    // and only the comparison with the stored feature names finds the fault. Taking out missing
    // leaves input.fill in the file as a tensor nothing asks for.
    const corrupt_case cases[] = {
        {categorical_with("categories", ""),
         "the metadata has one of 'columns' and 'categories' without the other"},
        {categorical_with("columns", "[]"), "the columns are none"},
        {categorical_with("columns", R"(["x", 1])"), "the columns are not a JSON list of names"},
        {categorical_with("categories", R"(["blue"])"),
         "the categories are not a JSON object of lists of names"},
        {categorical_with("categories", R"({"colour": "blue"})"),
         "the categories are not a JSON object of lists of names"},
        {categorical_with("categories", R"({"colour": [["blue"]]})"),
         "the categories are not a JSON object of lists of names"},
        {categorical_with("categories", R"({"colour": []})"),
         "the categories of a column are none"},
        {categorical_with("categories", R"({"colour": ["blue"], "colour": ["red"]})"),
         "the categories name a column twice"},
        {categorical_with("categories", R"({"shade": ["blue", "red"]})"),
         "the categories name a column that is not among the columns"},
        {categorical_with("categories", R"({"colour": [")" + long_name + "\"]}"),
         "the categories hold a name over 256 bytes"},
        {categorical_with("categories", json{{"colour", many}}.dump()),
         "the categories are more than 4096"},
        {categorical_with("categories", R"({"colour": ["red", "blue"]})"),
         "the categories of a column are not in byte order, each once"},
        {categorical_with("categories", R"({"colour": ["blue", "blue"]})"),
         "the categories of a column are not in byte order, each once"},
        // One category more or less than the first dense layer takes.
        {categorical_with("categories", R"({"colour": ["blue", "green", "red"]})"),
         "the columns and their categories give 4 inputs, the first dense layer takes 3"},
        {categorical_with("categories", R"({"x": ["0", "1"], "colour": ["blue", "red"]})"),
         "the columns and their categories give 4 inputs, the first dense layer takes 3"},
        {categorical_with("columns", R"(["x", "colour", "colour"])"), "a column is named twice"},
        {categorical_with("categories", R"({"colour": ["blue", "violet"]})"),
         "the features are not the columns with their categories"},
        {categorical_with("missing", "mode"), "the missing fill is not mean, median or zero"},
        {categorical_with("missing", ""), "unexpected tensor 'input.fill'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { io::decode_any_model(c.file, "table"); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq(std::string("load_model: 'table': ") + c.message)));
    }
}

// Every layer text the writer can print reads back to itself.
TEST(model_file, layertext) {
    // The third text does not have to make a usable network: it ends in dropout, which the softmax
    // output would refuse. Parsing looks at the list itself, and its fit with the output is judged
    // separately.
    const char* const texts[] = {
        "dense 1 1",
        "dense 4096 4096",
        "relu,sigmoid,softmax,linear,dense 7 3,dropout 0,dropout 0.999,dropout 5e-07",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::vector<io::layer_spec> layers;
        EXPECT_EQ(io::parse_layer_text(text, layers), "");
        // Printing what was parsed must give the same characters, so the parser cannot quietly
        // round a rate or change a width. 0.999 and 5e-07 test the rate near both ends of its
        // range.
        EXPECT_EQ(io::layer_text(layers), text);
    }
}

namespace {

// The good format-2 file's header and data (of small_network(output)).
json network_header(io::output_kind output = io::output_kind::softmax_crossentropy) {
    // Header and data come from separate calls that each encode the same network. They fit
    // together because encoding is repeatable and small_network depends on nothing but output; the
    // same output must be passed to both.
    const std::string bytes = io::encode_model_v2(small_network(output));
    return json::parse(bytes.substr(8, header_length(bytes)));
}
std::string network_data(io::output_kind output = io::output_kind::softmax_crossentropy) {
    const std::string bytes = io::encode_model_v2(small_network(output));
    return bytes.substr(8 + header_length(bytes));
}

// The good format-2 file with its header patched, or one metadata string set, and other data.
std::string network_patched(const std::string& patch, std::string data = network_data()) {
    // As in patched, the length is taken from the changed header. The default data is encoded anew
    // for each call, so no case can disturb another.
    return file_bytes(network_header().patch(json::parse(patch)).dump(), data);
}
std::string network_with(const std::string& key, const std::string& value,
                         io::output_kind output = io::output_kind::softmax_crossentropy) {
    json header = network_header(output);
    // An empty value is stored as an empty string here, whereas categorical_with removes the key.
    // The cases with empty layers and classes depend on that.
    header["__metadata__"][key] = value;
    return file_bytes(header.dump(), network_data(output));
}
std::string network_data_with(std::size_t offset, const char (&bytes)[5]) {
    return network_data().replace(offset, 4, bytes, 4);
}
// The good file with `keys` metadata keys more, k0, k1, ...
std::string network_with_keys(int keys) {
    // The good header already has 10 metadata keys, so asking for 4096 more goes past the cap of
    // 4096 by itself. The values are empty to keep the header small and far from its own size
    // limit.
    json header = network_header();
    for (int k = 0; k < keys; ++k) header["__metadata__"]["k" + std::to_string(k)] = "";
    return file_bytes(header.dump(), network_data());
}

}  // namespace

// Every way a format-2 file can be wrong, each with its message. The data is mean (0..8),
// scale (8..16), layers.0 (16..52), layers.3 (52..84).
TEST(model_file, corruptnetwork) {
    // One dense layer and 256 relu make 257, one over the cap on layers.
    std::string relus = "dense 2 3";
    for (int i = 0; i < 256; ++i) relus += ",relu";
    // 2 x 4096, then 17 of 4096 x 4096: 17 * 16781312 + 12288 = 285,294,592 parameters, and
    // one layer more passes the cap.
    std::string widest = "dense 2 4096";
    // The loop appends 18 square layers of 16,781,312 parameters each. After 17 the total is still
    // below 300,000,000; the 18th brings it to 302,075,904. Every width is allowed and the chain
    // fits, so the sum is the only fault.
    for (int i = 0; i < 18; ++i) widest += ",dense 4096 4096";
    // The file already has 6 tensors, so 1024 more exceed the cap. The added entries are the
    // number 0 and not tensor objects, which means the count has to stop the file before any entry
    // is looked at.
    json extra_tensors = json::array();
    for (int i = 0; i < 1024; ++i)
        extra_tensors.push_back({{"op", "add"}, {"path", "/t" + std::to_string(i)}, {"value", 0}});
    json names = json::array();
    for (int i = 0; i < 4097; ++i) names.push_back("f");
    const std::string long_name(257, 'n');
    // Offsets traced: 4 is the second mean, 8 and 12 the two scales, 56 the second weight of layer
    // 3. The scales tried are +0, -0 (0x80000000) and -1 (0xbf800000), none of them above 0, and
    // then a subnormal, which is above 0 but refused as not normal. A layers.0.weights shape of
    // [3, 2] needs the same 24 bytes as [2, 3], so no span check could notice it; the shape is
    // compared with the layer text.
    const corrupt_case cases[] = {
        {network_with("version", "3"), "the version is not 1 or 2"},
        {network_patched(R"([{"op": "remove", "path": "/__metadata__/version"}])"),
         "the version is not 1 or 2"},
        {network_patched(R"([{"op": "remove", "path": "/__metadata__/layers"}])"),
         "the metadata has no 'layers'"},
        {network_patched(R"([{"op": "remove", "path": "/__metadata__/classes"}])"),
         "the metadata has no 'classes'"},
        {network_with(long_name, "1"), "the header holds a name over 256 bytes"},
        // The layer text: spelled as the writer spells it, then its values, then its chain.
        {network_with("layers", ""),
         "layer 0 is not dense I N, relu, sigmoid, tanh, softmax, linear or dropout R"},
        {network_with("layers", "dense 2 3,relux"),
         "layer 1 is not dense I N, relu, sigmoid, tanh, softmax, linear or dropout R"},
        {network_with("layers", "dense 2 03,relu"),
         "layer 0 is not dense I N, relu, sigmoid, tanh, softmax, linear or dropout R"},
        {network_with("layers", "dense 2 3 ,relu"),
         "layer 0 is not dense I N, relu, sigmoid, tanh, softmax, linear or dropout R"},
        {network_with("layers", "dense 2 3,,dense 3 2"),
         "layer 1 is not dense I N, relu, sigmoid, tanh, softmax, linear or dropout R"},
        {network_with("layers", "dense 2 3,dropout 0.10,dense 3 2"),
         "layer 1 is not dense I N, relu, sigmoid, tanh, softmax, linear or dropout R"},
        {network_with("layers", "dense 2 3,dropout 1e-1,dense 3 2"),
         "layer 1 is not dense I N, relu, sigmoid, tanh, softmax, linear or dropout R"},
        {network_with("layers", "dense 2 3,relu 1,dense 3 2"),
         "layer 1 is not dense I N, relu, sigmoid, tanh, softmax, linear or dropout R"},
        {network_with("layers", "dense -2 3"),
         "layer 0 is not dense I N, relu, sigmoid, tanh, softmax, linear or dropout R"},
        {network_with("layers", relus), "the layer text has more than 256 layers"},
        {network_with("layers", "dense 2 3,dropout 1,dense 3 2"),
         "layer 1 has a dropout rate outside [0, 1)"},
        {network_with("layers", "dense 2 3,dropout -0.5,dense 3 2"),
         "layer 1 has a dropout rate outside [0, 1)"},
        {network_with("layers", "dense 2 3,dropout nan,dense 3 2"),
         "layer 1 has a dropout rate outside [0, 1)"},
        {network_with("layers", "dense 2 0,dense 0 2"), "layer 0 has a width outside 1 to 4096"},
        {network_with("layers", "dense 2 4097,dense 4097 2"),
         "layer 0 has a width outside 1 to 4096"},
        {network_with("layers", "dense 2 3,relu,dense 4 2"),
         "layer 2 takes 4 inputs, the layers before it give 3"},
        {network_with("layers", "relu,sigmoid"), "the layer text has no dense layer"},
        {network_with("layers", widest), "the layers hold more than 300,000,000 parameters"},
        // The output, the task and the names.
        {network_with("output", "softmax"),
         "the output is not softmax-crossentropy, sigmoid-binary-crossentropy, linear-mse or "
         "linear-mae"},
        {network_with("task", "cluster"), "the task is not classify or regress"},
        {network_with("output", "linear-mse"),
         "the output linear-mse is not one for the task classify"},
        {network_with("output", "sigmoid-binary-crossentropy"),
         "the output sigmoid-binary-crossentropy needs a width of 1, the layers give 2"},
        {network_with("layers", "dense 2 3,relu,dropout 0.1,dense 3 2,softmax"),
         "the output softmax-crossentropy needs the layers to end with dense, not softmax"},
        {network_with("layers", "dense 2 3,relu,dense 3 2,dropout 0.1"),
         "the output softmax-crossentropy needs the layers to end with dense, not dropout"},
        // A binary model's file with its sigmoid taken out: raw scores, not probabilities.
        {network_with("layers", "dense 2 3,relu,dropout 0.1,dense 3 1",
                      io::output_kind::sigmoid_binary_crossentropy),
         "the output sigmoid-binary-crossentropy needs the layers to end with sigmoid, not dense"},
        {network_with("classes", R"(["a"])"), "the output needs 2 class names, not 1"},
        {network_with("classes", R"("a")"), "the classes are not a JSON list of names"},
        {network_with("classes", R"(["a", 1])"), "the classes are not a JSON list of names"},
        {network_with("classes", R"([["a"], "b"])"), "the classes are not a JSON list of names"},
        {network_with("classes", R"({"a": "b"})"), "the classes are not a JSON list of names"},
        {network_with("classes", R"(["a", "b"] x)"), "the classes are not a JSON list of names"},
        {network_with("classes", ""), "the classes are not a JSON list of names"},
        {network_with("features", R"(["x", ")" + long_name + "\"]"),
         "the features hold a name over 256 bytes"},
        {network_with("features", names.dump()), "the features hold more than 4096 names"},
        {network_with("features", R"(["x", "y", "z"])"),
         "the first dense layer takes 2 inputs, not 3 features"},
        {network_with("target", long_name), "the target is over 256 bytes"},
        {network_with("classes", R"(["y\u0000z", "b"])"),
         "the classes hold a name with a NUL byte"},
        {network_with("features", R"(["x", "\u0000"])"),
         "the features hold a name with a NUL byte"},
        {network_with("target", std::string("a\0", 2)), "the target holds a NUL byte"},
        // The header's keys and entries are counted as it is parsed.
        {network_with_keys(4096), "the header holds more than 4096 keys"},
        {network_patched(extra_tensors.dump()), "the header holds more than 1024 tensors"},
        // The tensors the layers need, and no other.
        {network_patched(
             R"([{"op": "copy", "from": "/layers.0.biases", "path": "/layers.1.weights"}])"),
         "unexpected tensor 'layers.1.weights'"},
        {network_patched(R"([{"op": "remove", "path": "/input.scale"}])"),
         "no tensor 'input.scale'"},
        {network_patched(R"([{"op": "remove", "path": "/layers.3.biases"}])"),
         "no tensor 'layers.3.biases'"},
        {network_patched(R"([{"op": "add", "path": "/layers.0.weights/dtype", "value": "F16"}])"),
         "tensor 'layers.0.weights' is not F32"},
        {network_patched(R"([{"op": "add", "path": "/layers.0.weights/shape", "value": [3, 2]}])"),
         "the shape of 'layers.0.weights' is not [2, 3]"},
        {network_patched(R"([{"op": "add", "path": "/input.mean/shape", "value": [2, 1]}])"),
         "the shape of 'input.mean' is not [2]"},
        {network_patched(
             R"([{"op": "add", "path": "/input.mean/data_offsets", "value": [0, 12]}])"),
         "the data_offsets of 'input.mean' span 12 bytes, its shape needs 8"},
        {network_patched(
             R"([{"op": "add", "path": "/layers.0.biases/data_offsets", "value": [36, 48]}])"),
         "the data_offsets do not cover the 84 data bytes exactly once"},
        {network_patched("[]", network_data() + '\0'),
         "the data_offsets do not cover the 85 data bytes exactly once"},
        {network_patched("[]", network_data_with(56, "\0\0\xc0\x7f")),
         "tensor 'layers.3.weights' holds a value that is not finite"},
        {network_patched("[]", network_data_with(4, "\0\0\x80\x7f")),
         "tensor 'input.mean' holds a value that is not finite"},
        {network_patched("[]", network_data_with(8, "\0\0\0\0")),
         "tensor 'input.scale' holds a value that is not above 0"},
        {network_patched("[]", network_data_with(12, "\0\0\0\x80")),
         "tensor 'input.scale' holds a value that is not above 0"},
        {network_patched("[]", network_data_with(12, "\0\0\x80\xbf")),
         "tensor 'input.scale' holds a value that is not above 0"},
        // 1e-45, the least subnormal: every input divided by it is infinite.
        {network_patched("[]", network_data_with(12, "\x01\0\0\0")),
         "tensor 'input.scale' holds a value that is not a normal float"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // decode_any_model also reports through the load_model prefix, so the expected texts are
        // built the same way as for format 1.
        EXPECT_THAT([&] { io::decode_any_model(c.file, "table"); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq(std::string("load_model: 'table': ") + c.message)));
    }
    // The format-1 loader refuses the good format-2 file by its version.
    EXPECT_THAT([&] { io::decode_model(io::encode_model_v2(small_network()), "table"); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("load_model: 'table': the version is not 1")));
}

// What the format-2 writer refuses, each with its message; the description's own faults come
// with the loader's wording.
TEST(model_file, refusednetworks) {
    struct refused_case {
        // Changes a good network in place; as the cases below show, it may also assign a whole new
        // network when the fault needs another output stage.
        std::function<void(io::network_model&)> spoil;
        const char* message;
    };
    // The UTF-8 cases near the end differ in kind: ff never occurs in UTF-8, c0 80 is an overlong
    // form of NUL, ed a0 80 encodes the surrogate U+D800, f4 90 80 80 lies past U+10FFFF, and e2
    // 82 is a three-byte sequence cut short. They are spread over features, classes, target and
    // metadata, so checking only one of these fields is not enough.
    const refused_case cases[] = {
        {[](auto& m) { m.layers.clear(); }, "the layer text has no dense layer"},
        {[](auto& m) { m.layers[1].kind = static_cast<io::layer_kind>(99); },
         "layer 1 is not dense I N, relu, sigmoid, tanh, softmax, linear or dropout R"},
        {[](auto& m) { m.layers[2].rate = 1; }, "layer 2 has a dropout rate outside [0, 1)"},
        {[](auto& m) { m.features.push_back("z"); },
         "the first dense layer takes 2 inputs, not 3 features"},
        {[](auto& m) { m.dense.pop_back(); }, "the dense layers do not fit the layer text"},
        {[](auto& m) { m.dense.push_back(m.dense[0]); },
         "the dense layers do not fit the layer text"},
        {[](auto& m) { m.dense[1].biases.data.pop_back(); },
         "the dense layers do not fit the layer text"},
        {[](auto& m) { m.scale.data.pop_back(); },
         "the mean and the scale do not hold one value per feature"},
        {[](auto& m) { m.dense[1].weights.data[2] = std::numeric_limits<float>::quiet_NaN(); },
         "a value is not finite"},
        {[](auto& m) { m.mean.data[0] = std::numeric_limits<float>::infinity(); },
         "a value is not finite"},
        {[](auto& m) { m.scale.data[1] = -0.0f; }, "a scale is not above 0"},
        {[](auto& m) { m.scale.data[1] = 1e-45f; }, "a scale is not a normal float"},
        {[](auto& m) { m.classes[1] = std::string("y\0z", 3); },
         "the classes hold a name with a NUL byte"},
        {[](auto& m) { m = small_network(io::output_kind::sigmoid_binary_crossentropy);
                       // Drops the sigmoid that small_network adds for this output, which leaves a
                       // dense layer of width 1 at the end. The width is right, so only the rule
                       // about the last layer can refuse it.
                       m.layers.pop_back(); },
         "the output sigmoid-binary-crossentropy needs the layers to end with sigmoid, not dense"},
        {[](auto& m) { m = small_network(io::output_kind::linear_mse);
                       // The relu goes after the last dense layer and keeps the width of 1, so
                       // again only the kind of the last layer is at fault.
                       m.layers.push_back({io::layer_kind::relu}); },
         "the output linear-mse needs the layers to end with dense or linear, not relu"},
        {[](auto& m) { m.metadata["layers"] = "x"; }, "the metadata key 'layers' is the writer's"},
        {[](auto& m) { m.metadata["categories"] = "{}"; },
         "the metadata key 'categories' is the writer's"},
        {[](auto& m) { m.columns = {"x", "y"}; }, "the columns do not have one category list each"},
        {[](auto& m) {
             // One column with two categories expands to x=a and x=b. That is the 2 inputs the
             // layer takes, so the count passes and the names x and y in features give it away.
             m.columns = {"x"};
             m.categories = {{"a", "b"}};
         },
         "the features are not the columns with their categories"},
        {[](auto& m) { m.missing = "mean"; }, "the fill does not hold one value per feature"},
        {[](auto& m) {
             m.missing = "zero";
             // Two values for two features, so the length is right and the infinity is what gets
             // refused: the fill is held to the same rule as the weights.
             m.fill.data = {0, std::numeric_limits<float>::infinity()};
         },
         "a value is not finite"},
        {[](auto& m) {
             m.columns = {"x", "y"};
             m.categories = {{}, {}};
             m.features = {"x", "y"};
             // Changed after features was set, so the features still say y. The mismatch is
             // reported and not the bad UTF-8, which places the comparison of names before the
             // check of the text.
             m.columns[1] = "\xff";
         },
         "the features are not the columns with their categories"},
        {[](auto& m) { m.metadata[std::string(257, 'k')] = "x"; },
         "a metadata key is over 256 bytes"},
        {[](auto& m) { m.features[0] = "\xff"; }, "a name or a metadata text is not valid UTF-8"},
        {[](auto& m) { m.classes[0] = "\xc0\x80"; },
         "a name or a metadata text is not valid UTF-8"},
        {[](auto& m) { m.target = "\xed\xa0\x80"; },
         "a name or a metadata text is not valid UTF-8"},
        {[](auto& m) { m.metadata["note"] = "\xf4\x90\x80\x80"; },
         "a name or a metadata text is not valid UTF-8"},
        {[](auto& m) { m.metadata["note"] = "\xe2\x82"; },
         "a name or a metadata text is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A new network for each case, for the same reason as with the format-1 layers: spoil
        // leaves its changes behind.
        io::network_model m = small_network();
        c.spoil(m);
        EXPECT_THAT([&] { io::encode_model_v2(m); },
                    testing::ThrowsMessage<std::invalid_argument>(
                        testing::StrEq(std::string("encode_model_v2: ") + c.message)));
    }
}

namespace {

// A file in the test's temporary folder, removed when it goes; the process id keeps the two
// runs of each test (one thread and the default) apart.
struct temporary_file {
    std::string path;
    explicit temporary_file(const std::string& name, const std::string& bytes = "")
        : path(testing::TempDir() + "model_file_test_" + std::to_string(getpid()) + "_" + name) {
        // The stream is a temporary, destroyed at the end of this statement, so the bytes are
        // flushed and the file is closed before the constructor returns. Binary mode keeps the
        // contents exactly as given.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Runs when a failed ASSERT leaves the test early too, so the large files below do not stay in
    // the temporary folder.
    ~temporary_file() { std::remove(path.c_str()); }
};

}  // namespace

// From a file, the loader reads the length, the header and then only what the header
// promises once it matches the file's size: no allocation of 1 MiB or more happens before
// these faults, whatever the file's size or the header's claims.
TEST(model_file, filesize) {
    auto [a, b] = small_layers();
    const std::string good = io::encode_model(a, b, {});
    const std::uint64_t length = header_length(good);

    temporary_file sparse("sparse", good);
    // Makes the good file 50 GiB long without writing the rest, so it takes hardly any disk space.
    // The cast comes before the shift because 50 << 30 does not fit a 32-bit int. A loader that
    // read the whole file first would need those 50 GiB; this one must stop at the ranges.
    ASSERT_EQ(truncate(sparse.path.c_str(), std::int64_t(50) << 30), 0);
    // The claimed 15 MiB stays under the 16 MiB cap, so that check lets it through; the file is
    // only 16 bytes long, and comparing the length with the file's size is what has to refuse it
    // before a buffer is made.
    temporary_file long_header("long_header", std::string("\0\0\xf0\0\0\0\0\0{}      ", 16));
    // A consistent header for 2 -> 4096 -> 4096. The ends add up as 2 * 4096 * 4 = 32768, + 16384
    // = 49152, + 4096 * 4096 * 4 = 67158016, + 16384 = 67174400. The header alone gives no reason
    // to refuse it, so the 28 bytes really there must decide.
    json wide = good_header();
    wide["dense1.weights"] = {{"dtype", "F32"}, {"shape", {2, 4096}}, {"data_offsets", {0, 32768}}};
    wide["dense1.biases"] = {{"dtype", "F32"}, {"shape", {4096}}, {"data_offsets", {32768, 49152}}};
    wide["dense2.weights"] = {
        {"dtype", "F32"}, {"shape", {4096, 4096}}, {"data_offsets", {49152, 67158016}}};
    wide["dense2.biases"] = {
        {"dtype", "F32"}, {"shape", {4096}}, {"data_offsets", {67158016, 67174400}}};
    temporary_file claims("claims", file_bytes(wide.dump(), good_data));
    // Holds pointers because copying a temporary_file would delete the file as soon as the copy
    // went away.
    const std::pair<const temporary_file*, std::string> cases[] = {
        {&sparse, "the data_offsets do not cover the " +
                      std::to_string((std::uint64_t(50) << 30) - 8 - length) +
                      " data bytes exactly once"},
        // 0x00f00000 = 15728640 = 15 MiB.
        {&long_header, "the header length 15728640 runs past the end of the file"},
        {&claims, "the data_offsets do not cover the 28 data bytes exactly once"},
    };
    for (const auto& [file, message] : cases) {
        SCOPED_TRACE(message);
        // Lives to the end of the loop body and so covers both loaders. The limit of 1 MiB is far
        // above what the real headers need and far below the 15 MiB and 67 MB that two of the
        // files claim.
        watch_allocations refuse(1 << 20, true);
        EXPECT_THAT([&] { io::load_model(file->path); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq("load_model: '" + file->path + "': " + message)));
        EXPECT_THAT([&] { io::load_any_model(file->path); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq("load_model: '" + file->path + "': " + message)));
    }

    // A file that holds what its header claims only as holes is refused before a tensor is read,
    // and so is one whose tensors do not fit under the address-space limit (where a sanitizer's
    // shadow memory does not already take it all).
    temporary_file holes("holes", file_bytes(wide.dump(), ""));
    // The size now matches the header to the byte, 8 + header + 67174400, so the size checks pass
    // and only the space actually used on disk tells the file from a full one.
    ASSERT_EQ(truncate(holes.path.c_str(), 8 + wide.dump().size() + 67174400), 0);
    struct stat info;
    // The number of blocks depends on the file system, so the expected message is built from what
    // stat reports; st_blocks counts units of 512 bytes whatever the block size of the disk.
    ASSERT_EQ(stat(holes.path.c_str(), &info), 0);
    {
        // The extra braces end the watch before the next part, which changes the process limits
        // and is not meant to run under it.
        watch_allocations refuse(1 << 20, true);
        EXPECT_THAT([&] { io::load_any_model(holes.path); },
                    testing::ThrowsMessage<std::runtime_error>(testing::StrEq(
                        "load_model: '" + holes.path + "': the file holds 67174400 data bytes in " +
                        std::to_string(info.st_blocks * 512) + " bytes on disk (a sparse file)")));
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    // 32 MB above what the process maps now.
    std::uint64_t mapped = 0;
    // The first number in statm is the total mapped size in pages, hence the multiplication by the
    // page size below.
    std::ifstream("/proc/self/statm") >> mapped;
    struct rlimit tight = saved;
    // 32 MiB of room is enough for the test to go on but less than the 67 MB of tensors. min keeps
    // the new limit from rising above the old one, and also works when the old one is
    // RLIM_INFINITY, the largest value. The type is spelled out because the two arguments may
    // differ in type.
    tight.rlim_cur = std::min<rlim_t>(saved.rlim_cur, mapped * sysconf(_SC_PAGESIZE) + (32 << 20));
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    // The same file was refused as sparse a moment ago and is now refused for memory, so the
    // memory check comes first. The amount available varies from run to run, which is why this
    // message is matched with a pattern.
    EXPECT_THAT([&] { io::load_any_model(holes.path); },
                testing::ThrowsMessage<std::runtime_error>(testing::MatchesRegex(
                    "load_model: '.*': the tensor data needs about 68 MB of memory, more than the "
                    "[0-9]+ MB available")));
    // Must run before anything else in the process needs memory. EXPECT_THAT is used above, and
    // not ASSERT_THAT, so a mismatch is recorded and the limit is still restored.
    setrlimit(RLIMIT_AS, &saved);
#endif

    // A FIFO is refused without waiting for a writer.
    const std::string fifo =
        testing::TempDir() + "model_file_test_" + std::to_string(getpid()) + "_fifo";
    // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody does
    // so here, so a loader that opened the path in the usual way would hang the test instead of
    // failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THAT([&] { io::load_any_model(fifo); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("load_model: '" + fifo + "': cannot read: not a regular file")));
    // Removed by hand, because temporary_file creates regular files and so does not own this path.
    std::remove(fifo.c_str());
}

// Both formats from files: load_any_model tells which it read; load_model takes format 1 only.
TEST(model_file, anyformat) {
    // Loads the same file through both entry points; the results must agree, so that
    // load_any_model is no second, slightly different reader of format 1.
    const io::any_model saved = io::load_any_model(SPIRAL_SAVED_MODEL);
    ASSERT_EQ(saved.index(), 0u);
    const io::model v1 = io::load_model(SPIRAL_SAVED_MODEL);
    const auto& any_v1 = std::get<io::model>(saved);
    EXPECT_EQ(any_v1.metadata, v1.metadata);
    EXPECT_TRUE(same_bits(any_v1.dense1.weights.data, v1.dense1.weights.data));
    EXPECT_TRUE(same_bits(any_v1.dense2.biases.data, v1.dense2.biases.data));

    const std::string bytes = io::encode_model_v2(small_network());
    temporary_file network("network", bytes);
    // The layers are built empty and then filled: loading draws nothing from the stream.
    const std::mt19937 before = utils::rng();
    const io::any_model loaded = io::load_any_model(network.path);
    // Comparing the engines compares their whole state, so even one number drawn while loading
    // would show. Loading a model must not change the random numbers a program gets afterwards.
    EXPECT_EQ(utils::rng(), before);
    ASSERT_EQ(loaded.index(), 1u);
    EXPECT_EQ(io::encode_model_v2(std::get<io::network_model>(loaded)), bytes);
    EXPECT_THAT([&] { io::load_model(network.path); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::StrEq("load_model: '" + network.path + "': the version is not 1")));
}

namespace {

// The regression network with the target's transform (one output: mean 300, scale 40) and two
// state tensors, as a training run saves it.
io::network_model scaled_network() {
    // Regression is needed for the target's transform, which a classifier is not allowed to have.
    // linear_mse has one output, hence a single mean and a single scale.
    io::network_model m = small_network(io::output_kind::linear_mse);
    m.target_mean.data = {300};
    m.target_scale.data = {40};
    // Each state tensor is a name, a shape and its values, whose number must equal the product of
    // the shape: 2 * 3 = 6 and 1. The names need the optimizer. prefix, which is how the loader
    // tells them from tensors that do not belong.
    m.state = {{"optimizer.a", {2, 3}, {1, 2, 3, 4, 5, 6}}, {"optimizer.b", {1}, {-0.5f}}};
    return m;
}

}  // namespace

// The target's transform and the state tensors: where they lie, what comes back with and
// without the state, and what the writer and the loader refuse.
TEST(model_file, targetandstate) {
    const io::network_model sent = scaled_network();
    const std::string bytes = io::encode_model_v2(sent);
    const std::uint64_t length = header_length(bytes);
    const json header = json::parse(bytes.substr(8, length));
    // input.mean, input.scale (2 + 2 floats), target.mean, target.scale (1 + 1), layers.0
    // (6 + 3), layers.3 (3 + 1), then the state (6 + 1): 26 floats.
    EXPECT_EQ(header["target.mean"], json::parse(R"({"dtype": "F32", "shape": [1], "data_offsets": [16, 20]})"));
    EXPECT_EQ(header["target.scale"], json::parse(R"({"dtype": "F32", "shape": [1], "data_offsets": [20, 24]})"));
    // 24 bytes come before the layers; layer 0 adds 9 floats (to 60) and layer 3 adds 4 (to 76).
    // optimizer.a then takes 24 bytes up to 100 and optimizer.b the last 4, up to 104, which is 26
    // * 4.
    EXPECT_EQ(header["optimizer.a"], json::parse(R"({"dtype": "F32", "shape": [2, 3], "data_offsets": [76, 100]})"));
    EXPECT_EQ(bytes.size(), 8 + length + 26 * 4);

    const auto plain = std::get<io::network_model>(io::decode_any_model(bytes, "x"));
    EXPECT_EQ(plain.target_mean.data, std::vector<float>{300});
    EXPECT_EQ(plain.target_scale.data, std::vector<float>{40});
    // Without the third argument the state is dropped, so a program that only predicts does not
    // carry it. Encoding this result would give a file without the optimizer tensors; only the
    // full one reproduces the bytes.
    EXPECT_TRUE(plain.state.empty());
    const auto full = std::get<io::network_model>(io::decode_any_model(bytes, "x", true));
    ASSERT_EQ(full.state.size(), 2u);
    EXPECT_EQ(full.state[0].name, "optimizer.a");
    EXPECT_EQ(full.state[0].shape, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(full.state[0].values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(io::encode_model_v2(full), bytes);

    const json good = header;
    const std::string data = bytes.substr(8 + length);
    // Hides the file's own patched helper within this test: here the header and data are those of
    // the scaled network, and the data is passed each time.
    const auto patched = [&](const std::string& patch, std::string d) {
        return file_bytes(json(good).patch(json::parse(patch)).dump(), d);
    };
    struct loader_case {
        std::string file;
        const char* message;
    };
    // Byte 20 is the start of target.scale, set to +0 and then to a subnormal. The shape [1, 2, 3]
    // still stands for 6 values, so only the limit of two dimensions refuses it, and [2] for
    // optimizer.b needs 8 bytes where the range has 4. In the last case 8 more data bytes match
    // the added range 84 to 92, which leaves the classifier's task as the fault.
    const loader_case loader_cases[] = {
        {patched(R"([{"op": "remove", "path": "/target.scale"}])", data), "no tensor 'target.scale'"},
        {patched("[]", std::string(data).replace(20, 4, "\0\0\0\0", 4)),
         "tensor 'target.scale' holds a value that is not a normal float above 0"},
        {patched("[]", std::string(data).replace(20, 4, "\1\0\0\0", 4)),
         "tensor 'target.scale' holds a value that is not a normal float above 0"},
        {patched(R"([{"op": "add", "path": "/target.mean/shape", "value": [2]}])", data),
         "the shape of 'target.mean' is not [1]"},
        {patched(R"([{"op": "move", "from": "/optimizer.b", "path": "/optimizer."}])", data),
         "the state tensor 'optimizer.' is not named optimizer.*"},
        {patched(R"([{"op": "add", "path": "/optimizer.a/shape", "value": [1, 2, 3]}])", data),
         "the shape of 'optimizer.a' is not one or two dimensions of 1 to 4096"},
        {patched(R"([{"op": "add", "path": "/optimizer.b/shape", "value": [0]}])", data),
         "the shape of 'optimizer.b' is not one or two dimensions of 1 to 4096"},
        {patched(R"([{"op": "add", "path": "/optimizer.b/shape", "value": [2]}])", data),
         "the data_offsets of 'optimizer.b' span 4 bytes, its shape needs 8"},
        {network_patched(R"([{"op": "add", "path": "/target.mean", "value": {"dtype": "F32", "shape": [2], "data_offsets": [84, 92]}}])",
                         network_data() + std::string(8, '\0')),
         "the target's mean and scale are for a regression model"},
    };
    for (const auto& c : loader_cases) {
        SCOPED_TRACE(c.message);
        // The true asks for the state as well, so the same call serves the cases about the target
        // and those about the optimizer tensors.
        EXPECT_THAT([&] { io::decode_any_model(c.file, "t", true); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::StrEq(std::string("load_model: 't': ") + c.message)));
    }
    // A state value that is not finite is read, and refused, only with the state.
    const std::string nan_state = patched("[]", std::string(data).replace(100, 4, "\0\0\xc0\x7f", 4));
    // Bytes 100 to 104 are optimizer.b, now a NaN (0x7fc00000). Its name, shape and range are
    // still good, so a load without the state succeeds; the values are examined only when they are
    // wanted.
    EXPECT_NO_THROW(io::decode_any_model(nan_state, "t"));
    EXPECT_THAT([&] { io::decode_any_model(nan_state, "t", true); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq(
                    "load_model: 't': tensor 'optimizer.b' holds a value that is not finite")));

    struct writer_case {
        std::function<void(io::network_model&)> spoil;
        const char* message;
    };
    // 1e-40f is above 0 but subnormal, so a test for a positive value alone would let it through.
    // The network has one output, so clearing the scale and adding a second mean are both wrong
    // counts. The state cases spoil the name, the shape, the number of values and a value, in that
    // order.
    const writer_case writer_cases[] = {
        {[](auto& m) { m.target_scale.data.clear(); },
         "the target's mean and scale do not hold one value per output"},
        {[](auto& m) { m.target_mean.data.push_back(1); },
         "the target's mean and scale do not hold one value per output"},
        {[](auto& m) { m.target_scale.data[0] = 1e-40f; },
         "a target scale is not a normal float above 0"},
        {[](auto& m) { m.target_scale.data[0] = -2; },
         "a target scale is not a normal float above 0"},
        {[](auto& m) { m.target_mean.data[0] = std::numeric_limits<float>::infinity(); },
         "a value is not finite"},
        {[](auto& m) { m.state[0].name = "adam.m"; },
         "the state tensor 'adam.m' is not named optimizer.*"},
        {[](auto& m) { m.state[1].shape = {4097}; },
         "the shape of 'optimizer.b' is not one or two dimensions of 1 to 4096"},
        {[](auto& m) { m.state[1].values.push_back(0); },
         "tensor 'optimizer.b' does not hold as many values as its shape"},
        {[](auto& m) { m.state[1].values[0] = std::numeric_limits<float>::quiet_NaN(); },
         "a value is not finite"},
    };
    for (const auto& c : writer_cases) {
        SCOPED_TRACE(c.message);
        // Starts from the scaled network and not from small_network, since the cases index
        // target_mean, target_scale and state, which would be empty there.
        io::network_model m = scaled_network();
        c.spoil(m);
        EXPECT_THAT([&] { io::encode_model_v2(m); },
                    testing::ThrowsMessage<std::invalid_argument>(
                        testing::StrEq(std::string("encode_model_v2: ") + c.message)));
    }
    // A mean of 0 and a scale of 1 would change nothing, yet the writer refuses them: what counts
    // is that a classifier carries the transform at all, as in the loader's case with target.mean.
    io::network_model classifier = small_network();
    classifier.target_mean.data = {0};
    classifier.target_scale.data = {1};
    EXPECT_THAT([&] { io::encode_model_v2(classifier); },
                testing::ThrowsMessage<std::invalid_argument>(testing::StrEq(
                    "encode_model_v2: the target's mean and scale are for a regression model")));
}
