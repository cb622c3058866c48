#pragma once

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The names of the temporaries that have one, for the signal thread, and the lock it takes
// before it removes them; a run of renames holds the same lock, so a signal that arrives during
// the renames waits until they have all been made or all been undone.
namespace detail {
constexpr int slots = 8;
inline char names[slots][PATH_MAX];
inline bool used[slots];
inline sigset_t waited;  // the signals the signal thread takes
inline pthread_t taker;  // the signal thread

// Recursive: a rename frees its temporary's slot while the run of renames holds the lock.
inline std::recursive_mutex& lock() {
    static std::recursive_mutex m;
    return m;
}

// Removes every named temporary, once no run of renames is under way. A name that a finished
// rename has already taken is gone, so its unlink fails harmlessly.
inline void remove_named() {
    const std::lock_guard<std::recursive_mutex> held(lock());
    for (int s = 0; s < slots; ++s)
        if (used[s]) unlink(names[s]);
}

// The signal thread: waits for SIGINT, SIGTERM or SIGHUP, which every other thread blocks, then
// removes the temporaries and exits with 128 + the signal, as a shell reports it; the lock stays
// taken, so no rename starts meanwhile.
inline void* take_signals(void*) {
    int signal = 0;
    while (sigwait(&waited, &signal) != 0) {
    }
    lock().lock();
    remove_named();
    _exit(128 + signal);
}

// A thread that does not block the signals (one that a library started before they were
// blocked, as MPI's) hands each to the signal thread; pthread_kill is async-signal-safe.
inline void hand_over(int signal) { pthread_kill(taker, signal); }

inline int take_slot(const std::string& name) {
    const std::lock_guard<std::recursive_mutex> held(lock());
    for (int s = 0; s < slots; ++s)
        if (!used[s] && name.size() < PATH_MAX) {
            std::memcpy(names[s], name.c_str(), name.size() + 1);
            used[s] = true;
            return s;
        }
    throw std::runtime_error("cannot keep track of more temporary files");
}

inline void free_slot(int& s) {
    const std::lock_guard<std::recursive_mutex> held(lock());
    if (s >= 0) used[s] = false;
    s = -1;
}

// The flag that forbids replacing a file or writing in a folder (FS_IOC_GETFLAGS): "immutable",
// "append-only", or nullptr when neither is set, the file cannot be opened to ask, or its file
// system keeps no such flags (the rename itself then says what is wrong).
inline const char* locked_flag(const std::string& path, bool folder) {
    const int fd =
        open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return nullptr;
    int flags = 0;
    const bool known = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    if (!known) return nullptr;
    if (flags & FS_IMMUTABLE_FL) return "immutable";
    if (flags & FS_APPEND_FL) return "append-only";
    return nullptr;
}

#ifdef SPIRAL_TEST_HOOKS
// Test builds only (tests/CMakeLists.txt): SPIRAL_PAUSE_BETWEEN_RENAMES=S sleeps S seconds
// after each rename but the last, so that a test can signal the run or change a target then.
inline void pause_between_renames() {
    if (const char* seconds = std::getenv("SPIRAL_PAUSE_BETWEEN_RENAMES"))
        sleep(static_cast<unsigned>(std::atoi(seconds)));
}
#endif

// Swaps the two names (RENAME_EXCHANGE). In test builds SPIRAL_NO_RENAME_EXCHANGE=1 refuses
// it as a file system without the swap does (EINVAL), so that the hidden link's path runs.
inline int exchange(const std::string& from, const std::string& to) {
#ifdef SPIRAL_TEST_HOOKS
    if (std::getenv("SPIRAL_NO_RENAME_EXCHANGE") != nullptr) {
        errno = EINVAL;
        return -1;
    }
#endif
    return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
}
}  // namespace detail

// From here on SIGINT, SIGTERM and SIGHUP remove the temporaries and end the run with status
// 130, 143 and 129. They are blocked in the calling thread, and so in every thread started after
// it (OpenMP's pool among them), and taken by a thread of their own with sigwait: no thread is
// ever interrupted, and a signal during the renames waits for them. Call it before any other
// thread exists. A signal the caller's shell set to be ignored stays ignored. An exit from
// inside a library (the OpenMP runtime's, when it cannot create a thread) removes them too.
// Throws "cannot start the signal thread: REASON".
inline void remove_temporaries_on_signals() {
    // The lock first, so that it is destroyed after the exit handler that takes it has run.
    detail::lock();
    std::atexit(detail::remove_named);
    sigemptyset(&detail::waited);
    bool any = false;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        sigaction(signal, nullptr, &before);
        if (before.sa_handler == SIG_IGN) continue;
        sigaddset(&detail::waited, signal);
        any = true;
    }
    if (!any) return;
    pthread_sigmask(SIG_BLOCK, &detail::waited, nullptr);
    // A small stack: under an address-space limit the default 8 MB would count against the work.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t(256) << 10);
    const int error = pthread_create(&detail::taker, &attributes, detail::take_signals, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        throw std::runtime_error(std::string("cannot start the signal thread: ") +
                                 std::strerror(error));
    pthread_detach(detail::taker);
    struct sigaction now {};
    now.sa_handler = detail::hand_over;
    now.sa_mask = detail::waited;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&detail::waited, signal)) sigaction(signal, &now, nullptr);
}

