/*
 * Feeds small hand-built IDX byte strings to the image and label readers and checks either the
 * decoded values or the exact text of the error. Headers come from big-endian words with raw data
 * bytes appended, and the same bytes are also packed as gzip, so both forms must give the same
 * result. The parse helpers wrap the bytes in a named stream, and that name is the prefix each
 * expected message starts with. Accepted input is also read once from a file on disk; refused
 * input stays in memory.
 */
#include "io/idx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The big-endian bytes of each word.
std::string words(const std::vector<std::uint32_t>& ws) {
    std::string out;
    for (const std::uint32_t w : ws)
        for (int b = 3; b >= 0; --b) out += static_cast<char>((w >> (8 * b)) & 255u);
    return out;
}

// Two 2 x 3 images, pixels 0, 1, ..., 5 and 250, ..., 255; three labels 9, 0, 3.
const std::string images = words({0x803, 2, 2, 3}) + std::string("\0\1\2\3\4\5", 6) +
                           "\xfa\xfb\xfc\xfd\xfe\xff";
// The explicit length 3 keeps the zero label; without it the literal would end after the 9.
const std::string labels = words({0x801, 3}) + std::string("\x09\x00\x03", 3);

// text as one gzip member (zlib's deflate with the gzip wrapper, 15 + 16).
std::string gzip(const std::string& text) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Sized so that the single deflate call below can finish the whole stream; a smaller buffer
    // would not return Z_STREAM_END.
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the unused tail, which would otherwise follow the gzip member as zero bytes.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

io::idx_images parse_images(const std::string& bytes) {
    io::byte_stream in(bytes, "i.idx");
    return io::read_idx_images(in);
}

// With the default of 10 classes, label 9 passes and label 10 is refused.
utils::Vector<std::uint32_t> parse_labels(const std::string& bytes, std::uint32_t classes = 10) {
    io::byte_stream in(bytes, "l.idx");
    return io::read_idx_labels(in, classes);
}

auto throws(const std::string& message) {
    // StrEq compares the whole message, so a change of wording or of a number in the reader fails
    // these tests.
    return testing::ThrowsMessage<std::runtime_error>(testing::StrEq(message));
}

}  // namespace

TEST(idx, good) {
    // Plain and gzip, in memory and from a file on disk.
    char path[] = "/tmp/idx_test_XXXXXX";
    // mkstemp writes the chosen name over the X's, so path has to be a writable array, and the
    // later calls use the changed name.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string packed = gzip(images);
    ASSERT_EQ(write(fd, packed.data(), packed.size()), static_cast<ssize_t>(packed.size()));
    close(fd);
    const io::idx_images from_file = io::read_idx_images(path);
    unlink(path);
    for (const io::idx_images& got : {parse_images(images), parse_images(packed), from_file}) {
        EXPECT_EQ(got.rows, 2u);
        EXPECT_EQ(got.cols, 3u);
        ASSERT_EQ(got.pixels.rows, 2u);
        ASSERT_EQ(got.pixels.cols, 6u);
        // Each image is one row of 2 * 3 = 6 values. The second row starts at 250 because 0xfa
        // must be read as unsigned; a signed char would give -6.
        EXPECT_EQ(got.pixels.data,
                  (std::vector<float>{0, 1, 2, 3, 4, 5, 250, 251, 252, 253, 254, 255}));
    }
    for (const std::string& bytes : {labels, gzip(labels)})
        EXPECT_EQ(parse_labels(bytes).data, (std::vector<std::uint32_t>{9, 0, 3}));
}

TEST(idx, refused) {
    struct refused_case {
        std::string bytes;
        bool images;
        const char* message;
    };
    // The truncated sizes follow from the headers: images is 16 + 12 = 28 bytes, so dropping one
    // leaves 11 data bytes and keeping 17 leaves 1; labels is 8 + 3, so keeping 9 leaves 1.
    const refused_case cases[] = {
        {"", true, "i.idx: shorter than the header of IDX images"},
        {words({0x803, 2, 2}), true, "i.idx: shorter than the header of IDX images"},
        {labels, true, "i.idx: the magic number 0x00000801 is not 0x00000803 (IDX images)"},
        {images, false, "l.idx: the magic number 0x00000803 is not 0x00000801 (IDX labels)"},
        {words({0x0c01, 3}) + "abc", false,
         "l.idx: the magic number 0x00000c01 is not 0x00000801 (IDX labels)"},
        {words({0x803, 2, 0, 3}), true, "i.idx: a dimension is 0 (2 x 0 x 3)"},
        // 10001 x 100 x 100 is 100,010,000, refused before anything is allocated.
        {words({0x803, 10001, 100, 100}), true,
         "i.idx: 10001 x 100 x 100 is more than 100,000,000 values"},
        {words({0x803, 4294967295u, 4294967295u, 4294967295u}), true,
         "i.idx: 4294967295 x 4294967295 x 4294967295 is more than 100,000,000 values"},
        {images.substr(0, images.size() - 1), true,
         "i.idx: the dimensions need 12 data bytes, the file holds 11"},
        {gzip(images.substr(0, 17)), true,
         "i.idx: the dimensions need 12 data bytes, the file holds 1"},
        {images + "x", true, "i.idx: trailing bytes after the 12 data bytes"},
        {gzip(images + "x"), true, "i.idx: trailing bytes after the 12 data bytes"},
        {labels.substr(0, 9), false, "l.idx: the dimensions need 3 data bytes, the file holds 1"},
        {words({0x801, 3}) + "\x09\x0a\x03", false,
         "l.idx: label 10 at index 1 is not below the class count 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.images)
            EXPECT_THAT([&] { parse_images(c.bytes); }, throws(c.message));
        else
            EXPECT_THAT([&] { parse_labels(c.bytes); }, throws(c.message));
    }
    // Every byte is a label below the default class count, 256.
    const std::string one = words({0x801, 1}) + "\xff";
    // Calls the reader directly, since parse_labels would pass its own class count of 10 and
    // refuse 255.
    io::byte_stream in(one, "l.idx");
    EXPECT_EQ(io::read_idx_labels(in).data, (std::vector<std::uint32_t>{255}));
}
