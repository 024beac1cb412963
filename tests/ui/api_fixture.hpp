// The bridge on a temporary user folder, the fake platform and a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/time.hpp"
#include "platform/fake/fake_platform.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "ui/api.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::giao_dien::test {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Sets one environment variable for the life of the object.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    // Copied at once, since the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    // An absent old_ means the variable was not set, which differs from set but empty, so it is
    // unset again.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept: the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    ngon_ngu::quen_bang();
    platform::use(&nen);
    fs::create_directories(tm.data);
    tm.nha_co("cau-hinh.json", "{}");
    fs::create_directories(tm.goc / "ui" / "lang");
    write_file_atomic(tm.goc / "ui" / "lang" / "en.json",
                      R"({"lang.name": "English", "key.ctrl_win": "Ctrl + Win", "key.right_alt": "Right Alt",
                          "key.f8": "F8", "key.ctrl_shift_space": "Ctrl + Shift + Space",
                          "style.chat": "Chat", "style.chat_d": "Chat d", "style.chat_ex": "Chat ex",
                          "style.formal": "Formal", "style.code": "Code", "style.other": "Other",
                          "hello": "Hello {app}"})");
    // Far fewer keys than the English table, so tests can ask for one that exists only there.
    write_file_atomic(tm.goc / "ui" / "lang" / "vi.json", R"({"lang.name": "Tiếng Việt", "key.f8": "Phím F8"})");
    bay_gio = Clock::now();
  }
  ~ApiTest() override {
    // The bridge goes first, as it was given a pointer to nen and callbacks that use this fixture;
    // only then is the fake platform withdrawn.
    api.reset();
    platform::use(nullptr);
    ngon_ngu::quen_bang();
  }

  Api& cau() {
    // Built on the first call, so a test can prepare files beforehand. The callbacks read the
    // fixture's fields when they run, so later changes to trang_thai, bay_gio, hop_chon or hop_loi
    // count as well.
    if (!api) {
      PhuTro p;
      p.nen = &nen;
      p.chon_thu_muc = [this] {
        if (hop_loi) throw std::runtime_error("no dialog");
        return hop_chon;
      };
      p.mo_tep = [this](const fs::path& path) { da_mo.push_back(path); };
      p.trang_thai = [this] { return trang_thai; };
      p.bay_gio = [this] { return bay_gio; };
      p.muc_tu_bat = platform::AutostartEntry{"/opt/kivo/kivo", {"--nen"}, "/opt/kivo"};
      api.emplace(std::move(p));
    }
    return *api;
  }
  Json goi(std::string_view ten, Json doi_so = Json::array()) { return cau().goi(ten, doi_so); }

  Json ch() { return noi_luu::doc_cau_hinh(); }
  std::string nha(std::string_view ten) { return read_file_or_empty(tm.nha / ten); }
  // Appends history records (one JSON object a line).
  void lich_su_co(const std::vector<Json>& ban_ghi) {
    std::string bytes = read_file_or_empty(tm.data / "lich-su.jsonl");
    // The whole file is rewritten with the new lines after the old ones, each ending in CR LF.
    for (const Json& r : ban_ghi) bytes += json::dump(r) + "\r\n";
    write_file_atomic(tm.data / "lich-su.jsonl", bytes);
  }
  // Puts the clock at noon today, so that a few hours either way stay on the same date.
  void trua() {
    std::time_t tt = Clock::to_time_t(Clock::now());
    std::tm t{};
    localtime_r(&tt, &t);
    t.tm_hour = 12, t.tm_min = t.tm_sec = 0;
    // Lets mktime work out daylight saving for noon itself; the flag from the current hour could
    // be wrong on a day the clocks change.
    t.tm_isdst = -1;
    bay_gio = Clock::from_time_t(std::mktime(&t));
  }
  // The local time `giay` seconds before the test's now.
  std::string luc_truoc(double giay) {
    // Fractions count (0.5 is half a second), and a negative number gives a time after now.
    return iso_time(bay_gio - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(giay)));
  }

  // Declared first, so the locale is set before the other members are built and restored after
  // they are gone.
  Env locale{"LC_ALL", "en_US.UTF-8"};
  kivo::test::ThuMucTam tm;
  platform::FakePlatform nen;
  Clock::time_point bay_gio;
  std::string trang_thai = "ready";
  std::vector<std::string> hop_chon;
  bool hop_loi = false;
  std::vector<fs::path> da_mo;
  std::optional<Api> api;
};

}  // namespace kivo::giao_dien::test
