#include "common/error_trace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kivo::trace_test {

// Outside any anonymous namespace, so the symbol table names them in the stack.
[[gnu::noinline]] void fail_deep_inside(int) { throw std::runtime_error("hỏng ở sâu"); }
[[gnu::noinline]] void wrap_failure() {
  try {
    fail_deep_inside(1);
  } catch (...) {
    std::throw_with_nested(std::logic_error("bọc ngoài"));
  }
}

std::exception_ptr caught(void (*f)()) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

namespace {

TEST(ErrorTrace, StackIsTheThrowersEvenWhenDescribedElsewhere) {
  const std::exception_ptr err = caught([] { fail_deep_inside(0); });
  std::string text;
  std::thread([&] { text = describe_exception(err); }).join();
  ASSERT_TRUE(text.starts_with("std::runtime_error: hỏng ở sâu\nStack where std::runtime_error was thrown:\n"))
      << text;
  EXPECT_NE(text.find("  at kivo::trace_test::fail_deep_inside(int)+0x"), std::string::npos) << text;
  EXPECT_EQ(text.find("__cxa_throw"), std::string::npos) << text;
}

TEST(ErrorTrace, NestedExceptionsListTypesFirstThenEachStack) {
  const std::string text = describe_exception(caught(wrap_failure));
  const auto inner_line = text.find("\nCaused by: std::runtime_error: hỏng ở sâu\n");
  const auto outer_stack = text.find("Stack where std::logic_error was thrown:");
  const auto inner_stack = text.find("Stack where std::runtime_error was thrown:");
  ASSERT_TRUE(text.starts_with("std::logic_error: bọc ngoài\n")) << text;
  ASSERT_NE(inner_line, std::string::npos) << text;
  ASSERT_NE(outer_stack, std::string::npos) << text;
  ASSERT_NE(inner_stack, std::string::npos) << text;
  EXPECT_LT(inner_line, outer_stack);
  EXPECT_LT(outer_stack, inner_stack);
  EXPECT_NE(text.find("kivo::trace_test::wrap_failure()", outer_stack), std::string::npos) << text;
}

TEST(ErrorTrace, ThrowsInsideTheStandardLibraryAreRecordedToo) {
  const std::string text = describe_exception(caught([] {
    (void)std::filesystem::file_size("/nonexistent/kivo/trace");
  }));
  EXPECT_NE(text.find("filesystem_error"), std::string::npos) << text;
  EXPECT_NE(text.find("\nStack where std::filesystem::__cxx11::filesystem_error was thrown:\n  at "),
            std::string::npos)
      << text;
}

TEST(ErrorTrace, ExceptionsThatAreNotStdExceptionsStillNameTheirType) {
  const std::string text = describe_exception(caught([] { throw 42; }));
  EXPECT_EQ(text, "int");
}

TEST(ErrorTrace, TypeNameFromTheFirstLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"std::runtime_error: a: b\nStack where ...", "std::runtime_error"},
      {"kivo::FileError: không đọc được\r\n", "kivo::FileError"},
      {"int", "int"},
      {"", ""},
  };
  for (const auto& [trace, type] : cases) EXPECT_EQ(trace_type_name(trace), type) << trace;
}

}  // namespace
}  // namespace kivo::trace_test
