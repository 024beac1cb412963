#include <gtest/gtest.h>

#include <tcl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controller/dieu_khien.hpp"
#include "controller/vong_lap_tk.hpp"
#include "platform/fake/fake_platform.hpp"
#include "storage/noi_luu.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/services/log_capture.hpp"
#include "tests/support/x_session.hpp"

namespace kivo::ki_vo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class VongLapTkX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session = new test::XSession(test::XSession::Options{false, false}); }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  static test::XSession* session;
};
test::XSession* VongLapTkX11::session = nullptr;

struct Lan {
  int luong, so;
  std::thread::id chay_tren;
  bool dung_gio;  // ran no earlier than its delay after posting
};

// Three threads post at once, some actions delayed; one action throws. Every action runs
// on the loop's thread, each thread's actions of one delay in the order posted, none
// before its delay; the throw is logged and the loop goes on; destroying the root from
// an action ends the loop, and what is posted afterwards never runs.
TEST_F(VongLapTkX11, PostsFromThreadsRunOnTheLoopInOrderAndAfterTheirDelays) {
  test::LogCapture nhat_ky;
  VongLapTk loop;
  std::mutex mutex;
  std::vector<Lan> da_chay;
  constexpr int SO_LUONG = 3, MOI_LUONG = 40;
  std::atomic<int> con{SO_LUONG * MOI_LUONG};

  std::vector<std::thread> luong;
  for (int l = 0; l < SO_LUONG; ++l)
    luong.emplace_back([&, l] {
      for (int i = 0; i < MOI_LUONG; ++i) {
        const auto cho = std::chrono::milliseconds(i % 2 ? 30 : 0);
        const auto luc = Clock::now();
        loop.post_after(cho, [&, l, i, cho, luc] {
          {
            std::lock_guard lock(mutex);
            da_chay.push_back({l, i, std::this_thread::get_id(), Clock::now() - luc >= cho});
          }
          if (--con == 0) loop.dong();
        });
        if (l == 0 && i == 5) loop.post([] { throw std::runtime_error("hỏng một việc"); });
      }
    });
  // The loop turns while the threads still post.
  loop.chay();
  for (auto& t : luong) t.join();
  std::atomic<bool> sau{false};
  loop.post([&] { sau = true; });

  ASSERT_EQ(da_chay.size(), std::size_t(SO_LUONG * MOI_LUONG));
  std::vector<std::vector<int>> thu_tu(SO_LUONG * 2);
  for (const Lan& lan : da_chay) {
    EXPECT_EQ(lan.chay_tren, std::this_thread::get_id());
    EXPECT_TRUE(lan.dung_gio) << lan.luong << "/" << lan.so;
    thu_tu[lan.luong * 2 + lan.so % 2].push_back(lan.so);
  }
  for (const auto& so : thu_tu) EXPECT_TRUE(std::is_sorted(so.begin(), so.end()));
  const auto r = nhat_ky.records();
  EXPECT_EQ(std::count(r.begin(), r.end(), "ERROR Việc trên vòng lặp chính lỗi"), 1);
  EXPECT_FALSE(sau);
}

// The root exists and is withdrawn: the loop's windows are its top-levels.
TEST_F(VongLapTkX11, TheRootIsWithdrawn) {
  VongLapTk loop;
  ASSERT_EQ(Tcl_Eval(loop.interp(), "wm state ."), TCL_OK);
  EXPECT_STREQ(Tcl_GetStringResult(loop.interp()), "withdrawn");
  loop.dong();
  loop.chay();
  EXPECT_EQ(Tcl_Eval(loop.interp(), "wm state ."), TCL_ERROR);
}

// Actions due at the moment the root is destroyed (a notice's end, the bar's next tick)
// never run: the windows they would draw on are gone.
TEST_F(VongLapTkX11, ActionsDueWhenTheRootGoesNeverRun) {
  VongLapTk loop;
  bool ran = false;
  loop.dong();
  loop.post([&] { ran = true; });
  loop.chay();
  EXPECT_FALSE(ran);
}

// An action that lets Tk serve its events (a window manager wait does) does not run the
// next action inside itself: the quit would destroy the root under the bar's drawing.
TEST_F(VongLapTkX11, AnActionThatServesEventsRunsAloneAndTheQuitComesAfterIt) {
  VongLapTk loop;
  bool inside = false, nested = false, root_after = false;
  loop.post([&] {
    inside = true;
    Tcl_Eval(loop.interp(), "update");
    root_after = Tcl_Eval(loop.interp(), "winfo exists .") == TCL_OK &&
                 std::string(Tcl_GetStringResult(loop.interp())) == "1";
    inside = false;
  });
  loop.post([&] { nested = inside; });
  loop.dong();
  loop.chay();
  EXPECT_FALSE(nested);
  EXPECT_TRUE(root_after);
}

