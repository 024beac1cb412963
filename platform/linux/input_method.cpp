#include "platform/linux/input_method.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "common/files.hpp"
#include "common/text.hpp"

namespace kivo::platform::x11 {
namespace {

// Which daemon an input-method name stands for.
std::string daemon_family(std::string_view value) {
  const std::string v = to_lower(value);
  if (v.find("ibus") != std::string::npos) return "ibus";
  if (v.find("fcitx") != std::string::npos) return "fcitx";
  return {};
}

std::string family_of_process(const std::string& name) {
  if (name == "ibus-daemon") return "ibus";
  if (name == "fcitx" || name == "fcitx5") return "fcitx";
  return {};
}

// The input-method daemons this user runs; looked up again at most every few seconds.
std::set<std::string> running_daemons() {
  static std::mutex mutex;
  static std::set<std::string> found;
  static std::chrono::steady_clock::time_point when{};
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (when != std::chrono::steady_clock::time_point{} && now - when < std::chrono::seconds(5))
    return found;
  found.clear();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (stat(entry.path().c_str(), &st) != 0 || st.st_uid != getuid()) continue;
    try {
      std::string comm = std::string(trim(read_file(entry.path() / "comm")));
      if (!family_of_process(comm).empty()) found.insert(comm);
    } catch (const FileError&) {
    }
  }
  when = now;
  return found;
}

}  // namespace

bool composes_letters(std::string_view environ, const std::set<std::string>& daemons) {
  std::set<std::string> running;
  for (const std::string& name : daemons)
    if (auto family = family_of_process(name); !family.empty()) running.insert(family);
  std::size_t start = 0;
  while (start < environ.size()) {
    std::size_t end = environ.find('\0', start);
    if (end == std::string_view::npos) end = environ.size();
    std::string_view entry = environ.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    const bool names_method = name == "GTK_IM_MODULE" || name == "QT_IM_MODULE" ||
                              name == "SDL_IM_MODULE" || name == "GLFW_IM_MODULE" ||
                              (name == "XMODIFIERS" && value.find("@im=") != std::string_view::npos);
    if (names_method && running.contains(daemon_family(value))) return true;
  }
  return false;
}

bool process_composes_letters(std::uint32_t pid) {
  if (pid == 0) return false;
  std::string environ;
  try {
    environ = read_file("/proc/" + std::to_string(pid) + "/environ");
  } catch (const FileError&) {
    return false;
  }
  return composes_letters(environ, running_daemons());
}

}  // namespace kivo::platform::x11
