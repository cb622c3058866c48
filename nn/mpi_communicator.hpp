#pragma once

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <mpi.h>

#include "nn/communicator.hpp"

// The communicator over MPI (target spiral::mpi): the only file that calls MPI. Errors return
// instead of ending the job, so that each failed call becomes an exception with MPI's words; a
// rank that cannot go on calls abort(), and the launcher ends the others. A rank that dies
// (killed, crashed) is seen by the launcher, which ends the job: OpenMPI's mpirun does so at
// once, so the ranks waiting for it in an exchange do not hang.
namespace neural_networks {

class mpi_communicator final : public communicator {
public:
    // Initializes MPI (threads may run, but only this one calls MPI) on a duplicate of
    // MPI_COMM_WORLD, so that the training's exchanges never meet a program's own messages.
    // Throws "mpi_communicator: MPI is already initialized" when another owner did so (MPI can
    // be initialized once per process), or MPI's reason for a failed call.
    mpi_communicator(int& argc, char**& argv) {
        int initialized = 0, finalized = 0;
        MPI_Initialized(&initialized);
        MPI_Finalized(&finalized);
        if (initialized != 0 || finalized != 0)
            throw std::logic_error("mpi_communicator: MPI is already initialized");
        int provided = 0;
        if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS)
            throw std::runtime_error("mpi_communicator: MPI_Init_thread failed");
        MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
        try {
            if (provided < MPI_THREAD_FUNNELED)
                throw std::runtime_error("mpi_communicator: MPI offers no threads");
            check(MPI_Comm_dup(MPI_COMM_WORLD, &comm_), "MPI_Comm_dup");
            check(MPI_Comm_set_errhandler(comm_, MPI_ERRORS_RETURN), "MPI_Comm_set_errhandler");
            check(MPI_Comm_rank(comm_, &rank_), "MPI_Comm_rank");
            check(MPI_Comm_size(comm_, &size_), "MPI_Comm_size");
        } catch (...) {
            MPI_Finalize();
            throw;
        }
    }
    mpi_communicator(const mpi_communicator&) = delete;
    mpi_communicator& operator=(const mpi_communicator&) = delete;
    // Collective, as MPI_Finalize is: every rank must get here (or abort).
    ~mpi_communicator() override {
        MPI_Comm_free(&comm_);
        MPI_Finalize();
    }

    int rank() const override { return rank_; }
    int size() const override { return size_; }

    // MPI_Allgatherv of bytes: MPI only moves them, every sum is the chunk tree's. MPI counts
    // in int, so a rank's bytes and their total stay below 2^31 (refused with "all_gather: more
    // than INT_MAX bytes"); a batch's roots are a few gradients per rank.
    void all_gather(const void* send, std::size_t bytes, void* receive,
                    const std::vector<std::size_t>& counts) override {
        check_all_gather(bytes, counts);
        counts_.resize(counts.size());
        offsets_.resize(counts.size());
        std::size_t at = 0;
        for (std::size_t r = 0; r < counts.size(); ++r) {
            if (counts[r] > INT_MAX || at > INT_MAX - counts[r])
                throw std::length_error("all_gather: more than INT_MAX bytes");
            counts_[r] = static_cast<int>(counts[r]);
            offsets_[r] = static_cast<int>(at);
            at += counts[r];
        }
        check(MPI_Allgatherv(send, counts_[static_cast<std::size_t>(rank_)], MPI_BYTE, receive,
                             counts_.data(), offsets_.data(), MPI_BYTE, comm_),
              "MPI_Allgatherv");
    }
    // Refuses more than INT_MAX bytes with "broadcast: more than INT_MAX bytes".
    void broadcast(void* data, std::size_t bytes) override {
        if (bytes > INT_MAX) throw std::length_error("broadcast: more than INT_MAX bytes");
        check(MPI_Bcast(data, static_cast<int>(bytes), MPI_BYTE, 0, comm_), "MPI_Bcast");
    }
    void barrier() override { check(MPI_Barrier(comm_), "MPI_Barrier"); }
    // MPI_Abort ends every rank with `status`, mpirun's exit status too; should it return,
    // this process still ends.
    [[noreturn]] void abort(int status) override {
        MPI_Abort(MPI_COMM_WORLD, status);
        std::_Exit(status);
    }

private:
    // "MPI_Allgatherv: " and MPI's own words for the error.
    static void check(int code, const char* call) {
        if (code == MPI_SUCCESS) return;
        char text[MPI_MAX_ERROR_STRING];
        int length = 0;
        if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) length = 0;
        throw std::runtime_error(std::string(call) + ": " +
                                 (length > 0 ? std::string(text, static_cast<std::size_t>(length))
                                             : "error " + std::to_string(code)));
    }

    MPI_Comm comm_ = MPI_COMM_NULL;
    int rank_ = 0, size_ = 1;
    std::vector<int> counts_, offsets_;  // all_gather's, kept from call to call
};

}  // namespace neural_networks
