#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/matrix.hpp"
#include "io/byte_stream.hpp"
#include "io/number_text.hpp"

// Tables in delimited text, read as hostile input: one record per line (LF or CRLF; a CR may
// also end the file), fields split at commas, semicolons or tabs, a header of column names
// unless the caller says there is none, fields optionally in double quotes. Every field is
// parsed once, as it is read, into one 32-bit cell: a finite float's bits, or a reference to the
// field's text, so a table of numbers costs 4 bytes per cell. Which columns must be numbers,
// which may have gaps and which hold categories is the caller's choice, made when it takes
// them out.
namespace io {

// The reader's caps; lines are counted without their LF or CRLF, bytes after gzip, so that a
// small compressed file cannot make the reader work or hold without bound. The text cap counts
// each distinct text of the fields that are not numbers with 64 bytes for its bookkeeping (the
// hash node, the string, the bucket), so that many short ones are bounded too.
struct csv_limits {
    std::uint64_t line_bytes = 1u << 20;
    std::uint64_t cells = 100'000'000;
    std::uint64_t bytes = std::uint64_t(1) << 32;
    std::uint64_t text_bytes = 256u << 20;
};

// "1 MiB", "4 GiB", "64 KiB", or "N bytes" when n is not a whole number of any.
inline std::string size_text(std::uint64_t n) {
    if (n != 0 && n % (1u << 30) == 0) return std::to_string(n >> 30) + " GiB";
    if (n != 0 && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
    if (n != 0 && n % (1u << 10) == 0) return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " bytes";
}

// n with its digits in groups of three: "100,000,000".
inline std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n), text;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        if (k != 0 && (digits.size() - k) % 3 == 0) text += ',';
        text += digits[k];
    }
    return text;
}

enum class number_kind { finite, not_finite, text };

// A field's value as std::from_chars reads it, after surrounding spaces and tabs. The whole
// field must be the number. Overflow counts as not finite; a value too small for a float (whose
// double is below 1 in magnitude) reads as zero of its sign, as rounding gives it.
inline number_kind parse_number(std::string_view text, float& value) {
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (text.empty()) return number_kind::text;
    // Whole numbers of up to 7 digits, the usual pixel or count, are exact in a float and read
    // here to the same value (-0 included); anything else goes to from_chars.
    const bool minus = text.front() == '-';
    const std::size_t digits = text.size() - minus;
    if (digits >= 1 && digits <= 7) {
        std::uint32_t n = 0;
        std::size_t k = minus;
        for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k)
            n = n * 10 + static_cast<std::uint32_t>(text[k] - '0');
        if (k == text.size()) {
            value = minus ? -static_cast<float>(n) : static_cast<float>(n);
            return number_kind::finite;
        }
    }
    const char* end = text.data() + text.size();
    const auto read = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (read.ptr != end) return number_kind::text;
    if (read.ec == std::errc::result_out_of_range) {
        double wide = 0;
        const auto again = std::from_chars(text.data(), end, wide, std::chars_format::general);
        if (again.ec != std::errc() || !(std::fabs(wide) < 1)) return number_kind::not_finite;
        value = std::signbit(wide) ? -0.0f : 0.0f;
        return number_kind::finite;
    }
    return std::isfinite(value) ? number_kind::finite : number_kind::not_finite;
}

// The delimiters a table may use; delimiter_auto lets the first line choose among them.
inline constexpr char delimiter_auto = 0;

// How a delimiter is named in messages: "','", "';'", "tab".
inline std::string delimiter_name(char delimiter) {
    return delimiter == '\t' ? std::string("tab") : "'" + std::string(1, delimiter) + "'";
}

// How a file is read. delimiter is ',', ';', '\t' or delimiter_auto: then the first line (the
// header, or the first record without one) decides, as the one of the three that splits it
// into the most fields outside double quotes, a tie going to ',', then ';'. exact names the
// columns whose numbers keep their decimal value beyond a float's, for classes() (the target):
// a number there is stored as a float only when the float's shortest text has the same value,
// else as its text; names the table lacks are ignored, so the caller's own lookup reports them.
struct csv_options {
    bool header = true;
    char delimiter = ',';
    std::vector<std::string> exact;
    csv_limits limits;
};

// The texts that stand for a missing value: exactly "", "NA", "NaN" and "?", after the spaces
// and tabs around them, as numbers are read; "na", "nan" or "N/A" are not among them.
inline bool missing_text(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text.empty() || text == "NA" || text == "NaN" || text == "?";
}

