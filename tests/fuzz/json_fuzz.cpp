// JSON text: parsed as every file is, and what parses laid out in every layout.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const kivo::json::Json v = kivo::json::parse(text, "fuzz");
    for (const kivo::json::Layout& l : {kivo::json::one_line, kivo::json::one_line_ascii, kivo::json::indent2})
      kivo::json::dump(v, l);
  } catch (const kivo::json::ParseError&) {
  }
  kivo::json::try_parse(text);
  return 0;
}
