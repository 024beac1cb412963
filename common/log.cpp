/*
 * Turns each message into a scrubbed, time-stamped record, appends it to the log file and passes
 * it on to observers. All entry points share one mutex-guarded state holding the file, the
 * secrets, the observers and the stderr switch. A record passes through scrubbing and formatting,
 * then the file or stderr, then the observers. A secret is masked only in records written after it
 * was registered, so register it before anything can log it.
 */
#include "common/log.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/error_trace.hpp"
#include "common/files.hpp"
#include "common/scrub.hpp"
#include "common/time.hpp"

namespace kivo::log {

namespace {

struct Sink {
  std::mutex mutex;
  std::filesystem::path file;
  bool to_stderr = false;
  std::vector<std::string> secrets;
  struct Entry {
    int id;
    Level min_level;
    Observer observer;
  };
  std::vector<Entry> observers;
  int next_id = 1;
};

Sink& sink() {
  static Sink* s = new Sink;  // never destroyed: threads may log during exit
  return *s;
}

// Per thread, so an observer running on one thread does not keep records of other threads from the
// observers.
thread_local bool in_observer = false;

constexpr std::string_view MASK = "<khoa>";

// Known secrets go first, in the list's order, then whatever scrub::keys finds by itself. With
// "abcdefgh" and "abcdefghij" both hidden, taking the shorter first would leave "ij" in the text.
std::string scrubbed(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) out = scrub::exact(out, secret, MASK);
  return scrub::keys(out, MASK);
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

// Until a path is set, or after an empty one, records go to stderr.
void open(const std::filesystem::path& file) {
  std::lock_guard lock(sink().mutex);
  sink().file = file;
}

void also_to_stderr(bool on) {
  std::lock_guard lock(sink().mutex);
  sink().to_stderr = on;
}

void hide(std::string secret) {
  // Shorter strings are ignored: masking them would also blank ordinary text that happens to
  // contain them.
  if (secret.size() < 8) return;
  std::lock_guard lock(sink().mutex);
  auto& secrets = sink().secrets;
  if (std::find(secrets.begin(), secrets.end(), secret) != secrets.end()) return;
  secrets.push_back(std::move(secret));
  // The longest first, so that a secret holding another goes whole.
  std::stable_sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string format_record(Level level, std::string_view message, std::string_view trace,
                          std::string_view time) {
  std::string out;
  out.reserve(time.size() + message.size() + trace.size() + 16);
  out += time;
  out += ' ';
  out += level_name(level);
  out += ' ';
  for (std::string line : split_lines(message)) out += line + "\r\n";
  // An empty message still ends its header line, so a trace starts on a line of its own.
  if (message.empty()) out += "\r\n";
  for (std::string line : split_lines(trace)) out += line + "\r\n";
  return out;
}

void write(Level level, std::string_view raw_message, std::exception_ptr err) {
  std::vector<std::string> secrets;
  {
    // Copied so that scrubbing and describing the exception run without the lock.
    std::lock_guard lock(sink().mutex);
    secrets = sink().secrets;
  }
  const std::string msg = scrubbed(raw_message, secrets);
  const std::string trace = err ? scrubbed(describe_exception(err), secrets) : std::string();
  const std::string record = format_record(level, msg, trace, log_time());
  std::vector<Observer> to_call;
  {
    std::lock_guard lock(sink().mutex);
    bool written = false;
    if (!sink().file.empty()) {
      try {
        append_file(sink().file, record, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        written = true;
      } catch (const std::exception&) {
        // A log that cannot be written must never take the caller down.
      }
    }
    // Also the fallback when no file is set or the append failed.
    if (!written || sink().to_stderr) std::fwrite(record.data(), 1, record.size(), stderr);
    // A record logged by an observer is still written but reaches no observer, which would
    // otherwise recurse without end.
    if (!in_observer)
      for (const auto& e : sink().observers)
        if (level >= e.min_level) to_call.push_back(e.observer);
  }
  // Called on copies after the lock is released: the mutex is not recursive, so an observer that
  // logs or removes itself would otherwise deadlock.
  for (auto& observer : to_call) {
    in_observer = true;
    try {
      observer(level, msg, trace);
    } catch (...) {
    }
    in_observer = false;
  }
}

void info(std::string_view message) { write(Level::info, message); }
void warning(std::string_view message) { write(Level::warning, message); }
void error(std::string_view message) { write(Level::error, message); }
void error(std::string_view message, std::exception_ptr err) { write(Level::error, message, err); }
void warning(std::string_view message, std::exception_ptr err) { write(Level::warning, message, err); }

int add_observer(Level min_level, Observer observer) {
  std::lock_guard lock(sink().mutex);
  // Ids count up from 1 and are not reused after a removal.
  const int id = sink().next_id++;
  sink().observers.push_back({id, min_level, std::move(observer)});
  return id;
}

// An unknown id removes nothing.
void remove_observer(int id) {
  std::lock_guard lock(sink().mutex);
  std::erase_if(sink().observers, [id](const Sink::Entry& e) { return e.id == id; });
}

}  // namespace kivo::log
