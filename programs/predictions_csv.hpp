#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "io/number_text.hpp"

// What `mlp predict` writes: CSV text, one header line and one line per input row, every
// number as the shortest text that reads back the same float32 (io::shortest_text).
namespace predictions_csv {

// A field as CSV needs it: quoted when it holds a comma, a quote, a line break, or space at
// either end (a reader that trims spaces would lose them), or is empty; a quote is doubled.
inline std::string field(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_of(",\"\r\n") == std::string::npos &&
                       text.front() != ' ' && text.back() != ' ' && text.front() != '\t' &&
                       text.back() != '\t';
    if (plain) return text;
    std::string quoted = "\"";
    for (char ch : text) {
        if (ch == '"') quoted += '"';
        quoted += ch;
    }
    return quoted + '"';
}

// The most probable class of each row of probabilities (rows x classes); the lowest index
// wins a tie, and a row of NaN gives class 0.
inline std::vector<std::uint64_t> most_probable(const utils::Matrix<float>& probabilities) {
    std::vector<std::uint64_t> best(probabilities.rows, 0);
    for (std::uint64_t i = 0; i < probabilities.rows; ++i) {
        const float* row = probabilities.data.data() + i * probabilities.cols;
        for (std::uint64_t j = 1; j < probabilities.cols; ++j)
            if (row[j] > row[best[i]]) best[i] = j;
    }
    return best;
}

// "prediction,<class>,...": the header of a classification's predictions.
inline std::string class_header(const std::vector<std::string>& names) {
    std::string text = "prediction";
    for (const std::string& name : names) text += ',' + field(name);
    return text + '\n';
}

// Per row the most probable class's name and every class's probability; probabilities is
// rows x names.size(), and a batch of rows gives the lines all of them would.
inline std::string class_rows(const utils::Matrix<float>& probabilities,
                              const std::vector<std::string>& names) {
    std::string text;
    const std::vector<std::uint64_t> best = most_probable(probabilities);
    for (std::uint64_t i = 0; i < probabilities.rows; ++i) {
        text += field(names[best[i]]);
        for (std::uint64_t j = 0; j < probabilities.cols; ++j)
            text += ',' + io::shortest_text(probabilities.data[i * probabilities.cols + j]);
        text += '\n';
    }
    return text;
}

// The target's name: the header of a regression's predictions.
inline std::string value_header(const std::string& target) { return field(target) + '\n'; }

// One predicted value per row (values is rows x 1).
inline std::string value_rows(const utils::Matrix<float>& values) {
    std::string text;
    for (float v : values.data) text += io::shortest_text(v) + '\n';
    return text;
}

}  // namespace predictions_csv
