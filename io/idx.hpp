#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "io/byte_stream.hpp"

// IDX files of unsigned bytes, plain or gzip, read as hostile input: a big-endian magic number
// (two zero bytes, the type 0x08, the dimension count), each dimension a big-endian 32-bit
// count, then the values row-major, one byte each and nothing after them. No value is
// allocated before the header has passed its checks, and no more than the bytes really there;
// the headers can be read alone, so that a caller checks what they claim before any value.
namespace io {

// The cap on the values a file may hold, the table reader's on cells.
inline constexpr std::uint64_t idx_max_values = 100'000'000;

// n images of rows x cols pixels: pixels is n x (rows * cols), row-major, values 0 to 255.
struct idx_images {
    utils::Matrix<float> pixels;
    std::uint32_t rows = 0, cols = 0;
};

// Up to n bytes, fewer only at the end of the stream.
inline std::size_t read_fully(byte_stream& in, unsigned char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const std::size_t got = in.read(reinterpret_cast<char*>(out) + done, n - done);
        if (got == 0) break;
        done += got;
    }
    return done;
}

// The dimensions after the magic, which must be 0x0000 08 DIMS with DIMS = dims; each at least
// 1 and their product at most idx_max_values. kind names the file's expected content.
inline std::vector<std::uint32_t> read_idx_header(byte_stream& in, unsigned dims,
                                                  const char* kind) {
    auto fail = [&](const std::string& fault) {
        return std::runtime_error(in.name() + ": " + fault);
    };
    // The magic first, so that a file of another kind is named as such however short it is.
    std::vector<unsigned char> bytes(4 + 4 * dims);
    const auto word = [&](std::size_t at) {
        return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
               std::uint32_t(bytes[at + 2]) << 8 | std::uint32_t(bytes[at + 3]);
    };
    const auto shorter = [&] { return fail("shorter than the header of " + std::string(kind)); };
    if (read_fully(in, bytes.data(), 4) != 4) throw shorter();
    const std::uint32_t magic = word(0), wanted = 0x800u | dims;
    if (magic != wanted) {
        char text[64];
        std::snprintf(text, sizeof text, "the magic number 0x%08x is not 0x%08x", magic, wanted);
        throw fail(text + (" (" + std::string(kind) + ")"));
    }
    if (read_fully(in, bytes.data() + 4, 4 * dims) != 4 * dims) throw shorter();
    std::vector<std::uint32_t> sizes;
    std::string shape;
    std::uint64_t count = 1;
    for (unsigned d = 0; d < dims; ++d) {
        sizes.push_back(word(4 + 4 * d));
        shape += (d ? " x " : "") + std::to_string(sizes.back());
    }
    for (const std::uint32_t n : sizes) {
        if (n == 0) throw fail("a dimension is 0 (" + shape + ")");
        // count <= the cap < 2^27 and n < 2^32, so the product fits in 64 bits.
        count *= n;
        if (count > idx_max_values) throw fail(shape + " is more than 100,000,000 values");
    }
    return sizes;
}

// Exactly count value bytes after a header of header_size bytes, then the end of the file.
// A plain file's size is checked before anything is allocated; a gzip file's store grows only
// with the bytes that arrive.
inline std::vector<unsigned char> read_idx_values(byte_stream& in, std::uint64_t count,
                                                  std::uint64_t header_size) {
    const auto short_of = [&](std::uint64_t held) {
        return std::runtime_error(in.name() + ": the dimensions need " + std::to_string(count) +
                                  " data bytes, the file holds " + std::to_string(held));
    };
    const auto trailing = [&] {
        return std::runtime_error(in.name() + ": trailing bytes after the " +
                                  std::to_string(count) + " data bytes");
    };
    if (const auto size = in.size()) {
        if (*size - header_size < count) throw short_of(*size - header_size);
        if (*size - header_size > count) throw trailing();
    }
    std::vector<unsigned char> values;
    if (in.size()) values.reserve(count);
    while (values.size() < count) {
        const std::size_t have = values.size();
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(count - have, std::max<std::size_t>(have, 1u << 16)));
        values.resize(have + want);
        const std::size_t got = read_fully(in, values.data() + have, want);
        values.resize(have + got);
        if (got < want) throw short_of(values.size());
    }
    unsigned char extra;
    if (read_fully(in, &extra, 1) != 0) throw trailing();
    return values;
}

// An image file's header: count images of rows x cols pixels.
struct idx_image_header {
    std::uint32_t count = 0, rows = 0, cols = 0;
    std::uint64_t pixels() const { return std::uint64_t(rows) * cols; }
};

