#pragma once

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

// Every request to operator new above a size can be counted or refused, so a test can tell what
// an operation allocated and whether it did so before a check fired.
// A replacement operator new may live in a header: each test includes this from its one .cpp.
namespace {

std::size_t watched_from = std::numeric_limits<std::size_t>::max();
std::size_t watched_requests = 0;
bool refuse_watched = false;

}  // namespace

// Kept out of line: inlined, the free below would meet a pointer GCC knows came from new.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (size >= watched_from) {
        if (refuse_watched) throw std::bad_alloc();
        ++watched_requests;
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Counts (or, when refusing, fails) every allocation of at least `bytes` while it lives.
struct watch_allocations {
    watch_allocations(std::size_t bytes, bool refuse) {
        watched_from = bytes;
        watched_requests = 0;
        refuse_watched = refuse;
    }
    ~watch_allocations() {
        watched_from = std::numeric_limits<std::size_t>::max();
        refuse_watched = false;
    }
    std::size_t requests() const { return watched_requests; }
};

}  // namespace