// The exact value of a text that parse_number reads as a finite number, spelled one way: "-"
// when negative, the digits without leading or trailing zeros, "e" and the power of ten of the
// last digit; zero of either sign is "0". So "3", "3.0" and " 30e-1" are all "3e0", and two
// texts have the same key exactly when they have the same decimal value. A power beyond 10^15,
// which no finite float reaches by a line of at most 1 MiB of digits, stops growing there.
inline std::string decimal_key(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    std::size_t k = 0;
    const bool minus = k < text.size() && text[k] == '-';
    k += minus;
    std::string digits;
    std::int64_t power = 0;
    for (; k < text.size() && digit(text[k]); ++k) digits += text[k];
    if (k < text.size() && text[k] == '.')
        for (++k; k < text.size() && digit(text[k]); ++k, --power) digits += text[k];
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
        ++k;
        const bool down = k < text.size() && text[k] == '-';
        k += k < text.size() && (text[k] == '-' || text[k] == '+');
        std::int64_t e = 0;
        for (; k < text.size() && digit(text[k]); ++k)
            if (e < 1'000'000'000'000'000) e = e * 10 + (text[k] - '0');
        power += down ? -e : e;
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    const std::size_t last = digits.find_last_not_of('0');
    power += static_cast<std::int64_t>(digits.size() - 1 - last);
    return (minus ? "-" : "") + digits.substr(first, last + 1 - first) + "e" +
           std::to_string(power);
}

// A target column as classes: names[labels[i]] is row i's class.
struct class_column {
    std::vector<std::string> names;
    utils::Vector<std::uint32_t> labels;
};

// A column as categories, for one-hot encoding: names in byte order, labels[i] row i's index
// into them, or missing for a missing cell (missing_text).
struct category_column {
    static constexpr std::uint32_t missing = 0xffffffffu;
    std::vector<std::string> names;
    utils::Vector<std::uint32_t> labels;
};

// The caps on categories, checked as they are counted, before the caller allocates what a
// one-hot encoding of them takes: per_column distinct categories in one column, width features
// in all (the numbers and the one-hot columns), and rows x width values.
struct category_limits {
    std::size_t per_column = 1000;
    std::uint64_t width = 10'000;
    std::uint64_t values = 100'000'000;
};

// Feature values with gaps: values as features() gives them but a missing cell (missing_text)
// is a quiet NaN, and missing[k] counts those of the k-th column asked for.
struct gapped_features {
    utils::Matrix<float> values;
    std::vector<std::uint64_t> missing;
};

// How the first line splits at a delimiter.
struct delimiter_split {
    char delimiter;
    std::uint64_t fields;
};

// A whole table. Row i came from line first_line() + i of the file, since no record spans
// lines and no line is skipped.
class table {
public:
    const std::string& file() const { return file_; }
    const std::vector<std::string>& names() const { return names_; }
    std::uint64_t rows() const { return rows_; }
    std::uint64_t cols() const { return names_.size(); }
    std::uint64_t first_line() const { return first_line_; }
    // The delimiter the table was split at: ',', ';' or '\t'.
    char delimiter() const { return delimiter_; }

    bool has_column(const std::string& name) const {
        return std::find(names_.begin(), names_.end(), name) != names_.end();
    }

    // Another delimiter that splits the first line into more fields than the one used, the one
    // giving the most (a tie to ',', then ';'); none when no other gives more.
    std::optional<delimiter_split> better_delimiter() const {
        std::optional<delimiter_split> best;
        std::uint64_t most = splits_[used_split()];
        for (std::size_t k = 0; k < 3; ++k)
            if (splits_[k] > most) {
                most = splits_[k];
                best = delimiter_split{delimiters[k], splits_[k]};
            }
        return best;
    }

    // "FILE: no column 'NAME'", and when better_delimiter() finds one, "; the header splits into
    // 5 columns at ';'" after it ("the first line" when there is no header).
    std::string no_column_message(const std::string& name) const {
        std::string message = file_ + ": no column '" + name + "'";
        if (const auto other = better_delimiter())
            message += std::string("; the ") + (first_line_ == 2 ? "header" : "first line") +
                       " splits into " + std::to_string(other->fields) + " columns at " +
                       delimiter_name(other->delimiter);
        return message;
    }

    // The index of the named column; throws no_column_message(name).
    std::size_t column(const std::string& name) const {
        const auto at = std::find(names_.begin(), names_.end(), name);
        if (at == names_.end()) throw std::runtime_error(no_column_message(name));
        return static_cast<std::size_t>(at - names_.begin());
    }

    // The names of the feature columns: only, in its order, when it is not empty, else every
    // column in the file's order; less the ignored ones and, when only is empty, the target.
    // Every name given must be a column (column()'s message). Throws "FILE: the target 'T' is
    // among the features", "FILE: the feature 'X' is named twice" and "FILE: no feature columns
    // besides the target 'T'".
    std::vector<std::string> feature_columns(const std::string& target,
                                             const std::vector<std::string>& only = {},
                                             const std::vector<std::string>& ignore = {}) const {
        for (const auto& name : ignore) column(name);
        std::vector<char> taken(names_.size(), 0);
        for (const auto& name : only) {
            const std::size_t j = column(name);
            if (name == target)
                throw std::runtime_error(file_ + ": the target '" + target +
                                         "' is among the features");
            if (taken[j]) throw std::runtime_error(file_ + ": the feature '" + name +
                                                   "' is named twice");
            taken[j] = 1;
        }
        std::vector<std::string> result;
        for (const auto& name : only.empty() ? names_ : only)
            if (name != target && std::find(ignore.begin(), ignore.end(), name) == ignore.end())
                result.push_back(name);
        if (result.empty())
            throw std::runtime_error(file_ + ": no feature columns besides the target '" +
                                     target + "'");
        return result;
    }

    // rows() x columns.size(): the named columns' values in the order given. Throws, at the
    // first bad cell row by row, "FILE:LINE: column 'NAME': not a number: \"TEXT\"" or
    // "... not finite: \"TEXT\"".
    utils::Matrix<float> features(const std::vector<std::string>& columns) const {
        std::vector<std::size_t> at;
        for (const auto& name : columns) at.push_back(column(name));
        utils::Matrix<float> values(rows_, at.size());
        float* out = values.data.data();
        for (std::uint64_t i = 0; i < rows_; ++i)
            for (const std::size_t j : at) *out++ = number(i, j);
        return values;
    }

    // As features(), but a missing cell is NaN and counted, for the caller to fill; any other
    // text throws as there ("nan" is not finite, "NaN" is missing).
    gapped_features features_with_missing(const std::vector<std::string>& columns) const {
        std::vector<std::size_t> at;
        for (const auto& name : columns) at.push_back(column(name));
        gapped_features result{utils::Matrix<float>(rows_, at.size()),
                               std::vector<std::uint64_t>(at.size(), 0)};
        float* out = result.values.data.data();
        for (std::uint64_t i = 0; i < rows_; ++i)
            for (std::size_t k = 0; k < at.size(); ++k) {
                const std::uint32_t w = cell(i, at[k]);
                if (is_text(w) && missing_text(texts_[text_id(w)])) {
                    *out++ = std::numeric_limits<float>::quiet_NaN();
                    ++result.missing[k];
                } else {
                    *out++ = number(i, at[k]);
                }
            }
        return result;
    }

    // One column's values, as features() checks them.
    utils::Vector<float> numbers(const std::string& name) const {
        const std::size_t j = column(name);
        utils::Vector<float> values(rows_);
        for (std::uint64_t i = 0; i < rows_; ++i) values.data[i] = number(i, j);
        return values;
    }

    // The columns, in the file's order, with a cell that is neither missing nor a number
    // (finite or not): those to take as categories when the caller lets the data decide.
    std::vector<std::string> text_columns() const {
        std::vector<char> text_id_is_category(texts_.size());
        for (std::size_t id = 0; id < texts_.size(); ++id) {
            float ignored;
            text_id_is_category[id] = !missing_text(texts_[id]) &&
                                      parse_number(texts_[id], ignored) == number_kind::text;
        }
        std::vector<char> found(names_.size(), 0);
        for (std::uint64_t i = 0; i < rows_; ++i)
            for (std::size_t j = 0; j < names_.size(); ++j) {
                const std::uint32_t w = cell(i, j);
                if (is_text(w) && text_id_is_category[text_id(w)]) found[j] = 1;
            }
        std::vector<std::string> result;
        for (std::size_t j = 0; j < names_.size(); ++j)
            if (found[j]) result.push_back(names_[j]);
        return result;
    }

    // The column as categories. A cell that reads as a finite number is the category named by
    // the float's shortest text (shortest_text), so "1.0" and "1" are one category "1", as the
    // number a feature would be; a missing cell is no category; any other text is its own,
    // as written. Throws "FILE: column 'NAME': more than 1,000 categories" as soon as the
    // count passes limits.per_column.
    category_column categories(const std::string& name, const category_limits& limits = {}) const {
        const std::size_t j = column(name);
        std::vector<std::uint32_t> floats, used;  // distinct float bits (-0 as 0), text ids
        std::unordered_map<std::uint32_t, std::size_t> float_index;
        std::vector<char> seen(texts_.size(), 0);
        const auto too_many = [&] {
            if (floats.size() + used.size() > limits.per_column)
                throw std::runtime_error(file_ + ": column '" + name + "': more than " +
                                         grouped(limits.per_column) + " categories");
        };
        for (std::uint64_t i = 0; i < rows_; ++i) {
            const category_cell c = category_of(cell(i, j));
            if (c.kind == category_cell::number) {
                if (float_index.emplace(c.value, floats.size()).second) {
                    floats.push_back(c.value);
                    too_many();
                }
            } else if (c.kind == category_cell::text && !seen[c.value]) {
                seen[c.value] = 1;
                used.push_back(c.value);
                too_many();
            }
        }
        // Each name with where it came from: a float's index, or floats.size() + a text's index.
        std::vector<std::pair<std::string, std::size_t>> named;
        for (std::size_t k = 0; k < floats.size(); ++k)
            named.emplace_back(shortest_text(value_of(floats[k])), k);
        for (std::size_t k = 0; k < used.size(); ++k)
            named.emplace_back(texts_[used[k]], floats.size() + k);
        std::sort(named.begin(), named.end());
        std::vector<std::uint32_t> label_of(named.size());
        category_column result;
        for (std::size_t k = 0; k < named.size(); ++k) {
            label_of[named[k].second] = static_cast<std::uint32_t>(k);
            result.names.push_back(std::move(named[k].first));
        }
        std::vector<std::uint32_t> text_label(texts_.size(), 0);
        for (std::size_t k = 0; k < used.size(); ++k) text_label[used[k]] = label_of[floats.size() + k];
        result.labels = utils::Vector<std::uint32_t>(rows_);
        for (std::uint64_t i = 0; i < rows_; ++i) {
            const category_cell c = category_of(cell(i, j));
            result.labels.data[i] =
                c.kind == category_cell::gap ? category_column::missing
                : c.kind == category_cell::text
                    ? text_label[c.value]
                    : label_of[float_index.at(c.value)];
        }
        return result;
    }

    // The categories of each named column, and the width of the encoding checked as they come:
    // other_features (the numeric features) plus every column's categories. Throws categories()'
    // messages, "FILE: the one-hot encoding takes more than 10,000 features" and "FILE: ROWS rows
    // of WIDTH features are more than 100,000,000 values".
    std::vector<category_column> categories(const std::vector<std::string>& columns,
                                            std::uint64_t other_features,
                                            const category_limits& limits = {}) const {
        std::vector<category_column> result;
        std::uint64_t width = other_features;
        for (const auto& name : columns) {
            result.push_back(categories(name, limits));
            width += result.back().names.size();
            if (width > limits.width)
                throw std::runtime_error(file_ + ": the one-hot encoding takes more than " +
                                         grouped(limits.width) + " features");
        }
        if (width != 0 && rows_ > limits.values / width)
            throw std::runtime_error(file_ + ": " + grouped(rows_) + " rows of " +
                                     grouped(width) + " features are more than " +
                                     grouped(limits.values) + " values");
        return result;
    }

    // The column as classes. When every field is a number the classes are the distinct values
    // in increasing order (-0 is 0), named by their shortest text, so 3, 7, 10; otherwise they
    // are the distinct names in byte order, a number's name being that same shortest text. A
    // field that reads as a number but is not finite throws as features() does. Values are
    // told apart by their decimal value (decimal_key), which a column read as exact keeps, so
    // 16777216 and 16777217 stay two classes there; two values that are one double throw
    // "FILE:LINE: column 'NAME': \"A\" and \"B\" are the same double", A's first row coming
    // before B's, which is on LINE.
    class_column classes(const std::string& name) const {
        const std::size_t j = column(name);
        std::vector<float> values;  // the distinct numbers, sorted
        std::vector<std::uint32_t> used;  // the distinct text ids
        std::vector<bool> seen(texts_.size());
        for (std::uint64_t i = 0; i < rows_; ++i) {
            const std::uint32_t w = cell(i, j);
            if (is_text(w)) {
                const std::uint32_t id = text_id(w);
                float ignored;
                if (parse_number(texts_[id], ignored) == number_kind::not_finite)
                    throw fault(i, j, "not finite", texts_[id]);
                if (!seen[id]) used.push_back(id);
                seen[id] = true;
            } else {
                values.push_back(value_of(w) + 0.0f);  // -0 + 0 is +0
            }
        }
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());

        std::vector<class_entry> entries;
        for (std::size_t k = 0; k < values.size(); ++k)
            entries.push_back(number_entry(shortest_text(values[k]), k));
        bool all_numbers = true;
        for (const std::uint32_t id : used) {
            float ignored;
            if (parse_number(texts_[id], ignored) == number_kind::finite) {
                entries.push_back(number_entry(texts_[id], values.size() + id));
            } else {
                entries.push_back({texts_[id], texts_[id], "", 0, values.size() + id});
                all_numbers = false;
            }
        }
        class_column result;
        std::vector<std::uint32_t> value_label(values.size()), text_label(texts_.size());
        name_classes(j, values, entries, all_numbers, result.names, value_label, text_label);
        result.labels = labels_of(j, values, value_label, text_label);
        return result;
    }

private:
    friend class csv_parser;

    static constexpr char delimiters[3] = {',', ';', '\t'};

    // A cell whose exponent bits are all ones, which no finite float has, is a text reference:
    // its sign and 23 mantissa bits hold a 24-bit text id.
    static constexpr std::uint32_t exponent_bits = 0x7f800000u;
    static constexpr std::uint64_t chunk_cells = 1u << 20;
    static bool is_text(std::uint32_t w) { return (w & exponent_bits) == exponent_bits; }
    static std::uint32_t text_id(std::uint32_t w) { return (w >> 31) << 23 | (w & 0x7fffffu); }
    static std::uint32_t text_cell(std::uint32_t id) {
        return (id >> 23) << 31 | exponent_bits | (id & 0x7fffffu);
    }
    static float value_of(std::uint32_t w) {
        float v;
        std::memcpy(&v, &w, 4);
        return v;
    }

    std::string file_;
    std::vector<std::string> names_;
    std::uint64_t rows_ = 0;
    std::uint64_t first_line_ = 1;
    char delimiter_ = ',';
    std::uint64_t splits_[3] = {0, 0, 0};  // the first line's fields at ',', ';', '\t'
    // The cells row-major in chunks of chunk_cells, so the store grows without a copy of all of
    // it: a table never holds much more than 4 bytes a cell.
    std::vector<std::vector<std::uint32_t>> chunks_;
    std::vector<std::string> texts_;  // by id

    std::size_t used_split() const {
        return static_cast<std::size_t>(std::find(delimiters, delimiters + 3, delimiter_) -
                                        delimiters);
    }

    std::uint32_t cell(std::uint64_t i, std::uint64_t j) const {
        const std::uint64_t k = i * names_.size() + j;
        return chunks_[k / chunk_cells][k % chunk_cells];
    }

    // Column j's labels: a text's by its id, a number's by its place among the sorted values.
    utils::Vector<std::uint32_t> labels_of(std::size_t j, const std::vector<float>& values,
                                           const std::vector<std::uint32_t>& value_label,
                                           const std::vector<std::uint32_t>& text_label) const {
        utils::Vector<std::uint32_t> labels(rows_);
        for (std::uint64_t i = 0; i < rows_; ++i) {
            const std::uint32_t w = cell(i, j);
            labels.data[i] =
                is_text(w) ? text_label[text_id(w)]
                           : value_label[std::lower_bound(values.begin(), values.end(),
                                                          value_of(w) + 0.0f) -
                                         values.begin()];
        }
        return labels;
    }

    // A text cell is a number when the column was read as exact and the float alone would not
    // keep its value.
    float number(std::uint64_t i, std::size_t j) const {
        const std::uint32_t w = cell(i, j);
        if (!is_text(w)) return value_of(w);
        const std::string& text = texts_[text_id(w)];
        float value;
        const number_kind kind = parse_number(text, value);
        if (kind == number_kind::finite) return value;
        throw fault(i, j, kind == number_kind::not_finite ? "not finite" : "not a number", text);
    }

    // What a cell is as a category: a finite number (value: the float's bits, -0 as 0), a
    // missing cell, or a text (value: its id).
    struct category_cell {
        enum { number, gap, text } kind;
        std::uint32_t value;
    };
    category_cell category_of(std::uint32_t w) const {
        float v = value_of(w);
        if (is_text(w)) {
            const std::string& text = texts_[text_id(w)];
            if (missing_text(text)) return {category_cell::gap, 0};
            if (parse_number(text, v) != number_kind::finite) return {category_cell::text, text_id(w)};
        }
        v += 0.0f;  // -0 + 0 is +0
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return {category_cell::number, bits};
    }

    // One distinct value or text of a class column: the class name it takes, the text it was
    // written as, a number's decimal key ("" for a text) and double, and where it came from: a
    // distinct float's index, or the float count + a text id.
    struct class_entry {
        std::string name, text, key;
        double value;
        std::size_t from;
    };
    // A number named by the shortest text of its double, which for a float's own shortest text
    // is that text again.
    static class_entry number_entry(const std::string& text, std::size_t from) {
        std::string_view trimmed = text;
        while (trimmed.front() == ' ' || trimmed.front() == '\t') trimmed.remove_prefix(1);
        double value = 0;
        std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
        value += 0.0;  // -0 + 0 is +0
        return {shortest_text(value), text, decimal_key(text), value, from};
    }

    // Sorts the entries (by value when all are numbers, else by name; a name is one double) and
    // gives each distinct name the next class; two keys under one name are one double.
    void name_classes(std::size_t j, const std::vector<float>& values,
                      std::vector<class_entry>& entries, bool all_numbers,
                      std::vector<std::string>& names, std::vector<std::uint32_t>& value_label,
                      std::vector<std::uint32_t>& text_label) const {
        std::sort(entries.begin(), entries.end(), [&](const class_entry& a, const class_entry& b) {
            if (all_numbers && a.value != b.value) return a.value < b.value;
            return a.name != b.name ? a.name < b.name : a.key < b.key;
        });
        const std::size_t floats = value_label.size();
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const class_entry& e = entries[k];
            if (k == 0 || e.name != entries[k - 1].name) {
                names.push_back(e.name);
            } else if (e.key != entries[k - 1].key) {
                // Named in the order of their first rows, at the later one's line.
                const class_entry* first = &entries[k - 1];
                const class_entry* second = &e;
                std::uint64_t row = row_of(j, second->from, values);
                if (row_of(j, first->from, values) > row) {
                    std::swap(first, second);
                    row = row_of(j, second->from, values);
                }
                throw fault(row, j, ("\"" + shown(first->text) + "\" and \"" + shown(second->text) +
                                     "\" are the same double").c_str());
            }
            const std::uint32_t label = static_cast<std::uint32_t>(names.size() - 1);
            (e.from < floats ? value_label[e.from] : text_label[e.from - floats]) = label;
        }
    }

    // The first row of column j holding an entry's value: values[from], or a text's.
    std::uint64_t row_of(std::size_t j, std::size_t from, const std::vector<float>& values) const {
        const std::size_t floats = values.size();
        for (std::uint64_t i = 0; i < rows_; ++i) {
            const std::uint32_t w = cell(i, j);
            if (from >= floats ? is_text(w) && text_id(w) == from - floats
                               : !is_text(w) && value_of(w) + 0.0f == values[from])
                return i;
        }
        return 0;
    }

    // A text for a message: cut to 64 bytes (at a UTF-8 character's start) and "..." when longer.
    static std::string shown(const std::string& text) {
        if (text.size() <= 64) return text;
        std::size_t cut = 64;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
        return text.substr(0, cut) + "...";
    }

    // "FILE:LINE: column 'NAME': WHAT", and ": \"TEXT\"" after it (shown()) when there is one.
    std::runtime_error fault(std::uint64_t i, std::size_t j, const char* what) const {
        return std::runtime_error(file_ + ":" + std::to_string(first_line_ + i) + ": column '" +
                                  names_[j] + "': " + what);
    }
    std::runtime_error fault(std::uint64_t i, std::size_t j, const char* what,
                             const std::string& text) const {
        return fault(i, j, (what + (": \"" + shown(text) + "\"")).c_str());
    }
};

