#include "io/model_file.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>

// libFuzzer target for the model loader. The input is a whole file. decode_any_model must either
// throw one std::runtime_error that names the file, or return a model that satisfies everything
// the writer demands and survives a save and a second load bit for bit; decode_model must agree
// with it (the same format-1 model, or the version refused). Anything else (another exception, a
// crash, a leak, undefined behaviour) aborts.

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "model_file_fuzz: %s\n", what.c_str());
    std::abort();
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), 4 * a.size()) == 0;
}

void check_v1(io::model m, const std::string& bytes) {
    const std::uint64_t hidden = m.dense1.weights.cols, classes = m.dense2.weights.cols;
    if (m.dense1.weights.rows != 2 || hidden == 0 || m.dense1.biases.data.size() != hidden ||
        m.dense2.weights.rows != hidden || classes == 0 || m.dense2.biases.data.size() != classes ||
        m.dense1.weights.data.size() != 2 * hidden ||
        m.dense2.weights.data.size() != hidden * classes || hidden > io::max_width ||
        classes > io::max_width)
        fail("accepted layers that do not fit 2 -> hidden -> classes");
    if (m.metadata["format"] != "spiral-mlp" || m.metadata["version"] != "1")
        fail("accepted a file of another format or version");
    const io::model direct = io::decode_model(bytes, "fuzz");
    if (direct.metadata != m.metadata || !same_bits(direct.dense2.weights.data, m.dense2.weights.data))
        fail("decode_model and decode_any_model differ");

    // Saved again (without the keys the writer sets itself) and loaded, every bit comes back.
    for (const char* key : {"format", "version", "activation", "output"}) m.metadata.erase(key);
    const io::model again =
        io::decode_model(io::encode_model(m.dense1, m.dense2, m.metadata), "again");
    if (!same_bits(again.dense1.weights.data, m.dense1.weights.data) ||
        !same_bits(again.dense1.biases.data, m.dense1.biases.data) ||
        !same_bits(again.dense2.weights.data, m.dense2.weights.data) ||
        !same_bits(again.dense2.biases.data, m.dense2.biases.data))
        fail("a saved and reloaded model differs");
}

void check_v2(const io::network_model& m, const std::string& bytes) {
    if (!io::description_fault(m).empty()) fail("accepted a description the writer refuses");
    std::size_t next = 0;
    for (const auto& layer : m.layers)
        if (layer.kind == io::layer_kind::dense) {
            if (next == m.dense.size()) fail("fewer dense layers than the layer text has");
            const auto& dense = m.dense[next++];
            if (dense.weights.rows != layer.inputs || dense.weights.cols != layer.neurons ||
                dense.weights.data.size() != layer.inputs * layer.neurons ||
                dense.biases.data.size() != layer.neurons)
                fail("a dense layer that does not fit its entry");
        }
    if (next != m.dense.size()) fail("more dense layers than the layer text has");
    if (m.mean.data.size() != m.features.size() || m.scale.data.size() != m.features.size())
        fail("a mean or scale that does not fit the features");
    for (float v : m.scale.data)
        if (!(v > 0) || !std::isfinite(v)) fail("accepted a scale that is not above 0");
    for (float v : m.target_scale.data)
        if (!io::normal_scale(v)) fail("accepted a target scale that is not a normal float");
    try {
        io::decode_model(bytes, "fuzz");
        fail("decode_model accepted a format-2 file");
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "load_model: 'fuzz': the version is not 1")
            fail(std::string("decode_model refused a format-2 file with: ") + e.what());
    }

    // Saved and loaded again, the same bytes come back: every field and bit survived.
    const std::string saved = io::encode_model_v2(m);
    const io::any_model again = io::decode_any_model(saved, "again", true);
    if (again.index() != 1 || io::encode_model_v2(std::get<io::network_model>(again)) != saved)
        fail("a saved and reloaded network differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    io::any_model m;
    try {
        m = io::decode_any_model(bytes, "fuzz", true);
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).rfind("load_model: 'fuzz': ", 0) != 0)
            fail(std::string("message without the file's name: ") + e.what());
        return 0;
    }
    if (m.index() == 0)
        check_v1(std::get<io::model>(std::move(m)), bytes);
    else
        check_v2(std::get<io::network_model>(m), bytes);
    return 0;
}
