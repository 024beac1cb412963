#include "platform/linux/x11_desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/linux/input_method.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/platform.hpp"

namespace kivo::platform::x11 {
namespace {

namespace fs = std::filesystem;

// A script started by its "#!" line runs as its interpreter: Terminator and Guake run as
// python3.11. The kernel names such a process after the script, and hands the script's
// path to the interpreter as its first argument behind the interpreter's own path, so
// the script is the program the user started. A program merely given a file to run
// (`python3 tool.py`) keeps the interpreter's name, and so does one that renamed itself.
std::optional<std::string> script_run_by(const std::string& proc, const std::string& image) {
  try {
    const std::string comm(trim(read_file(proc + "/comm")));
    // The kernel keeps at most 15 bytes of the name.
    const std::string program = fs::path(image).filename().string();
    if (comm.empty() || comm == program.substr(0, 15)) return std::nullopt;
    // The arguments, each ended by a NUL: the interpreter's path, the one option that a
    // "#!" line may carry, the script's path.
    const std::string cmdline = read_file(proc + "/cmdline");
    std::vector<std::string> args;
    for (std::size_t at = 0; args.size() < 3;) {
      const std::size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) break;
      args.push_back(cmdline.substr(at, end - at));
      at = end + 1;
    }
    if (args.size() < 2) return std::nullopt;
    std::error_code error;
    if (fs::weakly_canonical(args[0], error) != fs::path(image) || error) return std::nullopt;
    for (std::size_t i = 1; i < args.size(); ++i) {
      fs::path script = args[i];
      if (!script.filename().string().starts_with(comm)) continue;
      if (script.is_relative()) script = fs::read_symlink(proc + "/cwd", error) / script;
      if (error) return std::nullopt;
      return script.lexically_normal().string();
    }
    return std::nullopt;
  } catch (const FileError&) {
    return std::nullopt;
  }
}

class X11Desktop final : public Desktop {
 public:
  explicit X11Desktop(const std::string& display);

  WindowId foreground_window() override;
  std::uint32_t window_process(WindowId window) override;
  std::string window_title(WindowId window) override;
  std::optional<std::string> process_image(std::uint32_t pid) override;
  std::string program_suffix() override { return ""; }
  std::uint32_t own_process() override { return static_cast<std::uint32_t>(getpid()); }
  // X11 keeps no user's input from another: XTest reaches root's windows too.
  bool input_barrier() override { return false; }
  std::optional<bool> process_elevated(std::uint32_t pid) override;
  bool composes_letters(WindowId window) override {
    return process_composes_letters(window_process(window));
  }

 private:
  std::optional<std::string> text_property(Window window, Atom property, Atom type);

  Connection x_;
  std::mutex mutex_;
  Atom NET_ACTIVE_WINDOW_, NET_WM_NAME_, NET_WM_PID_, UTF8_STRING_;
  bool xres_ = false;
};

X11Desktop::X11Desktop(const std::string& display) : x_(display) {
  NET_ACTIVE_WINDOW_ = x_.atom("_NET_ACTIVE_WINDOW");
  NET_WM_NAME_ = x_.atom("_NET_WM_NAME");
  NET_WM_PID_ = x_.atom("_NET_WM_PID");
  UTF8_STRING_ = x_.atom("UTF8_STRING");
  int event = 0, error = 0;
  xres_ = XResQueryExtension(x_, &event, &error);
}

std::optional<std::string> X11Desktop::text_property(Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(x_, window, property, 0, 4096, False, type, &actual, &format,
                                    &count, &after, &data);
  std::optional<std::string> out;
  if (rc == Success && actual == type && format == 8 && data)
    out = std::string(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return out;
}

WindowId X11Desktop::foreground_window() {
  std::lock_guard lock(mutex_);
  if (x_.lost()) return 0;
  if (Window client = x_.focused_client()) return client;
  // The focus sits on the root or a frame: the window manager's word for it.
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window active = None;
  if (XGetWindowProperty(x_, x_.root(), NET_ACTIVE_WINDOW_, 0, 1, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) == Success &&
      type == XA_WINDOW && format == 32 && count == 1)
    active = static_cast<Window>(*reinterpret_cast<const long*>(data));
  if (data) XFree(data);
  return active == None ? 0 : x_.client_of(active);
}

std::uint32_t X11Desktop::window_process(WindowId window) {
  std::lock_guard lock(mutex_);
  if (x_.lost() || window == 0) return 0;
  // The server knows the process of every local client; _NET_WM_PID is only what the
  // client claims, and Tk does not set it.
  if (xres_) {
    XResClientIdSpec spec{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    std::uint32_t pid = 0;
    if (XResQueryClientIds(x_, 1, &spec, &count, &values) == Success) {
      for (long i = 0; i < count && pid == 0; ++i) {
        const pid_t p = XResGetClientPid(&values[i]);
        if (p > 0) pid = static_cast<std::uint32_t>(p);
      }
      XResClientIdsDestroy(count, values);
    }
    if (pid) return pid;
  }
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::uint32_t pid = 0;
  if (XGetWindowProperty(x_, static_cast<Window>(window), NET_WM_PID_, 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 1)
    pid = static_cast<std::uint32_t>(*reinterpret_cast<const long*>(data));
  if (data) XFree(data);
  return pid;
}

std::string X11Desktop::window_title(WindowId window) {
  std::lock_guard lock(mutex_);
  if (x_.lost() || window == 0) return {};
  const Window w = static_cast<Window>(window);
  if (auto title = text_property(w, NET_WM_NAME_, UTF8_STRING_)) return drop_invalid_utf8(*title);
  XTextProperty property{};
  std::string out;
  if (XGetWMName(x_, w, &property) && property.value) {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(x_, &property, &list, &count) >= Success && list) {
      if (count > 0 && list[0]) out = list[0];
      XFreeStringList(list);
    }
    XFree(property.value);
  }
  return drop_invalid_utf8(out);
}

std::optional<std::string> X11Desktop::process_image(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  char path[PATH_MAX];
  const ssize_t n = readlink((proc + "/exe").c_str(), path, sizeof path - 1);
  if (n > 0) {
    std::string image(path, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";  // the program was replaced on disk
    if (image.ends_with(deleted)) image.resize(image.size() - deleted.size());
    if (auto script = script_run_by(proc, image)) return script;
    return image;
  }
  // Another user's process (root's, say) keeps its exe link from us; its name is public.
  try {
    std::string comm = std::string(trim(read_file(proc + "/comm")));
    if (!comm.empty()) return comm;
  } catch (const FileError&) {
  }
  return std::nullopt;
}

std::optional<bool> X11Desktop::process_elevated(std::uint32_t pid) {
  // The nearest thing to elevation here: the process runs as root.
  try {
    for (const std::string& line :
         split_lines(read_file("/proc/" + std::to_string(pid) + "/status"))) {
      if (!line.starts_with("Uid:")) continue;
      unsigned real = 0, effective = 0;
      if (std::sscanf(line.c_str() + 4, "%u %u", &real, &effective) == 2) return effective == 0;
    }
  } catch (const FileError&) {
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Desktop> make_desktop(const std::string& display) {
  return std::make_unique<X11Desktop>(display);
}

}  // namespace kivo::platform::x11
