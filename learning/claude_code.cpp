#include "learning/claude_code.hpp"

#include <chrono>
#include <cstdlib>

#include "common/files.hpp"
#include "common/os.hpp"

namespace kivo::hoc {

namespace fs = std::filesystem;

fs::path thu_muc_nha_rieng() { return os::home_folder(); }

fs::path THU_MUC_CLAUDE() { return thu_muc_nha_rieng() / ".claude" / "projects"; }

std::vector<TepClaude> tep_claude() {
  std::vector<TepClaude> found;
  const fs::path root = THU_MUC_CLAUDE();
  std::error_code ec;
  if (!fs::exists(root, ec)) return found;
  for (const auto& project : fs::directory_iterator(root)) {
    std::error_code e;
    if (!project.is_directory(e)) continue;
    fs::directory_iterator files(project.path(), e);
    if (e) continue;
    for (; !e && files != fs::directory_iterator(); files.increment(e)) {
      const fs::path& p = files->path();
      if (p.extension() != ".jsonl") continue;
      // status() follows links, so only what reads as a regular file is taken (never a
      // fifo that would block the reader).
      std::error_code ef;
      if (!fs::is_regular_file(fs::status(p, ef))) continue;
      std::error_code e_luc, e_co;
      const auto luc = fs::last_write_time(p, e_luc);
      const auto kich_thuoc = fs::file_size(p, e_co);
      if (e_luc || e_co) continue;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::file_clock::to_sys(luc).time_since_epoch())
                          .count();
      found.push_back({p, static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9,
                       static_cast<std::uintmax_t>(kich_thuoc)});
    }
  }
  return found;
}

std::optional<std::string> doc_tep(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const FileError&) {
    return std::nullopt;
  }
}

bool co_the_la_cua_nguoi_dung(std::string_view line) {
  constexpr std::string_view wanted = "\"type\":\"user\"";
  // Compare while skipping spaces, without copying the (possibly huge) line.
  for (std::size_t start = line.find('"'); start != std::string_view::npos;
       start = line.find('"', start + 1)) {
    std::size_t i = start, k = 0;
    while (i < line.size() && k < wanted.size()) {
      if (line[i] == ' ') {
        ++i;
        continue;
      }
      if (line[i] != wanted[k]) break;
      ++i;
      ++k;
    }
    if (k == wanted.size()) return true;
  }
  return false;
}

std::optional<std::vector<std::string>> phan_chu(const json::Json& record) {
  std::vector<std::string> parts;
  if (!record.is_object()) return std::nullopt;
  auto message = record.find("message");
  if (message == record.end() || message->is_null()) return parts;
  if (!message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end()) return parts;
  if (content->is_string()) {
    parts.push_back(content->get<std::string>());
  } else if (content->is_array()) {
    for (const auto& block : *content) {
      if (!block.is_object()) continue;
      auto type = block.find("type");
      auto text = block.find("text");
      if (type != block.end() && *type == "text" && text != block.end() && text->is_string())
        parts.push_back(text->get<std::string>());
    }
  }
  return parts;
}

bool co_dat(const json::Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return true;
}

}  // namespace kivo::hoc
