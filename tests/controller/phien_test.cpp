// A take from the talk key to the text in the field, on the platform fakes: the hook's
// timings by a clock the test moves, the audio fed as the audio thread feeds it, and a
// recogniser whose engine returns a fixed text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "controller/dieu_khien.hpp"
#include "delivery/typing.hpp"
#include "platform/fake/fake_platform.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"
#include "common/files.hpp"
#include "tests/services/log_capture.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/fake_main_loop.hpp"
#include "tests/controller/lan_noi.hpp"
#include "tests/controller/vong_lap_thu.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {
namespace {

using namespace std::chrono_literals;
using json::Json;

// The take fixture, with this file's looks at the history, the notices and the cues.
class LanNoi : public LanNoiThu<> {
 protected:
  // A push-to-talk take of `giay` seconds of speech on Ctrl+Win.
  void giu_va_noi(double giay) {
    an("ctrl");
    an("windows");
    noi(giay);
    tha("windows");
    tha("ctrl");
  }
  std::vector<Json> lich_su() { return lich_su::doc_lich_su(); }
  bool co_thong_bao(const std::string& key) { return co_thong_bao_chu(ngon_ngu::t(key)); }
  int cue(std::string_view ten) {
    int n = 0;
    for (const auto& p : nen_thu.cues.plays()) n += p == ten;
    return n;
  }
  // Waits until the worker has nothing left: every queued take has been processed.
  void cho_xu_ly_xong(std::size_t so_dong) {
    ASSERT_TRUE(cho_den([&] { return lich_su().size() >= so_dong; }));
  }
};

TEST(Phim, GroupsAndMembers) {
  const std::set<std::string> cw = thanh_vien_phim("Ctrl + Win");
  EXPECT_EQ(cw, (std::set<std::string>{"ctrl", "windows"}));
  const std::set<std::string> ra = thanh_vien_phim("right alt");
  struct Case {
    std::string ten;
    const std::set<std::string>* tv;
    std::string nhom;
  } cases[] = {
      {"left ctrl", &cw, "ctrl"}, {"right ctrl", &cw, "ctrl"}, {"Windows", &cw, "windows"},
      {"cmd", &cw, "windows"},    {"right alt", &cw, "alt"},   {"alt gr", &ra, "right alt"},
      {"alt", &ra, "alt"},        {"right shift", &cw, "shift"}, {"a", &cw, ""},
      {"", &cw, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(nhom(c.ten, *c.tv), c.nhom) << c.ten;
  const std::set<std::string> f8 = thanh_vien_phim("f8");
  EXPECT_EQ(nhom("f8", f8), "f8");
  EXPECT_EQ(nhom("f8", cw), "");
  EXPECT_EQ(ten_phim({{"phim_tat", "ctrl+windows"}}), ngon_ngu::t("key.ctrl_win"));
  EXPECT_EQ(ten_phim({{"phim_tat", "f9"}}), "f9");
}

// A held take: start and end cues, the text in the field, the clipboard as it was, a
// history line and the last-take record; the keys all reached the application.
TEST_F(LanNoi, AHeldTakeLandsItsTextAndLeavesTheClipboard) {
  nen_thu.desk.windows[7].title = "KiVo";
  chay();
  nen_thu.clip.put_text("của người dùng");
  giu_va_noi(1.0);
  cho_xu_ly_xong(1);
  const Json dong = lich_su().back();
  EXPECT_EQ(dong["tho"], "xin chào thế giới");
  EXPECT_EQ(dong["app"], "notepad");
  EXPECT_EQ(dong["nghe_truoc"], false);
  const std::string cuoi = dong["cuoi"];
  EXPECT_NE(cuoi.find("hào thế giới"), std::string::npos);
  ASSERT_TRUE(cho_den([&] { return o() == to_u32(cuoi); }));
  EXPECT_EQ(nen_thu.clip.text(), "của người dùng");
  EXPECT_EQ(kivo->lan_truoc()["cuoi"], cuoi);
  EXPECT_EQ(kivo->lan_truoc()["goc"], cuoi);
  ASSERT_TRUE(cho_den([&] { return cue("bat") == 1 && cue("tat") == 1; }));
  EXPECT_FALSE(kivo->dang_ghi.load());
  EXPECT_FALSE(kivo->lan_nay_ranh_tay.load());
  EXPECT_EQ(dong["dung_ai"], false);
  // The dummy key went down and up at the combination's completion and at its release,
  // and none of the program's own keys ended the take.
  int gia = 0;
  for (const auto& lo : nen_thu.keyboard_keys.batches())
    for (const platform::KeyInput& k : lo) gia += k.kind == platform::KeyInput::Kind::key && k.vk == delivery::VK_GIA;
  EXPECT_EQ(gia, 4);
  // The first take went into the program's own window: no congratulation yet. The next,
  // 2.5 s into another window, gets it once (2.5 s rounds to 2).
  EXPECT_FALSE(noi_luu::da_chuc_mung(noi_luu::doc_cau_hinh()));
  nen_thu.desk.windows[7].title = "Ghi chú";
  giu_va_noi(2.5);
  cho_xu_ly_xong(2);
  EXPECT_TRUE(co_thong_bao_chu(ngon_ngu::t("toast.congrats", {{"n", "4"}, {"s", "2"}})));
  EXPECT_TRUE(noi_luu::da_chuc_mung(noi_luu::doc_cau_hinh()));
}

// Tap, hands-free, the next press ends it; Esc and a real key cancel; a short or silent
// take is dropped. Each row is one sequence of the user's keys on Ctrl+Win.
TEST_F(LanNoi, TapHandsFreeCancelAndDrop) {
  chay();
  // Tap within 0.3 s: recording goes on with the keys up.
  an("ctrl");
  an("windows");
  noi(0.2);
  tha("windows");
  tha("ctrl");
  EXPECT_TRUE(kivo->dang_ghi.load());
  EXPECT_TRUE(kivo->ranh_tay.load());
  noi(1.0);
  an("x");  // a real key in hands-free: nothing
  tha("x");
  EXPECT_TRUE(kivo->dang_ghi.load());
  an("ctrl");
  an("windows");  // the next press ends it, processed
  EXPECT_FALSE(kivo->dang_ghi.load());
  EXPECT_TRUE(kivo->lan_nay_ranh_tay.load());
  tha("windows");
  tha("ctrl");
  EXPECT_FALSE(kivo->dang_ghi.load());  // the release does nothing
  cho_xu_ly_xong(1);

  // Esc during a held take: no end cue, nothing processed.
  ASSERT_TRUE(cho_den([&] { return cue("tat") == 1; }));
  const int lan = dong_co.lan_chep.load();
  an("ctrl");
  an("windows");
  noi(1.0);
  an("esc");
  EXPECT_FALSE(kivo->dang_ghi.load());
  tha("esc");
  tha("windows");
  tha("ctrl");
  // A real key while holding: cancelled too; the letter still reached the watch.
  an("ctrl");
  an("windows");
  noi(1.0);
  an("a");
  EXPECT_FALSE(kivo->dang_ghi.load());
  tha("a");
  tha("windows");
  tha("ctrl");
  // 0.35 s: not a tap, too short: dropped without a notice.
  an("ctrl");
  an("windows");
  noi(0.35);
  tha("windows");
  tha("ctrl");
  EXPECT_FALSE(kivo->dang_ghi.load());
  EXPECT_FALSE(kivo->ranh_tay.load());
  // 2 s of silence: dropped with "heard nothing".
  an("ctrl");
  an("windows");
  noi(2.0, 0.0005f);
  tha("windows");
  tha("ctrl");
  EXPECT_TRUE(co_thong_bao("toast.heard_nothing"));
  EXPECT_TRUE(cho_den([&] { return cue("tat") == 3; }));  // the short and the silent take, not the two cancelled
  EXPECT_EQ(dong_co.lan_chep.load(), lan);
  EXPECT_EQ(lich_su().size(), 1u);
}

// A recogniser that fails gives the error notice; the next take works.
// A talk key that names no key of any keyboard (a hand-edited setting) is said in the
// log and stands aside for the default, so dictation is not lost without a word.
TEST_F(LanNoi, AnUnknownTalkKeyGivesWayToTheDefault) {
  chay({{"phim_tat", "ctrl+banana"}});
  const auto r = nhat_ky.records();
  EXPECT_NE(std::find(r.begin(), r.end(), "WARNING Không hiểu phím nói \"ctrl+banana\", dùng ctrl+windows"), r.end());
  giu_va_noi(1.0);
  cho_xu_ly_xong(1);
  EXPECT_EQ(lich_su().back()["tho"], "xin chào thế giới");
}

TEST_F(LanNoi, AFailedTakeIsANoticeAndTheNextWorks) {
  chay();
  dong_co.hong = true;
  giu_va_noi(1.0);
  EXPECT_TRUE(co_thong_bao("toast.error"));
  EXPECT_TRUE(cho_den([&] { return std::ranges::any_of(nhat_ky.records(), [](const std::string& r) { return r.starts_with("ERROR Lỗi xử lý"); }); }));
  dong_co.hong = false;
  giu_va_noi(1.0);
  cho_xu_ly_xong(1);
  EXPECT_EQ(lich_su().back()["tho"], "xin chào thế giới");
}

// A spoken shortcut pastes its snippet and leaves the last take alone; dictation gets
// the correction pairs.
TEST_F(LanNoi, ShortcutAndCorrectionPairs) {
  std::filesystem::create_directories(thu_muc.data);
  write_file_atomic(noi_luu::f(tu_dien::F_SUA_TU), tu_dien::dong_sua_tu("thế giới", "Thế Giới") + "\n");
  chay();
  giu_va_noi(1.0);
  cho_xu_ly_xong(1);
  EXPECT_EQ(lich_su().back()["cuoi"], "Xin chào Thế Giới.");
  const Json truoc = kivo->lan_truoc();
  write_file_atomic(noi_luu::f(tu_dien::F_GO_TAT), tu_dien::dong_go_tat("xin chào thế giới", "Trân trọng,\nAn") + "\n");
  nen_thu.keyboard_keys.set_field(U"");
  giu_va_noi(1.0);
  cho_xu_ly_xong(2);
  EXPECT_EQ(lich_su().back()["go_tat"], true);
  ASSERT_TRUE(cho_den([&] { return o() == U"Trân trọng,\nAn"; }));
  EXPECT_EQ(kivo->lan_truoc(), truoc);
}

// The talk key before the recogniser exists, or with no running microphone: a notice,
// no take, and the release does nothing.
TEST_F(LanNoi, NoTakeWithoutRecogniserOrMicrophone) {
  chay(Json::object(), false);
  giu_va_noi(1.0);
  EXPECT_FALSE(kivo->dang_ghi.load());
  EXPECT_TRUE(cho_den([&] {
    loop->loop.drain();
    return thong_bao().has_value();
  }));
  kivo->dat_bo_nghe(std::make_shared<bo_nghe::BoNghe>(kivo->ch(), bo_nghe::ChuanBi{}, dong_co));
  nen_thu.mic.break_streams();
  giu_va_noi(1.0);
  EXPECT_FALSE(kivo->dang_ghi.load());
  EXPECT_TRUE(co_thong_bao("toast.mic"));
  const auto r = nhat_ky.records();
  EXPECT_EQ(std::count(r.begin(), r.end(), "WARNING " + std::string(lich_su::TT_LOI_MICRO_LUC_BAM)), 1);
  EXPECT_EQ(cue("bat"), 0);
}

// A tap left undecided by a cancel does not swallow the next press of the combination.
TEST_F(LanNoi, APressAfterACancelledTapStartsATake) {
  chay();
  an("ctrl");
  an("windows");
  noi(0.1);
  tha("windows");  // a tap under way...
  an("esc");       // ...cancelled while Ctrl is still down
  tha("esc");
  EXPECT_FALSE(kivo->dang_ghi.load());
  an("windows");
  EXPECT_TRUE(kivo->dang_ghi.load());
  EXPECT_FALSE(kivo->ranh_tay.load());
  noi(1.0);
  tha("windows");
  tha("ctrl");
  EXPECT_FALSE(kivo->dang_ghi.load());
  cho_xu_ly_xong(1);
}

// Where the plain hook rules would leave the user stuck.
TEST_F(LanNoi, TheHookMends) {
  chay({{"phim_tat", "ctrl+shift+space"}});
  // (c) A Shift tapped within 0.3 s of the start is no tap of the combination: the take
  // stays push-to-talk and ends at the release.
  an("ctrl");
  an("shift");
  an("space");
  EXPECT_TRUE(kivo->dang_ghi.load());
  noi(0.1);
  tha("shift");
  noi(0.05);
  an("shift");
  noi(1.0);
  EXPECT_TRUE(kivo->dang_ghi.load());
  EXPECT_FALSE(kivo->ranh_tay.load());
  tha("space");
  EXPECT_FALSE(kivo->dang_ghi.load());
  EXPECT_FALSE(kivo->lan_nay_ranh_tay.load());
  tha("shift");
  tha("ctrl");
  cho_xu_ly_xong(1);

  // (d) Left and right Ctrl are one key: letting go of one while the other is down
  // does not end the take.
  an("left ctrl");
  an("right ctrl");
  an("shift");
  an("space");
  noi(1.0);
  tha("left ctrl");
  EXPECT_TRUE(kivo->dang_ghi.load());
  tha("right ctrl");
  EXPECT_FALSE(kivo->dang_ghi.load());
  tha("space");
  tha("shift");
  cho_xu_ly_xong(2);

  // (b) A key-up that never came: Shift counts as held by the hook but is not down.
  an("shift");
  nen_thu.keyboard_keys.let_go(platform::keys_named("shift").at(0));  // its up is lost
  an("ctrl");
  an("space");
  EXPECT_FALSE(kivo->dang_ghi.load());
  an("shift");  // pressing it for real completes the combination
  EXPECT_TRUE(kivo->dang_ghi.load());
  noi(1.0);
  tha("shift");
  EXPECT_FALSE(kivo->dang_ghi.load());
  tha("space");
  tha("ctrl");
  cho_xu_ly_xong(3);
}

// (a) Settings applied while a held take records: the take goes on while the keys stay
// down and ends at their release; applied after they were let go, it ends as a release.
TEST_F(LanNoi, SettingsAppliedDuringAHeldTake) {
  chay();
  an("ctrl");
  an("windows");
  noi(1.0);
  run_and_wait(*loop, [&] { kivo->ap_dung_cai_dat(); });
  EXPECT_TRUE(kivo->dang_ghi.load());
  EXPECT_TRUE(kivo->combo());
  noi(0.5);
  tha("windows");
  EXPECT_FALSE(kivo->dang_ghi.load());
  tha("ctrl");
  cho_xu_ly_xong(1);

  an("ctrl");
  an("windows");
  noi(1.0);
  // Released while nothing was listening.
  nen_thu.watch.remove_all();
  nen_thu.keyboard_keys.let_go(platform::keys_named("windows").at(0));
  nen_thu.keyboard_keys.let_go(platform::keys_named("ctrl").at(0));
  run_and_wait(*loop, [&] { kivo->ap_dung_cai_dat(); });
  EXPECT_FALSE(kivo->dang_ghi.load());
  cho_xu_ly_xong(2);
}

}  // namespace
}  // namespace kivo::ki_vo
