#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nn/training_threads.hpp"

using neural_networks::lane_pool;
using neural_networks::split_on_lanes;

// Many jobs back to back, each claiming its blocks dynamically: every block is done exactly
// once, whichever lanes join, and whether a worker is spinning or asleep when a job opens (the
// pause is longer than the workers spin).
TEST(lane_pool, every_block_once) {
    std::vector<int> done(1000);
    for (int job = 0; job < 300; ++job) {
        if (job % 100 == 99) std::this_thread::sleep_for(2 * lane_pool::spin_time);
        split_on_lanes(1 + job % 6, done.size(), 7, [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) ++done[i];
        });
    }
    for (int d : done) ASSERT_EQ(d, 300);
}

// every_lane: the job stays open until each lane has run once, so each makes its own buffers.
// Each job comes after the workers have gone to sleep, the last after many jobs of four lanes
// that kept lanes 1 to 3 awake and left lane 4 asleep: a job must wake every worker it has,
// down to its last.
TEST(lane_pool, every_lane) {
    for (int lanes : {2, 5, 5}) {
        std::this_thread::sleep_for(2 * lane_pool::spin_time);
        if (lanes == 5)
            for (int job = 0; job < 200; ++job) lane_pool::shared().run(4, [](int) {});
        std::vector<std::atomic<int>> ran(static_cast<std::size_t>(lanes));
        lane_pool::shared().run(lanes, [&](int lane) { ++ran[static_cast<std::size_t>(lane)]; },
                                true);
        for (const std::atomic<int>& r : ran) EXPECT_EQ(r.load(), 1);
    }
}

// A lane's exception comes back from run() once the lanes that joined have returned, the
// first one only; the pool serves the next job as before.
TEST(lane_pool, exceptions) {
    for (int thrower : {0, 2}) {
        std::atomic<int> running{0};
        try {
            lane_pool::shared().run(3, [&](int lane) {
                ++running;
                if (lane == thrower) throw std::runtime_error("lane failed");
                --running;
            }, true);
            ADD_FAILURE() << "no exception from lane " << thrower;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "lane failed");
        }
        EXPECT_EQ(running.load(), 1);  // only the thrower left its count: every other lane returned
    }
    std::atomic<int> after{0};
    lane_pool::shared().run(3, [&](int) { ++after; }, true);
    EXPECT_EQ(after.load(), 3);
}

// While one caller's job runs, another caller's job runs alone on its own thread.
TEST(lane_pool, second_caller) {
    std::atomic<bool> inside{false}, second_done{false};
    std::thread second;
    lane_pool::shared().run(2, [&](int lane) {
        if (lane != 0) return;
        inside = true;
        second = std::thread([&] {
            std::vector<int> lanes;
            lane_pool::shared().run(4, [&](int l) { lanes.push_back(l); });
            EXPECT_EQ(lanes, std::vector<int>{0});
            second_done = true;
        });
        second.join();
    });
    EXPECT_TRUE(inside.load());
    EXPECT_TRUE(second_done.load());
}

namespace {
using neural_networks::lane_governor;
// A batch of up to 8 lanes that took three times one thread's time, and calm ones.
void stall(lane_governor& g) { g.record(g.lanes(8), 3.0, 1.0); }
void calm(lane_governor& g, int batches) {
    for (int b = 0; b < batches; ++b) g.record(g.lanes(8), 1.0, 2.0);
}
}  // namespace

// The governor, batch by batch: a stall halves the lanes, calm batches double them again after
// the patience of the cap they would reach; a stall soon after a batch on more lanes than the
// one before (a probe) doubles that cap's patience (up to most_patience), a probe that holds
// halves it back, and the lower caps keep theirs.
TEST(lane_governor, backs_off_on_a_busy_machine) {
    lane_governor g;
    EXPECT_EQ(g.lanes(8), 8);
    stall(g);  // no probe to blame: the patience stays 8
    EXPECT_EQ(g.lanes(8), 4);
    calm(g, 7);
    EXPECT_EQ(g.lanes(8), 4);
    calm(g, 1);
    EXPECT_EQ(g.lanes(8), 8);
    calm(g, 3);
    stall(g);  // 4 batches after the probe: the patience becomes 16
    EXPECT_EQ(g.lanes(8), 4);
    calm(g, 15);
    EXPECT_EQ(g.lanes(8), 4);
    calm(g, 1);
    EXPECT_EQ(g.lanes(8), 8);
    calm(g, 8);  // the probe held: back to 8
    stall(g);
    calm(g, 7);
    EXPECT_EQ(g.lanes(8), 4);
    calm(g, 1);
    EXPECT_EQ(g.lanes(8), 8);
    // A machine kept full: every probe stalls at once; the patience stops at most_patience.
    int probes = 0;
    for (int b = 0; b < 20 * lane_governor::most_patience; ++b) {
        const int lanes = g.lanes(8);
        if (lanes == 8) ++probes;
        g.record(lanes, lanes == 8 ? 3.0 : 1.0, lanes == 8 ? 1.0 : 2.0);
    }
    EXPECT_LE(probes, 30);  // 8 + 16 + ... + 1024 batches, then one per 1,024
    EXPECT_GE(probes, 20);
    // The patience belongs to the cap that failed: after a failed probe to 8, a stall at 4
    // climbs back to 4 after 8 calm batches and to 8 only after 16.
    lane_governor h;
    stall(h);
    calm(h, 8);
    EXPECT_EQ(h.lanes(8), 8);
    stall(h);  // the probe to 8 failed at once
    stall(h);  // and 4 stalls too, no probe to blame
    EXPECT_EQ(h.lanes(8), 2);
    calm(h, 8);
    EXPECT_EQ(h.lanes(8), 4);
    calm(h, 15);
    EXPECT_EQ(h.lanes(8), 4);
    calm(h, 1);
    EXPECT_EQ(h.lanes(8), 8);
    // A stall after a probe that took less than twice one thread's time (a late join) halves
    // the lanes but leaves the patience.
    lane_governor late;
    late.record(8, 3.0, 1.0);
    late.record(4, 1.0, 2.0);
    for (int b = 1; b < 8; ++b) late.record(late.lanes(8), 1.0, 2.0);
    EXPECT_EQ(late.lanes(8), 8);
    late.record(8, 1.5, 1.0);
    for (int b = 0; b < 8; ++b) late.record(late.lanes(8), 1.0, 2.0);
    EXPECT_EQ(late.lanes(8), 8);
    // One lane never counts as a stall.
    lane_governor one;
    one.record(1, 3.0, 1.0);
    EXPECT_EQ(one.lanes(8), 8);
}
