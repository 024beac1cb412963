// The message boxes of the Linux back end on a real X server (Xvfb with jwm): each box
// appears with its caption, above other windows, answers as its buttons say, and is gone
// once answered.
// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <functional>
#include <future>
#include <thread>

#include "platform/platform.hpp"
#include "tests/support/x_session.hpp"

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;

class TkBox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = new test::XSession(); }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  TkBox() : x_(XOpenDisplay(session->display().c_str())) {}
  ~TkBox() override { XCloseDisplay(x_); }

  std::string property(Window w, const char* name, Atom type) {
    Atom actual;
    int format;
    unsigned long n, rest;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(x_, w, XInternAtom(x_, name, False), 0, 1024, False, type, &actual, &format, &n, &rest,
                           &data) == Success &&
        data) {
      if (format == 8) out.assign(reinterpret_cast<char*>(data), n);
      if (format == 32)
        for (unsigned long i = 0; i < n; ++i) out += std::to_string(reinterpret_cast<long*>(data)[i]) + " ";
      XFree(data);
    }
    return out;
  }
  // The client window whose _NET_WM_NAME is `title`, anywhere below `w` (the window
  // manager puts a frame around it); 0 when there is none.
  Window find(Window w, const std::string& title) {
    if (property(w, "_NET_WM_NAME", XInternAtom(x_, "UTF8_STRING", False)) == title) return w;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(x_, w, &root, &parent, &children, &n)) {
      for (unsigned int i = 0; i < n && !found; ++i) found = find(children[i], title);
      if (children) XFree(children);
    }
    return found;
  }
  // A window may go while it is looked at (a box closing, the window manager's frames):
  // the error that gives is no reason to end the test. Xlib's default handler would.
  struct IgnoreXErrors {
    IgnoreXErrors(Display* d) : d_(d), old_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
    ~IgnoreXErrors() {
      XSync(d_, False);
      XSetErrorHandler(old_);
    }
    Display* d_;
    XErrorHandler old_;
  };
  Window wait_for(const std::string& title, bool there) {
    Window w = 0;
    for (int i = 0; i < 1500; ++i) {  // 30 s
      const IgnoreXErrors quiet(x_);
      w = find(DefaultRootWindow(x_), title);
      if ((w != 0) == there) return w;
      std::this_thread::sleep_for(20ms);
    }
    return w;
  }
  bool wait_above(Window w) {
    const std::string above = std::to_string(XInternAtom(x_, "_NET_WM_STATE_ABOVE", False)) + " ";
    for (int i = 0; i < 1500; ++i) {
      const IgnoreXErrors quiet(x_);
      if (property(w, "_NET_WM_STATE", XA_ATOM).find(above) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // As the window manager's close button does.
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, w, False, NoEventMask, &e);
    XFlush(x_);
  }

  // Return on the focused box, as the user presses it. The window manager is asked to
  // focus it: the box may be gone by the time the request arrives (it answered the
  // previous press), and a focus set on a window that is no longer there is an X error
  // that ends the test process.
  void press_return(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the user's own wish
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    const KeyCode key = XKeysymToKeycode(x_, XK_Return);
    XTestFakeKeyEvent(x_, key, True, CurrentTime);
    XTestFakeKeyEvent(x_, key, False, CurrentTime);
    XFlush(x_);
  }

  static test::XSession* session;
  Display* x_;
};
test::XSession* TkBox::session = nullptr;

TEST_F(TkBox, EachBoxAppearsAboveOthersAndAClosedOneIsNotAYes) {
  auto platform = make_platform(session->display().c_str());
  Dialogs& dialogs = platform->dialogs();
  struct Case {
    const char* title;
    std::function<bool(const char*)> show;
  };
  const Case cases[] = {
      {"KiVo – thông báo", [&](const char* t) { return dialogs.inform(t, "Đã xong."), false; }},
      {"KiVo – hỏi", [&](const char* t) { return dialogs.ask_yes_no(t, "Xoá lịch sử?"); }},
      {"KiVo – cảnh báo", [&](const char* t) { return dialogs.warn_ok_cancel(t, "Tải 3 GB?"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::future<bool> answer = std::async(std::launch::async, c.show, c.title);
    const Window w = wait_for(c.title, true);
    ASSERT_NE(w, 0u) << "no box appeared";
    EXPECT_TRUE(wait_above(w));
    close(w);
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(wait_for(c.title, false), 0u) << "the box stayed";
  }
}

TEST_F(TkBox, ReturnChoosesYesAndOk) {
  auto platform = make_platform(session->display().c_str());
  Dialogs& dialogs = platform->dialogs();
  const std::function<bool(const char*)> cases[] = {
      [&](const char* t) { return dialogs.ask_yes_no(t, "Xoá lịch sử?"); },
      [&](const char* t) { return dialogs.warn_ok_cancel(t, "Tải 3 GB?"); },
  };
  for (const auto& show : cases) {
    std::future<bool> answer = std::async(std::launch::async, show, "KiVo – trả lời");
    const Window w = wait_for("KiVo – trả lời", true);
    ASSERT_NE(w, 0u) << "no box appeared";
    // Until the box has the focus, a key may go elsewhere: press again until it answers.
    std::future_status s = std::future_status::timeout;
    for (int i = 0; i < 60 && s != std::future_status::ready; ++i) {
      press_return(w);
      s = answer.wait_for(500ms);
    }
    ASSERT_EQ(s, std::future_status::ready);
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(wait_for("KiVo – trả lời", false), 0u);
  }
}

TEST_F(TkBox, NoDisplayToReachMeansNoBox) {
  auto platform = make_platform();
  const char* kept = std::getenv("DISPLAY");
  const std::string old = kept ? kept : "";
  ::setenv("DISPLAY", ":9999", 1);  // no server there
  EXPECT_THROW(platform->dialogs().inform("KiVo", "?"), PlatformUnavailable);
  ::setenv("DISPLAY", old.c_str(), 1);
}

}  // namespace
}  // namespace kivo::platform
