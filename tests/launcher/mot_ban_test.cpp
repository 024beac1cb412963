// The listener's single-instance lock and the frame of the listener role, with the
// message boxes of the fake platform.
#include "launcher/mot_ban.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "common/files.hpp"
#include "common/log.hpp"
#include "platform/fake/fake_platform.hpp"
#include "storage/noi_luu.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::ki_vo {
namespace {

namespace fs = std::filesystem;

// Boxes cannot be shown, as on a machine without a display.
class KhongCoManHinh : public platform::FakePlatform {
 public:
  platform::Dialogs& dialogs() override { throw platform::PlatformUnavailable("không có màn hình X"); }
};

class MotBanTest : public ::testing::Test {
 protected:
  MotBanTest() {
    fs::copy(fs::path(KIVO_BINARY_DIR) / "program" / "ui", tm.goc / "ui", fs::copy_options::recursive);
    tm.nha_co("cau-hinh.json", R"({"ngon_ngu_giao_dien": "vi"})");
    ngon_ngu::quen_bang();
    platform::use(&fake);
  }
  ~MotBanTest() override {
    platform::use(nullptr);
    ngon_ngu::quen_bang();
  }
  std::string nhat_ky() const {
    const fs::path f = tm.data / "nhat-ky.log";
    return fs::exists(f) ? read_file(f) : "";
  }

  test::ThuMucTam tm;
  platform::FakePlatform fake;
  // A name of this test alone: tests run side by side, and beside a real listener.
  const std::string khoa = "Global\\KiVo_mot_ban_thu_" + std::to_string(::getpid());
};

const platform::FakeDialogs::Box kDangChay = {"inform", "KiVo",
                                              "KiVo đang chạy rồi. Anh tìm biểu tượng của nó ở khay hệ thống."};

TEST_F(MotBanTest, TheFirstListenerHoldsTheLockForItsLife) {
  {
    const std::optional<platform::NamedLock> giu = mot_ban(khoa);
    ASSERT_TRUE(giu && giu->held());
    EXPECT_TRUE(platform::named_lock_held(khoa));
  }
  EXPECT_FALSE(platform::named_lock_held(khoa));
  EXPECT_TRUE(fake.boxes.shown.empty());
}

TEST_F(MotBanTest, ASecondListenerShowsTheRunningBoxAndEndsWithZero) {
  const platform::NamedLock dau_tien(khoa);  // the listener that runs
  EXPECT_FALSE(mot_ban(khoa));
  EXPECT_EQ(fake.boxes.shown, std::vector<platform::FakeDialogs::Box>{kDangChay});

  fake.boxes.shown.clear();
  bool da_chay = false;
  EXPECT_EQ(chay_nguoi_nghe([] { noi_luu::chuan_bi(); }, [&] { return da_chay = true, 7; }, khoa), 0);
  EXPECT_FALSE(da_chay);
  EXPECT_EQ(fake.boxes.shown, std::vector<platform::FakeDialogs::Box>{kDangChay});
}

TEST_F(MotBanTest, WithoutABoxToShowASecondListenerStillEnds) {
  KhongCoManHinh khong;
  platform::use(&khong);
  const platform::NamedLock dau_tien(khoa);
  EXPECT_EQ(chay_nguoi_nghe([] { noi_luu::chuan_bi(); }, [] { return 7; }, khoa), 0);
  EXPECT_NE(nhat_ky().find(" WARNING Ki Vo đã chạy rồi; không hiện được hộp báo: KiVo đang chạy rồi."),
            std::string::npos)
      << nhat_ky();
}

TEST_F(MotBanTest, TheListenerRunsTheControllerWithTheLockHeld) {
  bool giu_khi_chay = false;
  EXPECT_EQ(chay_nguoi_nghe([] { noi_luu::chuan_bi(); },
                            [&] {
                              giu_khi_chay = platform::named_lock_held(khoa);
                              return 0;
                            },
                            khoa),
            0);
  EXPECT_TRUE(giu_khi_chay);
  EXPECT_FALSE(platform::named_lock_held(khoa));
}

TEST_F(MotBanTest, AnErrorThatEscapesIsLoggedAndEndsWithNonZero) {
  const int ma = chay_nguoi_nghe([] { noi_luu::chuan_bi(); },
                                 []() -> int { throw std::runtime_error("micro hỏng"); }, khoa);
  EXPECT_NE(ma, 0);
  // The record, then its details (the preparation may have logged lines of its own first).
  const std::vector<std::string> dong = split_lines(nhat_ky());
  const auto loi = std::find_if(dong.begin(), dong.end(),
                                [](const std::string& d) { return d.find(" ERROR Ki Vo dừng vì lỗi") != std::string::npos; });
  ASSERT_NE(loi, dong.end()) << nhat_ky();
  EXPECT_NE(loi + 1, dong.end()) << nhat_ky();
  EXPECT_NE(nhat_ky().find("micro hỏng"), std::string::npos) << nhat_ky();
  EXPECT_FALSE(platform::named_lock_held(khoa));

  // A preparation that fails (no user folder can be made) is such an error too.
  EXPECT_NE(chay_nguoi_nghe([] { throw std::runtime_error("cannot create folder"); }, [] { return 0; }, khoa), 0);
}

}  // namespace
}  // namespace kivo::ki_vo
