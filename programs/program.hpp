#pragma once

#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The bytes of one OpenMP thread's stack: OMP_STACKSIZE (or GOMP_STACKSIZE) as the runtime
// reads it, a number with an optional unit B, K, M or G (K without one), else the stack limit,
// which new threads take, else glibc's default without a stack limit.
inline std::uint64_t thread_stack_bytes() {
    for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
        const char* text = std::getenv(name);
        if (text == nullptr) continue;
        char* end = nullptr;
        const unsigned long long n = std::strtoull(text, &end, 10);
        while (*end == ' ') ++end;
        const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(*end)));
        const int shift = unit == 'B' ? 0 : unit == 'M' ? 20 : unit == 'G' ? 30 : 10;
        if (end != text && n > 0 && n < (1ull << 34)) return std::uint64_t(n) << shift;
    }
    struct rlimit stack;
    if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
        return std::max<std::uint64_t>(stack.rlim_cur, 1);
    return std::uint64_t(8) << 20;
}

// The most threads an address-space limit leaves room for, or nothing without a limit: their
// stacks may take a quarter of the room (the calling thread's own is mapped already).
inline std::optional<std::uint64_t> threads_that_fit() {
    const std::optional<std::uint64_t> room = utils::address_space_room();
    if (!room) return std::nullopt;
    return 1 + *room / 4 / thread_stack_bytes();
}

// The line that says OMP_NUM_THREADS was lowered to fit, or "": it waits for the command line,
// since a --threads given there overrides the variable (check_threads prints it).
inline std::string& lowered_threads_line() {
    static std::string line;
    return line;
}

// Under an address-space limit every OpenMP thread's stack counts against it, and a thread the
// runtime cannot create ends the process in the runtime's words, not ours: the runtime's count
// (OMP_NUM_THREADS, or one per core) is lowered to what fits. Every result is the same at any
// thread count. A count that OMP_NUM_THREADS asked for is not lowered in silence: the line
// "NAME: OMP_NUM_THREADS=N does not fit under the address-space limit: running M threads" is kept.
inline void fit_threads_to_address_space(const char* name) {
    const std::optional<std::uint64_t> most = threads_that_fit();
    const int asked = omp_get_max_threads();
    if (!most || static_cast<std::uint64_t>(asked) <= *most) return;
    omp_set_num_threads(static_cast<int>(*most));
    // The runtime's count is the variable's when its leading number is that count.
    const char* text = std::getenv("OMP_NUM_THREADS");
    if (text != nullptr && std::strtoull(text, nullptr, 10) == static_cast<unsigned long long>(asked))
        lowered_threads_line() = std::string(name) + ": OMP_NUM_THREADS=" + std::to_string(asked) +
                                 " does not fit under the address-space limit: running " +
                                 std::to_string(*most) + (*most == 1 ? " thread" : " threads");
}

// Throws "--threads N does not fit under the address-space limit: at most M do" when the
// threads asked for cannot all have their stacks; without --threads, prints the line kept when
// OMP_NUM_THREADS was lowered to fit. Call it before any file is staged.
inline void check_threads(const std::optional<std::uint64_t>& threads) {
    const std::optional<std::uint64_t> most = threads_that_fit();
    if (threads && most && *threads > *most)
        throw std::runtime_error("--threads " + std::to_string(*threads) +
                                 " does not fit under the address-space limit: at most " +
                                 std::to_string(*most) + (*most == 1 ? " does" : " do"));
    if (!threads && !lowered_threads_line().empty()) std::cerr << lowered_threads_line() << '\n';
    lowered_threads_line().clear();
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

// A refusal that another command line would avoid, found only once the data is read (a target
// whose kind --task must settle): one line and status 2, as a bad command line.
struct usage_fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs body and returns its status, or 1 after printing "NAME: what" for any exception (2 for a
// usage_fault); the staged files' destructors remove their temporaries as it leaves body.
// SIGPIPE and SIGXFSZ are ignored, so a closed pipe or a file size limit (ulimit -f) is a
// failed write that is reported (EPIPE, EFBIG), not a silent death that loses the run. The
// signal thread starts first, before any other thread can exist.
template <typename Body>
int run(const char* name, Body&& body) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        replace_file::remove_temporaries_on_signals();
        fit_threads_to_address_space(name);
        return body();
    } catch (const usage_fault& e) {
        std::cerr << name << ": " << e.what() << '\n';
        return 2;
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
