#include "platform/linux/linux_system_figures.hpp"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "common/files.hpp"
#include "common/text.hpp"

namespace kivo::platform::linux_os {

namespace fs = std::filesystem;

int count_physical_cores(std::string_view cpuinfo) {
  std::set<std::pair<std::string, std::string>> pairs;
  std::string physical, core;
  bool has_physical = false, has_core = false;
  auto end_block = [&] {
    if (has_physical && has_core) pairs.emplace(physical, core);
    has_physical = has_core = false;
  };
  for (const std::string& line : split_lines(cpuinfo)) {
    if (trim(line).empty()) {
      end_block();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = trim(std::string_view(line).substr(0, colon));
    const std::string value(trim(std::string_view(line).substr(colon + 1)));
    if (name == "physical id") physical = value, has_physical = true;
    if (name == "core id") core = value, has_core = true;
  }
  end_block();
  return int(pairs.size());
}

std::string locale_language(std::string_view locale) {
  const std::string code = to_lower(locale.substr(0, locale.find_first_of("_.@")));
  if (code.empty() || code == "c" || code == "posix") return "en";
  return code;
}

namespace {

class LinuxSystemFigures final : public SystemFigures {
 public:
  std::optional<std::uint64_t> total_memory() override {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0 || si.totalram == 0) return std::nullopt;
    return std::uint64_t(si.totalram) * std::uint64_t(si.mem_unit);
  }

  std::optional<int> physical_cores() override {
    try {
      if (const int n = count_physical_cores(read_file("/proc/cpuinfo")); n > 0) return n;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  std::string display_language() override {
    // The first of these that is set names the language of messages, as for every
    // program of the session.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
      if (const char* value = std::getenv(var); value && *value) return locale_language(value);
    return "en";
  }

  std::int64_t free_disk(const fs::path& folder) override {
    struct statvfs s {};
    if (::statvfs(folder.c_str(), &s) != 0) {
      const int e = errno;
      throw FileError("cannot read the free space of " + folder.string() + ": " + std::strerror(e), e);
    }
    return std::int64_t(s.f_bavail) * std::int64_t(s.f_frsize);
  }
};

}  // namespace

std::unique_ptr<SystemFigures> make_system_figures() { return std::make_unique<LinuxSystemFigures>(); }

}  // namespace kivo::platform::linux_os
