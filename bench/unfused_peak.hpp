#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

// The core's unfused peak: what the products could reach if every cycle issued as many vector
// multiplies and adds as the core can, with nothing else in the way. 16 independent chains of
// adds, each fed by a multiply of a register by a float broadcast from memory, as the tiles'
// inner loop does; written in assembly so that no compiler can fuse a pair into an FMA, drop a
// chain or spill a sum (objdump -d matmul_bench shows the loop: vmulps and vaddps only).
namespace bench {

// 16 chains x 16 lanes x (1 multiply + 1 add) = 512 floating-point operations per step.
constexpr std::uint64_t peak_flops_per_step = 512;

// `steps` (at least 1) steps of the loop on 512-bit registers (the caller checks for AVX-512F);
// returns a lane of the sums so nothing is dead. The sums grow by 1e-30 a step: always normal.
#if defined(__x86_64__)
__attribute__((target("avx512f"))) inline float unfused_peak_steps(std::uint64_t steps) {
    const float one = 1.0f, tiny = 1e-30f;
    float out;
    asm volatile(
        "vbroadcastss %[tiny], %%zmm0\n\t"
        "vmovaps %%zmm0, %%zmm1\n\t vmovaps %%zmm0, %%zmm2\n\t vmovaps %%zmm0, %%zmm3\n\t"
        "vmovaps %%zmm0, %%zmm4\n\t vmovaps %%zmm0, %%zmm5\n\t vmovaps %%zmm0, %%zmm6\n\t"
        "vmovaps %%zmm0, %%zmm7\n\t vmovaps %%zmm0, %%zmm8\n\t vmovaps %%zmm0, %%zmm9\n\t"
        "vmovaps %%zmm0, %%zmm10\n\t vmovaps %%zmm0, %%zmm11\n\t vmovaps %%zmm0, %%zmm12\n\t"
        "vmovaps %%zmm0, %%zmm13\n\t vmovaps %%zmm0, %%zmm14\n\t vmovaps %%zmm0, %%zmm15\n\t"
        "vbroadcastss %[tiny], %%zmm16\n\t"
        "1:\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm17\n\t vaddps %%zmm17, %%zmm0, %%zmm0\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm18\n\t vaddps %%zmm18, %%zmm1, %%zmm1\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm19\n\t vaddps %%zmm19, %%zmm2, %%zmm2\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm20\n\t vaddps %%zmm20, %%zmm3, %%zmm3\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm21\n\t vaddps %%zmm21, %%zmm4, %%zmm4\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm22\n\t vaddps %%zmm22, %%zmm5, %%zmm5\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm23\n\t vaddps %%zmm23, %%zmm6, %%zmm6\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm24\n\t vaddps %%zmm24, %%zmm7, %%zmm7\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm25\n\t vaddps %%zmm25, %%zmm8, %%zmm8\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm26\n\t vaddps %%zmm26, %%zmm9, %%zmm9\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm27\n\t vaddps %%zmm27, %%zmm10, %%zmm10\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm28\n\t vaddps %%zmm28, %%zmm11, %%zmm11\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm29\n\t vaddps %%zmm29, %%zmm12, %%zmm12\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm30\n\t vaddps %%zmm30, %%zmm13, %%zmm13\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm31\n\t vaddps %%zmm31, %%zmm14, %%zmm14\n\t"
        "vmulps %[one]%{1to16%}, %%zmm16, %%zmm17\n\t vaddps %%zmm17, %%zmm15, %%zmm15\n\t"
        "dec %[steps]\n\t"
        "jnz 1b\n\t"
        "vaddps %%zmm15, %%zmm0, %%zmm0\n\t"
        "vmovss %%xmm0, %[out]\n\t"
        "vzeroupper"
        : [out] "=m"(out), [steps] "+r"(steps)
        : [one] "m"(one), [tiny] "m"(tiny)
        : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
          "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17",
          "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
          "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
    return out;
}
#else
inline float unfused_peak_steps(std::uint64_t) { return 0; }
#endif

// The peak in GFLOP/s as this run measures it: the best of five runs of 2^20 steps (about a
// tenth of a second each), so that a share of it divides by this run's own ceiling, whatever
// the clock does under load. 0 where the processor lacks AVX-512F.
inline double measured_peak_gflops() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx512f")) return 0;
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        constexpr std::uint64_t steps = 1 << 20;
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(unfused_peak_steps(steps));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, 1e-9 * static_cast<double>(peak_flops_per_step * steps) / took.count());
    }
    return best;
#else
    return 0;
#endif
}

}  // namespace bench
