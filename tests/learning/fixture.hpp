// A user folder, a data folder and a home folder of the test's own, and a clock that
// moves only when a watcher waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "common/json.hpp"
#include "learning/watch_clock.hpp"
#include "storage/noi_luu.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/temp_folder.hpp"

namespace kivo::test {

namespace fs = std::filesystem;

class LearningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<TempFolder>("kivo-learning-");
    root = folder_->path();
    nha = root / "nha";
    home = root / "home";
    fs::create_directories(nha / "data");
    fs::create_directories(home);
    noi_luu::dat_thu_muc({root / "goc", nha, nha / "data"});
    test::set_env("HOME", home.string().c_str());
    write(nha / "cau-hinh.json", "{}");
  }
  void TearDown() override { folder_.reset(); }

  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static void append(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sets a file's modification time to `seconds` since the epoch.
  static void set_mtime(const fs::path& path, double seconds) {
    const std::chrono::sys_seconds when{std::chrono::seconds(static_cast<long long>(seconds))};
    std::error_code ec;
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when), ec);
    ASSERT_FALSE(ec) << path << ": " << ec.message();
  }
  static double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  fs::path sua_tu() const { return nha / "sua-tu.txt"; }
  fs::path tu_khoa() const { return nha / "tu-khoa.txt"; }
  fs::path data() const { return nha / "data"; }
  fs::path projects() const { return home / ".claude" / "projects"; }

  fs::path root, nha, home;

 private:
  std::unique_ptr<TempFolder> folder_;
};

// One line of a transcript: a record of `type` whose message content is `content`.
inline std::string record(const std::string& type, const json::Json& content,
                          const std::string& uuid = "", json::Json extra = json::Json::object()) {
  json::Json r = json::Json::object();
  r["type"] = type;
  if (!uuid.empty()) r["uuid"] = uuid;
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  r["message"] = {{"role", type}, {"content", content}};
  return json::dump(r) + "\n";
}

// Time that passes only when the watcher waits; `on_wait` runs after each wait, with the
// time waited so far, so a test can change the world between two looks.
class FakeClock : public hoc::WatchClock {
 public:
  time_point now() override { return start_ + elapsed; }
  void wait(std::chrono::milliseconds how_long) override {
    elapsed += how_long;
    ++waits;
    if (on_wait) on_wait(elapsed);
  }
  std::chrono::milliseconds elapsed{0};
  int waits = 0;
  std::function<void(std::chrono::milliseconds)> on_wait;

 private:
  time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kivo::test
