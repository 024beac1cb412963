// Running tools/make_test_model.py, which is each system's own: a child process on Linux,
// a program of the host machine under Wine.
#pragma once

#include <string>

namespace engine_test {

// Runs the script with the output folder `folder` and `arguments`; false when it failed.
bool run_model_maker(const std::string& script, const std::string& folder, const std::string& arguments);

}  // namespace engine_test
