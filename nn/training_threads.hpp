#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

#include <omp.h>

// How many threads training uses, and the threads that run a batch's lanes: the one place that
// decides. A batch of more than one chunk runs its chunks on lanes (nn/network.hpp), one thread
// each (lane_pool); a batch of one chunk shares each of its products instead, one OpenMP region
// per product. A region pays only when every thread's part outweighs its cost: a few
// microseconds on a quiet machine, and on a loaded one as long as the scheduler keeps one of its
// threads off a core. The decisions change no setting of the caller's; every count gives the
// same bits, since every element keeps its summation order and the chunk tree is fixed.
namespace neural_networks {

// Each thread of a region gets at least this many multiply-adds (about 80 us of serial work):
// bench/train_bench's shared_product shows two to four threads winning on a shared product from
// about a million per thread on a loaded machine.
constexpr std::uint64_t min_multiply_adds_per_thread = std::uint64_t(1) << 22;

// The threads a work of `multiply_adds` pays for, at most `most` and at least one.
inline int paid_threads(std::uint64_t multiply_adds, std::uint64_t most) {
    const std::uint64_t paid = multiply_adds / min_multiply_adds_per_thread;
    return static_cast<int>(paid < 1 ? 1 : (paid < most ? paid : most));
}

// One product of a batch of one chunk. requested > 0: that many threads for every product of at
// least two multiply-adds per thread (the programs' --threads). requested == 0: as many as the
// product's multiply_adds pay for, at most omp_get_max_threads(). One inside an active region
// (a lane's products), where another region could only nest.
inline int training_threads(std::uint64_t multiply_adds, int requested) {
    if (omp_in_parallel()) return 1;
    if (requested > 0)
        return multiply_adds >= 2 * static_cast<std::uint64_t>(requested) ? requested : 1;
    return paid_threads(multiply_adds, static_cast<std::uint64_t>(omp_get_max_threads()));
}

// The lanes of a batch's `chunks` chunks, each of `multiply_adds_per_chunk` (forward and
// backward): requested > 0 asks for that many, else as many as the work pays for, at most
// omp_get_max_threads(); never more than one per chunk.
inline int lane_threads(std::uint64_t chunks, std::uint64_t multiply_adds_per_chunk,
                        int requested) {
    if (chunks <= 1 || omp_in_parallel()) return 1;
    const std::uint64_t most = requested > 0 ? static_cast<std::uint64_t>(requested)
                                             : static_cast<std::uint64_t>(omp_get_max_threads());
    if (requested > 0) return static_cast<int>(most < chunks ? most : chunks);
    return paid_threads(chunks * multiply_adds_per_chunk, most < chunks ? most : chunks);
}

// The lanes of an optimizer's step over `values` values (nn/optimizers.hpp's step(split)): one
// per 16 Ki values (an update is a few nanoseconds: some 30 us each), at most `requested`, or
// for 0 omp_get_max_threads().
inline int step_threads(std::uint64_t values, int requested) {
    const std::uint64_t most = requested > 0 ? static_cast<std::uint64_t>(requested)
                                             : static_cast<std::uint64_t>(omp_get_max_threads());
    const std::uint64_t paid = values >> 14;
    return static_cast<int>(paid < 1 ? 1 : (paid < most ? paid : most));
}

// The default count's check against one thread, per network: after every batch on lanes, the
// batch's wall time against the processor time its lanes spent in all, which is what one thread
// would have needed. A batch that took longer than that (its lanes kept off the cores by other
// work, and the batch waiting for a unit a descheduled lane had claimed) halves the lanes the
// next batches may take; calm batches in a row double them again, up to what the work pays
// for, after the patience of the cap they would reach. A batch on more lanes than the one
// before is a probe of the machine, and a stall within probe_after batches of it that took more
// than twice what one thread would have (a lane kept off the cores for a scheduler slice, not a
// late join) says the machine is still too busy for that cap: its patience doubles, up to
// most_patience batches, so that on a machine kept full a probe (which costs about a scheduler
// slice) comes rarely, while the lower caps keep theirs; a probe that holds for probe_after
// batches halves its cap's patience again, down to probe_after. An explicit count (threads = N)
// is never second-guessed.
class lane_governor {
public:
    static constexpr int probe_after = 8, most_patience = 1024;

    int lanes(int wanted) const { return wanted < cap_ ? wanted : cap_; }

