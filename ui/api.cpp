// The bridge's entry (goi), the header and home page, history, AI cost, settings, the
// microphone test and the welcome. The dictionary, shortcut and style pages are in
// api_tu_dien.cpp.
#include "ui/api.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <span>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/os.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "controller/ki_vo.hpp"
#include "delivery/clipboard.hpp"
#include "learning/hoc_tu_sua.hpp"
#include "platform/platform.hpp"
#include "recognition/bo_nghe.hpp"
#include "recognition/tai_mo_hinh.hpp"
#include "shaping/bo_cham_cau.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::giao_dien {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// A JSON value as a message may quote it: short, on one line.
std::string trich(const Json& v) {
  // At most 60 code points come out: a longer value keeps its first 57 and gets three dots.
  std::string s = json::dump(v);
  if (length_cp(s) > 60) s = first_cp(s, 57) + "...";
  return s;
}

// ---- Arguments of goi ----

class DoiSo {
 public:
  // Null stands for no arguments at all. Only a pointer to the list is kept, so the caller's Json
  // must outlive this object; in goi both last for the whole call.
  DoiSo(std::string_view ten, const Json& doi_so) : ten_(ten) {
    if (doi_so.is_null()) return;
    if (!doi_so.is_array()) throw LoiApi(ten_ + ": the arguments must be a list, not " + trich(doi_so));
    ds_ = &doi_so;
  }

  // Refuses arguments beyond the `n` the operation takes.
  void toi_da(std::size_t n) const {
    if (ds_ && ds_->size() > n)
      throw LoiApi(ten_ + " takes " + std::to_string(n) + " argument" + (n == 1 ? "" : "s") + ", not " +
                   std::to_string(ds_->size()));
  }
  // The argument at `i`, or nothing when it is missing or null.
  const Json* lay(std::size_t i) const {
    // Null and missing are the same here, so the page can pass null for an optional argument and
    // get its default.
    if (!ds_ || i >= ds_->size() || (*ds_)[i].is_null()) return nullptr;
    return &(*ds_)[i];
  }
  const Json& can(std::size_t i, std::string_view doi) const {
    const Json* v = lay(i);
    if (!v) throw LoiApi(ten_ + ": the argument " + std::string(doi) + " is missing");
    return *v;
  }
  // The default replaces only a missing or null argument. A value of another kind is refused even
  // when there is a default, and without a default can() throws for the missing one.
  std::string chu(std::size_t i, std::string_view doi, std::optional<std::string> mac_dinh = std::nullopt) const {
    const Json* v = lay(i);
    if (!v && mac_dinh) return *mac_dinh;
    const Json& x = v ? *v : can(i, doi);
    if (!x.is_string()) sai_kieu(doi, "a text", x);
    return x.get<std::string>();
  }
  double so(std::size_t i, std::string_view doi, std::optional<double> mac_dinh = std::nullopt) const {
    const Json* v = lay(i);
    if (!v && mac_dinh) return *mac_dinh;
    const Json& x = v ? *v : can(i, doi);
    if (!x.is_number()) sai_kieu(doi, "a number", x);
    return x.get<double>();
  }
  // Used for the value given to dat, so that a null reaches the check of the setting itself and is
  // refused there with the setting's name.
  const Json& gia_tri(std::size_t i, std::string_view doi) const {
    if (ds_ && i < ds_->size()) return (*ds_)[i];  // null is a value here
    throw LoiApi(ten_ + ": the argument " + std::string(doi) + " is missing");
  }
  const Json& danh_sach(std::size_t i, std::string_view doi) const {
    const Json& x = can(i, doi);
    if (!x.is_array()) sai_kieu(doi, "a list", x);
    return x;
  }
  const Json& doi_tuong(std::size_t i, std::string_view doi) const {
    const Json& x = can(i, doi);
    if (!x.is_object()) sai_kieu(doi, "an object", x);
    return x;
  }

 private:
  // Does not return, so the callers convert or hand back the value without a further check.
  [[noreturn]] void sai_kieu(std::string_view doi, std::string_view kieu, const Json& x) const {
    throw LoiApi(ten_ + ": the argument " + std::string(doi) + " must be " + std::string(kieu) + ", not " + trich(x));
  }

  std::string ten_;
  const Json* ds_ = nullptr;
};

using ThaoTac = Json (*)(Api& api, const DoiSo& a);

// The lambdas of the table capture nothing, which lets them convert to the plain function pointer
// held here.
struct MucThaoTac {
  const char* ten;
  ThaoTac goi;
};

