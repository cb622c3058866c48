#include "linalg/matmul.hpp"
#include "linalg/transpose.hpp"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/eigen_product.hpp"
#include "bench/unfused_peak.hpp"

// GFLOP/s of the four products on each kernel path this processor has, and of Eigen's, on real
// time: the CPU column counts only the main thread. The parallel products, matmul_auto's pick
// and Eigen's threaded run use 7 threads. peak is one core's unfused peak (bench/unfused_peak.hpp),
// the ceiling of every serial product here.

using bench::eigen;
using numerics::kernel_path;
using utils::Matrix;

namespace {

// Advances the caller's generator, so successive calls give different matrices and their order
// decides the values: with one seed, drawing a before b always gives the same pair.
Matrix<float> random_matrix(std::uint64_t rows, std::uint64_t cols, std::mt19937& gen) {
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Matrix<float> m(rows, cols);
    for (auto& x : m.data) x = uniform(gen);
    return m;
}

using product = Matrix<float> (*)(const Matrix<float>&, const Matrix<float>&);

void ours(benchmark::State& state, product f, kernel_path path) {
    if (!numerics::supported(path)) {
        // SkipWithError only marks the run; the return is what keeps an unsupported path from
        // being selected and run.
        state.SkipWithError("this processor lacks the path");
        return;
    }
    numerics::use_kernel_path(path);
    omp_set_num_threads(bench::threads);
    // The fixed seed gives every product and path the same operands at a given shape, so their
    // figures compare equal work.
    std::mt19937 gen(1);
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const auto m = static_cast<std::uint64_t>(state.range(1));
    const auto p = static_cast<std::uint64_t>(state.range(2));
    const Matrix<float> a = random_matrix(n, m, gen), b = random_matrix(m, p, gen);
    for (auto _ : state) {
        // The result is built and destroyed inside the loop, so its allocation and release count
        // towards the time, as they do in the Eigen runs.
        Matrix<float> c = f(a, b);
        // Exposing the pointer and then clobbering memory makes the written elements observable;
        // otherwise the compiler could drop the work as unused.
        benchmark::DoNotOptimize(c.data.data());
        benchmark::ClobberMemory();
    }
    bench::count_flops(state);
}

// 65,536 steps, 33.6 million operations, per iteration.
void peak(benchmark::State& state) {
    if (!numerics::supported(kernel_path::avx512)) {
        state.SkipWithError("this processor lacks AVX-512");
        return;
    }
    constexpr std::uint64_t steps = 65536;
    for (auto _ : state) benchmark::DoNotOptimize(bench::unfused_peak_steps(steps));
    // Computed here because count_flops reads three shape arguments and peak is registered with
    // none. The scale is the same, 1e9 operations per second of real time, so the figures can be
    // set side by side.
    state.counters["GFLOP"] = benchmark::Counter(
        1e-9 * static_cast<double>(bench::peak_flops_per_step * steps * state.iterations()),
        benchmark::Counter::kIsRate);
}

// matmul_transposed_a or _b on path at one gradient shape, on its operands as the layers hold
// them (a^T's a is m x n, b^T's b is p x m).
void ours_gradient(benchmark::State& state, const bench::gradient_shape& s, kernel_path path) {
    if (!numerics::supported(path)) {
        state.SkipWithError("this processor lacks the path");
        return;
    }
    numerics::use_kernel_path(path);
    std::mt19937 gen(1);
    const auto n = static_cast<std::uint64_t>(s.n), m = static_cast<std::uint64_t>(s.m),
               p = static_cast<std::uint64_t>(s.p);
    // With {true, 64, 300, 3}, a is 300 x 64 and b 300 x 3, giving 64 x 3; with {false, 300, 3,
    // 64}, a is 300 x 3 and b 64 x 3, giving 300 x 64.
    const Matrix<float> a = s.a_transposed ? random_matrix(m, n, gen) : random_matrix(n, m, gen);
    const Matrix<float> b = s.a_transposed ? random_matrix(m, p, gen) : random_matrix(p, m, gen);
    for (auto _ : state) {
        Matrix<float> c = s.a_transposed ? numerics::matmul_transposed_a(a, b)
                                         : numerics::matmul_transposed_b(a, b);
        benchmark::DoNotOptimize(c.data.data());
        benchmark::ClobberMemory();
    }
    // Reads n, m and p from the benchmark's arguments, not from s; they agree because
    // register_gradients passes the fields of the same shape as Args.
    bench::count_flops(state);
}

// The unfused peak measured at the start of the run, for the training products' shares.
double peak_gflops = 0;

// The products of training, as the layers run them on the current (widest) path: into buffers
// kept from call to call (matmul_into, matmul_transposed_a_into, matmul_transposed_b_into on
// one thread), so no allocation is timed. A network in -> hidden -> classes on a batch or
// chunk of rows: forward x . w1 and h . w2, the weight gradients x^T . d1 and h^T . d2, and
// the input gradient d2 . w2^T (the first layer computes none), on the widest path there is.
// "peak" is GFLOP/s over the unfused peak measured at the start of this run.
struct network_shape { const char* name; std::uint64_t in, hidden, classes; };
const network_shape networks[] = {{"spiral", 2, 64, 3}, {"digits", 64, 64, 10},
                                  {"fashion", 784, 64, 10}, {"fashion256", 784, 256, 10}};
struct training_case { const network_shape* net; std::uint64_t rows; };
// The full batches (spiral 300, digits 1,437 training rows, Fashion-MNIST 60,000), batches of
// 32, and the chunks of 64 to 256 rows that split a large batch.
const training_case training_cases[] = {
    {&networks[0], 300},   {&networks[0], 64},  {&networks[0], 128}, {&networks[0], 256},
    {&networks[1], 1437},  {&networks[1], 32},  {&networks[1], 64},  {&networks[1], 128},
    {&networks[1], 256},   {&networks[2], 60000}, {&networks[2], 32}, {&networks[2], 64},
    {&networks[2], 128},   {&networks[2], 256}, {&networks[3], 32},  {&networks[3], 64},
    {&networks[3], 128},   {&networks[3], 256},
};
enum class pass { forward, gradient_a, gradient_b };
struct training_product { const char* name; pass kind; };

// out = a . b for the pass: forward a (n x m) . b (m x p); gradient_a a stored m x n, b m x p;
// gradient_b a (n x m), b stored p x m.
void training(benchmark::State& state, pass kind, std::uint64_t n, std::uint64_t m,
              std::uint64_t p) {
    numerics::use_kernel_path(numerics::supported(kernel_path::avx512) ? kernel_path::avx512
                              : numerics::supported(kernel_path::avx2) ? kernel_path::avx2
                                                                       : kernel_path::baseline);
    std::mt19937 gen(1);
    const Matrix<float> a = kind == pass::gradient_a ? random_matrix(m, n, gen) : random_matrix(n, m, gen);
    const Matrix<float> b = kind == pass::gradient_b ? random_matrix(p, m, gen) : random_matrix(m, p, gen);
    Matrix<float> out, scratch, scratch_product;
    auto once = [&] {
        if (kind == pass::forward) numerics::matmul_into(a, b, out);
        else if (kind == pass::gradient_a)
            numerics::matmul_transposed_a_into(a, b, out, scratch, scratch_product);
        else numerics::matmul_transposed_b_into(a, b, out, scratch);
    };
    once();
    for (auto _ : state) {
        once();
        benchmark::DoNotOptimize(out.data.data());
        benchmark::ClobberMemory();
    }
    const double flops = 2.0 * static_cast<double>(n * m * p);
    state.counters["GFLOP"] = benchmark::Counter(
        flops * 1e-9 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // GFLOP/s over peak: a rate divided by a constant.
    if (peak_gflops > 0)
        state.counters["peak"] = benchmark::Counter(
            flops * 1e-9 * static_cast<double>(state.iterations()) / peak_gflops,
            benchmark::Counter::kIsRate);
}

// The same condition for the training products: each pass on every path against the baseline,
// at every shape up to 2,000 rows (the full batch of 60,000 would take the baseline seconds).
bool training_identical() {
    bool ok = true;
    std::mt19937 gen(3);
    for (const auto& c : training_cases) {
        if (c.rows > 2000) continue;
        const network_shape& net = *c.net;
        const Matrix<float> x = random_matrix(c.rows, net.in, gen);
        const Matrix<float> h = random_matrix(c.rows, net.hidden, gen);
        const Matrix<float> d1 = random_matrix(c.rows, net.hidden, gen);
        const Matrix<float> d2 = random_matrix(c.rows, net.classes, gen);
        const Matrix<float> w1 = random_matrix(net.in, net.hidden, gen);
        const Matrix<float> w2 = random_matrix(net.hidden, net.classes, gen);
        auto all = [&] {
            return std::vector<Matrix<float>>{
                numerics::matmul(x, w1), numerics::matmul(h, w2),
                numerics::matmul_transposed_a(x, d1), numerics::matmul_transposed_a(h, d2),
                numerics::matmul_transposed_b(d2, w2)};
        };
        numerics::use_kernel_path(kernel_path::baseline);
        const std::vector<Matrix<float>> expected = all();
        for (const kernel_path path : {kernel_path::avx2, kernel_path::avx512}) {
            if (!numerics::supported(path)) continue;
            numerics::use_kernel_path(path);
            const std::vector<Matrix<float>> got = all();
            for (std::size_t q = 0; q < got.size(); ++q)
                if (got[q].data != expected[q].data) {
                    std::fprintf(stderr, "training product %zu of %s at %llu rows differs on path %d\n",
                                 q, net.name, static_cast<unsigned long long>(c.rows),
                                 static_cast<int>(path));
                    ok = false;
                }
        }
    }
    return ok;
}

void register_training() {
    for (const auto& c : training_cases) {
        const network_shape& net = *c.net;
        const std::uint64_t r = c.rows;
        struct product { const char* name; pass kind; std::uint64_t n, m, p; };
        const product products_here[] = {
            {"x.w1", pass::forward, r, net.in, net.hidden},
            {"h.w2", pass::forward, r, net.hidden, net.classes},
            {"x^T.d1", pass::gradient_a, net.in, r, net.hidden},
            {"h^T.d2", pass::gradient_a, net.hidden, r, net.classes},
            {"d2.w2^T", pass::gradient_b, r, net.classes, net.hidden},
        };
        for (const auto& q : products_here) {
            const std::string name = std::string("training/") + net.name + "/rows:" +
                                     std::to_string(r) + "/" + q.name;
            benchmark::RegisterBenchmark(name.c_str(), [q](benchmark::State& state) {
                training(state, q.kind, q.n, q.m, q.p);
            })->UseRealTime();
        }
    }
}

// One benchmark family per path, named for it.
void avx512(benchmark::State& state, product f) { ours(state, f, kernel_path::avx512); }
void avx2(benchmark::State& state, product f) { ours(state, f, kernel_path::avx2); }
void baseline(benchmark::State& state, product f) { ours(state, f, kernel_path::baseline); }

// Only all_identical walks this table. The timed products are listed separately in the
// BENCHMARK_CAPTURE lines, so a new product needs an entry in both places or it is timed
// unchecked.
struct named { const char* name; product f; };
const named products[] = {{"matmul", numerics::matmul<float>},
                          {"matmul_rows_omp", numerics::matmul_rows_omp<float>},
                          {"matmul_collapse_omp", numerics::matmul_collapse_omp<float>},
                          {"matmul_auto", numerics::matmul_auto<float>}};

// Timing a product that computes something else would be meaningless: on every path this
// processor has, every product must give the baseline matmul's bits at every shape measured,
// on the thread count measured.
bool all_identical() {
    omp_set_num_threads(bench::threads);
    std::mt19937 gen(2);
    bool ok = true;
    for (const auto& s : bench::shapes) {
        const auto n = static_cast<std::uint64_t>(s.n), m = static_cast<std::uint64_t>(s.m),
                   p = static_cast<std::uint64_t>(s.p);
        const Matrix<float> a = random_matrix(n, m, gen), b = random_matrix(m, p, gen);
        // Needed for every shape, because the loop below leaves the last supported path selected.
        numerics::use_kernel_path(kernel_path::baseline);
        const Matrix<float> expected = numerics::matmul(a, b);
        // The baseline path is checked too: the reference comes from matmul alone, and the other
        // products must match it there as well.
        for (const kernel_path path :
             {kernel_path::baseline, kernel_path::avx2, kernel_path::avx512}) {
            if (!numerics::supported(path)) continue;
            numerics::use_kernel_path(path);
            for (const auto& other : products) {
                const Matrix<float> c = other.f(a, b);
                // The dimensions are tested first, so memcmp reads n * p floats only from a result
                // of that shape. Comparing bytes is stricter than ==, since 0.0 and -0.0 count as
                // different.
                if (c.rows != n || c.cols != p ||
                    std::memcmp(c.data.data(), expected.data.data(), n * p * sizeof(float)) != 0) {
                    std::fprintf(stderr, "%s on path %d differs at %llu x %llu x %llu\n",
                                 other.name, static_cast<int>(path),
                                 static_cast<unsigned long long>(n),
                                 static_cast<unsigned long long>(m),
                                 static_cast<unsigned long long>(p));
                    // The loop carries on after a mismatch, so one run reports every combination
                    // that differs.
                    ok = false;
                }
            }
        }
    }
    return ok;
}

}  // namespace

BENCHMARK(peak)->UseRealTime();
BENCHMARK_CAPTURE(avx512, matmul, numerics::matmul<float>)->Apply(bench::all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(avx512, matmul_rows_omp, numerics::matmul_rows_omp<float>)
    ->Apply(bench::all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(avx512, matmul_collapse_omp, numerics::matmul_collapse_omp<float>)
    ->Apply(bench::all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(avx512, matmul_auto, numerics::matmul_auto<float>)
    ->Apply(bench::all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(avx2, matmul, numerics::matmul<float>)->Apply(bench::all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(avx2, matmul_rows_omp, numerics::matmul_rows_omp<float>)
    ->Apply(bench::all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(avx2, matmul_collapse_omp, numerics::matmul_collapse_omp<float>)
    ->Apply(bench::all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(baseline, matmul, numerics::matmul<float>)
    ->Apply(bench::all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(baseline, matmul_rows_omp, numerics::matmul_rows_omp<float>)
    ->Apply(bench::all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(baseline, matmul_collapse_omp, numerics::matmul_collapse_omp<float>)
    ->Apply(bench::all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(eigen, one_thread, 1)->Apply(bench::all_shapes)->UseRealTime();
BENCHMARK_CAPTURE(eigen, seven_threads, bench::threads)
    ->Apply(bench::all_shapes)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::pair<const char*, kernel_path> gradient_paths[] = {
        {"avx512/", kernel_path::avx512}, {"avx2/", kernel_path::avx2},
        {"baseline/", kernel_path::baseline}};
    for (const auto& [prefix, path] : gradient_paths)
        bench::register_gradients(prefix, [path = path](benchmark::State& state,
                                                        const bench::gradient_shape& s) {
            ours_gradient(state, s, path);
        });
    bench::register_gradients("eigen/", [](benchmark::State& state, const bench::gradient_shape& s) {
        bench::eigen_gradient(state, s.a_transposed);
    });
    register_training();
    if (!all_identical() || !training_identical()) {
        std::fprintf(stderr, "matmul_bench: the products disagree; nothing timed\n");
        std::abort();
    }
    peak_gflops = bench::measured_peak_gflops();
    // On standard error: standard output may be the JSON report.
    std::fprintf(stderr, "unfused peak of this core: %.1f GFLOP/s\n", peak_gflops);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
