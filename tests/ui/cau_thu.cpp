/*
 * Answers each operation by name from state held in memory. The constructor seeds settings,
 * keywords, corrections, shortcuts, history and AI charges; goi() checks the name, the argument
 * list and the injected failures, then runs one branch that reads or changes that state and
 * returns JSON. Branches that change the dictionary or the balance return the rebuilt view, so the
 * caller sees the effect at once. The helper methods rely on goi() already holding mutex_. Seeded
 * dates are fixed around 2026-12-21, so history and cost answers do not depend on the clock; the
 * microphone level and the download progress do.
 */
#include "tests/ui/cau_thu.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "ui/ngon_ngu.hpp"

namespace kivo::test {

using json::Json;

namespace {

// Works on its own copy. Bytes outside A-Z stay, so "Đà Nẵng" becomes "Đà nẵng" and does not match
// "đà nẵng".
std::string thuong(std::string s) {
  // ASCII lower case is enough for the fixture's own words; others compare as written.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string cat_trang(const std::string& s) {
  const auto a = s.find_first_not_of(" \t\r\n");
  // A blank text has no first character to cut from, so it ends here; otherwise " a b " gives "a
  // b", with the inner space kept.
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// A missing argument reads as null, the same as one passed as null. The result is a reference into
// doi_so or to the shared null, so it must not outlive the argument list.
const Json& doi(const Json& doi_so, std::size_t i) {
  static const Json khong = nullptr;
  return i < doi_so.size() ? doi_so[i] : khong;
}

// Optional means absent or null, which gives ""; a number or a list still throws. The message
// counts from one, so i = 0 is reported as argument 1.
std::string chu(std::string_view ten, const Json& doi_so, std::size_t i, bool bat_buoc = true) {
  const Json& v = doi(doi_so, i);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null() && !bat_buoc) return "";
  throw std::invalid_argument(std::string(ten) + ": argument " + std::to_string(i + 1) + " must be a text");
}

Json muc_ls(const char* luc, const char* chu, const char* app, double giay, bool ai, const char* goc,
            const char* lang) {
  return {{"luc", luc}, {"chu", chu}, {"app", app}, {"giay", giay}, {"ai", ai}, {"goc", goc}, {"lang", lang}};
}

}  // namespace

// goi() refuses names that are not in this list, so a new operation needs both an entry here and a
// branch there.
const std::vector<std::string>& CauThu::ten_cac_thao_tac() {
  static const std::vector<std::string> ten = {
      "ban_dich", "thong_tin", "tong_quan", "lich_su", "day_hoc", "chep", "chi_phi", "dat_so_du", "tu_dien",
      "them_tu", "xoa_tu", "go_tat", "luu_go_tat", "van_phong", "dat_van_phong", "cai_dat", "dat",
      "chon_thu_muc_dong_bo", "xoa_lich_su", "mo_nhat_ky", "muc_mic", "tat_mic", "luu_ten", "tien_do_tai",
      "thu_tai_lai", "xong_chao"};
  return ten;
}

CauThu::CauThu() {
  ch_ = {{"ten_nguoi_dung", "Lan"},    {"phim_tat", "ctrl+windows"}, {"micro", ""},
         {"ngon_ngu_giao_dien", "vi"}, {"ngon_ngu_noi", {"vi", "en"}}, {"am_bao", true},
         {"giam_nhac", true},          {"chu_chay", true},            {"hoc_khi_anh_sua", true},
         {"luu_am_thanh", false},      {"dong_y_bao_loi", false},     {"thu_muc_dong_bo", ""},
         {"cham_cau_bang_ai", true},   {"khi_nao_dung_ai", "cau_dai"}, {"ai_cho_app_lenh", false},
         {"hoc_tu_tra_loi", true},     {"da_chao", true},             {"so_du_ai", {{"usd", 5.0}, {"luc", "2026-12-14T09:30:00"}}},
         {"ty_gia", 26000},            {"van_phong", Json::object()}};
  tu_khoa_ = {"Kubernetes", "PostgreSQL", "Đà Nẵng"};
  // The wrong form is kept in lower case and the right one as it is to be written. Three of the
  // right words are also keywords; only "GitHub" is not, so it is the one seeded word that
  // tu_dien_() reports as "hoc".
  cap_ = {{"cu be net", "Kubernetes"}, {"post gret", "PostgreSQL"}, {"da nang", "Đà Nẵng"}, {"gít hấp", "GitHub"}};
  tu_dong_ = {"TypeScript", "React", "kubectl"};
  go_tat_ = Json::array({{{"noi", "địa chỉ nhà"}, {"ra", "12 Lê Lợi, Quận 1, TP. Hồ Chí Minh"}},
                         {{"noi", "chữ ký email"}, {"ra", "Trân trọng,\nNguyễn Thị Lan\nKỹ sư phần mềm"}}});
  // Newest first, and lich_su depends on that order when it cuts the list to a limit. The one item
  // with ai set is also the only one with a text in goc.
  lich_su_ = Json::array({
      muc_ls("2026-12-21T16:42:10", "Anh ơi, chiều nay mình họp lúc 3 giờ nhé.", "telegram-desktop", 3.4, false, "", "vi"),
      muc_ls("2026-12-21T15:05:47", "Please deploy the new build to the staging cluster with kubectl.", "gnome-terminal-server", 5.1, false, "", "en"),
      muc_ls("2026-12-21T11:20:03", "Kính gửi chị Hoa, em xin gửi báo cáo tuần này ạ.", "thunderbird", 6.8, true, "kính gửi chị hoa em xin gửi báo cáo tuần này ạ", "vi"),
      muc_ls("2026-12-20T20:14:55", "Mai mình đi Đà Nẵng bằng chuyến bay sớm.", "telegram-desktop", 4.0, false, "", "vi"),
      muc_ls("2026-12-19T09:01:31", "Chạy lại test trong thư mục storage giúp anh.", "code", 3.9, false, "", "vi"),
  });
  // These add up to 0.81. All three are later than the seeded balance of 5.0, so chi_phi_() starts
  // with 4.19 left.
  ai_ = Json::array({{{"luc", "2026-12-15T10:00:00"}, {"usd", 0.42}},
                     {{"luc", "2026-12-18T14:12:00"}, {"usd", 0.31}},
                     {{"luc", "2026-12-21T11:20:03"}, {"usd", 0.08}}});
}

// Locked because the caller may be on another thread than goi(), as with a command reader beside a
// running window. The mark stays until lanh() removes it.
void CauThu::hong(const std::string& ten) {
  std::lock_guard lock(mutex_);
  hong_.insert(ten);
}
void CauThu::lanh(const std::string& ten) {
  std::lock_guard lock(mutex_);
  hong_.erase(ten);
}
bool CauThu::da_chao() {
  std::lock_guard lock(mutex_);
  return ch_.value("da_chao", false);
}

// Merges three sources into one list in order of precedence: keywords, then learned words, then
// automatic ones. The set holds lower-cased words, so a word found in several sources appears
// once, under the first. Keywords and learned words are walked backwards to put the newest on top.
Json CauThu::tu_dien_() {
  Json tu = Json::array();
  std::set<std::string> da;
  // Gathers every wrong form whose right side is this word, ignoring ASCII case: "Kubernetes" gets
  // "cu be net". A keyword therefore shows its corrections although the pair itself is not listed
  // again.
  auto sua_cho = [&](const std::string& w) {
    Json s = Json::array();
    for (const auto& [sai, dung] : cap_)
      if (thuong(dung) == thuong(w)) s.push_back(sai);
    return s;
  };
  for (auto it = tu_khoa_.rbegin(); it != tu_khoa_.rend(); ++it)
    if (da.insert(thuong(*it)).second) tu.push_back({{"tu", *it}, {"nguon", "ban"}, {"sua", sua_cho(*it)}});
  for (auto it = cap_.rbegin(); it != cap_.rend(); ++it)
    if (!it->second.empty() && da.insert(thuong(it->second)).second)
      tu.push_back({{"tu", it->second}, {"nguon", "hoc"}, {"sua", sua_cho(it->second)}});
  // No corrections need looking up here: a word with a pair in cap_ was already listed by one of
  // the loops above and is skipped.
  for (const std::string& w : tu_dong_)
    if (da.insert(thuong(w)).second) tu.push_back({{"tu", w}, {"nguon", "tu_dong"}, {"sua", Json::array()}});
  return {{"tu", tu}};
}

// Sums the charges over several spans in one pass, then works out what is left of the entered
// balance. The caller must hold the lock.
Json CauThu::chi_phi_() {
  double tong = 0, hom_nay = 0, bay_ngay = 0, sau_nap = 0;
  const Json& nap = ch_["so_du_ai"];
  for (const Json& r : ai_) {
    const double usd = r["usd"].get<double>();
    const std::string luc = r["luc"].get<std::string>();
    tong += usd;
    if (luc.rfind("2026-12-21", 0) == 0) hom_nay += usd;
    // Comparing as text works because the timestamps share one fixed-width format, year first. The
    // bound is seven days before 2026-12-21T17:00:00, the moment dat_so_du records.
    if (luc >= "2026-12-14T17:00:00") bay_ngay += usd;
    if (nap.is_object() && luc >= nap["luc"].get<std::string>()) sau_nap += usd;
  }
  // Null tells the page that a figure is unknown, which differs from zero. Without an entered
  // balance both stay null.
  Json con = nullptr, du_ngay = nullptr;
  if (nap.is_object()) {
    con = nap["usd"].get<double>() - sau_nap;
    const double tb = bay_ngay / 3;
    // With the seeds, 4.19 / (0.81 / 3) is about 15.5 and gives 16. The figure stays null when
    // exactly nothing is left or there was no recent charge, which also avoids a division by zero.
    if (con.get<double>() != 0 && tb > 0) du_ngay = std::nearbyint(con.get<double>() / tb);
  }
  return {{"tong", tong},
          {"hom_nay", hom_nay},
          {"bay_ngay", bay_ngay},
          {"so_lan", ai_.size()},
          {"con", con},
          {"nap", nap.is_object() ? nap["usd"] : Json(nullptr)},
          {"nap_luc", nap.is_object() ? nap["luc"] : Json("")},
          {"ty_gia", ch_.value("ty_gia", 26000)},
          {"du_ngay", du_ngay}};
}

Json CauThu::van_phong_() {
  Json nhom = Json::array();
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"chat", "style.chat"}, {"trang_trong", "style.formal"}, {"lenh", "style.code"}, {"thuong", "style.other"}};
  // Each kind takes three texts from one key: "style.chat" for the name, "style.chat_d" for the
  // description and "style.chat_ex" for the example.
  for (const auto& [ma, khoa] : kinds)
    nhom.push_back({{"ma", ma},
                    {"ten", ngon_ngu::t(khoa)},
                    {"mo_ta", ngon_ngu::t(khoa + "_d")},
                    {"vi_du", ngon_ngu::t(khoa + "_ex")}});
  // Name, count and default kind. The kind must be one of the codes in the list above, or the page
  // gets a code with no matching group.
  const std::vector<std::tuple<std::string, int, std::string>> apps = {{"telegram-desktop", 212, "chat"},
                                                                       {"code", 148, "lenh"},
                                                                       {"gnome-terminal-server", 97, "lenh"},
                                                                       {"thunderbird", 41, "trang_trong"},
                                                                       {"firefox-esr", 33, "thuong"},
                                                                       {"soffice.bin", 12, "trang_trong"}};
  Json app = Json::array();
  for (const auto& [ten, lan, mac_dinh] : apps) {
    const Json& vp = ch_["van_phong"];
    // A kind stored by dat_van_phong wins over the default. One stored for an app outside this
    // table is kept in the settings but not shown here.
    app.push_back({{"ten", ten}, {"lan", lan}, {"kieu", vp.contains(ten) ? vp[ten] : Json(mac_dinh)}});
  }
  return {{"nhom", nhom}, {"app", app}};
}

