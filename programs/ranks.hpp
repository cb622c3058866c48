#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nn/communicator.hpp"
#include "nn/network.hpp"
#include "programs/program.hpp"
#ifdef SPIRAL_HAVE_MPI
#include "nn/mpi_communicator.hpp"
#endif

// A program run as P copies under mpirun: one process per rank, all reading the same input and
// taking the same steps, rank 0 alone speaking. The other ranks' standard output and error go
// to /dev/null, so nothing they would print or draw is seen; they keep the real standard error
// for a fault of their own. Without a launcher there is no MPI at all: one process, as always.
namespace ranks {

using neural_networks::communicator;

// The rank a launcher gave this process, read from its variables before any MPI call, so that
// a process that cannot start MPI still knows whether it is the one to say why.
inline bool launched_as_rank_0() {
    for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK"})
        if (const char* rank = std::getenv(name)) return std::string(rank) == "0";
    return true;
}

// One process without a launcher (no MPI_Init at all); under one, every rank the launcher
// started, or null when built without MPI: P copies that each trained alone would write P models.
inline std::unique_ptr<communicator> open([[maybe_unused]] int& argc,
                                          [[maybe_unused]] char**& argv) {
    if (!neural_networks::under_mpi_launcher())
        return std::make_unique<neural_networks::single_process>();
#ifdef SPIRAL_HAVE_MPI
    return std::make_unique<neural_networks::mpi_communicator>(argc, argv);
#else
    return nullptr;
#endif
}

// On a rank other than 0: standard output and error to /dev/null. Returns a copy of the real
// standard error for the rank's own fault line, or -1 on rank 0 (which keeps both).
inline int quiet_unless_rank_0(const communicator& ranks) {
    if (ranks.rank() == 0) return -1;
    const int kept = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    return kept;
}

// How long a rank that failed waits for rank 0 to end the run: a fault of the input fails every
// rank, and rank 0's line is the one to see. Only a fault of this rank alone (a file missing on
// its machine, memory) outlives the wait and is reported by the rank itself.
constexpr std::chrono::seconds wait_for_rank_0{5};

// Runs body(ranks) as program::run runs a body. One process: its status, as always. P ranks:
// status 0 on every rank ends the run together; any other ends every rank through abort, from
// rank 0 at once (its line printed), from another rank after wait_for_rank_0 with "NAME: rank
// R: what", so that no rank waits forever for one that stopped.
template <typename Body>
int run(const char* name, int& argc, char**& argv, Body&& body) {
    std::unique_ptr<communicator> ranks;
    try {
        ranks = open(argc, argv);
    } catch (const std::exception& e) {
        if (launched_as_rank_0()) std::cerr << name << ": " << e.what() << '\n';
        return 1;
    }
    if (!ranks) {
        if (launched_as_rank_0())
            std::cerr << name << ": built without MPI support: run it without mpirun\n";
        return 2;
    }
    if (ranks->size() == 1) return program::run(name, [&] { return body(*ranks); });
    const int kept = quiet_unless_rank_0(*ranks);
    std::string fault;
    const int status = program::run(name, [&] {
        try {
            return body(*ranks);
        } catch (const std::bad_alloc&) {
            fault = "not enough memory";
            throw;
        } catch (const std::exception& e) {
            fault = e.what();
            throw;
        }
    });
    if (status == 0) return 0;
    if (kept >= 0) {
        std::this_thread::sleep_for(wait_for_rank_0);
        const std::string line = std::string(name) + ": rank " + std::to_string(ranks->rank()) +
                                 ": " + (fault.empty() ? "exit status " + std::to_string(status)
                                                       : fault) + "\n";
        [[maybe_unused]] const ssize_t written = write(kept, line.data(), line.size());
    }
    ranks->abort(status);
    return status;  // not reached; GCC does not carry [[noreturn]] through a virtual call
}

// Throws "rank R's weights differ from rank 0's after epoch N" for the first rank whose hash of
// the weights is not rank 0's: every rank takes the same steps, so any difference is a fault.
// The same hashes reach every rank, so every rank throws alike.
template <typename T>
void check_same_weights(communicator& ranks, const neural_networks::network<T>& net,
                        std::uint64_t epoch) {
    const std::uint64_t mine = neural_networks::weights_hash(net);
    const auto size = static_cast<std::size_t>(ranks.size());
    std::vector<std::uint64_t> all(size);
    ranks.all_gather(&mine, sizeof mine, all.data(), std::vector<std::size_t>(size, sizeof mine));
    for (std::size_t r = 1; r < size; ++r)
        if (all[r] != all[0])
            throw std::runtime_error("rank " + std::to_string(r) +
                                     "'s weights differ from rank 0's after epoch " +
                                     std::to_string(epoch));
}

}  // namespace ranks
