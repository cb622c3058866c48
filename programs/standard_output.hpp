#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

// Standard output, written by length and checked: every program's data and lines go through
// write. Never through a format: printf counts in an int, so past 2 GiB it fails without
// setting the stream's error flag, and its %s stops at a NUL byte.
namespace standard_output {

[[noreturn]] inline void fail() {
    throw std::runtime_error(std::string("cannot write to standard output: ") +
                             std::strerror(errno));
}

// Writes the bytes in pieces of at most 1 GiB, each count checked, then flushes, so a pipe sees
// them at once; throws "cannot write to standard output: REASON" (a closed pipe, a full disk,
// a closed descriptor, a file size limit).
inline void write(std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - done, std::size_t(1) << 30);
        const std::size_t wrote = std::fwrite(bytes.data() + done, 1, piece, stdout);
        if (wrote != piece) fail();
        done += wrote;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail();
}

// The text a printf format makes of the values, for a line of a few numbers and names.
template <typename... A>
std::string format(const char* format, A... values) {
    const int length = std::snprintf(nullptr, 0, format, values...);
    if (length < 0) throw std::runtime_error("cannot format a line of output");
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, values...);
    text.pop_back();
    return text;
}

}  // namespace standard_output
