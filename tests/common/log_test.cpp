#include "common/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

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

}  // namespace
}  // namespace kivo
