#pragma once

#include <cstdint>
#include <exception>

#include <omp.h>

// How many threads training uses, and the one region it opens per batch: the one place that
// decides. A batch of more than one chunk runs its chunks on lanes (nn/network.hpp), one thread
// each, in one region per batch; a batch of one chunk shares each of its products instead, one
// region per product. A region pays only when every thread's part outweighs its cost: a few
// microseconds on a quiet machine, and on a loaded one as long as the scheduler keeps one of its
// threads off a core. The decisions change no setting of the caller's; every count gives the
// same bits, since every element keeps its summation order and the chunk tree is fixed.
namespace neural_networks {

// Each thread of a region gets at least this many multiply-adds (about 80 us of serial work):
// bench/train_bench's shared_product shows two to four threads winning on a shared product from
// about a million per thread on a loaded machine.
constexpr std::uint64_t min_multiply_adds_per_thread = std::uint64_t(1) << 22;

// The threads a work of `multiply_adds` pays for, at most `most` and at least one.
inline int paid_threads(std::uint64_t multiply_adds, std::uint64_t most) {
    const std::uint64_t paid = multiply_adds / min_multiply_adds_per_thread;
    return static_cast<int>(paid < 1 ? 1 : (paid < most ? paid : most));
}

// One product of a batch of one chunk. requested > 0: that many threads for every product of at
// least two multiply-adds per thread (the programs' --threads). requested == 0: as many as the
// product's multiply_adds pay for, at most omp_get_max_threads(). One inside an active region
// (a lane's products), where another region could only nest.
inline int training_threads(std::uint64_t multiply_adds, int requested) {
    if (omp_in_parallel()) return 1;
    if (requested > 0)
        return multiply_adds >= 2 * static_cast<std::uint64_t>(requested) ? requested : 1;
    return paid_threads(multiply_adds, static_cast<std::uint64_t>(omp_get_max_threads()));
}

// The lanes of a batch's `chunks` chunks, each of `multiply_adds_per_chunk` (forward and
// backward): requested > 0 asks for that many, else as many as the work pays for, at most
// omp_get_max_threads(); never more than one per chunk.
inline int lane_threads(std::uint64_t chunks, std::uint64_t multiply_adds_per_chunk,
                        int requested) {
    if (chunks <= 1 || omp_in_parallel()) return 1;
    const std::uint64_t most = requested > 0 ? static_cast<std::uint64_t>(requested)
                                             : static_cast<std::uint64_t>(omp_get_max_threads());
    if (requested > 0) return static_cast<int>(most < chunks ? most : chunks);
    return paid_threads(chunks * multiply_adds_per_chunk, most < chunks ? most : chunks);
}

// body(lane, lanes) on `lanes` threads of one region, lane 0 the caller; lanes 1 runs it on the
// calling thread with no region. The runtime may give fewer threads than asked: `lanes` in the
// call is the count that really runs, and every lane from 0 to it is called once. An exception
// cannot leave a region: the first one a lane throws is kept and thrown again once all are done.
template <typename Body>
void on_lanes(int lanes, Body&& body) {
    if (lanes <= 1) return body(0, 1);
    std::exception_ptr failed;
#pragma omp parallel num_threads(lanes)
    {
        try {
            body(omp_get_thread_num(), omp_get_num_threads());
        } catch (...) {
#pragma omp critical(spiral_lanes)
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
}

}  // namespace neural_networks
