#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

// What the processes of one training run share: their count, their order, and the few exchanges
// the batch's chunk tree needs. The core knows only this interface, so it builds without MPI;
// nn/mpi_communicator.hpp implements it over MPI (target spiral::mpi), single_process below for
// a run of one. The calls come once per batch, so one virtual call each costs nothing.
namespace neural_networks {

class communicator {
public:
    virtual ~communicator() = default;
    virtual int rank() const = 0;  // 0 to size() - 1; rank 0 alone prints and writes files
    virtual int size() const = 0;  // at least 1

    // Every rank's `bytes` bytes at `send` into `receive`, in rank order: rank r's land right
    // after those of ranks 0 to r - 1. counts[r] is rank r's byte count, the same vector on
    // every rank (each rank works out the others' from the split), so nothing is exchanged but
    // the bytes. Throws "all_gather: counts must have one entry per rank" or "all_gather: send
    // size differs from counts[rank]" before any exchange. The bytes travel as they are: every
    // rank must store a float the same way (one kind of processor per run).
    virtual void all_gather(const void* send, std::size_t bytes, void* receive,
                            const std::vector<std::size_t>& counts) = 0;
    // Rank 0's `bytes` bytes at `data` into every other rank's `data`.
    virtual void broadcast(void* data, std::size_t bytes) = 0;
    // Returns on each rank once every rank has called it.
    virtual void barrier() = 0;
    // Ends every process of the run with `status`, from any one rank: what a rank does after an
    // error that the others may not share, since they would otherwise wait for it forever.
    [[noreturn]] virtual void abort(int status) = 0;

protected:
    // The checks every all_gather makes first, written once.
    void check_all_gather(std::size_t bytes, const std::vector<std::size_t>& counts) const {
        if (counts.size() != static_cast<std::size_t>(size()))
            throw std::invalid_argument("all_gather: counts must have one entry per rank");
        if (bytes != counts[static_cast<std::size_t>(rank())])
            throw std::invalid_argument("all_gather: send size differs from counts[rank]");
    }
};

// A run of one process: rank 0 of 1. all_gather copies send to receive, broadcast and barrier
// do nothing, abort is std::exit(status).
class single_process final : public communicator {
public:
    int rank() const override { return 0; }
    int size() const override { return 1; }
    void all_gather(const void* send, std::size_t bytes, void* receive,
                    const std::vector<std::size_t>& counts) override {
        check_all_gather(bytes, counts);
        if (bytes != 0) std::memmove(receive, send, bytes);
    }
    void broadcast(void*, std::size_t) override {}
    void barrier() override {}
    [[noreturn]] void abort(int status) override { std::exit(status); }
};

// Whether an MPI launcher (mpirun, mpiexec, srun) started this process, read from the variables
// the common ones set: a program built without MPI uses it to refuse to run as one of P copies
// that would each train alone.
inline bool under_mpi_launcher() {
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK"})
        if (std::getenv(name) != nullptr) return true;
    return false;
}

}  // namespace neural_networks
