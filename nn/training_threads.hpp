#pragma once

#include <cstdint>

#include <omp.h>

// How many threads one product of training is shared among: the one place that decides it.
// Training opens one region per product it shares, many per epoch, each ended by a barrier, so a
// region pays only when every thread's part outweighs its cost: a few microseconds on a quiet
// machine, and on a loaded one as long as the scheduler keeps one of its threads off a core
// (milliseconds). The decision is per product and changes no setting of the caller's; every count
// gives the same bits, since every element of a product keeps its summation order.
namespace neural_networks {

// Each thread of a shared product gets at least this many multiply-adds (about 80 us of serial
// work): bench/train_bench's shared_product shows two to four threads winning from about a
// million per thread on a loaded machine, and eight losing even at eight million there.
constexpr std::uint64_t min_multiply_adds_per_thread = std::uint64_t(1) << 22;

// requested > 0: that many threads for every product of at least two multiply-adds per thread
// (the programs' --threads). requested == 0: as many as the product's multiply_adds pay for, at
// most half of omp_get_max_threads() (at least one): a region waits for its slowest thread, and
// on a shared machine a full count meets busy cores (under a load of about 20 on 15 cores an
// epoch of 8,192 x 256 -> 256 -> 10 took 67 ms on one thread, 46 ms on 7 and 53 ms on 14); and
// one inside an active region, where another region could only nest.
inline int training_threads(std::uint64_t multiply_adds, int requested) {
    if (omp_in_parallel()) return 1;
    if (requested > 0)
        return multiply_adds >= 2 * static_cast<std::uint64_t>(requested) ? requested : 1;
    const auto runtime = static_cast<std::uint64_t>(omp_get_max_threads());
    const std::uint64_t available = runtime > 1 ? runtime / 2 : 1;
    const std::uint64_t paid = multiply_adds / min_multiply_adds_per_thread;
    return static_cast<int>(paid < 1 ? 1 : (paid < available ? paid : available));
}

}  // namespace neural_networks