// A temporary that will hold a target's complete new content. The constructor resolves the
// target, refuses one that exists and is not a regular file or is immutable or append-only, or
// whose folder is, and creates the temporary in the target's folder with the target's mode (or
// 0666 less the umask for a new file); each throws the line to print. Until commit puts it in
// place and finish lets the old file go, the destructor removes it.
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

    // Adds text to the temporary, which may be written piece by piece; throws the line to print
    // (a full disk, a file size limit: "cannot write 'a.st': File too large").
    void write(std::string_view text) {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail("cannot write '" + path + "'");
            done += static_cast<std::size_t>(n);
        }
    }

    // Flushes the complete temporary to the disk and gives it a name beside the target (an
    // unnamed one gets it now, a named one has it) and checks that the target is still no
    // folder, so that every file of a run can be named before the first is renamed. Throws the
    // line to print.
    void name_temporary() {
        if (fsync(fd) != 0) fail("cannot flush '" + path + "'");
        struct stat info;
        if (stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            throw std::runtime_error("cannot replace '" + path + "': not a regular file");
        if (temporary.empty()) {
            const std::string proc = "/proc/self/fd/" + std::to_string(fd);
            std::random_device device("default");
            for (int attempt = 0; temporary.empty(); ++attempt) {
                std::string name = temporary_pattern();
                fill_letters(name, device);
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

    // Puts the named temporary in the target's place and keeps the old file until finish or
    // undo: the two are swapped (RENAME_EXCHANGE), the old file then under the temporary's name;
    // where the file system cannot swap, the old file is first linked under a hidden name
    // beside it (".NAME.XXXXXX"), and where it cannot link either, the rename alone is made,
    // which undo cannot take back. A target that is no longer a regular file is refused. Throws
    // the line to print.
    void commit() {
        struct stat info;
        found = lstat(target.c_str(), &info) == 0;
        if (found) {
            if (!S_ISREG(info.st_mode))
                throw std::runtime_error("cannot replace '" + path + "': not a regular file");
            if (detail::exchange(temporary, target) == 0) {
                placed = swapped;
                return;
            }
            if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                fail("cannot rename the temporary file to '" + path + "'");
            keep_old_file();
        }
        if (std::rename(temporary.c_str(), target.c_str()) != 0) {
            const int error = errno;
            if (!old_file.empty()) unlink(old_file.c_str());
            old_file.clear();
            errno = error;
            fail("cannot rename the temporary file to '" + path + "'");
        }
        placed = renamed;
        temporary.clear();
        detail::free_slot(slot);
    }

    // After commit, puts the old file back (or takes the new one away, for a target that did
    // not exist), as far as the file system allows, and returns "" or what it could not do:
    // "'a.st' could not be put back" (the rename alone was made), with ": the old file is kept
    // beside it as 'NAME'" when the old file has a name that is then no longer removed. The
    // temporary, if it holds nothing old, is removed as ever.
    std::string undo() {
        bool back = true;
        std::string kept;  // where the old file stays when it cannot be put back
        if (placed == swapped) {
            back = detail::exchange(temporary, target) == 0;
            if (!back) {
                kept = temporary;
                temporary.clear();
                detail::free_slot(slot);
            }
        } else if (placed == renamed && !old_file.empty()) {
            back = std::rename(old_file.c_str(), target.c_str()) == 0;
            if (!back) kept = old_file;
        } else if (placed == renamed) {
            back = !found && unlink(target.c_str()) == 0;
        }
        placed = waiting;
        old_file.clear();
        if (back) return "";
        if (!found) return "the new '" + path + "' could not be removed";
        std::string line = "'" + path + "' could not be put back";
        if (!kept.empty()) line += ": the old file is kept beside it as '" + split(kept).second + "'";
        return line;
    }

    // After every commit of the run: the old file goes.
    void finish() {
        if (placed == swapped) unlink(temporary.c_str());
        if (!old_file.empty()) unlink(old_file.c_str());
        old_file.clear();
        temporary.clear();
        detail::free_slot(slot);
        placed = waiting;
    }

private:
    // Where commit left the target: not yet replaced, swapped with the temporary, or renamed
    // over (with the old file under old_file when it could be kept).
    enum { waiting, swapped, renamed } placed = waiting;

    // Links the old target under a hidden name beside it, or leaves old_file empty when the
    // file system has no hard links (or refuses this one).
    void keep_old_file() {
        std::random_device device("default");
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = temporary_pattern(1);
            name.insert(name.rfind('/') + 1, ".");
            fill_letters(name, device);
            if (link(target.c_str(), name.c_str()) == 0) {
                old_file = name;
                return;
            }
            if (errno != EEXIST) return;
        }
    }

    // Checks the target and creates the temporary, with the target's mode.
    // Over 50 lines: each check and fallback needs what the one before it found, in this order.
    void create() {
        struct stat info;
        mode_t mode = 0;
        if (stat(target.c_str(), &info) == 0) {
            if (!S_ISREG(info.st_mode))
                throw std::runtime_error("cannot replace '" + path + "': " +
                                         (S_ISDIR(info.st_mode) ? std::strerror(EISDIR)
                                                                : "not a regular file"));
            if (const char* flag = detail::locked_flag(target, false))
                throw std::runtime_error("cannot replace '" + path + "': the file is " + flag);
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
        // An append-only folder takes a new name but lets none go: neither the rename nor the
        // removal of the temporary would work.
        if (const char* flag = detail::locked_flag(folder, true))
            throw std::runtime_error("cannot write '" + path + "': its folder is " + flag);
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
            // The file and its slot under the signal thread's lock: a signal between the two
            // would find no name to remove and leave the file behind.
            const std::lock_guard<std::recursive_mutex> held(detail::lock());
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
    // the folder's name length limit, less `spare` bytes for the caller to add.
    std::string temporary_pattern(std::size_t spare = 0) const {
        const std::string start = last.substr(0, std::min(last.size(), name_max - 7 - spare));
        return (folder == "/" ? "/" : folder + "/") + start + ".XXXXXX";
    }

    // The name's six closing X as random letters and digits.
    static void fill_letters(std::string& name, std::random_device& device) {
        const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (std::size_t i = name.size() - 6; i < name.size(); ++i)
            name[i] = letters[device() % (sizeof letters - 1)];
    }

    std::string path;       // as the user gave it, for messages
    std::string target;     // path with its links followed: the name that is replaced
    std::string folder, last;
    std::size_t name_max = NAME_MAX;
    bool found = false;     // whether commit found a target to replace
    int fd = -1;            // the temporary, open until it is named
    std::string temporary;  // its name once it has one; empty when there is none to remove
    int slot = -1;          // its place in the signal thread's list
    std::string old_file;   // the old target's hidden link, between commit and finish
};

// Every output of a run, created before the work so that an unwritable one ends the run first.
inline std::vector<std::unique_ptr<staged>> stage(const std::vector<std::string>& paths) {
    std::vector<std::unique_ptr<staged>> files;
    for (const std::string& path : paths) files.push_back(std::make_unique<staged>(path));
    return files;
}

// Names every written temporary, then puts them all in place, holding the signals back
// meanwhile: every file is replaced or none. A failure before the renames replaces none; a
// rename that fails after others undoes them, in reverse order, so the earlier targets hold
// their old files again; every temporary and every kept old file is removed. Throws the line
// to print; an undo that the file system refuses adds what it left ("...: Operation not
// permitted; 'a.st' could not be put back").
inline void replace_written(std::vector<std::unique_ptr<staged>>& files) {
    const std::lock_guard<std::recursive_mutex> held(detail::lock());
    for (auto& file : files) file->name_temporary();
    std::size_t done = 0;
    try {
        for (; done < files.size(); ++done) {
#ifdef SPIRAL_TEST_HOOKS
            if (done > 0) detail::pause_between_renames();
#endif
            files[done]->commit();
        }
    } catch (const std::exception& e) {
        std::string left;
        while (done > 0)
            if (const std::string fault = files[--done]->undo(); !fault.empty()) left += "; " + fault;
        if (left.empty()) throw;
        throw std::runtime_error(e.what() + left);
    } catch (...) {
        while (done > 0) files[--done]->undo();
        throw;
    }
    for (auto& file : files) file->finish();
}

// Writes contents[f] to files[f], then replaces them all (replace_written).
inline void replace_all(std::vector<std::unique_ptr<staged>>& files,
                        const std::vector<std::string>& contents) {
    for (std::size_t f = 0; f < files.size(); ++f) files[f]->write(contents[f]);
    replace_written(files);
}

}  // namespace replace_file
