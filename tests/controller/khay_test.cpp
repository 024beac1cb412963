// The tray's menu and actions on the fake tray (the real one on a session bus is in
// khay_x11_test.cpp).
#include "controller/khay.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/files.hpp"
#include "controller/dieu_khien.hpp"
#include "platform/fake/fake_platform.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "tests/controller/dong_co_rong.hpp"
#include "tests/controller/vong_lap_thu.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {
namespace {

using json::Json;
using Shown = platform::FakeTray::Shown;

std::string t(const char* key, const ngon_ngu::GiaTri& v = {}) { return ngon_ngu::t(key, v); }

class Khay : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ANTHROPIC_API_KEY");  // the key comes from the key file of each test
    std::filesystem::create_directories(thu_muc.data);
    noi_luu::ghi_cau_hinh(Json{{"da_chao", true}});
    nen.nen = &fake;
    nen.tao_vong_lap = [this] {
      auto l = std::make_unique<VongLapThu>();
      loop = l.get();
      return l;
    };
    nen.mo_tien_trinh = [this](const std::string& trang) { trang_da_mo.push_back(trang); };
    kivo = std::make_unique<KiVo>(nen);
  }
  void co_khoa(bool co) {
    if (co) thu_muc.nha_co(noi_luu::F_KHOA_API, "sk-thu\n");
    else std::filesystem::remove(thu_muc.nha / noi_luu::F_KHOA_API);
  }
  // The menu as shown, without the fixed tail (separator and quit).
  std::vector<Shown> menu() {
    auto m = fake.tray_icon.shown();
    EXPECT_GE(m.size(), 2u);
    EXPECT_EQ(m.back(), (Shown{t("tray.quit"), false, false}));
    EXPECT_TRUE(m[m.size() - 2].separator);
    m.resize(m.size() - 2);
    return m;
  }
  std::string cham_cau_trong_tep() {
    const Json ch = noi_luu::doc_cau_hinh();
    return ch.contains("cham_cau_bang_ai") ? ch["cham_cau_bang_ai"].dump() : "absent";
  }

  test::ThuMucTam thu_muc;
  DongCoRong dong_co;
  platform::FakePlatform fake;
  NenKiVo nen;
  VongLapThu* loop = nullptr;
  std::vector<std::string> trang_da_mo;
  std::unique_ptr<KiVo> kivo;
};

// The menu's entries in order, with what each shows when; the title follows the models.
TEST_F(Khay, TheMenuShowsWhatIsTrueWhenItIsBuilt) {
  co_khoa(true);
  kivo = std::make_unique<KiVo>(nen);  // reads the key
  kivo->_cai_tray();
  ASSERT_TRUE(fake.tray_icon.icon);
  EXPECT_EQ(fake.tray_icon.icon->id, "KiVo");
  EXPECT_EQ(fake.tray_icon.title(), t("tray.loading"));
  EXPECT_TRUE(fake.tray_icon.icon->menu[0].is_default);
  const std::vector<Shown> thuong = {{t("tray.open")},       {t("tray.fix_last")}, {t("tray.ai_long"), true},
                                     {t("tray.reload_key")}, {t("tray.history")},  {t("tray.welcome")}};
  EXPECT_EQ(menu(), thuong);

  // Models ready, an update downloaded, a GPU without its libraries.
  kivo->dat_bo_nghe(std::make_shared<bo_nghe::BoNghe>(kivo->ch(), bo_nghe::ChuanBi{}, dong_co));
  kivo->dat_co_cap_nhat({Json{{"phien_ban", "1.4.0"}}, thu_muc.root / "cai-dat.exe"});
  kivo->can_tang_toc = true;
  kivo->cap_nhat_tray();
  EXPECT_EQ(fake.tray_icon.title(), t("tray.ready"));
  std::vector<Shown> du = thuong;
  du.insert(du.begin() + 2, {Shown{t("tray.update", {{"v", "1.4.0"}})}, Shown{t("tray.speedup")}});
  EXPECT_EQ(menu(), du);

  kivo->can_tang_toc = false;
  kivo->cap_nhat_tray();
  EXPECT_EQ(menu().size(), thuong.size() + 1);
}

// The switch writes the setting each time; the mark shows readiness, so without a key it
// stays off whichever way the setting points.
TEST_F(Khay, TheAiSwitchWritesTheSettingAndMarksReadiness) {
  for (bool khoa : {true, false}) {
    SCOPED_TRACE(khoa);
    noi_luu::ghi_cau_hinh(Json{{"da_chao", true}});
    co_khoa(khoa);
    kivo = std::make_unique<KiVo>(nen);
    kivo->_cai_tray();
    EXPECT_EQ(menu()[2], (Shown{t("tray.ai_long"), khoa}));
    ASSERT_TRUE(fake.tray_icon.click(t("tray.ai_long")));
    EXPECT_EQ(cham_cau_trong_tep(), "false");
    EXPECT_FALSE(noi_luu::cham_cau_bang_ai(kivo->ch()));
    kivo->cap_nhat_tray();
    EXPECT_EQ(menu()[2], (Shown{t("tray.ai_long"), false}));
    ASSERT_TRUE(fake.tray_icon.click(t("tray.ai_long")));
    EXPECT_EQ(cham_cau_trong_tep(), "true");
    kivo->cap_nhat_tray();
    EXPECT_EQ(menu()[2], (Shown{t("tray.ai_long"), khoa}));
    // The rest of the file is kept.
    EXPECT_TRUE(noi_luu::doc_cau_hinh().value("da_chao", false));
  }
}

