#include "storage/tu_dien.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "common/files.hpp"
#include "common/os.hpp"
#include "common/text.hpp"
#include "storage/noi_luu.hpp"

namespace kivo::tu_dien {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMuiTen = "=>";

// The text of a dictionary file; a byte-order mark (left by some Windows editors, and so
// by files brought in through a sync folder) is not part of the first line.
std::string doc_van_ban(const fs::path& path) {
  std::string text = read_file_or_empty(path);
  if (!is_valid_utf8(text)) throw FileError(path.string() + ": not valid UTF-8 text");
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return text;
}

bool la_ghi_chu(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() == '#'; }

// Line breaks of a value have no place inside one line of these files.
std::string mot_dong(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

}  // namespace

std::mutex& khoa_hoc() {
  static std::mutex m;
  return m;
}

std::vector<std::string> doc_dong(const fs::path& path) {
  std::vector<std::string> out;
  for (const std::string& line : split_lines(doc_van_ban(path))) {
    const std::string_view t = trim(line);
    if (t.empty() || la_ghi_chu(t)) continue;
    out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> doc_tu_khoa() { return doc_dong(noi_luu::f(F_TU_KHOA)); }

std::string chuoi_tu_khoa(int toi_da) {
  const std::vector<std::string> cua_anh = doc_tu_khoa();
  const std::vector<std::string> tu_dong = doc_dong(noi_luu::f(F_TU_KHOA_TD));
  const std::size_t gioi_han = toi_da > 0 ? static_cast<std::size_t>(toi_da) : 0;

  std::unordered_set<std::string> da_co;
  for (const std::string& k : cua_anh) da_co.insert(fold_case(k));
  const std::size_t cho = gioi_han > cua_anh.size() ? gioi_han - cua_anh.size() : 0;
  std::vector<std::string> giu;
  for (const std::string& k : tu_dong) {
    if (giu.size() >= cho) break;
    if (!da_co.count(fold_case(k))) giu.push_back(k);
  }

  std::string out;
  auto them = [&out](const std::string& k) {
    if (!out.empty()) out += ", ";
    out += k;
  };
  for (auto it = giu.rbegin(); it != giu.rend(); ++it) them(*it);
  const std::size_t bo = cua_anh.size() > gioi_han ? cua_anh.size() - gioi_han : 0;
  for (std::size_t i = bo; i < cua_anh.size(); ++i) them(cua_anh[i]);
  return out;
}

std::vector<CapSua> phan_tich_sua_tu(std::string_view text) {
  std::vector<CapSua> out;
  for (const std::string& line : split_lines(text)) {
    const std::string_view t = trim(line);
    if (t.empty() || la_ghi_chu(t)) continue;
    const auto mui_ten = t.find(kMuiTen);
    if (mui_ten == std::string_view::npos) continue;
    const std::string_view sai = trim(t.substr(0, mui_ten));
    if (sai.empty()) continue;
    std::string_view dung = t.substr(mui_ten + kMuiTen.size());
    if (const auto ghi_chu = dung.find("  #"); ghi_chu != std::string_view::npos) dung = dung.substr(0, ghi_chu);
    out.emplace_back(std::string(sai), std::string(trim(dung)));
  }
  return out;
}

std::vector<CapSua> doc_sua_tu() {
  std::vector<CapSua> cap = phan_tich_sua_tu(doc_van_ban(noi_luu::f(F_SUA_TU)));
  std::vector<std::pair<std::size_t, CapSua>> theo_do_dai;
  theo_do_dai.reserve(cap.size());
  for (auto& c : cap) theo_do_dai.emplace_back(length_cp(c.first), std::move(c));
  std::stable_sort(theo_do_dai.begin(), theo_do_dai.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  cap.clear();
  for (auto& [n, c] : theo_do_dai) cap.push_back(std::move(c));
  return cap;
}

std::string ap_sua_tu(std::string_view text, const std::vector<CapSua>& pairs) {
  const auto gap_lai = [](const std::u32string& s) {
    std::u32string out = s;
    for (char32_t& c : out) c = fold_case(c);
    return out;
  };
  std::u32string hien = to_u32(text);
  // Simple folding maps one code point to one, so a match in the folded text is a match
  // at the same place in the text itself.
  std::u32string gap = gap_lai(hien);
  for (const auto& [sai, dung] : pairs) {
    const std::u32string mau = gap_lai(to_u32(sai));
    if (mau.empty()) continue;
    const std::u32string thay = to_u32(dung);

    std::u32string ra;
    std::size_t i = 0, chep_tu = 0;
    bool doi = false;
    while (i + mau.size() <= gap.size()) {
      const std::size_t o = gap.find(mau, i);
      if (o == std::u32string::npos) break;
      const std::size_t het = o + mau.size();
      const bool trong_tu = (o > 0 && is_word_char(hien[o - 1])) || (het < hien.size() && is_word_char(hien[het]));
      if (trong_tu) {
        i = o + 1;
        continue;
      }
      ra.append(hien, chep_tu, o - chep_tu);
      ra += thay;
      chep_tu = i = het;
      doi = true;
    }
    if (doi) {
      ra.append(hien, chep_tu, std::u32string::npos);
      hien = std::move(ra);
      gap = gap_lai(hien);
    }
  }
  return to_utf8(hien);
}

std::vector<GoTat> phan_tich_go_tat(std::string_view text) {
  std::vector<GoTat> out;
  for (const std::string& line : split_lines(text)) {
    const std::string_view t = trim_left(line);
    if (t.empty() || la_ghi_chu(t)) continue;
    const auto mui_ten = t.find(kMuiTen);
    if (mui_ten == std::string_view::npos) continue;
    const std::string_view cum = trim(t.substr(0, mui_ten));
    const std::string_view noi = trim(t.substr(mui_ten + kMuiTen.size()));
    std::string noi_dung;
    for (std::size_t i = 0; i < noi.size(); ++i) {
      if (noi[i] == '\\' && i + 1 < noi.size() && noi[i + 1] == 'n') {
        noi_dung += '\n';
        ++i;
      } else {
        noi_dung += noi[i];
      }
    }
    out.emplace_back(std::string(cum), std::move(noi_dung));
  }
  return out;
}

std::vector<GoTat> doc_go_tat() { return phan_tich_go_tat(doc_van_ban(noi_luu::f(F_GO_TAT))); }

std::string dong_sua_tu(std::string_view sai, std::string_view dung) {
  return mot_dong(to_lower(sai)) + " => " + mot_dong(dung);
}

std::string dong_go_tat(std::string_view cum, std::string_view noi_dung) {
  std::string out = mot_dong(cum) + " => ";
  for (std::size_t i = 0; i < noi_dung.size(); ++i) {
    const char c = noi_dung[i];
    if (c == '\r' || c == '\n') {
      out += "\\n";
      if (c == '\r' && i + 1 < noi_dung.size() && noi_dung[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

void them_dong(const fs::path& path, std::string_view dong, fs::perms quyen) {
  os::OpenMode mode;
  mode.access = os::OpenMode::write;
  mode.create = os::OpenMode::open_or_create;
  mode.append = true;
  UniqueFd fd = os::open_file(path, mode, quyen);
  if (!fd) throw FileError("cannot open " + path.string() + ": " + std::strerror(errno), errno);
  // Without the lock, a look at the end that falls inside another appender's line (its
  // write lands page by page) would add a line break of its own: a blank line.
  os::lock_file(fd.get());
  std::string bytes;
  const std::string cuoi = read_file_tail(path, 1);
  if (!cuoi.empty() && cuoi.back() != '\n' && cuoi.back() != '\r') bytes = "\r\n";
  bytes += dong;
  bytes += "\r\n";
  write_all(fd.get(), bytes, path);
}

void ghi_dong(const fs::path& path, const std::vector<std::string>& dong) {
  noi_luu::ghi_ca_file(path, join_crlf(dong));
}

}  // namespace kivo::tu_dien
