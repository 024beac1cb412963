// tokenizer.json of a model folder.
#include <cstddef>
#include <cstdint>

#include "engine/engine.hpp"
#include "engine/model/tokenizer.hpp"
#include "tests/fuzz/fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const engine::Tokenizer t = engine::Tokenizer::read(kivo::fuzz::write("tokenizer.json", data, size).string());
    // Reached only when the file was accepted; the text has a leading space and a multi-byte
    // letter, so encoding meets more than plain ASCII words.
    t.encode(" hello world, xin chào");
  } catch (const engine::Error&) {
  }
  return 0;
}
