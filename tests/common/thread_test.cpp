#include "common/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>

#include "common/error_trace.hpp"
#include "common/log.hpp"

namespace kivo::thread {
namespace {

struct Seen {
  std::string message, trace;
};

TEST(Thread, AnEscapingExceptionIsLoggedAndEndsOnlyItsThread) {
  std::vector<Seen> seen;
  const int id = log::add_observer(log::Level::error, [&](log::Level, const std::string& m, const std::string& t) {
    seen.push_back({m, t});
  });
  std::atomic<bool> after_throw{false};
  start("tai-mo-hinh", [&] {
    throw std::runtime_error("mạng rớt");
    after_throw = true;
  }).join();
  int other = 0;
  start("dong-bo", [&] { other = 42; }).join();
  log::remove_observer(id);

  EXPECT_FALSE(after_throw);
  EXPECT_EQ(other, 42);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "Lỗi trong luồng nền: tai-mo-hinh");
  EXPECT_TRUE(seen[0].trace.starts_with("std::runtime_error: mạng rớt")) << seen[0].trace;
}

TEST(Thread, TheHookReplacesTheDefaultAndCanBeRemoved) {
  std::string hooked_name, hooked_text;
  set_error_hook([&](const std::string& name, std::exception_ptr err) {
    hooked_name = name;
    hooked_text = describe_exception(err);
    throw std::logic_error("a hook that fails is ignored");
  });
  int logged = 0;
  const int id = log::add_observer(log::Level::error, [&](auto...) { ++logged; });
  start("canh-mic", [] { throw 7; }).join();
  EXPECT_EQ(hooked_name, "canh-mic");
  EXPECT_EQ(hooked_text, "int");
  EXPECT_EQ(logged, 0);

  set_error_hook({});
  start("canh-mic", [] { throw 7; }).join();
  EXPECT_EQ(logged, 1);
  log::remove_observer(id);
}

TEST(Thread, ThreadsCarryTheirNameCutToWhatTheSystemKeeps) {
  char name[32] = {};
  start("mot-ten-rat-dai-cho-luong", [&] { pthread_getname_np(pthread_self(), name, sizeof name); }).join();
  EXPECT_STREQ(name, "mot-ten-rat-dai");
}

}  // namespace
}  // namespace kivo::thread
