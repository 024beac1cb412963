// The process's event log: one record a line, "YYYY-MM-DD HH:MM:SS,mmm LEVEL message",
// CR LF line ends, a record logged with an error followed by the error's trace lines.
// Each record is written with one append and so lands whole even when several
// processes share the file. Until a file is opened records go to standard error. The file
// is created readable by its owner only: records tell what the user did.
//
// No secret reaches a record: key-shaped runs (scrub::keys) and the secrets given to
// hide() are written as "<khoa>", in the file and in what observers receive.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kivo::log {

enum class Level { info, warning, error };
const char* level_name(Level level);

// Sends the records of this process to `file` (appended, created when missing).
void open(const std::filesystem::path& file);
// Also copy every record to standard error (command-line roles).
void also_to_stderr(bool on);
// Keeps `secret` out of every later record of this process, whatever its shape; one
// shorter than 8 bytes is ignored (it would match ordinary words).
void hide(std::string secret);

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
// A record followed by the trace of `err` (see error_trace.hpp).
void error(std::string_view message, std::exception_ptr err);
void warning(std::string_view message, std::exception_ptr err);
void write(Level level, std::string_view message, std::exception_ptr err = nullptr);

// The full text of one record, as it is written (ends with CR LF).
std::string format_record(Level level, std::string_view message, std::string_view trace,
                          std::string_view time);

// Observers receive every record of at least `min_level`, after it was written.
// They run on the logging thread and must not log themselves at that level.
using Observer = std::function<void(Level level, const std::string& message, const std::string& trace)>;
int add_observer(Level min_level, Observer observer);
void remove_observer(int id);

}  // namespace kivo::log
