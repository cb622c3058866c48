#pragma once

#include <random>

// The one random stream of the process and the uniform draw on it. Every random number in the
// system is one engine output turned into one value, so what a caller receives depends only on
// how many draws came before it.
namespace utils {

// The engine, created and seeded on the first call: the device is opened with "default", read
// once for a 32-bit seed and never again. Function-local statics make creation thread-safe
// and cost no lock afterwards; drawing itself is not synchronised (main thread only).
inline std::mt19937& rng() {
    static std::random_device rd("default");
    static std::mt19937 gen(rd());
    return gen;
}

// One value uniform on [a, b) from exactly one output of a 32-bit engine: u * 2^-32 in T,
// clamped below 1 (the 128 largest outputs round to 2^32), then x * (b - a) + a in T.
template <typename T, typename Engine>
T uniform(Engine& engine, T a, T b) {
    return std::uniform_real_distribution<T>(a, b)(engine);
}

}  // namespace utils
