// The Windows side of common/: files under names with Vietnamese letters and long paths,
// replacement in place, the child-process runner's quoting, wildcard matching.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/process.hpp"
#include "common/windows/wide.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    path_ = fs::path(base) / (L"kivo-thử-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount64()));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(WindowsFiles, VietnameseNamesRoundTripThroughUtf8) {
  Folder dir;
  const fs::path file = dir.path() / fs::u8path("Tiếng Việt – ghi chú 😀.txt");
  write_file_atomic(file, "nội dung\r\n");
  EXPECT_EQ(read_file(file), "nội dung\r\n");
  // The system sees the very name, in UTF-16.
  EXPECT_NE(GetFileAttributesW((dir.path().wstring() + L"\\Tiếng Việt – ghi chú 😀.txt").c_str()),
            INVALID_FILE_ATTRIBUTES);
  append_file(file, "thêm\r\n");
  EXPECT_EQ(read_file(file), "nội dung\r\nthêm\r\n");
}

// Outside text reaches the program as UTF-8 (the command line, the environment): a path
// made from it names the file the user named, not one spelt byte by byte.
TEST(WindowsFiles, PathsFromUtf8TextNameTheFileTheUserNamed) {
  Folder dir;
  const std::string ten = "bản ghi đầu tiên 😀.wav";
  const fs::path file = path_from_utf8(path_to_utf8(dir.path()) + "\\" + ten);
  EXPECT_EQ(file.filename().wstring(), L"bản ghi đầu tiên 😀.wav");
  EXPECT_EQ(path_to_utf8(file.filename()), ten);
  write_file_atomic(file, "RIFF");
  EXPECT_NE(GetFileAttributesW((dir.path().wstring() + L"\\bản ghi đầu tiên 😀.wav").c_str()),
            INVALID_FILE_ATTRIBUTES);
  // Bytes that are no UTF-8 are refused, not guessed at.
  EXPECT_THROW(path_from_utf8("b\xe1n.wav"), fs::filesystem_error);
}

TEST(WindowsFiles, ReplacingKeepsNoTemporaryAndOverwritesWhole) {
  Folder dir;
  const fs::path file = dir.path() / "cau-hinh.json";
  write_file_atomic(file, std::string(10000, 'a'));
  write_file_atomic(file, "ngắn");
  EXPECT_EQ(read_file(file), "ngắn");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST(WindowsFiles, PathsLongerThanMaxPathWork) {
  Folder dir;
  fs::path deep = dir.path();
  while (deep.wstring().size() < 300) deep /= L"thư-mục-dài-hơn-bình-thường";
  std::error_code ec;
  fs::create_directories(deep, ec);
  ASSERT_FALSE(ec) << ec.message();
  const fs::path file = deep / "tệp.txt";
  ASSERT_GT(file.wstring().size(), std::size_t(MAX_PATH));
  write_file_atomic(file, "xa");
  EXPECT_EQ(read_file(file), "xa");
}

TEST(WindowsFiles, ErrorsNameTheFileAndLoseNothing) {
  Folder dir;
  const fs::path file = dir.path() / "giữ.txt";
  write_file_atomic(file, "cũ");
  // A folder in the way of the replacement: the old content stays.
  const fs::path blocked = dir.path() / "chặn";
  fs::create_directories(blocked / "bên-trong");
  EXPECT_THROW(write_file_atomic(blocked, "mới"), FileError);
  EXPECT_EQ(read_file(file), "cũ");
  try {
    read_file(dir.path() / fs::u8path("không-có.txt"));
    FAIL();
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("không-có.txt"), std::string::npos) << e.what();
    EXPECT_EQ(e.error, ENOENT);
  }
}

TEST(WindowsText, InvalidUtf16AndUtf8AreRefusedNotGuessed) {
  EXPECT_THROW(windows::to_utf8(std::wstring(1, wchar_t(0xD800))), windows::EncodingError);
  EXPECT_THROW(windows::to_wide("\xff\xfe"), windows::EncodingError);
  EXPECT_EQ(windows::to_utf8(windows::to_wide("Việt 😀")), "Việt 😀");
}

