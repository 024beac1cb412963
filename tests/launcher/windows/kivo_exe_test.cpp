// KiVo.exe under Wine: file transcription and the self-test as the Linux build does them,
// names with Vietnamese letters on the command line and in the user folder, and the roles
// this build does not hold. Each test runs a copy of the program in a program folder of
// its own, on a user folder of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "tests/launcher/am_thanh.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

class KiVoExeTest : public ::testing::Test {
 protected:
  KiVoExeTest() {
    wchar_t tam[MAX_PATH];
    GetTempPathW(MAX_PATH, tam);
    root = fs::path(tam) / (L"kivo-exe-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64()));
    goc = root / path_from_utf8("Chương trình");  // the program folder may have such a name too
    nha = root / "nha";
    viec = root / "viec";
    for (const fs::path& p : {goc, nha, viec}) fs::create_directories(p);
    const fs::path program = fs::absolute(fs::path(KIVO_BINARY_DIR) / "program");
    fs::copy_file(program / "KiVo.exe", goc / "KiVo.exe");
    fs::create_directories(goc / "ui");
    fs::copy(program / "ui" / "lang", goc / "ui" / "lang");
    const fs::path im = test::mo_hinh_im();
    test::chuan_bi_mo_hinh(nha, "thu", im);
    test::chuan_bi_mo_hinh(nha, "tiny", im);
    cau_hinh(R"({"mo_hinh_cpu": "thu", "beam_cpu": 1, "ngon_ngu_noi": ["vi", "en"]})");
  }
  ~KiVoExeTest() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void cau_hinh(const std::string& ch) const { write_file_atomic(nha / "cau-hinh.json", ch); }
  void im_lang(const fs::path& p, double giay = 1.0) const {
    test::ghi_am_thanh(p, std::vector<float>(std::size_t(16000 * giay), 0.0f), 1, 16000,
                       SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  }

  // `user`: the KIVO_NHA to give (the test's own user folder when empty); `appdata`: an
  // APPDATA to give as well.
  process::Result kivo(const std::vector<std::string>& args, const fs::path& user = {},
                       const std::optional<fs::path>& appdata = std::nullopt) const {
    std::vector<std::string> argv = {path_to_utf8(goc / "KiVo.exe")};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options o;
    o.cwd = viec;
    o.timeout = std::chrono::seconds(180);
    o.env = {{"KIVO_NHA", path_to_utf8(user.empty() ? nha : user)}, {"ANTHROPIC_API_KEY", ""}};
    if (appdata) o.env = {{"KIVO_NHA", ""}, {"APPDATA", path_to_utf8(*appdata)}, {"ANTHROPIC_API_KEY", ""}};
    return process::run(argv, o);
  }

  fs::path root, goc, nha, viec;
};

// The last line of a text, without its line break.
std::string dong_cuoi(const std::string& s) {
  const std::vector<std::string> lines = split_lines(s);
  return lines.empty() ? std::string() : lines.back();
}

// The samples with the demonstration model: the lines the Linux build's test expects.
TEST_F(KiVoExeTest, HearsTheSamplesAsTheLinuxBuildDoes) {
  const fs::path demo = fs::absolute(fs::path(KIVO_SOURCE_DIR) / "models" / "demo");
  test::chuan_bi_mo_hinh(nha, "demo", demo);
  test::chuan_bi_mo_hinh(nha, "tiny", demo);
  cau_hinh(R"({"mo_hinh_cpu": "demo", "ngon_ngu_noi": ["vi", "en"]})");
  const std::vector<json::Json> mong_doi = test::mau_mong_doi();
  std::vector<std::string> args = {"--thu-am-thanh"};
  for (const json::Json& m : mong_doi)
    args.push_back(path_to_utf8(fs::absolute(fs::path(KIVO_SOURCE_DIR) / "samples" / m["file"].get<std::string>())));
  const process::Result r = kivo(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = split_lines(r.out);
  ASSERT_EQ(lines.size(), mong_doi.size()) << r.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const json::Json j = json::parse(lines[i], "out");
    std::vector<std::string> members;
    for (const auto& [k, v] : j.items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"file", "giay_am", "giay_nghe", "giay_nap", "thiet_bi", "mo_hinh",
                                                 "beam", "ngon_ngu", "tho", "cuoi"}));
    EXPECT_EQ(j["file"], mong_doi[i]["file"]);
    EXPECT_EQ(j["thiet_bi"], "CPU");
    EXPECT_EQ(j["mo_hinh"], "demo");
    EXPECT_EQ(j["ngon_ngu"], mong_doi[i]["ngon_ngu"]) << lines[i];
    EXPECT_EQ(j["cuoi"], mong_doi[i]["cuoi"]) << lines[i];
  }
  // Standard output carries LF alone, as on Linux (no text-mode CR LF).
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

// Vietnamese names on the command line, in the user folder (its models included) and in
// the output file: each names the very file, not one spelt byte by byte.
TEST_F(KiVoExeTest, VietnameseNamesOnTheCommandLineAndInTheUserFolder) {
  const fs::path nguoi_dung = root / path_from_utf8("Người dùng") / "KiVo";
  const fs::path demo = fs::absolute(fs::path(KIVO_SOURCE_DIR) / "models" / "demo");
  test::chuan_bi_mo_hinh(nguoi_dung, "demo", demo);
  test::chuan_bi_mo_hinh(nguoi_dung, "tiny", demo);
  write_file_atomic(nguoi_dung / "cau-hinh.json", R"({"mo_hinh_cpu": "demo", "ngon_ngu_noi": ["vi", "en"]})");
  const json::Json en = test::mau_mong_doi().back();
  ASSERT_EQ(en["file"], "en.wav");
  fs::copy_file(fs::absolute(fs::path(KIVO_SOURCE_DIR) / "samples" / "en.wav"),
                viec / path_from_utf8("bản ghi tiếng Anh.wav"));

  const process::Result r = kivo({"--thu-am-thanh", "bản ghi tiếng Anh.wav", "--ra", "kết quả.jsonl"}, nguoi_dung);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json::Json j = json::parse(split_lines(r.out).at(0), "out");
  EXPECT_EQ(j["file"], "bản ghi tiếng Anh.wav");
  EXPECT_EQ(j["cuoi"], en["cuoi"]) << r.out;
  EXPECT_EQ(read_file(viec / path_from_utf8("kết quả.jsonl")), split_lines(r.out).at(0) + "\r\n");
  // The event log went into the folder named, and nowhere else.
  EXPECT_TRUE(fs::exists(nguoi_dung / "data" / "nhat-ky.log"));
  EXPECT_FALSE(fs::exists(nha / "data"));

  // APPDATA with such letters, KIVO_NHA being empty: the user folder is KiVo inside it.
  const fs::path appdata = root / path_from_utf8("Dữ liệu ứng dụng");
  test::chuan_bi_mo_hinh(appdata / "KiVo", "thu", test::mo_hinh_im());
  test::chuan_bi_mo_hinh(appdata / "KiVo", "tiny", test::mo_hinh_im());
  write_file_atomic(appdata / "KiVo" / "cau-hinh.json", R"({"mo_hinh_cpu": "thu", "ngon_ngu_noi": ["vi"]})");
  const process::Result qua_appdata = kivo({"--thu-am-thanh", "bản ghi tiếng Anh.wav"}, {}, appdata);
  ASSERT_EQ(qua_appdata.exit_code, 0) << qua_appdata.err;
  EXPECT_EQ(json::parse(split_lines(qua_appdata.out).at(0), "out")["mo_hinh"], "thu");
  EXPECT_TRUE(fs::exists(appdata / "KiVo" / "data" / "nhat-ky.log"));

  // A missing file is named as the user wrote it.
  const process::Result thieu = kivo({"--thu-am-thanh", "không có.wav"}, nguoi_dung);
  EXPECT_EQ(thieu.exit_code, 1);
  EXPECT_NE(thieu.err.find(path_to_utf8(viec / path_from_utf8("không có.wav")) + ": cannot be opened"),
            std::string::npos)
      << thieu.err;
}

// A user folder where no folder can be made (as root under Wine, Z:\sys is such a place):
// the role ends with one clear line naming it, and the output file keeps its lines.
TEST_F(KiVoExeTest, AUserFolderThatCannotBeMadeEndsTheRoleClearly) {
  im_lang(viec / "a.wav");
  write_file_atomic(viec / "out.jsonl", "{\"file\": \"earlier.wav\"}\r\n");
  const fs::path chi_doc = path_from_utf8("Z:\\sys\\KiVo thử");
  ASSERT_FALSE(fs::exists(chi_doc));
  const process::Result r = kivo({"--thu-am-thanh", "a.wav", "--ra", "out.jsonl"}, chi_doc);
  EXPECT_EQ(r.exit_code, 1);
  // With no event log to write to, one line says why.
  EXPECT_EQ(dong_cuoi(r.err).rfind("kivo: the user folder cannot be prepared: cannot create folder Z:\\sys\\KiVo thử", 0),
            0u)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(viec / "out.jsonl"), "{\"file\": \"earlier.wav\"}\r\n");
  const process::Result k = kivo({"--kiem-tra"}, chi_doc);
  EXPECT_EQ(k.exit_code, 1);
  EXPECT_NE(k.err.find("cannot create folder"), std::string::npos) << k.err;
  EXPECT_FALSE(fs::exists(goc / "kiem-tra.txt"));
}

