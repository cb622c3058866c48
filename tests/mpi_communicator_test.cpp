#include "nn/mpi_communicator.hpp"
#include "nn/reduction.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

// The chunk tree across real ranks, run by tests/mpi_communicator_test.sh under mpirun. Each
// batch's leaves are made alike on every rank; each rank pushes its split of them, the ranks
// combine their roots, and every rank checks its bits against reduce_chunks over all leaves on
// its own. Rank 0 prints one line per batch with a hash of those bits; --plain prints the same
// lines from reduce_chunks alone, without MPI, for the script to compare. --fail R: rank R
// throws before the first exchange (an error the others do not share); --kill R: rank R kills
// itself there. Exit status 0, or 1 with one line on standard error.

using neural_networks::chunk_sums;

namespace {

// Batches in rows (1, C - 1, C, C + 1, 5C + 3, 40C + 7) over gradient buffers of odd sizes, so
// that no root lands aligned on the wire; 50,890 is 784 -> 64 -> 10's parameter count.
struct batch_case {
    std::size_t rows, gradient_size;
};
constexpr std::size_t C = neural_networks::chunk_rows;
const batch_case batches[] = {{1, 5},          {C - 1, 5},         {C, 13},
                              {C + 1, 13},     {5 * C + 3, 50890}, {40 * C + 7, 1001}};

// Order-sensitive values, as in reduction_test: 1e8 against small values that survive only in
// pairs; the loss likewise at 1e17.
chunk_sums<float> leaf(std::size_t c, std::size_t size) {
    const float small[] = {3.0f, 2.5f, 3.5f, 2.25f};
    chunk_sums<float> s;
    s.gradients.resize(size);
    for (std::size_t k = 0; k < size; ++k) {
        const float big = (c + k) % 2 != 0 ? -1e8f : 1e8f;
        s.gradients[k] = (c + k) % 9 == 0 ? big : small[(c * 3 + k) % 4];
    }
    s.loss = c % 7 == 1 ? 1e17 : 5.0 + static_cast<double>(c % 3);
    s.correct = static_cast<double>(c % 5);
    return s;
}

// FNV-1a over the gradients', the loss's and the correct count's bytes.
std::uint64_t hash(const chunk_sums<float>& s) {
    std::uint64_t h = 14695981039346656037u;
    auto add = [&](const void* data, std::size_t bytes) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211u;
    };
    add(s.gradients.data(), s.gradients.size() * sizeof(float));
    add(&s.loss, sizeof(double));
    add(&s.correct, sizeof(double));
    return h;
}

chunk_sums<float> plain(const batch_case& b) {
    std::vector<chunk_sums<float>> all;
    for (std::size_t c = 0; c < neural_networks::chunk_count(b.rows); ++c)
        all.push_back(leaf(c, b.gradient_size));
    return neural_networks::reduce_chunks(all);
}

void print(const batch_case& b, const chunk_sums<float>& s) {
    std::printf("rows %zu chunks %zu gradients %zu hash %016llx\n", b.rows,
                neural_networks::chunk_count(b.rows), b.gradient_size,
                static_cast<unsigned long long>(hash(s)));
}

// One batch on this rank: its leaves, the exchange, the check against the plain tree.
void run(neural_networks::communicator& ranks, const batch_case& b) {
    const std::size_t chunks = neural_networks::chunk_count(b.rows);
    const neural_networks::chunk_range own = neural_networks::split_chunks(
        chunks, static_cast<std::size_t>(ranks.size()), static_cast<std::size_t>(ranks.rank()));
    neural_networks::chunk_tree<float> tree(b.gradient_size);
    tree.reset(chunks, own.first);
    for (std::size_t c = own.first; c < own.last; ++c) {
        const chunk_sums<float> s = leaf(c, b.gradient_size);
        tree.push({c, c + 1}, s.gradients.data(), s.loss, s.correct);
    }
    tree.combine_ranks(ranks);
    const chunk_sums<float>& got = tree.total();
    const chunk_sums<float> want = plain(b);
    const std::size_t bytes = b.gradient_size * sizeof(float);
    if (std::memcmp(got.gradients.data(), want.gradients.data(), bytes) != 0 ||
        hash(got) != hash(want))
        throw std::runtime_error("rank " + std::to_string(ranks.rank()) + ", " +
                                 std::to_string(b.rows) + " rows: not the plain tree's bits");
    if (ranks.rank() == 0) print(b, got);
}

int run_ranks(int argc, char** argv, int fail, int kill) {
    neural_networks::mpi_communicator ranks(argc, argv);
    try {
        if (ranks.rank() == kill) std::raise(SIGKILL);
        if (ranks.rank() == fail)
            throw std::runtime_error("rank " + std::to_string(fail) + " fails");
        for (const batch_case& b : batches) run(ranks, b);
        ranks.barrier();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mpi_communicator_test: %s\n", e.what());
        ranks.abort(1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--plain") {
        for (const batch_case& b : batches) print(b, plain(b));
        return 0;
    }
    int fail = -1, kill = -1;
    if ((mode == "--fail" || mode == "--kill") && argc > 2)
        (mode == "--fail" ? fail : kill) = std::stoi(argv[2]);
    try {
        return run_ranks(argc, argv, fail, kill);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mpi_communicator_test: %s\n", e.what());
        return 1;
    }
}
