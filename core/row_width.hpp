#pragma once

#include <cstdint>
#include <type_traits>

// Row loops over narrow matrices. The network's matrices are 2 or 3 wide, and a loop whose
// trip count is only known at run time pays more for its set-up (and for the vector code the
// compiler prepares) than such a row holds; with the width fixed at compile time it unrolls.
namespace utils {

template <std::uint64_t width>
using row_width = std::integral_constant<std::uint64_t, width>;

// Calls f(row_width<cols>{}) when cols is 1 to 4, else f(row_width<0>{}), where the caller
// falls back to its run-time cols. Every caller keeps one loop body for all widths, so the
// order of its arithmetic does not depend on the width.
template <typename F>
decltype(auto) with_row_width(std::uint64_t cols, F&& f) {
    switch (cols) {
        case 1: return f(row_width<1>{});
        case 2: return f(row_width<2>{});
        case 3: return f(row_width<3>{});
        case 4: return f(row_width<4>{});
        default: return f(row_width<0>{});
    }
}

}  // namespace utils
