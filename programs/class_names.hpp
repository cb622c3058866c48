#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/byte_stream.hpp"
#include "io/csv.hpp"
#include "io/idx.hpp"

// The names a picture gives the classes: their own, or those of --class-names, a file of one
// name a line (the k-th line names the k-th class, in the classes' order) or the word
// fashion-mnist for Fashion-MNIST's ten (io::fashion_mnist_classes), which name label values.
namespace class_names {

inline constexpr std::uint64_t max_file_bytes = 1u << 20;

// The lines of the file (LF or CRLF; a last line may lack its LF), read as hostile input: at
// most 1 MiB, no empty line. Throws "FILE: more than 1 MiB", "FILE:LINE: an empty name", and
// the stream's own.
inline std::vector<std::string> read_lines(const std::string& path) {
    io::byte_stream in(path);
    std::string text(max_file_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const std::size_t n = in.read(&text[got], text.size() - got);
        if (n == 0) break;
        got += n;
    }
    if (got > max_file_bytes) throw std::runtime_error(path + ": more than 1 MiB");
    text.resize(got);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty())
            throw std::runtime_error(path + ":" + std::to_string(lines.size() + 1) +
                                     ": an empty name");
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The classes' names for the picture: classes themselves without the option; with
// fashion-mnist each class must be a label value 0 to 9 ("--class-names fashion-mnist names the
// labels 0 to 9, not 'x'"); with a file one name per class ("FILE: 9 names for the 10
// classes"). A file named fashion-mnist is ./fashion-mnist.
inline std::vector<std::string> resolve(const std::optional<std::string>& option,
                                        const std::vector<std::string>& classes) {
    if (!option) return classes;
    std::vector<std::string> names;
    if (*option == "fashion-mnist") {
        for (const std::string& c : classes) {
            const bool label = c.size() == 1 && c[0] >= '0' && c[0] <= '9';
            if (!label)
                throw std::runtime_error(
                    "--class-names fashion-mnist names the labels 0 to 9, not '" + c + "'");
            names.push_back(io::fashion_mnist_classes[c[0] - '0']);
        }
        return names;
    }
    names = read_lines(*option);
    if (names.size() != classes.size())
        throw std::runtime_error(*option + ": " + io::grouped(names.size()) + " names for the " +
                                 io::grouped(classes.size()) + " classes");
    return names;
}

}  // namespace class_names
