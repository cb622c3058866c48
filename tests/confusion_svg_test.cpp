#include "programs/confusion_svg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The big-endian word at offset.
std::uint32_t word_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) n = n << 8 | static_cast<std::uint8_t>(bytes[offset + k]);
    return n;
}

// The base64 text back to bytes (only what base64() writes).
std::string from_base64(const std::string& text) {
    const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    std::uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        group = group << 6 | static_cast<std::uint32_t>(digits.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((group >> bits) & 255u);
        }
    }
    return bytes;
}

// The matrix drawn, as SVG text.
std::string drawn(const std::vector<std::uint64_t>& counts, std::uint64_t classes) {
    std::vector<std::string> names;
    for (std::uint64_t k = 0; k < classes; ++k) names.push_back("c" + std::to_string(k));
    std::ostringstream svg;
    confusion_svg::draw(svg, counts, names, 100, 100, "caption");
    return svg.str();
}

std::uint64_t occurrences(const std::string& text, const std::string& part) {
    std::uint64_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

}  // namespace

// base64 of the RFC 4648 test vectors, each length mod 3.
TEST(confusion_svg, base64) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(png_image::base64(bytes), text) << bytes;
}

// A 3 x 2 PNG: the signature, IHDR (3, 2, 8 bits, palette), PLTE, IDAT whose rows inflate to
// a filter byte and the indices, IEND; every chunk's CRC-32 over its type and data.
TEST(confusion_svg, png) {
    const std::string png = png_image::encode(3, 2, {0, 1, 2, 2, 1, 0}, {0xffffff, 0x1f77b4, 0});
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    std::vector<std::string> types;
    std::string rows(8, '\0');
    for (std::size_t at = 8; at < png.size();) {
        const std::uint32_t length = word_at(png, at);
        const std::string type = png.substr(at + 4, 4), data = png.substr(at + 8, length);
        const std::string body = type + data;
        EXPECT_EQ(word_at(png, at + 8 + length),
                  crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()))
            << type;
        if (type == "IHDR") {
            EXPECT_EQ(data, std::string("\0\0\0\3\0\0\0\2\x08\x03\0\0\0", 13));
        }
        if (type == "PLTE") {
            EXPECT_EQ(data, std::string("\xff\xff\xff\x1f\x77\xb4\0\0\0", 9));
        }
        if (type == "IDAT") {
            uLongf size = rows.size();
            EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &size,
                                 reinterpret_cast<const Bytef*>(data.data()), data.size()),
                      Z_OK);
            EXPECT_EQ(size, 8u);
        }
        types.push_back(type);
        at += 12 + length;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
    EXPECT_EQ(rows, std::string("\0\0\1\2\0\2\1\0", 8));
}

// Up to 45 classes a rectangle per cell; above, one image of a pixel per cell, in the tone of
// its share: the diagonal of a perfect run is the palette's last index (share 1), the rest 0.
// 1,000 classes stay within a few MB.
TEST(confusion_svg, heatmap) {
    for (const std::uint64_t classes : {3u, 45u, 46u, 1000u}) {
        SCOPED_TRACE(classes);
        std::vector<std::uint64_t> counts(classes * classes, 0);
        for (std::uint64_t k = 0; k < classes; ++k) counts[k * classes + k] = k + 1;
        const std::string svg = drawn(counts, classes);
        const bool image = classes > 45;
        EXPECT_EQ(occurrences(svg, "<rect class=\"cell\""), image ? 0 : classes * classes);
        EXPECT_EQ(occurrences(svg, "<image class=\"cells\""), image ? 1u : 0u);
        EXPECT_LT(svg.size(), std::size_t(4) << 20);
        if (!image) continue;
        const std::string marker = "base64,";
        const std::size_t begin = svg.find(marker) + marker.size();
        const std::string png = from_base64(svg.substr(begin, svg.find('"', begin) - begin));
        EXPECT_EQ(word_at(png, 16), classes);  // IHDR's width
        const std::size_t idat = png.find("IDAT");
        ASSERT_NE(idat, std::string::npos);
        std::string rows(classes * (classes + 1), '\1');
        uLongf size = rows.size();
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &size,
                             reinterpret_cast<const Bytef*>(png.data() + idat + 4),
                             word_at(png, idat - 4)),
                  Z_OK);
        std::string expected(classes * (classes + 1), '\0');
        for (std::uint64_t k = 0; k < classes; ++k) expected[k * (classes + 1) + 1 + k] = '\xff';
        EXPECT_EQ(rows, expected);
    }
}
