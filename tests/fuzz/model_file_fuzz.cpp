// model.bin: the variable table, and every variable converted to float.
#include <cstddef>
#include <cstdint>

#include "engine/engine.hpp"
#include "engine/model/model_file.hpp"
#include "tests/fuzz/fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const engine::ModelFile f = engine::read_model_file(kivo::fuzz::write("model.bin", data, size).string());
    for (const auto& [name, v] : f.variables) v.to_float();
  } catch (const engine::Error&) {
  }
  return 0;
}
