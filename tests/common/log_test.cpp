#include "common/log.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "common/error_trace.hpp"
#include "common/files.hpp"

namespace kivo {
namespace {

TEST(Log, RecordLayoutWithTrace) {
  EXPECT_EQ(log::format_record(log::Level::error, "Lỗi khi nghe", "std::runtime_error: hỏng\nCaused by: x",
                               "2026-12-20 09:05:03,007"),
            "2026-12-20 09:05:03,007 ERROR Lỗi khi nghe\r\nstd::runtime_error: hỏng\r\nCaused by: x\r\n");
  EXPECT_EQ(log::format_record(log::Level::info, "[trang-thai] san-sang", "", "2026-01-02 03:04:05,678"),
            "2026-01-02 03:04:05,678 INFO [trang-thai] san-sang\r\n");
}

TEST(Log, NestedExceptionsAreDescribed) {
  std::exception_ptr err;
  try {
    try {
      throw std::invalid_argument("inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    err = std::current_exception();
  }
  const std::string text = describe_exception(err);
  EXPECT_NE(text.find("runtime_error"), std::string::npos) << text;
  EXPECT_NE(text.find("outer"), std::string::npos);
  EXPECT_NE(text.find("Caused by: std::invalid_argument: inner"), std::string::npos) << text;
}

TEST(Log, ObserversGetErrorsOnly) {
  char tmpl[] = "/tmp/kivo-log-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  log::open(dir / "nhat-ky.log");
  std::vector<std::string> seen;
  const int id = log::add_observer(log::Level::error, [&](log::Level, const std::string& m, const std::string&) {
    seen.push_back(m);
  });
  log::info("a");
  log::error("b");
  log::remove_observer(id);
  log::error("c");
  EXPECT_EQ(seen, std::vector<std::string>{"b"});
  const auto lines = split_lines(read_file(dir / "nhat-ky.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(23), " INFO a");
  log::open({});
  std::filesystem::remove_all(dir);
}

// No secret reaches the file or an observer: key-shaped runs and the secrets handed to
// hide() are written as "<khoa>". The file is the user's alone.
TEST(Log, SecretsNeverReachTheFile) {
  char tmpl[] = "/tmp/kivo-log-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const std::filesystem::path file = dir / "nhat-ky.log";
  log::open(file);
  std::string seen;
  const int id = log::add_observer(log::Level::warning, [&](log::Level, const std::string& m, const std::string& t) {
    seen += m + t;
  });
  log::hide("cua-toi-khong-giong-khoa-nao");
  log::warning("AI lỗi: HTTP 401 (Bearer cua-toi-khong-giong-khoa-nao, sk-ant-api03-abcdef)",
               std::make_exception_ptr(std::runtime_error("echo cua-toi-khong-giong-khoa-nao")));
  log::remove_observer(id);
  log::open({});
  const std::string text = read_file(file);
  for (const std::string& where : {text, seen})
    for (const char* secret : {"cua-toi", "sk-ant"}) EXPECT_EQ(where.find(secret), std::string::npos) << where;
  EXPECT_NE(text.find("AI lỗi: HTTP 401 (Bearer <khoa>, <khoa>)\r\nstd::runtime_error: echo <khoa>"), std::string::npos)
      << text;
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

// Several processes append to one log at the same time: every record, even one longer
// than a pipe's atomic write, lands whole on lines of its own, in its process's order.
TEST(Log, RecordsOfSeveralProcessesNeverInterleave) {
  char tmpl[] = "/tmp/kivo-log-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const std::filesystem::path file = dir / "nhat-ky.log";
  log::open(file);
  constexpr int kProcesses = 4, kRecords = 150;
  constexpr std::size_t kBody = 6000;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string body(kBody, static_cast<char>('a' + p));
      for (int i = 0; i < kRecords; ++i) log::info(std::to_string(p) + " " + std::to_string(i) + " " + body);
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  log::open({});

  const std::string text = read_file(file);
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), std::size_t{kProcesses * kRecords});
  EXPECT_EQ(text.size(), lines.size() * 2 + [&] {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.size();
    return n;
  }()) << "every line ends with CR LF";
  std::vector<int> next(kProcesses, 0);
  for (const std::string& line : lines) {
    ASSERT_GT(line.size(), 29u);
    ASSERT_EQ(line.substr(23, 6), " INFO ") << line.substr(0, 40);
    const int p = line[29] - '0';
    ASSERT_TRUE(p >= 0 && p < kProcesses) << line.substr(0, 40);
    const std::string expected =
        std::to_string(p) + " " + std::to_string(next[p]++) + " " + std::string(kBody, static_cast<char>('a' + p));
    ASSERT_EQ(line.substr(29), expected) << line.substr(0, 40);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivo
