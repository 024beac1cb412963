#include "platform/linux/xdg_autostart.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/files.hpp"
#include "common/os.hpp"

namespace kivo::platform::linux_os {

namespace fs = std::filesystem;

namespace {

// The escapes of a string value of a desktop entry; they apply to the Exec line after
// its arguments were quoted, so a backslash inside quotes ends up written four times.
std::string escape_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(fs::path file) : file_(std::move(file)) {}

  bool exists() override {
    std::error_code ec;
    return fs::exists(fs::symlink_status(file_, ec));
  }

  void write(const AutostartEntry& entry) override {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    if (ec) throw FileError("cannot create folder " + file_.parent_path().string() + ": " + ec.message(), ec.value());
    write_file_atomic(file_, desktop_entry(entry));
  }

  void remove() override {
    std::error_code ec;
    fs::remove(file_, ec);
    if (ec) throw FileError("cannot remove " + file_.string() + ": " + ec.message(), ec.value());
  }

 private:
  fs::path file_;
};

}  // namespace

std::unique_ptr<Autostart> make_autostart(fs::path file) { return std::make_unique<XdgAutostart>(std::move(file)); }

fs::path autostart_file() {
  fs::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) config = xdg;
  else config = os::home_folder() / ".config";
  return config / "autostart" / "kivo.desktop";
}

std::string exec_argument(std::string_view argument) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  if (argument.empty() || argument.find_first_of(reserved) != std::string_view::npos) {
    out += '"';
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c == '%' ? std::string("%%") : std::string(1, c);
    }
    out += '"';
    return out;
  }
  for (char c : argument) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

std::string desktop_entry(const AutostartEntry& entry) {
  // The format gives no way to write one: a quoted "=" in the program is still refused.
  if (entry.program.string().find('=') != std::string::npos)
    throw std::invalid_argument("no desktop entry can start a program whose path holds \"=\": " +
                                entry.program.string());
  std::string exec = exec_argument(entry.program.string());
  for (const std::string& a : entry.arguments) exec += " " + exec_argument(a);
  // Plain LF line ends: the desktop reads this file, and the format knows no other.
  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=KiVo\n";
  out += "Exec=" + escape_value(exec) + "\n";
  if (!entry.folder.empty()) out += "Path=" + escape_value(entry.folder.string()) + "\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

}  // namespace kivo::platform::linux_os