// The command line's rough edges, as the Linux build's test has them.
TEST_F(KiVoExeTest, FileTranscriptionTellsWhatIsWrongWithItsArguments) {
  im_lang(viec / "a.WAV", 1.5);
  write_file_atomic(viec / "bad.wav", "these are my notes");
  write_file_atomic(viec / "notes.txt", "not audio");
  write_file_atomic(viec / "talk.mp3", "not ours");
  fs::create_directories(viec / "folder.wav");

  const process::Result hai = kivo({"--thu-am-thanh", "a.WAV", "notes.txt", "a.WAV", "--ra", "out.jsonl"});
  ASSERT_EQ(hai.exit_code, 0) << hai.err;
  const std::vector<std::string> lines = split_lines(hai.out);
  ASSERT_EQ(lines.size(), 2u) << hai.out;
  EXPECT_EQ(hai.out, lines[0] + "\n" + lines[1] + "\n");
  EXPECT_EQ(read_file(viec / "out.jsonl"), lines[0] + "\r\n" + lines[1] + "\r\n");
  const json::Json a = json::parse(lines[0], "a");
  EXPECT_EQ(a["file"], "a.WAV");
  EXPECT_EQ(a["giay_am"], 1.5);
  EXPECT_EQ(a["tho"], "");
  EXPECT_EQ(a["cuoi"], "");
  EXPECT_EQ(split_lines(hai.err), std::vector<std::string>{"kivo: notes.txt is left out: not a .wav, .flac or .ogg file"});

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // a part of standard error
  } cases[] = {
      {{"--thu-am-thanh", "notes.txt"}, 2, "names no audio file"},
      {{"--thu-am-thanh", "a.WAV", "--ngon-ngu", "xx"}, 2, "--ngon-ngu xx is no language code"},
      {{"--thu-am-thanh", "a.WAV", "--ra"}, 2, "--ra needs a value"},
      {{"--thu-am-thanh", "--ngon-ngu"}, 2, "--ngon-ngu needs a value"},
      {{"--thu-am-thanh", "missing.ogg"}, 1, path_to_utf8(viec / "missing.ogg") + ": cannot be opened"},
      {{"--thu-am-thanh", "folder.wav"}, 1, "folder.wav: a folder, not an audio file"},
      {{"--thu-am-thanh", "a.WAV", "--ra", "no-such-folder\\out.jsonl"}, 1, "no-such-folder\\out.jsonl"},
  };
  for (const Case& c : cases) {
    const process::Result r = kivo(c.args);
    EXPECT_EQ(r.exit_code, c.code) << testing::PrintToString(c.args) << ": " << r.err;
    EXPECT_NE(dong_cuoi(r.err).find(c.err), std::string::npos) << testing::PrintToString(c.args) << ": " << r.err;
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
  }

  // An unreadable file ends the role; the line of the file before it stays.
  fs::remove(viec / "out.jsonl");
  const process::Result xau = kivo({"--thu-am-thanh", "a.WAV", "bad.wav", "a.WAV", "--ra", "out.jsonl"});
  EXPECT_EQ(xau.exit_code, 1);
  EXPECT_NE(xau.err.find(path_to_utf8(viec / "bad.wav") + ": not readable as audio"), std::string::npos) << xau.err;
  EXPECT_EQ(split_lines(read_file(viec / "out.jsonl")).size(), 1u);
  // A file of another kind is left out with a word; the others are still heard.
  const process::Result mp3 = kivo({"--thu-am-thanh", "talk.mp3", "a.WAV", "--ngon-ngu", "EN"});
  EXPECT_EQ(mp3.exit_code, 0) << mp3.err;
  EXPECT_NE(mp3.err.find("talk.mp3 is left out"), std::string::npos) << mp3.err;
  EXPECT_EQ(json::parse(split_lines(mp3.out).at(0), "a")["ngon_ngu"], "en");
}

