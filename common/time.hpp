// Local-time formats used across the program.
#pragma once

#include <chrono>
#include <string>

namespace kivo {

using Clock = std::chrono::system_clock;

// "YYYY-MM-DDTHH:MM:SS": records and settings (ISO 8601 to the second, no zone).
std::string iso_time(Clock::time_point t = Clock::now());
// "YYYY-MM-DD HH:MM:SS,mmm": the event log.
std::string log_time(Clock::time_point t = Clock::now());
// "YYYYMMDD-HHMMSS": file names.
std::string stamp_time(Clock::time_point t = Clock::now());
// Any strftime pattern, in local time.
std::string format_local(const char* pattern, Clock::time_point t = Clock::now());

}  // namespace kivo
