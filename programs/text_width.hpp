#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

// How wide a line of text is drawn, so that a picture's page can be as wide as its longest
// line: the advance widths of DejaVu Sans (the pictures' first font) for printable ASCII, in
// units of 1/2048 em, regular and bold, from the font's own tables. Any other character counts a
// whole em, wider than most, so a line is never measured short.
namespace text_width {

// Space (32) to tilde (126).
inline constexpr std::uint16_t regular[95] = {
    651,  821,  942,  1716, 1303, 1946, 1597, 563,  799,  799,  1024, 1716, 651,  739,  651,  690,
    1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 690,  690,  1716, 1716, 1716, 1087,
    2048, 1401, 1405, 1430, 1577, 1294, 1178, 1587, 1540, 604,  604,  1343, 1141, 1767, 1532, 1612,
    1235, 1612, 1423, 1300, 1251, 1499, 1401, 2025, 1403, 1251, 1403, 799,  690,  799,  1716, 1024,
    1024, 1255, 1300, 1126, 1300, 1260, 721,  1300, 1298, 569,  569,  1186, 569,  1995, 1298, 1253,
    1300, 1300, 842,  1067, 803,  1298, 1212, 1675, 1212, 1212, 1075, 1303, 690,  1303, 1716};
inline constexpr std::uint16_t bold[95] = {
    713,  934,  1067, 1716, 1425, 2052, 1786, 627,  936,  936,  1071, 1716, 778,  850,  778,  748,
    1425, 1425, 1425, 1425, 1425, 1425, 1425, 1425, 1425, 1425, 819,  819,  1716, 1716, 1716, 1188,
    2048, 1585, 1561, 1503, 1700, 1399, 1399, 1681, 1714, 762,  762,  1587, 1305, 2038, 1714, 1741,
    1501, 1741, 1577, 1475, 1397, 1663, 1585, 2259, 1579, 1483, 1485, 936,  748,  936,  1716, 1024,
    1024, 1382, 1466, 1214, 1466, 1389, 891,  1466, 1458, 702,  702,  1362, 702,  2134, 1458, 1407,
    1466, 1466, 1010, 1219, 979,  1458, 1335, 1892, 1321, 1335, 1192, 1458, 748,  1458, 1716};

// The width in pixels of raw (UTF-8, before any XML escaping) at font_size, rounded up: each
// ASCII character its advance, a control byte none, and any other character 1 em: a byte from
// 0x80 up counts one em unless it continues a character (0x80 to 0xbf after another such byte).
inline std::uint64_t of(const std::string& raw, double font_size, bool is_bold = false) {
    std::uint64_t units = 0;
    unsigned char previous = 0;
    for (const char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 32 && c < 127)
            units += (is_bold ? bold : regular)[c - 32];
        else if (c >= 0x80 && !(c < 0xc0 && previous >= 0x80))
            units += 2048;
        previous = c;
    }
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(units) * font_size / 2048));
}

}  // namespace text_width
