#pragma once

#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "programs/replace_file.hpp"

// What every program's main shares with its caller: any exception becomes one line on standard
// error and status 1 (nothing is written, since the files are replaced only at the very end),
// standard output is checked line by line, and work that cannot fit in memory is refused
// before anything is allocated.
namespace program {

// What the address-space limit (ulimit -v) leaves above what the process already maps, or
// nothing without a limit.
inline std::optional<std::uint64_t> address_space_room() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const long page = sysconf(_SC_PAGESIZE);
    std::uint64_t mapped = 0;
    std::ifstream statm("/proc/self/statm");
    if (statm >> mapped) mapped *= static_cast<std::uint64_t>(page > 0 ? page : 4096);
    return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
}

// The bytes this process may still allocate: the physical memory, and no more than the
// address-space limit leaves.
inline std::uint64_t memory_available() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    const std::uint64_t physical =
        pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                              : UINT64_MAX;
    return std::min(physical, address_space_room().value_or(UINT64_MAX));
}

// Under an address-space limit every OpenMP thread's stack counts against it, and a thread the
// runtime cannot create ends the process in the runtime's words, not ours: ask for no more
// threads than a quarter of the room holds. Every result is the same at any thread count.
inline void fit_threads_to_address_space() {
    const std::optional<std::uint64_t> room = address_space_room();
    if (!room) return;
    struct rlimit stack;
    std::uint64_t size = std::uint64_t(8) << 20;  // glibc's default without a stack limit
    if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
        size = std::max<std::uint64_t>(stack.rlim_cur, 1);
    const std::uint64_t most = std::max<std::uint64_t>(1, *room / 4 / size);
    if (static_cast<std::uint64_t>(omp_get_max_threads()) > most)
        omp_set_num_threads(static_cast<int>(most));
}

// --threads N for every product of the process (a picture's too); without it the runtime's
// choice stays. Every result is the same at any thread count.
inline void use_threads(const std::optional<std::uint64_t>& threads) {
    if (threads) omp_set_num_threads(static_cast<int>(*threads));
}

// Throws "WHAT needs about N MB of memory, more than the M MB available" when bytes will not fit.
inline void check_memory(const std::string& what, std::uint64_t bytes) {
    const std::uint64_t available = memory_available();
    const std::uint64_t mb = 1000000;
    if (bytes > available)
        throw std::runtime_error(what + " needs about " + std::to_string((bytes + mb - 1) / mb) +
                                 " MB of memory, more than the " + std::to_string(available / mb) +
                                 " MB available");
}

// Runs body and returns its status, or 1 after printing "NAME: what" for any exception; the
// staged files' destructors remove their temporaries as it leaves body. SIGPIPE is ignored, so
// a closed pipe is a failed write that say reports, not a silent death that loses the run.
template <typename Body>
int run(const char* name, Body&& body) {
    std::signal(SIGPIPE, SIG_IGN);
    replace_file::remove_temporaries_on_signals();
    fit_threads_to_address_space();
    try {
        return body();
    } catch (const std::bad_alloc&) {
        std::cerr << name << ": not enough memory\n";
    } catch (const std::exception& e) {
        std::cerr << name << ": " << e.what() << '\n';
    }
    return 1;
}

// One line on standard output, flushed at once so a pipe shows the progress as it happens;
// a failed write (a closed pipe, a full disk) throws, so the run ends before its files are
// replaced.
template <typename... A>
void say(const char* format, A... values) {
    std::printf(format, values...);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw std::runtime_error(std::string("cannot write to standard output: ") +
                                 std::strerror(errno));
}

}  // namespace program
