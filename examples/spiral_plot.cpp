// spiral_plot: the spiral dataset and what the untrained network makes of the plane around it.
//   X (points * classes x 2) -> bounding box -> grid (grid * grid x 2) -> dense 2 -> 3 -> ReLU
//   -> dense 3 -> classes -> softmax -> most probable class per cell -> one SVG file
// The layers are built in the same order as in spiral_forward, so with the default sizes both
// programs use the same draws for the same things: one engine state gives both the same dataset
// and the same weights.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "core/random.hpp"
#include "nn/activations.hpp"
#include "nn/dense_layer.hpp"
#include "nn/spiral_data.hpp"

namespace {

const char* const usage =
    "usage: spiral_plot [--seed N] [--points N] [--classes N] [--grid N] [--out FILE]\n"
    "\n"
    "Draws the spiral dataset and the class regions of the same untrained network as\n"
    "spiral_forward (dense 2->3, ReLU, dense 3->classes, softmax) as one SVG file.\n"
    "\n"
    "  --seed N     seed the random engine with N (0 to 4294967295) for a reproducible\n"
    "               picture; without it the random device is used, as in spiral_forward\n"
    "  --points N   points per class, 1 to 100000 (default 100)\n"
    "  --classes N  number of classes, 1 to 12 (default 3)\n"
    "  --grid N     the regions are sampled on N x N cells, 1 to 2000 (default 200)\n"
    "  --out FILE   the picture to write (default spiral.svg); it is written to a\n"
    "               temporary file beside FILE and renamed into place\n"
    "  --help       print this text and exit\n"
    "\n"
    "Exit status: 0 on success, 1 if the file cannot be written, 2 for a bad command line.\n";

struct options {
    bool help = false;
    std::optional<std::uint64_t> seed;
    std::uint64_t points = 100;
    std::uint64_t classes = 3;
    std::uint64_t grid = 200;
    std::string out = "spiral.svg";
};

struct count_option {
    const char* name;
    std::uint64_t options::*field;
    std::uint64_t low, high;
};

// Every class needs a colour of its own, so the palette bounds --classes.
const std::uint32_t palette[] = {0x1f77b4, 0xd62728, 0x2ca02c, 0xff7f0e, 0x9467bd, 0x8c564b,
                                 0xe377c2, 0x7f7f7f, 0xbcbd22, 0x17becf, 0x393b79, 0x637939};
constexpr std::uint64_t max_classes = sizeof palette / sizeof palette[0];

// Decimal digits only: a sign, a space or a base prefix is refused rather than wrapped or
// guessed, so "-1" is an error and not 18446744073709551615. Values past 64 bits saturate and
// then fail the range check.
bool parse_number(const std::string& text, std::uint64_t& value) {
    if (text.empty()) return false;
    std::uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
        v = (v > (UINT64_MAX - digit) / 10) ? UINT64_MAX : v * 10 + digit;
    }
    value = v;
    return true;
}

// Reads the command line into opt; returns an empty string, or the one line to print.
// Accepts "--name value" and "--name=value"; a separate value that starts with "--" is taken
// as the next option, so "--out --grid 5" reports a missing file name.
std::string parse_options(int argc, char** argv, options& opt) {
    const count_option counts[] = {
        {"--points", &options::points, 1, 100000},
        {"--classes", &options::classes, 1, max_classes},
        {"--grid", &options::grid, 1, 2000},
        {"--seed", nullptr, 0, 4294967295u},  // no default, so kept apart in opt.seed
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        const bool has_inline = arg.rfind("--", 0) == 0 && eq != std::string::npos;
        const std::string name = has_inline ? arg.substr(0, eq) : arg;
        if (name == "--help") {
            if (has_inline) return "--help takes no value";
            opt.help = true;
            return "";
        }
        std::optional<std::string> value;
        auto take_value = [&] {
            if (has_inline)
                value = arg.substr(eq + 1);
            else if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
                value = argv[++i];
        };
        if (name == "--out") {
            take_value();
            if (!value || value->empty()) return "--out needs a file name";
            opt.out = *value;
            continue;
        }
        const count_option* option = nullptr;
        for (const auto& c : counts)
            if (name == c.name) option = &c;
        if (!option) {
            if (arg.rfind("-", 0) == 0) return "unknown option '" + arg + "' (try --help)";
            return "unexpected argument '" + arg + "' (try --help)";
        }
        take_value();
        if (!value) return std::string(option->name) + " needs a number";
        std::uint64_t number = 0;
        if (!parse_number(*value, number))
            return std::string(option->name) + " needs a whole number, not '" + *value + "'";
        if (number < option->low || number > option->high)
            return std::string(option->name) + " must be from " + std::to_string(option->low) +
                   " to " + std::to_string(option->high) + ", not " + *value;
        if (option->field)
            opt.*(option->field) = number;
        else
            opt.seed = number;
    }
    return "";
}

