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

std::string chu_dau_tien(const json::Json& record, std::initializer_list<const char*> members) {
  for (const char* member : members) {
    auto it = record.find(member);
    if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return {};
}

long long so_lan(const json::Json& dem, const std::string& key) {
  auto it = dem.find(key);
  if (it == dem.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number()) return static_cast<long long>(it->get<double>());
  return 0;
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
  // The closing brace is a line like any other.
  return out + "\r\n";
}

void ghi_doi_tuong(const std::filesystem::path& path, const json::Json& value) {
  write_file_atomic(path, van_ban_doi_tuong(value));
}

}  // namespace kivo::hoc
