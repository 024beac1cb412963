#include "services/cap_nhat.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/files.hpp"
#include "common/http.hpp"
#include "common/sha256.hpp"
#include "tests/services/fake_listener.hpp"
#include "tests/services/log_capture.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/site_server.hpp"

namespace kivo::cap_nhat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* INSTALLER = "#!/bin/sh\necho cài đặt\n";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A user folder, a temporary folder of the test's own, and an update server.
class CapNhatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = folders.root / "tmp";
    fs::create_directories(tmp);
    old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    site.put("/files/KiVo-Setup-1.3.1.exe", INSTALLER);
  }
  void TearDown() override {
    if (old_tmpdir.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
  }

  // Publishes an update document.
  void publish(const std::string& version, const std::string& sha256 = sha256_hex(INSTALLER),
               const std::string& file = "/files/KiVo-Setup-1.3.1.exe?token=abc") {
    json::Json doc = json::Json::object();
    if (!version.empty()) doc["phien_ban"] = version;
    doc["url"] = site.url(file);
    doc["sha256"] = sha256;
    doc["ghi_chu"] = "Sửa lỗi";
    site.put("/update.json", json::dump(doc));
  }

  std::vector<std::string> paths_requested() const {
    std::vector<std::string> out;
    for (const auto& r : site.requests()) out.push_back(r.path());
    return out;
  }

  test::ThuMucTam folders;
  fs::path tmp;
  std::string old_tmpdir;
  test::SiteServer site;
};

TEST(SoSanh, VersionsCompareAsNumberLists) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"1.3.1", "1.3.0", 1},  {"1.10", "1.3.0", 1},   {"1.3.0", "1.3.0", 0}, {"1.2.9", "1.3.0", -1},
      {"1.10.0", "1.9.9", 1}, {"1.3.0", "1.3", 1},    {"1.3", "1.3.0", -1},  {"0", "1.3.0", -1},
      {"01.3", "1.3", 0},     {"2", "1.99.99", 1},    {"123456789012345678901234567890", "1", 1},
  };
  for (const auto& [a, b, expected] : cases) EXPECT_EQ(so_sanh(a, b), expected) << a << " vs " << b;
  for (const char* bad : {"1.a", "", "1..2", "1.3-beta", " 1.3", "1.3.", "v1.3"})
    EXPECT_THROW(so_sanh(bad, "1.0"), std::invalid_argument) << bad;
}

TEST(TenFile, LastSegmentWithoutQueryOrTheFallback) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://x.example/files/KiVo-Setup-1.3.1.exe?token=abc", "KiVo-Setup-1.3.1.exe"},
      {"https://x.example/files/KiVo-Setup.exe", "KiVo-Setup.exe"},
      {"https://x.example/dl/", "KiVo-Setup.exe"},
      {"https://x.example/dl/?file=setup.exe", "KiVo-Setup.exe"},
      {"https://x.example/dl/..", "KiVo-Setup.exe"},
      {"https://x.example/dl/.", "KiVo-Setup.exe"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(ten_file(url), name) << url;
}

TEST_F(CapNhatTest, OnlyANewerVersionIsDownloaded) {
  const std::pair<std::string, bool> cases[] = {
      {"1.3.0", false}, {"1.2.9", false}, {"", false}, {"1.3.1", true}, {"1.10", true}};
  for (const auto& [version, newer] : cases) {
    publish(version);
    const std::size_t before = site.request_count();
    const std::optional<CapNhat> found = kiem_tra("1.3.0", site.url("/update.json"));
    EXPECT_EQ(found.has_value(), newer) << version;
    EXPECT_EQ(site.request_count() - before, newer ? 2u : 1u) << version;
    if (!found) continue;
    EXPECT_EQ(found->tin["phien_ban"], version);
    EXPECT_EQ(found->file, thu_muc_tai() / "KiVo-Setup-1.3.1.exe");
    EXPECT_EQ(read_file(found->file), INSTALLER);
    EXPECT_EQ(mode_of(found->file), 0600u) << "executable only when it is about to run";
  }
  for (const auto& r : site.requests()) EXPECT_EQ(r.header("User-Agent"), "KiVo-update") << r.target;
  EXPECT_EQ(mode_of(thu_muc_tai()), 0700u);
}

TEST_F(CapNhatTest, NoAddressNoRequest) {
  EXPECT_FALSE(kiem_tra("1.3.0", ""));
  EXPECT_EQ(site.request_count(), 0u);
}

