// A small pool of threads for loops over rows, heads or frames.
#pragma once

#include <cstddef>
#include <functional>

namespace engine {

// Threads used by parallel_for, which also splits the matrix products (OpenBLAS itself
// runs single-threaded on each of them).
void set_compute_threads(int threads);
int compute_threads();

// Work (multiply-adds) below which splitting a loop costs more than it gains.
constexpr size_t kParallelWork = size_t(1) << 19;

// Block size giving each block at least kParallelWork, for items of the given cost.
inline size_t block_for(size_t work_per_item, size_t at_least = 1) {
    const size_t b = kParallelWork / (work_per_item ? work_per_item : 1);
    return b > at_least ? b : at_least;
}

// Calls fn(begin, end) over [0, n) split in contiguous blocks, on up to compute_threads()
// threads; returns when all are done. Small loops run on the calling thread.
void parallel_for(size_t n, const std::function<void(size_t, size_t)>& fn, size_t min_block = 1);

}  // namespace engine
