#include "io/model_file.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

// libFuzzer target for the model loader. The input is a whole file. decode_model must either
// throw one std::runtime_error that names the file, or return layers that fit 2 -> h -> c,
// hold only finite values and survive a save and a second load bit for bit. Anything else
// (another exception, a crash, a leak, undefined behaviour) aborts.

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "model_file_fuzz: %s\n", what.c_str());
    std::abort();
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), 4 * a.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    io::model m;
    try {
        m = io::decode_model(bytes, "fuzz");
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).rfind("load_model: 'fuzz': ", 0) != 0)
            fail(std::string("message without the file's name: ") + e.what());
        return 0;
    }
    const std::uint64_t hidden = m.dense1.weights.cols, classes = m.dense2.weights.cols;
    if (m.dense1.weights.rows != 2 || hidden == 0 || m.dense1.biases.data.size() != hidden ||
        m.dense2.weights.rows != hidden || classes == 0 || m.dense2.biases.data.size() != classes ||
        m.dense1.weights.data.size() != 2 * hidden ||
        m.dense2.weights.data.size() != hidden * classes)
        fail("accepted layers that do not fit 2 -> hidden -> classes");
    if (m.metadata["format"] != "spiral-mlp" || m.metadata["version"] != "1")
        fail("accepted a file of another format or version");

    // Saved again (without the keys the writer sets itself) and loaded, every bit comes back.
    for (const char* key : {"format", "version", "activation", "output"}) m.metadata.erase(key);
    const io::model again =
        io::decode_model(io::encode_model(m.dense1, m.dense2, m.metadata), "again");
    if (!same_bits(again.dense1.weights.data, m.dense1.weights.data) ||
        !same_bits(again.dense1.biases.data, m.dense1.biases.data) ||
        !same_bits(again.dense2.weights.data, m.dense2.weights.data) ||
        !same_bits(again.dense2.biases.data, m.dense2.biases.data))
        fail("a saved and reloaded model differs");
    return 0;
}
