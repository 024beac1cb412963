// .npy arrays, as features are read.
#include <cstddef>
#include <cstdint>

#include "engine/engine.hpp"
#include "engine/npy.hpp"
#include "tests/fuzz/fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    // Only engine::Error counts as a proper refusal; any other exception escapes and libFuzzer
    // reports it as a crash.
    engine::read_npy(kivo::fuzz::write("a.npy", data, size).string());
  } catch (const engine::Error&) {
  }
  return 0;
}
