#pragma once

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Replacing files whole: the new content goes to a temporary beside the target and is renamed
// over it only once it is complete. Within one folder the rename is atomic, so the target holds
// either its old content or the whole new one, never a part. The temporaries are created before
// any work, so a target that cannot be written fails the run before its first epoch; where the
// system allows (O_TMPFILE) they have no name until their content is complete, so not even
// SIGKILL leaves a partial file in sight.
namespace replace_file {

// The file a write to `path` replaces: a symbolic link is followed to the name it holds (relative
// to the link's folder), link after link, so the file it names is replaced and the link stays.
inline std::string resolve(const std::string& path) {
    std::string name = path;
    for (int links = 0; links < 40; ++links) {
        struct stat info;
        if (lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return name;
        std::vector<char> target(static_cast<std::size_t>(info.st_size) + PATH_MAX + 1);
        const ssize_t n = readlink(name.c_str(), target.data(), target.size() - 1);
        if (n < 0) return name;
        const std::string next(target.data(), static_cast<std::size_t>(n));
        const std::size_t slash = name.rfind('/');
        name = next[0] == '/' || slash == std::string::npos ? next : name.substr(0, slash + 1) + next;
    }
    return name;  // a loop: stat fails on it with ELOOP, which is then the reason given
}

// The folder holding `name` and its last component: "a" -> ".", "a"; "d/a" -> "d", "a".
inline std::pair<std::string, std::string> split(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return {".", name};
    return {slash == 0 ? "/" : name.substr(0, slash), name.substr(slash + 1)};
}

// What a name stands for as a file: the device and inode of what exists (through any links),
// else the real path of its folder with the last component added. Two names that give the same
// identity are the same file, however they are spelt ("a", "./a", "d/../a", a link to "a").
inline std::string identity(const std::string& path) {
    const std::string name = resolve(path);
    struct stat info;
    if (stat(name.c_str(), &info) == 0)
        return "inode " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    const auto [folder, last] = split(name);
    char real[PATH_MAX];
    if (realpath(folder.c_str(), real) == nullptr) return "name " + name;
    return "path " + std::string(real) + "/" + last;
}

// A named file's option and name, for a clash's message.
struct named {
    std::string option, path;
};

// The line for a command line in which two outputs, or an output and an input, are one file
// ("--save and --plot name the same file"), or "" when every output is a file of its own.
inline std::string clash(const std::vector<named>& outputs, const std::vector<named>& inputs) {
    std::vector<named> all = outputs;
    all.insert(all.end(), inputs.begin(), inputs.end());
    std::vector<std::string> ids;
    for (const named& f : all) ids.push_back(identity(f.path));
    for (std::size_t i = 0; i < outputs.size(); ++i)
        for (std::size_t j = i + 1; j < all.size(); ++j)
            if (ids[i] == ids[j])
                return all[i].option + " and " + all[j].option + " name the same file";
    return "";
}

// The names of the temporaries that have one, for the signal handler: fixed storage, written
// before a slot is marked used, so the handler reads only whole names.
namespace detail {
constexpr int slots = 8;
inline char names[slots][PATH_MAX];
inline volatile std::sig_atomic_t used[slots];

// SIGINT, SIGTERM, SIGHUP: remove every named temporary and exit with 128 + the signal, as a
// shell reports it. Only unlink and _exit, both async-signal-safe. A name that a finished rename
// has already taken is gone, so its unlink fails harmlessly.
inline void on_signal(int signal) {
    for (int s = 0; s < slots; ++s)
        if (used[s]) unlink(names[s]);
    _exit(128 + signal);
}

inline int take_slot(const std::string& name) {
    for (int s = 0; s < slots; ++s)
        if (!used[s] && name.size() < PATH_MAX) {
            std::memcpy(names[s], name.c_str(), name.size() + 1);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            used[s] = 1;
            return s;
        }
    throw std::runtime_error("cannot keep track of more temporary files");
}

inline void free_slot(int& s) {
    if (s >= 0) used[s] = 0;
    s = -1;
}

// Holds back the signals above while it lives, so that a run of renames finishes whole.
class hold_signals {
public:
    hold_signals() {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
        sigprocmask(SIG_BLOCK, &set, &saved);
    }
    hold_signals(const hold_signals&) = delete;
    hold_signals& operator=(const hold_signals&) = delete;
    ~hold_signals() { sigprocmask(SIG_SETMASK, &saved, nullptr); }

private:
    sigset_t saved;
};
}  // namespace detail

// From here on SIGINT, SIGTERM and SIGHUP remove the temporaries and end the run with status
// 130, 143 and 129. A signal the caller's shell set to be ignored stays ignored.
inline void remove_temporaries_on_signals() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {}, before {};
        now.sa_handler = detail::on_signal;
        sigemptyset(&now.sa_mask);
        for (int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&now.sa_mask, other);
        sigaction(signal, nullptr, &before);
        if (before.sa_handler != SIG_IGN) sigaction(signal, &now, nullptr);
    }
}

// A temporary that will hold a target's complete new content. The constructor resolves the
// target, refuses one that exists and is not a regular file, and creates the temporary in the
// target's folder with the target's mode (or 0666 less the umask for a new file); each throws
// the line to print. Until commit renames it into place, the destructor removes it.
class staged {
public:
    explicit staged(std::string path) : path(std::move(path)), target(resolve(this->path)) {
        try {
            create();
        } catch (...) {
            release();
            throw;
        }
    }
    staged(const staged&) = delete;
    staged& operator=(const staged&) = delete;
    ~staged() { release(); }

