// NumPy .npy files of float32 arrays (C order), for features and dumps.
#pragma once

#include <string>
#include <vector>

namespace engine {

struct NpyArray {
    std::vector<size_t> shape;
    std::vector<float> data;
};

// Reads float32 (or float64, converted) arrays; throws Error for anything else.
NpyArray read_npy(const std::string& path);
void write_npy(const std::string& path, const std::vector<size_t>& shape, const float* data);

}  // namespace engine
