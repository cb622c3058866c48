#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <stdexcept>
#include <string>

// What the readers' tests feed them besides plain bytes in memory: gzip data made here, and
// files on disk that the readers open by name.
namespace {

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

// bytes in a new file /tmp/<name>_XXXXXX, removed when this goes out of scope. A file that
// cannot be made or written throws, which fails the test that asked for it.
struct temporary_file {
    std::string path;

    temporary_file(const char* name, const std::string& bytes)
        : path(std::string("/tmp/") + name + "_XXXXXX") {
        const int fd = mkstemp(path.data());
        if (fd < 0) throw std::runtime_error("temporary_file: cannot make " + path);
        const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(fd);
        if (!written) {
            unlink(path.c_str());
            throw std::runtime_error("temporary_file: cannot write " + path);
        }
    }
    ~temporary_file() { unlink(path.c_str()); }
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
};

}  // namespace
