#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

// A file's bytes as a stream, inflated on the way when they are gzip (they start with the magic
// bytes 1f 8b, whatever the file's name), so a reader above it holds a chunk of the raw file at
// a time, never the whole. The stream sets no cap: each reader stops pulling at its own, which
// is what bounds a gzip bomb.
namespace io {

class byte_stream {
public:
    // The file at path, which must be a regular file; throws "PATH: cannot read: <reason>".
    explicit byte_stream(const std::string& path) : name_(path) {
        struct stat info;
        if (stat(path.c_str(), &info) != 0) throw cannot_read(std::strerror(errno));
        if (!S_ISREG(info.st_mode)) throw cannot_read("not a regular file");
        file_.reset(std::fopen(path.c_str(), "rb"));
        if (!file_) throw cannot_read(std::strerror(errno));
        file_size_ = static_cast<std::uint64_t>(info.st_size);
        start();
    }
    // Bytes in memory, for tests and fuzzing; data must outlive the stream, name is only used in
    // messages.
    byte_stream(std::string_view data, std::string name)
        : name_(std::move(name)), memory_(data), file_size_(data.size()) {
        start();
    }
    // A temporary string would be gone before its bytes are read.
    byte_stream(std::string&&, std::string) = delete;
    byte_stream(const byte_stream&) = delete;
    byte_stream& operator=(const byte_stream&) = delete;
    ~byte_stream() {
        if (gzip_) inflateEnd(&z_);
    }

    const std::string& name() const { return name_; }
    bool gzip() const { return gzip_; }
    // The number of bytes read will give in all, when known before reading: a plain file's size.
    std::optional<std::uint64_t> size() const {
        if (gzip_) return std::nullopt;
        return file_size_;
    }

    // The bytes read has given so far (after gzip): where the next one is in what the reader
    // sees, for a reader that must show it stopped at a header.
    std::uint64_t position() const { return position_; }

    // Up to n bytes into out, fewer only at the end of the stream; 0 there. Throws
    // "NAME: cannot read: <reason>", "NAME: damaged gzip data" or "NAME: the gzip data ends
    // early". A gzip file may hold several members one after another, as `cat a.gz b.gz` makes.
    std::size_t read(char* out, std::size_t n) {
        const std::size_t got = gzip_ ? inflate_into(out, n) : copy_into(out, n);
        position_ += got;
        return got;
    }

private:
    struct closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::string name_;
    std::unique_ptr<std::FILE, closer> file_;  // closed even when the constructor throws
    std::string_view memory_;  // the memory stream's bytes not yet taken
    std::uint64_t file_size_ = 0;
    std::uint64_t position_ = 0;
    // The current chunk of raw bytes, chunk_[0, filled_), used_ of them taken: in raw_ for a
    // file, in place for memory.
    std::vector<char> raw_;
    const char* chunk_ = nullptr;
    std::size_t filled_ = 0, used_ = 0;
    bool raw_end_ = false;
    bool gzip_ = false;
    bool member_end_ = false;
    z_stream z_{};

    std::size_t copy_into(char* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            if (used_ == filled_ && !fill()) break;
            const std::size_t take = std::min(n - done, filled_ - used_);
            std::memcpy(out + done, chunk_ + used_, take);
            used_ += take;
            done += take;
        }
        return done;
    }

    std::size_t inflate_into(char* out, std::size_t n) {
        z_.next_out = reinterpret_cast<Bytef*>(out);
        // zlib counts in 32 bits: a larger request is served in part, which read allows.
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        const uInt asked = z_.avail_out;
        while (z_.avail_out > 0) {
            if (z_.avail_in == 0 && !raw_end_) {
                fill();
                z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk_));
                z_.avail_in = static_cast<uInt>(filled_);
            }
            if (member_end_) {
                if (z_.avail_in == 0) break;
                // More bytes after a member: they must be another member.
                if (inflateReset(&z_) != Z_OK) throw damaged();
                member_end_ = false;
            }
            const int status = inflate(&z_, Z_NO_FLUSH);
            if (status == Z_STREAM_END)
                member_end_ = true;
            else if (status == Z_MEM_ERROR)
                throw std::bad_alloc();
            else if (status == Z_BUF_ERROR && z_.avail_in == 0 && raw_end_)
                throw std::runtime_error(name_ + ": the gzip data ends early");
            else if (status != Z_OK && status != Z_BUF_ERROR)
                throw damaged();
        }
        return asked - z_.avail_out;
    }

    std::runtime_error cannot_read(const char* reason) const {
        return std::runtime_error(name_ + ": cannot read: " + reason);
    }
    std::runtime_error damaged() const { return std::runtime_error(name_ + ": damaged gzip data"); }

    // The next chunk of raw bytes; false at the end. zlib counts its input in 32 bits, so a
    // chunk of memory is at most 1 GiB.
    bool fill() {
        std::size_t got = 0;
        if (file_) {
            raw_.resize(1 << 16);
            got = std::fread(raw_.data(), 1, raw_.size(), file_.get());
            if (got < raw_.size() && std::ferror(file_.get()))
                throw cannot_read(std::strerror(errno));
            if (got < raw_.size()) raw_end_ = true;
            chunk_ = raw_.data();
        } else {
            got = std::min<std::size_t>(memory_.size(), 1u << 30);
            chunk_ = memory_.data();
            memory_.remove_prefix(got);
            if (memory_.empty()) raw_end_ = true;
        }
        filled_ = got;
        used_ = 0;
        return got > 0;
    }

    // Reads the first chunk and looks for the gzip magic; 15 + 16 asks zlib for the gzip wrapper
    // with the largest window.
    void start() {
        fill();
        if (filled_ < 2 || static_cast<unsigned char>(chunk_[0]) != 0x1f ||
            static_cast<unsigned char>(chunk_[1]) != 0x8b)
            return;
        if (inflateInit2(&z_, 15 + 16) != Z_OK) throw std::bad_alloc();
        gzip_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk_));
        z_.avail_in = static_cast<uInt>(filled_);
    }
};

}  // namespace io
