#include "engine/ops/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <cblas.h>
#include <immintrin.h>

namespace engine {

namespace {

thread_local const ThreadPool* t_pool = nullptr;
thread_local bool t_inside = false;  // in a block: loops within it run on this thread

// A decoding step calls the pool for every product of every layer, 10–50 µs each, with
// little in between; a worker that slept between them would cost more to wake than the
// product. Workers spin this long after their last block before they sleep, and after
// the first part of it they give their core up at every turn: when other programs (or
// more threads than cores) share the cores, a spinning worker must not keep a thread
// that has work from running (two 8-thread decoders on 8 cores: a base step took 8–10 ms
// so, 60–100 ms without giving way).
constexpr auto kSpin = std::chrono::microseconds(1000);
constexpr auto kSpinAlone = std::chrono::microseconds(50);
// Blocks a loop is cut into, per thread: with more than one, a thread that another
// program holds up leaves its share to the others (measured at 8 threads: small's
// encoder 15 % faster with 4 than with 1; decoding the same).
constexpr size_t kBlocksPerThread = 4;
constexpr unsigned kMaxWorkers = 0xffff;  // the count of a job's workers fits 16 bits

}  // namespace

// A job is announced by one word: its generation, whether it is open, and how many
// workers may take part (low 16 bits), so that a worker reads all three at once. Blocks
// are handed out one at a time to whoever asks, and the caller returns once every block
// is done: a worker that another program keeps off its core is not waited for. A worker
// that takes part counts itself in `users` while it reads the job; before the caller
// writes the next job it closes the word and waits for `users` to reach zero, so that no
// late worker reads a job half written.
struct ThreadPool::State {
    static constexpr uint64_t kOpen = uint64_t(1) << 16;

    std::atomic<uint64_t> word{0};
    std::atomic<bool> stop{false};
    std::atomic<int> sleepers{0};
    std::atomic<int> users{0};
    std::atomic<size_t> next{0};  // the next block nobody has taken
    std::atomic<size_t> done{0};  // blocks done
    // The job, written while the word is closed.
    size_t n = 0, blocks = 0;
    Block block = nullptr;
    const void* fn = nullptr;
    std::exception_ptr error;
    std::mutex error_mutex, sleep_mutex, run_mutex;
    std::condition_variable wake;
    std::vector<std::thread> workers;

    void execute() {
        t_inside = true;
        for (size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
            try {
                block(fn, n * b / blocks, n * (b + 1) / blocks);
            } catch (...) {
                std::lock_guard lock(error_mutex);
                if (!error) error = std::current_exception();
            }
            done.fetch_add(1, std::memory_order_release);
        }
        t_inside = false;
    }

    uint64_t wait_for_change(uint64_t seen) {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned i = 1;; ++i) {
            const uint64_t w = word.load(std::memory_order_acquire);
            if (w != seen) return w;
            _mm_pause();
            if (i % 64 == 0) {
                const auto spun = std::chrono::steady_clock::now() - start;
                if (spun > kSpin) break;
                if (spun > kSpinAlone) std::this_thread::yield();
            }
        }
        std::unique_lock lock(sleep_mutex);
        sleepers.fetch_add(1);
        wake.wait(lock, [&] { return word.load() != seen; });
        sleepers.fetch_sub(1);
        return word.load(std::memory_order_acquire);
    }

    void work(size_t index) {
        uint64_t seen = 0;
        for (;;) {
            seen = wait_for_change(seen);
            if (stop.load()) return;
            if (!(seen & kOpen) || index >= (seen & kMaxWorkers)) continue;
            users.fetch_add(1);  // sequentially consistent with close()
            if (word.load() == seen) execute();
            users.fetch_sub(1, std::memory_order_release);
        }
    }

    // No worker reads the job from here until the next open().
    void close() {
        word.store(word.load(std::memory_order_relaxed) & ~kOpen);
        for (unsigned i = 1; users.load() != 0; ++i) give_way(i);
    }

    void open(size_t helpers) {
        const uint64_t generation = (word.load(std::memory_order_relaxed) >> 17) + 1;
        word.store(generation << 17 | kOpen | helpers);  // sequentially consistent, against sleepers
        if (sleepers.load() > 0) {
            { std::lock_guard lock(sleep_mutex); }
            wake.notify_all();
        }
    }

    static void give_way(unsigned i) {
        _mm_pause();
        if (i % 256 == 0) std::this_thread::yield();  // a worker may wait for this core
    }
};

void blas_on_calling_thread() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

ThreadPool::ThreadPool(int threads)
    : threads_(std::clamp(threads, 1, int(kMaxWorkers) + 1)), state_(std::make_unique<State>()) {
    blas_on_calling_thread();
    // A process short of threads or address space (a ulimit, a container's pid limit) gets
    // the workers it can start: results do not depend on the thread count, so fewer only
    // costs time, where a throw here would leave running workers for the destructor.
    for (int i = 0; i + 1 < threads_; ++i) {
        try {
            state_->workers.emplace_back([s = state_.get(), i] { s->work(size_t(i)); });
        } catch (const std::system_error&) {
            break;
        }
    }
    threads_ = int(state_->workers.size()) + 1;
}

ThreadPool::~ThreadPool() {
    std::lock_guard lock(state_->run_mutex);
    state_->stop = true;
    state_->open(state_->workers.size());
    for (auto& t : state_->workers) t.join();
}

void ThreadPool::run(size_t n, size_t blocks, Block block, const void* fn) const {
    State& s = *state_;
    std::lock_guard lock(s.run_mutex);
    s.close();
    s.n = n;
    s.blocks = blocks;
    s.block = block;
    s.fn = fn;
    s.error = nullptr;
    s.next.store(0, std::memory_order_relaxed);
    s.done.store(0, std::memory_order_relaxed);
    s.open(std::min(blocks, size_t(threads_)) - 1);
    s.execute();
    for (unsigned i = 1; s.done.load(std::memory_order_acquire) != blocks; ++i) State::give_way(i);
    if (s.error) std::rethrow_exception(s.error);
}

ThreadPool::Use::Use(const ThreadPool* pool) : previous_(t_pool) { t_pool = pool; }
ThreadPool::Use::~Use() { t_pool = previous_; }

int compute_threads() { return t_pool ? t_pool->threads() : 1; }

void detail::parallel_for(size_t n, size_t min_block, ThreadPool::Block block, const void* fn) {
    if (n == 0) return;
    const ThreadPool* pool = t_inside ? nullptr : t_pool;
    const size_t blocks =
        pool ? std::min(n / std::max<size_t>(min_block, 1), kBlocksPerThread * size_t(pool->threads())) : 1;
    if (blocks <= 1) return block(fn, 0, n);
    pool->run(n, blocks, block, fn);
}

}  // namespace engine
