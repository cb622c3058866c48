#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <locale>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/matrix.hpp"
#include "nn/dense_layer.hpp"
#include "programs/build_network.hpp"

// The picture both programs draw: a network's most probable class over a grid of cells, the
// labelled points on top, a legend beside them. Pure text building, in the classic locale, so
// one input gives the same bytes on every machine; the callers add their own page parts.
namespace regions_svg {

// Every class needs a colour of its own, so the palette bounds --classes.
inline const std::uint32_t palette[] = {0x1f77b4, 0xd62728, 0x2ca02c, 0xff7f0e, 0x9467bd, 0x8c564b,
                                        0xe377c2, 0x7f7f7f, 0xbcbd22, 0x17becf, 0x393b79, 0x637939};
constexpr std::uint64_t max_classes = sizeof palette / sizeof palette[0];

// A square in data coordinates around every point, with a 5% margin so that no circle touches
// the frame; square so that the spiral is not stretched. A lone point gets a side of 1.1.
struct box {
    double x0, y0, size;
};

inline box bounding_square(const utils::Matrix<float>& X) {
    double xmin = X.data[0], xmax = xmin, ymin = X.data[1], ymax = ymin;
    for (std::uint64_t i = 0; i < X.rows; ++i) {
        const double x = X.data[i * 2], y = X.data[i * 2 + 1];
        xmin = std::min(xmin, x), xmax = std::max(xmax, x);
        ymin = std::min(ymin, y), ymax = std::max(ymax, y);
    }
    double span = std::max(xmax - xmin, ymax - ymin);
    if (span == 0) span = 1;
    const double size = span * 1.1;
    return {(xmin + xmax) / 2 - size / 2, (ymin + ymax) / 2 - size / 2, size};
}

// The centres of cells begin to end of the grid, row by row, row 0 at the top (largest y) so
// rows map straight onto the picture: (end - begin) x 2.
inline utils::Matrix<float> grid_points(const box& b, std::uint64_t grid, std::uint64_t begin,
                                        std::uint64_t end) {
    utils::Matrix<float> G(end - begin, 2);
    const double cell = b.size / static_cast<double>(grid);
    for (std::uint64_t row = begin; row < end; ++row) {
        const std::uint64_t r = row / grid, c = row % grid, i = row - begin;
        G.data[i * 2] = static_cast<float>(b.x0 + (static_cast<double>(c) + 0.5) * cell);
        G.data[i * 2 + 1] =
            static_cast<float>(b.y0 + b.size - (static_cast<double>(r) + 0.5) * cell);
    }
    return G;
}

// Rows begin to end of X.
inline utils::Matrix<float> rows_of(const utils::Matrix<float>& X, std::uint64_t begin,
                                    std::uint64_t end) {
    utils::Matrix<float> part(end - begin, X.cols);
    std::copy(X.data.begin() + static_cast<std::ptrdiff_t>(begin * X.cols),
              X.data.begin() + static_cast<std::ptrdiff_t>(end * X.cols), part.data.begin());
    return part;
}

// The index of the largest probability in each row; the lowest index wins a tie.
inline std::vector<std::uint8_t> most_probable(const utils::Matrix<float>& probabilities) {
    std::vector<std::uint8_t> best(probabilities.rows, 0);
    for (std::uint64_t i = 0; i < probabilities.rows; ++i) {
        const float* row = probabilities.data.data() + i * probabilities.cols;
        for (std::uint64_t j = 1; j < probabilities.cols; ++j)
            if (row[j] > row[best[i]]) best[i] = static_cast<std::uint8_t>(j);
    }
    return best;
}

// Rows per batch for a network whose widest layer has `width` outputs: about 2^20 values per
// layer output (4 MB of floats), so a pass over any number of points holds a few such buffers.
inline std::uint64_t batch_rows(std::uint64_t width) {
    return std::max<std::uint64_t>(1, (std::uint64_t(1) << 20) / std::max<std::uint64_t>(width, 1));
}

// most_probable over n rows of points, `batch` rows at a time: points(begin, end) gives those
// rows (x 2), probabilities(rows) their class probabilities. Each row's probabilities depend on
// that row alone, so the classes are those of one pass over all n, at a bounded memory.
template <typename Points, typename Probabilities>
std::vector<std::uint8_t> classes_by_batch(std::uint64_t n, std::uint64_t batch, Points&& points,
                                           Probabilities&& probabilities) {
    std::vector<std::uint8_t> classes;
    classes.reserve(n);
    for (std::uint64_t begin = 0; begin < n; begin += batch) {
        const std::uint64_t end = std::min(n, begin + batch);
        const std::vector<std::uint8_t> part = most_probable(probabilities(points(begin, end)));
        classes.insert(classes.end(), part.begin(), part.end());
    }
    return classes;
}

// "#rrggbb" in lower case.
inline std::string hex(std::uint32_t rgb) {
    const char digits[] = "0123456789abcdef";
    std::string text = "#";
    for (int shift = 20; shift >= 0; shift -= 4) text += digits[(rgb >> shift) & 15u];
    return text;
}

// The cell tone: each channel of the point colour moved 72% of the way to white, in integers.
inline std::uint32_t light(std::uint32_t rgb) {
    std::uint32_t tone = 0;
    for (int shift = 16; shift >= 0; shift -= 8) {
        const std::uint32_t v = (rgb >> shift) & 255u;
        tone |= (v + (255 - v) * 72 / 100) << shift;
    }
    return tone;
}

// Fixed notation in the classic locale, the same bytes on every run and every machine setting;
// a value that rounds to zero prints without a minus sign.
inline std::string fixed(double value, int digits) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << std::fixed << std::setprecision(digits) << value;
    std::string text = os.str();
    if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

// Thousandths of a pixel as a short decimal: 70000 -> "70", 123450 -> "123.45".
inline std::string milli(std::uint64_t v) {
    std::string text = std::to_string(v / 1000);
    std::uint64_t frac = v % 1000;
    if (frac == 0) return text;
    std::string digits = std::to_string(1000 + frac).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    return text + "." + digits;
}

// Page layout in pixels: the plot square, with the title above and the legend to its right;
// page_width and page_height hold just those.
constexpr std::uint64_t plot_left = 72, plot_top = 84, plot_size = 600;
constexpr std::uint64_t legend_left = plot_left + plot_size + 28;
constexpr std::uint64_t page_width = plot_left + plot_size + 200;
constexpr std::uint64_t page_height = plot_top + plot_size + 64;

// The XML declaration, the root element of a width x height page, a white ground, the title
// (also the document's <title>) and a subtitle under it.
inline void open_page(std::ostream& svg, std::uint64_t page_width, std::uint64_t page_height,
                      const std::string& title, const std::string& subtitle) {
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << page_width << "\" height=\""
        << page_height << "\" viewBox=\"0 0 " << page_width << ' ' << page_height
        << "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">\n"
        << "<title>" << title << "</title>\n"
        << "<rect width=\"" << page_width << "\" height=\"" << page_height
        << "\" fill=\"#ffffff\"/>\n"
        << "<text x=\"" << plot_left
        << "\" y=\"32\" font-size=\"19\" font-weight=\"bold\" fill=\"#222222\">" << title
        << "</text>\n"
        << "<text x=\"" << plot_left << "\" y=\"56\" font-size=\"13\" fill=\"#444444\">" << subtitle
        << "</text>\n";
}

// The cells: grid x grid rectangles in the tones of their classes (cell_class, row 0 at the
// top), each run of one class along a row merged into one.
inline void draw_cells(std::ostream& svg, std::uint64_t grid, std::uint64_t classes,
                       const std::vector<std::uint8_t>& cell_class) {
    // Cell edges in whole thousandths of a pixel from one integer formula, so neighbouring
    // rectangles share their edge exactly and crisp edges leave no seams between them.
    auto edge = [&](std::uint64_t k, std::uint64_t origin) {
        return origin * 1000 + (k * plot_size * 1000 + grid / 2) / grid;
    };
    std::vector<std::string> tones;
    for (std::uint64_t k = 0; k < classes; ++k) tones.push_back(hex(light(palette[k])));
    svg << "<g id=\"cells\" shape-rendering=\"crispEdges\">\n";
    for (std::uint64_t r = 0; r < grid; ++r) {
        const std::uint64_t top = edge(r, plot_top), height = edge(r + 1, plot_top) - top;
        // One rectangle per run of equal class along the row keeps the file small.
        for (std::uint64_t c = 0; c < grid;) {
            const std::uint8_t k = cell_class[r * grid + c];
            std::uint64_t end = c + 1;
            while (end < grid && cell_class[r * grid + end] == k) ++end;
            const std::uint64_t left = edge(c, plot_left);
            svg << "<rect x=\"" << milli(left) << "\" y=\"" << milli(top) << "\" width=\""
                << milli(edge(end, plot_left) - left) << "\" height=\"" << milli(height)
                << "\" fill=\"" << tones[k] << "\"/>\n";
            c = end;
        }
    }
    svg << "</g>\n";
}

// The plot's pixel coordinates of a point of the box.
inline double pixel_x(const box& b, double x) {
    return plot_left + (x - b.x0) / b.size * plot_size;
}
inline double pixel_y(const box& b, double v) {
    return plot_top + (b.y0 + b.size - v) / b.size * plot_size;
}

// The frame with the axes' extents and their names.
inline void draw_frame(std::ostream& svg, const box& b) {
    const std::uint64_t right = plot_left + plot_size, bottom = plot_top + plot_size;
    auto px = [&](double x) { return pixel_x(b, x); };
    auto py = [&](double v) { return pixel_y(b, v); };
    // Frame, a tick at the origin and the extents of both axes.
    svg << "<g fill=\"none\" stroke=\"#333333\" stroke-width=\"1\">\n"
        << "<rect x=\"" << plot_left << "\" y=\"" << plot_top << "\" width=\"" << plot_size
        << "\" height=\"" << plot_size << "\"/>\n";
    // The origin gets a tick only away from the corners, where it would run into an extent.
    const double clear = 0.08 * b.size;
    const bool zero_x = b.x0 + clear < 0 && 0 < b.x0 + b.size - clear;
    const bool zero_y = b.y0 + clear < 0 && 0 < b.y0 + b.size - clear;
    if (zero_x)
        svg << "<line x1=\"" << fixed(px(0), 2) << "\" y1=\"" << bottom << "\" x2=\""
            << fixed(px(0), 2) << "\" y2=\"" << bottom + 6 << "\"/>\n";
    if (zero_y)
        svg << "<line x1=\"" << plot_left - 6 << "\" y1=\"" << fixed(py(0), 2) << "\" x2=\""
            << plot_left << "\" y2=\"" << fixed(py(0), 2) << "\"/>\n";
    svg << "</g>\n"
        << "<g font-size=\"12\" fill=\"#333333\">\n"
        << "<text x=\"" << plot_left << "\" y=\"" << bottom + 20 << "\">" << fixed(b.x0, 3)
        << "</text>\n"
        << "<text x=\"" << right << "\" y=\"" << bottom + 20 << "\" text-anchor=\"end\">"
        << fixed(b.x0 + b.size, 3) << "</text>\n"
        << "<text x=\"" << plot_left - 8 << "\" y=\"" << bottom << "\" text-anchor=\"end\">"
        << fixed(b.y0, 3) << "</text>\n"
        << "<text x=\"" << plot_left - 8 << "\" y=\"" << plot_top + 10 << "\" text-anchor=\"end\">"
        << fixed(b.y0 + b.size, 3) << "</text>\n";
    if (zero_x)
        svg << "<text x=\"" << fixed(px(0), 2) << "\" y=\"" << bottom + 20
            << "\" text-anchor=\"middle\">0</text>\n";
    if (zero_y)
        svg << "<text x=\"" << plot_left - 8 << "\" y=\"" << fixed(py(0) + 4, 2)
            << "\" text-anchor=\"end\">0</text>\n";
    svg << "<text x=\"" << plot_left + plot_size / 2 << "\" y=\"" << bottom + 44
        << "\" text-anchor=\"middle\" font-size=\"13\">x (column 0)</text>\n"
        << "<text x=\"" << plot_left - 48 << "\" y=\"" << plot_top + plot_size / 2
        << "\" text-anchor=\"middle\" font-size=\"13\" transform=\"rotate(-90 " << plot_left - 48
        << ' ' << plot_top + plot_size / 2 << ")\">y (column 1)</text>\n"
        << "</g>\n";
}

// A dot per row of X in the colour of its label in y.
inline void draw_points(std::ostream& svg, const utils::Matrix<float>& X,
                        const utils::Vector<double>& y, const box& b) {
    auto px = [&](double x) { return pixel_x(b, x); };
    auto py = [&](double v) { return pixel_y(b, v); };
    // The data, each point in its label's full colour; a white rim keeps it visible on a cell
    // of the same hue. Crowded pictures get smaller dots.
    const std::uint64_t n = X.rows;
    const double radius =
        n <= 1000 ? 3.5 : std::max(1.0, 3.5 * std::sqrt(1000.0 / static_cast<double>(n)));
    svg << "<g id=\"points\" stroke=\"#ffffff\" stroke-width=\"0.8\">\n";
    for (std::uint64_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::uint64_t>(y.data[i]);
        svg << "<circle class=\"point label-" << k << "\" cx=\"" << fixed(px(X.data[i * 2]), 2)
            << "\" cy=\"" << fixed(py(X.data[i * 2 + 1]), 2) << "\" r=\"" << fixed(radius, 2)
            << "\" fill=\"" << hex(palette[k]) << "\"/>\n";
    }
    svg << "</g>\n";
}

// The plot square: one rectangle per run of cells of equal class (cell_class holds grid x grid
// classes, row 0 at the top), the frame with the axes' extents, and a dot per row of X in the
// colour of its label in y. Every class and label must be below max_classes.
inline void draw_regions(std::ostream& svg, const utils::Matrix<float>& X,
                         const utils::Vector<double>& y, const box& b, std::uint64_t grid,
                         std::uint64_t classes, const std::vector<std::uint8_t>& cell_class) {
    draw_cells(svg, grid, classes, cell_class);
    draw_frame(svg, b);
    draw_points(svg, X, y, b);
}

// Right of the square: the tone and colour of every class, then one small line per note.
inline void draw_legend(std::ostream& svg, std::uint64_t classes,
                        const std::vector<std::string>& notes) {
    const std::uint64_t lx = legend_left;
    svg << "<g id=\"legend\" font-size=\"13\" fill=\"#222222\">\n"
        << "<text x=\"" << lx << "\" y=\"" << plot_top + 12
        << "\" font-weight=\"bold\">class</text>\n";
    for (std::uint64_t k = 0; k < classes; ++k) {
        const std::uint64_t top = plot_top + 26 + k * 26;
        svg << "<rect x=\"" << lx << "\" y=\"" << top << "\" width=\"20\" height=\"20\" fill=\""
            << hex(light(palette[k])) << "\" stroke=\"#999999\" stroke-width=\"0.5\"/>\n"
            << "<circle class=\"legend\" cx=\"" << lx + 10 << "\" cy=\"" << top + 10
            << "\" r=\"4\" fill=\"" << hex(palette[k])
            << "\" stroke=\"#ffffff\" stroke-width=\"0.8\"/>\n"
            << "<text x=\"" << lx + 30 << "\" y=\"" << top + 15 << "\">" << k << "</text>\n";
    }
    const std::uint64_t top = plot_top + 40 + classes * 26;
    for (std::size_t l = 0; l < notes.size(); ++l)
        svg << "<text x=\"" << lx << "\" y=\"" << top + l * 18
            << "\" font-size=\"11\" fill=\"#555555\">" << notes[l] << "</text>\n";
    svg << "</g>\n";
}

// The class probabilities of every row of points (n x 2 -> n x classes), from one batch through
// dense1, ReLU, dense2 and the softmax: a network's predict on copies of the two layers'
// parameters, so nothing changes.
inline utils::Matrix<float> probabilities(const neural_networks::dense_layer<float>& dense1,
                                          const neural_networks::dense_layer<float>& dense2,
                                          const utils::Matrix<float>& points) {
    using namespace build_network;
    return classifier_of(dense_of(tensors_of(dense1)), dense_of(tensors_of(dense2)))
        .predict(points);
}

}  // namespace regions_svg
