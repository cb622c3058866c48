#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// Tables in comma-separated text, read as hostile input: one record per line (LF or CRLF), a
// header of column names unless the caller says there is none, fields optionally in double
// quotes. Every field is parsed once, as it is read, into one 32-bit cell: a finite float's
// bits, or a reference to the field's text, so a table of numbers costs 4 bytes per cell.
// Which columns must be numbers is the caller's choice, made when it takes them out.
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

// A target column as classes: names[labels[i]] is row i's class.
struct class_column {
    std::vector<std::string> names;
    utils::Vector<std::uint32_t> labels;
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

    // The index of the named column; throws "FILE: no column 'NAME'".
    std::size_t column(const std::string& name) const {
        const auto at = std::find(names_.begin(), names_.end(), name);
        if (at == names_.end()) throw std::runtime_error(file_ + ": no column '" + name + "'");
        return static_cast<std::size_t>(at - names_.begin());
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

    // One column's values, as features() checks them.
    utils::Vector<float> numbers(const std::string& name) const {
        const std::size_t j = column(name);
        utils::Vector<float> values(rows_);
        for (std::uint64_t i = 0; i < rows_; ++i) values.data[i] = number(i, j);
        return values;
    }

    // The column as classes. When every field is a number the classes are the distinct values
    // in increasing order (-0 is 0), named by their shortest text, so 3, 7, 10; otherwise they
    // are the distinct names in byte order, a number's name being that same shortest text. A
    // field that reads as a number but is not finite throws as features() does.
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

        class_column result;
        std::vector<std::uint32_t> value_label(values.size()), text_label(texts_.size());
        if (used.empty()) {
            for (std::size_t k = 0; k < values.size(); ++k) {
                result.names.push_back(shortest_text(values[k]));
                value_label[k] = static_cast<std::uint32_t>(k);
            }
        } else {
            // Each name with where it came from: a value's index, or a text id + values.size().
            std::vector<std::pair<std::string, std::size_t>> named;
            for (std::size_t k = 0; k < values.size(); ++k)
                named.emplace_back(shortest_text(values[k]), k);
            for (const std::uint32_t id : used) named.emplace_back(texts_[id], values.size() + id);
            std::sort(named.begin(), named.end());
            for (std::size_t k = 0; k < named.size(); ++k) {
                const std::size_t from = named[k].second;
                (from < values.size() ? value_label[from] : text_label[from - values.size()]) =
                    static_cast<std::uint32_t>(k);
                result.names.push_back(std::move(named[k].first));
            }
        }
        result.labels = labels_of(j, values, value_label, text_label);
        return result;
    }

private:
    friend class csv_parser;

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
    // The cells row-major in chunks of chunk_cells, so the store grows without a copy of all of
    // it: a table never holds much more than 4 bytes a cell.
    std::vector<std::vector<std::uint32_t>> chunks_;
    std::vector<std::string> texts_;  // by id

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

    float number(std::uint64_t i, std::size_t j) const {
        const std::uint32_t w = cell(i, j);
        if (!is_text(w)) return value_of(w);
        const std::string& text = texts_[text_id(w)];
        float ignored;
        const bool numeric = parse_number(text, ignored) == number_kind::not_finite;
        throw fault(i, j, numeric ? "not finite" : "not a number", text);
    }

    // "FILE:LINE: column 'NAME': WHAT: \"TEXT\"", the text cut to 64 bytes (at a UTF-8
    // character's start) and "..." when longer.
    std::runtime_error fault(std::uint64_t i, std::size_t j, const char* what,
                             const std::string& text) const {
        std::string shown = text;
        if (shown.size() > 64) {
            std::size_t cut = 64;
            while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80) --cut;
            shown = shown.substr(0, cut) + "...";
        }
        return std::runtime_error(file_ + ":" + std::to_string(first_line_ + i) + ": column '" +
                                  names_[j] + "': " + what + ": \"" + shown + "\"");
    }
};

// The steps of reading: lines from the stream, fields from a line, cells from fields.
class csv_parser {
public:
    csv_parser(byte_stream& in, bool header, const csv_limits& limits)
        : in(in), header(header), limits(limits) {}

    table read() {
        table t;
        t.file_ = in.name();
        t.first_line_ = header ? 2 : 1;
        std::vector<std::uint32_t> row;
        while (next_line()) {
            if (line.empty()) throw fault("blank line");
            if (line_number == 1 && header) {
                split([&](std::string_view text, std::size_t) { t.names_.emplace_back(text); });
                check_names(t.names_);
                continue;
            }
            if (t.names_.empty()) {
                std::size_t count = 0;
                split([&](std::string_view, std::size_t) { ++count; });
                for (std::size_t j = 0; j < count; ++j) t.names_.push_back(std::to_string(j));
            }
            const std::size_t cols = t.names_.size();
            if ((t.rows_ + 1) * cols > limits.cells)
                throw fault("more than " + grouped(limits.cells) + " cells");
            row.clear();
            const std::size_t found = split([&](std::string_view text, std::size_t j) {
                if (j < cols) row.push_back(to_cell(text));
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
        if (line_ended && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > limits.line_bytes)
            throw fault("a line longer than " + size_text(limits.line_bytes));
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

    // Calls field(text, index) for each field of the line, in order, and returns how many.
    // A field is quoted when its first character other than spaces and tabs is '"'; then its
    // text is what lies between the quotes, "" standing for ", and only spaces and tabs may
    // follow the closing quote. An unquoted field is its text as it stands.
    template <typename F>
    std::size_t split(F&& field) {
        const auto space = [](char c) { return c == ' ' || c == '\t'; };
        const char* p = line.data();
        const char* const end = p + line.size();
        std::size_t count = 0;
        for (;;) {
            const char* q = p;
            while (q < end && space(*q)) ++q;
            const char* next;  // the comma after the field, or end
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
                if (q < end && *q != ',') throw fault("text after a closing quote");
                field(std::string_view(scratch), count++);
                next = q;
            } else {
                const char* comma = static_cast<const char*>(std::memchr(p, ',', end - p));
                next = comma ? comma : end;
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
    // it occurs.
    std::uint32_t to_cell(std::string_view text) {
        float value;
        if (parse_number(text, value) == number_kind::finite) {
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
// in fields that are not numbers", "no data rows", and the stream's own.
inline table read_csv(byte_stream& in, bool header = true, const csv_limits& limits = {}) {
    return csv_parser(in, header, limits).read();
}

// The table in the file at path, plain or gzip.
inline table read_csv(const std::string& path, bool header = true,
                      const csv_limits& limits = {}) {
    byte_stream in(path);
    return read_csv(in, header, limits);
}

}  // namespace io