TEST_F(CapNhatTest, UpperCaseDigestAndTheFallbackName) {
  site.put("/dl/", INSTALLER);
  publish("1.3.1", upper(sha256_hex(INSTALLER)), "/dl/");
  const std::optional<CapNhat> found = kiem_tra("1.3.0", site.url("/update.json"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->file.filename(), "KiVo-Setup.exe");
}

TEST_F(CapNhatTest, AnOlderFileOfTheSameNameIsReplaced) {
  publish("1.3.1");
  const fs::path old = thu_muc_tai() / "KiVo-Setup-1.3.1.exe";
  write_file_atomic(old, "bản cũ, dài hơn bản mới rất nhiều ký tự");
  ASSERT_TRUE(kiem_tra("1.3.0", site.url("/update.json")));
  EXPECT_EQ(read_file(old), INSTALLER);
}

TEST_F(CapNhatTest, AMismatchedOrBrokenDownloadLeavesNothing) {
  publish("1.3.1", std::string(64, 'a'));
  try {
    kiem_tra("1.3.0", site.url("/update.json"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "File cập nhật không khớp mã kiểm tra, đã xoá");
  }
  EXPECT_TRUE(fs::is_empty(thu_muc_tai()));

  test::HttpReply cut = test::reply(200, INSTALLER);
  cut.cut_after = 5;
  site.put_reply("/files/KiVo-Setup-1.3.1.exe", cut);
  publish("1.3.1");
  EXPECT_THROW(kiem_tra("1.3.0", site.url("/update.json")), http::HttpError);
  EXPECT_TRUE(fs::is_empty(thu_muc_tai()));
}

// A server that sends more than any installer holds is cut off at the limit, before the
// digest could say anything, and nothing of it stays on disk.
TEST_F(CapNhatTest, ABodyBeyondTheLimitStopsAndLeavesNothing) {
  site.put("/files/big.exe", std::string(3 * MANH_TAI, 'x'));
  try {
    tai_va_kiem(site.url("/files/big.exe"), sha256_hex(std::string(3 * MANH_TAI, 'x')), MANH_TAI);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "File cập nhật dài hơn 1048576 byte, đã dừng tải và xoá");
  }
  EXPECT_TRUE(fs::is_empty(thu_muc_tai()));
  // At the limit exactly, the installer is taken.
  EXPECT_EQ(read_file(tai_va_kiem(site.url("/files/KiVo-Setup-1.3.1.exe"), sha256_hex(INSTALLER), std::strlen(INSTALLER))),
            INSTALLER);
}

TEST_F(CapNhatTest, BadDocumentsFailBeforeAnyDownload) {
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "not JSON"},
      {R"(["1.3.1"])", "not an object"},
      {R"({"phien_ban": "1.3.1", "sha256": ")" + sha256_hex(INSTALLER) + "\"}", "lacks url"},
      {R"({"phien_ban": "1.3.1", "url": ")" + site.url("/files/KiVo-Setup-1.3.1.exe") + "\"}", "lacks sha256"},
      {R"({"phien_ban": "1.3.x", "url": "u", "sha256": "s"})", "version piece not a number"},
      {R"({"phien_ban": 131, "url": "u", "sha256": "s"})", "version not a text"},
      {R"({"phien_ban": "1.3.1", "url": "u", "sha256": "abc"})", "digest not 64 hex digits"},
  };
  for (const auto& [doc, what] : cases) {
    site.put("/update.json", doc);
    EXPECT_ANY_THROW(kiem_tra("1.3.0", site.url("/update.json"))) << what;
  }
  for (const std::string& p : paths_requested()) EXPECT_EQ(p, "/update.json");
}

TEST_F(CapNhatTest, PlainHttpIsRefusedForTheDocumentAndTheInstaller) {
  try {
    kiem_tra("1.3.0", "http://updates.invalid/update.json");
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.kind, http::HttpError::Kind::insecure);
  }
  publish("1.3.1", sha256_hex(INSTALLER));
  json::Json doc = json::parse(R"({"phien_ban": "1.3.1", "sha256": ")" + sha256_hex(INSTALLER) + "\"}", "t");
  doc["url"] = "http://mirror.invalid/KiVo-Setup.exe";
  site.put("/update.json", json::dump(doc));
  EXPECT_THROW(kiem_tra("1.3.0", site.url("/update.json")), http::HttpError);
  EXPECT_TRUE(fs::is_empty(thu_muc_tai()));
}