TEST(WindowsOs, FileLocksExcludeOtherHandlesButNotReading) {
  Folder dir;
  const fs::path file = dir.path() / "khoa";
  write_file_atomic(file, "nội dung");
  os::OpenMode mode;
  mode.access = os::OpenMode::read_write;
  UniqueFd a = os::open_file(file, mode), b = os::open_file(file, mode);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(os::try_lock_file(a.get()));
  EXPECT_FALSE(os::try_lock_file(b.get()));
  EXPECT_EQ(read_file(file), "nội dung");  // the lock is taken beyond the content
  a.reset();
  EXPECT_TRUE(os::try_lock_file(b.get()));
}

TEST(WindowsOs, WildcardsMatchAsTheShellDoes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.exe", "KiVo.exe", true},    {"*.exe", "KiVo.ex", false},  {"a?c", "abc", true},
      {"a?c", "ac", false},           {"[!x]*", "yes", true},       {"[!x]*", "xes", false},
      {"[a-c]b", "bb", true},         {"[a-c]b", "db", false},      {"*", "a/b", true},
      {"?ệt", "việt", false},         {"v?ệt", "việt", true},       {"\\*", "*", true},
      {"[", "[", true},               {"", "", true},               {"**x", "abx", true},
  };
  for (const Case& c : cases) EXPECT_EQ(os::wildcard_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(WindowsOs, ProgramFileAndUserAreKnown) {
  EXPECT_EQ(os::program_file().extension(), ".exe");
  EXPECT_TRUE(os::user_id().starts_with("S-1-")) << os::user_id();
  EXPECT_FALSE(os::home_folder().empty());
}

// The child reads its arguments back with the C runtime's rules: each one arrives whole.
TEST(WindowsProcess, ArgumentsArriveExactlyWithoutAShell) {
  const std::string self = os::program_file().string();
  const std::vector<std::string> args = {"", "hai từ", "a\\b\\", "\"trích\"", "x\\\"y", "&|<>^%PATH%", "😀"};
  std::vector<std::string> argv = {self, "--gtest_filter=WindowsProcessChild.*", "--args-follow"};
  for (const auto& a : args) argv.push_back(a);
  process::Options options;
  options.env = {{"KIVO_ECHO_ARGS", "1"}};
  const process::Result r = process::run(argv, options);
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string out = r.out;
  std::erase(out, '\r');  // the child's standard output is in text mode
  EXPECT_NE(out.find(expected), std::string::npos) << r.out;
}

TEST(WindowsProcess, ExitCodesTimeOutsAndBatchFilesWithPlainArgumentsOnly) {
  const std::string self = os::program_file().string();
  process::Options options;
  options.env = {{"KIVO_EXIT_WITH", "7"}};
  EXPECT_EQ(process::run({self, "--gtest_filter=WindowsProcessChild.*"}, options).exit_code, 7);
  options.env = {{"KIVO_SLEEP", "1"}};
  options.timeout = std::chrono::milliseconds(300);
  const process::Result slow = process::run({self, "--gtest_filter=WindowsProcessChild.*"}, options);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, 128 + 9);
  EXPECT_THROW(process::run({"chương-trình-không-có"}), process::ProcessError);

  // A batch file (as command-line tools installed by a package manager are) runs through
  // cmd.exe, from a folder with a blank in its name too, with its arguments as given...
  Folder dir;
  std::filesystem::create_directories(dir.path() / "thu muc");
  const std::filesystem::path file = dir.path() / "thu muc" / "x.cmd";
  write_file_atomic(file, "@echo [%~1] [%~2] [%~3]\r\n@exit /b 3\r\n");
  const std::u8string name = file.u8string();
  const std::string bat(name.begin(), name.end());
  const process::Result r = process::run({bat, "-p", "--model", "hai tu"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out, "[-p] [--model] [hai tu]\r\n");
  // ...but what cmd.exe would read as its own (variables, operators, quotes) never gets there.
  for (const char* arg : {"a&calc", "%PATH%", "x|y", "\"q\"", "(a)", "a^b", "a>b", "!x!", ""})
    EXPECT_THROW(process::run({bat, arg}), process::ProcessError) << arg;
}

// The child side of the two tests above, driven by its environment.
TEST(WindowsProcessChild, Acts) {
  if (const char* code = std::getenv("KIVO_EXIT_WITH")) std::exit(std::atoi(code));
  if (std::getenv("KIVO_SLEEP")) Sleep(60000);
  if (std::getenv("KIVO_ECHO_ARGS")) {
    bool after = false;
    for (int i = 1; i < __argc; ++i) {
      if (after) std::printf("[%s]\n", __argv[i]);
      after = after || std::string(__argv[i]) == "--args-follow";
    }
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace kivo
