#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/unfused_peak.hpp"

// The floor of a training epoch: what no library could beat on this core. Its multiply-adds
// at the core's unfused peak (2 flops each, bench/unfused_peak.hpp), plus the bytes its
// element-wise passes must touch at the core's copy bandwidth for a working set of that size
// (L1, L2, L3 or memory, whichever the data lives in), both measured in the same run.
namespace bench {

// Bytes per second (read plus written) that copying `bytes / 2` into another `bytes / 2` moves,
// over and over, on the calling thread: the best of five runs of about 20 ms each.
inline double copy_bandwidth(std::uint64_t bytes) {
    const std::uint64_t half = std::max<std::uint64_t>(bytes / 2, 4096);
    std::vector<char> from(half, 1), to(half, 0);
    const std::uint64_t copies = std::max<std::uint64_t>(1, (std::uint64_t(1) << 26) / half);
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t c = 0; c < copies; ++c) {
            std::memcpy(to.data(), from.data(), half);
            benchmark::ClobberMemory();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, 2.0 * static_cast<double>(half * copies) / took.count());
    }
    return best;
}

// A network in -> hidden -> ReLU -> classes with the softmax stage, trained with Adam on
// `rows` rows in batches of `batch` (rows for the full batch).
struct training_shape { std::uint64_t rows, in, hidden, classes, batch; };

// An epoch's floor and its parts.
struct training_floor {
    double multiply_adds;     // forward x . w1, h . w2; gradients x^T . d1, h^T . d2, d2 . w2^T
    double activation_bytes;  // the element-wise passes over the batch's rows
    double optimizer_bytes;   // Adam's pass over every parameter, once per step
    double peak_gflops, activation_bandwidth, optimizer_bandwidth;  // as measured
    double seconds;
    double epochs_per_second() const { return 1 / seconds; }
};

// Every pass touches each of its operands once, the fusions already in the library assumed
// (bias with ReLU; the ReLU mask with the bias gradient's column sums; the stage's softmax,
// loss, accuracy and gradient in one pass over the logits), and nothing counted twice:
//   bias + ReLU          read and write the hidden layer      2 rows x hidden floats
//   softmax stage        read the logits and the labels, write the gradient
//                                                             2 rows x classes floats + rows labels
//   ReLU mask, d1        read dhidden and hidden, write d1    3 rows x hidden floats
//   Adam, per step       read w, g, m, v; write w, m, v       7 floats per parameter
// The gathers of a shuffled batch are left out: a product could read the rows in place. The
// working sets the bandwidths are measured at: one batch's hidden layer three times over, and
// the four arrays of Adam.
inline training_floor floor_of(const training_shape& s, double peak_gflops) {
    const double rows = static_cast<double>(s.rows), in = static_cast<double>(s.in),
                 hidden = static_cast<double>(s.hidden), classes = static_cast<double>(s.classes);
    const std::uint64_t parameters = s.in * s.hidden + s.hidden + s.hidden * s.classes + s.classes;
    const std::uint64_t steps = (s.rows + s.batch - 1) / s.batch;
    training_floor f{};
    f.multiply_adds = rows * (2 * in * hidden + 3 * hidden * classes);
    f.activation_bytes = 4 * rows * (5 * hidden + 2 * classes + 1);
    f.optimizer_bytes = 28.0 * static_cast<double>(parameters * steps);
    f.peak_gflops = peak_gflops;
    f.activation_bandwidth = copy_bandwidth(12 * s.batch * s.hidden);
    f.optimizer_bandwidth = copy_bandwidth(16 * parameters);
    f.seconds = 2 * f.multiply_adds / (peak_gflops * 1e9) +
                f.activation_bytes / f.activation_bandwidth +
                f.optimizer_bytes / f.optimizer_bandwidth;
    return f;
}

// The floor beside a benchmark whose iterations are epochs: "floor" in epochs per second and
// "share", ours over the floor (a rate divided by a constant), plus the floor's parts in
// microseconds per epoch and the two bandwidths. Nothing without a measured peak.
inline void report_floor(benchmark::State& state, const training_shape& s, double peak_gflops) {
    if (peak_gflops <= 0) return;
    const training_floor f = floor_of(s, peak_gflops);
    state.counters["floor"] = f.epochs_per_second();
    state.counters["share"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / f.epochs_per_second(),
                           benchmark::Counter::kIsRate);
    state.counters["floor_products_us"] = 1e6 * 2 * f.multiply_adds / (peak_gflops * 1e9);
    state.counters["floor_passes_us"] = 1e6 * f.activation_bytes / f.activation_bandwidth;
    state.counters["floor_adam_us"] = 1e6 * f.optimizer_bytes / f.optimizer_bandwidth;
    state.counters["copy_GBps_passes"] = 1e-9 * f.activation_bandwidth;
    state.counters["copy_GBps_adam"] = 1e-9 * f.optimizer_bandwidth;
}

}  // namespace bench
