#include "platform/clipboard.hpp"

#include "common/text.hpp"

namespace kivo::platform {

std::string encode_text(TextEncoding encoding, std::string_view utf8) {
  if (encoding == TextEncoding::utf8) return drop_invalid_utf8(utf8);
  std::string out;
  auto unit = [&out](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (char32_t c : to_u32(utf8)) {
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  unit(0);
  return out;
}

std::string decode_text(TextEncoding encoding, std::string_view bytes) {
  if (encoding == TextEncoding::utf8) return drop_invalid_utf8(bytes.substr(0, bytes.find('\0')));
  std::u32string out;
  auto unit = [&bytes](std::size_t i) -> char32_t {
    return static_cast<unsigned char>(bytes[i]) |
           (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = unit(i);
    if (u == 0) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) < 0xE000) {
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
      i += 2;
    } else if (u < 0xD800 || u >= 0xE000) {
      out.push_back(u);
    }
  }
  return to_utf8(out);
}

}  // namespace kivo::platform
