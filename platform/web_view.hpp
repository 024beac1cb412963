// A window that shows one local web page, with a channel each way to the page's script:
// the script posts messages (the calls of the page), the program evaluates script in the
// page (how results go back).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kivo::platform {

struct WebWindow {
  std::string title;
  std::filesystem::path page;  // a local HTML file
  std::string fragment;        // appended to the page's address after "#"; empty: none
  int width = 1080, height = 720;
  int min_width = 900, min_height = 600;
  std::string background = "#FFFFFF";  // while the page loads
  std::filesystem::path storage;       // where the page's own stored data persists
  std::filesystem::path icon;          // the window's icon; empty: the default
  // Script run in the page before the page's own scripts, at every load (how the program
  // offers the page its objects).
  std::string start_script;
};

class WebView {
 public:
  // Called on the window's thread with each message the page's script posts through the
  // handler named at run() (on WebKitGTK `window.webkit.messageHandlers.<name>
  // .postMessage(text)`); it must not block that thread for long.
  using MessageHandler = std::function<void(std::string message)>;

  virtual ~WebView() = default;
  // Opens the window and runs it on the calling thread, which becomes the window's
  // thread; returns when the user has closed it or close() was called. Throws
  // PlatformUnavailable when the web view cannot be had (no display, no engine).
  virtual void run(const WebWindow& window, std::string_view handler, MessageHandler on_message) = 0;
  // Runs `script` in the page, on the window's thread; callable from any thread while
  // run() runs (the page gets results this way). Does nothing when no window is open.
  virtual void evaluate(std::string script) = 0;
  // Ends run() from any thread.
  virtual void close() = 0;

  // Runs `body` in the page as the body of an async function and hands `done` its
  // outcome: true and the JSON text of what it returned (awaited), or false and the
  // error's text. `done` is called once, on the window's thread; without a window, at once
  // with false. Callable from any thread while run() runs. (Tools and tests drive the page
  // with it; a back end without it reports so.)
  virtual void evaluate_for(std::string body, std::function<void(bool ok, std::string result)> done) {
    (void)body;
    done(false, "this web view cannot return results");
  }

  // Lets the user choose a folder in a dialog above the window, and waits for the choice:
  // the folder, or empty when cancelled or impossible. Called from another thread than
  // the window's, while run() runs.
  virtual std::filesystem::path choose_folder(std::string_view title) {
    (void)title;
    return {};
  }
};

}  // namespace kivo::platform
