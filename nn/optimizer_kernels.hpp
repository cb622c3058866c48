#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "linalg/float_in_double.hpp"
#include "linalg/kernel_path.hpp"

#if SPIRAL_X86
#include <immintrin.h>
#endif

// The optimizers' per-parameter updates (sgd, Adam, Adagrad, RMSprop) over raw runs (values,
// gradients, state), one pass each, on the products' kernel path. For float every operation is
// carried in double and rounded to float at once (linalg/float_in_double.hpp): the same bits,
// and no subnormal on a slow path; Adam on AVX-512 works in float where that is faster.

SPIRAL_CONTRACTION_OFF  // the updates must stay unfused

namespace neural_networks {

// The constants of one Adam step, each the T the plain update computes it as:
// one_minus_beta_1 = 1 - beta_1, correction_1 = 1 - beta_1^(t + 1), and so on.
template <typename T>
struct adam_constants {
    T beta_1, beta_2, one_minus_beta_1, one_minus_beta_2, correction_1, correction_2, rate,
        epsilon;
};

// The constants of one Adagrad step (decaying false: c <- c + g^2) or RMSprop step (decaying
// true: c <- rho * c + (1 - rho) * g^2), one_minus_rho = 1 - rho as the plain update has it.
template <typename T>
struct cache_constants {
    bool decaying;
    T rho, one_minus_rho, rate, epsilon;
};

namespace detail {

using numerics::float_in_double::as_float;
using numerics::float_in_double::all;
using numerics::float_in_double::load;
using numerics::float_in_double::store;
using numerics::float_in_double::float_lanes;
using numerics::float_in_double::widened;

// The plain updates, written once for T itself and for as_float.
template <typename N>
[[gnu::always_inline]] inline void adam_formula(N& w, const N& g, N& m, N& v,
                                                const adam_constants<N>& c) {
    using std::sqrt;
    m = c.beta_1 * m + c.one_minus_beta_1 * g;
    v = c.beta_2 * v + c.one_minus_beta_2 * (g * g);
    const N m_hat = m / c.correction_1, v_hat = v / c.correction_2;
    w = w - c.rate * m_hat / (sqrt(v_hat) + c.epsilon);
}

template <typename N>
[[gnu::always_inline]] inline void momentum_formula(N& w, const N& g, N& v, const N& mu,
                                                    const N& rate) {
    v = mu * v - rate * g;
    w = w + v;
}

template <typename N>
[[gnu::always_inline]] inline void sgd_formula(N& w, const N& g, const N& rate) {
    w = w - rate * g;
}

template <typename N>
[[gnu::always_inline]] inline void cache_formula(N& w, const N& g, N& c, bool decaying,
                                                 const N& rho, const N& one_minus_rho,
                                                 const N& rate, const N& epsilon) {
    using std::sqrt;
    c = decaying ? rho * c + one_minus_rho * (g * g) : c + g * g;
    w = w - rate * g / (sqrt(c) + epsilon);
}

// The float updates over [0, n), `lanes` at a time (0: one at a time), the rest one at a time.
template <std::size_t lanes>
[[gnu::always_inline]] inline void adam_run(float* w, const float* g, float* m, float* v,
                                            std::size_t n, const adam_constants<float>& c) {
    std::size_t i = 0;
    if constexpr (lanes > 0) {
        const adam_constants<as_float<typename float_lanes<lanes>::D>> cv{
            all<lanes>(c.beta_1),           all<lanes>(c.beta_2),
            all<lanes>(c.one_minus_beta_1), all<lanes>(c.one_minus_beta_2),
            all<lanes>(c.correction_1),     all<lanes>(c.correction_2),
            all<lanes>(c.rate),             all<lanes>(c.epsilon)};
        for (; i + lanes <= n; i += lanes) {
            auto wv = load<lanes>(w + i), mv = load<lanes>(m + i), vv = load<lanes>(v + i);
            adam_formula(wv, load<lanes>(g + i), mv, vv, cv);
            store<lanes>(w + i, wv);
            store<lanes>(m + i, mv);
            store<lanes>(v + i, vv);
        }
    }
    const adam_constants<as_float<double>> cs{
        widened(c.beta_1),       widened(c.beta_2),       widened(c.one_minus_beta_1),
        widened(c.one_minus_beta_2), widened(c.correction_1), widened(c.correction_2),
        widened(c.rate),         widened(c.epsilon)};
    for (; i < n; ++i) {
        as_float<double> ws = widened(w[i]), ms = widened(m[i]), vs = widened(v[i]);
        adam_formula(ws, widened(g[i]), ms, vs, cs);
        w[i] = static_cast<float>(ws.d);
        m[i] = static_cast<float>(ms.d);
        v[i] = static_cast<float>(vs.d);
    }
}

// momentum (v != nullptr) or plain sgd over [0, n), as adam_run.
template <std::size_t lanes>
[[gnu::always_inline]] inline void sgd_run(float* w, const float* g, float* v, std::size_t n,
                                           float mu, float rate) {
    std::size_t i = 0;
    if constexpr (lanes > 0) {
        const auto muv = all<lanes>(mu), ratev = all<lanes>(rate);
        for (; i + lanes <= n; i += lanes) {
            auto wv = load<lanes>(w + i);
            if (v != nullptr) {
                auto vv = load<lanes>(v + i);
                momentum_formula(wv, load<lanes>(g + i), vv, muv, ratev);
                store<lanes>(v + i, vv);
            } else {
                sgd_formula(wv, load<lanes>(g + i), ratev);
            }
            store<lanes>(w + i, wv);
        }
    }
    for (; i < n; ++i) {
        as_float<double> ws = widened(w[i]);
        if (v != nullptr) {
            as_float<double> vs = widened(v[i]);
            momentum_formula(ws, widened(g[i]), vs, widened(mu), widened(rate));
            v[i] = static_cast<float>(vs.d);
        } else {
            sgd_formula(ws, widened(g[i]), widened(rate));
        }
        w[i] = static_cast<float>(ws.d);
    }
}

inline void baseline_adam(float* w, const float* g, float* m, float* v, std::size_t n,
                          const adam_constants<float>& c) {
    adam_run<0>(w, g, m, v, n, c);
}
// Adagrad or RMSprop over [0, n), as adam_run.
template <std::size_t lanes>
[[gnu::always_inline]] inline void cache_run(float* w, const float* g, float* c, std::size_t n,
                                             const cache_constants<float>& k) {
    std::size_t i = 0;
    if constexpr (lanes > 0) {
        const auto rho = all<lanes>(k.rho), one_minus_rho = all<lanes>(k.one_minus_rho),
                   rate = all<lanes>(k.rate), epsilon = all<lanes>(k.epsilon);
        for (; i + lanes <= n; i += lanes) {
            auto wv = load<lanes>(w + i), cv = load<lanes>(c + i);
            cache_formula(wv, load<lanes>(g + i), cv, k.decaying, rho, one_minus_rho, rate,
                          epsilon);
            store<lanes>(w + i, wv);
            store<lanes>(c + i, cv);
        }
    }
    for (; i < n; ++i) {
        as_float<double> ws = widened(w[i]), cs = widened(c[i]);
        cache_formula(ws, widened(g[i]), cs, k.decaying, widened(k.rho),
                      widened(k.one_minus_rho), widened(k.rate), widened(k.epsilon));
        w[i] = static_cast<float>(ws.d);
        c[i] = static_cast<float>(cs.d);
    }
}

inline void baseline_cache(float* w, const float* g, float* c, std::size_t n,
                           const cache_constants<float>& k) {
    cache_run<0>(w, g, c, n, k);
}
inline void baseline_sgd(float* w, const float* g, float* v, std::size_t n, float mu,
                         float rate) {
    sgd_run<0>(w, g, v, n, mu, rate);
}
#if SPIRAL_X86
__attribute__((target("avx2"))) inline void avx2_adam(float* w, const float* g, float* m,
                                                      float* v, std::size_t n,
                                                      const adam_constants<float>& c) {
    adam_run<4>(w, g, m, v, n, c);
}
// The lanes of x that are not 0 (nor NaN) and below bound in magnitude.
__attribute__((target("avx512f"))) inline __mmask16 avx512_small(__m512 x, __m512 bound) {
    return _mm512_cmp_ps_mask(x, bound, _CMP_LT_OQ) &
           _mm512_cmp_ps_mask(x, _mm512_sub_ps(_mm512_setzero_ps(), bound), _CMP_GT_OQ) &
           _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_NEQ_OQ);
}

// Adam in float itself, sixteen lanes at a time: each intrinsic is the float operation of
// adam_formula, correctly rounded, so the bits are those of the plain update; a block is twice
// as wide as in double and needs no rounding back and forth. A block with a moment or gradient
// that is not 0 but so small that an operation on it would meet a subnormal (a dead unit's
// moments decay through them, and stay) goes through double instead, unless subnormals_in_float:
// where the processor takes subnormals at about full speed, double is the slower way to the
// same bits. The tail goes through double.
__attribute__((target("avx512f"))) inline void avx512_adam(float* w, const float* g, float* m,
                                                           float* v, std::size_t n,
                                                           const adam_constants<float>& c,
                                                           bool subnormals_in_float) {
    const __m512 beta_1 = _mm512_set1_ps(c.beta_1), beta_2 = _mm512_set1_ps(c.beta_2),
                 one_minus_beta_1 = _mm512_set1_ps(c.one_minus_beta_1),
                 one_minus_beta_2 = _mm512_set1_ps(c.one_minus_beta_2),
                 correction_1 = _mm512_set1_ps(c.correction_1),
                 correction_2 = _mm512_set1_ps(c.correction_2), rate = _mm512_set1_ps(c.rate),
                 epsilon = _mm512_set1_ps(c.epsilon);
    // Below these in magnitude (and not 0), an operation may meet a subnormal: (1 - beta_2) *
    // (g * g) under 2^-126 needs |g| < 2^-58 at beta_2 = 0.999; rate * (m / correction_1) needs
    // |m| < 2^-100 at rates down to 1e-8; beta_2 * v needs |v| < 2^-125.9.
    const __m512 small_gradient = _mm512_set1_ps(0x1p-56f),
                 small_first = _mm512_set1_ps(0x1p-100f), small_second = _mm512_set1_ps(0x1p-124f);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 gv = _mm512_loadu_ps(g + i);
        __m512 mv = _mm512_loadu_ps(m + i), vv = _mm512_loadu_ps(v + i);
        if (!subnormals_in_float &&
            (avx512_small(gv, small_gradient) | avx512_small(mv, small_first) |
             avx512_small(vv, small_second))) {
            adam_run<8>(w + i, g + i, m + i, v + i, 16, c);
            continue;
        }
        mv = _mm512_add_ps(_mm512_mul_ps(beta_1, mv), _mm512_mul_ps(one_minus_beta_1, gv));
        vv = _mm512_add_ps(_mm512_mul_ps(beta_2, vv),
                           _mm512_mul_ps(one_minus_beta_2, _mm512_mul_ps(gv, gv)));
        const __m512 m_hat = _mm512_div_ps(mv, correction_1),
                     v_hat = _mm512_div_ps(vv, correction_2);
        // The masked sqrt with every lane set is the plain one; GCC 12 warns of the plain
        // one's undefined pass-through operand.
        const __m512 root = _mm512_mask_sqrt_ps(_mm512_setzero_ps(), 0xffff, v_hat);
        const __m512 step =
            _mm512_div_ps(_mm512_mul_ps(rate, m_hat), _mm512_add_ps(root, epsilon));
        _mm512_storeu_ps(w + i, _mm512_sub_ps(_mm512_loadu_ps(w + i), step));
        _mm512_storeu_ps(m + i, mv);
        _mm512_storeu_ps(v + i, vv);
    }
    adam_run<8>(w + i, g + i, m + i, v + i, n - i, c);
}
// Whether avx512_adam runs its blocks that meet subnormals faster in float than through double
// on this processor. On some, an add or a multiply meeting a subnormal takes no longer and a
// division about twice as long (Zen 5 here); on others each such operation takes a microcode
// assist of a hundred cycles or more. Timed once per process on a scratch run whose moments are
// subnormal, the better of five rounds each way; the bits are the same either way.
__attribute__((target("avx512f"))) inline bool avx512_subnormals_in_float() {
    static const bool in_float = [] {
        constexpr std::size_t n = 2048;  // some microseconds a round, far above the clock's tick
        static float w[n], g[n], m[n], v[n];
        const adam_constants<float> c{0.9f, 0.999f, 0.1f, 0.001f, 0.5f, 0.25f, 1e-3f, 1e-7f};
        const auto seconds = [&](bool route) {
            for (std::size_t i = 0; i < n; ++i) {
                w[i] = 0.5f;
                g[i] = 0.0f;
                m[i] = 1e-40f;
                v[i] = 1e-39f;
            }
            const auto start = std::chrono::steady_clock::now();
            avx512_adam(w, g, m, v, n, c, route);
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        double in_double = 1e300, in_float_best = 1e300;
        for (int round = 0; round < 5; ++round) {
            in_double = std::min(in_double, seconds(false));
            in_float_best = std::min(in_float_best, seconds(true));
        }
        return in_float_best < in_double;
    }();
    return in_float;
}
__attribute__((target("avx2"))) inline void avx2_sgd(float* w, const float* g, float* v,
                                                     std::size_t n, float mu, float rate) {
    sgd_run<4>(w, g, v, n, mu, rate);
}
__attribute__((target("avx512f"))) inline void avx512_sgd(float* w, const float* g, float* v,
                                                          std::size_t n, float mu, float rate) {
    sgd_run<8>(w, g, v, n, mu, rate);
}
__attribute__((target("avx2"))) inline void avx2_cache(float* w, const float* g, float* c,
                                                       std::size_t n,
                                                       const cache_constants<float>& k) {
    cache_run<4>(w, g, c, n, k);
}
__attribute__((target("avx512f"))) inline void avx512_cache(float* w, const float* g, float* c,
                                                            std::size_t n,
                                                            const cache_constants<float>& k) {
    cache_run<8>(w, g, c, n, k);
}
#endif

}  // namespace detail

