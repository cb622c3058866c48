#include "io/csv.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

// libFuzzer target for the table reader. The first byte says whether there is a header (its
// low bit); the rest is the file, plain or gzip. read_csv must either throw one
// std::runtime_error that names the file, or return a table whose every column, taken as
// numbers and as classes, either throws such an error or gives finite values and labels that
// fit their classes. Anything else (another exception, a crash, a leak, undefined behaviour)
// aborts.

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
        // Names of numbers go by value, others by bytes.
        for (std::size_t k = 1; k < c.names.size(); ++k) {
            float a = 0, b = 0;
            const bool in_order =
                numbers ? (io::parse_number(c.names[k - 1], a) == io::number_kind::finite &&
                           io::parse_number(c.names[k], b) == io::number_kind::finite && a < b)
                        : c.names[k - 1] < c.names[k];
            if (!in_order) fail("classes out of order");
        }
    } catch (const std::runtime_error& e) {
        check_message(e);
        if (numbers) fail("a column of numbers refused as classes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool header = data[0] & 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    io::byte_stream in(bytes, "fuzz");
    io::table t;
    try {
        t = io::read_csv(in, header);
    } catch (const std::runtime_error& e) {
        check_message(e);
        return 0;
    }
    if (t.rows() == 0 || t.cols() == 0 || t.rows() * t.cols() > 100'000'000)
        fail("a table without cells, or over the cap");
    if (std::set<std::string>(t.names().begin(), t.names().end()).size() != t.cols())
        fail("a column name repeats");
    for (const std::string& name : t.names()) check_column(t, name);
    return 0;
}
