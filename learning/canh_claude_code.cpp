#include "learning/canh_claude_code.hpp"

#include <fstream>
#include <map>
#include <stdexcept>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "learning/claude_code.hpp"

namespace kivo::hoc {
namespace {

namespace fs = std::filesystem;

struct UnexpectedRecord : std::runtime_error {
  UnexpectedRecord() : std::runtime_error("a transcript record of an unexpected shape") {}
};

// Bytes [from, to) of a file, or absent when it cannot be opened or read.
std::optional<std::string> read_range(const fs::path& path, std::uintmax_t from, std::uintmax_t to) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(from));
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return std::nullopt;
  return bytes;
}

class Watch {
 public:
  Watch(std::string da_dan, double t_dan, KhiHoc khi_hoc)
      : da_dan_(std::move(da_dan)), t_dan_(t_dan), khi_hoc_(std::move(khi_hoc)) {}

  // One look at every transcript changed since the delivery; true when the watch is over.
  bool pass() {
    std::vector<TepClaude> files;
    try {
      files = tep_claude();
    } catch (const fs::filesystem_error&) {
      return false;
    }
    for (const auto& file : files) {
      if (file.mtime < t_dan_ - 1) continue;
      auto text = new_lines(file);
      if (!text) continue;
      for (const auto& line : split_lines(*text))
        if (look_at(line)) return true;
    }
    return false;
  }

 private:
  // The complete lines added to a file since the last pass, which then count as read.
  // Absent when the file cannot be read or decoded this time: it is tried again.
  std::optional<std::string> new_lines(const TepClaude& file) {
    auto seen = offsets_.find(file.path);
    const bool first_time = seen == offsets_.end() || seen->second > file.size;
    std::uintmax_t from = first_time ? (file.size > DOC_LUI_BAN_GHI ? file.size - DOC_LUI_BAN_GHI : 0)
                                     : seen->second;
    // On a first read that starts inside the file, one byte more shows whether the cut
    // fell on a line start.
    const std::uintmax_t read_from = first_time && from > 0 ? from - 1 : from;
    auto bytes = read_range(file.path, read_from, file.size);
    if (!bytes) return std::nullopt;
    std::size_t begin = 0;
    if (read_from < from) {
      // The line cut at its start is not a record; skip through its end.
      if ((*bytes)[0] == '\n' || (*bytes)[0] == '\r') {
        begin = 1;
      } else {
        auto nl = bytes->find_first_of("\n\r");
        begin = nl == std::string::npos ? bytes->size() : nl + 1;
      }
    }
    // A last line without its line break may still be being written: it is read in a
    // later pass, once whole, unless it already is a whole record.
    std::size_t end = bytes->find_last_of("\n\r");
    end = end == std::string::npos || end < begin ? begin : end + 1;
    if (end < bytes->size()) {
      auto tail = json::try_parse(std::string_view(*bytes).substr(end));
      if (tail && tail->is_object()) end = bytes->size();
    }
    std::string text = bytes->substr(begin, end - begin);
    if (!is_valid_utf8(text)) return std::nullopt;
    offsets_[file.path] = read_from + end;
    return text;
  }

  // One transcript line; true when it ends the watch.
  bool look_at(const std::string& line) {
    if (!co_the_la_cua_nguoi_dung(line)) return false;
    auto record = json::try_parse(line);
    if (!record || !record->is_object()) return false;
    auto type = record->find("type");
    if (type == record->end() || *type != "user") return false;
    auto parts = phan_chu(*record);
    if (!parts) throw UnexpectedRecord();
    for (const auto& part : *parts) {
      if (part.empty()) continue;
      auto learned = hoc_tu_doan(da_dan_, part);
      if (!learned) continue;
      if (!learned->empty()) {
        log::info("Học từ Claude Code: " + mo_ta(*learned));
        if (khi_hoc_) khi_hoc_(*learned);
      }
      return true;
    }
    return false;
  }

  std::string da_dan_;
  double t_dan_;
  KhiHoc khi_hoc_;
  std::map<fs::path, std::uintmax_t> offsets_;
};

}  // namespace

void canh_claude_code(std::string da_dan, double t_dan, KhiHoc khi_hoc, double phut,
                      WatchClock& clock) {
  using namespace std::chrono_literals;
  try {
    const auto until = clock.now() + std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::duration<double>(phut * 60));
    Watch watch(std::move(da_dan), t_dan, std::move(khi_hoc));
    while (clock.now() < until) {
      if (watch.pass()) return;
      clock.wait(2s);
    }
  } catch (...) {
    log::warning("Học từ Claude Code lỗi", std::current_exception());
  }
}

}  // namespace kivo::hoc