// The steps of reading: lines from the stream, fields from a line, cells from fields.
class csv_parser {
public:
    csv_parser(byte_stream& in, const csv_options& options)
        : in(in), header(options.header), limits(options.limits), options(options) {
        const char d = options.delimiter;
        if (d != ',' && d != ';' && d != '\t' && d != delimiter_auto)
            throw std::runtime_error("read_csv: the delimiter is not ',', ';', tab or auto");
    }

    table read() {
        table t;
        t.file_ = in.name();
        t.first_line_ = header ? 2 : 1;
        std::vector<std::uint32_t> row;
        while (next_line()) {
            if (line.empty()) throw fault("blank line");
            if (line_number == 1 && name_columns(t)) continue;
            const std::size_t cols = t.names_.size();
            if ((t.rows_ + 1) * cols > limits.cells)
                throw fault("more than " + grouped(limits.cells) + " cells");
            row.clear();
            const std::size_t found = split([&](std::string_view text, std::size_t j) {
                if (j < cols) row.push_back(to_cell(text, j, t.names_));
            });
            if (found != cols)
                throw fault("expected " + std::to_string(cols) + " fields, found " +
                            std::to_string(found));
            for (const std::uint32_t w : row) {
                if (t.chunks_.empty() || t.chunks_.back().size() == table::chunk_cells) {
                    // The first chunk grows as it fills, so a small table stays small.
                    const bool first = t.chunks_.empty();
                    t.chunks_.emplace_back();
                    if (!first) t.chunks_.back().reserve(table::chunk_cells);
                }
                t.chunks_.back().push_back(w);
            }
            ++t.rows_;
        }
        if (t.rows_ == 0) throw std::runtime_error(in.name() + ": no data rows");
        // The ids move out of the map into their places, each text kept once.
        t.texts_.resize(ids.size());
        while (!ids.empty()) {
            auto node = ids.extract(ids.begin());
            t.texts_[node.mapped()] = std::move(node.key());
        }
        return t;
    }

private:
    byte_stream& in;
    const bool header;
    const csv_limits limits;
    const csv_options& options;
    char delimiter = ',';
    std::vector<char> exact;  // by column
    std::vector<char> chunk = std::vector<char>(1 << 16);
    std::size_t chunk_used = 0, chunk_filled = 0;
    std::uint64_t bytes = 0;      // read from the stream so far
    std::uint64_t line_number = 0;
    bool line_ended = false;      // whether the line had an LF after it
    std::string line, scratch;
    std::unordered_map<std::string, std::uint32_t> ids;  // the texts seen so far
    std::uint64_t text_cost = 0;

