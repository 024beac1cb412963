// TEST FIXTURE. A stand-in for the settings window's bridge: a dispatcher that answers
// every operation the page may call, with the shapes the real bridge returns, from data
// held in memory (a week of dictation, a dictionary, shortcuts, settings, AI spending, a
// model download that moves on as it is polled). It lets the window and its page be
// driven without the user's files. Never part of the program.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kivo::test {

class CauThu {
 public:
  CauThu();
  // The bridge's entry: as Api::goi.
  json::Json goi(std::string_view ten, const json::Json& doi_so);
  // The offered names, in the bridge's order.
  static const std::vector<std::string>& ten_cac_thao_tac();

  // Makes every later call of `ten` fail as a failing file would (until lanh()).
  void hong(const std::string& ten);
  void lanh(const std::string& ten);
  // Whether the welcome was finished through the bridge.
  bool da_chao();

 private:
  json::Json tu_dien_();
  json::Json chi_phi_();
  json::Json van_phong_();
  json::Json cai_dat_();

  std::mutex mutex_;
  std::set<std::string> hong_;
  json::Json ch_;                    // the settings
  std::vector<std::string> tu_khoa_;  // keywords, oldest first
  std::vector<std::pair<std::string, std::string>> cap_;  // (wrong, right)
  std::vector<std::string> tu_dong_;
  json::Json go_tat_;
  json::Json lich_su_;   // history items, newest first
  json::Json ai_;        // AI calls: {luc, usd}
  std::chrono::steady_clock::time_point bat_dau_tai_{};
  bool dang_tai_ = false;
  bool tu_bat_ = true;
};

}  // namespace kivo::test
