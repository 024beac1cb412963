// The supervisor and the shortcut role with a stand-in for the program: a script that
// records how it was started and ends as the test tells it, so nothing real starts.
// The supervisor's clock is the test's, so its 600 s window and 2 s waits cost no time.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "common/files.hpp"
#include "common/process.hpp"
#include "launcher/kivo.hpp"
#include "platform/named_lock.hpp"
#include "tests/storage/thu_muc_tam.hpp"

namespace kivo::kivo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A lock name of this test alone: tests run side by side, and beside a real supervisor.
std::string khoa_rieng(const char* ten) {
  return std::string("Global\\KiVo_thu_") + ten + "_" + std::to_string(::getpid());
}

// 2026-03-04 05:06:07 local time, plus `giay` seconds.
Clock::time_point luc(int giay) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 5;
  t.tm_min = 6;
  t.tm_sec = 7;
  t.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&t)) + seconds(giay);
}

class GiuNhipTest : public ::testing::Test {
 protected:
  // The stand-in appends "<arguments>|<working folder>|<own session or not>" to a file,
  // then ends its k-th start with the k-th of `ket_thuc` (a shell command), or with
  // exit 0 past the end of the list.
  MoiTruong moi_truong(const std::vector<std::string>& ket_thuc = {}) {
    std::string script = "#!/bin/sh\nf='" + lan_chay.string() + "'\n" +
                         "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                         "[ \"$sid\" = \"$$\" ] && s=own-session || s=shared-session\n"
                         "echo \"$*|$(pwd)|$s\" >> \"$f\"\n"
                         "case $(wc -l < \"$f\") in\n";
    for (std::size_t i = 0; i < ket_thuc.size(); ++i)
      script += "  " + std::to_string(i + 1) + ") " + ket_thuc[i] + " ;;\n";
    script += "esac\nexit 0\n";
    const fs::path chuong_trinh = tm.root / "kivo-thay";
    write_file_atomic(chuong_trinh, script);
    ::chmod(chuong_trinh.c_str(), 0700);

    MoiTruong mt = moi_truong_that();
    mt.lenh = {chuong_trinh.string()};
    mt.goc = tm.goc;
    mt.data = tm.data;
    mt.khoa_khoi_dong = khoa_rieng("khoi_dong");
    mt.bay_gio = [this] {
      EXPECT_LT(dong_ho, gio_loi.size()) << "more failures than the test expected";
      return luc(gio_loi.at(std::min(dong_ho++, gio_loi.size() - 1)));
    };
    mt.cho = [this](milliseconds d) { da_cho.push_back(d); };
    return mt;
  }

  std::vector<std::string> cac_lan_chay() const {
    return fs::exists(lan_chay) ? split_lines(read_file(lan_chay)) : std::vector<std::string>{};
  }
  // The stand-ins started detached run on their own: wait until `n` have written.
  std::vector<std::string> cho_lan_chay(std::size_t n) const {
    const auto het_han = std::chrono::steady_clock::now() + seconds(30);
    while (cac_lan_chay().size() < n && std::chrono::steady_clock::now() < het_han)
      std::this_thread::sleep_for(milliseconds(20));
    return cac_lan_chay();
  }
  std::string nhat_ky() const {
    const fs::path f = tm.data / "nhat-ky.log";
    return fs::exists(f) ? read_file(f) : "";
  }

  test::ThuMucTam tm;
  fs::path lan_chay = tm.root / "lan-chay";
  std::vector<int> gio_loi;  // the clock's answers, in seconds after luc(0), one per failure
  std::size_t dong_ho = 0;
  std::vector<milliseconds> da_cho;
};

TEST_F(GiuNhipTest, SixFailuresWithin600SecondsRestartFiveTimesAndLogSixLines) {
  gio_loi = {0, 10, 20, 30, 40, 50};
  MoiTruong mt = moi_truong(std::vector<std::string>(7, "exit 1"));
  bool giu_khoa = true;
  mt.cho = [&](milliseconds d) {
    da_cho.push_back(d);
    giu_khoa = giu_khoa && platform::named_lock_held(mt.khoa_khoi_dong);
  };
  EXPECT_EQ(giu_nhip(mt), 0);
  EXPECT_TRUE(giu_khoa);  // a shortcut used meanwhile finds the supervisor
  EXPECT_FALSE(platform::named_lock_held(mt.khoa_khoi_dong));

  EXPECT_EQ(cac_lan_chay(), std::vector<std::string>(6, "--chay|" + tm.goc.string() + "|own-session"));
  EXPECT_EQ(nhat_ky(),
            "2026-03-04 05:06:07 WARNING Ki Vo dừng (mã 1), tự bật lại lần 1\r\n"
            "2026-03-04 05:06:17 WARNING Ki Vo dừng (mã 1), tự bật lại lần 2\r\n"
            "2026-03-04 05:06:27 WARNING Ki Vo dừng (mã 1), tự bật lại lần 3\r\n"
            "2026-03-04 05:06:37 WARNING Ki Vo dừng (mã 1), tự bật lại lần 4\r\n"
            "2026-03-04 05:06:47 WARNING Ki Vo dừng (mã 1), tự bật lại lần 5\r\n"
            "2026-03-04 05:06:57 WARNING Ki Vo dừng (mã 1), tự bật lại lần 6\r\n");
  EXPECT_EQ(da_cho, std::vector<milliseconds>(5, seconds(2)));
  struct stat st{};
  ASSERT_EQ(::stat(tm.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the folder it had to make is the user's alone
}

TEST_F(GiuNhipTest, AFailure600SecondsAfterAnotherNoLongerCountsIt) {
  // Kills by a signal count like any failure, with 128 + the signal as their code.
  gio_loi = {0, 599, 600, 1199, 1800};
  const MoiTruong mt = moi_truong({"exit 1", "exit 3", "kill -KILL $$", "kill -TERM $$", "exit 255"});
  EXPECT_EQ(giu_nhip(mt), 0);

  EXPECT_EQ(cac_lan_chay().size(), 6u);  // the sixth start ended with 0
  EXPECT_EQ(nhat_ky(),
            "2026-03-04 05:06:07 WARNING Ki Vo dừng (mã 1), tự bật lại lần 1\r\n"
            "2026-03-04 05:16:06 WARNING Ki Vo dừng (mã 3), tự bật lại lần 2\r\n"
            "2026-03-04 05:16:07 WARNING Ki Vo dừng (mã 137), tự bật lại lần 2\r\n"
            "2026-03-04 05:26:06 WARNING Ki Vo dừng (mã 143), tự bật lại lần 2\r\n"
            "2026-03-04 05:36:07 WARNING Ki Vo dừng (mã 255), tự bật lại lần 1\r\n");
  EXPECT_EQ(da_cho.size(), 5u);
}

TEST_F(GiuNhipTest, ExitCodeZeroEndsSupervision) {
  EXPECT_EQ(giu_nhip(moi_truong({"exit 0", "exit 1"})), 0);
  EXPECT_EQ(cac_lan_chay().size(), 1u);
  EXPECT_EQ(nhat_ky(), "");
  EXPECT_TRUE(da_cho.empty());
}

TEST_F(GiuNhipTest, ALogThatCannotBeWrittenStopsNoRestart) {
  gio_loi = {0};
  MoiTruong mt = moi_truong({"exit 1"});
  write_file_atomic(tm.root / "tep", "a file where the data folder would be");
  mt.data = tm.root / "tep" / "data";
  EXPECT_EQ(giu_nhip(mt), 0);
  EXPECT_EQ(cac_lan_chay().size(), 2u);
}

TEST_F(GiuNhipTest, ASecondSupervisorEndsAtOnce) {
  const MoiTruong mt = moi_truong({"exit 1"});
  const platform::NamedLock dau_tien(mt.khoa_khoi_dong);
  ASSERT_TRUE(dau_tien.held());
  EXPECT_EQ(giu_nhip(mt), 0);
  EXPECT_TRUE(cac_lan_chay().empty());
}

// How the shortcut role starts its children, recorded instead of run.
TEST_F(GiuNhipTest, TheShortcutStartsASupervisorOnlyWhenNoneRuns) {
  for (const bool co_giu_nhip : {false, true}) {
    SCOPED_TRACE(co_giu_nhip ? "a supervisor runs" : "none runs");
    MoiTruong mt = moi_truong();
    std::vector<std::vector<std::string>> da_bat;
    mt.bat_tach_rieng = [&](const std::vector<std::string>& argv, const fs::path& cwd) {
      EXPECT_EQ(cwd, tm.goc);
      da_bat.push_back(argv);
    };
    std::optional<platform::NamedLock> giu;
    if (co_giu_nhip) giu.emplace(mt.khoa_khoi_dong);
    mo_tu_loi_tat(mt);

    const std::vector<std::string> giu_nhip = {mt.lenh[0], "--nen"};
    const std::vector<std::string> cua_so = {mt.lenh[0], "--cua-so", "trang-chu"};
    if (co_giu_nhip)
      EXPECT_EQ(da_bat, (std::vector<std::vector<std::string>>{cua_so}));
    else
      EXPECT_EQ(da_bat, (std::vector<std::vector<std::string>>{giu_nhip, cua_so}));
  }
}

TEST_F(GiuNhipTest, TheShortcutsChildrenRunDetachedInTheProgramFolder) {
  mo_tu_loi_tat(moi_truong());
  std::vector<std::string> lan = cho_lan_chay(2);
  std::sort(lan.begin(), lan.end());
  const std::string o = "|" + tm.goc.string() + "|own-session";
  EXPECT_EQ(lan, (std::vector<std::string>{"--cua-so trang-chu" + o, "--nen" + o}));
}

TEST_F(GiuNhipTest, AChildThatCannotStartLeavesTheOtherStarted) {
  MoiTruong mt = moi_truong();
  std::vector<std::vector<std::string>> da_bat;
  mt.bat_tach_rieng = [&](const std::vector<std::string>& argv, const fs::path&) {
    if (argv.back() == "--nen") throw process::ProcessError("cannot start");
    da_bat.push_back(argv);
  };
  EXPECT_NO_THROW(mo_tu_loi_tat(mt));
  EXPECT_EQ(da_bat, (std::vector<std::vector<std::string>>{{mt.lenh[0], "--cua-so", "trang-chu"}}));

  mt = moi_truong();
  mt.lenh = {(tm.root / "no-such-program").string()};
  EXPECT_THROW(mo_cua_so("chao", mt), process::ProcessError);
}

}  // namespace
}  // namespace kivo::kivo