    // The name as the user gave it.
    const std::string& name() const { return path; }

    // Writes text to the temporary and flushes it to the disk; throws the line to print.
    void write(const std::string& text) {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot write '" + path + "'");
            done += static_cast<std::size_t>(n);
        }
        if (fsync(fd) != 0) fail("cannot flush '" + path + "'");
    }

    // Gives the complete temporary a name beside the target (an unnamed one gets it now, a
    // named one has it) and checks that the target is still no folder, so that every file of a
    // run can be named before the first is renamed. Throws the line to print.
    void name_temporary() {
        struct stat info;
        if (stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            throw std::runtime_error("cannot replace '" + path + "': not a regular file");
        if (temporary.empty()) {
            const std::string proc = "/proc/self/fd/" + std::to_string(fd);
            std::random_device device("default");
            for (int attempt = 0; temporary.empty(); ++attempt) {
                std::string name = temporary_pattern();
                const char letters[] =
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
                for (std::size_t i = name.size() - 6; i < name.size(); ++i)
                    name[i] = letters[device() % (sizeof letters - 1)];
                // Marked for removal before it exists, so no signal can leave it behind.
                slot = detail::take_slot(name);
                if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                    temporary = name;
                } else {
                    const int error = errno;
                    detail::free_slot(slot);
                    errno = error;
                    if (error != EEXIST || attempt == 100)
                        fail("cannot name the temporary file beside '" + path + "'");
                }
            }
        }
        if (close(fd) != 0) {
            fd = -1;
            fail("cannot close '" + path + "'");
        }
        fd = -1;
    }

    // Renames the named temporary over the target; throws the line to print.
    void commit() {
        if (std::rename(temporary.c_str(), target.c_str()) != 0)
            fail("cannot rename the temporary file to '" + path + "'");
        temporary.clear();
        detail::free_slot(slot);
    }

private:
    // Checks the target and creates the temporary, with the target's mode.
    void create() {
        struct stat info;
        mode_t mode = 0;
        if (stat(target.c_str(), &info) == 0) {
            if (!S_ISREG(info.st_mode))
                throw std::runtime_error("cannot replace '" + path + "': " +
                                         (S_ISDIR(info.st_mode) ? std::strerror(EISDIR)
                                                                : "not a regular file"));
            mode = info.st_mode & 07777;
        } else if (errno != ENOENT) {
            throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
        } else {
            const mode_t mask = umask(0);
            umask(mask);
            mode = 0666 & ~mask;
        }
        const auto parts = split(target);
        folder = parts.first;
        last = parts.second;
        const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
        name_max = longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
        if (last.size() > name_max)
            throw std::runtime_error("cannot write '" + path + "': " +
                                     std::strerror(ENAMETOOLONG));
#ifdef O_TMPFILE
        fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        // Kernels and file systems without O_TMPFILE refuse it in one of these ways.
        if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            fail("cannot create a temporary file beside '" + path + "'");
        // linkat names the file through /proc; without /proc use a named temporary.
        if (fd >= 0 && access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) != 0) {
            close(fd);
            fd = -1;
        }
#endif
        if (fd < 0) {
            std::string name = temporary_pattern();
            fd = mkostemp(name.data(), O_CLOEXEC);
            if (fd < 0) fail("cannot create a temporary file beside '" + path + "'");
            temporary = name;
            slot = detail::take_slot(temporary);
        }
        // A closed standard stream must not become the temporary: keep it closed.
        if (fd <= 2) {
            const int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            close(fd);
            fd = high;
            if (fd < 0) fail("cannot create a temporary file beside '" + path + "'");
        }
        if (fchmod(fd, mode) != 0)
            fail("cannot set the permissions of a temporary file beside '" + path + "'");
    }

    // Closes and removes the temporary, if there is one.
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
        if (!temporary.empty()) unlink(temporary.c_str());
        temporary.clear();
        detail::free_slot(slot);
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }

    // "folder/last.XXXXXX", the last component shortened if need be so the whole name fits
    // the folder's name length limit.
    std::string temporary_pattern() const {
        const std::string start = last.substr(0, std::min(last.size(), name_max - 7));
        return (folder == "/" ? "/" : folder + "/") + start + ".XXXXXX";
    }

    std::string path;       // as the user gave it, for messages
    std::string target;     // path with its links followed: the name that is replaced
    std::string folder, last;
    std::size_t name_max = NAME_MAX;
    int fd = -1;            // the temporary, open until it is named
    std::string temporary;  // its name once it has one; empty when there is none to remove
    int slot = -1;          // its place in the signal handler's list
};

// Every output of a run, created before the work so that an unwritable one ends the run first.
inline std::vector<std::unique_ptr<staged>> stage(const std::vector<std::string>& paths) {
    std::vector<std::unique_ptr<staged>> files;
    for (const std::string& path : paths) files.push_back(std::make_unique<staged>(path));
    return files;
}

// Writes contents[f] to files[f], names every temporary, then renames them all, holding the
// signals back meanwhile: an interrupted run replaces every file or none. A failure before the
// renames replaces none; throws the line to print.
inline void replace_all(std::vector<std::unique_ptr<staged>>& files,
                        const std::vector<std::string>& contents) {
    for (std::size_t f = 0; f < files.size(); ++f) files[f]->write(contents[f]);
    detail::hold_signals held;
    for (auto& file : files) file->name_temporary();
    for (auto& file : files) file->commit();
}

}  // namespace replace_file