// The operations the page may call, in the order of their table.
const MucThaoTac CAC_THAO_TAC[] = {
    {"ban_dich", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.ban_dich(); }},
    {"thong_tin", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.thong_tin(); }},
    {"tong_quan", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.tong_quan(); }},
    {"lich_su",
     [](Api& api, const DoiSo& a) {
       a.toi_da(2);
       const double so = a.so(1, "so", 60.0);
       // Limited before the cast, because converting a double outside the range of long long is
       // undefined: -5 becomes 0, 1e12 becomes 1000000000, and 2.9 is cut to 2.
       const long long n = so < 0 ? 0 : so > 1e9 ? 1'000'000'000LL : static_cast<long long>(so);
       return api.lich_su(a.chu(0, "tim", ""), n);
     }},
    {"day_hoc", [](Api& api, const DoiSo& a) { a.toi_da(2); return api.day_hoc(a.chu(0, "cu"), a.chu(1, "moi")); }},
    {"chep", [](Api& api, const DoiSo& a) { a.toi_da(1); return api.chep(a.chu(0, "chu")); }},
    {"chi_phi", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.chi_phi(); }},
    {"dat_so_du", [](Api& api, const DoiSo& a) { a.toi_da(1); return api.dat_so_du(a.so(0, "usd")); }},
    {"tu_dien", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.tu_dien(); }},
    {"them_tu", [](Api& api, const DoiSo& a) { a.toi_da(1); return api.them_tu(a.chu(0, "chu")); }},
    {"xoa_tu", [](Api& api, const DoiSo& a) { a.toi_da(1); return api.xoa_tu(a.chu(0, "tu")); }},
    {"go_tat", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.go_tat(); }},
    {"luu_go_tat", [](Api& api, const DoiSo& a) { a.toi_da(1); return api.luu_go_tat(a.danh_sach(0, "ds")); }},
    {"van_phong", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.van_phong(); }},
    {"dat_van_phong",
     [](Api& api, const DoiSo& a) {
       a.toi_da(2);
       return api.dat_van_phong(a.chu(0, "app"), a.chu(1, "kieu"));
     }},
    {"cai_dat", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.cai_dat(); }},
    {"dat", [](Api& api, const DoiSo& a) { a.toi_da(2); return api.dat(a.chu(0, "khoa"), a.gia_tri(1, "gia_tri")); }},
    {"chon_thu_muc_dong_bo", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.chon_thu_muc_dong_bo(); }},
    {"xoa_lich_su", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.xoa_lich_su(); }},
    {"mo_nhat_ky", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.mo_nhat_ky(); }},
    {"muc_mic", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.muc_mic(); }},
    {"tat_mic", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.tat_mic(); }},
    {"luu_ten", [](Api& api, const DoiSo& a) { a.toi_da(1); return api.luu_ten(a.chu(0, "ten")); }},
    {"tien_do_tai", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.tien_do_tai(); }},
    {"thu_tai_lai", [](Api& api, const DoiSo& a) { a.toi_da(0); return api.thu_tai_lai(); }},
    {"xong_chao", [](Api& api, const DoiSo& a) { a.toi_da(1); return api.xong_chao(a.doi_tuong(0, "du_lieu")); }},
};

const MucThaoTac* tim_thao_tac(std::string_view ten) {
  for (const MucThaoTac& m : CAC_THAO_TAC)
    if (ten == m.ten) return &m;
  return nullptr;
}

// ---- Small readers ----

bool la_dung(const Json& r, const char* ten) {
  const auto it = r.find(ten);
  return it != r.end() && it->is_boolean() && it->get<bool>();
}

