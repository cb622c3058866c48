#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

// What the process may still allocate: the physical memory, and no more than the address-space
// limit (ulimit -v) leaves above what it already maps. Work is checked against this before it
// allocates, so that what cannot fit is refused in one line instead of failing part way.
namespace utils {

// What the address-space limit leaves above what the process already maps, or nothing without
// a limit.
inline std::optional<std::uint64_t> address_space_room() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const long page = sysconf(_SC_PAGESIZE);
    std::uint64_t mapped = 0;
    std::ifstream statm("/proc/self/statm");
    if (statm >> mapped) mapped *= static_cast<std::uint64_t>(page > 0 ? page : 4096);
    return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
}

// The bytes this process may still allocate: the physical memory, and no more than the
// address-space limit leaves.
inline std::uint64_t memory_available() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    const std::uint64_t physical =
        pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                              : UINT64_MAX;
    return std::min(physical, address_space_room().value_or(UINT64_MAX));
}

// "WHAT needs about N MB of memory, more than the M MB available" when bytes will not fit,
// else "".
inline std::string memory_fault(const std::string& what, std::uint64_t bytes) {
    const std::uint64_t available = memory_available();
    const std::uint64_t mb = 1000000;
    if (bytes <= available) return "";
    return what + " needs about " + std::to_string(bytes / mb + (bytes % mb != 0)) +
           " MB of memory, more than the " + std::to_string(available / mb) + " MB available";
}

}  // namespace utils
