#include "linalg/transpose.hpp"
#include "nn/reduction.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>

// What the batch's chunk tree costs beside the work it reduces, to choose chunk_rows: one chunk's
// weight-gradient product, inputs^T (m x C) . dvalues (C x n) on one thread, against the tree's
// share per chunk of a whole batch of such gradients (m x n floats each), pushed leaf by leaf
// from one buffer into a warm chunk_tree. Both report seconds per chunk ("per_chunk"); their
// ratio is the tree's relative cost. Arguments: C, m, n, and the batch's rows for the tree.
// Shapes: digits' first layer 64 -> 64 on its 1,437 rows, Fashion-MNIST's 784 -> 64 and
// 784 -> 256 on 60,000.

namespace {

utils::Matrix<float> filled(std::uint64_t rows, std::uint64_t cols, float step) {
    utils::Matrix<float> m(rows, cols);
    for (std::size_t i = 0; i < m.data.size(); ++i)
        m.data[i] = step * static_cast<float>(static_cast<int>(i % 17) - 8);
    return m;
}

void gradient_product(benchmark::State& state) {
    const auto C = static_cast<std::uint64_t>(state.range(0));
    const auto m = static_cast<std::uint64_t>(state.range(1));
    const auto n = static_cast<std::uint64_t>(state.range(2));
    const utils::Matrix<float> inputs = filled(C, m, 0.125f), dvalues = filled(C, n, 0.01f);
    utils::Matrix<float> out, scratch, scratch_product;
    for (auto _ : state) {
        numerics::matmul_transposed_a_into(inputs, dvalues, out, scratch, scratch_product, 1);
        benchmark::DoNotOptimize(out.data.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_chunk"] = benchmark::Counter(
        1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void tree_per_chunk(benchmark::State& state) {
    const auto C = static_cast<std::size_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1) * state.range(2));
    const auto rows = static_cast<std::size_t>(state.range(3));
    const std::size_t chunks = (rows + C - 1) / C;
    const utils::Matrix<float> leaf = filled(1, size, 0.01f);
    neural_networks::chunk_tree<float> tree(size);
    auto batch = [&] {
        tree.reset(chunks, 0);
        for (std::size_t c = 0; c < chunks; ++c) tree.push({c, c + 1}, leaf.data.data(), 1.0, 1.0);
        benchmark::DoNotOptimize(tree.total().gradients.data());
    };
    batch();  // warm: the buffers exist from here on
    for (auto _ : state) batch();
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["per_chunk"] = benchmark::Counter(
        static_cast<double>(chunks),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void shapes(benchmark::internal::Benchmark* b, bool with_rows) {
    for (const std::int64_t C : {64, 128, 256}) {
        for (const auto& [m, n, rows] : {std::array<std::int64_t, 3>{64, 64, 1437},
                                         std::array<std::int64_t, 3>{784, 64, 60000},
                                         std::array<std::int64_t, 3>{784, 256, 60000}}) {
            if (with_rows) b->Args({C, m, n, rows});
            else b->Args({C, m, n});
        }
    }
}

}  // namespace

BENCHMARK(gradient_product)->Apply([](benchmark::internal::Benchmark* b) { shapes(b, false); });
BENCHMARK(tree_per_chunk)->Apply([](benchmark::internal::Benchmark* b) { shapes(b, true); });
BENCHMARK_MAIN();
