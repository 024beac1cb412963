// The fix-last window on the listener's own Tk loop, on a private X server: opened for
// the last take, edited, saved; the pairs learnt, the record, the clipboard, the notice.
#include <gtest/gtest.h>

#include <tcl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/files.hpp"
#include "controller/dieu_khien.hpp"
#include "controller/sua_lan_truoc.hpp"
#include "platform/fake/fake_platform.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"
#include "tests/controller/nen_thu.hpp"
#include "tests/controller/vong_lap_thu.hpp"
#include "tests/services/log_capture.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/x_session.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {
namespace {

using namespace std::chrono_literals;

// A Tcl script's result on the listener's loop.
std::string tcl(KiVo& kivo, const std::string& script) {
  return run_and_wait(kivo.main_loop(), [&] {
    Tcl_Interp* interp = dynamic_cast<VongLapTk&>(*kivo.root).interp();
    if (Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL) != TCL_OK)
      return "LỖI " + std::string(Tcl_GetStringResult(interp));
    return std::string(Tcl_GetStringResult(interp));
  });
}

std::optional<std::string> thong_bao(KiVo& kivo) {
  auto tb = run_and_wait(kivo.main_loop(), [&] { return kivo.thong_bao(); });
  return tb ? std::optional(tb->chu) : std::nullopt;
}

TEST(SuaLanTruocX11, EditSaveAndLearn) {
  test::XSession session(test::XSession::Options{true, false});
  test::ThuMucTam thu_muc;
  std::filesystem::create_directories(thu_muc.data);
  noi_luu::ghi_cau_hinh(json::Json{{"da_chao", true}, {"dia_chi_bao_loi", ""}, {"giam_nhac", false}});
  test::LogCapture nhat_ky;
  platform::FakePlatform fake;
  platform::use(&fake);
  // The real Tk loop and the steady clock.
  NenKiVo nen = nen_kivo_thu(fake, thu_muc.nha, {});
  KiVo kivo(nen);
  std::atomic<bool> xong{false};
  std::thread nguoi_dung([&] {
    if (!cho_den([&] {
          const auto r = nhat_ky.records();
          return std::find(r.begin(), r.end(), "INFO [trang-thai] micro-ok") != r.end();
        })) {
      ADD_FAILURE() << "the listener did not start";
      kivo.thoat();
      return;
    }
    // No take yet: only the notice.
    run_and_wait(kivo.main_loop(), [&] { kivo.sua_lan_truoc(); });
    EXPECT_EQ(thong_bao(kivo), ngon_ngu::t("toast.nothing_yet"));
    EXPECT_EQ(tcl(kivo, "winfo exists .kivo_sua"), "0");

    const std::string giao = "Anh mở cờ lốt cốt lên giúp em nhé.";
    kivo._dat_lan_truoc(json::Json{{"tho", "anh mở cờ lốt cốt lên giúp em nhé"}, {"cuoi", giao}, {"goc", giao},
                                   {"app", "notepad"}, {"t", 1.0}, {"hwnd", 7}});
    run_and_wait(kivo.main_loop(), [&] { kivo.sua_lan_truoc(); });
    EXPECT_EQ(tcl(kivo, "wm title .kivo_sua"), ngon_ngu::t("fixwin.title"));
    // The window manager takes the window above the others once it maps it.
    EXPECT_TRUE(cho_den([&] { return tcl(kivo, "wm attributes .kivo_sua -topmost") == "1"; }));
    EXPECT_EQ(tcl(kivo, ".kivo_sua.goi_y cget -text"), ngon_ngu::t("fixwin.hint"));
    EXPECT_EQ(tcl(kivo, ".kivo_sua.luu cget -text"), ngon_ngu::t("common.save"));
    EXPECT_EQ(tcl(kivo, ".kivo_sua.chu get 1.0 {end -1c}"), giao);
    EXPECT_EQ(tcl(kivo, "list [.kivo_sua.chu cget -width] [.kivo_sua.chu cget -height] [.kivo_sua.chu cget -wrap]"),
              "70 8 word");
    EXPECT_TRUE(cho_den([&] { return tcl(kivo, "focus") == ".kivo_sua.chu"; }));

    // Opened again while open: raised, what the user typed stays.
    tcl(kivo, ".kivo_sua.chu insert end { [nháp]}");
    run_and_wait(kivo.main_loop(), [&] { kivo.sua_lan_truoc(); });
    EXPECT_EQ(tcl(kivo, ".kivo_sua.chu get 1.0 {end -1c}"), giao + " [nháp]");

    // The user corrects the words (a text with Tcl's own characters in it) and saves.
    const std::string moi = "Anh mở Claude Code lên giúp em nhé. [$x] {y}";
    tcl(kivo, ".kivo_sua.chu delete 1.0 end");
    tcl(kivo, R"(.kivo_sua.chu insert 1.0 "  Anh mở Claude Code lên giúp em nhé. \[\$x\] \{y\}\n\n")");
    EXPECT_EQ(tcl(kivo, ".kivo_sua.chu get 1.0 {end -1c}"), "  " + moi + "\n\n");
    tcl(kivo, ".kivo_sua.luu invoke");
    EXPECT_EQ(tcl(kivo, "winfo exists .kivo_sua"), "0");
    EXPECT_EQ(kivo.lan_truoc()["cuoi"], moi);
    EXPECT_EQ(fake.clip.text(), moi);
    EXPECT_EQ(thong_bao(kivo), ngon_ngu::t("toast.fix_saved", {{"n", "1"}}));
    const std::string sua_tu = read_file_or_empty(noi_luu::f(tu_dien::F_SUA_TU));
    EXPECT_NE(sua_tu.find("cờ lốt cốt => Claude Code"), std::string::npos) << sua_tu;

    // Saved unchanged: nothing learnt, the text on the clipboard; closed from the title
    // bar: nothing changes.
    fake.clip.put_text("khác");
    run_and_wait(kivo.main_loop(), [&] { kivo.sua_lan_truoc(); });
    tcl(kivo, ".kivo_sua.luu invoke");
    EXPECT_EQ(thong_bao(kivo), ngon_ngu::t("toast.fix_saved", {{"n", "0"}}));
    EXPECT_EQ(fake.clip.text(), moi);
    fake.clip.put_text("khác");
    run_and_wait(kivo.main_loop(), [&] { kivo.sua_lan_truoc(); });
    tcl(kivo, ".kivo_sua.chu insert end { thêm}");
    tcl(kivo, "destroy .kivo_sua");
    EXPECT_EQ(kivo.lan_truoc()["cuoi"], moi);
    EXPECT_EQ(fake.clip.text(), "khác");
    EXPECT_EQ(read_file_or_empty(noi_luu::f(tu_dien::F_SUA_TU)), sua_tu);
    xong = true;
    kivo.thoat();
  });
  kivo.chay();
  nguoi_dung.join();
  EXPECT_TRUE(xong);
  platform::use(nullptr);
}

}  // namespace
}  // namespace kivo::ki_vo
