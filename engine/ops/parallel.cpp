#include "engine/ops/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <cblas.h>

namespace engine {

namespace {

// Workers wait on a generation counter; each job is a block index handed out atomically.
class Pool {
public:
    ~Pool() { resize(0); }

    void resize(int workers) {
        std::unique_lock run_lock(run_mutex_);  // never under a loop that is running
        {
            std::unique_lock lock(mutex_);
            stop_ = true;
            ++generation_;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
        stop_ = false;
        const uint64_t start = generation_;
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this, start] { work(start); });
    }

    int size() const { return int(threads_.size()); }

    void run(size_t blocks, const std::function<void(size_t)>& job) {
        std::unique_lock run_lock(run_mutex_);  // one loop at a time; nested loops run inline
        {
            std::unique_lock lock(mutex_);
            job_ = &job;
            blocks_ = blocks;
            next_.store(0);
            pending_ = threads_.size();
            error_ = nullptr;
            ++generation_;
        }
        wake_.notify_all();
        drain();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
        job_ = nullptr;
        if (error_) std::rethrow_exception(error_);
    }

private:
    void drain() {
        for (;;) {
            const size_t b = next_.fetch_add(1);
            if (b >= blocks_) return;
            try {
                (*job_)(b);
            } catch (...) {
                std::unique_lock lock(mutex_);
                if (!error_) error_ = std::current_exception();
            }
        }
    }

    void work(uint64_t seen) {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                if (stop_) return;
                if (!job_) continue;
            }
            drain();
            std::unique_lock lock(mutex_);
            if (--pending_ == 0) done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_, run_mutex_;
    std::condition_variable wake_, done_;
    uint64_t generation_ = 0;
    bool stop_ = false;
    const std::function<void(size_t)>* job_ = nullptr;
    size_t blocks_ = 0;
    std::atomic<size_t> next_{0};
    size_t pending_ = 0;
    std::exception_ptr error_;
};

Pool& pool() {
    static Pool p;
    return p;
}

std::atomic<int> g_threads{1};
bool g_configured = false;  // OpenBLAS starts with one thread per core until told otherwise
thread_local bool t_inside = false;
std::mutex g_config_mutex;

}  // namespace

void set_compute_threads(int threads) {
    threads = std::max(1, threads);
    std::unique_lock lock(g_config_mutex);
    if (g_configured && threads == g_threads.load()) return;
    g_configured = true;
    g_threads = threads;
    // OpenBLAS computes each call on the calling thread; the pool splits the work, so
    // the two never compete for the same cores.
    openblas_set_num_threads(1);
    pool().resize(threads - 1);
}

int compute_threads() { return g_threads.load(); }

void parallel_for(size_t n, const std::function<void(size_t, size_t)>& fn, size_t min_block) {
    const size_t threads = size_t(g_threads.load());
    if (n == 0) return;
    if (threads <= 1 || t_inside || n <= min_block) {
        fn(0, n);
        return;
    }
    const size_t blocks = std::min(n / std::max<size_t>(min_block, 1), threads * 4);
    if (blocks <= 1) {
        fn(0, n);
        return;
    }
    const std::function<void(size_t)> job = [&](size_t b) {
        t_inside = true;
        const size_t begin = n * b / blocks, end = n * (b + 1) / blocks;
        if (begin < end) fn(begin, end);
        t_inside = false;
    };
    pool().run(blocks, job);
}

}  // namespace engine
