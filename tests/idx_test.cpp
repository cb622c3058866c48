/*
 * Checks the IDX readers by building small files as byte strings and comparing either the decoded
 * values or the exact text of the exception. Valid data goes in both plain and as gzip. The same
 * two constants, an image file and a label file, are cut short, extended or fed to the wrong
 * reader to make most of the malformed inputs. The later tests also check how many bytes a stream
 * has given, which shows that headers are judged before pixels are decoded. Streams advance as
 * they are read, so each check starts on fresh ones, and values are read only after their header.
 */
#include "io/idx.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/gzip_files.hpp"

namespace {

// The big-endian bytes of each word.
std::string words(const std::vector<std::uint32_t>& ws) {
    // The highest byte goes first whatever the host's byte order: 0x803 becomes 00 00 08 03.
    std::string out;
    for (const std::uint32_t w : ws)
        for (int b = 3; b >= 0; --b) out += static_cast<char>((w >> (8 * b)) & 255u);
    return out;
}

// Two 2 x 3 images, pixels 0, 1, ..., 5 and 250, ..., 255; three labels 9, 0, 3.
const std::string images = words({0x803, 2, 2, 3}) + std::string("\0\1\2\3\4\5", 6) +
                           "\xfa\xfb\xfc\xfd\xfe\xff";
// The length is passed explicitly because the data holds a zero byte, at which a plain C string
// would end: without it only the label 9 would be kept.
const std::string labels = words({0x801, 3}) + std::string("\x09\x00\x03", 3);

// The stream's name is what error messages start with, so expected texts for images begin with
// "i.idx", those for labels with "l.idx".
io::idx_images parse_images(const std::string& bytes) {
    io::byte_stream in(bytes, "i.idx");
    return io::read_idx_images(in);
}

// With 10 classes by default, the largest label accepted is 9.
utils::Vector<std::uint32_t> parse_labels(const std::string& bytes, std::uint32_t classes = 10) {
    io::byte_stream in(bytes, "l.idx");
    return io::read_idx_labels(in, classes);
}

// prefix and then n zero bytes as one gzip member, deflated a piece at a time so the zeros are
// never held: 100,000,000 of them make about 97 KB.
std::string gzip_zeros(const std::string& prefix, std::uint64_t n) {
    // Needs n above 0: the stream is finished only along with the last piece of zeros, so n = 0
    // would leave the gzip member without its end.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out, piece(1 << 16, '\0');
    const std::string zeros(1 << 20, '\0');
    const auto feed = [&](const char* data, std::size_t size, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(size);
        // A full output piece means deflate may hold more, so it is called again with the piece
        // emptied; space left over means this input is used up.
        do {
            z.next_out = reinterpret_cast<Bytef*>(piece.data());
            z.avail_out = static_cast<uInt>(piece.size());
            deflate(&z, flush);
            out.append(piece.data(), piece.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(prefix.data(), prefix.size(), Z_NO_FLUSH);
    for (std::uint64_t left = n; left > 0;) {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        left -= take;
        // Z_FINISH goes with the last piece only, since it ends the member and no input may follow
        // it.
        feed(zeros.data(), take, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    }
    deflateEnd(&z);
    return out;
}

// Matches the whole message, not a part of it, so any change of wording in the reader fails here.
auto throws(const std::string& message) {
    return testing::ThrowsMessage<std::runtime_error>(testing::StrEq(message));
}

}  // namespace

TEST(idx, good) {
    // Plain and gzip, in memory and from a file on disk.
    const std::string packed = gzip(images);
    // The temporary file lives until the end of this full expression, so it is still on disk while
    // being read and is gone afterwards.
    const io::idx_images from_file = io::read_idx_images(temporary_file("idx_test", packed).path);
    for (const io::idx_images& got : {parse_images(images), parse_images(packed), from_file}) {
        EXPECT_EQ(got.rows, 2u);
        EXPECT_EQ(got.cols, 3u);
        ASSERT_EQ(got.pixels.rows, 2u);
        ASSERT_EQ(got.pixels.cols, 6u);
        EXPECT_EQ(got.pixels.data,
                  (std::vector<float>{0, 1, 2, 3, 4, 5, 250, 251, 252, 253, 254, 255}));
    }
    for (const std::string& bytes : {labels, gzip(labels)})
        EXPECT_EQ(parse_labels(bytes).data, (std::vector<std::uint32_t>{9, 0, 3}));
}

TEST(idx, refused) {
    struct refused_case {
        std::string bytes;
        // Chooses the parser, not what the bytes are: label bytes with true test the magic number
        // check.
        bool images;
        const char* message;
    };
    // The cut inputs follow from the header sizes: 17 bytes of images are 16 of header and 1 of
    // data, 9 bytes of labels are 8 and 1.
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
    // Read directly, since parse_labels would pass 10 classes and 255 would be refused.
    io::byte_stream in(one, "l.idx");
    EXPECT_EQ(io::read_idx_labels(in).data, (std::vector<std::uint32_t>{255}));
}

TEST(idx, headers) {
    // The headers alone: 16 bytes of images, 8 of labels, and not a byte more read.
    io::byte_stream image_bytes(images, "i.idx"), label_bytes(labels, "l.idx");
    const io::idx_image_header header = io::read_idx_image_header(image_bytes);
    EXPECT_EQ(header.count, 2u);
    EXPECT_EQ(header.pixels(), 6u);  // 2 x 3
    EXPECT_EQ(image_bytes.position(), 16u);
    EXPECT_EQ(io::read_idx_label_header(label_bytes), 3u);
    EXPECT_EQ(label_bytes.position(), 8u);
    // Continues on the same stream just after the header. Index 7 is the second pixel of the
    // second image, 6 + 1.
    EXPECT_EQ(io::read_idx_image_values(image_bytes, header).pixels.data[7], 251);
    EXPECT_EQ(io::read_idx_label_values(label_bytes, 3, 10).data,
              (std::vector<std::uint32_t>{9, 0, 3}));

    // A set whose headers agree: images and labels both.
    const std::string two = words({0x801, 2}) + std::string("\x01\x00", 2);
    io::byte_stream set_images(images, "i.idx"), set_labels(two, "l.idx");
    // The 6 is the expected pixels per image, 2 x 3, and the 2 is the class count, which labels 1
    // and 0 fit.
    const io::idx_set set = io::read_idx_set(set_images, &set_labels, 6, 2);
    EXPECT_EQ(set.images.pixels.rows, 2u);
    ASSERT_TRUE(set.labels.has_value());
    EXPECT_EQ(set.labels->data, (std::vector<std::uint32_t>{1, 0}));
}

TEST(idx, claims) {
    // A 97 KB gzip that claims (and holds, all zero) 100,000 images of 25 x 40 pixels, beside 60
    // labels or for a model of 16 features: refused on the headers, with no pixel decoded (the
    // image stream has given its 16 header bytes only, the labels' stream 8 or none).
    const std::string claim = gzip_zeros(words({0x803, 100000, 25, 40}), 100'000'000);
    EXPECT_LT(claim.size(), 100'000u);
    const std::string sixty = words({0x801, 60}) + std::string(60, '\1');
    struct claim_case {
        bool labels;
        std::optional<std::uint64_t> pixels;
        // Where the label stream must stand afterwards: 8 once its header was read, 0 if the pixel
        // count was refused first, even with labels given.
        std::uint64_t label_bytes;
        const char* message;
    };
    const claim_case cases[] = {
        {true, std::nullopt, 8, "l.idx: 60 labels for the 100000 images of i.idx"},
        {true, 1000, 8, "l.idx: 60 labels for the 100000 images of i.idx"},
        {false, 16, 0, "i.idx: images of 1000 pixels, the model takes 16 features"},
        {true, 16, 0, "i.idx: images of 1000 pixels, the model takes 16 features"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        io::byte_stream image_bytes(claim, "i.idx"), label_bytes(sixty, "l.idx");
        EXPECT_THAT([&] { io::read_idx_set(image_bytes, c.labels ? &label_bytes : nullptr, c.pixels); },
                    throws(c.message));
        // Counted in decompressed bytes, as the stream is gzip.
        EXPECT_EQ(image_bytes.position(), 16u);
        EXPECT_EQ(label_bytes.position(), c.label_bytes);
    }
    // From files, as a program names them.
    const temporary_file image_file("idx_test", claim), label_file("idx_test", sixty);
    // The names end in random characters, so the expected message is built from the actual paths.
    EXPECT_THAT([&] { io::read_idx_set(image_file.path, label_file.path); },
                throws(label_file.path + ": 60 labels for the 100000 images of " + image_file.path));
}
