#pragma once

#include <atomic>
#include <stdexcept>
#include <type_traits>

// What every kernel header shares: the build guards that keep the kernels exact, the vector
// units a kernel can run on, and the choice, made once per process, of the widest one this
// processor has. Each kernel header (the products, exp and log, float in double, the fused
// passes, the optimizer updates) compiles one form of its loops per path and runs the current
// path's; every path gives the same bits.

// -ffast-math (and -Ofast, which implies it) lets the compiler reorder a running sum into
// partial sums and fuse multiplies into adds: the results would depend on the compiler's
// choices, not on the order written here. Such a build is refused rather than left to differ.
// GCC also says __ASSOCIATIVE_MATH__ when -funsafe-math-optimizations (or -fassociative-math
// with what it needs) is on; clang says nothing for those, so only its -ffast-math is caught.
#if defined(__FAST_MATH__) || defined(__ASSOCIATIVE_MATH__)
#error "spiral: -ffast-math (or -Ofast, -funsafe-math-optimizations, -fassociative-math) lets the compiler reorder the products' sums and breaks their bit-identical results; build without it (see the README's build flags)"
#endif

// A multiply followed by an add fused into one rounding would change the bits, and
// -ffp-contract=fast (GCC's default outside ISO mode) does that wherever the target has FMA,
// as AVX-512F does. A kernel header therefore opens with SPIRAL_CONTRACTION_OFF after its
// includes and ends with SPIRAL_CONTRACTION_RESTORE: contraction is off for everything between,
// whatever the includer's flags, and the includer's own setting holds again after. GCC keeps
// the setting on each function (template) defined in between, so instantiating one later still
// compiles it unfused. Clang lets -ffp-contract=fast override its pragma, so in the products
// every multiply also goes through an opaque barrier before its add (linalg/matmul_kernels.hpp).
#if defined(__clang__)
#define SPIRAL_CONTRACTION_OFF _Pragma("float_control(push)") _Pragma("clang fp contract(off)")
#define SPIRAL_CONTRACTION_RESTORE _Pragma("float_control(pop)")
#elif defined(__GNUC__)
#define SPIRAL_CONTRACTION_OFF \
    _Pragma("GCC push_options") _Pragma("GCC optimize(\"fp-contract=off\")")
#define SPIRAL_CONTRACTION_RESTORE _Pragma("GCC pop_options")
#else
#define SPIRAL_CONTRACTION_OFF
#define SPIRAL_CONTRACTION_RESTORE
#endif

// 1 where the vector paths and their instructions (target attributes, asm) exist: x86. Elsewhere
// every path is the baseline, the same loops on the compiler's own vectors.
#if defined(__x86_64__) || defined(__i386__)
#define SPIRAL_X86 1
#else
#define SPIRAL_X86 0
#endif

namespace numerics {

// The vector units a kernel can run on, narrowest first.
enum class kernel_path { baseline, avx2, avx512 };

// The element types with vector kernels; any other T runs the same loops one element a lane.
template <typename T>
constexpr bool has_vectors = std::is_same_v<T, float> || std::is_same_v<T, double>;

// Whether this processor, its operating system (which must save the wider registers) and this
// build can run `path`. The baseline runs everywhere.
inline bool supported(kernel_path path) {
#if SPIRAL_X86
    __builtin_cpu_init();
    if (path == kernel_path::avx512) return __builtin_cpu_supports("avx512f");
    if (path == kernel_path::avx2) return __builtin_cpu_supports("avx2");
#endif
    return path == kernel_path::baseline;
}

namespace detail {

// The path every kernel runs, first the widest this processor and its system support.
inline std::atomic<kernel_path>& current_path() {
    static std::atomic<kernel_path> path{supported(kernel_path::avx512) ? kernel_path::avx512
                                         : supported(kernel_path::avx2) ? kernel_path::avx2
                                                                        : kernel_path::baseline};
    return path;
}

}  // namespace detail

// The path the kernels run now: the widest supported one unless use_kernel_path chose another.
// A relaxed load: the path only changes between kernels, never while one runs, and the threads
// of a parallel region see what was stored before the region began.
inline kernel_path current_kernel_path() {
    return detail::current_path().load(std::memory_order_relaxed);
}

// Makes every later kernel run `path` (for comparing paths: all give the same bits). Throws
// "use_kernel_path: not supported here" and changes nothing when supported(path) is false.
// Not to be called while a kernel runs.
inline void use_kernel_path(kernel_path path) {
    if (!supported(path)) throw std::invalid_argument("use_kernel_path: not supported here");
    detail::current_path().store(path);
}

}  // namespace numerics