// The 16 bytes of an image file's header, magic 0x00000803 and the dimensions n, rows, cols,
// and not a byte more: what it claims can be checked before a pixel is read.
inline idx_image_header read_idx_image_header(byte_stream& in) {
    const auto dims = read_idx_header(in, 3, "IDX images");
    return {dims[0], dims[1], dims[2]};
}

// The pixels after that header, and the end of the file.
inline idx_images read_idx_image_values(byte_stream& in, const idx_image_header& header) {
    const std::vector<unsigned char> values =
        read_idx_values(in, std::uint64_t(header.count) * header.pixels(), 16);
    idx_images result;
    result.pixels = utils::Matrix<float>(header.count, header.pixels());
    for (std::size_t k = 0; k < values.size(); ++k) result.pixels.data[k] = values[k];
    result.rows = header.rows;
    result.cols = header.cols;
    return result;
}

// Images: the header, then the pixels.
inline idx_images read_idx_images(byte_stream& in) {
    const idx_image_header header = read_idx_image_header(in);
    return read_idx_image_values(in, header);
}

inline idx_images read_idx_images(const std::string& path) {
    byte_stream in(path);
    return read_idx_images(in);
}

// The 8 bytes of a label file's header, magic 0x00000801 and the count, and not a byte more.
inline std::uint32_t read_idx_label_header(byte_stream& in) {
    return read_idx_header(in, 1, "IDX labels")[0];
}

// The count labels after that header, and the end of the file; every label must be below
// classes.
inline utils::Vector<std::uint32_t> read_idx_label_values(byte_stream& in, std::uint32_t count,
                                                          std::uint32_t classes = 256) {
    const std::vector<unsigned char> values = read_idx_values(in, count, 8);
    utils::Vector<std::uint32_t> labels(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (values[k] >= classes)
            throw std::runtime_error(in.name() + ": label " + std::to_string(values[k]) +
                                     " at index " + std::to_string(k) +
                                     " is not below the class count " + std::to_string(classes));
        labels.data[k] = values[k];
    }
    return labels;
}

// Labels: the header, then the labels, each below classes.
inline utils::Vector<std::uint32_t> read_idx_labels(byte_stream& in, std::uint32_t classes = 256) {
    const std::uint32_t count = read_idx_label_header(in);
    return read_idx_label_values(in, count, classes);
}

inline utils::Vector<std::uint32_t> read_idx_labels(const std::string& path,
                                                    std::uint32_t classes = 256) {
    byte_stream in(path);
    return read_idx_labels(in, classes);
}

// Images and, when labels is given, their labels.
struct idx_set {
    idx_images images;
    std::optional<utils::Vector<std::uint32_t>> labels;
};

// Both headers are read and checked before any value, so that what they claim costs nothing
// when it does not fit: each image must have pixels values when that is given ("IMAGES: images
// of 1000 pixels, the model takes 16 features"), and the label count must be the image count
// ("LABELS: 60 labels for the 100000 images of IMAGES"). Then the images, then the labels.
inline idx_set read_idx_set(byte_stream& images, byte_stream* labels,
                            std::optional<std::uint64_t> pixels = std::nullopt,
                            std::uint32_t classes = 256) {
    const idx_image_header header = read_idx_image_header(images);
    if (pixels && header.pixels() != *pixels)
        throw std::runtime_error(images.name() + ": images of " + std::to_string(header.pixels()) +
                                 " pixels, the model takes " + std::to_string(*pixels) +
                                 " features");
    std::uint32_t count = 0;
    if (labels) {
        count = read_idx_label_header(*labels);
        if (count != header.count)
            throw std::runtime_error(labels->name() + ": " + std::to_string(count) +
                                     " labels for the " + std::to_string(header.count) +
                                     " images of " + images.name());
    }
    idx_set result{read_idx_image_values(images, header), std::nullopt};
    if (labels) result.labels = read_idx_label_values(*labels, count, classes);
    return result;
}

// The same from files; labels may be none.
inline idx_set read_idx_set(const std::string& images, const std::optional<std::string>& labels,
                            std::optional<std::uint64_t> pixels = std::nullopt,
                            std::uint32_t classes = 256) {
    byte_stream image_bytes(images);
    if (!labels) return read_idx_set(image_bytes, nullptr, pixels, classes);
    byte_stream label_bytes(*labels);
    return read_idx_set(image_bytes, &label_bytes, pixels, classes);
}

}  // namespace io
