#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <zlib.h>

// A PNG of palette pixels, and base64 to put it in an SVG as a data URI: the picture of a
// matrix too large for one SVG element per cell. One byte per pixel, each row after a filter
// byte of 0 (none), the rows deflated by zlib; every chunk carries its CRC-32.
namespace png_image {

// The big-endian 32-bit word n, appended.
inline void put_word(std::string& out, std::uint32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 255u);
}

// One chunk: its length, its type, its data and the CRC-32 of type and data.
inline void put_chunk(std::string& out, const char (&type)[5], const std::string& data) {
    put_word(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    out += body;
    put_word(out, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// width x height pixels, pixels[y * width + x] an index into palette (0xRRGGBB, at most 256
// entries); throws "png_image: ..." for pixels or a palette that do not fit.
inline std::string encode(std::uint32_t width, std::uint32_t height,
                          const std::vector<std::uint8_t>& pixels,
                          const std::vector<std::uint32_t>& palette) {
    if (width == 0 || height == 0 || pixels.size() != std::uint64_t(width) * height)
        throw std::invalid_argument("png_image: the pixels are not width x height");
    if (palette.empty() || palette.size() > 256)
        throw std::invalid_argument("png_image: the palette does not have 1 to 256 colours");
    std::string header;
    put_word(header, width);
    put_word(header, height);
    // 8 bits, palette, deflate, filter 0, no interlace.
    header += std::string("\x08\x03\x00\x00\x00", 5);
    std::string colours;
    for (const std::uint32_t rgb : palette)
        for (int shift = 16; shift >= 0; shift -= 8)
            colours += static_cast<char>((rgb >> shift) & 255u);
    std::string rows;
    rows.reserve(pixels.size() + height);
    for (std::uint32_t y = 0; y < height; ++y) {
        rows += '\0';
        rows.append(reinterpret_cast<const char*>(pixels.data()) + std::uint64_t(y) * width, width);
    }
    uLongf packed_size = compressBound(rows.size());
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 9) != Z_OK)
        throw std::bad_alloc();
    packed.resize(packed_size);
    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", header);
    put_chunk(png, "PLTE", colours);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    return png;
}

// The bytes in base64 (RFC 4648), padded with '='.
inline std::string base64(const std::string& bytes) {
    const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
        text += digits[group >> 18];
        text += digits[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return text;
}

}  // namespace png_image
