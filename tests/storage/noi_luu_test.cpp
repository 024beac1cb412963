/*
 * Checks the storage layer end to end: picking the folders from the environment, filling the user
 * folder from the program folder, reading and writing the JSON configuration, finding the API key,
 * and turning configuration members into typed values with defaults. The functions under test
 * mostly take no path; they work on folders held for the whole process, which ThuMucTam points at
 * a temporary tree. A test that touches files therefore builds its ThuMucTam before its first
 * storage call. The getters take the configuration as an argument, so their tests need no folder.
 */
#include "storage/noi_luu.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/os.hpp"
#include "common/text.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/links.hpp"

namespace kivo::noi_luu {
namespace {

namespace fs = std::filesystem;
#ifndef _WIN32
using test::FileSizeLimit;
#endif
using test::ThuMucTam;

using Env = test::ScopedEnv;

fs::file_time_type mtime(const fs::path& p) { return fs::last_write_time(p); }

TEST(ThuMuc, UserFolderFromTheEnvironment) {
  // Absolute paths of this system (a drive's on Windows).
#ifdef _WIN32
#define KIVO_ROOT "C:"
#else
// Empty, because a path such as "/x/nha" is already absolute here.
#define KIVO_ROOT ""
#endif
  // The rows run down the order of precedence: KIVO_NHA is used as it stands, then APPDATA and
  // XDG_DATA_HOME get "/KiVo" added, and HOME gets "/.local/share/KiVo". The third row shows an
  // empty APPDATA being passed over, the last a relative XDG_DATA_HOME being ignored in favour of
  // HOME.
  const struct {
    const char *kivo_nha, *appdata, *xdg, *home;
    const char* nha;
  } cases[] = {
      {KIVO_ROOT "/x/nha", KIVO_ROOT "/ad", KIVO_ROOT "/xdg", KIVO_ROOT "/h", KIVO_ROOT "/x/nha"},
      // An empty KIVO_NHA counts as unset.
      {"", KIVO_ROOT "/ad", KIVO_ROOT "/xdg", KIVO_ROOT "/h", KIVO_ROOT "/ad/KiVo"},
      {nullptr, "", KIVO_ROOT "/xdg", KIVO_ROOT "/h", KIVO_ROOT "/xdg/KiVo"},
      {nullptr, nullptr, nullptr, KIVO_ROOT "/h", KIVO_ROOT "/h/.local/share/KiVo"},
      {nullptr, nullptr, "relative", KIVO_ROOT "/h", KIVO_ROOT "/h/.local/share/KiVo"},
  };
#undef KIVO_ROOT
  for (const auto& c : cases) {
    Env env;
    // Every row states all four variables, null ones included, so the environment of the machine
    // that runs the test cannot decide the outcome.
    env.set("KIVO_NHA", c.kivo_nha);
    env.set("APPDATA", c.appdata);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    const ThuMuc tm = thu_muc_tu_moi_truong();
    EXPECT_EQ(tm.nha, fs::path(c.nha)) << c.nha;
    EXPECT_EQ(tm.data, fs::path(c.nha) / "data");
    // The program folder follows the running executable, not the variables, so it is the same in
    // every row.
    EXPECT_EQ(tm.goc, os::program_file().parent_path());
  }
}

TEST(ChuanBi, CopiesMissingDefaultsKeepingTheirTime) {
  ThuMucTam t;
  write_file_atomic(t.goc / "cau-hinh.json", "{}");
  write_file_atomic(t.goc / "tu-khoa.txt", "mac dinh\r\n");
  write_file_atomic(t.goc / "khoa-api.txt", "");
  write_file_atomic(t.goc / "tu-khoa-tu-dong.txt", "# auto\r\n");
  write_file_atomic(t.goc / "la.txt", "not a user file");
  // Whole seconds: the C runtime of Windows sets and reads file times to the second.
  const auto old_time =
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(48));
  // Two days back, so a copy stamped with the present time would fail the comparison below.
  fs::last_write_time(t.goc / "tu-khoa-tu-dong.txt", old_time);
  t.nha_co("tu-khoa.txt", "cua anh\r\n");

