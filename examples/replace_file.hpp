#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Replacing files whole: the new content goes to a unique temporary beside the target and is
// renamed over it only once it is complete. Within one folder the rename is atomic, so the
// target holds either its old content or the whole new one, never a part.
namespace replace_file {

// A temporary that holds a target's complete new content. Until commit renames it into place,
// the destructor removes it, so a program that gives up leaves nothing behind.
class staged {
public:
    explicit staged(std::string path) : path(std::move(path)) {}
    staged(const staged&) = delete;
    staged& operator=(const staged&) = delete;
    ~staged() {
        if (!temporary.empty()) unlink(temporary.c_str());
    }

    // Writes text to the temporary, flushed and closed; false with the reason in why.
    bool write(const std::string& text, std::string& why) {
        std::vector<char> name(path.begin(), path.end());
        const char suffix[] = ".XXXXXX";
        name.insert(name.end(), suffix, suffix + sizeof suffix);
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            why = "cannot create a temporary file beside '" + path + "': " + std::strerror(errno);
            return false;
        }
        temporary = name.data();
        auto fail = [&](const std::string& what, bool open) {
            why = what + " '" + temporary + "': " + std::strerror(errno);
            if (open) close(fd);
            return false;
        };
        // mkstemp makes the file private; the result gets the usual permissions from the umask.
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, 0666 & ~mask) != 0) return fail("cannot set the permissions of", true);
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail("cannot write", true);
            done += static_cast<std::size_t>(n);
        }
        if (fsync(fd) != 0) return fail("cannot flush", true);
        if (close(fd) != 0) return fail("cannot close", false);
        return true;
    }

    // False, with the reason, when the rename would fail for a reason known beforehand: the
    // target is a folder. Checked for every file before the first is renamed, so one failing
    // file does not leave another already replaced.
    bool replaceable(std::string& why) const {
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            why = "cannot replace '" + path + "': " + std::strerror(EISDIR);
            return false;
        }
        return true;
    }

    // Renames the written temporary over the target; false with the reason in why.
    bool commit(std::string& why) {
        if (std::rename(temporary.c_str(), path.c_str()) != 0) {
            why = "cannot rename the temporary file to '" + path + "': " + std::strerror(errno);
            return false;
        }
        temporary.clear();
        return true;
    }

private:
    std::string path;
    std::string temporary;  // empty when there is none to remove
};

}  // namespace replace_file
