#include "core/matrix.hpp"
#include "core/random.hpp"
#include "nn/network.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>

// spiral_plot's grid pass: grid x grid cell centres as one batch through dense 2 -> 3, ReLU,
// dense 3 -> 3 and softmax (a network's predict), on wall-clock time. The second argument is
// the thread count, 0 for the runtime's default; the "threads" counter shows the count that ran.

namespace {

// Cell centres over [-1.2, 1.2) on both axes, about the spiral's bounding box, row 0 at the top.
utils::Matrix<float> cell_centres(std::uint64_t grid) {
    utils::Matrix<float> cells(grid * grid, 2);
    const double cell = 2.4 / static_cast<double>(grid);
    for (std::uint64_t r = 0; r < grid; ++r)
        for (std::uint64_t c = 0; c < grid; ++c) {
            cells.data[(r * grid + c) * 2] =
                static_cast<float>(-1.2 + (static_cast<double>(c) + 0.5) * cell);
            cells.data[(r * grid + c) * 2 + 1] =
                static_cast<float>(1.2 - (static_cast<double>(r) + 0.5) * cell);
        }
    return cells;
}

void grid_pass(benchmark::State& state) {
    const int saved = omp_get_max_threads();
    if (state.range(1) > 0) omp_set_num_threads(static_cast<int>(state.range(1)));
    const auto grid = static_cast<std::uint64_t>(state.range(0));
    const utils::Matrix<float> cells = cell_centres(grid);

    utils::rng().seed(7);
    const neural_networks::network<float> net = neural_networks::relu_network<float>({2, 3, 3});
    for (auto _ : state) {
        const utils::Matrix<float> p = net.predict(cells);
        benchmark::DoNotOptimize(p.data.data());
        benchmark::ClobberMemory();
    }
    state.counters["threads"] = omp_get_max_threads();
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(grid * grid));
    omp_set_num_threads(saved);
}

}  // namespace

BENCHMARK(grid_pass)
    ->ArgNames({"grid", "threads"})
    ->Args({200, 1})
    ->Args({200, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
