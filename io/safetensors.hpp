#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/memory.hpp"

// The safetensors container: an unsigned little-endian 64-bit header length N, N bytes of a
// JSON object (an entry per tensor, and __metadata__ of strings), then the raw tensor bytes.
// Read as hostile input, one step per check: the length against the file's size, the header
// without a tree, the entries, their ranges against the data, the room they need, then the
// values. It knows float32 tensors and strings, not what they mean; the model files build on
// it (io/model_file.hpp).
namespace io {

// A header is read whole, so it is capped before it is read, and its keys and entries as they
// are parsed: a model's header is a few KB, and 16 MiB holds the longest the writer makes (4096
// feature and 4096 class names of 256 bytes, each byte escaped twice). Names are echoed in
// messages, so they are capped too.
inline constexpr std::uint64_t max_header_bytes = std::uint64_t(16) << 20;
inline constexpr std::size_t max_header_keys = 4096;
inline constexpr std::size_t max_tensors = 1024;
inline constexpr std::size_t max_name_bytes = 256;

// ---- The sources ------------------------------------------------------------------------------

// Every fault of a load: one std::runtime_error "load_model: 'name': <fault>".
struct refusal {
    std::string name;
    std::runtime_error operator()(const std::string& fault) const {
        return std::runtime_error("load_model: '" + name + "': " + fault);
    }
};

// A file already in memory: decode_model's and the fuzz target's source.
struct memory_source {
    const std::string& bytes;
    std::uint64_t size() const { return bytes.size(); }
    // Bytes [offset, offset + n) into out; the caller has checked that they exist.
    void read(std::uint64_t offset, std::uint64_t n, char* out) const {
        std::memcpy(out, bytes.data() + offset, n);
    }
    // Bytes in memory are all there.
    std::optional<std::uint64_t> allocated() const { return std::nullopt; }
};

// An open regular file, its size taken from fstat before any byte is read; the fd is closed
// when the source goes. A file that shrinks while it is read is refused, not read short.
class file_source {
public:
    file_source(const std::string& path, const refusal& fail) : fail(fail) {
        // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused just below.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) throw fail(std::string("cannot read: ") + std::strerror(errno));
        struct stat info;
        if (::fstat(fd, &info) != 0) {
            const int error = errno;
            ::close(fd);
            throw fail(std::string("cannot read: ") + std::strerror(error));
        }
        if (!S_ISREG(info.st_mode)) {
            ::close(fd);
            throw fail("cannot read: not a regular file");
        }
        bytes = static_cast<std::uint64_t>(info.st_size);
        on_disk = static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
    file_source(const file_source&) = delete;
    file_source& operator=(const file_source&) = delete;
    ~file_source() { ::close(fd); }

    std::uint64_t size() const { return bytes; }
    // The bytes the file system has allocated to the file, st_blocks' 512-byte units: less than
    // its size for a file with holes, which read as zeros without being there.
    std::optional<std::uint64_t> allocated() const { return on_disk; }
    void read(std::uint64_t offset, std::uint64_t n, char* out) const {
        while (n > 0) {
            const ssize_t got =
                ::pread(fd, out, std::min<std::uint64_t>(n, 1u << 30), static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw fail(std::string("cannot read: ") + std::strerror(errno));
            if (got == 0) throw fail("cannot read: the file shrank while it was read");
            out += got;
            offset += static_cast<std::uint64_t>(got);
            n -= static_cast<std::uint64_t>(got);
        }
    }

private:
    refusal fail;
    int fd = -1;
    std::uint64_t bytes = 0, on_disk = 0;
};

// ---- The header -------------------------------------------------------------------------------

// What the first bytes of a file that is no model look like: "text" when none is a control
// byte but tab, LF and CR (a table, a picture, a JSON file), "gzip data" after gzip's two magic
// bytes, "" otherwise. A real header length is below 2^27, so its top bytes are zero: a model
// never starts like either.
inline std::string other_file_kind(const unsigned char* first, std::size_t n) {
    if (n >= 2 && first[0] == 0x1f && first[1] == 0x8b) return "gzip data";
    for (std::size_t i = 0; i < n; ++i)
        if ((first[i] < 0x20 && first[i] != '\t' && first[i] != '\n' && first[i] != '\r') ||
            first[i] == 0x7f)
            return "";
    return n > 0 ? "text" : "";
}

// Whether the first bytes could begin a model file: a header length within the cap, then the
// header's opening brace.
inline bool starts_like_model(const unsigned char* first, std::size_t n) {
    if (n < 9) return false;
    std::uint64_t length = 0;
    for (int b = 7; b >= 0; --b) length = length << 8 | first[b];
    return length >= 2 && length <= max_header_bytes && first[8] == '{';
}

// The header length N from the first 8 bytes, checked against the cap and the file's size; a
// file that starts like text or gzip data is named as such instead of by its length.
template <typename Source>
std::uint64_t read_length(const Source& source, const refusal& fail) {
    if (source.size() < 8) throw fail("shorter than the 8-byte header length");
    unsigned char first[8];
    source.read(0, 8, reinterpret_cast<char*>(first));
    std::uint64_t length = 0;
    for (int b = 7; b >= 0; --b) length = length << 8 | first[b];
    if (const std::string kind = other_file_kind(first, 8); !kind.empty())
        throw fail("not a model file (it starts like " + kind + ")");
    if (length > max_header_bytes)
        throw fail("the header length " + std::to_string(length) + " is over 16 MiB");
    if (length > source.size() - 8)
        throw fail("the header length " + std::to_string(length) +
                   " runs past the end of the file");
    return length;
}

// The first pass over the header, with no tree built: it stops at the first syntax error,
// repeated or overlong key, or nesting deeper than a model file has (object, tensor entry, shape
// list), so a hostile header costs no more memory than its own bytes before it is refused.
class header_check : public nlohmann::json::json_sax_t {
public:
    std::string fault;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override {
        keys.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override {
        keys.pop_back();
        return true;
    }
    bool key(string_t& name) override {
        if (name.size() > max_name_bytes) {
            fault = "the header holds a name over " + std::to_string(max_name_bytes) + " bytes";
            return false;
        }
        // The top object holds __metadata__ and the tensors' entries.
        if (keys.size() == 1 && keys.back().size() == max_tensors + 1) {
            fault = "the header holds more than " + std::to_string(max_tensors) + " tensors";
            return false;
        }
        if (++count > max_header_keys) {
            fault = "the header holds more than " + std::to_string(max_header_keys) + " keys";
            return false;
        }
        if (keys.back().insert(name).second) return true;
        fault = "the header repeats the key '" + name + "'";
        return false;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        fault = "the header is not valid JSON";
        return false;
    }

private:
    std::vector<std::set<std::string>> keys;  // per open object or array, the keys seen so far
    std::size_t count = 0;                    // the keys of every object so far

    bool open() {
        if (keys.size() == 3) {
            fault = "the header nests deeper than a model file";
            return false;
        }
        keys.emplace_back();
        return true;
    }
};

// The header's N bytes as a JSON object. The parser would stop at a NUL and skip a byte-order
// mark, so both are refused first: every byte must be JSON (trailing spaces are whitespace).
template <typename Source>
nlohmann::json read_header(const Source& source, std::uint64_t length, const refusal& fail) {
    std::string text(length, '\0');
    source.read(8, length, text.data());
    if (text.find('\0') != std::string::npos) throw fail("the header holds a NUL byte");
    if (text.rfind("\xef\xbb\xbf", 0) == 0) throw fail("the header starts with a byte-order mark");
    header_check check;
    nlohmann::json::sax_parse(text, &check);
    if (!check.fault.empty()) throw fail(check.fault);
    nlohmann::json header = nlohmann::json::parse(text);
    if (!header.is_object()) throw fail("the header is not a JSON object");
    return header;
}

// __metadata__ as strings. What its keys must say is the caller's to check.
inline std::map<std::string, std::string> read_metadata(const nlohmann::json& header,
                                                        const refusal& fail) {
    const auto meta = header.find("__metadata__");
    if (meta == header.end() || !meta->is_object())
        throw fail("the header has no __metadata__ object");
    std::map<std::string, std::string> metadata;
    for (const auto& [key, value] : meta->items()) {
        if (!value.is_string()) throw fail("the metadata value of '" + key + "' is not a string");
        metadata[key] = value.get<std::string>();
    }
    return metadata;
}

// ---- The entries ------------------------------------------------------------------------------

// No entry but __metadata__ and the expected tensors.
inline void check_tensor_names(const nlohmann::json& header, const std::vector<std::string>& names,
                               const refusal& fail) {
    for (const auto& [key, entry] : header.items())
        if (key != "__metadata__" && std::find(names.begin(), names.end(), key) == names.end())
            throw fail("unexpected tensor '" + key + "'");
}

// One tensor's entry: its shape and its byte range [begin, end) in the data.
struct tensor_entry {
    std::vector<std::uint64_t> shape;
    std::uint64_t begin = 0, end = 0;
};

// One whole number from a JSON value, or false.
inline bool whole_number(const nlohmann::json& value, std::uint64_t& n) {
    if (!value.is_number_unsigned()) return false;
    n = value.get<std::uint64_t>();
    return true;
}

// The entry of the tensor name: present, exactly {dtype, shape, data_offsets}, F32, a shape of
// whole numbers, offsets [begin, end] with begin <= end.
inline tensor_entry read_entry(const nlohmann::json& header, const std::string& tensor,
                               const refusal& fail) {
    const auto entry = header.find(tensor);
    if (entry == header.end()) throw fail("no tensor '" + tensor + "'");
    if (!entry->is_object() || entry->size() != 3 || !entry->contains("dtype") ||
        !entry->contains("shape") || !entry->contains("data_offsets"))
        throw fail("tensor '" + tensor + "' is not {dtype, shape, data_offsets}");
    if ((*entry)["dtype"] != "F32") throw fail("tensor '" + tensor + "' is not F32");
    tensor_entry result;
    const nlohmann::json& shape = (*entry)["shape"];
    if (!shape.is_array()) throw fail("the shape of '" + tensor + "' is not a list");
    for (const auto& dim : shape) {
        std::uint64_t n = 0;
        if (!whole_number(dim, n)) throw fail("the shape of '" + tensor + "' is not whole numbers");
        result.shape.push_back(n);
    }
    const nlohmann::json& offsets = (*entry)["data_offsets"];
    if (!offsets.is_array() || offsets.size() != 2 || !whole_number(offsets[0], result.begin) ||
        !whole_number(offsets[1], result.end) || result.begin > result.end)
        throw fail("the data_offsets of '" + tensor + "' are not [begin, end] with begin <= end");
    return result;
}

// Each range spans 4 bytes per value; sorted by begin, each starts where the one before ended,
// from 0 to the end of the file: then they are disjoint and cover the data. This is where the
// file's size meets what the header promises, before any tensor is allocated.
inline void check_coverage(const std::vector<std::string>& names,
                           const std::vector<tensor_entry>& entries,
                           const std::vector<std::uint64_t>& counts, std::uint64_t data_size,
                           const refusal& fail) {
    for (std::size_t t = 0; t < entries.size(); ++t)
        if (entries[t].end - entries[t].begin != counts[t] * 4)
            throw fail("the data_offsets of '" + names[t] + "' span " +
                       std::to_string(entries[t].end - entries[t].begin) +
                       " bytes, its shape needs " + std::to_string(counts[t] * 4));
    std::vector<std::size_t> order(entries.size());
    for (std::size_t t = 0; t < order.size(); ++t) order[t] = t;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return entries[a].begin < entries[b].begin; });
    std::uint64_t next = 0;
    std::size_t joined = 0;
    for (std::size_t t : order) {
        if (entries[t].begin != next) break;
        next = entries[t].end;
        ++joined;
    }
    if (joined != entries.size() || next != data_size)
        throw fail("the data_offsets do not cover the " + std::to_string(data_size) +
                   " data bytes exactly once");
}

// Before any tensor is read, the data bytes the header has been checked to cover must fit in
// memory, and a file of 1 MiB of data or more must hold at least half of it on disk: a sparse
// file claims gigabytes in a few blocks, and its holes would be read as zeros until memory runs
// out. Throws "the tensor data needs about N MB of memory, more than the M MB available" or
// "the file holds N data bytes in M bytes on disk (a sparse file)".
template <typename Source>
void check_room(const Source& source, std::uint64_t data_bytes, const refusal& fail) {
    const std::string fault = utils::memory_fault("the tensor data", data_bytes);
    if (!fault.empty()) throw fail(fault);
    const std::optional<std::uint64_t> held = source.allocated();
    if (held && data_bytes >= (1u << 20) && *held < data_bytes / 2)
        throw fail("the file holds " + std::to_string(data_bytes) + " data bytes in " +
                   std::to_string(*held) + " bytes on disk (a sparse file)");
}

// count floats, little-endian, from the data (which starts at data_start) at the entry's begin;
// every one finite.
template <typename Source>
std::vector<float> read_tensor(const Source& source, std::uint64_t data_start,
                               const tensor_entry& entry, std::uint64_t count,
                               const std::string& tensor, const refusal& fail) {
    std::vector<float> values(count);
    source.read(data_start + entry.begin, 4 * count, reinterpret_cast<char*>(values.data()));
    for (float& v : values) {
        unsigned char b[4];
        std::memcpy(b, &v, 4);
        const std::uint32_t u = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                                std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
        std::memcpy(&v, &u, 4);
        if (!std::isfinite(v))
            throw fail("tensor '" + tensor + "' holds a value that is not finite");
    }
    return values;
}

// ---- The writer -------------------------------------------------------------------------------

// Whether text is UTF-8 that a JSON writer can take: no overlong forms, no surrogates, at most
// U+10FFFF.
inline bool valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;  // continuation bytes after c
        if (c >= 0xf0 && c < 0xf5)
            extra = 3;
        else if (c >= 0xe0 && c < 0xf0)
            extra = 2;
        else if (c >= 0xc2 && c < 0xe0)
            extra = 1;
        else if (c >= 0x80)
            return false;
        if (text.size() - i <= extra) return false;
        std::uint32_t code = extra == 0 ? c : c & (0x3fu >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = code << 6 | (next & 0x3f);
        }
        const std::uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
        if (code < least[extra] || code > 0x10ffff || (code >= 0xd800 && code < 0xe000))
            return false;
        i += extra + 1;
    }
    return true;
}

// One tensor for the writer: its name, shape and values.
struct tensor_out {
    std::string name;
    std::vector<std::uint64_t> shape;
    const std::vector<float>* values;
};

// The length, the header (metadata and the tensors' entries, data laid out in the given order,
// padded with spaces to a multiple of 8 bytes so the tensors start aligned), the data. The
// caller has checked every value and every text.
inline std::string assemble_file(const nlohmann::json& meta,
                                 const std::vector<tensor_out>& tensors) {
    nlohmann::json header = {{"__metadata__", meta}};
    std::uint64_t offset = 0;
    for (const auto& t : tensors) {
        const std::uint64_t end = offset + t.values->size() * 4;
        header[t.name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {offset, end}}};
        offset = end;
    }
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');

    std::string bytes;
    bytes.reserve(8 + text.size() + offset);
    for (int b = 0; b < 8; ++b) bytes += static_cast<char>((text.size() >> (8 * b)) & 255u);
    bytes += text;
    for (const auto& t : tensors)
        for (float v : *t.values) {
            std::uint32_t u;
            std::memcpy(&u, &v, 4);
            for (int b = 0; b < 4; ++b) bytes += static_cast<char>((u >> (8 * b)) & 255u);
        }
    return bytes;
}

}  // namespace io
