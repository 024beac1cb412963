// Machine figures set by the test; the defaults are an ordinary machine (16 GiB, four
// cores, English, plenty of disk).
#pragma once

#include "common/files.hpp"
#include "platform/system_figures.hpp"

namespace kivo::platform {

class FakeSystemFigures : public SystemFigures {
 public:
  std::optional<std::uint64_t> total_memory() override { return memory; }
  std::optional<int> physical_cores() override { return cores; }
  std::string display_language() override { return language; }
  std::int64_t free_disk(const std::filesystem::path& folder) override {
    if (!free_bytes) throw FileError("cannot read the free space of " + folder.string());
    return *free_bytes;
  }

  std::optional<std::uint64_t> memory = std::uint64_t(16) << 30;
  std::optional<int> cores = 4;
  std::string language = "en";
  std::optional<std::int64_t> free_bytes = std::int64_t(100) << 30;
};

}  // namespace kivo::platform
