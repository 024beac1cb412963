// The icon in the desktop's notification area, with its tooltip title and its menu.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kivo::platform {

// A picture of width × height pixels, 8-bit red, green, blue and alpha each, row by row.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// One menu entry. Labels, check marks and visibility are functions, evaluated each time
// the menu is built, so that a rebuild shows what is true then. A separator has nothing
// else set.
struct TrayItem {
  std::function<std::string()> label;
  std::function<void()> action;
  bool is_default = false;              // run by a click on the icon itself
  std::function<bool()> checked;        // empty: no check mark
  std::function<bool()> visible;        // empty: always shown
  bool separator = false;
};

struct TrayIcon {
  std::string id;     // the icon's name for the desktop ("KiVo")
  TrayImage image;
  std::string title;  // the tooltip
  std::vector<TrayItem> menu;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows the icon; it runs on a thread of the facility's own, where the items' actions
  // and label, check and visibility functions are called. One icon at a time: a second
  // show() replaces the first. Throws PlatformUnavailable when there is no notification
  // area to show it in.
  virtual void show(TrayIcon icon) = 0;
  // Both callable from any thread; they do nothing while no icon is shown.
  virtual void set_title(std::string title) = 0;
  // Builds the menu again from the items' functions.
  virtual void rebuild() = 0;
  // Takes the icon away; returns when its thread has ended. From inside an action (quit,
  // say) it returns at once, and the icon goes when the action is done.
  virtual void stop() = 0;
};

// The picture in an image file (PNG), scaled to width × height. Throws std::runtime_error
// when the file cannot be read as a picture.
TrayImage read_image(const std::filesystem::path& file, int width, int height);

}  // namespace kivo::platform