TEST_F(CapNhatTest, ADownloadFolderOthersCouldTouchIsRefused) {
  const fs::path dir = thu_muc_tai();
  fs::permissions(dir, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  EXPECT_THROW(thu_muc_tai(), std::runtime_error);
  fs::remove_all(dir);
  fs::create_directories(folders.root / "elsewhere");
  fs::create_directory_symlink(folders.root / "elsewhere", dir);
  EXPECT_THROW(thu_muc_tai(), std::runtime_error);
}

TEST(LaBanCaiDat, ABuildTreeIsADevelopmentRun) {
  test::ThuMucTam folders;
  const fs::path installed = folders.root / "opt" / "kivo";
  const fs::path built = folders.root / "build" / "program";
  fs::create_directories(installed);
  fs::create_directories(built);
  write_file_atomic(folders.root / "build" / "CMakeCache.txt", "");
  EXPECT_TRUE(la_ban_cai_dat(installed));
  EXPECT_FALSE(la_ban_cai_dat(built));
  EXPECT_FALSE(la_ban_cai_dat(KIVO_BINARY_DIR "/program"));
}

TEST_F(CapNhatTest, ADevelopmentRunNeverChecks) {
  ::unsetenv("KIVO_THU_CAP_NHAT");
  test::FakeListener listener;
  listener.set("dia_chi_cap_nhat", site.url("/update.json"));
  publish("1.3.1");
  std::atomic<int> waits{0};
  Lich lich{0ms, 0ms, [&](std::chrono::milliseconds) { return ++waits < 3; }};
  EXPECT_FALSE(chay_dinh_ky(listener, "1.3.0", lich, KIVO_BINARY_DIR "/program"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waits, 0);
  EXPECT_EQ(site.request_count(), 0u);
}

// The check follows the live address: nothing while it is empty, a warning for a bad
// document, and once an update is ready it is stored, announced, and the check ends.
TEST_F(CapNhatTest, TheBackgroundCheckFollowsTheLiveSettings) {
  ::setenv("KIVO_THU_CAP_NHAT", "1", 1);
  test::LogCapture logs;
  test::FakeListener listener;
  site.put("/update.json", "{hỏng");
  std::atomic<int> round{0};
  std::atomic<bool> ended_early{false};
  Lich lich{0ms, 0ms, [&](std::chrono::milliseconds) {
              const int r = ++round;
              if (r == 2) listener.set("dia_chi_cap_nhat", site.url("/update.json"));
              if (r == 3) publish("1.3.1");
              if (r > 3) ended_early = true;
              return r <= 3;
            }};
  ASSERT_TRUE(chay_dinh_ky(listener, "1.3.0", lich, KIVO_BINARY_DIR "/program"));
  ASSERT_TRUE(listener.shown.wait_for(1, 1));
  ::unsetenv("KIVO_THU_CAP_NHAT");

  ASSERT_EQ(listener.shown.tray_refreshes(), 1);
  ASSERT_TRUE(listener.co_cap_nhat);
  EXPECT_EQ(read_file(listener.co_cap_nhat->file), INSTALLER);
  EXPECT_EQ(listener.shown.notices(),
            (std::vector<std::pair<std::string, double>>{{"Có bản mới 1.3.1 — bấm icon micro để cập nhật", 6.0}}));
  EXPECT_EQ(listener.shown.notice_threads()[0], listener.loop.thread_id());
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].starts_with("WARNING Kiểm tra cập nhật lỗi: tin cập nhật ")) << records[0];
  EXPECT_EQ(records[1], "INFO Có bản mới 1.3.1, đã tải sẵn");
  EXPECT_EQ(round, 3);
  EXPECT_FALSE(ended_early);
}

TEST_F(CapNhatTest, InstallingStartsTheVerifiedInstallerWithTheFourSwitchesAndEnds) {
  const fs::path args = folders.root / "args.txt";
  const std::string installer = "#!/bin/sh\necho \"$@\" > " + args.string() + ".tmp && mv " + args.string() +
                                ".tmp " + args.string() + "\n";
  site.put("/files/KiVo-Setup-1.3.1.exe", installer);
  publish("1.3.1", sha256_hex(installer));
  const std::optional<CapNhat> found = kiem_tra("1.3.0", site.url("/update.json"));
  ASSERT_TRUE(found);

  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(cai_dat(found->file, sha256_hex(installer)), ::testing::ExitedWithCode(0), "");
  for (int i = 0; i < 500 && !fs::exists(args); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file_or_empty(args), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS\n");
  EXPECT_EQ(mode_of(found->file), 0700u);
}

TEST_F(CapNhatTest, AnInstallerChangedSinceTheDownloadIsNeverStarted) {
  const fs::path ran = folders.root / "ran";
  const std::string installer = "#!/bin/sh\ntouch " + ran.string() + "\n";
  site.put("/files/KiVo-Setup-1.3.1.exe", installer);
  publish("1.3.1", sha256_hex(installer));
  const std::optional<CapNhat> found = kiem_tra("1.3.0", site.url("/update.json"));
  ASSERT_TRUE(found);
  append_file(found->file, "echo thêm vào sau\n");
  EXPECT_THROW(bat_trinh_cai(found->file, sha256_hex(installer)), std::runtime_error);
  EXPECT_FALSE(fs::exists(found->file));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(ran));
}

}  // namespace
}  // namespace kivo::cap_nhat
