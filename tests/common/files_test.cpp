#include "common/files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

namespace kivo {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kivo-files-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Files, SplitLinesAcceptsEveryLineEnd) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_lines("a\nb\r\nc\rd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(split_lines("a\r\n"), (V{"a"}));
  EXPECT_EQ(split_lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(join_crlf({"x", "y"}), "x\r\ny\r\n");
}

TEST(Files, AtomicWriteReplacesWholeAndKeepsMode) {
  TempDir dir;
  const fs::path file = dir.path / "cau-hinh.json";
  write_file_atomic(file, "first");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  write_file_atomic(file, "second");
  EXPECT_EQ(read_file(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(Files, FailedWriteLeavesOldContent) {
  TempDir dir;
  const fs::path file = dir.path / "keep.txt";
  write_file_atomic(file, "precious");
  // A file-size limit makes the write fail half-way, as a full disk would (root included).
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(write_file_atomic(file, "a longer content that cannot fit"), FileError);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(read_file(file), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(Files, ReadErrorsNameTheFile) {
  try {
    read_file("/nonexistent/kivo.txt");
    FAIL();
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/kivo.txt"), std::string::npos);
  }
  EXPECT_EQ(read_file_or_empty("/tmp/kivo-surely-missing-file"), "");
}

TEST(Files, PathsFromUtf8AreThePlainConversionHere) {
  const std::string ten = "/tmp/thư mục/bản ghi.wav";
  EXPECT_EQ(path_from_utf8(ten).native(), ten);
  EXPECT_EQ(path_to_utf8(path_from_utf8(ten).filename()), "bản ghi.wav");
}

TEST(Files, TailReadsLastBytes) {
  TempDir dir;
  const fs::path file = dir.path / "log";
  append_file(file, "0123456789");
  append_file(file, "abc");
  EXPECT_EQ(read_file_tail(file, 5), "89abc");
  EXPECT_EQ(read_file_tail(file, 100), "0123456789abc");
}

}  // namespace
}  // namespace kivo