  chuan_bi();

  EXPECT_TRUE(fs::is_directory(t.data));
  EXPECT_EQ(read_file(t.nha / "cau-hinh.json"), "{}");
  EXPECT_EQ(read_file(t.nha / "tu-khoa.txt"), "cua anh\r\n");  // never overwritten
  EXPECT_EQ(mtime(t.nha / "tu-khoa-tu-dong.txt"), old_time);
  EXPECT_FALSE(fs::exists(t.nha / "sua-tu.txt"));  // not in the program folder
  EXPECT_FALSE(fs::exists(t.nha / "la.txt"));
#ifdef _WIN32
  // Access lives in the ACL the folders inherit there; the key file stays writable.
  std::error_code ec;
  EXPECT_TRUE(os::is_private_folder(t.data, ec)) << ec.message();
  EXPECT_EQ(fs::status(t.nha / "khoa-api.txt").permissions() & fs::perms::owner_write, fs::perms::owner_write);
#else
  // Mode 0600 for the key file and 0700 for the data folder; a folder also needs the execute bit,
  // or its owner could not enter it.
  EXPECT_EQ(fs::status(t.nha / "khoa-api.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(t.data).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  // A leading dot is what marks a temporary file here, so one left by an interrupted or careless
  // copy would show up.
  for (const auto& e : fs::directory_iterator(t.nha))  // no temporary file left behind
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// Older data lies in a "data" folder beside the program. Its plain files are copied with their
// times, its subfolders are not, and the originals stay where they are.
TEST(ChuanBi, OldDataFolderMovesOnceIntoAnEmptyDataFolder) {
  ThuMucTam t;
  fs::create_directories(t.goc / "data" / "webview");
  fs::create_directories(t.goc / "data" / "thu-muc-con");  // ("con" names a device on Windows)
  write_file_atomic(t.goc / "data" / "lich-su.jsonl", "{}\r\n");
  write_file_atomic(t.goc / "data" / "nhat-ky.log", "x\r\n");
  write_file_atomic(t.goc / "data" / "thu-muc-con" / "a.txt", "a");
  const auto old_time =
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(100));
  fs::last_write_time(t.goc / "data" / "lich-su.jsonl", old_time);

  chuan_bi();
  EXPECT_EQ(read_file(t.data / "lich-su.jsonl"), "{}\r\n");
  EXPECT_EQ(mtime(t.data / "lich-su.jsonl"), old_time);
  EXPECT_TRUE(fs::exists(t.data / "nhat-ky.log"));
  EXPECT_FALSE(fs::exists(t.data / "thu-muc-con"));
  EXPECT_FALSE(fs::exists(t.data / "webview"));
  EXPECT_TRUE(fs::exists(t.goc / "data" / "lich-su.jsonl"));  // nothing deleted

  // Once the data folder holds anything, nothing comes over again.
  fs::remove(t.data / "lich-su.jsonl");
  // nhat-ky.log is still in the data folder, so the folder is not empty and the second run copies
  // nothing. Without that rule, a history file the user had deleted would come back at the next
  // start.
  chuan_bi();
  EXPECT_FALSE(fs::exists(t.data / "lich-su.jsonl"));
}

// The log opens last: an old log moves in first, and the new records follow it.
TEST(ChuanBi, OpensTheEventLogOnceTheOldDataMovedIn) {
  // The order matters because opening the log creates a file in the data folder. Done first, it
  // would make that folder look used, and the old history would never be copied.
  ThuMucTam t;
  fs::create_directories(t.goc / "data");
  write_file_atomic(t.goc / "data" / "nhat-ky.log", "2020-01-01 00:00:00,000 INFO cũ\r\n");
  write_file_atomic(t.goc / "data" / "lich-su.jsonl", "{}\r\n");
  chuan_bi();
  log::info("mới");
  const auto lines = split_lines(read_file(t.data / "nhat-ky.log"));
  // One old record and one new one: preparing the folders adds no record of its own in this case.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2020-01-01 00:00:00,000 INFO cũ");
  EXPECT_TRUE(lines[1].ends_with(" INFO mới")) << lines[1];
  EXPECT_TRUE(fs::exists(t.data / "lich-su.jsonl"));
}

// A user folder and data folder that others may enter, as an older version or a hand
// left them, are closed to them, with one line in the log that says so.
TEST(ChuanBi, FoldersOpenToOthersAreClosedOnce) {
#ifdef _WIN32
  // The skip returns from the test, so the mode checks below never run on Windows.
  GTEST_SKIP() << "Windows folders have no mode bits: their access is the ACL inherited from the user's profile";
#endif
  ThuMucTam t;
  fs::create_directories(t.data);
  // Two different modes let the two log lines be told apart: 0755 lets others list and enter the
  // folder, 0751 lets them enter it without listing it.
  fs::permissions(t.nha, fs::perms(0755));
  fs::permissions(t.data, fs::perms(0751));
  chuan_bi();
  EXPECT_EQ(fs::status(t.nha).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(t.data).permissions() & fs::perms::all, fs::perms::owner_all);
  // The second run finds both folders at 0700 and has nothing to report, which is why the log must
  // still hold exactly two lines, one for each folder.
  chuan_bi();
  const std::string text = read_file(t.data / "nhat-ky.log");
  const std::string nha_line = "Thư mục " + t.nha.string() + " để người khác vào được (0755): đã đổi thành 0700";
  const std::string data_line = "Thư mục " + t.data.string() + " để người khác vào được (0751): đã đổi thành 0700";
  EXPECT_EQ(split_lines(text).size(), 2u) << text;
  EXPECT_NE(text.find(nha_line), std::string::npos) << text;
  EXPECT_NE(text.find(data_line), std::string::npos) << text;
}

TEST(ChuanBi, FailsWhenTheDataFolderCannotBeMade) {
  ThuMucTam t;
  // A plain file in the place of the user folder makes it impossible to create a folder there or
  // below it, whatever rights the test runs with, root included.
  write_file_atomic(t.root / "nha", "a file where the user folder should be");
  EXPECT_THROW(chuan_bi(), std::system_error);
}

// Names are refused on every platform alike, so the Windows forms in the list must fail on Linux
// too, where they would be legal file names.
TEST(F, OnlyPlainNamesOfTheUserFolder) {
  ThuMucTam t;
  EXPECT_EQ(f("sua-tu.txt"), t.nha / "sua-tu.txt");
  // A backslash and a colon lead elsewhere on Windows: another folder, another drive, a
  // file's alternate stream.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd", "..\\x", "a\\b", "C:x", "x:luong"})
    EXPECT_THROW(f(bad), std::invalid_argument) << bad;
  // The length is given because a plain C string would end at the zero byte and arrive as "a", a
  // valid name.
  EXPECT_THROW(f(std::string_view("a\0b", 3)), std::invalid_argument);
}

TEST(DocCauHinh, MissingOrBrokenFilesNameTheFileAndThePosition) {
  ThuMucTam t;
  const std::string path = (t.nha / "cau-hinh.json").string();
  try {
    // No configuration exists yet, so this is the missing-file case: a FileError, where the broken
    // files below give a ParseError.
    doc_cau_hinh();
    ADD_FAILURE();
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  const struct {
    const char* text;
    const char* where;
  } cases[] = {
      {"{\n  \"am_bao\": tru\n}", ": line 2, column 16: "},
      {"{\n  \"am_bao\": true,\n", ": line 3, column 1: "},  // cut short by a half-done write
      {"", ": line 1, column 1: "},
      {"\n  [1, 2]", ": line 2, column 3: the configuration is not a JSON object"},
  };
  for (const auto& c : cases) {
    t.nha_co("cau-hinh.json", c.text);
    try {
      doc_cau_hinh();
      ADD_FAILURE() << c.text;
    } catch (const json::ParseError& e) {
      // rfind with start 0 can match only at the very beginning, so the message must open with the
      // path and position.
      EXPECT_EQ(std::string(e.what()).rfind(path + c.where, 0), 0u) << e.what();
    }
  }
}

// Fixes the exact text of a saved configuration: members in the order they were added, two blanks
// per level, empty containers closed on the same line, 0.0 keeping its decimal, Vietnamese
// letters, emoji and slashes left unescaped, and no line break at the end.
TEST(GhiCauHinh, LayoutIsByteExact) {
  ThuMucTam t;
  Json ch = Json::object();
  ch["mo_hinh"] = "large-v3-turbo";
  ch["ngon_ngu_noi"] = Json::array({"vi", "en"});
  ch["van_phong"] = Json{{"telegram", "chat"}, {"code", Json{{"x", Json::array()}}}};
  ch["so_du_ai"] = Json::object();
  ch["ten_nguoi_dung"] = "Nguyễn \"Bé\" \\ 😀\t/";
  ch["nhiet_do_cpu"] = Json::array({0.0, 0.2});
  ch["ty_gia"] = 26000;
  ch["dong_y_bao_loi"] = nullptr;
  // ThuMucTam creates the program folder but not the user folder, so the test makes it before
  // writing.
  fs::create_directories(t.nha);
  ghi_cau_hinh(ch);
  EXPECT_EQ(read_file(t.nha / "cau-hinh.json"),
            "{\n"
            "  \"mo_hinh\": \"large-v3-turbo\",\n"
            "  \"ngon_ngu_noi\": [\n"
            "    \"vi\",\n"
            "    \"en\"\n"
            "  ],\n"
            "  \"van_phong\": {\n"
            "    \"telegram\": \"chat\",\n"
            "    \"code\": {\n"
            "      \"x\": []\n"
            "    }\n"
            "  },\n"
            "  \"so_du_ai\": {},\n"
            "  \"ten_nguoi_dung\": \"Nguyễn \\\"Bé\\\" \\\\ 😀\\t/\",\n"
            "  \"nhiet_do_cpu\": [\n"
            "    0.0,\n"
            "    0.2\n"
            "  ],\n"
            "  \"ty_gia\": 26000,\n"
            "  \"dong_y_bao_loi\": null\n"
            "}");
  // Reading back must give an equal value, so nothing is lost in the escaping or the number
  // format.
  EXPECT_EQ(doc_cau_hinh(), ch);
  EXPECT_THROW(ghi_cau_hinh(Json::array()), std::invalid_argument);
}

// sua_cau_hinh hands the stored configuration to the callback and saves what it leaves. Changing
// am_bao keeps its place between zz_cu and khac, members the program does not know survive, and
// da_chao, being new, lands at the end.
TEST(GhiCauHinh, UnknownMembersStayInPlaceAndNewOnesGoLast) {
  ThuMucTam t;
  t.nha_co("cau-hinh.json", "{\"zz_cu\": {\"a\": 1}, \"am_bao\": false, \"khac\": [1]}");
  sua_cau_hinh([](Json& ch) {
    ch["am_bao"] = true;
    ch["da_chao"] = true;
  });
  EXPECT_EQ(read_file(t.nha / "cau-hinh.json"),
            "{\n  \"zz_cu\": {\n    \"a\": 1\n  },\n  \"am_bao\": true,\n  \"khac\": [\n    1\n  ],\n"
            "  \"da_chao\": true\n}");
}

TEST(GhiCauHinh, AFailedWriteLeavesTheOldFileWhole) {
  ThuMucTam t;
  const std::string old = "{\n  \"am_bao\": false\n}";
  t.nha_co("cau-hinh.json", old);
  Json ch = doc_cau_hinh();
  ch["ten_nguoi_dung"] = std::string(4096, 'x');
#ifdef _WIN32
  GTEST_SKIP() << test::kNoFileSizeLimit;
#else
  {
    // The name alone is 4096 bytes, so the write must break off at 1000. The inner block lifts the
    // limit before the checks that follow.
    FileSizeLimit limit(1000);
    EXPECT_THROW(ghi_cau_hinh(ch), FileError);
  }
  EXPECT_EQ(read_file(t.nha / "cau-hinh.json"), old);
  // The failed write must also clear away its own temporary file. The loop sees just this one name
  // because chuan_bi was not called and so made no data folder.
  for (const auto& e : fs::directory_iterator(t.nha)) EXPECT_EQ(e.path().filename(), "cau-hinh.json");
#endif
}

// Replacing the path itself by a rename would turn the link into a plain file and leave
// dotfiles.json with its old content. The write has to reach the link's target, and the link has
// to stay a link.
TEST(GhiCauHinh, WritesThroughASymbolicLink) {
  ThuMucTam t;
  fs::create_directories(t.nha);
  write_file_atomic(t.root / "dotfiles.json", "{}");
  if (!test::make_symlink(t.root / "dotfiles.json", t.nha / "cau-hinh.json")) GTEST_SKIP() << test::kNoSymlinks;
  ghi_cau_hinh(Json{{"am_bao", true}});
  EXPECT_TRUE(fs::is_symlink(t.nha / "cau-hinh.json"));
  EXPECT_EQ(read_file(t.root / "dotfiles.json"), "{\n  \"am_bao\": true\n}");
}

TEST(DocKhoa, EnvironmentThenFile) {
  const struct {
    const char* env;
    const char* file;  // nullptr: no file
    std::optional<std::string> key;
  } cases[] = {
      {"  sk-env \n", "sk-file", "sk-env"},
      {"   ", "sk-file\r\n", "sk-file"},  // blanks only fall back to the file
      {nullptr, " \tsk-file\n", "sk-file"},
      {nullptr, "\r\n  ", std::nullopt},
      {"", nullptr, std::nullopt},
  };
  // A new folder for each row keeps one row's key file from being found by the next; the last row
  // depends on there being none.
  for (const auto& c : cases) {
    ThuMucTam t;
    Env env;
    env.set("ANTHROPIC_API_KEY", c.env);
    if (c.file) t.nha_co("khoa-api.txt", c.file);
    EXPECT_EQ(doc_khoa(), c.key) << (c.file ? c.file : "(no file)");
  }
}

// An empty optional means the member was never set, which callers can tell from a set value:
// dong_y_bao_loi is neither yes nor no until it is answered.
TEST(CauHinh, DefaultsOfAnEmptyConfiguration) {
  const Json ch = Json::object();
  EXPECT_FALSE(ai_cho_app_lenh(ch));
  EXPECT_TRUE(am_bao(ch));
  EXPECT_EQ(beam(ch), 5);
  EXPECT_EQ(beam_cpu(ch), 5);
  EXPECT_EQ(cau_dai_tu_giay(ch), 15);
  EXPECT_TRUE(cham_cau_bang_ai(ch));
  EXPECT_EQ(cho_ai_toi_da_giay(ch), 9);
  EXPECT_TRUE(chu_chay(ch));
  EXPECT_FALSE(chu_chay_vao_o(ch));
  EXPECT_FALSE(da_chao(ch));
  EXPECT_FALSE(da_chuc_mung(ch));
  EXPECT_EQ(dia_chi_ai(ch), DIA_CHI_AI_MAC_DINH);
  EXPECT_EQ(dia_chi_bao_loi(ch), std::nullopt);
  EXPECT_EQ(dia_chi_cap_nhat(ch), "");
  EXPECT_EQ(dong_y_bao_loi(ch), std::nullopt);
  EXPECT_TRUE(giam_nhac(ch));
  EXPECT_TRUE(hoc_khi_anh_sua(ch));
  EXPECT_TRUE(hoc_tu_tra_loi(ch));
  EXPECT_EQ(hoc_tu_tra_loi_phut(ch), 20);
  EXPECT_EQ(khi_nao_dung_ai(ch), "cau_dai");
  EXPECT_FALSE(luu_am_thanh(ch));
  EXPECT_EQ(ma_may(ch), std::nullopt);
  EXPECT_EQ(micro(ch), "");
  EXPECT_EQ(mo_hinh(ch), std::nullopt);
  EXPECT_EQ(mo_hinh_ai(ch), "deepseek-v4.1-flash");
  EXPECT_EQ(mo_hinh_cpu(ch), "auto");
  EXPECT_EQ(mo_hinh_nghe_may_chu(ch), "gpt-transcribe");
  EXPECT_EQ(muc_nhac_khi_noi(ch), 0.2);
  EXPECT_EQ(nghe_bang(ch), "tu_dong");
  EXPECT_TRUE(nghe_dan(ch));
  EXPECT_TRUE(nghe_truoc(ch));
  EXPECT_EQ(ngon_ngu_chinh(ch), std::nullopt);
  EXPECT_EQ(ngon_ngu_giao_dien(ch), "auto");
  EXPECT_TRUE(ngon_ngu_noi(ch).empty());
  EXPECT_EQ(nhiet_do_cpu(ch), std::vector<double>{0.0});
  EXPECT_EQ(phim_tat(ch), "ctrl+windows");
  EXPECT_FALSE(so_du_ai(ch).has_value());
  EXPECT_EQ(ten_nguoi_dung(ch), "");
  EXPECT_EQ(thu_muc_bo_nao(ch), "");
  EXPECT_EQ(thu_muc_dong_bo(ch), "");
  EXPECT_EQ(toi_da_giay_moi_lan(ch), 360);
  EXPECT_EQ(ty_gia(ch), 26000);
  EXPECT_TRUE(van_phong(ch).empty());
  // Not even an object: everything is a default.
  EXPECT_TRUE(am_bao(Json::array()));
}

// Negative numbers rise to 1 and fractions are cut, so -3 gives 1 and 2.7 gives 2. Zero and
// numbers that are too large, such as 9, fall back to the default 5, as does anything that is not
// a number, "3" and true included.
TEST(CauHinh, BeamOnTheCpuIsClamped) {
  const struct {
    Json value;
    int beam;
  } cases[] = {{0, 5}, {9, 5}, {2, 2}, {1, 1}, {-3, 1}, {2.7, 2}, {"", 5}, {"3", 5}, {true, 5}, {nullptr, 5}};
  for (const auto& c : cases) EXPECT_EQ(beam_cpu(Json{{"beam_cpu", c.value}}), c.beam) << c.value;
  EXPECT_EQ(beam(Json{{"beam", 8}}), 8);  // the GPU beam is taken as written
}

TEST(CauHinh, ValuesOfTheWrongTypeCountAsAbsent) {
  const Json ch = json::parse(R"({
    "am_bao": "no", "cau_dai_tu_giay": true, "dia_chi_ai": "", "mo_hinh": "",
    "mo_hinh_cpu": "", "dia_chi_bao_loi": "", "dong_y_bao_loi": null, "micro": 3,
    "ngon_ngu_noi": ["vi", 7, "en"], "nhiet_do_cpu": ["x"], "muc_nhac_khi_noi": 5,
    "van_phong": {"code": "lenh", "x": 1}, "so_du_ai": {"usd": 4.5}
  })", "t");
  EXPECT_TRUE(am_bao(ch));
  EXPECT_EQ(cau_dai_tu_giay(ch), 15);
  EXPECT_EQ(dia_chi_ai(ch), DIA_CHI_AI_MAC_DINH);
  EXPECT_EQ(mo_hinh(ch), std::nullopt);
  EXPECT_EQ(mo_hinh_cpu(ch), "auto");
  EXPECT_EQ(dia_chi_bao_loi(ch), std::nullopt);
  EXPECT_EQ(dong_y_bao_loi(ch), std::nullopt);
  EXPECT_EQ(micro(ch), "");
  // Lists are filtered item by item: the 7 is dropped and its neighbours stay, instead of the
  // whole list being refused.
  EXPECT_EQ(ngon_ngu_noi(ch), (std::vector<std::string>{"vi", "en"}));
  EXPECT_EQ(nhiet_do_cpu(ch), std::vector<double>{0.0});
  // 5 has the right type but lies out of range, so it is brought down to 1.0, not replaced by the
  // default 0.2.
  EXPECT_EQ(muc_nhac_khi_noi(ch), 1.0);
  EXPECT_EQ(van_phong(ch), (std::map<std::string, std::string>{{"code", "lenh"}}));
  ASSERT_TRUE(so_du_ai(ch).has_value());
  EXPECT_EQ(so_du_ai(ch)->usd, 4.5);
  // A balance without its "luc" member is still a balance; the absent part reads as empty.
  EXPECT_EQ(so_du_ai(ch)->luc, "");
  // An explicit false is an answer and must not be mistaken for the null above, which counts as no
  // answer.
  EXPECT_EQ(dong_y_bao_loi(Json{{"dong_y_bao_loi", false}}), false);
  // Temperatures the decoder cannot use are left out, as other values are.
  const struct {
    Json value;
    std::vector<double> want;
  } nhiet_do[] = {
      {{0.0, 0.4}, {0.0, 0.4}},       {{0.2, -1.0, "x", 1.0}, {0.2, 1.0}}, {{-0.5}, {0.0}},
      {{1e300, 0.6}, {0.6}},          {0.2, {0.0}},                        {Json::array(), {0.0}},
  };
  // Unusable items are removed first, and an empty remainder becomes {0.0}: {0.2, -1.0, "x", 1.0}
  // keeps 0.2 and 1.0, while {-0.5} keeps nothing and gives 0.0. A bare 0.2 is not a list, so it
  // gives 0.0 as well.
  for (const auto& c : nhiet_do) EXPECT_EQ(nhiet_do_cpu(Json{{"nhiet_do_cpu", c.value}}), c.want) << c.value;
}

TEST(MacDinh, ShippedFilesAreInTheProgramsOwnLayout) {
  const fs::path src = fs::path(KIVO_SOURCE_DIR) / "storage" / "defaults";
  const std::string text = read_file(src / "cau-hinh.json");
  const Json ch = json::parse(text, "cau-hinh.json");
  // Dumping the parsed defaults must give the same bytes, so the program's first save changes just
  // the members it means to change.
  EXPECT_EQ(json::dump(ch, json::indent2), text);
  EXPECT_EQ(dia_chi_ai(ch), DIA_CHI_AI_MAC_DINH);
  // The model is named both in the shipped file and in the code's default; this fails when one is
  // changed without the other.
  EXPECT_EQ(mo_hinh_ai(ch), mo_hinh_ai(Json::object()));
  EXPECT_TRUE(mo_hinh(ch).has_value());
  EXPECT_FALSE(da_chao(ch));

  for (std::string_view ten : FILE_NGUOI_DUNG) {
    const std::string bytes = read_file(src / ten);
    EXPECT_TRUE(is_valid_utf8(bytes)) << ten;
    // The copy in the build folder must match byte for byte, which also catches a conversion of
    // line endings on the way.
    EXPECT_EQ(read_file(fs::path(KIVO_BINARY_DIR) / "program" / ten), bytes) << ten;
    if (ten.ends_with(".txt"))
      for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n') {
          // Each LF needs a CR before it. The test on i comes first because a file starting with
          // LF has no byte before it.
          EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << ten;
        }
  }
  EXPECT_EQ(read_file(src / "khoa-api.txt"), "");  // its whole content would be the key
}

}  // namespace
}  // namespace kivo::noi_luu