TEST_F(Khay, ReloadingTheKeySaysWhetherTheEditorIsReady) {
  kivo->_cai_tray();
  EXPECT_FALSE(kivo->cham()->san_sang());
  co_khoa(true);
  ASSERT_TRUE(fake.tray_icon.click(t("tray.reload_key")));
  ASSERT_TRUE(loop->loop.drain());
  EXPECT_TRUE(kivo->cham()->san_sang());
  EXPECT_EQ(kivo->thong_bao()->chu, t("toast.ac_on"));
  co_khoa(false);
  ASSERT_TRUE(fake.tray_icon.click(t("tray.reload_key")));
  ASSERT_TRUE(loop->loop.drain());
  EXPECT_FALSE(kivo->cham()->san_sang());
  EXPECT_EQ(kivo->thong_bao()->chu, t("toast.ac_no_key"));
}

// The window items post to the main loop; history opens only an existing file; quit
// takes the icon away and ends the loop.
TEST_F(Khay, TheOtherItemsOpenWindowsTheHistoryAndQuit) {
  int sua = 0;
  kivo->mo_sua_lan_truoc = [&] { ++sua; };
  kivo->_cai_tray();
  ASSERT_TRUE(fake.tray_icon.click(t("tray.open")));
  ASSERT_TRUE(fake.tray_icon.click(t("tray.welcome")));
  ASSERT_TRUE(fake.tray_icon.click(t("tray.fix_last")));
  ASSERT_TRUE(loop->loop.drain());
  EXPECT_EQ(trang_da_mo, (std::vector<std::string>{"trang-chu", "chao"}));
  EXPECT_EQ(sua, 1);

  ASSERT_TRUE(fake.tray_icon.click(t("tray.history")));
  EXPECT_TRUE(fake.opener.opens().empty());
  const auto lich_su = noi_luu::DATA() / lich_su::F_LICH_SU;
  write_file_atomic(lich_su, "{}\r\n");
  ASSERT_TRUE(fake.tray_icon.click(t("tray.history")));
  EXPECT_EQ(fake.opener.opens(), std::vector<std::string>{lich_su.string()});

  std::thread chinh([&] { loop->chay(); });
  ASSERT_TRUE(fake.tray_icon.click(t("tray.quit")));
  chinh.join();  // the loop ended
  EXPECT_FALSE(fake.tray_icon.icon);
  EXPECT_EQ(kivo->tray.load(), nullptr);
}

// The GPU pack is fetched in the background; a failure (here: no package index is set)
// is said on the bar, and the entry stays for another try.
TEST_F(Khay, AFailedGpuPackDownloadIsANoticeAndTheEntryStays) {
  kivo->_cai_tray();
  kivo->can_tang_toc = true;
  kivo->cap_nhat_tray();
  ASSERT_TRUE(fake.tray_icon.click(t("tray.speedup")));
  ASSERT_TRUE(cho_den([&] {
    loop->loop.drain();
    const auto tb = kivo->thong_bao();
    return tb && tb->chu == t("speed.failed");
  }));
  EXPECT_TRUE(kivo->can_tang_toc.load());
  kivo->cap_nhat_tray();
  EXPECT_EQ(menu()[2], Shown{t("tray.speedup")});
}

// Without the program's icon file the picture is a dark disc on a transparent square;
// with it, the file scaled to 64 × 64.
TEST(KhayHinh, TheIconFileOrADarkDisc) {
  const platform::TrayImage ve = hinh_khay(std::filesystem::path(KIVO_BINARY_DIR) / "khong-co");
  ASSERT_EQ(ve.width, 64);
  ASSERT_EQ(ve.height, 64);
  const auto diem = [](const platform::TrayImage& h, int x, int y) {
    const std::uint8_t* p = &h.rgba[(std::size_t(y) * h.width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  using P = std::array<int, 4>;
  for (auto [x, y] : {std::pair{0, 0}, {63, 63}, {1, 32}, {63, 32}, {32, 1}, {8, 8}})
    EXPECT_EQ(diem(ve, x, y)[3], 0) << x << "," << y;
  for (auto [x, y] : {std::pair{32, 32}, {2, 32}, {62, 32}, {32, 2}, {32, 62}})
    EXPECT_EQ(diem(ve, x, y), (P{17, 17, 17, 255})) << x << "," << y;

  const platform::TrayImage tep = hinh_khay(std::filesystem::path(KIVO_BINARY_DIR) / "program");
  ASSERT_EQ(tep.width, 64);
  ASSERT_EQ(tep.height, 64);
  EXPECT_EQ(diem(tep, 0, 0)[3], 0);       // round: the corners are see-through
  const P giua = diem(tep, 32, 32);        // the middle bar, lime
  EXPECT_GT(giua[1], 200);
  EXPECT_LT(giua[2], 120);
  EXPECT_NE(tep.rgba, ve.rgba);
}

}  // namespace
}  // namespace kivo::ki_vo