    std::runtime_error fault(const std::string& what) const {
        return std::runtime_error(in.name() + ":" + std::to_string(line_number) + ": " + what);
    }

    bool refill() {
        chunk_filled = in.read(chunk.data(), chunk.size());
        chunk_used = 0;
        bytes += chunk_filled;
        if (bytes > limits.bytes) throw fault("more than " + size_text(limits.bytes) + " of text");
        return chunk_filled > 0;
    }

    // The next line into line, without its LF or CRLF (and without the byte-order mark at the
    // start of the file); false at the end. The length is checked as the line grows.
    bool next_line() {
        line.clear();
        line_ended = false;
        ++line_number;
        bool any = false;
        for (;;) {
            if (chunk_used == chunk_filled && !refill()) break;
            any = true;
            const char* from = chunk.data() + chunk_used;
            const std::size_t left = chunk_filled - chunk_used;
            const char* lf = static_cast<const char*>(std::memchr(from, '\n', left));
            const std::size_t take = lf ? static_cast<std::size_t>(lf - from) : left;
            // One byte more than the cap may be a CR before the LF.
            if (line.size() + take > limits.line_bytes + 1)
                throw fault("a line longer than " + size_text(limits.line_bytes));
            line.append(from, take);
            chunk_used += take;
            if (lf) {
                ++chunk_used;
                line_ended = true;
                break;
            }
        }
        if (!any) {
            --line_number;
            return false;
        }
        // A CR before the LF, or the last byte of the file, ends the line; any other is refused
        // rather than kept in a field, where it would make "b" and "b\r" two values.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > limits.line_bytes)
            throw fault("a line longer than " + size_text(limits.line_bytes));
        if (std::memchr(line.data(), '\r', line.size())) throw fault("a CR not followed by LF");
        if (line_number == 1 && line.compare(0, 3, "\xef\xbb\xbf") == 0) {
            line.erase(0, 3);
            // A file of the mark alone is empty, not a blank line.
            if (line.empty() && !line_ended) return false;
        }
        return true;
    }

