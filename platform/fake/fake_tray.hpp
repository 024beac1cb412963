// A tray with no screen: the icon is kept, the menu is "built" into labels the test can
// read, and a test clicks an item by its label.
#pragma once

#include <mutex>
#include <optional>

#include "platform/tray.hpp"

namespace kivo::platform {

class FakeTray : public Tray {
 public:
  // One built menu entry as a user would see it.
  struct Shown {
    std::string label;
    bool checked = false;
    bool separator = false;
    bool operator==(const Shown&) const = default;
  };

  void show(TrayIcon i) override {
    std::lock_guard lock(mutex_);
    icon = std::move(i);
    build();
  }
  void set_title(std::string title) override {
    std::lock_guard lock(mutex_);
    if (icon) icon->title = std::move(title);
  }
  void rebuild() override {
    std::lock_guard lock(mutex_);
    if (icon) build();
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    icon.reset();
    menu.clear();
  }

  std::string title() {
    std::lock_guard lock(mutex_);
    return icon ? icon->title : std::string();
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return menu;
  }
  // Runs the action of the first visible item with this label (on the caller's thread,
  // standing in for the tray's); false when there is none.
  bool click(const std::string& label) {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      if (!icon) return false;
      for (const TrayItem& item : icon->menu)
        if (!item.separator && (!item.visible || item.visible()) && item.label && item.label() == label) {
          action = item.action;
          break;
        }
    }
    if (!action) return false;
    action();
    return true;
  }

  std::optional<TrayIcon> icon;
  std::vector<Shown> menu;
  int builds = 0;

 private:
  void build() {
    ++builds;
    menu.clear();
    for (const TrayItem& item : icon->menu) {
      if (item.separator) {
        menu.push_back({"", false, true});
        continue;
      }
      if (item.visible && !item.visible()) continue;
      menu.push_back({item.label ? item.label() : std::string(), item.checked && item.checked(), false});
    }
  }
  std::mutex mutex_;
};

}  // namespace kivo::platform
