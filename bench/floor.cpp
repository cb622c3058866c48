// The floor that bench/compare.sh measures spiral_forward against: the same flags, the same
// OpenMP runtime and math library, five lines of the same shape, each flushed. Process start,
// library loading and the five writes cost the same in both, so whatever the program costs
// beyond this is its own work: draws, sines and cosines, products, exponentials, formatting.
#include <iostream>

int main() {
    for (int i = 0; i < 5; ++i) std::cout << "[0.333333, 0.333333, 0.333333]" << std::endl;
    return 0;
}
