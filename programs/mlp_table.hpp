#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/matrix.hpp"
#include "io/csv.hpp"
#include "io/layer_text.hpp"
#include "io/model_file.hpp"

// mlp's tables as the network takes them: the feature columns the options choose, each text
// column one-hot encoded by its categories, each missing cell of a number column a NaN until it
// is filled with a value of the training rows. The one encoding serves training and every table
// a model meets later, which is why a model file keeps it.
namespace mlp_table {

enum class missing_kind { refuse, mean, median, zero };

inline const char* name_of(missing_kind how) {
    const char* const names[4] = {"refuse", "mean", "median", "zero"};
    return names[static_cast<int>(how)];
}

// How the options pick a table's features: only these (in this order) or all but the ignored
// ones and the target; the columns to one-hot encode, named or (auto) every one with text; what
// a missing cell becomes.
struct column_options {
    std::vector<std::string> only, ignore, categorical;
    bool categorical_auto = false;
    missing_kind missing = missing_kind::refuse;
};

// The feature columns and each one's categories in byte order, none for a column of numbers:
// the features are io::encoded_names of the two, "x1", "color=green", "color=red", ...
struct encoding {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> categories;

    std::vector<std::string> names() const { return io::encoded_names(columns, categories); }
    bool categorical() const {
        return std::any_of(categories.begin(), categories.end(),
                           [](const auto& list) { return !list.empty(); });
    }
};

// The plain encoding of a model without categories: every feature a column of numbers.
inline encoding numbers_only(const std::vector<std::string>& features) {
    return {features, std::vector<std::vector<std::string>>(features.size())};
}

// " — try --delimiter ';'" when another delimiter splits the table's first line into more
// columns than the one it was read at, else "".
inline std::string delimiter_hint(const io::table& t) {
    const auto other = t.better_delimiter();
    return other ? " \u2014 try --delimiter " + io::delimiter_name(other->delimiter) : "";
}

// Throws the reader's "FILE: no column 'NAME'" with delimiter_hint after it, for the first of
// the names that the table lacks.
inline void require_columns(const io::table& t, const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (!t.has_column(name))
            throw std::runtime_error(t.no_column_message(name) + delimiter_hint(t));
}

// The columns to one-hot encode among the features: those named, each of which must be a
// feature, or with auto every feature column holding a cell that is neither a number nor
// missing (io::table::text_columns).
inline std::vector<std::string> categorical_columns(const io::table& t,
                                                    const std::vector<std::string>& features,
                                                    const column_options& opt) {
    const auto feature = [&](const std::string& name) {
        return std::find(features.begin(), features.end(), name) != features.end();
    };
    std::vector<std::string> named;
    for (const std::string& name : opt.categorical_auto ? t.text_columns() : opt.categorical) {
        if (!feature(name)) {
            if (opt.categorical_auto) continue;  // the target, or an ignored column
            throw std::runtime_error(t.file() + ": the categorical column '" + name +
                                     "' is not among the features");
        }
        if (std::find(named.begin(), named.end(), name) == named.end()) named.push_back(name);
    }
    return named;
}

// The training table's encoding: the feature columns (io::table::feature_columns), the
// categories of the categorical ones, the width of all capped at the widest layer's inputs
// before anything is encoded, and every feature name distinct ("color=red" may be a column's
// own name). Every name the options give must be a column (require_columns).
inline encoding choose(const io::table& t, const std::string& target, const column_options& opt) {
    require_columns(t, {target});
    for (const auto* names : {&opt.only, &opt.ignore, &opt.categorical}) require_columns(t, *names);
    encoding e;
    e.columns = t.feature_columns(target, opt.only, opt.ignore);
    const std::vector<std::string> named = categorical_columns(t, e.columns, opt);
    io::category_limits limits;
    limits.width = io::max_width;
    const std::vector<io::category_column> found =
        t.categories(named, e.columns.size() - named.size(), limits);
    e.categories.assign(e.columns.size(), {});
    for (std::size_t k = 0; k < named.size(); ++k) {
        const auto at = std::find(e.columns.begin(), e.columns.end(), named[k]) - e.columns.begin();
        e.categories[static_cast<std::size_t>(at)] = found[k].names;
    }
    std::vector<std::string> names = e.names();
    std::sort(names.begin(), names.end());
    const auto twice = std::adjacent_find(names.begin(), names.end());
    if (twice != names.end())
        throw std::runtime_error(t.file() + ": the feature name '" + *twice +
                                 "' is both a column and a category's");
    return e;
}

// A table's rows encoded: rows x names().size() values, NaN for a missing cell of a number
// column when gaps are allowed; per column, its missing cells and its cells of a category the
// encoding does not know (all zeros).
struct encoded {
    utils::Matrix<float> X;
    std::vector<std::uint64_t> gaps, unseen;
};

// The one-hot block of one column, at X's columns from `at`: 1 at the row's category, else 0,
// and nothing for a missing cell (allowed with gaps, else refused) or an unknown category
// (counted, or refused when strict).
inline void one_hot(const io::table& t, const std::string& column,
                    const std::vector<std::string>& categories, bool gaps, bool strict,
                    utils::Matrix<float>& X, std::size_t at, std::uint64_t& missing,
                    std::uint64_t& unseen) {
    const io::category_column found = t.categories(column);
    std::vector<std::size_t> index(found.names.size());  // the table's category -> the encoding's
    const std::size_t none = categories.size();
    for (std::size_t k = 0; k < found.names.size(); ++k) {
        const auto it = std::lower_bound(categories.begin(), categories.end(), found.names[k]);
        index[k] = it != categories.end() && *it == found.names[k]
                       ? static_cast<std::size_t>(it - categories.begin())
                       : none;
    }
    const auto line = [&](std::uint64_t i) {
        return t.file() + ":" + std::to_string(t.first_line() + i) + ": column '" + column + "': ";
    };
    for (std::uint64_t i = 0; i < X.rows; ++i) {
        const std::uint32_t label = found.labels.data[i];
        if (label == io::category_column::missing) {
            if (!gaps) throw std::runtime_error(line(i) + "a missing category (see --missing)");
            ++missing;
        } else if (index[label] == none) {
            if (strict)
                throw std::runtime_error(line(i) + "category '" + found.names[label] +
                                         "' is not one of the model's");
            ++unseen;
        } else {
            X.data[i * X.cols + at + index[label]] = 1;
        }
    }
}

// The table's rows in the encoding. The number columns come first out of the reader, so their
// faults are its own, at the first bad cell row by row ("FILE:LINE: column 'x': not a number:
// ..."); then each categorical column, whose faults are one_hot's. Throws "FILE: R rows of W
// features are more than 100,000,000 values" before a one-hot encoding is allocated.
inline encoded encode(const io::table& t, const encoding& e, bool gaps, bool strict) {
    require_columns(t, e.columns);
    std::vector<std::string> numbers;
    for (std::size_t j = 0; j < e.columns.size(); ++j)
        if (e.categories[j].empty()) numbers.push_back(e.columns[j]);
    encoded result;
    result.gaps.assign(e.columns.size(), 0);
    result.unseen.assign(e.columns.size(), 0);
    io::gapped_features values;
    if (gaps)
        values = t.features_with_missing(numbers);
    else
        values.values = t.features(numbers);
    if (!e.categorical()) {
        result.X = std::move(values.values);
        if (gaps) result.gaps = std::move(values.missing);
        return result;
    }
    const std::uint64_t width = e.names().size(), cap = io::category_limits{}.values;
    if (t.rows() > cap / width)
        throw std::runtime_error(t.file() + ": " + io::grouped(t.rows()) + " rows of " +
                                 io::grouped(width) + " features are more than " +
                                 io::grouped(cap) + " values");
    result.X = utils::Matrix<float>(t.rows(), width);
    std::size_t at = 0, number = 0;
    for (std::size_t j = 0; j < e.columns.size(); ++j) {
        if (e.categories[j].empty()) {
            for (std::uint64_t i = 0; i < t.rows(); ++i)
                result.X.data[i * width + at] = values.values.data[i * numbers.size() + number];
            if (gaps) result.gaps[j] = values.missing[number];
            ++number;
            ++at;
            continue;
        }
        one_hot(t, e.columns[j], e.categories[j], gaps, strict, result.X, at, result.gaps[j],
                result.unseen[j]);
        at += e.categories[j].size();
    }
    return result;
}

// The value each feature's gaps take, from the training rows X (NaN at the gaps): the mean (in
// double, in row order) or the median (the middle value, or the mean of the two middle ones) of
// the values present, or 0; 0 for a one-hot feature, which has no gaps of its own. A column
// with a gap in every training row throws "FILE: column 'x': every training row misses it,
// there is no value to fill with".
inline utils::Vector<float> fit_fill(const utils::Matrix<float>& X, const encoding& e,
                                     missing_kind how, const std::string& file) {
    utils::Vector<float> fill(X.cols);
    if (how == missing_kind::zero) return fill;
    std::size_t at = 0;
    for (std::size_t j = 0; j < e.columns.size(); ++j) {
        if (!e.categories[j].empty()) {
            at += e.categories[j].size();
            continue;
        }
        std::vector<float> present;
        for (std::uint64_t i = 0; i < X.rows; ++i)
            if (!std::isnan(X.data[i * X.cols + at])) present.push_back(X.data[i * X.cols + at]);
        if (present.empty() && X.rows > 0)
            throw std::runtime_error(file + ": column '" + e.columns[j] +
                                     "': every training row misses it, there is no value to "
                                     "fill with");
        double value = 0;
        if (how == missing_kind::mean) {
            for (const float v : present) value += v;
            value /= static_cast<double>(std::max<std::size_t>(present.size(), 1));
        } else if (!present.empty()) {
            std::sort(present.begin(), present.end());
            const std::size_t n = present.size();
            value = n % 2 ? present[n / 2]
                          : (static_cast<double>(present[n / 2 - 1]) + present[n / 2]) / 2;
        }
        fill.data[at++] = static_cast<float>(value);
    }
    return fill;
}

// Every NaN of X becomes its column's fill value; nothing else changes.
inline void fill_gaps(utils::Matrix<float>& X, const utils::Vector<float>& fill) {
    for (std::uint64_t i = 0; i < X.rows; ++i)
        for (std::uint64_t j = 0; j < X.cols; ++j) {
            float& x = X.data[i * X.cols + j];
            if (std::isnan(x)) x = fill.data[j];
        }
}

}  // namespace mlp_table
