#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "programs/standard_output.hpp"

namespace {

// Runs body with standard output on fd, then puts the terminal's back and clears the stream's
// error flag, whatever body did.
template <typename Body>
void with_stdout_on(int fd, Body&& body) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    try {
        body();
    } catch (...) {
        std::clearerr(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        throw;
    }
    std::fflush(stdout);
    std::clearerr(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

// Everything a pipe's reader got: the byte count, and the bytes other than 'x'.
struct received {
    std::uint64_t bytes = 0, other = 0;
};

// Writes text to standard output through a pipe whose other end a thread reads to the end.
received through_pipe(std::string_view text) {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe");
    received got;
    std::thread reader([&] {
        static char buffer[1 << 16];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof buffer)) > 0) {
            got.bytes += static_cast<std::uint64_t>(n);
            got.other += static_cast<std::uint64_t>(n - std::count(buffer, buffer + n, 'x'));
        }
        close(ends[0]);
    });
    // Restoring standard output closes the pipe's last write end, which ends the reader.
    with_stdout_on(ends[1], [&] { standard_output::write(text); });
    reader.join();
    return got;
}

}  // namespace

// 2 GiB + 1 MiB of 'x', past the int that printf counts in: every byte arrives. The text is one MiB
// of a memory file mapped 2049 times side by side, so the test holds 1 MiB of memory however long
// the text is.
TEST(standard_output, longer_than_int) {
    const std::size_t piece = std::size_t(1) << 20, pieces = 2049;
    const int memory = memfd_create("piece", 0);
    ASSERT_GE(memory, 0);
    const std::string x(piece, 'x');
    ASSERT_EQ(write(memory, x.data(), piece), static_cast<ssize_t>(piece));
    char* base = static_cast<char*>(mmap(nullptr, piece * pieces, PROT_NONE,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    for (std::size_t k = 0; k < pieces; ++k)
        ASSERT_NE(mmap(base + k * piece, piece, PROT_READ, MAP_SHARED | MAP_FIXED, memory, 0),
                  MAP_FAILED);
    const received got = through_pipe(std::string_view(base, piece * pieces));
    EXPECT_EQ(got.bytes, std::uint64_t(piece) * pieces);
    EXPECT_EQ(got.other, 0u);
    munmap(base, piece * pieces);
    close(memory);
}

// A NUL byte is a byte like any other: "x\0x" is three bytes, two of them 'x'.
TEST(standard_output, nul) {
    const received got = through_pipe(std::string_view("x\0x", 3));
    EXPECT_EQ(got.bytes, 3u);
    EXPECT_EQ(got.other, 1u);
}

// A write that fails throws the line the programs print: on a full device, and on a closed
// standard output (descriptor 1 closed inside with_stdout_on, which puts it back).
TEST(standard_output, failed) {
    struct failed_case {
        bool closed;
        const char* message;
    };
    const failed_case cases[] = {
        {false, "cannot write to standard output: No space left on device"},
        {true, "cannot write to standard output: Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const int full = open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        with_stdout_on(full, [&] {
            if (c.closed) close(STDOUT_FILENO);
            EXPECT_THAT([] { standard_output::write("line\n"); },
                        testing::ThrowsMessage<std::runtime_error>(testing::StrEq(c.message)));
        });
    }
}

// format: the text printf prints.
TEST(standard_output, format) {
    EXPECT_EQ(standard_output::format("epoch %llu/%llu  loss %.6f\n", 3ull, 40ull, 0.5),
              "epoch 3/40  loss 0.500000\n");
    EXPECT_EQ(standard_output::format("wrote %s\n", "a.svg"), "wrote a.svg\n");
    EXPECT_EQ(standard_output::format("%s", ""), "");
}
