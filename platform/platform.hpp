// The operating-system facilities of one session, and the one place that picks the back
// end that provides them (Linux with X11 today; in-memory fakes in tests).
//
// The system's own code reaches the facilities through current(), so that it runs
// unchanged on every back end. Facilities are made on first use and live as long as the
// platform object. Each facility's header says on which thread its calls may come and on
// which its callbacks arrive.
#pragma once

#include <memory>
#include <stdexcept>

#include "platform/app_volume.hpp"
#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/desktop.hpp"
#include "platform/dialogs.hpp"
#include "platform/focused_field.hpp"
#include "platform/keyboard_watch.hpp"
#include "platform/keys.hpp"
#include "platform/microphone.hpp"
#include "platform/shell.hpp"
#include "platform/sound_cues.hpp"
#include "platform/system_figures.hpp"
#include "platform/tray.hpp"
#include "platform/web_view.hpp"

namespace kivo::platform {

// The facility's system is not there (no display to connect to, say).
struct PlatformUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Each throws PlatformUnavailable when its facility cannot be had (the focused field:
  // AccessibilityUnavailable). A facility that failed is tried again at the next call.
  virtual Clipboard& clipboard() = 0;
  virtual KeySender& keys() = 0;
  virtual KeyboardWatch& keyboard() = 0;
  virtual Desktop& desktop() = 0;
  virtual FocusedFieldReader& focused_field() = 0;
  virtual Microphone& microphone() = 0;
  virtual SoundCues& sounds() = 0;
  virtual AppVolume& volume() = 0;
  virtual Tray& tray() = 0;
  virtual WebView& web_view() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual Shell& shell() = 0;
  virtual Autostart& autostart() = 0;
  virtual SystemFigures& system() = 0;
};

// The back end for this machine. On Linux the windowing facilities are X11's: on the
// display named here, which must be reachable (else PlatformUnavailable); with none
// named, on DISPLAY as it is at their first use, each throwing PlatformUnavailable when
// there is no display to reach. The other facilities need no display, so file roles can
// ask for the system figures without one; nor do the sound facilities (microphone, sound
// cues, application volume), which talk to the PulseAudio server. This build's Linux back
// end has no web view yet: it throws PlatformUnavailable, saying so.
std::unique_ptr<Platform> make_platform(const char* display = nullptr);

// The session's platform: the one set with use(), else one made by make_platform() on
// first call and kept for the life of the process.
Platform& current();
// Makes `platform` the session's platform (tests put fakes in); nullptr goes back to the
// machine's own. The caller keeps it alive while it is in use.
void use(Platform* platform);

}  // namespace kivo::platform