    // A quote left open at the end of its line: the rest of the file says whether a newline
    // was inside quotes (a quote comes later) or the quote is never closed.
    [[noreturn]] void open_quote() {
        if (line_ended)
            for (;;) {
                if (std::memchr(chunk.data() + chunk_used, '"', chunk_filled - chunk_used))
                    throw fault("newline inside quotes");
                if (!refill()) break;
            }
        throw fault("unterminated quote");
    }

    // On the first line: the delimiter, then the columns' names from the header (true: the
    // line is taken) or 0, 1, ... for as many fields as the line has.
    bool name_columns(table& t) {
        choose_delimiter(t);
        if (header) {
            split([&](std::string_view text, std::size_t) {
                if (std::memchr(text.data(), 0, text.size()))
                    throw fault("a NUL byte in a column name");
                t.names_.emplace_back(text);
            });
            check_names(t.names_);
        } else {
            std::size_t count = 0;
            split([&](std::string_view, std::size_t) { ++count; });
            for (std::size_t j = 0; j < count; ++j) t.names_.push_back(std::to_string(j));
        }
        mark_exact(t.names_);
        return header;
    }

    // The fields of the line at d outside double quotes, which never fails: a quote left open
    // takes the rest of the line.
    std::uint64_t count_fields(char d) const {
        std::uint64_t count = 1;
        bool quoted = false;
        for (const char c : line) {
            if (c == '"') quoted = !quoted;
            count += !quoted && c == d;
        }
        return count;
    }

