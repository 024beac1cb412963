/*
 * Formats time points as local time through one strftime helper; log_time appends the milliseconds
 * itself.
 */
#include "common/time.hpp"

#include <ctime>

namespace kivo {

std::string format_local(const char* pattern, Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[128];
  // Text that does not fit gives n = 0, so an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &local);
  return std::string(buf, n);
}

std::string iso_time(Clock::time_point t) { return format_local("%Y-%m-%dT%H:%M:%S", t); }
std::string stamp_time(Clock::time_point t) { return format_local("%Y%m%d-%H%M%S", t); }

std::string log_time(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char buf[8];
  // The remainder keeps its sign: before 1970, -250 becomes 750, written as ",750".
  std::snprintf(buf, sizeof buf, ",%03d", static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return format_local("%Y-%m-%d %H:%M:%S", t) + buf;
}

}  // namespace kivo
