#include "io/csv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/gzip_files.hpp"

namespace {

io::table parse(const std::string& text, bool header = true, const io::csv_limits& limits = {}) {
    io::byte_stream in(text, "t.csv");
    return io::read_csv(in, header, limits);
}

auto throws(const std::string& message) {
    return testing::ThrowsMessage<std::runtime_error>(testing::StrEq(message));
}

// The bits of a float, so that -0 and 0 differ.
std::uint32_t bits(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

}  // namespace

TEST(csv, good) {
    // A byte-order mark, CRLF and LF mixed, no final newline; quoted fields with commas and
    // doubled quotes; spaces around numbers, inside quotes or out; a value below the float
    // range reads as -0.
    const io::table t = parse(
        "\xef\xbb\xbf"
        "x,\"y, z\",label\r\n"
        " 1.5 ,\" -2\",\"say \"\"hi\"\"\"\n"
        "1e-50,\"3\"  ,plain text \r\n"
        "-1e-50,7,\"\"");
    EXPECT_EQ(t.names(), (std::vector<std::string>{"x", "y, z", "label"}));
    EXPECT_EQ(t.rows(), 3u);
    EXPECT_EQ(t.first_line(), 2u);
    const utils::Matrix<float> m = t.features({"y, z", "x"});
    ASSERT_EQ(m.rows, 3u);
    ASSERT_EQ(m.cols, 2u);
    EXPECT_EQ(m.data, (std::vector<float>{-2, 1.5f, 3, 0, 7, 0}));
    EXPECT_EQ(bits(m.data[3]), bits(0.0f));
    EXPECT_EQ(bits(m.data[5]), bits(-0.0f));
    // Unquoted text stands as written, spaces included; "" is the empty name.
    const io::class_column c = t.classes("label");
    EXPECT_EQ(c.names, (std::vector<std::string>{"", "plain text ", "say \"hi\""}));
    EXPECT_EQ(c.labels.data, (std::vector<std::uint32_t>{2, 1, 0}));
    EXPECT_EQ(t.numbers("y, z").data, (std::vector<float>{-2, 3, 7}));
}

TEST(csv, no_header) {
    // The columns are named 0, 1, ...; the first line is data, on line 1.
    const io::table t = parse("1,2\n3,4\n", false);
    EXPECT_EQ(t.names(), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(t.first_line(), 1u);
    EXPECT_EQ(t.features({"1", "0"}).data, (std::vector<float>{2, 1, 4, 3}));
    EXPECT_THAT([] { parse("1,a\n3,4\n", false).features({"1"}); },
                throws("t.csv:1: column '1': not a number: \"a\""));
}

TEST(csv, classes) {
    // All numbers: sorted by value and named by the shortest text, 3.0 and -0 merged with 3
    // and 0. Any text among them: byte order, so "10" < "3" < "Z" < "a" < "\xc3\xa9".
    struct classes_case {
        std::string column;
        std::vector<std::string> names;
        std::vector<std::uint32_t> labels;
    };
    const classes_case cases[] = {
        {"7\n10\n3.0\n3\n0.5\n-0\n0\n", {"0", "0.5", "3", "7", "10"}, {3, 4, 2, 2, 1, 0, 0}},
        {"7\n10\na\n3\n\xc3\xa9\nZ\n", {"10", "3", "7", "Z", "a", "\xc3\xa9"}, {2, 0, 4, 1, 5, 3}},
        {"1e10\n0.1\n", {"0.1", "1e+10"}, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        const io::class_column got = parse("y\n" + c.column).classes("y");
        EXPECT_EQ(got.names, c.names);
        EXPECT_EQ(got.labels.data, c.labels);
    }
}

TEST(csv, picked) {
    // Faults of a column taken as numbers or classes, on the line of the first bad cell.
    const io::table t = parse("a,b,c\n1,2,3\n4,abc,nan\n5,6,inf\n7,8,1e39\n");
    struct picked_case {
        std::function<void()> pick;
        const char* message;
    };
    const picked_case cases[] = {
        {[&] { t.features({"a", "b"}); }, "t.csv:3: column 'b': not a number: \"abc\""},
        {[&] { t.features({"c"}); }, "t.csv:3: column 'c': not finite: \"nan\""},
        {[&] { t.numbers("b"); }, "t.csv:3: column 'b': not a number: \"abc\""},
        {[&] { t.classes("c"); }, "t.csv:3: column 'c': not finite: \"nan\""},
        {[&] { t.features({"a", "x"}); }, "t.csv: no column 'x'"},
        {[&] { t.classes("B"); }, "t.csv: no column 'B'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT(c.pick, throws(c.message));
    }
    EXPECT_THAT([] { parse("c\n1e39\n").numbers("c"); },
                throws("t.csv:2: column 'c': not finite: \"1e39\""));
    EXPECT_THAT([] { parse("c\n-inf\n").features({"c"}); },
                throws("t.csv:2: column 'c': not finite: \"-inf\""));
    // A long text is cut in the message, not inside a character: 63 x "a" then "é".
    EXPECT_THAT([] { parse("c\n" + std::string(63, 'a') + "\xc3\xa9xyz\n").numbers("c"); },
                throws("t.csv:2: column 'c': not a number: \"" + std::string(63, 'a') + "...\""));
    // The classes of a column with a good value in every row but a text among them.
    EXPECT_EQ(t.classes("b").names, (std::vector<std::string>{"2", "6", "8", "abc"}));
}

TEST(csv, refused) {
    struct refused_case {
        std::string text;
        bool header;
        const char* message;
    };
    const std::string long_line(1 << 20, '1');
    const refused_case cases[] = {
        {"a,b\n1,2\n3\n", true, "t.csv:3: expected 2 fields, found 1"},
        {"1,2\n3,4,5\n", false, "t.csv:2: expected 2 fields, found 3"},
        {"a,b\n1,2\n\n3,4\n", true, "t.csv:3: blank line"},
        {"a,b\n1,2\r\n\r\n", true, "t.csv:3: blank line"},
        {"a,b\n1,2\n\n", true, "t.csv:3: blank line"},
        {"\n", false, "t.csv:1: blank line"},
        {"a,b\n1,\"2\n3,4\n", true, "t.csv:2: unterminated quote"},
        {"a,b\n1,\"2", true, "t.csv:2: unterminated quote"},
        {"a,b\n1,\"2\n3\",4\n", true, "t.csv:2: newline inside quotes"},
        {"a,b\n\"1\"2,3\n", true, "t.csv:2: text after a closing quote"},
        {"a,\"a\"\n1,2\n", true, "t.csv:1: the column name 'a' repeats"},
        {"a,b\n", true, "t.csv: no data rows"},
        {"", true, "t.csv: no data rows"},
        {"", false, "t.csv: no data rows"},
        {"\xef\xbb\xbf", false, "t.csv: no data rows"},
        {"a\n" + long_line + "1\n", true, "t.csv:2: a line longer than 1 MiB"},
        {"a\n1\n" + long_line + "1", true, "t.csv:3: a line longer than 1 MiB"},
        // A NUL would cut a name short wherever it is written as a C string.
        {std::string("x,k\n1,a\0b\n", 10), true, "t.csv:2: column 'k': a NUL byte"},
        {std::string("1,\"\0\"\n", 6), false, "t.csv:1: column '1': a NUL byte"},
        {std::string("x,k\0\n1,2\n", 10), true, "t.csv:1: a NUL byte in a column name"},
        // A CR ends a line only before an LF or at the end of the file.
        {"a,b\n1,2\r3,4\n", true, "t.csv:2: a CR not followed by LF"},
        {"a,b\n1,\"x\ry\"\n", true, "t.csv:2: a CR not followed by LF"},
        {"a,b\n1,2\r\r\n", true, "t.csv:2: a CR not followed by LF"},
        {"a,b\r", true, "t.csv: no data rows"},
        {"a\n1\n\r", true, "t.csv:3: blank line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { parse(c.text, c.header); }, throws(c.message));
    }
    // Exactly 1 MiB, with CRLF, is allowed.
    EXPECT_EQ(parse("a\r\n" + long_line + "\r\n").rows(), 1u);
    // A CR that ends the file ends its last line: "b", not a third class "b\r".
    EXPECT_EQ(parse("x,k\n1,a\n2,b\n3,b\r").classes("k").names,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(parse("x\r\n1\r", true, io::csv_limits{1, 100, 100, 100}).rows(), 1u);
}

TEST(csv, limits) {
    // The caps, small: a line of 8 bytes, 6 cells, 64 bytes in all, 64 + 1 bytes of text (one
    // text of 1 byte costs 1 + 64).
    io::csv_limits limits;
    limits.line_bytes = 8;
    limits.cells = 6;
    limits.bytes = 64;
    limits.text_bytes = 65;
    struct limit_case {
        std::string text;
        const char* message;
    };
    const limit_case cases[] = {
        {"a,b\n123456789\n", "t.csv:2: a line longer than 8 bytes"},
        {"a,b\n1,2\n3,4\n5,6\n7,8\n", "t.csv:5: more than 6 cells"},
        {"a,b\nx,y\n", "t.csv:2: more than 65 bytes of text in fields that are not numbers"},
        // The whole text arrives in one chunk, read for line 1.
        {"a\n" + std::string(70, '1'), "t.csv:1: more than 64 bytes of text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { parse(c.text, true, limits); }, throws(c.message));
    }
    // A text that repeats is kept, and counted, once.
    limits = io::csv_limits{};
    limits.text_bytes = 65;
    EXPECT_EQ(parse("a\nx\nx\nx\n", true, limits).classes("a").names,
              (std::vector<std::string>{"x"}));
    EXPECT_EQ(io::grouped(100'000'000), "100,000,000");
    EXPECT_EQ(io::size_text(std::uint64_t(1) << 32), "4 GiB");
}

TEST(csv, gzip) {
    // The same table from a gzip file on disk, from two members one after another, and the
    // faults of damaged and cut gzip data.
    const std::string text = "x,y\n1,a\n2,b\n";
    const std::string packed = gzip(text);
    const temporary_file file("csv_test", packed);
    const io::table t = io::read_csv(file.path);
    EXPECT_EQ(t.file(), file.path);
    EXPECT_EQ(t.features({"x"}).data, (std::vector<float>{1, 2}));
    EXPECT_EQ(t.classes("y").names, (std::vector<std::string>{"a", "b"}));

    EXPECT_EQ(parse(gzip("x,y\n1,a\n") + gzip("2,b\n")).rows(), 2u);
    std::string damaged = packed;
    damaged[damaged.size() - 6] ^= 1;  // the CRC-32 in the trailer
    EXPECT_THAT([&] { parse(damaged); }, throws("t.csv: damaged gzip data"));
    EXPECT_THAT([&] { parse(packed + "xyz"); }, throws("t.csv: damaged gzip data"));
    EXPECT_THAT([&] { parse(packed.substr(0, packed.size() - 1)); },
                throws("t.csv: the gzip data ends early"));
    // A bomb stops at the byte cap, checked a 64 KiB chunk at a time: the 17th passes 1 MiB, on
    // line 524,289, since the 16 before held "a" and 524,287 rows of 2 bytes.
    io::csv_limits limits;
    limits.bytes = 1 << 20;
    std::string rows = "a\n";
    for (int k = 0; k < (2 << 20); ++k) rows += "1\n";
    const std::string bomb = gzip(rows);
    EXPECT_LT(bomb.size(), 10000u);
    EXPECT_THAT([&] { parse(bomb, true, limits); },
                throws("t.csv:524289: more than 1 MiB of text"));
    EXPECT_THAT([] { io::read_csv("/nonexistent/t.csv"); },
                throws("/nonexistent/t.csv: cannot read: No such file or directory"));
    EXPECT_THAT([] { io::read_csv("/tmp"); }, throws("/tmp: cannot read: not a regular file"));
}

namespace {

io::table parse_with(const std::string& text, const io::csv_options& options) {
    io::byte_stream in(text, "t.csv");
    return io::read_csv(in, options);
}

io::csv_options exact(const char* column) {
    io::csv_options options;
    options.exact = {column};
    return options;
}

}  // namespace

TEST(csv, exact) {
    // A target read as exact keeps values a float merges: 16777217 is the float 16777216,
    // 123456789 and 123456790 are both 123456792, 0.10000000149 is 0.1f. Each class is named by
    // the shortest text of its double, so ordinary labels keep their names and order.
    struct exact_case {
        std::string column;
        std::vector<std::string> names;
        std::vector<std::uint32_t> labels;
    };
    const exact_case cases[] = {
        {"16777216\n16777217\n", {"16777216", "16777217"}, {0, 1}},
        {"123456790\n1\n123456789\n", {"1", "123456789", "123456790"}, {2, 0, 1}},
        {"0.10000000149\n0.1\n", {"0.1", "0.10000000149"}, {1, 0}},
        {"7\n10\n3.0\n3\n0.5\n-0\n0\n", {"0", "0.5", "3", "7", "10"}, {3, 4, 2, 2, 1, 0, 0}},
        // One decimal value however it is written; -1e-50 is no float but is a double.
        {"16777217.0\n 16777217\n1677721.7e1\n", {"16777217"}, {0, 0, 0}},
        {"-1e-50\n-0\n1e10\n", {"-1e-50", "0", "1e+10"}, {0, 1, 2}},
        // With a text among them, byte order.
        {"16777217\nabc\n16777216\n", {"16777216", "16777217", "abc"}, {1, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        const io::class_column got = parse_with("y\n" + c.column, exact("y")).classes("y");
        EXPECT_EQ(got.names, c.names);
        EXPECT_EQ(got.labels.data, c.labels);
    }
    // The features of an exact column are the floats as ever.
    EXPECT_EQ(parse_with("y\n16777217\n0.10000000149\n", exact("y")).numbers("y").data,
              (std::vector<float>{16777216, 0.1f}));
    // Values that are one double are refused, the first-written first, on the later's line.
    EXPECT_THAT([] { parse_with("y\n2\n0.1\n0.1000000000000000000001\n", exact("y")).classes("y"); },
                throws("t.csv:4: column 'y': \"0.1\" and \"0.1000000000000000000001\" are the "
                       "same double"));
    EXPECT_THAT([] { parse_with("y\n1.00000000000000000001\n1\n", exact("y")).classes("y"); },
                throws("t.csv:3: column 'y': \"1.00000000000000000001\" and \"1\" are the same "
                       "double"));
    // decimal_key spells one value one way.
    EXPECT_EQ(io::decimal_key(" 30e-1"), "3e0");
    EXPECT_EQ(io::decimal_key("-0.00"), "0");
    EXPECT_EQ(io::decimal_key("-120.50E+2"), "-1205e1");
}

TEST(csv, delimiters) {
    // The first line chooses under auto: the most fields outside quotes, a tie to ',' then ';'.
    struct delimiter_case {
        std::string text;
        char delimiter;
        bool header;
        std::vector<std::string> names;
        char used;
    };
    const delimiter_case cases[] = {
        {"a;b;c\n1;2;3\n", io::delimiter_auto, true, {"a", "b", "c"}, ';'},
        {"a\tb\n1\t2\n", io::delimiter_auto, true, {"a", "b"}, '\t'},
        {"a,b;c\n1,2;3\n", io::delimiter_auto, true, {"a", "b;c"}, ','},
        {"a;b\tc\n1;2\t3\n", io::delimiter_auto, true, {"a", "b\tc"}, ';'},
        {"\"a;b;c\",d\n1,2\n", io::delimiter_auto, true, {"a;b;c", "d"}, ','},
        {"1;2\n3;4\n", io::delimiter_auto, false, {"0", "1"}, ';'},
        {"a;b\n1;2\n", ',', true, {"a;b"}, ','},
        // A tab delimiter is not a blank around a quoted field.
        {"\"x\ty\"\t b \n1\t2\n", '\t', true, {"x\ty", " b "}, '\t'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        io::csv_options options;
        options.delimiter = c.delimiter;
        options.header = c.header;
        const io::table t = parse_with(c.text, options);
        EXPECT_EQ(t.names(), c.names);
        EXPECT_EQ(t.delimiter(), c.used);
    }
    io::csv_options semicolon;
    semicolon.delimiter = ';';
    EXPECT_EQ(parse_with("a;b\n\"1;\"\"\";2\n", semicolon).classes("a").names,
              (std::vector<std::string>{"1;\""}));
    EXPECT_THAT([&] { parse_with("a;b\n\"1\",2;3\n", semicolon); },
                throws("t.csv:2: text after a closing quote"));
    semicolon.delimiter = 'x';
    EXPECT_THAT([&] { parse_with("a\n1\n", semicolon); },
                throws("read_csv: the delimiter is not ',', ';', tab or auto"));
}

TEST(csv, hint) {
    // A missing column names another delimiter that splits the first line into more fields;
    // without one the message is the plain one.
    struct hint_case {
        std::string text;
        bool header;
        const char* message;
    };
    const hint_case cases[] = {
        {"a;b;c;d;species\n1;2;3;4;x\n", true,
         "t.csv: no column 'species'; the header splits into 5 columns at ';'"},
        {"a\tb\tc;d\n1\t2\t3;4\n", true,
         "t.csv: no column 'species'; the header splits into 3 columns at tab"},
        {"1;2\n", false, "t.csv: no column 'species'; the first line splits into 2 columns at ';'"},
        {"a,b;c\n1,2;3\n", true, "t.csv: no column 'species'"},
        {"a\n1\n", true, "t.csv: no column 'species'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const io::table t = parse(c.text, c.header);
        EXPECT_FALSE(t.has_column("species"));
        EXPECT_EQ(t.no_column_message("species"), c.message);
        EXPECT_THAT([&] { t.features({"species"}); }, throws(c.message));
    }
    const auto other = parse("a;b;c\n1;2;3\n").better_delimiter();
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->delimiter, ';');
    EXPECT_EQ(other->fields, 3u);
    EXPECT_FALSE(parse("a,b\n1,2\n").better_delimiter().has_value());
}

TEST(csv, missing) {
    // Exactly "", "NA", "NaN" and "?", blanks around them allowed, are missing.
    struct missing_case {
        const char* text;
        bool missing;
    };
    const missing_case cases[] = {
        {"", true},   {" ", true},     {"NA", true},  {"NaN", true}, {"?", true}, {"\tNA ", true},
        {"na", false}, {"nan", false}, {"N/A", false}, {"??", false}, {"NA?", false}, {"-", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(io::missing_text(c.text), c.missing);
    }
    const io::table t = parse("a,b,c\n1,NA,nan\n,2,x\n?,NaN,1\n 3 , NA ,2\n");
    const io::gapped_features got = t.features_with_missing({"b", "a"});
    ASSERT_EQ(got.values.rows, 4u);
    ASSERT_EQ(got.values.cols, 2u);
    const float gap = -1;  // stands for NaN below
    const std::vector<float> expected = {gap, 1, 2, gap, gap, gap, gap, 3};
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(k);
        if (expected[k] == gap)
            EXPECT_TRUE(std::isnan(got.values.data[k]));
        else
            EXPECT_EQ(got.values.data[k], expected[k]);
    }
    EXPECT_EQ(got.missing, (std::vector<std::uint64_t>{3, 2}));
    // Refused as ever where gaps are not asked for, and texts that are not gaps refused always.
    EXPECT_THAT([&] { t.features({"a"}); }, throws("t.csv:3: column 'a': not a number: \"\""));
    EXPECT_THAT([&] { t.features({"b"}); }, throws("t.csv:2: column 'b': not a number: \"NA\""));
    EXPECT_THAT([&] { t.numbers("b"); }, throws("t.csv:2: column 'b': not a number: \"NA\""));
    EXPECT_THAT([&] { t.features_with_missing({"c"}); },
                throws("t.csv:2: column 'c': not finite: \"nan\""));
    EXPECT_THAT([&] { parse("c\nNaN\n").features({"c"}); },
                throws("t.csv:2: column 'c': not finite: \"NaN\""));
    EXPECT_THAT([&] { parse("c\nN/A\n").features_with_missing({"c"}); },
                throws("t.csv:2: column 'c': not a number: \"N/A\""));
}

TEST(csv, categories) {
    // Byte order; a number is named by its float's shortest text, so 1.0 is 1; a gap is none.
    const io::table t = parse(
        "c,x,n,f\nred,1,1,inf\ngreen,2,NA,1\n1.0,3,2,2\nNA,4,3,3\n1,5,4,4\n\xc3\xa9,6,5,5\n"
        "red,7,6,6\n");
    const io::category_column c = t.categories("c");
    const std::uint32_t none = io::category_column::missing;
    EXPECT_EQ(c.names, (std::vector<std::string>{"1", "green", "red", "\xc3\xa9"}));
    EXPECT_EQ(c.labels.data, (std::vector<std::uint32_t>{2, 1, 0, none, 0, 3, 2}));
    EXPECT_EQ(t.categories("x").names.size(), 7u);
    EXPECT_EQ(t.categories("n").labels.data[1], none);
    // Only a cell that is neither a gap nor a number (inf is one) makes a column of text.
    EXPECT_EQ(t.text_columns(), (std::vector<std::string>{"c"}));
    EXPECT_EQ(t.categories({"c"}, 3).size(), 1u);  // 3 + 4 features

    struct cap_case {
        std::function<void(const io::category_limits&)> take;
        io::category_limits limits;
        const char* message;
    };
    const cap_case cases[] = {
        {[&](const io::category_limits& l) { t.categories("c", l); }, {3, 100, 1000},
         "t.csv: column 'c': more than 3 categories"},
        {[&](const io::category_limits& l) { t.categories({"c", "x"}, 0, l); }, {10, 10, 1000},
         "t.csv: the one-hot encoding takes more than 10 features"},
        {[&](const io::category_limits& l) { t.categories({"c"}, 1, l); }, {10, 10, 34},
         "t.csv: 7 rows of 5 features are more than 34 values"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message);
        EXPECT_THAT([&] { k.take(k.limits); }, throws(k.message));
    }
    EXPECT_EQ(t.categories({"c"}, 1, {10, 5, 35}).size(), 1u);  // 7 x 5 = 35
}

TEST(csv, columns) {
    // Features: the list given, in its order, or all but the ignored and the target.
    const io::table t = parse("id,a,b,y\n1,2,3,4\n");
    using names = std::vector<std::string>;
    struct columns_case {
        names only, ignore, features;
    };
    const columns_case cases[] = {
        {{}, {}, {"id", "a", "b"}},
        {{"b", "a"}, {}, {"b", "a"}},
        {{}, {"id"}, {"a", "b"}},
        {{}, {"id", "y"}, {"a", "b"}},
        {{"b", "id"}, {"id"}, {"b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(t.feature_columns("y", c.only, c.ignore), c.features);
    struct refused_case {
        names only, ignore;
        const char* message;
    };
    const refused_case refused[] = {
        {{"a", "a"}, {}, "t.csv: the feature 'a' is named twice"},
        {{"a", "y"}, {}, "t.csv: the target 'y' is among the features"},
        {{"q"}, {}, "t.csv: no column 'q'"},
        {{}, {"q"}, "t.csv: no column 'q'"},
        {{}, {"id", "a", "b"}, "t.csv: no feature columns besides the target 'y'"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { t.feature_columns("y", c.only, c.ignore); }, throws(c.message));
    }
}
