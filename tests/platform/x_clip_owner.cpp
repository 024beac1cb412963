// Another program on the test's X display, written plainly on Xlib so that the clipboard
// code is checked against an owner that is not itself:
//
//   x_clip_owner own [--tell] TARGET=FILE ...
//                                      own CLIPBOARD and serve each target with the bytes
//                                      of FILE ("TARGET:TYPE:32=FILE" for format-32 data,
//                                      FILE of 32-bit values; FILE "-" lists the target but
//                                      never answers it); ends when another program takes
//                                      the clipboard; --tell: "asked TARGET" for each request
//   x_clip_owner silent                own CLIPBOARD and never answer anyone
//   x_clip_owner manager DIR           a clipboard manager: on SAVE_TARGETS it reads
//                                      every target of CLIPBOARD into DIR/<target>, then
//                                      owns CLIPBOARD and serves what it saved
//   x_clip_owner copy-and-exit TEXT    a program of ours: copies TEXT (and it as text/html)
//                                      through the session's platform and returns from
//                                      main, as the program does when it quits
//
// "ready" on standard output once it owns its selection; "saved N" after a hand-over.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_clipboard.hpp"
#include "platform/platform.hpp"

namespace {

struct Target {
  Atom name;
  Atom type;
  int format;
  std::string bytes;
  bool answers;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Display* dpy;
Window window;
Atom CLIPBOARD, TARGETS, TIMESTAMP, MULTIPLE;

Time server_time() {
  XChangeProperty(dpy, window, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent e;
  do XWindowEvent(dpy, window, PropertyChangeMask, &e);
  while (e.type != PropertyNotify);
  return e.xproperty.time;
}

void put(Window requestor, Atom property, const Target& t) {
  if (t.format == 32) {
    std::vector<long> values(t.bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::uint32_t v;
      std::memcpy(&v, t.bytes.data() + 4 * i, 4);
      values[i] = static_cast<long>(v);
    }
    XChangeProperty(dpy, requestor, property, t.type, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(values.data()), static_cast<int>(values.size()));
  } else {
    XChangeProperty(dpy, requestor, property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.bytes.data()),
                    static_cast<int>(t.bytes.size()));
  }
}

// The answer to a request, refused until its property is set.
XEvent notify(const XSelectionRequestEvent& r) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.time = r.time;
  reply.xselection.property = None;
  return reply;
}

bool tell = false;

// Serves `targets` on CLIPBOARD until another program takes it.
int serve(const std::vector<Target>& targets) {
  const Time since = server_time();
  XSetSelectionOwner(dpy, CLIPBOARD, window, since);
  if (XGetSelectionOwner(dpy, CLIPBOARD) != window) return 2;
  std::cout << "ready" << std::endl;
  for (;;) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == SelectionClear) return 0;
    if (e.type != SelectionRequest) continue;
    const XSelectionRequestEvent& r = e.xselectionrequest;
    if (tell) {
      char* name = XGetAtomName(dpy, r.target);
      std::cout << "asked " << (name ? name : "?") << std::endl;
      if (name) XFree(name);
    }
    XEvent reply = notify(r);
    bool answer = true;
    if (r.target == TARGETS) {
      std::vector<long> atoms{static_cast<long>(TARGETS), static_cast<long>(TIMESTAMP)};
      for (const Target& t : targets) atoms.push_back(static_cast<long>(t.name));
      XChangeProperty(dpy, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      reply.xselection.property = r.property;
    } else if (r.target == TIMESTAMP) {
      long t = static_cast<long>(since);
      XChangeProperty(dpy, r.requestor, r.property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      reply.xselection.property = r.property;
    } else {
      for (const Target& t : targets) {
        if (t.name != r.target) continue;
        answer = t.answers;
        if (answer) {
          put(r.requestor, r.property, t);
          reply.xselection.property = r.property;
        }
      }
    }
    if (answer) XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
    XFlush(dpy);
  }
}

int manager(const std::filesystem::path& dir) {
  Atom MANAGER = XInternAtom(dpy, "CLIPBOARD_MANAGER", False);
  Atom SAVE_TARGETS = XInternAtom(dpy, "SAVE_TARGETS", False);
  XSetSelectionOwner(dpy, MANAGER, window, server_time());
  if (XGetSelectionOwner(dpy, MANAGER) != window) return 2;
  std::cout << "ready" << std::endl;
  for (;;) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type != SelectionRequest || e.xselectionrequest.target != SAVE_TARGETS) continue;
    const XSelectionRequestEvent r = e.xselectionrequest;
    // Read what the owner offers, through a reader of its own (another connection).
    auto reader = kivo::platform::x11::make_clipboard(DisplayString(dpy));
    std::vector<Target> saved;
    if (reader->open(std::chrono::milliseconds(500))) {
      for (auto format : reader->formats().value_or(std::vector<kivo::platform::Format>{})) {
        if (!reader->copyable(format)) continue;
        auto bytes = reader->get(format);
        if (!bytes) continue;
        char* name = XGetAtomName(dpy, format);
        std::ofstream(dir / name, std::ios::binary) << *bytes;
        XFree(name);
        saved.push_back({static_cast<Atom>(format), static_cast<Atom>(format), 8, *bytes, true});
      }
      reader->close();
    }
    reader.reset();
    XEvent reply = notify(r);
    reply.xselection.property = r.property;
    XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
    XFlush(dpy);
    std::cout << "saved " << saved.size() << std::endl;
    return serve(saved) == 2 ? 2 : 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::string(argv[1]) == "copy-and-exit" && argc == 3) {
    auto& clip = kivo::platform::current().clipboard();
    if (!clip.open(std::chrono::milliseconds(500))) return 2;
    clip.empty();
    clip.set(clip.text_format(), argv[2]);
    clip.set(clip.register_format("text/html"), std::string("<p>") + argv[2] + "</p>");
    clip.close();
    std::cout << "ready" << std::endl;
    return 0;
  }
  dpy = XOpenDisplay(nullptr);
  if (!dpy) return 2;
  window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, window, PropertyChangeMask);
  CLIPBOARD = XInternAtom(dpy, "CLIPBOARD", False);
  TARGETS = XInternAtom(dpy, "TARGETS", False);
  TIMESTAMP = XInternAtom(dpy, "TIMESTAMP", False);
  MULTIPLE = XInternAtom(dpy, "MULTIPLE", False);
  const std::string mode = argv[1];
  if (mode == "silent") {
    XSetSelectionOwner(dpy, CLIPBOARD, window, server_time());
    XSync(dpy, False);
    std::cout << "ready" << std::endl;
    for (;;) pause();
  }
  if (mode == "manager" && argc == 3) return manager(argv[2]);
  if (mode != "own") return 2;
  std::vector<Target> targets;
  int first = 2;
  if (argc > 2 && std::string(argv[2]) == "--tell") {
    tell = true;
    first = 3;
  }
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    const auto eq = arg.find('=');
    std::string spec = arg.substr(0, eq), file = arg.substr(eq + 1);
    std::string type = spec;
    int format = 8;
    if (auto colon = spec.find(':'); colon != std::string::npos) {
      type = spec.substr(colon + 1, spec.find(':', colon + 1) - colon - 1);
      format = std::stoi(spec.substr(spec.rfind(':') + 1));
      spec = spec.substr(0, colon);
    }
    targets.push_back({XInternAtom(dpy, spec.c_str(), False), XInternAtom(dpy, type.c_str(), False),
                       format, file == "-" ? std::string() : read_all(file), file != "-"});
  }
  return serve(targets);
}
