#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/matrix.hpp"
#include "linalg/kernel_path.hpp"
#include "nn/buffers.hpp"

// The element-wise steps around a dense layer and the ReLU after it, fused into one pass over
// the batch each: forward, the bias add and the clamp; backward, the ReLU's mask and the dense
// layer's column sums (its dbiases). Every element keeps the operations and the order of the
// separate steps (one add per output; the sums from +0 down the rows in increasing i), so the
// bits are the same; the passes only save the loads and stores between the steps. The mask and
// the clamp are selects done with bitwise operations, free of branches (a branch on the sign of
// a ReLU's input is mispredicted about half the time). The steps at the end take the two layers
// and run these passes between the layers' own steps; a network picks them (nn/network.hpp).

SPIRAL_CONTRACTION_OFF  // no add here may be fused with anything

namespace neural_networks {
namespace detail {

// `bytes` of T as one vector, and the integers of its lanes' width for the selects.
template <typename T, std::size_t bytes>
struct select_lanes {
    typedef T V __attribute__((vector_size(bytes)));
    using lane_int = std::conditional_t<sizeof(T) == 8, std::int64_t, std::int32_t>;
    typedef lane_int I __attribute__((vector_size(bytes)));
    static constexpr std::size_t lanes = bytes / sizeof(T);
};

// Vectors pass by reference: a function returning a wide vector by value is refused where the
// baseline's ABI has no such register (-Wpsabi).
template <typename V, typename T>
[[gnu::always_inline]] inline void load(const T* p, V& v) {
    std::memcpy(&v, p, sizeof v);
}
template <typename V, typename T>
[[gnu::always_inline]] inline void store(T* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// out (rows x cols) <- out + bias[j]; relu (rows x cols) <- that sum where it is not below 0,
// else +0 (activation_relu::evaluate: -0 and NaN stay as they are). bytes 0: one at a time.
template <typename T, std::size_t bytes>
[[gnu::always_inline]] inline void bias_relu_run(T* out, T* relu, const T* bias,
                                                 std::uint64_t rows, std::uint64_t cols) {
    for (std::uint64_t i = 0; i < rows; ++i) {
        T* o = out + i * cols;
        T* r = relu + i * cols;
        std::uint64_t j = 0;
        if constexpr (bytes > 0) {
            using S = select_lanes<T, bytes>;
            typename S::V x, b;
            for (; j + S::lanes <= cols; j += S::lanes) {
                load(o + j, x);
                load(bias + j, b);
                const typename S::V sum = x + b;
                store(o + j, sum);
                const typename S::I below = sum < typename S::V{};
                store(r + j, (typename S::V)((typename S::I)sum & ~below));
            }
        }
        for (; j < cols; ++j) {
            const T sum = o[j] + bias[j];
            o[j] = sum;
            r[j] = sum < T(0) ? T(0) : sum;
        }
    }
}

// Columns [j0, j0 + vectors * lanes) of relu_mask_sums_run, every row in turn, the column sums
// held in registers (through memory, each row's add would wait on the last row's store).
template <typename S, std::size_t vectors, bool masked, typename T>
[[gnu::always_inline]] inline void relu_mask_sums_columns(const T* dvalues, const T* output,
                                                          T* dinputs, T* sums,
                                                          std::uint64_t rows, std::uint64_t cols,
                                                          std::uint64_t j0) {
    typename S::V sum[vectors] = {};
    typename S::V x, y;
    for (std::uint64_t i = 0; i < rows; ++i) {
        const std::uint64_t at = i * cols + j0;
        for (std::size_t v = 0; v < vectors; ++v) {
            load(dvalues + at + v * S::lanes, y);
            if constexpr (masked) {
                load(output + at + v * S::lanes, x);
                const typename S::I above = x > typename S::V{};
                y = (typename S::V)((typename S::I)y & above);
                store(dinputs + at + v * S::lanes, y);
            }
            sum[v] = sum[v] + y;
        }
    }
    for (std::size_t v = 0; v < vectors; ++v) store(sums + j0 + v * S::lanes, sum[v]);
}

// The same for `count` single columns from j0 (the few left of a narrow matrix), their sums
// in as many registers.
template <std::size_t count, bool masked, typename T>
[[gnu::always_inline]] inline void relu_mask_sums_singles(const T* dvalues, const T* output,
                                                          T* dinputs, T* sums,
                                                          std::uint64_t rows, std::uint64_t cols,
                                                          std::uint64_t j0) {
    T sum[count] = {};
    for (std::uint64_t i = 0; i < rows; ++i)
        for (std::size_t c = 0; c < count; ++c) {
            const std::uint64_t at = i * cols + j0 + c;
            T g = dvalues[at];
            if constexpr (masked) {
                g = output[at] > T(0) ? g : T(0);
                dinputs[at] = g;
            }
            sum[c] = sum[c] + g;
        }
    for (std::size_t c = 0; c < count; ++c) sums[j0 + c] = sum[c];
}

// The single columns from j: four at a time, then the last one to three.
template <bool masked, typename T>
[[gnu::always_inline]] inline void relu_mask_sums_rest(const T* dvalues, const T* output,
                                                       T* dinputs, T* sums, std::uint64_t rows,
                                                       std::uint64_t cols, std::uint64_t j) {
    for (; j + 4 <= cols; j += 4)
        relu_mask_sums_singles<4, masked>(dvalues, output, dinputs, sums, rows, cols, j);
    if (cols - j == 3) relu_mask_sums_singles<3, masked>(dvalues, output, dinputs, sums, rows, cols, j);
    if (cols - j == 2) relu_mask_sums_singles<2, masked>(dvalues, output, dinputs, sums, rows, cols, j);
    if (cols - j == 1) relu_mask_sums_singles<1, masked>(dvalues, output, dinputs, sums, rows, cols, j);
}

// dinputs (rows x cols) <- dvalues where output is above 0, else +0 (activation_relu::backward);
// sums[j] <- the sum of column j of dinputs, from +0 in increasing i (matsum by "row"). Bands
// of four vectors' columns, then single vectors, then single columns, each over all the rows.
// masked false: only the sums, of dvalues itself (output and dinputs unread).
template <typename T, std::size_t bytes, bool masked = true>
[[gnu::always_inline]] inline void relu_mask_sums_run(const T* dvalues, const T* output,
                                                      T* dinputs, T* sums, std::uint64_t rows,
                                                      std::uint64_t cols) {
    std::uint64_t j = 0;
    if constexpr (bytes > 0) {
        using S = select_lanes<T, bytes>;
        for (; j + 4 * S::lanes <= cols; j += 4 * S::lanes)
            relu_mask_sums_columns<S, 4, masked>(dvalues, output, dinputs, sums, rows, cols, j);
        for (; j + S::lanes <= cols; j += S::lanes)
            relu_mask_sums_columns<S, 1, masked>(dvalues, output, dinputs, sums, rows, cols, j);
    }
    relu_mask_sums_rest<masked>(dvalues, output, dinputs, sums, rows, cols, j);
}

// sums[j] <- the sum of column j of dvalues (rows x cols), from +0 in increasing i: the
// dbiases of a dense layer without a ReLU after it, on the baseline's vectors (such a layer is
// mostly an output layer of a few classes, whose columns take the single-column sums).
template <typename T>
void column_sums(const T* dvalues, T* sums, std::uint64_t rows, std::uint64_t cols) {
    if constexpr (numerics::has_vectors<T>)
        relu_mask_sums_run<T, SPIRAL_X86 ? 16 : 0, false>(dvalues, nullptr, nullptr, sums, rows, cols);
    else
        relu_mask_sums_run<T, 0, false>(dvalues, nullptr, nullptr, sums, rows, cols);
}

template <typename T>
void baseline_bias_relu(T* out, T* relu, const T* bias, std::uint64_t rows, std::uint64_t cols) {
    bias_relu_run<T, SPIRAL_X86 ? 16 : 0>(out, relu, bias, rows, cols);
}
template <typename T>
void baseline_relu_mask_sums(const T* dvalues, const T* output, T* dinputs, T* sums,
                             std::uint64_t rows, std::uint64_t cols) {
    relu_mask_sums_run<T, SPIRAL_X86 ? 16 : 0>(dvalues, output, dinputs, sums, rows, cols);
}
#if SPIRAL_X86
template <typename T>
__attribute__((target("avx2"))) void avx2_bias_relu(T* out, T* relu, const T* bias,
                                                    std::uint64_t rows, std::uint64_t cols) {
    bias_relu_run<T, 32>(out, relu, bias, rows, cols);
}
template <typename T>
__attribute__((target("avx2"))) void avx2_relu_mask_sums(const T* dvalues, const T* output,
                                                         T* dinputs, T* sums, std::uint64_t rows,
                                                         std::uint64_t cols) {
    relu_mask_sums_run<T, 32>(dvalues, output, dinputs, sums, rows, cols);
}
template <typename T>
__attribute__((target("avx512f"))) void avx512_bias_relu(T* out, T* relu, const T* bias,
                                                         std::uint64_t rows, std::uint64_t cols) {
    bias_relu_run<T, 64>(out, relu, bias, rows, cols);
}
template <typename T>
__attribute__((target("avx512f"))) void avx512_relu_mask_sums(const T* dvalues, const T* output,
                                                              T* dinputs, T* sums,
                                                              std::uint64_t rows,
                                                              std::uint64_t cols) {
    relu_mask_sums_run<T, 64>(dvalues, output, dinputs, sums, rows, cols);
}
#endif

// The vector forms for float and double on the current kernel path; any other T one at a time.
template <typename T>
void bias_relu(T* out, T* relu, const T* bias, std::uint64_t rows, std::uint64_t cols) {
    if constexpr (numerics::has_vectors<T>) {
#if SPIRAL_X86
        const numerics::kernel_path path = numerics::current_kernel_path();
        if (path == numerics::kernel_path::avx512) return avx512_bias_relu(out, relu, bias, rows, cols);
        if (path == numerics::kernel_path::avx2) return avx2_bias_relu(out, relu, bias, rows, cols);
#endif
        baseline_bias_relu(out, relu, bias, rows, cols);
    } else {
        bias_relu_run<T, 0>(out, relu, bias, rows, cols);
    }
}
template <typename T>
void relu_mask_sums(const T* dvalues, const T* output, T* dinputs, T* sums, std::uint64_t rows,
                    std::uint64_t cols) {
    if constexpr (numerics::has_vectors<T>) {
#if SPIRAL_X86
        const numerics::kernel_path path = numerics::current_kernel_path();
        if (path == numerics::kernel_path::avx512)
            return avx512_relu_mask_sums(dvalues, output, dinputs, sums, rows, cols);
        if (path == numerics::kernel_path::avx2)
            return avx2_relu_mask_sums(dvalues, output, dinputs, sums, rows, cols);
#endif
        baseline_relu_mask_sums(dvalues, output, dinputs, sums, rows, cols);
    } else {
        relu_mask_sums_run<T, 0>(dvalues, output, dinputs, sums, rows, cols);
    }
}

}  // namespace detail
}  // namespace neural_networks

SPIRAL_CONTRACTION_RESTORE

// ---- the fused steps, taking the two layers ----
// Each runs the layers' own checks, in their order, before anything changes, and leaves every
// field of both layers as the two passes in turn would. The layers are defined in their own
// headers (dense_layer.hpp includes this one for column_sums).
namespace neural_networks {

template <typename T>
class dense_layer;
template <typename T>
class activation_relu;

// dense.forward(input), then relu.forward(dense.output): the bias add and the clamp in one pass
// (detail::bias_relu, with the bits of inplace_matadd_rowvec and the clamp). Throws the dense
// layer's messages.
template <typename T>
void forward_dense_relu(dense_layer<T>& dense, activation_relu<T>& relu,
                        const utils::Matrix<T>& input) {
    dense.prepare_forward(input, {&relu.output.data, input.rows * dense.read_weights().cols});
    dense.multiply(input, dense.output);
    relu.output.resize(dense.output.rows, dense.output.cols);
    detail::bias_relu(dense.output.data.data(), relu.output.data.data(),
                      dense.read_biases().data.data(), dense.output.rows, dense.output.cols);
    detail::copy_into(input, dense.inputs);
}

// relu.backward(dvalues), then dense.backward(relu.dinputs), where dense is the layer before
// relu: the ReLU's mask and the dense layer's column sums in one pass per chunk of rows
// (detail::relu_mask_sums, with the bits of the mask and of dense_layer::backward's sums).
// Throws the ReLU's message, then the dense layer's, before either changes.
template <typename T>
void backward_relu_dense(activation_relu<T>& relu, dense_layer<T>& dense,
                         const utils::Matrix<T>& dvalues) {
    relu.check_backward(dvalues);
    dense.prepare_backward(dvalues, {&relu.dinputs.data, dvalues.data.size()});
    relu.dinputs.resize(dvalues.rows, dvalues.cols);
    const std::uint64_t cols = dvalues.cols;
    dense.backward_products(relu.dinputs, [&](std::uint64_t first, std::uint64_t rows, T* sums) {
        const std::uint64_t at = first * cols;
        detail::relu_mask_sums(dvalues.data.data() + at, relu.output.data.data() + at,
                               relu.dinputs.data.data() + at, sums, rows, cols);
    });
}

}  // namespace neural_networks
