// Threads for loops over rows, heads or frames. Each loaded model owns a pool; the
// operations split their loops over the pool in use on the calling thread (see Use).
#pragma once

#include <cstddef>
#include <memory>

namespace engine {

class ThreadPool {
public:
    // threads in all, the calling thread included: threads - 1 workers are started.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threads() const { return threads_; }

    // While it lives, parallel_for on this thread splits its loops over the pool (null:
    // loops run on the calling thread).
    class Use {
    public:
        explicit Use(const ThreadPool* pool);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        const ThreadPool* previous_;
    };

    using Block = void (*)(const void* fn, size_t begin, size_t end);
    // fn's blocks of [0, n), `blocks` of them, each to whichever thread asks first;
    // returns when all are done. One loop at a time: another thread's loop waits for
    // this one.
    void run(size_t n, size_t blocks, Block block, const void* fn) const;

private:
    struct State;
    int threads_;
    std::unique_ptr<State> state_;
};

// OpenBLAS computes each call on the calling thread: the pools split the work, so that
// the two never compete for the same cores, and a product's bits never depend on how
// OpenBLAS would share it out. Called by every pool and before every product.
void blas_on_calling_thread();

// Threads of the pool in use on this thread (1 without one).
int compute_threads();

// Work (multiply-adds) below which splitting a loop of the encoder costs more than it
// gains.
constexpr size_t kParallelWork = size_t(1) << 19;

// Bytes below which splitting a loop that streams memory (a decoding step's products
// and attention) costs more than it gains. Measured with one input at 8 threads on
// products of 128 to 2,048 columns: blocks of 4–32 KiB all gain alike, 64 KiB and more
// leave the small products of tiny and base short of threads.
constexpr size_t kSplitBytes = size_t(16) << 10;

// Block size giving each block at least `work` multiply-adds, for items of the given cost.
inline size_t block_for(size_t work_per_item, size_t at_least = 1, size_t work = kParallelWork) {
    const size_t b = work / (work_per_item ? work_per_item : 1);
    return b > at_least ? b : at_least;
}

namespace detail {
void parallel_for(size_t n, size_t min_block, ThreadPool::Block block, const void* fn);
}

// Calls fn(begin, end) over [0, n) split in contiguous blocks of at least min_block
// items over the threads of the pool in use; returns when all are done. Small loops, and
// loops inside a block of another, run on the calling thread.
template <typename F>
void parallel_for(size_t n, const F& fn, size_t min_block = 1) {
    detail::parallel_for(n, min_block, [](const void* f, size_t b, size_t e) { (*static_cast<const F*>(f))(b, e); },
                         &fn);
}

}  // namespace engine