// The listener on the real loop: it starts, and quitting from another thread (the tray's)
// ends the loop and the process with code 0.
TEST_F(VongLapTkX11, QuitFromAnotherThreadEndsTheListenerWithCodeZero) {
  test::ThuMucTam thu_muc;
  std::filesystem::create_directories(thu_muc.data);
  noi_luu::ghi_cau_hinh(json::Json{{"da_chao", true}});
  test::LogCapture nhat_ky;
  platform::FakePlatform fake;
  NenKiVo nen;
  nen.nen = &fake;
  nen.chu_ky_dong_bo = std::chrono::hours(1);
  nen.cho_hoc_tra_loi = std::chrono::hours(1);
  nen.lich_cap_nhat.cho = [](std::chrono::milliseconds) { return false; };
  nen.tao_tai = [&](const json::Json&) {
    return std::make_unique<tai_mo_hinh::TaiMoHinh>(
        thu_muc.nha / "mo-hinh", thu_muc.data / "trang-thai.json", thu_muc.data / "thu-tai-lai",
        [](const std::string&, std::int64_t, const std::function<void(long)>&,
           const std::function<void(std::string_view)>&) { throw std::runtime_error("offline"); });
  };
  std::atomic<int> ma{-1};
  nen.ket_thuc = [&](int m) { ma = m; };
  KiVo kivo(nen);
  std::thread khay([&] {
    const auto het = Clock::now() + 60s;
    auto r = nhat_ky.records();
    while (std::find(r.begin(), r.end(), "INFO [trang-thai] micro-ok") == r.end() && Clock::now() < het) {
      std::this_thread::sleep_for(2ms);
      r = nhat_ky.records();
    }
    kivo.thoat();
  });
  kivo.chay();
  khay.join();
  EXPECT_EQ(ma, 0);
}

// A window process that cannot start: the fallback windows open inside the listener, the
// welcome steps for "chao" and the main window for any other page, and what they save is
// applied by the listener and said on its bar.
TEST_F(VongLapTkX11, AWindowProcessThatCannotStartOpensTheFallbackWindows) {
  test::ThuMucTam thu_muc;
  std::filesystem::create_directories(thu_muc.data);
  noi_luu::ghi_cau_hinh(json::Json{{"da_chao", true}});
  test::LogCapture nhat_ky;
  platform::FakePlatform fake;
  NenKiVo nen;
  nen.nen = &fake;
  nen.mo_tien_trinh = [](const std::string&) { throw std::runtime_error("không có chương trình"); };
  KiVo kivo(nen);
  Tcl_Interp* tcl = dynamic_cast<VongLapTk&>(*kivo.root).interp();
  auto eval = [&](const char* script) {
    EXPECT_EQ(Tcl_Eval(tcl, script), TCL_OK) << script << ": " << Tcl_GetStringResult(tcl);
    return std::string(Tcl_GetStringResult(tcl));
  };

  kivo.mo_chao();
  EXPECT_EQ(eval("wm title .kivo_chao"), "Chào mừng đến Ki Vo");
  EXPECT_EQ(eval("winfo exists .kivo_cua_so"), "0");
  kivo.mo_cai_dat();
  EXPECT_EQ(eval("wm title .kivo_cua_so"), "Ki Vo");
  EXPECT_EQ(eval("winfo exists .kivo_cua_so.trang.the"), "1");  // the home page
  const auto r = nhat_ky.records();
  EXPECT_EQ(std::count(r.begin(), r.end(),
                       "WARNING Không mở được cửa sổ mới (không có chương trình), dùng cửa sổ cũ"),
            2);

  eval("update; event generate .kivo_cua_so.menu.cai_dat <Button-1>");
  eval("set kivo_hop(am_bao) 0; .kivo_cua_so.trang.nut.luu invoke");
  EXPECT_EQ(kivo.ch()["am_bao"], false);
  ASSERT_TRUE(kivo.thong_bao());
  EXPECT_EQ(kivo.thong_bao()->chu, "Đã lưu cài đặt");
}

}  // namespace
}  // namespace kivo::ki_vo
