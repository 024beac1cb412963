// A small pool of threads for loops over rows, heads or frames.
#pragma once

#include <cstddef>
#include <functional>

namespace engine {

// Threads used by parallel_for and by the matrix products (OpenBLAS); set once per load.
void set_compute_threads(int threads);
int compute_threads();

// Calls fn(begin, end) over [0, n) split in contiguous blocks, on up to compute_threads()
// threads; returns when all are done. Small loops run on the calling thread.
void parallel_for(size_t n, const std::function<void(size_t, size_t)>& fn, size_t min_block = 1);

}  // namespace engine
