// The readers under fuzzing take paths: each input is written to a file of its own
// temporary folder first.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace kivo::fuzz {

// A folder for this process, made once and removed at exit.
inline const std::filesystem::path& folder() {
  static const struct Folder {
    std::filesystem::path p;
    Folder() {
      p = std::filesystem::temp_directory_path() / ("kivo-fuzz-" + std::to_string(::getpid()));
      std::filesystem::create_directories(p);
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } f;
  return f.p;
}

inline std::filesystem::path write(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path p = folder() / name;
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
  return p;
}

}  // namespace kivo::fuzz
