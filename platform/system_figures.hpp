// Figures of the machine and the user's session that choices depend on: memory and
// processor cores (which model to run), the display language (the first language of the
// texts), free disk space (whether a download fits).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kivo::platform {

class SystemFigures {
 public:
  virtual ~SystemFigures() = default;
  // All callable from any thread; none needs a display.
  // Total physical memory in bytes; absent when the system does not tell.
  virtual std::optional<std::uint64_t> total_memory() = 0;
  // Physical processor cores (not logical processors); absent when they cannot be counted.
  virtual std::optional<int> physical_cores() = 0;
  // The two-letter code of the user's display language, lower-case ("vi"); "en" when it
  // cannot be found out.
  virtual std::string display_language() = 0;
  // The bytes this user may still write on the drive that holds `folder`. Throws
  // FileError when the system cannot tell.
  virtual std::int64_t free_disk(const std::filesystem::path& folder) = 0;
};

}  // namespace kivo::platform
