#include "nn/optimizer_kernels.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

// One Adam step over the spiral network's 387 parameters late in training, when the units
// that stopped learning have gradients of 0 and moments decayed below 2^-126: the plain float
// loop the optimizer ran before (each operation in float, which for a subnormal operand takes
// a slow path on some processors) against adam_update (each operation carried in double,
// rounded to float at once: the same bits). The argument is how many of the 387 are dead.

namespace {

struct parameters {
    std::vector<float> w, g, m, v;
    explicit parameters(std::int64_t dead) : w(387), g(387), m(387), v(387) {
        for (std::size_t i = 0; i < w.size(); ++i) {
            const bool is_dead = static_cast<std::int64_t>(i % 387) < dead;
            w[i] = 0.25f - 0.001f * static_cast<float>(i);
            g[i] = is_dead ? 0.0f : 1e-3f * static_cast<float>(i % 7) - 3e-3f;
            m[i] = is_dead ? 3e-40f : 2e-3f;
            v[i] = is_dead ? 1e-41f : 4e-6f;
        }
    }
};

// The step at epoch 10,000 of the spiral's Adam (rate 0.05, decay 5e-7).
neural_networks::adam_constants<float> late_step() {
    const float b1 = 0.9f, b2 = 0.999f, t1 = 10000.0f;
    return {b1, b2, 1.0f - b1, 1.0f - b2, 1.0f - std::pow(b1, t1), 1.0f - std::pow(b2, t1),
            0.05f / (1.0f + 5e-7f * 9999.0f), 1e-7f};
}

// The moments are restored every step so that the dead ones stay subnormal.
void plain_float(benchmark::State& state) {
    parameters p(state.range(0));
    const parameters start = p;
    const auto c = late_step();
    for (auto _ : state) {
        for (std::size_t i = 0; i < p.w.size(); ++i) {
            float &w = p.w[i], &m = p.m[i], &v = p.v[i];
            const float g = p.g[i];
            m = c.beta_1 * m + c.one_minus_beta_1 * g;
            v = c.beta_2 * v + c.one_minus_beta_2 * (g * g);
            const float m_hat = m / c.correction_1, v_hat = v / c.correction_2;
            w = w - c.rate * m_hat / (std::sqrt(v_hat) + c.epsilon);
        }
        benchmark::DoNotOptimize(p.w.data());
        benchmark::ClobberMemory();
        p.m = start.m;
        p.v = start.v;
    }
}

void adam_update(benchmark::State& state) {
    parameters p(state.range(0));
    const parameters start = p;
    const auto c = late_step();
    for (auto _ : state) {
        neural_networks::adam_update(p.w.data(), p.g.data(), p.m.data(), p.v.data(), p.w.size(),
                                     c);
        benchmark::DoNotOptimize(p.w.data());
        benchmark::ClobberMemory();
        p.m = start.m;
        p.v = start.v;
    }
}

}  // namespace

BENCHMARK(plain_float)->ArgName("dead")->Arg(0)->Arg(140);
BENCHMARK(adam_update)->ArgName("dead")->Arg(0)->Arg(140);

BENCHMARK_MAIN();
