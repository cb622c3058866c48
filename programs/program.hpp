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

#include "core/memory.hpp"
#include "programs/replace_file.hpp"
#include "programs/standard_output.hpp"

// What every program's main shares with its caller: any exception becomes one line on standard
// error and status 1 (nothing is written, since the files are replaced only at the very end),
// standard output is checked line by line, and work that cannot fit in memory is refused
// before anything is allocated.
namespace program {

// Under an address-space limit every OpenMP thread's stack counts against it, and a thread the
// runtime cannot create ends the process in the runtime's words, not ours: ask for no more
// threads than a quarter of the room holds. Every result is the same at any thread count.
inline void fit_threads_to_address_space() {
    const std::optional<std::uint64_t> room = utils::address_space_room();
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
    if (const std::string fault = utils::memory_fault(what, bytes); !fault.empty())
        throw std::runtime_error(fault);
}

// Runs body and returns its status, or 1 after printing "NAME: what" for any exception; the
// staged files' destructors remove their temporaries as it leaves body. SIGPIPE and SIGXFSZ are
// ignored, so a closed pipe or a file size limit (ulimit -f) is a failed write that is reported
// (EPIPE, EFBIG), not a silent death that loses the run. The signal thread starts first, before
// any other thread can exist.
template <typename Body>
int run(const char* name, Body&& body) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        replace_file::remove_temporaries_on_signals();
        fit_threads_to_address_space();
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
// replaced. The line is formatted first and written by its length (standard_output).
template <typename... A>
void say(const char* format, A... values) {
    standard_output::write(standard_output::format(format, values...));
}

}  // namespace program
