// Audio files of any format libsndfile reads, through the reader of file transcription.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "controller/thu_am_thanh.hpp"
#include "tests/fuzz/fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    kivo::ki_vo::doc_am_thanh(kivo::fuzz::write("audio", data, size));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