    // The first line's split at each delimiter, and the one this table takes (csv_options).
    void choose_delimiter(table& t) {
        std::size_t best = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            t.splits_[k] = count_fields(table::delimiters[k]);
            if (t.splits_[k] > t.splits_[best]) best = k;
        }
        delimiter = options.delimiter == delimiter_auto ? table::delimiters[best] : options.delimiter;
        t.delimiter_ = delimiter;
    }

    // The exact columns by index, once the names are known.
    void mark_exact(const std::vector<std::string>& names) {
        exact.assign(names.size(), 0);
        for (std::size_t j = 0; j < names.size(); ++j)
            exact[j] = std::find(options.exact.begin(), options.exact.end(), names[j]) !=
                       options.exact.end();
    }

    // Calls field(text, index) for each field of the line, in order, and returns how many.
    // A field is quoted when its first character other than spaces (and tabs, unless they are
    // the delimiter) is '"'; then its text is what lies between the quotes, "" standing for ",
    // and only those blanks may follow the closing quote. An unquoted field is its text as it
    // stands.
    template <typename F>
    std::size_t split(F&& field) {
        const char d = delimiter;
        const auto space = [d](char c) { return c == ' ' || (c == '\t' && d != '\t'); };
        const char* p = line.data();
        const char* const end = p + line.size();
        std::size_t count = 0;
        for (;;) {
            const char* q = p;
            while (q < end && space(*q)) ++q;
            const char* next;  // the delimiter after the field, or end
            if (q < end && *q == '"') {
                scratch.clear();
                ++q;
                for (;;) {
                    const char* close = static_cast<const char*>(std::memchr(q, '"', end - q));
                    if (!close) open_quote();
                    scratch.append(q, close);
                    q = close + 1;
                    if (q < end && *q == '"') {
                        scratch += '"';
                        ++q;
                        continue;
                    }
                    break;
                }
                while (q < end && space(*q)) ++q;
                if (q < end && *q != d) throw fault("text after a closing quote");
                field(std::string_view(scratch), count++);
                next = q;
            } else {
                const char* at = static_cast<const char*>(std::memchr(p, d, end - p));
                next = at ? at : end;
                field(std::string_view(p, static_cast<std::size_t>(next - p)), count++);
            }
            if (next == end) return count;
            p = next + 1;
        }
    }

    // Header names must differ, since columns are picked by name.
    void check_names(const std::vector<std::string>& names) const {
        std::unordered_set<std::string_view> seen;
        for (const auto& name : names)
            if (!seen.insert(name).second)
                throw fault("the column name '" + name + "' repeats");
    }

    // A finite number's bits, or a reference to the text, which is kept once however often
    // it occurs. In an exact column a number whose float has another decimal value than the
    // text (16777217, 0.10000000149) is kept as text.
    std::uint32_t to_cell(std::string_view text, std::size_t j,
                          const std::vector<std::string>& names) {
        if (std::memchr(text.data(), 0, text.size()))
            throw fault("column '" + names[j] + "': a NUL byte");
        float value;
        if (parse_number(text, value) == number_kind::finite &&
            (!exact[j] || decimal_key(text) == decimal_key(shortest_text(value)))) {
            std::uint32_t w;
            std::memcpy(&w, &value, 4);
            return w;
        }
        std::string key(text);
        auto at = ids.find(key);
        if (at == ids.end()) {
            text_cost += key.size() + 64;
            if (text_cost > limits.text_bytes)
                throw fault("more than " + size_text(limits.text_bytes) +
                            " of text in fields that are not numbers");
            // A cell holds 24 bits of id; the default text cap allows 4,194,304 texts at most.
            if (ids.size() == std::size_t(1) << 24)
                throw fault("more than 16,777,216 distinct texts");
            at = ids.emplace(std::move(key), static_cast<std::uint32_t>(ids.size())).first;
        }
        return table::text_cell(at->second);
    }
};