// Adam on n parameters: m <- b1 * m + (1 - b1) * g, v <- b2 * v + (1 - b2) * (g * g),
// w <- w - rate * (m / correction_1) / (sqrt(v / correction_2) + epsilon), each operation
// rounded to T in this order, one pass over the four runs (which must not overlap). Cannot throw.
template <typename T>
void adam_update(T* w, const T* g, T* m, T* v, std::size_t n, const adam_constants<T>& c) {
    if constexpr (std::is_same_v<T, float>) {
#if SPIRAL_X86
        const numerics::kernel_path path = numerics::current_kernel_path();
        if (path == numerics::kernel_path::avx512)
            return detail::avx512_adam(w, g, m, v, n, c, detail::avx512_subnormals_in_float());
        if (path == numerics::kernel_path::avx2) return detail::avx2_adam(w, g, m, v, n, c);
#endif
        detail::baseline_adam(w, g, m, v, n, c);
    } else {
        for (std::size_t i = 0; i < n; ++i) detail::adam_formula(w[i], g[i], m[i], v[i], c);
    }
}

// Stochastic gradient descent on n parameters: with a momentum run v (not null),
// v <- mu * v - rate * g, then w <- w + v; without, w <- w - rate * g. As adam_update.
template <typename T>
void sgd_update(T* w, const T* g, T* v, std::size_t n, T mu, T rate) {
    if constexpr (std::is_same_v<T, float>) {
#if SPIRAL_X86
        const numerics::kernel_path path = numerics::current_kernel_path();
        if (path == numerics::kernel_path::avx512) return detail::avx512_sgd(w, g, v, n, mu, rate);
        if (path == numerics::kernel_path::avx2) return detail::avx2_sgd(w, g, v, n, mu, rate);
#endif
        detail::baseline_sgd(w, g, v, n, mu, rate);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if (v != nullptr) detail::momentum_formula(w[i], g[i], v[i], mu, rate);
            else detail::sgd_formula(w[i], g[i], rate);
        }
    }
}

// Adagrad or RMSprop on n parameters: c <- c + g * g, or c <- rho * c + (1 - rho) * (g * g);
// then w <- w - rate * g / (sqrt(c) + epsilon). As adam_update.
template <typename T>
void cache_update(T* w, const T* g, T* c, std::size_t n, const cache_constants<T>& k) {
    if constexpr (std::is_same_v<T, float>) {
#if SPIRAL_X86
        const numerics::kernel_path path = numerics::current_kernel_path();
        if (path == numerics::kernel_path::avx512) return detail::avx512_cache(w, g, c, n, k);
        if (path == numerics::kernel_path::avx2) return detail::avx2_cache(w, g, c, n, k);
#endif
        detail::baseline_cache(w, g, c, n, k);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            detail::cache_formula(w[i], g[i], c[i], k.decaying, k.rho, k.one_minus_rho, k.rate,
                                  k.epsilon);
    }
}

}  // namespace neural_networks

SPIRAL_CONTRACTION_RESTORE
