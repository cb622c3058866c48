#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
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

// A value axis: from low to high in steps of step, every tick low + k * step; digits is how many
// decimals its labels need.
struct axis {
    double low, high, step;
    int digits;
};

// An axis over [low, high] with about five steps at a nice number (1, 2 or 5 times a power of
// ten): of the nice steps near a fifth of the span, the one whose ticks at or just beyond the
// data make the count of steps nearest 5 (the larger step on a tie), its ends then kept within
// [floor, ceiling]. 0.87 to 0.94 gives 0.86 to 0.94 in steps of 0.02. A single value gets a span
// a tenth of its size (1 for 0).
inline axis nice_axis(double low, double high, double floor, double ceiling) {
    if (!(high > low)) {
        const double half = low != 0 ? std::fabs(low) * 0.05 : 0.5;
        low -= half;
        high += half;
    }
    // The slack keeps a quotient that lands a rounding error off a whole number on it.
    const auto ticks_from = [](double v, double step) { return std::floor(v / step + 1e-9); };
    const auto ticks_to = [](double v, double step) { return std::ceil(v / step - 1e-9); };
    const double power = std::pow(10.0, std::floor(std::log10((high - low) / 5)) - 1);
    double best = 0, best_miss = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k)
        for (const double m : {1.0, 2.0, 5.0}) {
            const double step = m * power * std::pow(10.0, k);
            const double miss = std::fabs(ticks_to(high, step) - ticks_from(low, step) - 5);
            if (miss <= best_miss) best = step, best_miss = miss;
        }
    axis a{std::max(floor, ticks_from(low, best) * best),
           std::min(ceiling, ticks_to(high, best) * best), best, 0};
    a.digits = std::max(0, -static_cast<int>(std::floor(std::log10(best) + 1e-9)));
    return a;
}

// The axes of the two panels over the values their curves draw, none below 0: the loss's, and
// the measure's, within [0, 1] for a share (accuracy).
inline std::array<axis, 2> value_axes(const std::vector<record>& history, bool share,
                                      bool validation) {
    const double inf = std::numeric_limits<double>::infinity();
    double low[2] = {inf, inf}, high[2] = {-inf, -inf};
    for (const record& r : history) {
        const double values[2][2] = {{r.loss, r.validation_loss},
                                     {r.accuracy, r.validation_accuracy}};
        for (int c = 0; c < 2; ++c)
            for (int v = 0; v < (validation ? 2 : 1); ++v) {
                low[c] = std::min(low[c], values[c][v]);
                high[c] = std::max(high[c], values[c][v]);
            }
    }
    if (history.empty()) low[0] = low[1] = 0, high[0] = high[1] = 1;
    return {nice_axis(low[0], high[0], 0, inf), nice_axis(low[1], high[1], 0, share ? 1 : inf)};
}

// The panel sizes; the panels' tops are plot_top and 350 below it.
inline constexpr std::uint64_t curve_width = 360, curve_height = 250;

// The pixel height of value v on axis a in a panel whose bottom is at bottom.
inline double pixel_y(const axis& a, double v, std::uint64_t bottom) {
    return static_cast<double>(bottom) - (v - a.low) / (a.high - a.low) * curve_height;
}

// One curve of panel c (0: loss, 1: the measure), v 0 the training's and 1 the validation's,
// one point per record, and its key above the panel.
inline void draw_curve(std::ostream& svg, const std::vector<record>& history, int c, int v,
                       const char* title, std::uint64_t left, std::uint64_t top, const axis& y) {
    using regions_svg::fixed;
    const std::uint64_t width = curve_width, bottom = top + curve_height;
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
            << fixed(pixel_y(y, value, bottom), 2);
    }
    svg << "\"/>\n"
        << "<line x1=\"" << left + 110 + 100 * v << "\" y1=\"" << top - 12 << "\" x2=\""
        << left + 130 + 100 * v << "\" y2=\"" << top - 12 << "\" stroke=\"" << colours[v]
        << "\" stroke-width=\"1.5\"/>\n"
        << "<text x=\"" << left + 136 + 100 * v << "\" y=\"" << top - 8 << "\">" << names[v]
        << "</text>\n";
}