// A missing field and one of another kind both give nothing, so a damaged record is passed over by
// the callers instead of ending the whole request.
std::optional<std::string> chu_cua(const Json& r, const char* ten) {
  const auto it = r.find(ten);
  if (it == r.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> so_cua(const Json& r, const char* ten) {
  const auto it = r.find(ten);
  if (it == r.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Halves to even, as the figures have always been rounded.
long long lam_tron(double x) { return static_cast<long long>(std::nearbyint(x)); }

// The local date `lui` days before the day of `t`, "YYYY-MM-DD". Counted on the calendar,
// so a day of 23 or 25 hours (a clock change) is still one day.
std::string ngay_truoc(Clock::time_point t, int lui) {
  // The local date is taken first and then treated as a bare calendar date, so the subtraction
  // crosses months and leap days correctly: one day before 1 March is 28 or 29 February.
  // localtime_r fills the caller's own tm, so threads do not share a buffer.
  const std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  using namespace std::chrono;
  const sys_days hom_nay =
      year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                     day{static_cast<unsigned>(tm.tm_mday)}};
  const year_month_day d{hom_nay - days{lui}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// Counts 168 elapsed hours, not calendar days. Callers compare the result as text with the "luc"
// of the records, which works because ISO times of one form sort in order of time.
std::string bay_ngay_truoc(Clock::time_point now) { return iso_time(now - std::chrono::hours(24 * 7)); }

// No conversion takes place: 1 and "true" are refused just as a list would be.
bool co_khong(const std::string& khoa, const Json& v) {
  if (!v.is_boolean()) throw LoiApi("The setting " + khoa + " takes true or false, not " + trich(v));
  return v.get<bool>();
}

std::string chu_cho(const std::string& khoa, const Json& v) {
  if (!v.is_string()) throw LoiApi("The setting " + khoa + " takes a text, not " + trich(v));
  return v.get<std::string>();
}

// The codes of the spoken-language table among `ds`, in order, without repeats, at most
// the first three. Anything but a text in the list is refused.
std::vector<std::string> loc_tieng(const Json& ds, const std::string& ten) {
  // Unknown and repeated codes are dropped silently, and the loop goes on once the limit is
  // reached, so a non-text later in the list is still refused. The result may be empty: dat then
  // answers false and xong_chao leaves the stored languages alone.
  if (!ds.is_array()) throw LoiApi(ten + " takes a list of language codes, not " + trich(ds));
  std::vector<std::string> out;
  for (const Json& m : ds) {
    if (!m.is_string()) throw LoiApi(ten + " takes language codes as texts, not " + trich(m));
    const std::string ma = m.get<std::string>();
    if (!bo_nghe::la_ma_tieng(ma) || std::find(out.begin(), out.end(), ma) != out.end()) continue;
    if (out.size() < bo_nghe::TOI_DA_TIENG) out.push_back(ma);
  }
  return out;
}

Json mang(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const std::string& s : v) out.push_back(s);
  return out;
}

// The block's root mean square: on the audio thread, so nothing that locks or allocates.
double rms(std::span<const float> khoi) {
  // An empty block would otherwise divide zero by zero. Samples of 0.5 and -0.5 give 0.5, as
  // squaring removes the sign.
  if (khoi.empty()) return 0.0;
  double tong = 0;
  for (float x : khoi) tong += double(x) * x;
  return std::sqrt(tong / double(khoi.size()));
}

}  // namespace

// ---- Construction and the entry ----

Api::Api(PhuTro phu_tro) : phu_tro_(std::move(phu_tro)) {}

// The microphone's callback writes to muc_ through this object, so the device has to be closed
// before the members go.
Api::~Api() { _dong_mic(); }

// Filled from the table on the first call and kept; the initialisation of a local static is safe
// between threads.
const std::vector<std::string>& Api::ten_cac_thao_tac() {
  static const std::vector<std::string> ten = [] {
    std::vector<std::string> out;
    for (const MucThaoTac& m : CAC_THAO_TAC) out.emplace_back(m.ten);
    return out;
  }();
  return ten;
}

// A name is looked up in the table, its arguments are wrapped, and the table's function checks
// them and calls the method. Whatever the operation throws leaves here as LoiApi, after a line in
// the log. An unknown name or an argument that is not a list is refused before the try block and
// is not logged.
Json Api::goi(std::string_view ten, const Json& doi_so) {
  const MucThaoTac* m = tim_thao_tac(ten);
  if (!m) {
    if (ten.starts_with('_')) throw LoiApi("The operation " + std::string(ten) + " is not offered to the page");
    throw LoiApi("There is no operation " + std::string(ten));
  }
  const DoiSo a(ten, doi_so);
  try {
    return m->goi(*this, a);
  } catch (const LoiApi& e) {
    // Caught ahead of std::exception so that it is passed on as it is, not wrapped in a new
    // LoiApi.
    log::warning("Cửa sổ: " + std::string(ten) + " lỗi: " + e.what());
    throw;
  } catch (const std::exception& e) {
    log::warning("Cửa sổ: " + std::string(ten) + " lỗi: " + e.what());
    throw LoiApi(e.what());
  } catch (...) {
    log::warning("Cửa sổ: " + std::string(ten) + " lỗi không rõ");
    throw LoiApi(std::string(ten) + " failed");
  }
}

// ---- The class's own ----

Clock::time_point Api::bay_gio() const { return phu_tro_.bay_gio ? phu_tro_.bay_gio() : Clock::now(); }

Json Api::_ch() { return noi_luu::doc_cau_hinh(); }

void Api::sua_ch(const std::function<void(Json& ch)>& doi) {
  // The change runs while khoa_ is held, the lock that day_hoc and xoa_lich_su take as well, so it
  // should do no more than edit the Json it is given.
  std::lock_guard lock(khoa_);
  noi_luu::sua_cau_hinh(doi);
}

std::string Api::_trang_thai() {
  try {
    return phu_tro_.trang_thai ? phu_tro_.trang_thai() : lich_su::_trang_thai();
  } catch (const std::exception&) {
    return "off";  // no way to look for the listener's lock
  }
}

// With no platform, or when listing fails, the list is empty and names gathered before the failure
// are dropped. dat then refuses any microphone name but the empty one.
std::vector<std::string> Api::ds_micro() {
  std::vector<std::string> ten;
  if (!phu_tro_.nen) return ten;
  try {
    for (const platform::InputDevice& d : phu_tro_.nen->microphone().devices())
      if (d.name.find("Sound Mapper") == std::string::npos) ten.push_back(d.name);
  } catch (const std::exception&) {
    return {};
  }
  return ten;
}

// Languages already configured win, cleaned of unknown codes and repeats. Otherwise the system's
// language decides: vi puts vi and en in both lists, another code of the table stands alone in
// chao_tich with en added in chao_hien, and an unknown one gives en with goi_y_tieng true.
Json Api::_chao_tieng() {
  const Json ch = _ch();
  std::vector<std::string> da_chon;
  for (const std::string& m : noi_luu::ngon_ngu_noi(ch))
    if (bo_nghe::la_ma_tieng(m) && std::find(da_chon.begin(), da_chon.end(), m) == da_chon.end() &&
        da_chon.size() < bo_nghe::TOI_DA_TIENG)
      da_chon.push_back(m);
  if (!da_chon.empty()) return {{"chao_tich", mang(da_chon)}, {"chao_hien", mang(da_chon)}, {"goi_y_tieng", false}};

  const std::string he_thong = to_lower(ngon_ngu::ngon_ngu_windows());
  if (he_thong == "en") return {{"chao_tich", {"en"}}, {"chao_hien", {"en"}}, {"goi_y_tieng", false}};
  if (he_thong == "vi")
    return {{"chao_tich", {"vi", "en"}}, {"chao_hien", {"vi", "en"}}, {"goi_y_tieng", false}};
  if (bo_nghe::la_ma_tieng(he_thong))
    return {{"chao_tich", {he_thong}}, {"chao_hien", {he_thong, "en"}}, {"goi_y_tieng", false}};
  return {{"chao_tich", {"en"}}, {"chao_hien", {"en"}}, {"goi_y_tieng", true}};
}

// ---- Header and home page ----

Json Api::ban_dich() {
  // Setting the language comes first, so the table sent to the page and the texts that later calls
  // get from t() are in the same language.
  const std::string lang = ngon_ngu::dat(_ch());
  Json chu = Json::object();
  for (const auto& [khoa, van_ban] : ngon_ngu::bang(lang)) chu[khoa] = van_ban;
  return {{"lang", lang}, {"app", ngon_ngu::APP_NAME}, {"chu", std::move(chu)}};
}

Json Api::thong_tin() {
  const Json ch = _ch();
  const std::string ma = noi_luu::phim_tat(ch);
  // Starts at the first entry, which stays as the answer when the configured key is not in PHIM.
  std::string_view khoa = PHIM[0].khoa;
  for (const Phim& p : PHIM)
    if (p.ma == ma) khoa = p.khoa;
  return {
      {"ten", noi_luu::ten_nguoi_dung(ch)},
      {"phim", ngon_ngu::t(khoa)},
      {"phien_ban", ki_vo::PHIEN_BAN},
      {"da_chao", noi_luu::da_chao(ch)},
      {"trang_thai", _trang_thai()},
      {"ngon_ngu_noi", mang(bo_nghe::ngon_ngu_noi(ch))},
      {"so_micro", ds_micro().size()},
  };
}

Json Api::tong_quan() {
  const std::vector<Json> ban_ghi = lich_su::doc_lich_su();
  // Taken once, so that the week and the run of days are measured from the same moment.
  const Clock::time_point now = bay_gio();
  const std::string tu_luc = bay_ngay_truoc(now);

  std::size_t tu = 0, lan = 0;
  double giay = 0;
  std::unordered_set<std::string> ngay_co;
  for (const Json& r : ban_ghi) {
    const std::optional<std::string> luc = chu_cua(r, "luc");
    if (!luc) continue;
    // Added before the filters below: a record older than the week, or one with no text, still
    // counts as a day of use for the run of days, though not in the week's figures.
    ngay_co.insert(luc->substr(0, 10));
    const std::optional<std::string> cuoi = chu_cua(r, "cuoi");
    if (*luc < tu_luc || !cuoi || cuoi->empty()) continue;
    tu += count_words(*cuoi);
    giay += so_cua(r, "giay_noi").value_or(0.0);
    ++lan;
  }

  // For 400 words in 180 seconds this is 400 / 40 - 180 / 60 = 7. A negative result becomes 0.
  const double phut_tiet_kiem = std::max(0.0, double(tu) / 40.0 - giay / 60.0);
  // With 30 seconds or less the rate is given as 0, which also keeps the division away from zero.
  // 90 words in 45 seconds give 120.
  const long long tu_moi_phut = giay > 30 ? lam_tron(double(tu) / (giay / 60.0)) : 0;

  // A day with no record yet does not break the run: with records for yesterday and the day before
  // but none today, the result is 2. The loop stops at the first gap before today, and the count
  // cannot pass 400.
  int chuoi = 0;
  if (ngay_co.count(ngay_truoc(now, 0))) ++chuoi;
  for (int d = 1; d < 400; ++d) {
    if (!ngay_co.count(ngay_truoc(now, d))) break;
    ++chuoi;
  }

  std::vector<double> tre;
  for (const Json& r : ban_ghi)
    if (const auto g = so_cua(r, "giay_tong"); g && !la_dung(r, "dung_ai")) tre.push_back(*g);
  // Must come before the sort, while the values are still in the order of the records; afterwards
  // it would drop the smallest values instead of the earliest entries.
  if (tre.size() > 40) tre.erase(tre.begin(), tre.end() - 40);
  std::sort(tre.begin(), tre.end());
  // The middle value, so a few very slow records hardly move it. For an even count it is the upper
  // of the two middle ones: index 2 of 4.
  const double do_tre = tre.empty() ? 0.0 : tre[tre.size() / 2];

  return {
      {"tu_tuan", tu},
      {"phut_tiet_kiem", phut_tiet_kiem},
      {"tu_moi_phut", tu_moi_phut},
      {"chuoi_ngay", chuoi},
      {"lan_tuan", lan},
      {"do_tre", do_tre},
  };
}

// ---- History ----

Json Api::lich_su(const std::string& tim, long long so) {
  const std::string can_tim = to_lower(tim);
  // Holds pointers into ban_ghi, so that vector must stay unchanged until the answer is built.
  std::vector<const Json*> chon;
  const std::vector<Json> ban_ghi = lich_su::doc_lich_su();
  for (const Json& r : ban_ghi) {
    const std::optional<std::string> cuoi = chu_cua(r, "cuoi");
    if (!cuoi || cuoi->empty()) continue;
    // Both sides are lowered, so the search ignores case; an empty search keeps every record that
    // has a text.
    if (!can_tim.empty() && to_lower(*cuoi).find(can_tim) == std::string::npos) continue;
    chon.push_back(&r);
  }
  Json out = Json::array();
  // Zero or a negative number gives an empty list, and a larger number than there are matches
  // gives them all.
  const std::size_t n = so > 0 ? std::min<std::size_t>(static_cast<std::size_t>(so), chon.size()) : 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Counts back from the end, so the last matching record comes first: with 5 matches and n = 2,
    // the indexes are 4 and 3.
    const Json& r = *chon[chon.size() - 1 - i];
    std::string app = chu_cua(r, "app").value_or("");
    for (std::size_t at; (at = app.find(".exe")) != std::string::npos;) app.erase(at, 4);
    // A number is passed on as it was stored, whole or fractional; a missing field or one of
    // another kind becomes 0.
    const auto giay = r.find("giay_noi");
    out.push_back({
        {"luc", chu_cua(r, "luc").value_or("")},
        {"chu", chu_cua(r, "cuoi").value_or("")},
        {"app", app},
        {"giay", giay != r.end() && giay->is_number() ? *giay : Json(0)},
        {"ai", la_dung(r, "dung_ai")},
        {"goc", chu_cua(r, "goc").value_or("")},
        {"lang", first_cp(chu_cua(r, "ngon_ngu").value_or(""), 3)},
    });
  }
  return out;
}

Json Api::day_hoc(const std::string& cu, const std::string& moi) {
  // Both are views into the arguments, valid for this call only. A correction that is blank, or
  // differs only by the spaces around it, teaches nothing and gives an empty list.
  const std::string_view truoc = trim(cu), sau = trim(moi);
  Json out = Json::array();
  if (sau.empty() || sau == truoc) return out;
  std::vector<hoc::CapSua> cap;
  {
    // Held for the learning step alone; the answer is put together from the local copy after the
    // lock is released.
    std::lock_guard lock(khoa_);
    cap = hoc::hoc_tu_sua(truoc, sau);
  }
  // A pair the file cannot hold was left out by the writer: the page is told only of
  // what was saved.
  for (const auto& [sai, dung] : cap)
    if (hoc::cap_ghi_duoc(sai, dung)) out.push_back(sai + " → " + dung);
  return out;
}

Json Api::chep(const std::string& chu) {
  // A failure of the clipboard is logged and answered with false, so the page gets a result and
  // not an error.
  try {
    return phu_tro_.ghi_clip ? phu_tro_.ghi_clip(chu) : delivery::_clip_ghi(chu, false);
  } catch (const std::exception& e) {
    log::warning(std::string("Cửa sổ: không chép được: ") + e.what());
    return false;
  }
}

// ---- AI cost ----

Json Api::chi_phi() {
  const Json ch = _ch();
  const std::vector<Json> ban_ghi = lich_su::doc_jsonl(noi_luu::DATA() / bo_cham_cau::F_CHI_PHI);
  const Clock::time_point now = bay_gio();
  const std::string hom_nay = ngay_truoc(now, 0);
  const std::string tu_luc = bay_ngay_truoc(now);
  const std::optional<noi_luu::SoDuAi> so_du = noi_luu::so_du_ai(ch);

  // One pass fills all the sums. A record can count in several of them, since today, the last
  // seven days and the time since the balance was set overlap.
  double tong = 0, trong_ngay = 0, bay_ngay = 0, tu_khi_nap = 0, so_lan = 0;
  std::set<std::string> ngay;
  for (const Json& r : ban_ghi) {
    const double usd = so_cua(r, "usd").value_or(0.0);
    const std::string luc = chu_cua(r, "luc").value_or("");
    tong += usd;
    // A record without "lan" counts as one, while one without "usd" adds no cost.
    so_lan += so_cua(r, "lan").value_or(1.0);
    ngay.insert(luc.substr(0, 10));
    if (luc.starts_with(hom_nay)) trong_ngay += usd;
    if (luc >= tu_luc) bay_ngay += usd;
    // Only spending from the moment the balance was entered is taken off it; dat_so_du stamps that
    // moment.
    if (so_du && luc >= so_du->luc) tu_khi_nap += usd;
  }

  // Null tells the page that a figure is unknown: both when no balance is set, and du_ngay alone
  // when money is left but nothing was spent in the last seven days.
  Json con = nullptr, du_ngay = nullptr;
  if (so_du) {
    const double con_lai = so_du->usd - tu_khi_nap;
    con = con_lai;
    // Divides by the dates on record but by no more than 7: records on 3 dates divide the week's
    // cost by 3, records on 30 dates by 7. The lower limit of 1 keeps the divisor from being zero.
    // With 6 left and 1.50 spent over 3 dates, that is 0.50 a day and 12 days.
    const double so_ngay = double(std::clamp<std::size_t>(ngay.size(), 1, 7));
    const double moi_ngay = bay_ngay / so_ngay;
    // A balance used up lasts no days at all, however little was spent lately.
    if (con_lai <= 0)
      du_ngay = 0;
    else if (moi_ngay > 0)
      du_ngay = lam_tron(con_lai / moi_ngay);
  }
  // A whole total is sent as an integer, and a fractional one is left as it is.
  const double so_lan_nguyen = std::nearbyint(so_lan);
  return {
      {"tong", tong},
      {"hom_nay", trong_ngay},
      {"bay_ngay", bay_ngay},
      {"so_lan", so_lan_nguyen == so_lan ? Json(static_cast<long long>(so_lan)) : Json(so_lan)},
      {"con", con},
      {"nap", so_du ? Json(so_du->usd) : Json(nullptr)},
      {"nap_luc", so_du ? so_du->luc : std::string()},
      {"ty_gia", noi_luu::ty_gia(ch)},
      {"du_ngay", du_ngay},
  };
}

Json Api::dat_so_du(double usd) {
  // Checked before anything is stored, since JSON has no form for infinity or NaN.
  if (!std::isfinite(usd)) throw LoiApi("The balance must be a number");
  const std::string luc = iso_time(bay_gio());
  // Amount and time are written in one change, because chi_phi subtracts the spending from that
  // time on. Entering a new balance therefore starts the subtraction afresh.
  sua_ch([&](Json& ch) { ch["so_du_ai"] = {{"usd", usd}, {"luc", luc}}; });
  return chi_phi();
}

// ---- Settings ----

Json Api::cai_dat() {
  const Json ch = _ch();
  Json ds_phim = Json::array();
  for (const Phim& p : PHIM) ds_phim.push_back({{"ten", ngon_ngu::t(p.khoa)}, {"ma", p.ma}});
  Json ds_giao_dien = Json::array(), ten_giao_dien = Json::object();
  for (std::string_view ma : ngon_ngu::HO_TRO) {
    ds_giao_dien.push_back(ma);
    const ngon_ngu::Bang& b = ngon_ngu::bang(ma);
    // A table without this name leaves the language listed under its code.
    const auto it = b.find("lang.name");
    ten_giao_dien[std::string(ma)] = it != b.end() ? it->second : std::string(ma);
  }
  Json ds_tieng = Json::array();
  for (const bo_nghe::TiengNoi& t : bo_nghe::TIENG_NOI) ds_tieng.push_back({{"ma", t.ma}, {"ten", t.ten}});
  const Json chao = _chao_tieng();
  // Stays false when the log-on entry cannot be read, so that one failure does not keep the other
  // settings from the page.
  bool tu_bat = false;
  try {
    tu_bat = co_tu_bat();
  } catch (const std::exception& e) {
    log::warning(std::string("Cửa sổ: không xem được mục khởi động: ") + e.what());
  }

  return {
      {"phim", noi_luu::phim_tat(ch)},
      {"ds_phim", std::move(ds_phim)},
      {"micro", noi_luu::micro(ch)},
      {"ds_micro", mang(ds_micro())},
      {"ngon_ngu_giao_dien", noi_luu::ngon_ngu_giao_dien(ch)},
      {"ds_giao_dien", std::move(ds_giao_dien)},
      {"ten_giao_dien", std::move(ten_giao_dien)},
      {"ngon_ngu_noi", mang(bo_nghe::ngon_ngu_noi(ch))},
      {"ds_tieng", std::move(ds_tieng)},
      {"chao_tich", chao["chao_tich"]},
      {"chao_hien", chao["chao_hien"]},
      {"goi_y_tieng", chao["goi_y_tieng"]},
      {"am_bao", noi_luu::am_bao(ch)},
      {"giam_nhac", noi_luu::giam_nhac(ch)},
      {"chu_chay", noi_luu::chu_chay(ch)},
      {"hoc_khi_anh_sua", noi_luu::hoc_khi_anh_sua(ch)},
      {"luu_am_thanh", noi_luu::luu_am_thanh(ch)},
      {"dong_y_bao_loi", noi_luu::dong_y_bao_loi(ch).value_or(false)},
      {"tu_bat", tu_bat},
      {"thu_muc_dong_bo", noi_luu::thu_muc_dong_bo(ch)},
      {"phien_ban", ki_vo::PHIEN_BAN},
      {"ai", noi_luu::cham_cau_bang_ai(ch) ? noi_luu::khi_nao_dung_ai(ch) : std::string("tat")},
      {"co_khoa_ai", noi_luu::doc_khoa().has_value()},
      {"ai_cho_app_lenh", noi_luu::ai_cho_app_lenh(ch)},
      {"hoc_tu_tra_loi", noi_luu::hoc_tu_tra_loi(ch)},
  };
}

// Validates by key, then stores through the single write at the end. Two keys leave earlier:
// tu_bat, which is a log-on entry and not part of the configuration, and ai, which is spread over
// two stored fields. Values of the wrong kind mostly throw, while an unknown key or an unsupported
// language answers false.
Json Api::dat(const std::string& khoa, const Json& v) {
  static const std::set<std::string, std::less<>> DUNG_SAI = {
      "ai_cho_app_lenh", "hoc_tu_tra_loi", "am_bao",        "giam_nhac",
      "chu_chay",        "hoc_khi_anh_sua", "luu_am_thanh", "dong_y_bao_loi"};

  if (khoa == "tu_bat") {
    dat_tu_bat(co_khong(khoa, v));
    return true;
  }

  Json moi;  // the value to store under `khoa`
  if (khoa == "ai") {
    const std::string che_do = chu_cho(khoa, v);
    if (che_do != "tat" && che_do != "cau_dai" && che_do != "luon")
      throw LoiApi("The AI editor is \"tat\", \"cau_dai\" or \"luon\", not " + trich(v));
    sua_ch([&](Json& ch) {
      // Turning the editor off leaves khi_nao_dung_ai as it was. "luon" stores true and "luon";
      // "tat" afterwards changes only the first to false.
      ch["cham_cau_bang_ai"] = che_do != "tat";
      if (che_do != "tat") ch["khi_nao_dung_ai"] = che_do;
    });
    return true;
  } else if (khoa == "ngon_ngu_giao_dien") {
    if (!v.is_string()) return false;
    const std::string ma = v.get<std::string>();
    if (ma != "auto" && std::find(ngon_ngu::HO_TRO.begin(), ngon_ngu::HO_TRO.end(), ma) == ngon_ngu::HO_TRO.end())
      return false;
    moi = ma;
  } else if (khoa == "ngon_ngu_noi") {
    const std::vector<std::string> ma = loc_tieng(v, khoa);
    // A list with only unknown codes is refused here, so the stored languages cannot end up empty
    // by this way.
    if (ma.empty()) return false;
    moi = mang(ma);
  } else if (DUNG_SAI.contains(khoa)) {
    moi = co_khong(khoa, v);
  } else if (khoa == "phim_tat") {
    const std::string ma = chu_cho(khoa, v);
    if (std::none_of(std::begin(PHIM), std::end(PHIM), [&](const Phim& p) { return p.ma == ma; }))
      throw LoiApi("The talk key is one of \"ctrl+windows\", \"right alt\", \"f8\", \"ctrl+shift+space\", not " +
                   trich(v));
    moi = ma;
  } else if (khoa == "micro") {
    const std::string ten = chu_cho(khoa, v);
    const std::vector<std::string> ds = ds_micro();
    // The empty name is accepted without a look at the devices and clears the choice; muc_mic then
    // opens without a device number.
    if (!ten.empty() && std::find(ds.begin(), ds.end(), ten) == ds.end())
      throw LoiApi("There is no microphone named " + trich(v));
    moi = ten;
  } else if (khoa == "thu_muc_dong_bo") {
    // The folder comes from the system's folder dialog only (chon_thu_muc_dong_bo): a
    // path typed or sent by a script could point the sync anywhere. The page may only
    // turn the sync off.
    if (chu_cho(khoa, v) != "")
      throw LoiApi("The sync folder is chosen in the folder dialog; here it can only be cleared");
    moi = "";
  } else if (khoa == "ten_nguoi_dung") {
    moi = chu_cho(khoa, v);
  } else {
    // Nothing is written for a key not named above, so the page cannot reach other stored fields,
    // such as da_chao, through this operation.
    return false;
  }

  // Comes before the microphone is closed, since muc_mic reads the name from the configuration
  // when it opens the device again.
  sua_ch([&](Json& ch) { ch[khoa] = moi; });
  // The next level request opens the newly chosen device.
  if (khoa == "micro") _dong_mic();
  return true;
}

Json Api::chon_thu_muc_dong_bo() {
  std::vector<std::string> chon;
  try {
    // A missing dialog takes the same way as a failing one: a log line and "". The stored folder
    // also stays as it is when the dialog returns nothing.
    if (!phu_tro_.chon_thu_muc) throw std::runtime_error("no folder dialog");
    chon = phu_tro_.chon_thu_muc();
  } catch (const std::exception& e) {
    log::warning(std::string("Cửa sổ: hộp chọn thư mục lỗi: ") + e.what());
    return "";
  }
  if (chon.empty() || chon.front().empty()) return "";
  const std::string thu_muc = chon.front();
  sua_ch([&](Json& ch) { ch["thu_muc_dong_bo"] = thu_muc; });
  return thu_muc;
}

// The records are moved to a backup beside the original, not erased. A missing file counts as
// success, so clearing twice is harmless.
Json Api::xoa_lich_su() {
  std::lock_guard lock(khoa_);
  const fs::path nguon = noi_luu::DATA() / lich_su::F_LICH_SU;
  std::error_code ec;
  // Looks at the entry itself without following a link, so a link whose target is gone is still
  // moved aside.
  if (!fs::exists(fs::symlink_status(nguon, ec))) return true;
  const std::string goc = nguon.string() + "." + stamp_time(bay_gio());
  // An earlier backup of the same second is never replaced: the next free counter.
  for (int n = 1; n < 1000; ++n) {
    // The first try has no counter and the second ends in -2.bak, so the names run in order within
    // one second.
    const std::string dich = goc + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".bak";
    int loi = 0;
    // The kernel refuses an existing target in the same step as the move. A separate check before
    // a plain rename would leave a gap in which another process's backup could be overwritten.
    if (::renameat2(AT_FDCWD, nguon.c_str(), AT_FDCWD, dich.c_str(), RENAME_NOREPLACE) == 0) return true;
    loi = errno;
    // link() refuses an existing name too, so an earlier backup is kept on this path as well. If
    // the old name then cannot be removed, the file has both names and the error says so.
    if (loi == EINVAL || loi == ENOSYS) {
      // A file system without the no-replace rename: a new name, then the old one goes.
      if (::link(nguon.c_str(), dich.c_str()) == 0) {
        if (::unlink(nguon.c_str()) != 0)
          throw LoiApi("The history was copied to " + dich + " but " + nguon.string() +
                       " could not be removed: " + std::strerror(errno));
        return true;
      }
      // Replaces the rename's error with that of link(), so a name already taken leads on to the
      // next counter and any other failure is reported with its own cause.
      loi = errno;
    }
    if (loi == EEXIST) continue;
    if (loi == ENOENT) return true;  // another window cleared it meanwhile
    throw LoiApi("The history " + nguon.string() + " could not be moved aside: " + std::strerror(loi));
  }
  throw LoiApi("The history could not be moved aside: too many backups of this second");
}

Json Api::mo_nhat_ky() {
  const fs::path nhat_ky = noi_luu::DATA() / lich_su::F_NHAT_KY;
  std::error_code ec;
  // A failed look at the path also counts as no log, since the error code is filled in place of an
  // exception.
  if (!fs::is_regular_file(nhat_ky, ec)) throw LoiApi("There is no event log yet: " + nhat_ky.string());
  if (phu_tro_.mo_tep)
    phu_tro_.mo_tep(nhat_ky);
  else if (phu_tro_.nen)
    phu_tro_.nen->shell().open(nhat_ky.string());
  else
    throw LoiApi("No application to open the event log with");
  return true;
}

// ---- Microphone test ----

Json Api::muc_mic() {
  // Opens the device on the first call and answers later calls with the latest level, or -1 when
  // it cannot be opened. The lock keeps tat_mic or a change of microphone from closing the device
  // halfway through.
  std::lock_guard lock(khoa_mic_);
  if (mic_ && !mic_->active()) mic_.reset();  // unplugged: the next poll opens again
  if (!mic_) {
    const std::string ten = noi_luu::micro(_ch());
    try {
      if (!phu_tro_.nen) throw platform::MicrophoneError("no microphone facility");
      platform::Microphone& mic = phu_tro_.nen->microphone();
      // Stays empty when no name is configured or no device has that name; the device is then
      // opened without a number.
      std::optional<int> so;
      if (!ten.empty())
        for (const platform::InputDevice& d : mic.devices())
          if (d.name == ten) so = d.index;
      // Reset before opening, because the callback may run as soon as the device is open and its
      // first level would otherwise be wiped out.
      muc_.store(0.0);
      // The callback does no more than store a number. Relaxed order is enough, as the level is
      // the only thing passed between the threads.
      mic_ = mic.open(so, [this](std::span<const float> khoi) { muc_.store(rms(khoi), std::memory_order_relaxed); });
    } catch (const std::exception& e) {
      mic_.reset();
      log::warning(std::string("Cửa sổ: không mở được micro để thử: ") + e.what());
      return -1;
    }
  }
  return muc_.load(std::memory_order_relaxed);
}

void Api::_dong_mic() {
  std::lock_guard lock(khoa_mic_);
  // The destructor calls this, and an exception leaving a destructor would end the program. With
  // no device open the call does nothing.
  try {
    mic_.reset();
  } catch (...) {
  }
}

Json Api::tat_mic() {
  _dong_mic();
  return true;
}

// ---- Welcome ----

Json Api::luu_ten(const std::string& ten) {
  const std::string gon(trim(ten));
  sua_ch([&](Json& ch) { ch["ten_nguoi_dung"] = gon; });
  return true;
}

Json Api::tien_do_tai() {
  // A status that is missing or cannot be read gives null, with no log line.
  try {
    return json::read_file(noi_luu::DATA() / tai_mo_hinh::F_TRANG_THAI);
  } catch (const std::exception&) {
    return nullptr;
  }
}

Json Api::thu_tai_lai() {
  // Only an empty file is made: nothing is written to it, and one that is already there counts as
  // success. The descriptor closes itself when the block is left.
  try {
    os::OpenMode mode;
    mode.access = os::OpenMode::write;
    mode.create = os::OpenMode::open_or_create;
    const UniqueFd fd = os::open_file(noi_luu::DATA() / tai_mo_hinh::F_THU_LAI, mode, fs::perms(0600));
    // Has to follow the opening directly, before another call can change errno.
    if (!fd) throw std::system_error(errno, std::generic_category(), "thu-tai-lai");
    return true;
  } catch (const std::exception& e) {
    log::warning(std::string("Cửa sổ: không tạo được cờ tải lại: ") + e.what());
    return false;
  }
}

Json Api::xong_chao(const Json& du_lieu) {
  // The languages are checked before anything is stored, so a malformed list throws and leaves
  // da_chao unset. Absent, null or without a known code, they leave the stored choice alone.
  std::optional<std::vector<std::string>> tieng;
  if (const auto it = du_lieu.find("ngon_ngu_noi"); it != du_lieu.end() && !it->is_null())
    tieng = loc_tieng(*it, "ngon_ngu_noi");
  sua_ch([&](Json& ch) {
    if (tieng && !tieng->empty()) ch["ngon_ngu_noi"] = mang(*tieng);
    // Set only when absent, so a choice made earlier survives going through the welcome again.
    if (!ch.contains("am_bao")) ch["am_bao"] = true;
    ch["da_chao"] = true;
  });
  try {
    // An entry that exists is not written again. A failure is only logged, as the welcome is
    // already stored as done by then.
    if (!co_tu_bat()) dat_tu_bat(true);
  } catch (const std::exception& e) {
    log::warning(std::string("Cửa sổ: không tạo được mục khởi động: ") + e.what());
  }
  _dong_mic();
  return true;
}

// ---- The log-on entry ----

bool Api::co_tu_bat() {
  // Throws when there is no platform. cai_dat and xong_chao catch that and carry on, while dat
  // lets it reach the page as an error.
  if (!phu_tro_.nen) throw LoiApi("No log-on entry facility");
  return ki_vo::co_tu_bat(phu_tro_.nen->autostart());
}

void Api::dat_tu_bat(bool bat) {
  if (!phu_tro_.nen) throw LoiApi("No log-on entry facility");
  ki_vo::dat_tu_bat(phu_tro_.nen->autostart(), bat, phu_tro_.muc_tu_bat);
}

}  // namespace kivo::giao_dien
