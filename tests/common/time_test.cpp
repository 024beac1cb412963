#include "common/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kivo {
namespace {

// Sets the time zone for one test and puts the old one back.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Time, TheThreeFormsInLocalTime) {
  // 2025-01-31 07:05:09.007 UTC
  const Clock::time_point t{std::chrono::milliseconds(1738307109007)};
  const struct {
    const char* tz;
    const char* iso;
    const char* log;
    const char* stamp;
  } cases[] = {
      {"UTC0", "2025-01-31T07:05:09", "2025-01-31 07:05:09,007", "20250131-070509"},
      {"ICT-7", "2025-01-31T14:05:09", "2025-01-31 14:05:09,007", "20250131-140509"},
      {"EST5", "2025-01-31T02:05:09", "2025-01-31 02:05:09,007", "20250131-020509"},
  };
  for (const auto& c : cases) {
    Zone zone(c.tz);
    EXPECT_EQ(iso_time(t), c.iso) << c.tz;
    EXPECT_EQ(log_time(t), c.log) << c.tz;
    EXPECT_EQ(stamp_time(t), c.stamp) << c.tz;
  }
}

}  // namespace
}  // namespace kivo
