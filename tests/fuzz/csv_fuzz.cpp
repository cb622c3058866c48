#include "io/csv.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

// libFuzzer target for the table reader. The first byte holds the options: whether there is a
// header (bit 0), the delimiter (bits 1-2: ',', ';', tab, auto) and whether every column is
// read as exact (bit 3); the rest is the file, plain or gzip. read_csv must either throw one
// std::runtime_error that names the file, or return a table whose every column, taken as
// numbers, with gaps, as classes and as categories, either throws such an error or gives
// finite values (NaN only where counted as gaps) and labels that fit their classes. Anything
// else (another exception, a crash, a leak, undefined behaviour) aborts.

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "csv_fuzz: %s\n", what.c_str());
    std::abort();
}

void check_message(const std::runtime_error& e) {
    if (std::string(e.what()).rfind("fuzz:", 0) != 0)
        fail(std::string("message without the file's name: ") + e.what());
}

void check_column(const io::table& t, const std::string& name) {
    bool numbers = true;
    try {
        const utils::Matrix<float> m = t.features({name});
        const utils::Vector<float> v = t.numbers(name);
        if (m.rows != t.rows() || m.cols != 1 || v.data != m.data)
            fail("a column's features and numbers differ");
        for (const float x : v.data)
            if (!std::isfinite(x)) fail("a value is not finite");
    } catch (const std::runtime_error& e) {
        check_message(e);
        numbers = false;
    }
    try {
        const io::class_column c = t.classes(name);
        if (c.labels.data.size() != t.rows() || c.names.empty()) fail("classes without labels");
        for (const std::uint32_t label : c.labels.data)
            if (label >= c.names.size()) fail("a label past its classes");
        if (std::set<std::string>(c.names.begin(), c.names.end()).size() != c.names.size())
            fail("a class name repeats");
        // Names of numbers go by the value of their double, others by bytes.
        const auto value = [](const std::string& text, double& v) {
            const auto read = std::from_chars(text.data(), text.data() + text.size(), v);
            return read.ec == std::errc() && read.ptr == text.data() + text.size();
        };
        for (std::size_t k = 1; k < c.names.size(); ++k) {
            double a = 0, b = 0;
            const bool in_order = numbers ? value(c.names[k - 1], a) && value(c.names[k], b) && a < b
                                          : c.names[k - 1] < c.names[k];
            if (!in_order) fail("classes out of order");
        }
    } catch (const std::runtime_error& e) {
        check_message(e);
        // Numbers of one double but two decimal values are the one refusal they may meet.
        if (numbers && std::string(e.what()).find("\" are the same double") == std::string::npos)
            fail("a column of numbers refused as classes");
    }
    try {
        const io::gapped_features g = t.features_with_missing({name});
        std::uint64_t gaps = 0;
        for (const float x : g.values.data) {
            if (std::isnan(x)) ++gaps;
            else if (!std::isfinite(x)) fail("a value with gaps is not finite");
        }
        if (g.values.rows != t.rows() || g.missing.size() != 1 || g.missing[0] != gaps)
            fail("gaps miscounted");
        if (numbers && gaps != 0) fail("gaps in a column of numbers");
    } catch (const std::runtime_error& e) {
        check_message(e);
        if (numbers) fail("a column of numbers refused with gaps");
    }
    try {
        const io::category_column c = t.categories(name);
        if (c.labels.data.size() != t.rows() || c.names.size() > io::category_limits{}.per_column)
            fail("categories without labels, or over the cap");
        for (std::size_t k = 1; k < c.names.size(); ++k)
            if (!(c.names[k - 1] < c.names[k])) fail("categories out of order");
        for (const std::uint32_t label : c.labels.data)
            if (label >= c.names.size() && label != io::category_column::missing)
                fail("a category past the names");
    } catch (const std::runtime_error& e) {
        check_message(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    io::csv_options options;
    options.header = data[0] & 1;
    options.delimiter = ",;\t"[(data[0] >> 1) & 3];  // the fourth is the final 0, auto
    const bool exact = data[0] & 8;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    io::byte_stream in(bytes, "fuzz");
    io::table t;
    try {
        // Exact columns by name: every column of a table without a header (up to 64), and
        // those of a header named so.
        if (exact)
            for (std::size_t j = 0; j < 64; ++j) options.exact.push_back(std::to_string(j));
        t = io::read_csv(in, options);
    } catch (const std::runtime_error& e) {
        check_message(e);
        return 0;
    }
    if (t.rows() == 0 || t.cols() == 0 || t.rows() * t.cols() > 100'000'000)
        fail("a table without cells, or over the cap");
    if (std::set<std::string>(t.names().begin(), t.names().end()).size() != t.cols())
        fail("a column name repeats");
    for (const std::string& name : t.names()) check_column(t, name);
    for (const std::string& name : t.text_columns())
        if (!t.has_column(name)) fail("a text column that is not a column");
    try {
        t.feature_columns(t.names()[0]);
    } catch (const std::runtime_error& e) {
        check_message(e);
    }
    if (!t.has_column("\x01") && t.no_column_message("\x01").rfind("fuzz: no column '\x01'", 0) != 0)
        fail("a no-column message without its start");
    return 0;
}
