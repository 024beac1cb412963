// The operating-system facilities of one session, and the one place that picks the back
// end that provides them (X11 on Linux today; in-memory fakes in tests).
//
// The system's own code reaches the facilities through current(), so that it runs
// unchanged on every back end. Facilities are made on first use and live as long as the
// platform object.
#pragma once

#include <memory>
#include <stdexcept>

#include "platform/clipboard.hpp"
#include "platform/desktop.hpp"
#include "platform/keyboard_watch.hpp"
#include "platform/keys.hpp"

namespace kivo::platform {

// The facility's system is not there (no display to connect to, say).
struct PlatformUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Each throws PlatformUnavailable when its facility cannot be had.
  virtual Clipboard& clipboard() = 0;
  virtual KeySender& keys() = 0;
  virtual KeyboardWatch& keyboard() = 0;
  virtual Desktop& desktop() = 0;
};

// The back end for this machine: X11 when a display can be reached (DISPLAY, or the
// display named here). Throws PlatformUnavailable when there is none.
std::unique_ptr<Platform> make_platform(const char* display = nullptr);

// The session's platform: the one set with use(), else one made by make_platform() on
// first call and kept for the life of the process.
Platform& current();
// Makes `platform` the session's platform (tests put fakes in); nullptr goes back to the
// machine's own. The caller keeps it alive while it is in use.
void use(Platform* platform);

}  // namespace kivo::platform
