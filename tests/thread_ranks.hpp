#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "nn/communicator.hpp"

// P ranks as P threads of this process, exchanging through memory: enough to run what the ranks
// of a real run do (combine_ranks, a network's train), each on its own data at the same time.
struct shared_room {
    std::mutex lock;
    std::condition_variable turn;
    int size = 0, arrived = 0;
    unsigned generation = 0;
    std::vector<std::vector<unsigned char>> sent;
    void wait_all() {
        std::unique_lock<std::mutex> held(lock);
        const unsigned mine = generation;
        if (++arrived == size) {
            arrived = 0;
            ++generation;
            turn.notify_all();
        } else {
            turn.wait(held, [&] { return generation != mine; });
        }
    }
};

class thread_rank final : public neural_networks::communicator {
public:
    thread_rank(shared_room& room, int rank) : room_(room), rank_(rank) {}
    int rank() const override { return rank_; }
    int size() const override { return room_.size; }
    void all_gather(const void* send, std::size_t bytes, void* receive,
                    const std::vector<std::size_t>& counts) override {
        check_all_gather(bytes, counts);
        const auto* from = static_cast<const unsigned char*>(send);
        room_.sent[static_cast<std::size_t>(rank_)].assign(from, from + bytes);
        room_.wait_all();  // every rank's bytes are in
        auto* to = static_cast<unsigned char*>(receive);
        for (const auto& part : room_.sent) to = std::copy(part.begin(), part.end(), to);
        room_.wait_all();  // every rank has read them
    }
    void broadcast(void*, std::size_t) override { throw std::logic_error("not used"); }
    void barrier() override { room_.wait_all(); }
    [[noreturn]] void abort(int) override { std::abort(); }

private:
    shared_room& room_;
    int rank_;
};

// run(comm) on `size` threads, each with its rank's communicator, all at once.
inline void on_thread_ranks(int size, const std::function<void(neural_networks::communicator&)>& run) {
    shared_room room;
    room.size = size;
    room.sent.resize(static_cast<std::size_t>(size));
    std::vector<std::thread> ranks;
    for (int r = 0; r < size; ++r)
        ranks.emplace_back([&, r] {
            thread_rank comm(room, r);
            run(comm);
        });
    for (std::thread& t : ranks) t.join();
}
