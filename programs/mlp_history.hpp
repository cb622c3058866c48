#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "io/number_text.hpp"
#include "programs/mlp_report.hpp"

// `mlp train --history FILE.csv`: one row per epoch run, with the figures of its epoch line
// (which it measures every epoch, whatever --every says) and the time since the first epoch began.
namespace mlp {

// The training loss and accuracy (or mae) as the epoch line gives them, the validation rows'
// after the epoch (none without validation rows), the epoch's rate and the seconds so far.
struct history_row {
    std::uint64_t epoch;
    double loss, measure;
    std::optional<figures> validation;
    double learning_rate, seconds;
};

// The CSV: a header naming the task's measure, then a row per epoch; the figures with nine
// significant digits, the rate (a float) as its shortest text, the validation fields empty
// when there were no validation rows.
inline std::string history_csv(const std::vector<history_row>& rows, bool classify) {
    const char* m = classify ? "accuracy" : "mae";
    std::string out = std::string("epoch,loss,") + m + ",validation_loss,validation_" + m +
                      ",learning_rate,seconds\n";
    char line[256];
    for (const history_row& r : rows) {
        std::snprintf(line, sizeof line, "%llu,%.9g,%.9g,",
                      static_cast<unsigned long long>(r.epoch), r.loss, r.measure);
        out += line;
        if (r.validation)
            std::snprintf(line, sizeof line, "%.9g,%.9g,", r.validation->loss,
                          r.validation->measure);
        else
            std::snprintf(line, sizeof line, ",,");
        out += line;
        std::snprintf(line, sizeof line, ",%.6f\n", r.seconds);
        out += io::shortest_text(static_cast<float>(r.learning_rate)) + line;
    }
    return out;
}

}  // namespace mlp
