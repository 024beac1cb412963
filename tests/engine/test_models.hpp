// Random-weight test models written by tools/make_test_model.py, kept in the build tree
// so that each test process does not write them again.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.hpp"

namespace engine_test {

// Folder of a model made with these arguments of make_test_model.py (e.g. "--shape micro").
std::string test_model(const std::string& arguments);
// A fresh empty folder under the build tree.
std::string temp_folder(const std::string& name);
std::string oracle_dir();
engine::Features read_features_npy(const std::string& path);
// Random features in the value range of real ones.
engine::Features random_features(int n_mels, int frames, unsigned seed);

}  // namespace engine_test
