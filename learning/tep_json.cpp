#include "learning/tep_json.hpp"

#include "common/files.hpp"

namespace kivo::hoc {

json::Json doc_doi_tuong(const std::filesystem::path& path) {
  try {
    auto value = json::read_file(path);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return json::Json::object();
}

std::string van_ban_doi_tuong(const json::Json& value) {
  // A line break inside JSON text is always an escape, so every raw one is a line end.
  std::string text = json::dump(value, json::indent1);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void ghi_doi_tuong(const std::filesystem::path& path, const json::Json& value) {
  write_file_atomic(path, van_ban_doi_tuong(value));
}

}  // namespace kivo::hoc
