#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "programs/png_image.hpp"
#include "programs/regions_svg.hpp"
#include "programs/text_width.hpp"

// A confusion matrix as an SVG heat map: one square per (true class, predicted class), shaded
// by its share of the true class's rows, with its count written in it. Above 45 classes, where
// a square is too small for a name, the squares are the pixels of one embedded PNG instead, so
// that 1,000 classes take a few MB, not an element per cell. Text building only, in the style
// and the classic-locale numbers of regions_svg.
namespace confusion_svg {

// counts[t * classes + p]: the rows of true class t predicted as p.
inline std::vector<std::uint64_t> count(const std::vector<std::uint64_t>& truth,
                                        const std::vector<std::uint64_t>& predicted,
                                        std::uint64_t classes) {
    std::vector<std::uint64_t> counts(classes * classes, 0);
    for (std::size_t i = 0; i < truth.size(); ++i) ++counts[truth[i] * classes + predicted[i]];
    return counts;
}

// The byte length of the character at raw[i] when it is well-formed UTF-8 (no overlong form, no
// surrogate, at most U+10FFFF), else 0.
inline std::size_t utf8_length(const std::string& raw, std::size_t i) {
    const auto lead = static_cast<unsigned char>(raw[i]);
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 0;
    bool valid = length != 0 && i + length <= raw.size() && (length != 2 || lead >= 0xc2) &&
                 (length != 4 || lead <= 0xf4);
    for (std::size_t k = 1; valid && k < length; ++k)
        valid = (static_cast<unsigned char>(raw[i + k]) >> 6) == 2;
    if (valid && length == 3) {
        const auto second = static_cast<unsigned char>(raw[i + 1]);
        valid = !(lead == 0xe0 && second < 0xa0) && !(lead == 0xed && second >= 0xa0);
    }
    if (valid && length == 4) {
        const auto second = static_cast<unsigned char>(raw[i + 1]);
        valid = !(lead == 0xf0 && second < 0x90) && !(lead == 0xf4 && second >= 0x90);
    }
    return valid ? length : 0;
}

// The characters of raw that a picture shows, unescaped: control bytes and bytes that are not
// well-formed UTF-8 as '?', at most `limit` characters; cut when more followed them.
struct shown_text {
    std::string characters;
    bool cut = false;
};

inline shown_text shown(const std::string& raw, std::size_t limit) {
    shown_text out;
    std::size_t count = 0;
    for (std::size_t i = 0; i < raw.size();) {
        const auto lead = static_cast<unsigned char>(raw[i]);
        const std::size_t length = utf8_length(raw, i);
        if (count == limit) {
            out.cut = true;
            break;
        }
        ++count;
        if (length == 0 || lead < 0x20 || lead == 0x7f)
            out.characters += '?';
        else
            out.characters.append(raw, i, length);
        i += length == 0 ? 1 : length;
    }
    return out;
}

// Text safe inside an SVG element: what shown() keeps with the five XML specials escaped, and
// an ellipsis after when it was cut.
inline std::string text(const std::string& raw, std::size_t limit) {
    const shown_text kept = shown(raw, limit);
    std::string out;
    for (const char c : kept.characters) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    if (kept.cut) out += "&#8230;";
    return out;
}

// The side of the square in pixels; cells are side / classes wide. Counts are written while a
// cell is at least 14 pixels wide (25 classes), class names while it is at least 8 (45); above
// that the cells are one image.
constexpr std::uint64_t side = 360;
constexpr std::uint64_t most_cells_drawn = 45;

// What follows from the class count: whether counts and names are written, and their font size
// (12 px at most).
struct cell_sizes {
    double font;
    bool numbers, labels;
};

inline cell_sizes sizes_of(std::uint64_t classes) {
    const double cell = static_cast<double>(side) / static_cast<double>(classes);
    return {std::min(12.0, cell * 0.42), cell >= 14, cell >= 8};
}

// Class names are cut to this many characters (an ellipsis after).
constexpr std::size_t name_characters = 12;

// The widest class name in pixels as drawn (cut, the ellipsis one em), 0 when none is drawn.
inline std::uint64_t widest_name(const std::vector<std::string>& names) {
    if (names.empty() || !sizes_of(names.size()).labels) return 0;
    const double font = sizes_of(names.size()).font;
    std::uint64_t widest = 0;
    for (const std::string& name : names) {
        const shown_text kept = shown(name, name_characters);
        const std::string drawn = kept.characters + (kept.cut ? "\xe2\x80\xa6" : "");
        widest = std::max(widest, text_width::of(drawn, font));
    }
    return widest;
}

// Row names end 6 px left of the matrix; the turned "true class" (12 px, its glyphs left of its
// x) stands one em clear of the widest, and never nearer than 86 px, so that names up to 68 px
// (Fashion-MNIST's, at 12 px) leave it where short ones do.
constexpr std::uint64_t least_label_offset = 86;

inline std::uint64_t label_offset(const std::vector<std::string>& names) {
    return std::max(least_label_offset, 6 + widest_name(names) + 12);
}

// How much further right than for short names a page puts the matrix, to make room for
// label_offset: 0 for names up to 68 px.
inline std::uint64_t extra_left(const std::vector<std::string>& names) {
    return label_offset(names) - least_label_offset;
}

// Column names rise at 60 degrees from 6 px above the matrix, sin 60 of their width, and their
// glyphs up to half an em (6 px) higher: 12 + sin 60 w. "predicted class" stands 78 px above
// the matrix, its descenders to 75; names that reach above 72 px (wider than 69 px) lift it and
// the title by the difference, and a page puts the matrix that much lower.
constexpr std::uint64_t least_column_reach = 72;

inline std::uint64_t extra_top(const std::vector<std::string>& names) {
    const auto reach = static_cast<std::uint64_t>(
        12 + std::ceil(std::sqrt(3.0) / 2 * static_cast<double>(widest_name(names))));
    return std::max(least_column_reach, reach) - least_column_reach;
}

// White to the palette's blue (#1f77b4) by the share, in integers per channel.
inline std::uint32_t tone(double share) {
    const auto mix = [&](std::uint32_t c) {
        return static_cast<std::uint32_t>(255 - (255 - c) * share + 0.5);
    };
    return mix(0x1f) << 16 | mix(0x77) << 8 | mix(0xb4);
}

// The rows of true class t.
inline std::uint64_t row_total(const std::vector<std::uint64_t>& counts, std::uint64_t classes,
                               std::uint64_t t) {
    std::uint64_t total = 0;
    for (std::uint64_t p = 0; p < classes; ++p) total += counts[t * classes + p];
    return total;
}

// Cell edges in thousandths of a pixel from one integer formula, as the regions' cells.
inline std::uint64_t cell_edge(std::uint64_t k, std::uint64_t origin, std::uint64_t classes) {
    return origin * 1000 + (k * side * 1000 + classes / 2) / classes;
}

// The cells, each shaded by its share of its true class, with its count in font (0: none).
inline void draw_cells(std::ostream& svg, const std::vector<std::uint64_t>& counts,
                       std::uint64_t classes, std::uint64_t left, std::uint64_t top, double font) {
    using regions_svg::fixed;
    using regions_svg::milli;
    auto edge = [&](std::uint64_t k, std::uint64_t origin) {
        return cell_edge(k, origin, classes);
    };
    for (std::uint64_t t = 0; t < classes; ++t) {
        const std::uint64_t total = row_total(counts, classes, t);
        for (std::uint64_t p = 0; p < classes; ++p) {
            const std::uint64_t n = counts[t * classes + p];
            const double share = total ? static_cast<double>(n) / static_cast<double>(total) : 0;
            const std::uint64_t x0 = edge(p, left), x1 = edge(p + 1, left);
            const std::uint64_t y0 = edge(t, top), y1 = edge(t + 1, top);
            svg << "<rect class=\"cell\" x=\"" << milli(x0) << "\" y=\"" << milli(y0)
                << "\" width=\"" << milli(x1 - x0) << "\" height=\"" << milli(y1 - y0)
                << "\" fill=\"" << regions_svg::hex(tone(share)) << "\"/>\n";
            if (font > 0 && n != 0)
                svg << "<text class=\"count\" x=\"" << milli((x0 + x1) / 2) << "\" y=\""
                    << fixed(static_cast<double>(y0 + y1) / 2000 + font * 0.35, 2)
                    << "\" font-size=\"" << fixed(font, 1) << "\" text-anchor=\"middle\" fill=\""
                    << (share > 0.5 ? "#ffffff" : "#333333") << "\">" << n << "</text>\n";
        }
    }
}

// The cells as one image of classes x classes pixels over the square, each the tone of its
// share rounded to 1/255 (the palette's 256 tones), drawn unsmoothed.
inline void draw_heat_map(std::ostream& svg, const std::vector<std::uint64_t>& counts,
                          std::uint64_t classes, std::uint64_t left, std::uint64_t top) {
    std::vector<std::uint32_t> palette;
    for (int k = 0; k < 256; ++k) palette.push_back(tone(k / 255.0));
    std::vector<std::uint8_t> pixels(classes * classes);
    for (std::uint64_t t = 0; t < classes; ++t) {
        const std::uint64_t total = row_total(counts, classes, t);
        for (std::uint64_t p = 0; p < classes; ++p)
            pixels[t * classes + p] = static_cast<std::uint8_t>(
                total ? (counts[t * classes + p] * 255 + total / 2) / total : 0);
    }
    const auto n = static_cast<std::uint32_t>(classes);
    svg << "<image class=\"cells\" x=\"" << left << "\" y=\"" << top << "\" width=\"" << side
        << "\" height=\"" << side
        << "\" preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\""
        << " href=\"data:image/png;base64,"
        << png_image::base64(png_image::encode(n, n, pixels, palette)) << "\"/>\n";
}

// The class names left of the rows and above the columns (turned), cut to name_characters.
inline void draw_names(std::ostream& svg, const std::vector<std::string>& names, std::uint64_t left,
                       std::uint64_t top, double font) {
    using regions_svg::fixed;
    const std::uint64_t classes = names.size();
    auto edge = [&](std::uint64_t k, std::uint64_t origin) {
        return cell_edge(k, origin, classes);
    };
    for (std::uint64_t k = 0; k < classes; ++k) {
        const std::string name = text(names[k], name_characters);
        const double middle = static_cast<double>(edge(k, 0) + edge(k + 1, 0)) / 2000;
        const std::string row_y = fixed(static_cast<double>(top) + middle + font * 0.35, 2);
        const std::string column_x = fixed(static_cast<double>(left) + middle, 2);
        svg << "<text x=\"" << left - 6 << "\" y=\"" << row_y << "\" font-size=\"" << fixed(font, 1)
            << "\" text-anchor=\"end\">" << name << "</text>\n"
            << "<text x=\"" << column_x << "\" y=\"" << top - 6 << "\" font-size=\""
            << fixed(font, 1) << "\" transform=\"rotate(-60 " << column_x << ' ' << top - 6
            << ")\">" << name << "</text>\n";
    }
}

// Draws the matrix with its top left corner at (left, top): names of the true classes left of
// the rows, of the predicted classes above the columns (turned), a caption under it. The page
// leaves label_offset(names) + 12 px left of it and 96 + extra_top(names) above it for the title.
inline void draw(std::ostream& svg, const std::vector<std::uint64_t>& counts,
                 const std::vector<std::string>& names, std::uint64_t left, std::uint64_t top,
                 const std::string& caption) {
    const std::uint64_t classes = names.size();
    const cell_sizes sizes = sizes_of(classes);
    const std::uint64_t label_x = left - label_offset(names), heads = top - extra_top(names);
    svg << "<g id=\"confusion\" font-size=\"12\" fill=\"#333333\">\n"
        << "<text x=\"" << left << "\" y=\"" << heads - 96
        << "\" font-size=\"13\" font-weight=\"bold\">confusion matrix</text>\n"
        << "<text x=\"" << left + side / 2 << "\" y=\"" << heads - 78
        << "\" text-anchor=\"middle\">predicted class</text>\n"
        << "<text x=\"" << label_x << "\" y=\"" << top + side / 2
        << "\" text-anchor=\"middle\" transform=\"rotate(-90 " << label_x << ' ' << top + side / 2
        << ")\">true class</text>\n";
    if (classes > most_cells_drawn)
        draw_heat_map(svg, counts, classes, left, top);
    else
        draw_cells(svg, counts, classes, left, top, sizes.numbers ? sizes.font : 0);
    svg << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << side << "\" height=\""
        << side << "\" fill=\"none\" stroke=\"#333333\"/>\n";
    if (sizes.labels) draw_names(svg, names, left, top, sizes.font);
    svg << "<text x=\"" << left << "\" y=\"" << top + side + 20 << "\">" << caption << "</text>\n"
        << "</g>\n";
}

}  // namespace confusion_svg