// Mixes stored settings with fixed values into one answer; tu_bat_ comes from its own member and
// not from ch_. The language codes offered must agree with the set that dat accepts for
// ngon_ngu_noi.
Json CauThu::cai_dat_() {
  // A language table without its own name falls back to the bare code.
  Json ten_gd = {{"en", ngon_ngu::bang("en").contains("lang.name") ? ngon_ngu::bang("en").at("lang.name") : "en"},
                 {"vi", ngon_ngu::bang("vi").contains("lang.name") ? ngon_ngu::bang("vi").at("lang.name") : "vi"}};
  // Two settings are folded into one choice: "tat" when AI is off, otherwise the stored rule,
  // "cau_dai" at the start. The "ai" key of dat does the reverse.
  const std::string ai = !ch_["cham_cau_bang_ai"].get<bool>() ? "tat" : ch_["khi_nao_dung_ai"].get<std::string>();
  // The same codes and text keys are matched in thong_tin, so a new hotkey has to be added in both
  // places.
  Json ds_phim = Json::array();
  for (const auto& [khoa, ma] : std::vector<std::pair<std::string, std::string>>{
           {"key.ctrl_win", "ctrl+windows"}, {"key.right_alt", "right alt"}, {"key.f8", "f8"},
           {"key.ctrl_shift_space", "ctrl+shift+space"}})
    ds_phim.push_back({{"ten", ngon_ngu::t(khoa)}, {"ma", ma}});
  return {{"phim", ch_["phim_tat"]},
          {"ds_phim", ds_phim},
          {"micro", ch_["micro"]},
          {"ds_micro", {"Built-in Audio Analog Stereo", "USB Microphone (Blue Yeti)"}},
          {"ngon_ngu_giao_dien", ch_["ngon_ngu_giao_dien"]},
          {"ds_giao_dien", {"en", "vi"}},
          {"ten_giao_dien", ten_gd},
          {"ngon_ngu_noi", ch_["ngon_ngu_noi"]},
          {"ds_tieng", Json::array({{{"ma", "vi"}, {"ten", "Tiếng Việt"}},
                                    {{"ma", "en"}, {"ten", "English"}},
                                    {{"ma", "ja"}, {"ten", "日本語"}},
                                    {{"ma", "zh"}, {"ten", "中文"}},
                                    {{"ma", "fr"}, {"ten", "Français"}},
                                    {{"ma", "de"}, {"ten", "Deutsch"}},
                                    {{"ma", "es"}, {"ten", "Español"}},
                                    {{"ma", "ko"}, {"ten", "한국어"}}})},
          {"chao_tich", {"vi", "en"}},
          {"chao_hien", {"vi", "en"}},
          {"goi_y_tieng", false},
          {"am_bao", ch_["am_bao"]},
          {"giam_nhac", ch_["giam_nhac"]},
          {"chu_chay", ch_["chu_chay"]},
          {"hoc_khi_anh_sua", ch_["hoc_khi_anh_sua"]},
          {"luu_am_thanh", ch_["luu_am_thanh"]},
          {"dong_y_bao_loi", ch_["dong_y_bao_loi"]},
          {"tu_bat", tu_bat_},
          {"thu_muc_dong_bo", ch_["thu_muc_dong_bo"]},
          {"phien_ban", "1.3.0"},
          {"ai", ai},
          {"co_khoa_ai", true},
          {"ai_cho_app_lenh", ch_["ai_cho_app_lenh"]},
          {"hoc_tu_tra_loi", ch_["hoc_tu_tra_loi"]}};
}

