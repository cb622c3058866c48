#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "programs/regions_svg.hpp"

// The learning curves beside a picture: the loss and the accuracy of each epoch line, on the
// training data and on the validation data, drawn after the run from the records it kept. A
// run keeps at most max_points records whatever its length, so memory and the picture's size
// stay bounded at any --epochs and --every.
namespace curves_svg {

// One epoch line's figures: the epoch's forward pass, before its step, on both data sets.
struct record {
    std::uint64_t epoch;
    float loss;
    double accuracy;
    float validation_loss;
    double validation_accuracy;
};

constexpr std::uint64_t max_points = 1000;

// The records of a run of `epochs` epochs with an epoch line every `every` (0 for none) and
// after the last. Up to max_points lines every one is kept; beyond, max_points of them spread
// evenly, the last among them: line i (from 1) is kept when i * max_points / lines steps up.
class history {
public:
    history(std::uint64_t epochs, std::uint64_t every)
        : epochs(epochs),
          every(every),
          lines(every == 0 ? 0 : epochs / every + (epochs % every != 0)) {}

    // Whether the epoch line at `epoch` (a multiple of every, or the last epoch, which may come
    // early when a run stops) is kept.
    bool wants(std::uint64_t epoch) const {
        if (lines == 0) return false;
        const std::uint64_t line = epoch / every + (epoch % every != 0);
        return line * max_points / lines > (line - 1) * max_points / lines;
    }

    void add(const record& r) { kept.push_back(r); }
    const std::vector<record>& records() const { return kept; }

private:
    std::uint64_t epochs, every, lines;
    std::vector<record> kept;
};

// The tops of the two axes: the loss's runs from 0 to the largest loss, rounded up to a tenth;
// accuracy's (share) to 1, another measure's as the loss's.
inline std::array<double, 2> axis_tops(const std::vector<record>& history, bool share,
                                       bool validation) {
    double loss_top = 0, measure_top = 0;
    for (const record& r : history) {
        loss_top = std::max({loss_top, static_cast<double>(r.loss),
                             validation ? static_cast<double>(r.validation_loss) : 0.0});
        measure_top = std::max({measure_top, r.accuracy, validation ? r.validation_accuracy : 0.0});
    }
    loss_top = loss_top > 0 ? std::ceil(loss_top * 10) / 10 : 1;
    measure_top = share || !(measure_top > 0) ? 1 : std::ceil(measure_top * 10) / 10;
    return {loss_top, measure_top};
}

// The panel sizes; the panels' tops are plot_top and 350 below it.
inline constexpr std::uint64_t curve_width = 360, curve_height = 250;

// One curve of panel c (0: loss, 1: the measure), v 0 the training's and 1 the validation's,
// one point per record, and its key above the panel.
inline void draw_curve(std::ostream& svg, const std::vector<record>& history, int c, int v,
                       const char* title, std::uint64_t left, std::uint64_t top, double y_top) {
    using regions_svg::fixed;
    const std::uint64_t width = curve_width, height = curve_height, bottom = top + height;
    const double last = static_cast<double>(history.back().epoch);
    const char* const names[2] = {"training", "validation"};
    const char* const colours[2] = {"#1f77b4", "#d62728"};
    svg << "<polyline class=\"" << names[v] << '-' << title << "\" fill=\"none\" stroke=\""
        << colours[v] << "\" stroke-width=\"1.5\" points=\"";
    for (std::size_t i = 0; i < history.size(); ++i) {
        const record& r = history[i];
        const double value = c == 0 ? (v == 0 ? r.loss : r.validation_loss)
                                    : (v == 0 ? r.accuracy : r.validation_accuracy);
        svg << (i ? " " : "") << fixed(left + static_cast<double>(r.epoch) / last * width, 2) << ','
            << fixed(bottom - value / y_top * height, 2);
    }
    svg << "\"/>\n"
        << "<line x1=\"" << left + 110 + 100 * v << "\" y1=\"" << top - 12 << "\" x2=\""
        << left + 130 + 100 * v << "\" y2=\"" << top - 12 << "\" stroke=\"" << colours[v]
        << "\" stroke-width=\"1.5\"/>\n"
        << "<text x=\"" << left + 136 + 100 * v << "\" y=\"" << top - 8 << "\">" << names[v]
        << "</text>\n";
}

// The curves right of the legend: loss above, accuracy below, the training curve and the
// validation curve in each, one <polyline> point per record. Another measure than "accuracy"
// (an error, held in the records' accuracy fields) gets an axis from 0 to its largest value,
// rounded up to a tenth, as the loss does; validation false draws the training curves alone.
// kept, when not 0, is the epoch whose weights the run kept: a dashed line across both panels.
inline void draw_curves(std::ostream& svg, const std::vector<record>& history, std::uint64_t left,
                        const char* measure = "accuracy", bool validation = true,
                        std::uint64_t kept = 0) {
    using regions_svg::fixed;
    const std::uint64_t width = curve_width, height = curve_height;
    const std::uint64_t tops[2] = {regions_svg::plot_top, regions_svg::plot_top + 350};
    const char* const titles[2] = {"loss", measure};
    const std::array<double, 2> y_tops =
        axis_tops(history, std::string(measure) == "accuracy", validation);

    svg << "<g id=\"curves\" font-size=\"12\" fill=\"#333333\">\n";
    for (int c = 0; c < 2; ++c) {
        const std::uint64_t top = tops[c], bottom = top + height;
        svg << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << width << "\" height=\""
            << height << "\" fill=\"none\" stroke=\"#333333\"/>\n"
            << "<text x=\"" << left << "\" y=\"" << top - 8
            << "\" font-size=\"13\" font-weight=\"bold\">" << titles[c] << "</text>\n"
            << "<text x=\"" << left - 6 << "\" y=\"" << top + 10 << "\" text-anchor=\"end\">"
            << fixed(y_tops[c], 1) << "</text>\n"
            << "<text x=\"" << left - 6 << "\" y=\"" << bottom
            << "\" text-anchor=\"end\">0</text>\n"
            << "<text x=\"" << left << "\" y=\"" << bottom + 16 << "\">0</text>\n"
            << "<text x=\"" << left + width << "\" y=\"" << bottom + 16 << "\" text-anchor=\"end\">"
            << (history.empty() ? 0 : history.back().epoch) << "</text>\n"
            << "<text x=\"" << left + width / 2 << "\" y=\"" << bottom + 16
            << "\" text-anchor=\"middle\">epoch</text>\n";
        if (history.empty()) {
            svg << "<text x=\"" << left + width / 2 << "\" y=\"" << top + height / 2
                << "\" text-anchor=\"middle\">no epoch lines (--every 0)</text>\n";
            continue;
        }
        for (int v = 0; v < (validation ? 2 : 1); ++v)
            draw_curve(svg, history, c, v, titles[c], left, top, y_tops[c]);
        if (kept == 0) continue;
        const double x =
            left + static_cast<double>(kept) / static_cast<double>(history.back().epoch) * width;
        svg << "<line class=\"kept\" x1=\"" << fixed(x, 2) << "\" y1=\"" << top << "\" x2=\""
            << fixed(x, 2) << "\" y2=\"" << bottom
            << "\" stroke=\"#2ca02c\" stroke-dasharray=\"4 3\"/>\n"
            << "<text x=\"" << fixed(x + 4, 2) << "\" y=\"" << top + 24 << "\">kept epoch " << kept
            << "</text>\n";
    }
    svg << "</g>\n";
}

}  // namespace curves_svg
