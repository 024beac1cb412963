// The listener as the background services see it, in memory: settings a test sets, and
// a record of what the services asked of it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/bao_loi.hpp"
#include "services/cap_nhat.hpp"

namespace kivo::test {

class FakeListener : public cap_nhat::Listener, public bao_loi::Listener {
 public:
  json::Json ch() const override {
    std::lock_guard lock(mutex_);
    return ch_;
  }
  void set(const std::string& key, json::Json value) {
    std::lock_guard lock(mutex_);
    ch_[key] = std::move(value);
  }

  // cap_nhat::Listener
  void dat_co_cap_nhat(cap_nhat::CapNhat found) override {
    std::lock_guard lock(mutex_);
    co_cap_nhat = std::move(found);
  }
  void bao(std::string chu, double giay) override {
    std::lock_guard lock(mutex_);
    notices.emplace_back(std::move(chu), giay);
  }
  void cap_nhat_tray() override {
    std::lock_guard lock(mutex_);
    ++tray_refreshes;
  }

  // bao_loi::Listener
  void dat_ch(json::Json ch) override {
    std::lock_guard lock(mutex_);
    ch_ = std::move(ch);
  }
  std::string thiet_bi() const override { return device; }
  bool hoi_co_khong(const std::string& tieu_de, const std::string& chu) override {
    std::lock_guard lock(mutex_);
    questions.emplace_back(tieu_de, chu);
    return answer;
  }

  std::optional<cap_nhat::CapNhat> co_cap_nhat;
  std::vector<std::pair<std::string, double>> notices;
  int tray_refreshes = 0;
  std::string device = "CPU";
  bool answer = false;
  std::vector<std::pair<std::string, std::string>> questions;

 private:
  mutable std::mutex mutex_;
  json::Json ch_ = json::Json::object();
};

}  // namespace kivo::test
