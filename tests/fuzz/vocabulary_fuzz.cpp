// A model folder's vocabulary: the first byte chooses vocabulary.json or vocabulary.txt,
// the rest is its content.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "engine/engine.hpp"
#include "engine/model/vocabulary.hpp"
#include "tests/fuzz/fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool json = data[0] & 1;
  std::error_code ec;
  std::filesystem::remove(kivo::fuzz::folder() / (json ? "vocabulary.txt" : "vocabulary.json"), ec);
  kivo::fuzz::write(json ? "vocabulary.json" : "vocabulary.txt", data + 1, size - 1);
  try {
    engine::read_vocabulary(kivo::fuzz::folder().string());
  } catch (const engine::Error&) {
  }
  return 0;
}
