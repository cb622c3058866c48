#include "io/idx.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

// libFuzzer target for the IDX reader. The first byte chooses images (0) or labels with that
// many classes (1 to 255); the rest is the file, plain or gzip. The reader must either throw
// one std::runtime_error that names the file, or return images whose shape matches their
// dimensions and whose values are whole numbers 0 to 255, or labels below the class count.
// Anything else (another exception, a crash, a leak, undefined behaviour) aborts.

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "idx_fuzz: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned classes = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    io::byte_stream in(bytes, "fuzz");
    try {
        if (classes == 0) {
            const io::idx_image_header header = io::read_idx_image_header(in);
            if (in.position() != 16) fail("the header read past its 16 bytes");
            const io::idx_images images = io::read_idx_image_values(in, header);
            if (images.rows == 0 || images.cols == 0 || images.pixels.rows == 0 ||
                images.pixels.cols != std::uint64_t(images.rows) * images.cols ||
                images.pixels.data.size() != images.pixels.rows * images.pixels.cols ||
                images.pixels.data.size() > io::idx_max_values)
                fail("images whose shape does not match");
            for (const float v : images.pixels.data)
                if (!(v >= 0 && v <= 255 && v == static_cast<float>(static_cast<int>(v))))
                    fail("a pixel that is not a byte");
        } else {
            const utils::Vector<std::uint32_t> labels = io::read_idx_labels(in, classes);
            if (labels.data.empty()) fail("no labels");
            for (const std::uint32_t label : labels.data)
                if (label >= classes) fail("a label past the class count");
        }
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()).rfind("fuzz: ", 0) != 0)
            fail(std::string("message without the file's name: ") + e.what());
    }
    return 0;
}
