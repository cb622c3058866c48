#include "io/csv.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

io::table parse(const std::string& text, bool header = true, const io::csv_limits& limits = {}) {
    io::byte_stream in(text, "t.csv");
    return io::read_csv(in, header, limits);
}

auto throws(const std::string& message) {
    return testing::ThrowsMessage<std::runtime_error>(testing::StrEq(message));
}

// text as one gzip member, made with zlib's deflate and the gzip wrapper (15 + 16).
std::string gzip(const std::string& text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { parse(c.text, c.header); }, throws(c.message));
    }
    // Exactly 1 MiB, with CRLF, is allowed.
    EXPECT_EQ(parse("a\r\n" + long_line + "\r\n").rows(), 1u);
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
    char path[] = "/tmp/csv_test_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string packed = gzip(text);
    ASSERT_EQ(write(fd, packed.data(), packed.size()), static_cast<ssize_t>(packed.size()));
    close(fd);
    const io::table t = io::read_csv(path);
    unlink(path);
    EXPECT_EQ(t.file(), path);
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