Json CauThu::goi(std::string_view ten_v, const Json& d) {
  const std::string ten(ten_v);
  // Held for the whole call, so each operation sees and leaves a consistent state. The mutex is
  // not recursive: nothing called from here may take it again, which rules out hong(), lanh() and
  // da_chao().
  std::lock_guard lock(mutex_);
  const auto& ds = ten_cac_thao_tac();
  // The name is checked before anything else, so an unknown one is reported as such even if hong()
  // was given it.
  if (ten.empty() || ten[0] == '_' || std::find(ds.begin(), ds.end(), ten) == ds.end())
    throw std::invalid_argument("no such operation: " + ten);
  if (!d.is_array()) throw std::invalid_argument(ten + ": the arguments must be a list");
  // Thrown before any branch runs, so a failing call changes nothing. The type differs from that
  // of a bad argument, and the text is the same for every operation.
  if (hong_.count(ten)) throw std::runtime_error(ten + ": cannot write tu-khoa.txt: Permission denied");

  if (ten == "ban_dich") {
    const std::string lang = ngon_ngu::dat(ch_);
    Json chu_ = Json::object();
    for (const auto& [k, v] : ngon_ngu::bang(lang)) chu_[k] = v;
    return {{"lang", lang}, {"app", "KiVo"}, {"chu", chu_}};
  }
  if (ten == "thong_tin") {
    const std::string phim = ch_["phim_tat"].get<std::string>();
    // A stored hotkey that is none of the three named here is shown as Ctrl+Windows.
    const std::string khoa = phim == "right alt" ? "key.right_alt" : phim == "f8" ? "key.f8"
                             : phim == "ctrl+shift+space" ? "key.ctrl_shift_space" : "key.ctrl_win";
    return {{"ten", ch_["ten_nguoi_dung"]}, {"phim", ngon_ngu::t(khoa)}, {"phien_ban", "1.3.0"},
            {"da_chao", ch_.value("da_chao", false)}, {"trang_thai", "ready"}, {"ngon_ngu_noi", ch_["ngon_ngu_noi"]},
            {"so_micro", 2}};
  }
  // Fixed figures, not derived from lich_su_: clearing the history leaves them as they are.
  if (ten == "tong_quan")
    return {{"tu_tuan", 1284}, {"phut_tiet_kiem", 21.6}, {"tu_moi_phut", 131}, {"chuoi_ngay", 6}, {"lan_tuan", 87},
            {"do_tre", 0.9}};
  if (ten == "lich_su") {
    const std::string tim = thuong(chu(ten, d, 0, false));
    const Json& so = doi(d, 1);
    // A missing or non-integer limit means 60. Items are taken from the front, so the limit keeps
    // the newest matches. An empty search matches everything, and "KUBECTL" finds the deploy
    // sentence since both sides are lowered.
    const std::size_t toi_da = so.is_number_integer() ? so.get<std::size_t>() : 60;
    Json ra = Json::array();
    for (const Json& m : lich_su_)
      if (ra.size() < toi_da && (tim.empty() || thuong(m["chu"].get<std::string>()).find(tim) != std::string::npos))
        ra.push_back(m);
    return ra;
  }
  if (ten == "day_hoc") {
    const std::string cu = cat_trang(chu(ten, d, 0)), moi = cat_trang(chu(ten, d, 1));
    // An emptied or unchanged sentence teaches nothing and leaves the history alone.
    if (moi.empty() || moi == cu) return Json::array();
    // The words that differ, position by position: enough for a fixture.
    auto tach = [](const std::string& s) {
      std::vector<std::string> w;
      std::size_t i = 0;
      while (i < s.size()) {
        const auto j = s.find(' ', i);
        // A space right at i means a run of spaces, so no empty word is added: "a  b" gives "a"
        // and "b".
        if (j != i) w.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
      }
      return w;
    };
    const auto a = tach(cu), b = tach(moi);
    Json ra = Json::array();
    // Words past the end of the shorter sentence are ignored. "use reakt now" corrected to "use
    // React now" stores (reakt, React) and returns "reakt → React".
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      if (a[i] != b[i]) {
        cap_.emplace_back(thuong(a[i]), b[i]);
        ra.push_back(a[i] + " → " + b[i]);
      }
    // Every item with exactly the old text is rewritten, so the next lich_su shows the correction.
    for (Json& m : lich_su_)
      if (m["chu"] == cu) m["chu"] = moi;
    return ra;
  }
  // Only reports whether there was a text to copy; no clipboard is touched.
  if (ten == "chep") return !chu(ten, d, 0).empty();
  if (ten == "chi_phi") return chi_phi_();
  if (ten == "dat_so_du") {
    if (!doi(d, 0).is_number()) throw std::invalid_argument("dat_so_du: the balance must be a number");
    // The recorded time is later than every seeded charge, so nothing is deducted: entering 10
    // gives 10 left.
    ch_["so_du_ai"] = {{"usd", doi(d, 0).get<double>()}, {"luc", "2026-12-21T17:00:00"}};
    return chi_phi_();
  }
  if (ten == "tu_dien") return tu_dien_();
  if (ten == "them_tu") {
    std::string t = cat_trang(chu(ten, d, 0));
    // "wrong => right" adds a correction and "→" works the same. The length comes from mui.size()
    // because the arrow takes three bytes in UTF-8. For "cu bơ => Kubernetes" the pair is stored
    // and t becomes "Kubernetes", already a keyword, so the keyword list does not grow.
    for (const std::string mui : {"=>", "→"}) {
      const auto p = t.find(mui);
      if (p == std::string::npos) continue;
      const std::string trai = cat_trang(t.substr(0, p)), phai = cat_trang(t.substr(p + mui.size()));
      if (!trai.empty() && !phai.empty()) {
        // A wrong form has one right form at a time, so the older pair goes before the new one is
        // appended.
        std::erase_if(cap_, [&](const auto& c) { return c.first == thuong(trai); });
        cap_.emplace_back(thuong(trai), phai);
        t = phai;
      }
      // Stops after the first kind of arrow found; otherwise the right side, now in t, could be
      // split again. "a => b → c" stores (a, b → c).
      break;
    }
    if (!t.empty() && std::none_of(tu_khoa_.begin(), tu_khoa_.end(), [&](const std::string& k) { return thuong(k) == thuong(t); }))
      tu_khoa_.push_back(t);
    return tu_dien_();
  }
  if (ten == "xoa_tu") {
    const std::string k = thuong(cat_trang(chu(ten, d, 0)));
    std::erase_if(tu_khoa_, [&](const std::string& w) { return thuong(w) == k; });
    // The pairs must go with the keyword, or tu_dien_() would list the word again as learned.
    std::erase_if(cap_, [&](const auto& c) { return thuong(c.second) == k; });
    return tu_dien_();
  }
  if (ten == "go_tat") return go_tat_;
  if (ten == "luu_go_tat") {
    if (!doi(d, 0).is_array()) throw std::invalid_argument("luu_go_tat: the shortcuts must be a list");
    // The new list is built aside and replaces the old one whole. Entries that are malformed or
    // blank after trimming are dropped without an error, and the answer shows what was kept.
    Json moi = Json::array();
    for (const Json& m : doi(d, 0)) {
      // The object test comes first because value() needs an object. A missing key yields null,
      // which fails the text test instead of throwing.
      if (!m.is_object() || !m.value("noi", Json()).is_string() || !m.value("ra", Json()).is_string()) continue;
      const std::string noi = cat_trang(m["noi"].get<std::string>()), ra = cat_trang(m["ra"].get<std::string>());
      if (!noi.empty() && !ra.empty()) moi.push_back({{"noi", noi}, {"ra", ra}});
    }
    go_tat_ = moi;
    return go_tat_;
  }
  if (ten == "van_phong") return van_phong_();
  if (ten == "dat_van_phong") {
    // Both arguments are read before the write, so a missing kind throws with nothing stored.
    const std::string app = chu(ten, d, 0), kieu = chu(ten, d, 1);
    ch_["van_phong"][app] = kieu;
    return true;
  }
  if (ten == "cai_dat") return cai_dat_();
  if (ten == "dat") {
    const std::string khoa = chu(ten, d, 0);
    const Json& v = doi(d, 1);
    // Keys stored as given, without a type check. Keys with rules of their own are handled before
    // this set is consulted, and a key found in neither place returns false.
    static const std::set<std::string> tu_do = {"phim_tat", "micro", "am_bao", "giam_nhac", "chu_chay",
                                                "hoc_khi_anh_sua", "luu_am_thanh", "dong_y_bao_loi",
                                                "thu_muc_dong_bo", "ten_nguoi_dung", "ai_cho_app_lenh",
                                                "hoc_tu_tra_loi"};
    if (khoa == "tu_bat") {
      // A missing or null value switches it off; any other value that is not a boolean switches it
      // on.
      tu_bat_ = v.is_boolean() ? v.get<bool>() : !v.is_null();
      return true;
    }
    if (khoa == "ai") {
      if (!v.is_string()) return false;
      ch_["cham_cau_bang_ai"] = v != "tat";
      // Turning AI off leaves the last rule in place; only the flag changes.
      if (v != "tat") ch_["khi_nao_dung_ai"] = v;
      return true;
    }
    if (khoa == "ngon_ngu_giao_dien") {
      // Refused values return false rather than throw, and the old setting stays. The accepted one
      // is only stored here; ban_dich hands it to ngon_ngu::dat.
      if (v != "auto" && v != "en" && v != "vi") return false;
      ch_[khoa] = v;
      return true;
    }
    if (khoa == "ngon_ngu_noi") {
      if (!v.is_array()) return false;
      static const std::set<std::string> co = {"vi", "en", "ja", "zh", "fr", "de", "es", "ko"};
      // Keeps known codes in the order given, each once and at most three: ja, xx, ja, vi, en, fr
      // becomes ja, vi, en.
      Json giu = Json::array();
      for (const Json& c : v)
        if (c.is_string() && co.count(c.get<std::string>()) && std::find(giu.begin(), giu.end(), c) == giu.end() &&
            giu.size() < 3)
          giu.push_back(c);
      // With no usable code the old list stays, so this branch cannot leave the user without a
      // language.
      if (giu.empty()) return false;
      ch_[khoa] = giu;
      return true;
    }
    if (!tu_do.count(khoa)) return false;
    ch_[khoa] = v;
    return true;
  }
  if (ten == "chon_thu_muc_dong_bo") {
    // Stands for a folder dialog in which the user always picks this path.
    ch_["thu_muc_dong_bo"] = "/home/lan/Dropbox/KiVo";
    return ch_["thu_muc_dong_bo"];
  }
  if (ten == "xoa_lich_su") {
    // The charges in ai_ are separate, so the cost figures do not change.
    lich_su_ = Json::array();
    return true;
  }
  // Accepted without any effect on the state.
  if (ten == "mo_nhat_ky" || ten == "tat_mic" || ten == "thu_tai_lai") return true;
  if (ten == "muc_mic") {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // A moving level between 0.01 and 0.07, computed from the steady clock alone, so polling needs
    // no stored state.
    return 0.01 + 0.06 * std::abs(std::sin(t * 3.0));
  }
  if (ten == "luu_ten") {
    ch_["ten_nguoi_dung"] = cat_trang(chu(ten, d, 0, false));
    return true;
  }
  if (ten == "tien_do_tai") {
    // A 1.6 GB download that takes about eight seconds from the first poll.
    const auto bay_gio = std::chrono::steady_clock::now();
    // The first poll starts the clock. The flag is not cleared again, so once the download is done
    // every later poll says so.
    if (!dang_tai_) {
      dang_tai_ = true;
      bat_dau_tai_ = bay_gio;
    }
    const double s = std::chrono::duration<double>(bay_gio - bat_dau_tai_).count();
    // Two seconds in, 1.6e9 * 2 / 8 gives 4e8 bytes, with 6 / 60 = 0.1 minutes left. The cap keeps
    // a late poll from reporting more than the total.
    const double tong = 1.6e9, da = std::min(tong, tong * s / 8.0);
    if (da >= tong) return {{"buoc", "xong"}, {"da", tong}, {"tong", tong}, {"loi", nullptr}, {"luc", 1.7666e9}};
    return {{"buoc", "tai"}, {"da", da}, {"tong", tong}, {"loi", nullptr}, {"phut", (8.0 - s) / 60.0}, {"luc", 1.7666e9}};
  }
  if (ten == "xong_chao") {
    if (!doi(d, 0).is_object()) throw std::invalid_argument("xong_chao: expects an object");
    const Json& ds = doi(d, 0).value("ngon_ngu_noi", Json::array());
    // An empty list or a value that is not a list leaves the spoken languages as they were; the
    // welcome still counts as finished.
    if (ds.is_array() && !ds.empty()) ch_["ngon_ngu_noi"] = ds;
    ch_["da_chao"] = true;
    return true;
  }
  // Reached only by a name that is listed in ten_cac_thao_tac() but has no branch above.
  throw std::invalid_argument("no such operation: " + ten);
}

}  // namespace kivo::test
