#pragma once

#include <cstdint>
#include <cstdio>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "programs/confusion_svg.hpp"
#include "programs/predictions_csv.hpp"
#include "programs/regions_svg.hpp"

// What `mlp predict --report` and `--plot` add when the data holds a classifier's target: each
// class's precision, recall and F1 with the confusion matrix as text, and the matrix as a
// picture. Both start from confusion_svg::count's counts[t * classes + p].
namespace mlp_predict_report {

// Throws, before anything is written, unless the report or the picture (wanted) has what it
// needs: a classifier's model, and its target in the data.
inline void check(bool wanted, bool classify, bool has_target, const std::string& target) {
    if (wanted && !classify)
        throw std::runtime_error("--report and --plot are for a classifier; the model is a "
                                 "regression");
    if (wanted && !has_target)
        throw std::runtime_error("--report and --plot need the target '" + target +
                                 "' in the data");
}

// counts[t * classes + p] of the class probabilities p (rows x classes) against the labels.
inline std::vector<std::uint64_t> counts_of(const utils::Matrix<float>& p,
                                            const utils::Vector<std::uint32_t>& labels) {
    const std::vector<std::uint64_t> truth(labels.data.begin(), labels.data.end());
    return confusion_svg::count(truth, predictions_csv::most_probable(p), p.cols);
}

// One class's figures: precision = tp / the rows predicted as it, recall = tp / its rows, F1 =
// 2 p r / (p + r); each 0 where its denominator is (no row predicted as it, no row of it).
struct class_figures {
    double precision, recall, f1;
    std::uint64_t rows;
};

inline class_figures figures_of(const std::vector<std::uint64_t>& counts, std::uint64_t classes,
                                std::uint64_t k) {
    std::uint64_t predicted = 0, rows = 0;
    for (std::uint64_t j = 0; j < classes; ++j) {
        predicted += counts[j * classes + k];
        rows += counts[k * classes + j];
    }
    const auto tp = static_cast<double>(counts[k * classes + k]);
    const double p = predicted ? tp / static_cast<double>(predicted) : 0;
    const double r = rows ? tp / static_cast<double>(rows) : 0;
    return {p, r, p + r > 0 ? 2 * p * r / (p + r) : 0, rows};
}

// The report's lines: a header, one line per class, the macro average (the plain mean over the
// classes, each counted once), then the matrix, a row per true class, a column per predicted.
inline std::string text(const std::vector<std::uint64_t>& counts,
                        const std::vector<std::string>& names) {
    const std::uint64_t classes = names.size();
    std::string out = "class  precision  recall  f1  rows\n";
    double sum[3] = {0, 0, 0};
    std::uint64_t all = 0;
    char line[128];
    for (std::uint64_t k = 0; k < classes; ++k) {
        const class_figures f = figures_of(counts, classes, k);
        std::snprintf(line, sizeof line, "  %.4f  %.4f  %.4f  %llu\n", f.precision, f.recall, f.f1,
                      static_cast<unsigned long long>(f.rows));
        out += names[k] + line;
        sum[0] += f.precision;
        sum[1] += f.recall;
        sum[2] += f.f1;
        all += f.rows;
    }
    const auto n = static_cast<double>(classes);
    std::snprintf(line, sizeof line, "macro  %.4f  %.4f  %.4f  %llu\n", sum[0] / n, sum[1] / n,
                  sum[2] / n, static_cast<unsigned long long>(all));
    out += line;
    out += "confusion (rows: true class, columns: predicted)";
    for (const std::string& name : names) out += "  " + name;
    out += '\n';
    for (std::uint64_t t = 0; t < classes; ++t) {
        out += names[t];
        for (std::uint64_t p = 0; p < classes; ++p)
            out += "  " + std::to_string(counts[t * classes + p]);
        out += '\n';
    }
    return out;
}

// The matrix on a page of its own: the title names the data, the subtitle the model and the
// accuracy over the rows.
inline std::string page(const std::vector<std::uint64_t>& counts,
                        const std::vector<std::string>& names, const std::string& model,
                        const std::string& data, double accuracy) {
    // Long names move the matrix right and down, the page growing with it.
    const std::uint64_t left = 140 + confusion_svg::extra_left(names);
    const std::uint64_t top = regions_svg::plot_top + 110 + confusion_svg::extra_top(names);
    std::ostringstream svg;
    svg.imbue(std::locale::classic());
    std::uint64_t rows = 0;
    for (const std::uint64_t n : counts) rows += n;
    char figure[64];
    std::snprintf(figure, sizeof figure, ": accuracy %.4f on %llu rows", accuracy,
                  static_cast<unsigned long long>(rows));
    const auto base = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
    regions_svg::open_page(svg, left + confusion_svg::side + 80, top + confusion_svg::side + 48,
                           "Predicting with mlp on " + confusion_svg::text(base(data), 60),
                           confusion_svg::text(base(model), 60) + figure);
    confusion_svg::draw(svg, counts, names, left, top,
                        "the rows of " + confusion_svg::text(base(data), 40) +
                            ", shaded by the share of each true class");
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace mlp_predict_report
