#include <benchmark/benchmark.h>

#include "bench/eigen_product.hpp"

// Eigen alone, compiled for this machine's processor (-march=native, so with its widest
// vectors and fused multiply-add): the second reference beside matmul_bench's figures.

using bench::eigen;

BENCHMARK_CAPTURE(eigen, one_thread, 1)->Apply(bench::all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(eigen, seven_threads, bench::threads)
    ->Apply(bench::all_shapes)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::register_gradients("eigen/", [](benchmark::State& state, const bench::gradient_shape& s) {
        bench::eigen_gradient(state, s.a_transposed);
    });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
