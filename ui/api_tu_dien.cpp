// The bridge's dictionary, shortcut and style pages. They read and rewrite the
// dictionary files of the user folder; the listener reads them afresh at its next take.
//
// Every rewrite replaces the whole file in one rename (a crash or a full disk leaves the
// old file whole), and whatever the page is shown is read with the same readers the
// listener uses, so a word the page lists is one the listener knows and the page can
// remove, and a shortcut saved comes back exactly as it was given.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "learning/hoc_tu_sua.hpp"
#include "shaping/tinh_nang.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"
#include "ui/api.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::giao_dien {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The bytes of a dictionary file, checked to be UTF-8 text; "" for a missing file.
std::string doc_tep(const fs::path& path) {
  std::string text = read_file_or_empty(path);
  if (!is_valid_utf8(text)) throw FileError(path.string() + ": not valid UTF-8 text");
  return text;
}

std::string bo_bom(std::string text) {
  if (text.starts_with(BOM)) text.erase(0, BOM.size());
  return text;
}

bool co_ky_tu_dieu_khien(std::string_view s) {
  for (char32_t c : to_u32(s))
    if (general_category(c) == "Cc" || c == U'\u2028' || c == U'\u2029') return true;
  return false;
}

// The lines of a file with their line ends (LF, CR LF or CR), so that lines kept are
// written back byte for byte.
std::vector<std::string> dong_co_xuong_dong(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out.emplace_back(text.substr(start, i + 1 - start));
    start = i + 1;
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

std::string_view bo_xuong_dong(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// "«wrong => right»" for messages.
std::string cap_de_doc(std::string_view sai, std::string_view dung) {
  return "«" + std::string(sai) + " => " + std::string(dung) + "»";
}

// Why a word cannot be one line of tu-khoa.txt, or "" when it can.
std::string loi_tu_khoa(std::string_view tu) {
  if (co_ky_tu_dieu_khien(tu)) return "The word must be on one line";
  // A line that begins with "#" is a comment: the word would never count.
  if (tu.starts_with('#')) return "A word cannot begin with \"#\", which marks a comment line";
  return "";
}

// Why a pair cannot be one line of sua-tu.txt read back as itself, or "" when it can.
std::string loi_cap(std::string_view sai, std::string_view dung) {
  if (hoc::cap_ghi_duoc(sai, dung)) return "";
  const std::string cap = cap_de_doc(sai, dung);
  if (co_ky_tu_dieu_khien(sai) || co_ky_tu_dieu_khien(dung)) return "The pair " + cap + " must be on one line";
  if (sai.starts_with('#')) return "The pair " + cap + " cannot begin with \"#\", which marks a comment line";
  if (dung.find("  #") != std::string_view::npos)
    return "The right side of " + cap + " cannot hold two blanks and \"#\", which start a comment";
  return "The pair " + cap + " cannot be stored";
}

// `chu` split once at the first "=>" or "→", with the white space around the arrow.
std::optional<std::pair<std::string, std::string>> tach_mui_ten(std::string_view chu) {
  const std::size_t a = chu.find("=>"), b = chu.find("→");
  const std::size_t at = std::min(a, b);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t dai = at == a ? 2 : std::string_view("→").size();
  return std::make_pair(std::string(trim(chu.substr(0, at))), std::string(trim(chu.substr(at + dai))));
}

}  // namespace

// ---- Reading and writing the dictionary ----

std::vector<std::pair<std::string, std::string>> Api::_doc_cap() {
  // The listener's own reader: a pair it ignores (an empty wrong side) is no pair here
  // either, and the right side loses its trailing comment the way the listener cuts it.
  return tu_dien::phan_tich_sua_tu(bo_bom(doc_tep(noi_luu::f(tu_dien::F_SUA_TU))));
}

void Api::_ghi_tu_khoa(const std::vector<std::string>& tu) {
  const fs::path path = noi_luu::f(tu_dien::F_TU_KHOA);
  std::vector<std::string> dong;
  for (const std::string& line : split_lines(bo_bom(doc_tep(path))))
    if (trim(line).starts_with('#')) dong.push_back(line);
  std::unordered_set<std::string> da_co;
  for (const std::string& t : tu) {
    const std::string_view gon = trim(t);
    if (gon.empty() || !da_co.insert(to_lower(gon)).second) continue;
    dong.emplace_back(gon);
  }
  tu_dien::ghi_dong(path, dong);
}

Json Api::tu_dien() {
  const std::vector<std::pair<std::string, std::string>> cap = _doc_cap();
  const std::vector<std::string> tu_khoa = tu_dien::doc_dong(noi_luu::f(tu_dien::F_TU_KHOA));
  std::vector<std::string> tu_dong = tu_dien::doc_dong(noi_luu::f(tu_dien::F_TU_KHOA_TD));
  if (tu_dong.size() > TD_SO_TU_DONG) tu_dong.resize(TD_SO_TU_DONG);

  std::unordered_map<std::string, Json> sai_cua;  // right side, lower-cased -> its wrong sides
  for (const auto& [sai, dung] : cap) {
    Json& ds = sai_cua[to_lower(dung)];
    if (ds.is_null()) ds = Json::array();
    ds.push_back(sai);
  }
  const auto sua = [&](const std::string& thuong) {
    const auto it = sai_cua.find(thuong);
    return it == sai_cua.end() ? Json::array() : it->second;
  };

  Json ds = Json::array();
  std::unordered_set<std::string> da_thay;
  for (auto it = tu_khoa.rbegin(); it != tu_khoa.rend(); ++it) {
    const std::string thuong = to_lower(*it);
    if (da_thay.insert(thuong).second) ds.push_back({{"tu", *it}, {"nguon", "ban"}, {"sua", sua(thuong)}});
  }
  for (auto it = cap.rbegin(); it != cap.rend(); ++it) {
    const std::string& dung = it->second;
    if (dung.empty()) continue;
    const std::string thuong = to_lower(dung);
    if (da_thay.insert(thuong).second) ds.push_back({{"tu", dung}, {"nguon", "hoc"}, {"sua", sua(thuong)}});
  }
  for (const std::string& t : tu_dong)
    if (da_thay.insert(to_lower(t)).second) ds.push_back({{"tu", t}, {"nguon", "tu_dong"}, {"sua", Json::array()}});
  return {{"tu", std::move(ds)}};
}

Json Api::them_tu(const std::string& chu) {
  const std::string_view gon = trim(chu);
  std::optional<std::pair<std::string, std::string>> cap = tach_mui_ten(gon);
  if (cap && (cap->first.empty() || cap->second.empty())) cap.reset();
  if (cap) cap->first = to_lower(cap->first);
  const std::string tu = cap ? cap->second : std::string(gon);

  // Everything is checked before anything is written, so a refused text changes nothing.
  if (cap)
    if (const std::string loi = loi_cap(cap->first, cap->second); !loi.empty()) throw LoiApi(loi);
  if (!tu.empty())
    if (const std::string loi = loi_tu_khoa(tu); !loi.empty()) throw LoiApi(loi);

  {
    std::lock_guard lock(khoa_);
    if (cap) {
      try {
        hoc::luu_cap({*cap});
      } catch (const std::exception& e) {
        throw LoiApi("The pair " + cap_de_doc(cap->first, cap->second) + " could not be saved: " + e.what());
      }
    }
    if (!tu.empty()) {
      try {
        std::vector<std::string> tu_khoa = tu_dien::doc_dong(noi_luu::f(tu_dien::F_TU_KHOA));
        const std::string thuong = to_lower(tu);
        if (std::none_of(tu_khoa.begin(), tu_khoa.end(), [&](const std::string& k) { return to_lower(k) == thuong; })) {
          tu_khoa.push_back(tu);
          _ghi_tu_khoa(tu_khoa);
        }
      } catch (const std::exception& e) {
        if (!cap) throw;
        throw LoiApi("The pair " + cap_de_doc(cap->first, cap->second) +
                     " was saved, but the word could not be added to tu-khoa.txt: " + e.what());
      }
    }
  }
  return tu_dien();
}

Json Api::xoa_tu(const std::string& tu) {
  const std::string khoa = to_lower(trim(tu));
  // A blank word names nothing: without this it would match every pair that deletes
  // words (an empty right side).
  if (khoa.empty()) return tu_dien();
  {
    std::lock_guard lock(khoa_);
    const fs::path p_tu_khoa = noi_luu::f(tu_dien::F_TU_KHOA);
    const fs::path p_sua_tu = noi_luu::f(tu_dien::F_SUA_TU);

    // Both files are read and their new contents made before either is written.
    std::vector<std::string> tu_khoa = tu_dien::doc_dong(p_tu_khoa);
    std::erase_if(tu_khoa, [&](const std::string& k) { return to_lower(k) == khoa; });

    const std::string cu = doc_tep(p_sua_tu);
    std::string moi;
    bool dau = true;
    for (const std::string& line : dong_co_xuong_dong(cu)) {
      std::string_view noi_dung = bo_xuong_dong(line);
      if (dau && noi_dung.starts_with(BOM)) noi_dung.remove_prefix(BOM.size());
      dau = false;
      const std::vector<tu_dien::CapSua> cap = tu_dien::phan_tich_sua_tu(noi_dung);
      if (cap.size() == 1 && to_lower(cap[0].second) == khoa) continue;
      moi += line;
    }

    _ghi_tu_khoa(tu_khoa);
    try {
      noi_luu::ghi_ca_file(p_sua_tu, moi);
    } catch (const std::exception& e) {
      throw LoiApi("«" + std::string(trim(tu)) +
                   "» was removed from tu-khoa.txt, but sua-tu.txt could not be rewritten, so its pairs stay: " +
                   e.what());
    }
  }
  return tu_dien();
}

// ---- Shortcuts ----

Json Api::go_tat() {
  Json out = Json::array();
  for (const auto& [noi, ra] : tu_dien::doc_go_tat()) out.push_back({{"noi", noi}, {"ra", ra}});
  return out;
}

Json Api::luu_go_tat(const Json& ds) {
  if (!ds.is_array()) throw LoiApi("luu_go_tat takes a list of shortcuts");
  std::vector<tu_dien::GoTat> giu;
  for (const Json& muc : ds) {
    if (!muc.is_object()) throw LoiApi("A shortcut is an object with \"noi\" and \"ra\", not " + json::dump(muc));
    const auto lay = [&](const char* ten) -> std::string {
      const auto it = muc.find(ten);
      if (it == muc.end() || it->is_null()) return "";
      if (!it->is_string()) throw LoiApi(std::string("A shortcut's \"") + ten + "\" must be a text");
      return std::string(trim(it->get<std::string>()));
    };
    const std::string noi = lay("noi"), ra = lay("ra");
    if (noi.empty() || ra.empty()) continue;

    // One line of go-tat.txt holds the phrase, "=>" and the text with each line break
    // written as "\n"; what that line cannot say is refused rather than saved changed.
    const std::string ten = "The shortcut «" + noi + "»";
    if (noi.find("=>") != std::string::npos)
      throw LoiApi(ten + ": the phrase cannot hold \"=>\", which separates the phrase from its text");
    if (noi.starts_with('#')) throw LoiApi(ten + ": the phrase cannot begin with \"#\", which marks a comment line");
    if (co_ky_tu_dieu_khien(noi)) throw LoiApi(ten + ": the phrase must be on one line");
    if (ra.find('\r') != std::string::npos)
      throw LoiApi(ten + ": the text holds a carriage return; line breaks must be plain line feeds");
    if (ra.find("\\n") != std::string::npos)
      throw LoiApi(ten + ": the text cannot hold a backslash followed by \"n\", which the file reads as a line break");
    giu.emplace_back(noi, ra);
  }

  std::lock_guard lock(khoa_);
  const fs::path path = noi_luu::f(tu_dien::F_GO_TAT);
  std::vector<std::string> dong;
  for (const std::string& line : split_lines(bo_bom(doc_tep(path))))
    if (trim_left(line).starts_with('#')) dong.push_back(line);
  std::string moi;
  for (const auto& [noi, ra] : giu) {
    dong.push_back(tu_dien::dong_go_tat(noi, ra));
    moi += dong.back() + "\r\n";
  }
  // The last word is the listener's reader's: what it would read must be what was given.
  if (tu_dien::phan_tich_go_tat(moi) != giu)
    throw LoiApi("The shortcuts cannot be written so that they read back unchanged; nothing was saved");
  tu_dien::ghi_dong(path, dong);
  return go_tat();
}

// ---- Styles ----

Json Api::van_phong() {
  const Json ch = _ch();
  const std::map<std::string, std::string> ghi_de = noi_luu::van_phong(ch);

  Json nhom = Json::array();
  for (const NhomVp& n : NHOM_VP) {
    const std::string khoa(n.khoa);
    nhom.push_back({{"ma", n.ma},
                    {"ten", ngon_ngu::t(khoa)},
                    {"mo_ta", ngon_ngu::t(khoa + "_d")},
                    {"vi_du", ngon_ngu::t(khoa + "_ex")}});
  }

  // Takes per application, in the order the applications first appear.
  std::vector<std::pair<std::string, long long>> dem;
  std::unordered_map<std::string, std::size_t> cho;
  for (const Json& r : lich_su::doc_lich_su(VP_SO_BAN_GHI)) {
    const auto it = r.find("app");
    if (it == r.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    const std::string ten = to_lower(it->get<std::string>());
    const auto [o, moi] = cho.emplace(ten, dem.size());
    if (moi) dem.emplace_back(ten, 0);
    ++dem[o->second].second;
  }
  std::stable_sort(dem.begin(), dem.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (dem.size() > VP_SO_APP) dem.resize(VP_SO_APP);

  Json app = Json::array();
  for (const auto& [ten, lan] : dem)
    app.push_back({{"ten", ten}, {"lan", lan}, {"kieu", tinh_nang::phong_cach(ten, "", ghi_de)}});
  return {{"nhom", std::move(nhom)}, {"app", std::move(app)}};
}

Json Api::dat_van_phong(const std::string& app, const std::string& kieu) {
  if (std::find(tinh_nang::CAC_KIEU.begin(), tinh_nang::CAC_KIEU.end(), kieu) == tinh_nang::CAC_KIEU.end())
    throw LoiApi("The style is one of \"chat\", \"trang_trong\", \"lenh\", \"thuong\", not \"" + kieu + "\"");
  // The listener looks its overrides up by the application's name in lower case: any
  // other name would be stored and never used.
  if (app.empty() || trim(app) != app || to_lower(app) != app || co_ky_tu_dieu_khien(app))
    throw LoiApi("\"" + app + "\" is not an application name as the style page lists them (lower case, one line)");
  const std::string mac_dinh = tinh_nang::phong_cach(app, "", {});
  sua_ch([&](Json& ch) {
    Json ghi_de = Json::object();
    if (const auto it = ch.find("van_phong"); it != ch.end() && it->is_object()) ghi_de = *it;
    if (kieu == mac_dinh)
      ghi_de.erase(app);
    else
      ghi_de[app] = kieu;
    ch["van_phong"] = std::move(ghi_de);
  });
  return true;
}

}  // namespace kivo::giao_dien
