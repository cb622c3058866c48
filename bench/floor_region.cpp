// The floor plus one parallel region that does nothing. The runtime starts its team of threads
// on the first region a process opens, so at the default thread count the gap between this
// and spiral_floor is that start-up, which spiral_forward pays in its first product.
#include <atomic>
#include <iostream>

int main() {
    // An empty body would be optimised away together with the region; a signal fence emits no
    // instruction and keeps it.
#pragma omp parallel
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (int i = 0; i < 5; ++i) std::cout << "[0.333333, 0.333333, 0.333333]" << std::endl;
    return 0;
}
