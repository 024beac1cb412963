#include "platform/linux/x11_keyboard_watch.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "common/text.hpp"
#include "platform/linux/own_keys.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_keymap.hpp"
#include "platform/platform.hpp"

namespace kivo::platform::x11 {
namespace {

class X11KeyboardWatch final : public KeyboardWatch {
 public:
  explicit X11KeyboardWatch(const std::string& display);
  ~X11KeyboardWatch() override;

  void hook(Hook handler) override {
    dispatch_.hook(std::move(handler));
    start();
  }
  void on_press(std::string_view key, Action action) override {
    dispatch_.on_press(key, std::move(action));
    start();
  }
  void add_hotkey(std::string_view chord, Action action) override {
    dispatch_.add_hotkey(chord, std::move(action));
    start();
  }
  void remove_all() override { dispatch_.remove_all(); }

 private:
  void start();
  void loop();
  void find_xtest_devices();
  void raw_key(const XIRawEvent& raw, bool down);

  Connection x_;
  int xi_opcode_ = 0;
  KeyDispatch dispatch_;
  std::set<int> xtest_devices_;
  std::once_flag started_;
  std::thread thread_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
};

X11KeyboardWatch::X11KeyboardWatch(const std::string& display) : x_(display) {
  int event = 0, error = 0;
  if (!XQueryExtension(x_, "XInputExtension", &xi_opcode_, &event, &error))
    throw PlatformUnavailable("màn hình X không có XInput");
  int major = 2, minor = 2;
  if (XIQueryVersion(x_, &major, &minor) != Success)
    throw PlatformUnavailable("màn hình X không có XInput 2");
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

X11KeyboardWatch::~X11KeyboardWatch() {
  stop_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wake_fd_);
}

void X11KeyboardWatch::start() {
  std::call_once(started_, [this] {
    // Raw events of the master keyboards: every key once, whoever has the focus, and
    // nothing grabbed, so nothing is taken from the application.
    unsigned char keys[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(keys, XI_RawKeyPress);
    XISetMask(keys, XI_RawKeyRelease);
    unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy, XI_HierarchyChanged);
    XIEventMask masks[2] = {{XIAllMasterDevices, sizeof keys, keys},
                            {XIAllDevices, sizeof hierarchy, hierarchy}};
    XISelectEvents(x_, x_.root(), masks, 2);
    find_xtest_devices();
    // Loads the keyboard description now rather than at the first key.
    XkbKeycodeToKeysym(x_, 38, 0, 0);
    XSync(x_, False);
    thread_ = std::thread([this] { loop(); });
  });
}

void X11KeyboardWatch::find_xtest_devices() {
  xtest_devices_.clear();
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(x_, XIAllDevices, &count);
  for (int i = 0; i < count; ++i)
    if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST"))
      xtest_devices_.insert(devices[i].deviceid);
  if (devices) XIFreeDeviceInfo(devices);
}

void X11KeyboardWatch::loop() {
  while (!stop_ && !x_.lost()) {
    while (!x_.lost() && XPending(x_)) {
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
        continue;
      }
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ ||
          !XGetEventData(x_, cookie))
        continue;
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease)
        raw_key(*static_cast<XIRawEvent*>(cookie->data), cookie->evtype == XI_RawKeyPress);
      else if (cookie->evtype == XI_HierarchyChanged)
        find_xtest_devices();
      XFreeEventData(x_, cookie);
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {x_.fd(), POLLIN, 0}};
    poll(fds, 2, -1);
  }
}

void X11KeyboardWatch::raw_key(const XIRawEvent& raw, bool down) {
  const int keycode = raw.detail;
  const bool own =
      xtest_devices_.contains(raw.sourceid) && OwnKeys::process().claim(keycode, down);
  const KeySym keysym = XkbKeycodeToKeysym(x_, static_cast<KeyCode>(keycode), 0, 0);
  KeyEvent event;
  event.down = down;
  event.vk = key_of(keysym);
  if (event.vk) {
    event.name = key_name(event.vk);
  } else if (char32_t c = keysym_char(keysym)) {
    event.name = to_lower(to_utf8(c));
  } else {
    event.name = "unknown";
  }
  // X key codes are the kernel's scan codes plus 8.
  event.scan_code = own ? -1 : (keycode > 8 ? keycode - 8 : keycode);
  dispatch_.deliver(event);
}

}  // namespace

std::unique_ptr<KeyboardWatch> make_keyboard_watch(const std::string& display) {
  return std::make_unique<X11KeyboardWatch>(display);
}

}  // namespace kivo::platform::x11