// The whole table from a stream; header false names the columns 0, 1, ... Every fault throws
// one std::runtime_error "FILE:LINE: ..." (or "FILE: ..." for a file-wide one) and returns
// nothing: "expected 65 fields, found 64", "blank line", "unterminated quote", "newline inside
// quotes", "text after a closing quote", "the column name 'x' repeats", "a line longer than
// 1 MiB", "more than 100,000,000 cells", "more than 4 GiB of text", "more than 256 MiB of text
// in fields that are not numbers", "a CR not followed by LF", "column 'k': a NUL byte", "a NUL
// byte in a column name", "no data rows", and the stream's own.
inline table read_csv(byte_stream& in, const csv_options& options) {
    return csv_parser(in, options).read();
}

inline table read_csv(byte_stream& in, bool header = true, const csv_limits& limits = {}) {
    csv_options options;
    options.header = header;
    options.limits = limits;
    return read_csv(in, options);
}

// The table in the file at path, plain or gzip.
inline table read_csv(const std::string& path, const csv_options& options) {
    byte_stream in(path);
    return read_csv(in, options);
}

inline table read_csv(const std::string& path, bool header = true,
                      const csv_limits& limits = {}) {
    byte_stream in(path);
    return read_csv(in, header, limits);
}

}  // namespace io