// A square in data coordinates around every point, with a 5% margin so that no circle touches
// the frame; square so that the spiral is not stretched. A lone point gets a side of 1.1.
struct box {
    double x0, y0, size;
};

box bounding_square(const utils::Matrix<float>& X) {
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

// The centre of every cell, row 0 at the top (largest y) so rows map straight onto the picture.
utils::Matrix<float> grid_points(const box& b, std::uint64_t grid) {
    utils::Matrix<float> G(grid * grid, 2);
    const double cell = b.size / static_cast<double>(grid);
    for (std::uint64_t r = 0; r < grid; ++r)
        for (std::uint64_t c = 0; c < grid; ++c) {
            const std::uint64_t row = r * grid + c;
            G.data[row * 2] = static_cast<float>(b.x0 + (static_cast<double>(c) + 0.5) * cell);
            G.data[row * 2 + 1] =
                static_cast<float>(b.y0 + b.size - (static_cast<double>(r) + 0.5) * cell);
        }
    return G;
}

// The index of the largest probability in each row; the lowest index wins a tie.
std::vector<std::uint8_t> most_probable(const utils::Matrix<float>& probabilities) {
    std::vector<std::uint8_t> best(probabilities.rows, 0);
    for (std::uint64_t i = 0; i < probabilities.rows; ++i) {
        const float* row = probabilities.data.data() + i * probabilities.cols;
        for (std::uint64_t j = 1; j < probabilities.cols; ++j)
            if (row[j] > row[best[i]]) best[i] = static_cast<std::uint8_t>(j);
    }
    return best;
}

// "#rrggbb" in lower case.
std::string hex(std::uint32_t rgb) {
    const char digits[] = "0123456789abcdef";
    std::string text = "#";
    for (int shift = 20; shift >= 0; shift -= 4) text += digits[(rgb >> shift) & 15u];
    return text;
}

// The cell tone: each channel of the point colour moved 72% of the way to white, in integers.
std::uint32_t light(std::uint32_t rgb) {
    std::uint32_t tone = 0;
    for (int shift = 16; shift >= 0; shift -= 8) {
        const std::uint32_t v = (rgb >> shift) & 255u;
        tone |= (v + (255 - v) * 72 / 100) << shift;
    }
    return tone;
}

// Fixed notation in the classic locale, the same bytes on every run and every machine setting;
// a value that rounds to zero prints without a minus sign.
std::string fixed(double value, int digits) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << std::fixed << std::setprecision(digits) << value;
    std::string text = os.str();
    if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

// Thousandths of a pixel as a short decimal: 70000 -> "70", 123450 -> "123.45".
std::string milli(std::uint64_t v) {
    std::string text = std::to_string(v / 1000);
    std::uint64_t frac = v % 1000;
    if (frac == 0) return text;
    std::string digits = std::to_string(1000 + frac).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    return text + "." + digits;
}

// Page layout in pixels: the plot square, with the title above and the legend to its right.
constexpr std::uint64_t plot_left = 72, plot_top = 84, plot_size = 600;
constexpr std::uint64_t page_width = plot_left + plot_size + 200;
constexpr std::uint64_t page_height = plot_top + plot_size + 64;

std::string render_svg(const options& opt, const utils::Matrix<float>& X,
                       const utils::Vector<double>& y, const box& b,
                       const std::vector<std::uint8_t>& cell_class) {
    std::ostringstream svg;
    svg.imbue(std::locale::classic());
    const std::string title = "Spiral data and the class regions of an untrained network";
    const std::string subtitle =
        "Nothing has trained the weights: they are random, so the regions are random too.";
    const std::uint64_t right = plot_left + plot_size, bottom = plot_top + plot_size;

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
        << "<text x=\"" << plot_left << "\" y=\"56\" font-size=\"13\" fill=\"#444444\">"
        << subtitle << "</text>\n";

    // Cell edges in whole thousandths of a pixel from one integer formula, so neighbouring
    // rectangles share their edge exactly and crisp edges leave no seams between them.
    const std::uint64_t grid = opt.grid;
    auto edge = [&](std::uint64_t k, std::uint64_t origin) {
        return origin * 1000 + (k * plot_size * 1000 + grid / 2) / grid;
    };
    std::vector<std::string> tones;
    for (std::uint64_t k = 0; k < opt.classes; ++k) tones.push_back(hex(light(palette[k])));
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

    // Frame, a tick at the origin and the extents of both axes.
    auto px = [&](double x) { return plot_left + (x - b.x0) / b.size * plot_size; };
    auto py = [&](double v) { return plot_top + (b.y0 + b.size - v) / b.size * plot_size; };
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

    // Legend: per class the cell tone with the point colour on it, then what was drawn.
    const std::uint64_t lx = right + 28;
    svg << "<g id=\"legend\" font-size=\"13\" fill=\"#222222\">\n"
        << "<text x=\"" << lx << "\" y=\"" << plot_top + 12
        << "\" font-weight=\"bold\">class</text>\n";
    for (std::uint64_t k = 0; k < opt.classes; ++k) {
        const std::uint64_t top = plot_top + 26 + k * 26;
        svg << "<rect x=\"" << lx << "\" y=\"" << top << "\" width=\"20\" height=\"20\" fill=\""
            << tones[k] << "\" stroke=\"#999999\" stroke-width=\"0.5\"/>\n"
            << "<circle class=\"legend\" cx=\"" << lx + 10 << "\" cy=\"" << top + 10
            << "\" r=\"4\" fill=\"" << hex(palette[k])
            << "\" stroke=\"#ffffff\" stroke-width=\"0.8\"/>\n"
            << "<text x=\"" << lx + 30 << "\" y=\"" << top + 15 << "\">" << k << "</text>\n";
    }
    const std::uint64_t notes = plot_top + 40 + opt.classes * 26;
    const std::string lines[] = {
        "shade: most probable class",
        "dots: the data, by label",
        std::to_string(opt.points) + " points &#215; " + std::to_string(opt.classes) +
            (opt.classes == 1 ? " class" : " classes"),
        std::to_string(grid) + " &#215; " + std::to_string(grid) + " grid",
        opt.seed ? "seed " + std::to_string(*opt.seed) : std::string("seed from the random device"),
    };
    for (std::size_t l = 0; l < sizeof lines / sizeof lines[0]; ++l)
        svg << "<text x=\"" << lx << "\" y=\"" << notes + l * 18
            << "\" font-size=\"11\" fill=\"#555555\">" << lines[l] << "</text>\n";
    svg << "</g>\n</svg>\n";
    return svg.str();
}

// Writes text to a unique temporary file beside path and renames it over path: within one
// folder the rename is atomic, so path holds either its old content or the whole new picture.
// On any failure the temporary is removed and path is left as it was; the message goes to why.
bool write_replacing(const std::string& path, const std::string& text, std::string& why) {
    std::vector<char> temporary(path.begin(), path.end());
    const char suffix[] = ".XXXXXX";
    temporary.insert(temporary.end(), suffix, suffix + sizeof suffix);
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        why = "cannot create a temporary file beside '" + path + "': " + std::strerror(errno);
        return false;
    }
    auto fail = [&](const std::string& what, bool open) {
        why = what + " '" + temporary.data() + "': " + std::strerror(errno);
        if (open) close(fd);
        unlink(temporary.data());
        return false;
    };
    // mkstemp makes the file private; a picture gets the usual permissions from the umask.
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) return fail("cannot set the permissions of", true);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot write", true);
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) return fail("cannot flush", true);
    if (close(fd) != 0) return fail("cannot close", false);
    if (std::rename(temporary.data(), path.c_str()) != 0) {
        why = "cannot rename the temporary file to '" + path + "': " + std::strerror(errno);
        unlink(temporary.data());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    options opt;
    const std::string problem = parse_options(argc, argv, opt);
    if (!problem.empty()) {
        std::cerr << "spiral_plot: " << problem << '\n';
        return 2;
    }
    if (opt.help) {
        std::cout << usage;
        return 0;
    }

    // The first call creates the engine from the random device; reseeding it before the
    // generator's first draw makes every later draw depend on the seed alone.
    if (opt.seed) utils::rng().seed(static_cast<std::mt19937::result_type>(*opt.seed));
    utils::Matrix<float> X(10, 2);
    utils::Vector<double> y(10);
    neural_networks::create_spital_data(opt.points, opt.classes, X, y);

    // Same order as spiral_forward: 2 * points * classes draws, then 6, then 3 * classes.
    neural_networks::dense_layer<float> dense1(2, 3);
    neural_networks::activation_relu<float> relu;
    neural_networks::dense_layer<float> dense2(3, opt.classes);
    neural_networks::activation_softmax<float> softmax;

    // The whole grid is one batch, grid * grid rows through each layer.
    const box b = bounding_square(X);
    dense1.forward(grid_points(b, opt.grid));
    relu.forward(dense1.output);
    dense2.forward(relu.output);
    softmax.forward(dense2.output);

    const std::string svg = render_svg(opt, X, y, b, most_probable(softmax.output));
    std::string why;
    if (!write_replacing(opt.out, svg, why)) {
        std::cerr << "spiral_plot: " << why << '\n';
        return 1;
    }
    std::cout << "spiral_plot: wrote " << opt.out << '\n';
    return 0;
}