TEST_F(KiVoExeTest, ABrokenConfigurationIsFatal) {
  im_lang(viec / "a.wav");
  cau_hinh("{\"mo_hinh_cpu\": ");
  const process::Result r = kivo({"--thu-am-thanh", "a.wav"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cau-hinh.json"), std::string::npos) << r.err;
  const process::Result k = kivo({"--kiem-tra"});
  EXPECT_EQ(k.exit_code, 1);
  EXPECT_FALSE(fs::exists(goc / "kiem-tra.txt"));
}

TEST_F(KiVoExeTest, SelfTestWritesItsLine) {
  write_file_atomic(goc / "kiem-tra.txt", "an old result\r\n");
  cau_hinh(R"({"mo_hinh_cpu": "thu", "ngon_ngu_noi": ["vi"]})");
  const process::Result r = kivo({"--kiem-tra"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(goc / "kiem-tra.txt"),
            "OK nvidia_thieu_thu_vien=False thiet_bi=CPU phien_ban=1.3.0 ket_qua=('', 'vi')\r\n");

  // A model found nowhere fails, and leaves no result.
  cau_hinh(R"({"mo_hinh_cpu": "khong-co", "ngon_ngu_noi": ["vi"]})");
  const process::Result loi = kivo({"--kiem-tra"});
  EXPECT_EQ(loi.exit_code, 1);
  EXPECT_NE(loi.err.find("khong-co"), std::string::npos) << loi.err;
  EXPECT_FALSE(fs::exists(goc / "kiem-tra.txt"));
}

// The listener and what stands on it are not in this build: each such role says so in
// plain words and ends with 1, never as if it had started.
TEST_F(KiVoExeTest, TheRolesThisBuildLacksSaySoAndFail) {
  struct Case {
    std::vector<std::string> args;
    std::string ten;
  } cases[] = {
      {{}, "no option or --mo"},          {{"--mo"}, "no option or --mo"},
      {{"--nen"}, "--nen"},               {{"--chay"}, "--chay"},
      {{"--cua-so", "chao"}, "--cua-so"}, {{"--help", "--mo"}, "no option or --mo"},
      {{"--something-else"}, "no option or --mo"},  // an unknown option is no option, as on Linux
  };
  for (const Case& c : cases) {
    const process::Result r = kivo(c.args);
    EXPECT_EQ(r.exit_code, 1) << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find("(" + c.ten + ") is not part of this Windows build yet"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--thu-am-thanh"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(nha / "data"));  // nothing was prepared for a role that does not run

  const process::Result h = kivo({"--help"});
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_EQ(h.out.rfind("Usage: kivo", 0), 0u) << h.out;
  // The usage and the version are text for the console: its line ends are the system's.
  EXPECT_NE(h.out.find("This Windows build transcribes files"), std::string::npos) << h.out;
  const process::Result v = kivo({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "KiVo 1.3.0\r\n");
}

// Started from the desktop, in a console of its own that closes with it, a role this
// build lacks says so in a box as well; the box's OK ends it with 1.
TEST_F(KiVoExeTest, StartedInAConsoleOfItsOwnTheMissingRoleSaysSoInABox) {
  SetEnvironmentVariableW(L"KIVO_NHA", nha.wstring().c_str());
  std::wstring line = L"\"" + (goc / "KiVo.exe").wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                             viec.wstring().c_str(), &si, &pi));
  struct Dong {
    PROCESS_INFORMATION& pi;
    ~Dong() {
      if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  } dong{pi};

  HWND hop = nullptr;
  for (const auto het = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !hop && std::chrono::steady_clock::now() < het && WaitForSingleObject(pi.hProcess, 20) == WAIT_TIMEOUT;)
    hop = FindWindowW(L"#32770", L"KiVo");
  ASSERT_NE(hop, nullptr) << "no box appeared";
  wchar_t chu[1024] = {};
  GetDlgItemTextW(hop, 0xFFFF, chu, 1024);  // the text of a message box
  EXPECT_EQ(std::wstring(chu).rfind(L"Starting KiVo from its shortcut (no option or --mo) is not part of this "
                                    L"Windows build yet",
                                    0),
            0u);
  PostMessageW(hop, WM_COMMAND, IDOK, 0);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD ma = 0;
  GetExitCodeProcess(pi.hProcess, &ma);
  EXPECT_EQ(ma, 1u);
}

}  // namespace
}  // namespace kivo