// A tick's label: the value with the axis's decimals, or on an axis reaching 10,000, in
// thousands, millions, ... with a suffix ("70k", "2.5M", and 0 plain), so that no label runs
// off the page on its left; past the suffixes, in powers of ten.
inline std::string tick_label(const axis& a, double value) {
    const char* const suffixes[4] = {"k", "M", "G", "T"};
    if (a.high < 1e4) return regions_svg::fixed(value, a.digits);
    if (std::fabs(value) < a.step * 1e-9) return "0";
    for (int k = a.high < 1e16 ? 3 : -1; k >= 0; --k) {
        const double unit = std::pow(1000.0, k + 1);
        if (a.high < unit) continue;
        const int digits =
            std::max(0, -static_cast<int>(std::floor(std::log10(a.step / unit) + 1e-9)));
        return regions_svg::fixed(value / unit, digits) + suffixes[k];
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2g", value);
    return text;
}

// The value ticks of a panel: a faint line across it and the value left of it, at every tick of
// the axis (the k-th at low + k * step, so no sum of steps drifts).
inline void draw_value_ticks(std::ostream& svg, const axis& y, std::uint64_t left,
                             std::uint64_t bottom) {
    using regions_svg::fixed;
    const auto ticks = static_cast<std::uint64_t>(std::llround((y.high - y.low) / y.step));
    for (std::uint64_t k = 0; k <= ticks; ++k) {
        const double value = y.low + static_cast<double>(k) * y.step;
        const double at = pixel_y(y, value, bottom);
        svg << "<line x1=\"" << left << "\" y1=\"" << fixed(at, 2) << "\" x2=\""
            << left + curve_width << "\" y2=\"" << fixed(at, 2) << "\" stroke=\"#e4e4e4\"/>\n"
            << "<text class=\"tick-y\" x=\"" << left - 6 << "\" y=\"" << fixed(at + 4, 2)
            << "\" text-anchor=\"end\">" << tick_label(y, value) << "</text>\n";
    }
}

// The epoch ticks under a panel, over 0 to the last epoch: about five at nice numbers, those that
// fall within it.
inline void draw_epoch_ticks(std::ostream& svg, std::uint64_t last, std::uint64_t left,
                             std::uint64_t bottom) {
    using regions_svg::fixed;
    const double end = static_cast<double>(std::max<std::uint64_t>(last, 1));
    const axis x = nice_axis(0, end, 0, std::numeric_limits<double>::infinity());
    const auto step = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(x.step)));
    for (std::uint64_t epoch = 0; epoch <= last; epoch += step) {
        const std::string at = fixed(left + static_cast<double>(epoch) / end * curve_width, 2);
        svg << "<line x1=\"" << at << "\" y1=\"" << bottom << "\" x2=\"" << at << "\" y2=\""
            << bottom + 4 << "\" stroke=\"#333333\"/>\n"
            << "<text class=\"tick-x\" x=\"" << at << "\" y=\"" << bottom + 16
            << "\" text-anchor=\"middle\">" << epoch << "</text>\n";
    }
}

// The curves right of the legend: loss above, accuracy below, the training curve and the
// validation curve in each, one <polyline> point per record. Each value axis ranges over its
// panel's values (value_axes), with about five ticks at nice numbers; another measure than
// "accuracy" (an error, held in the records' accuracy fields) is not capped at 1. validation
// false draws the training curves alone. kept, when not 0, is the epoch whose weights the run
// kept: a dashed line across both panels.
inline void draw_curves(std::ostream& svg, const std::vector<record>& history, std::uint64_t left,
                        const char* measure = "accuracy", bool validation = true,
                        std::uint64_t kept = 0) {
    using regions_svg::fixed;
    const std::uint64_t width = curve_width, height = curve_height;
    const std::uint64_t tops[2] = {regions_svg::plot_top, regions_svg::plot_top + 350};
    const char* const titles[2] = {"loss", measure};
    const std::array<axis, 2> axes =
        value_axes(history, std::string(measure) == "accuracy", validation);
    const std::uint64_t last = history.empty() ? 0 : history.back().epoch;

    svg << "<g id=\"curves\" font-size=\"12\" fill=\"#333333\">\n";
    for (int c = 0; c < 2; ++c) {
        const std::uint64_t top = tops[c], bottom = top + height;
        draw_value_ticks(svg, axes[c], left, bottom);
        draw_epoch_ticks(svg, last, left, bottom);
        svg << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << width << "\" height=\""
            << height << "\" fill=\"none\" stroke=\"#333333\"/>\n"
            << "<text x=\"" << left << "\" y=\"" << top - 8
            << "\" font-size=\"13\" font-weight=\"bold\">" << titles[c] << "</text>\n"
            << "<text x=\"" << left + width / 2 << "\" y=\"" << bottom + 32
            << "\" text-anchor=\"middle\">epoch</text>\n";
        if (history.empty()) {
            svg << "<text x=\"" << left + width / 2 << "\" y=\"" << top + height / 2
                << "\" text-anchor=\"middle\">no epoch lines (--every 0)</text>\n";
            continue;
        }
        for (int v = 0; v < (validation ? 2 : 1); ++v)
            draw_curve(svg, history, c, v, titles[c], left, top, axes[c]);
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