    void record(int lanes, double wall_seconds, double lane_seconds) {
        if (lanes > last_lanes_) since_probe_ = 0;
        else if (since_probe_ <= most_patience) ++since_probe_;
        last_lanes_ = lanes;
        int& patience = patience_[level(cap_)];
        if (lanes > 1 && wall_seconds > lane_seconds) {
            if (since_probe_ < probe_after && wall_seconds > 2 * lane_seconds &&
                patience < most_patience)
                patience *= 2;
            cap_ = lanes / 2;
            calm_ = 0;
            since_probe_ = most_patience + 1;  // the stall is answered: no probe to blame
            return;
        }
        if (since_probe_ == probe_after - 1 && patience > probe_after) patience /= 2;
        if (cap_ < uncapped && ++calm_ >= patience_[level(raised())]) {
            cap_ = raised();
            calm_ = 0;
        }
    }

private:
    static constexpr int uncapped = 1 << 20;

    // The cap's bit width less one: each power of two up to uncapped has its own patience.
    static int level(int cap) {
        int l = 0;
        for (; cap > 1; cap >>= 1) ++l;
        return l;
    }
    int raised() const { return cap_ > uncapped / 2 ? uncapped : 2 * cap_; }

    int cap_ = uncapped, calm_ = 0;
    int last_lanes_ = uncapped, since_probe_ = most_patience + 1;  // the first batch probes nothing
    std::array<int, 21> patience_ = filled(probe_after);

    static std::array<int, 21> filled(int value) {
        std::array<int, 21> all{};
        all.fill(value);
        return all;
    }
};

// The processor time this thread has used, in seconds.
inline double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The threads that run a batch's lanes: std::threads kept for the process, worker i always
// running lane i (so the buffers each thread keeps for itself, the products' scratch, serve one
// lane's shapes). run() hands a job to the workers and runs lane 0 on the calling thread; a
// worker joins while the job is open, and run() returns once every worker that joined has
// finished, never waiting for one that has not joined: a worker the scheduler keeps off a core
// for a slice costs the batch nothing, since the job claims its work dynamically (the network's
// units) and the lanes that run take what a late one would have. No OpenMP region is involved,
// so no barrier waits for a thread with nothing to do. An idle worker spins for spin_time (the
// gap between two batches, or a batch and its step, is shorter than a sleeping thread takes to
// wake: at 100 us, batches of 1,024 of 784 -> 64 -> 10 ran 30 % slower), then waits on a
// condition variable, taking no core from anyone.
//
// A spinning worker joins without a lock: fourteen workers queueing on one mutex at every job
// put some to sleep in the kernel, and by the time they woke lane 0 had done their share (a step
// over 200 K values ran no faster on 12 lanes than on one). The handshake is in sequentially
// consistent atomics: a worker counts itself in active_ before it reads open_, and run() closes
// open_ before it reads active_, so once run() sees no worker active, none can still enter the
// job it closed. The mutex serves only sleeping, waking and the first exception.
class lane_pool {
public:
    static constexpr std::chrono::microseconds spin_time{300};

    static lane_pool& shared() {
        static lane_pool pool;
        return pool;
    }

    // job(lane) on up to `lanes` threads, lane 0 the caller; job(lane) must return once no work
    // is left to claim, and the job closes when lane 0's returns. every_lane: the job stays open
    // until every lane has run (a warm-up, where each lane must make its buffers). The first
    // exception any lane throws is thrown again here once every joined lane has returned. One
    // job at a time: while one runs, another caller (a second network training on another
    // thread) runs its job alone on its own thread.
    template <typename Job>
    void run(int lanes, Job&& job, bool every_lane = false) {
        if (lanes <= 1 || busy_.exchange(true, std::memory_order_acquire)) return job(0);
        struct release {
            std::atomic<bool>& busy;
            ~release() { busy.store(false, std::memory_order_release); }
        } released{busy_};
        const std::function<void(int)> body = [&](int lane) { job(lane); };
        // Only the caller holding busy_ (or the destructor) touches workers_, body_ and lanes_.
        while (static_cast<int>(workers_.size()) < lanes - 1) {
            const int lane = static_cast<int>(workers_.size()) + 1;
            workers_.emplace_back([this, lane] { work(lane); });
        }
        body_ = &body;
        lanes_ = lanes;
        joined_.store(0);
        const std::uint64_t number = published_.load(std::memory_order_relaxed) + 1;
        open_.store(number);
        published_.store(number);
        if (invited_asleep(lanes)) {
            { std::lock_guard<std::mutex> hold(mutex_); }  // a worker between its check and its wait
            wake_.notify_all();
        }
        try {
            body(0);
        } catch (...) {
            keep(std::current_exception());
        }
        if (every_lane) wait_until([&] { return joined_.load() == lanes - 1; });
        open_.store(0);
        wait_until([&] { return active_.load() == 0; });
        body_ = nullptr;
        std::exception_ptr failed;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            failed = std::move(failed_);
            failed_ = nullptr;
        }
        if (failed) std::rethrow_exception(failed);
    }

    ~lane_pool() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_.store(true);
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

private:
    lane_pool() = default;

