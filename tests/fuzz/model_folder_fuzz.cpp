// A model folder's config.json or preprocessor_config.json (the first byte chooses which,
// and the compute type), loaded with the rest of a good micro model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "engine/engine.hpp"
#include "tests/fuzz/fuzz_file.hpp"

namespace {

std::filesystem::path model;
// The good bytes of both files, read once at start-up and used to undo each input's change.
std::string config, preprocessor;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // model is loaded.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  model = kivo::fuzz::folder() / "model";
  const std::string command = "/usr/bin/python3 " KIVO_SOURCE_DIR "/tools/make_test_model.py " + model.string() +
                              " --shape micro > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make the model: " + command);
  config = read(model / "config.json");
  preprocessor = read(model / "preprocessor_config.json");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Bit 0 picks the file and bit 1 the compute type: a first byte of 3 means
  // preprocessor_config.json with int8, 0 means config.json with float32.
  const bool pre = data[0] & 1;
  const std::filesystem::path target = model / (pre ? "preprocessor_config.json" : "config.json");
  put(target, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  try {
    engine::Model::load(model.string(), {.compute_type = data[0] & 2 ? "int8" : "float32", .threads = 1});
  } catch (const engine::Error&) {
  }
  // Reached after a refused load too, so the next input, which may replace the other file, again
  // starts from a good model.
  put(target, pre ? preprocessor : config);
  return 0;
}
