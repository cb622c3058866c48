#include "nn/mpi_communicator.hpp"
#include "nn/network.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/optimizers.hpp"
#include "tests/chunk_table.hpp"

// A network trained across real ranks, run by tests/mpi_communicator_test.sh under mpirun: every
// rank reads the same table, seeds the same engines and trains one copy of the same network
// with plan.ranks set, at --threads N lanes per rank. Rank 0 prints one line per batch size with
// a hash of every epoch record and the weights' hash; every rank's weights hash is gathered and
// checked against rank 0's. --plain prints the same lines from one process without ranks, for
// the script to compare. Exit status 0, or 1 with one line on standard error.

namespace {

// FNV-1a over the records' bytes.
std::uint64_t records_hash(const std::vector<neural_networks::epoch_record>& records) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const neural_networks::epoch_record& r : records) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
        for (std::size_t i = 0; i < sizeof r; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
    return hash;
}

// Six epochs of Adam in shuffled batches of `batch` rows, with dropout (every rank draws the
// same masks from the same seed) -> the records' hash and the weights'.
std::pair<std::uint64_t, std::uint64_t> train(const chunk_table::table& t, std::uint64_t batch,
                                              int threads, neural_networks::communicator* ranks) {
    neural_networks::network<float> net = chunk_table::chunk_network(true);
    net.threads = threads;
    utils::rng().seed(44);
    neural_networks::optimizer_adam<float> optimizer(net.parameters(), 0.01f, 1e-3f);
    std::mt19937 shuffle(43);
    neural_networks::training plan;
    plan.epochs = 6;
    plan.batch_size = batch;
    plan.shuffle = &shuffle;
    plan.ranks = ranks;
    std::vector<neural_networks::epoch_record> records;
    net.train(optimizer, t.X, t.y, plan,
              [&](const neural_networks::epoch_record& r) { records.push_back(r); });
    return {records_hash(records), neural_networks::weights_hash(net)};
}

void print(std::uint64_t batch, std::pair<std::uint64_t, std::uint64_t> hashes) {
    std::printf("batch %llu records %016llx weights %016llx\n",
                static_cast<unsigned long long>(batch),
                static_cast<unsigned long long>(hashes.first),
                static_cast<unsigned long long>(hashes.second));
}

// Every rank's weights hash, gathered; throws unless all are rank 0's.
void check_agree(neural_networks::communicator& ranks, std::uint64_t hash) {
    const auto size = static_cast<std::size_t>(ranks.size());
    std::vector<std::uint64_t> all(size);
    ranks.all_gather(&hash, sizeof hash, all.data(),
                     std::vector<std::size_t>(size, sizeof hash));
    for (std::size_t r = 0; r < size; ++r)
        if (all[r] != all[0])
            throw std::runtime_error("rank " + std::to_string(r) + "'s weights differ from rank 0's");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    try {
        const chunk_table::table t = chunk_table::synthetic(1001);
        if (mode == "--plain") {
            for (const std::uint64_t batch : chunk_table::batches)
                print(batch, train(t, batch, 1, nullptr));
            return 0;
        }
        neural_networks::mpi_communicator ranks(argc, argv);
        try {
            for (const std::uint64_t batch : chunk_table::batches) {
                const auto hashes = train(t, batch, threads, &ranks);
                check_agree(ranks, hashes.second);
                if (ranks.rank() == 0) print(batch, hashes);
            }
            ranks.barrier();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "mpi_network_test: %s\n", e.what());
            ranks.abort(1);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mpi_network_test: %s\n", e.what());
        return 1;
    }
}