    // Until done() or spin_time has passed.
    template <typename Done>
    static void spin(Done&& done) {
        spin(done, std::chrono::steady_clock::now() + spin_time);
    }
    template <typename Done>
    static void spin(Done&& done, std::chrono::steady_clock::time_point until) {
        while (!done())
            for (int i = 0; i < 64; ++i) {
                if (done()) return;
                if (i == 63 && std::chrono::steady_clock::now() > until) return;
            }
    }

    // run()'s waits: spin, then sleep until a worker that changes what done() reads, seeing
    // waiting_, wakes it.
    template <typename Done>
    void wait_until(Done&& done) {
        spin(done);
        if (done()) return;
        std::unique_lock<std::mutex> hold(mutex_);
        waiting_.store(true);
        done_.wait(hold, done);
        waiting_.store(false);
    }

    void wake_caller() {
        if (!waiting_.load()) return;
        { std::lock_guard<std::mutex> hold(mutex_); }
        done_.notify_all();
    }

    void keep(std::exception_ptr e) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!failed_) failed_ = std::move(e);
    }

    // Whether a worker of lanes [1, lanes) is asleep, or about to be: then run() must wake them.
    bool invited_asleep(int lanes) const {
        const std::uint64_t near =
            lanes > 64 ? ~std::uint64_t(1) : (~std::uint64_t(0) >> (65 - lanes)) << 1;
        return (near_asleep_.load() & near) != 0 || (lanes > 64 && far_asleep_.load() > 0);
    }

    void mark_asleep(int lane, bool asleep) {
        if (lane >= 64) {
            far_asleep_.fetch_add(asleep ? 1 : -1);
        } else if (asleep) {
            near_asleep_.fetch_or(std::uint64_t(1) << lane);
        } else {
            near_asleep_.fetch_and(~(std::uint64_t(1) << lane));
        }
    }

    // Worker `lane`: each open job that has that lane, once. It spins for spin_time after the
    // last job it ran, not after the last one it saw, and then sleeps until a job that has its
    // lane: a job of fewer lanes than the pool has (a step on three lanes, a batch of eight
    // chunks after a full batch on fifteen) neither keeps the workers it leaves out spinning,
    // taking cores from other work, nor wakes them.
    void work(int lane) {
        std::uint64_t seen = 0;
        auto until = std::chrono::steady_clock::now() + spin_time;
        for (;;) {
            const auto news = [&] { return stopping_.load() || published_.load() != seen; };
            spin(news, until);
            if (!news()) {
                std::unique_lock<std::mutex> hold(mutex_);
                mark_asleep(lane, true);
                wake_.wait(hold, news);
                mark_asleep(lane, false);
            }
            if (stopping_.load()) return;
            const std::uint64_t number = published_.load();
            seen = number;
            active_.fetch_add(1);
            if (open_.load() == number && lane < lanes_) {  // lanes_ is this job's while it is open
                try {
                    (*body_)(lane);
                } catch (...) {
                    keep(std::current_exception());
                }
                joined_.fetch_add(1);
                until = std::chrono::steady_clock::now() + spin_time;
            }
            active_.fetch_sub(1);
            wake_caller();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    const std::function<void(int)>* body_ = nullptr;
    int lanes_ = 0;
    std::exception_ptr failed_;                // under mutex_
    std::atomic<std::uint64_t> published_{0};  // the last job's number
    std::atomic<std::uint64_t> open_{0};       // the open job's number, 0 when none is
    std::atomic<int> active_{0};               // workers between their check of open_ and leaving
    std::atomic<int> joined_{0};               // workers that ran the open job
    // The workers on wake_, or about to wait there: lanes 1 to 63 a bit each, the rest counted.
    std::atomic<std::uint64_t> near_asleep_{0};
    std::atomic<int> far_asleep_{0};
    std::atomic<bool> waiting_{false};         // run() on done_
    std::atomic<bool> stopping_{false};
    std::atomic<bool> busy_{false};            // a job is running
};

// f(first, last) over [0, n) in blocks of `block` elements, claimed by up to `lanes` lanes of the
// pool: an element-wise pass (an optimizer's step) shared without changing a bit.
template <typename F>
void split_on_lanes(int lanes, std::size_t n, std::size_t block, F&& f) {
    const std::size_t blocks = (n + block - 1) / block;
    if (lanes <= 1 || blocks <= 1) {
        if (n != 0) f(std::size_t(0), n);
        return;
    }
    std::atomic<std::size_t> next{0};
    lane_pool::shared().run(lanes < static_cast<int>(blocks) ? lanes : static_cast<int>(blocks),
                            [&](int) {
                                for (std::size_t b; (b = next.fetch_add(1)) < blocks;)
                                    f(b * block, b * block + block < n ? b * block + block : n);
                            });
}

}  // namespace neural_networks
