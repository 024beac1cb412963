#include "controller/main_loop.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/sha256.hpp"
#include "recognition/tai_mo_hinh.hpp"
#include "services/bao_loi.hpp"
#include "services/cap_nhat.hpp"
#include "tests/services/fake_listener.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/fake_main_loop.hpp"
#include "tests/support/site_server.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Notices = std::vector<std::pair<std::string, double>>;

// A main loop that keeps what is posted until the test runs or drops it.
class HeldLoop : public MainLoop {
 public:
  void post_after(std::chrono::milliseconds, Action action) override {
    {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(action));
    }
    posted_.notify_all();
  }
  // Waits for one posted action and runs it (keep) or destroys it unrun (drop).
  void take_one(bool keep) {
    Action action;
    {
      std::unique_lock lock(mutex_);
      posted_.wait(lock, [this] { return !held_.empty(); });
      action = std::move(held_.front());
      held_.clear();
    }
    if (keep) action();
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<Action> held_;
};

TEST(RunAndWait, GivesTheResultItsErrorOrTheLoopsRefusal) {
  HeldLoop loop;
  auto asked = std::async(std::launch::async, [&] { return run_and_wait(loop, [] { return 42; }); });
  loop.take_one(true);
  EXPECT_EQ(asked.get(), 42);

  auto failed = std::async(std::launch::async, [&] {
    run_and_wait(loop, []() -> void { throw std::runtime_error("the box broke"); });
  });
  loop.take_one(true);
  EXPECT_THROW(failed.get(), std::runtime_error);

  // A loop that ends with the question still waiting must not leave the asker waiting.
  auto dropped = std::async(std::launch::async, [&] { return run_and_wait(loop, [] { return true; }); });
  loop.take_one(false);
  EXPECT_THROW(dropped.get(), std::future_error);
}

// Sets an environment variable for the life of the object, then restores it.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A recogniser engine on a machine whose NVIDIA card lacks its libraries: the loader
// offers the GPU pack with a notice 3.5 s after the ready one.
struct EngineWithoutCublas : bo_nghe::DongCo {
  struct Model : bo_nghe::MoHinh {
    std::pair<std::vector<engine::Segment>, engine::TranscriptionInfo> chep(std::span<const float>,
                                                                            const engine::TranscribeOptions&) override {
      return {};
    }
    std::vector<std::pair<std::string, float>> doan(std::span<const float>) override { return {}; }
    int so_luong() const override { return 1; }
  };
  int so_cuda() override { return 1; }
  std::shared_ptr<bo_nghe::MoHinh> nap(const std::string&, const engine::LoadOptions& o) override {
    if (o.device == "cuda") throw engine::Error("Library libcublas.so.12 is not found or cannot be loaded");
    return std::make_shared<Model>();
  }
};

// The updater, the consent question and the model loader, each on a thread of its own,
// reach the one main loop: every notice and the question run on the loop's thread, in
// the order they were posted, the delayed one when its time comes; tray refreshes come
// straight from the posting threads.
TEST(MainLoop, NoticesOfTheServicesAndTheLoaderRunOnTheLoopInOrder) {
  ngon_ngu::dat("en");
  test::ThuMucTam folders;
  fs::create_directories(folders.root / "tmp");
  const EnvVar tmpdir("TMPDIR", (folders.root / "tmp").string());  // the installer's download folder
  const EnvVar check("KIVO_THU_CAP_NHAT", "1");                     // a development run checks too

  test::SiteServer site;
  const std::string installer = "#!/bin/sh\n";
  site.put("/KiVo-Setup-1.3.1", installer);
  site.put("/update.json", json::dump(json::Json{{"phien_ban", "1.3.1"}, {"url", site.url("/KiVo-Setup-1.3.1")},
                                                 {"sha256", sha256_hex(installer)}}));
  folders.nha_co("cau-hinh.json", "{\"dia_chi_bao_loi\": \"" + site.url("/loi") + "\"}");
  test::FakeListener listener;
  listener.dat_ch(noi_luu::doc_cau_hinh());
  listener.set("dia_chi_cap_nhat", site.url("/update.json"));
  listener.answer = true;

  // 1. The loader, with its models on disk.
  const fs::path models = folders.nha / "mo-hinh";
  for (const char* name : {"base", "tiny", "large-v3"}) {
    fs::create_directories(models / name);
    write_file_atomic(models / name / "xong.json", "{}");
  }
  tai_mo_hinh::TaiMoHinh tai(models, folders.data / "trang-thai.json", folders.data / "thu-tai-lai");
  EngineWithoutCublas engine;
  tai_mo_hinh::ViecNap viec(listener.loop, listener.shown);
  viec.ch = [] { return json::Json{{"mo_hinh", "large-v3"}, {"mo_hinh_cpu", "base"}}; };
  viec.dung = [&](const json::Json& ch, bo_nghe::ChuanBi c) {
    return std::make_unique<bo_nghe::BoNghe>(ch, std::move(c), engine);
  };
  std::thread loader([&] { tai_mo_hinh::_nap_mo_hinh(viec, tai); });

  // 2. The updater, once the loader's notice is up; it ends after its one find.
  cap_nhat::Lich lich{0ms, 0ms, [&](std::chrono::milliseconds) { return listener.shown.wait_for(1); }};
  ASSERT_TRUE(cap_nhat::chay_dinh_ky(listener, "1.3.0", lich, KIVO_BINARY_DIR "/program"));
  ASSERT_TRUE(listener.shown.wait_for(2, 2));
  loader.join();

  // 3. The consent question, on a thread of its own as the listener starts it.
  std::thread consent([&] { bao_loi::hoi_dong_y(listener); });
  consent.join();

  // 4. The loader's offer, when the loop's clock reaches it.
  ASSERT_TRUE(listener.loop.drain());
  EXPECT_EQ(listener.shown.notices().size(), 2u);
  listener.loop.advance(3500ms);
  ASSERT_TRUE(listener.loop.drain());

  EXPECT_EQ(listener.shown.notices(), (Notices{{ngon_ngu::t("toast.ready"), 2.5},
                                               {"Có bản mới 1.3.1 — bấm icon micro để cập nhật", 6.0},
                                               {ngon_ngu::t("toast.nvidia"), 6.0}}));
  for (const std::thread::id on : listener.shown.notice_threads()) EXPECT_EQ(on, listener.loop.thread_id());
  ASSERT_EQ(listener.questions.size(), 1u);
  EXPECT_EQ(listener.question_threads[0], listener.loop.thread_id());
  EXPECT_EQ(listener.ch()["dong_y_bao_loi"], true);
  EXPECT_EQ(listener.shown.tray_refreshes(), 2);
  EXPECT_TRUE(listener.loop.errors().empty());
}

}  // namespace
}  // namespace kivo::ki_vo
