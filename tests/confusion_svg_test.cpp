#include "programs/confusion_svg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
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

// The number in attribute `name` of the <text> element that ends with `tail` ("...</text>"),
// NaN (unequal to everything) when there is none.
double text_attribute(const std::string& svg, const std::string& tail, const std::string& name) {
    const std::size_t end = svg.find(tail);
    if (end == std::string::npos) return std::nan("");
    const std::size_t begin = svg.rfind("<text ", end);
    const std::size_t at = svg.find(" " + name + "=\"", begin) + name.size() + 3;
    return std::stod(svg.substr(at, svg.find('"', at) - at));
}

}  // namespace

// The turned "true class" stays 86 px left of the matrix while the row names are at most 68 px
// wide; past that it stands one em (12 px) left of the widest name's start, 6 + its width
// (rounded up) + 12 px left of the matrix. "predicted class" stays 78 px above it while the
// turned column names reach at most 72 px up (12 + sin 60 w, rounded up), and is lifted by the
// difference past that. Widths in DejaVu Sans's 1/2048 em at 12 px, an ellipsis or a character
// beyond ASCII one em (2048).
struct label_case {
    std::vector<std::string> names;
    std::string longest;  // as drawn
    double width;         // its width in px
    double offset;        // the label's x left of the matrix
    double lift;          // "predicted class" above 78 px over the matrix
    const char* why;
};
const label_case label_cases[] = {
    {{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}, "9", 7.63, 86, 0, "digits: 1303 units"},
    {{"T-shirt/top", "Trouser", "Pullover", "Dress", "Coat", "Sandal", "Shirt", "Sneaker", "Bag",
      "Ankle boot"},
     "Ankle boot", 64.30, 86, 0,
     "Fashion-MNIST's: Ankle boot 10974 units, 6 + 65 + 12 < 86, 12 + 0.866 x 65 < 72"},
    {{"a", "WWWWWWWWWWWW", "b"}, "WWWWWWWWWWWW", 142.38, 161, 64,
     "the widest letter: 12 x 2025, 12 + 0.866 x 143 = 135.8"},
    {{"Ankle boot, left and right", "b"}, "Ankle boot, &#8230;", 83.93, 102, 13,
     "cut: Ankle boot 10974, comma and space 1302, the ellipsis 2048; 12 + 0.866 x 84 = 84.7"},
    {{"\u00dcber gro\u00dfe N\u00e4me", "b"}, "\u00dcber gro\u00dfe N&#8230;", 99.81, 118, 27,
     "\u00dc, \u00df and the ellipsis 3 x 2048, the rest 10891; 12 + 0.866 x 100 = 98.6"},
};
TEST(confusion_svg, label) {
    const std::uint64_t left = 300, top = 200;
    for (const label_case& c : label_cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::uint64_t> counts(c.names.size() * c.names.size(), 1);
        std::ostringstream out;
        confusion_svg::draw(out, counts, c.names, left, top, "caption");
        const std::string svg = out.str();
        const double label_x = text_attribute(svg, ">true class</text>", "x");
        const std::string row = "text-anchor=\"end\">" + c.longest + "</text>";
        const double row_x = text_attribute(svg, row, "x");
        EXPECT_EQ(row_x, left - 6);
        EXPECT_EQ(text_attribute(svg, row, "font-size"), 12);
        EXPECT_EQ(label_x, left - c.offset);
        EXPECT_LT(label_x, row_x - c.width);
        EXPECT_EQ(confusion_svg::extra_left(c.names), c.offset - 86);
        // The column names' glyphs reach 12 + sin 60 w above the matrix; the descenders of
        // "predicted class" 3 px below its baseline.
        const double heading_y = text_attribute(svg, ">predicted class</text>", "y");
        EXPECT_EQ(heading_y, top - 78 - c.lift);
        EXPECT_LE(heading_y + 3, top - 12 - 0.866 * c.width);
        EXPECT_EQ(text_attribute(svg, ">confusion matrix</text>", "y"), top - 96 - c.lift);
        EXPECT_EQ(confusion_svg::extra_top(c.names), c.lift);
    }
}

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
