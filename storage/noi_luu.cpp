#include "storage/noi_luu.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/os.hpp"
#include "common/text.hpp"
#include "storage/lich_su.hpp"

namespace kivo::noi_luu {

namespace fs = std::filesystem;

namespace {

std::string bien(const char* ten) {
  const char* v = std::getenv(ten);
  return v ? std::string(v) : std::string();
}

fs::path thu_muc_chuong_trinh() {
  const fs::path exe = os::program_file();
  if (exe.has_parent_path()) return exe.parent_path();
  return fs::current_path();
}

fs::path thu_muc_nha_cua_may(const fs::path& goc) {
  if (const std::string appdata = bien("APPDATA"); !appdata.empty()) return path_from_utf8(appdata);
  // A relative XDG_DATA_HOME is invalid and is ignored, as the base-directory rules say.
  if (const fs::path xdg = path_from_utf8(bien("XDG_DATA_HOME")); !xdg.empty() && xdg.is_absolute()) return xdg;
  if (const fs::path home = os::home_folder(); !home.empty()) return home / ".local" / "share";
  return goc;
}

ThuMuc& thu_muc() {
  static ThuMuc tm = thu_muc_tu_moi_truong();
  return tm;
}

bool co_muc(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));  // a dangling link counts: it is the user's
}

// Writes through a symbolic link rather than replacing it, so a configuration kept
// elsewhere (a folder of dotfiles) stays where the user put it.
fs::path dich_den(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  const fs::path target = fs::weakly_canonical(path, ec);
  return ec ? path : target;
}

// ---- reading keys ----

const Json* tim(const Json& ch, const char* ten) {
  if (!ch.is_object()) return nullptr;
  const auto it = ch.find(ten);
  return it == ch.end() ? nullptr : &*it;
}

bool co_khong(const Json& ch, const char* ten, bool mac_dinh) {
  const Json* v = tim(ch, ten);
  return v && v->is_boolean() ? v->get<bool>() : mac_dinh;
}

double so(const Json& ch, const char* ten, double mac_dinh) {
  const Json* v = tim(ch, ten);
  return v && v->is_number() ? v->get<double>() : mac_dinh;
}

// A whole number, truncated towards zero and kept within int.
int so_nguyen(const Json& ch, const char* ten, int mac_dinh) {
  const Json* v = tim(ch, ten);
  if (!v || !v->is_number()) return mac_dinh;
  if (v->is_number_integer())
    return static_cast<int>(std::clamp<std::int64_t>(v->get<std::int64_t>(), INT_MIN, INT_MAX));
  if (v->is_number_unsigned()) return INT_MAX;
  return static_cast<int>(std::clamp(std::trunc(v->get<double>()), double{INT_MIN}, double{INT_MAX}));
}

std::optional<std::string> chu_neu_co(const Json& ch, const char* ten) {
  const Json* v = tim(ch, ten);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string chu(const Json& ch, const char* ten, std::string_view mac_dinh) {
  return chu_neu_co(ch, ten).value_or(std::string(mac_dinh));
}

// Empty counts as absent.
std::optional<std::string> chu_khong_rong(const Json& ch, const char* ten) {
  auto v = chu_neu_co(ch, ten);
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

ThuMuc thu_muc_tu_moi_truong() {
  ThuMuc tm;
  tm.goc = thu_muc_chuong_trinh();
  const std::string kivo_nha = bien("KIVO_NHA");
  tm.nha = !kivo_nha.empty() ? fs::absolute(path_from_utf8(kivo_nha))
                             : fs::absolute(thu_muc_nha_cua_may(tm.goc) / "KiVo");
  tm.data = tm.nha / "data";
  return tm;
}

void dat_thu_muc(const ThuMuc& tm) { thu_muc() = tm; }

void tao_thu_muc(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;
  if (folder.has_parent_path() && folder.parent_path() != folder) tao_thu_muc(folder.parent_path());
  if (os::create_folder(folder, fs::perms::owner_all, ec); ec)
    throw std::system_error(ec, "cannot create folder " + path_to_utf8(folder));
  if (!fs::is_directory(folder, ec))
    throw std::system_error(ENOTDIR, std::generic_category(), "cannot create folder " + path_to_utf8(folder));
}

const fs::path& GOC() { return thu_muc().goc; }
const fs::path& NHA() { return thu_muc().nha; }
const fs::path& DATA() { return thu_muc().data; }

namespace {

// Data of an older version kept in the program folder moves over once, into a data folder
// that has never held anything.
void chuyen_du_lieu_cu() {
  std::error_code ec;
  const fs::path cu = GOC() / "data";
  if (!fs::is_directory(cu, ec) || !fs::is_empty(DATA(), ec) || ec || fs::equivalent(cu, DATA(), ec)) return;
  for (const auto& entry : fs::directory_iterator(cu, ec)) {
    const fs::path ten = entry.path().filename();
    if (ten == "webview" || !entry.is_regular_file(ec)) continue;
    try {
      // What an older version kept there (history, log, recordings) is the user's alone.
      os::copy_file_if_absent(entry.path(), DATA() / ten, fs::perms(0600));
    } catch (const std::exception&) {
    }
  }
}

// The user folder and the data folder hold what the user dictated and their key: a folder
// made by an older version, or by hand, that others may enter is closed to them. The
// lines that say so wait for the log, which is opened last.
std::vector<std::string> dong_thu_muc_rieng() {
  std::vector<std::string> lines;
  for (const fs::path& folder : {NHA(), DATA()}) {
    fs::perms was{};
    std::error_code ec;
    if (!os::make_folder_private(folder, was, ec)) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(was));
    lines.push_back("Thư mục " + path_to_utf8(folder) + " để người khác vào được (" + mode + "): đã đổi thành 0700");
  }
  return lines;
}

}  // namespace

void chuan_bi() {
  tao_thu_muc(DATA());
  const std::vector<std::string> da_dong = dong_thu_muc_rieng();

  for (std::string_view ten : FILE_NGUOI_DUNG) {
    const fs::path dst = NHA() / ten;
    if (co_muc(dst)) continue;
    // The key file will hold a secret: only its owner may read it.
    const fs::perms mode = fs::perms(ten == F_KHOA_API ? 0600 : 0644);
    try {
      os::copy_file_if_absent(GOC() / ten, dst, mode);
    } catch (const std::exception&) {
      // A default that cannot be copied is simply not there; the readers cope.
    }
  }

  chuyen_du_lieu_cu();
  // Last, so that the first record cannot make the data folder look used before the
  // old data had its one chance to move in.
  lich_su::mo_nhat_ky();
  for (const std::string& line : da_dong) log::info(line);
}

fs::path f(std::string_view ten) {
  // A backslash or a colon would lead out of the folder on Windows (another folder, a
  // drive, a file's alternate stream): no user file has one in its name.
  if (ten.empty() || ten == "." || ten == ".." ||
      ten.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    throw std::invalid_argument("not a file name of the user folder: " + std::string(ten));
  return NHA() / ten;
}

Json doc_cau_hinh() {
  const fs::path path = f(F_CAU_HINH);
  const std::string text = read_file(path);
  Json ch = json::parse(text, path_to_utf8(path));
  if (!ch.is_object()) {
    // Point at the value that should have been an object.
    std::size_t line = 1, column = 1, at = 0;
    for (; at < text.size() && std::strchr(" \t\r\n", text[at]); ++at) {
      if (text[at] == '\n' || (text[at] == '\r' && (at + 1 >= text.size() || text[at + 1] != '\n'))) {
        ++line;
        column = 1;
      } else if (text[at] != '\r') {
        ++column;
      }
    }
    throw json::ParseError(path_to_utf8(path) + ": line " + std::to_string(line) + ", column " +
                               std::to_string(column) + ": the configuration is not a JSON object",
                           line, column, at);
  }
  return ch;
}

void ghi_cau_hinh(const Json& ch) {
  // Anything but an object would make the next start of every process fail.
  if (!ch.is_object()) throw std::invalid_argument("the configuration must be a JSON object");
  ghi_ca_file(f(F_CAU_HINH), json::dump(ch, json::indent2));
}

void ghi_ca_file(const fs::path& path, std::string_view bytes) { write_file_atomic(dich_den(path), bytes); }

void sua_cau_hinh(const std::function<void(Json& ch)>& doi) {
  Json ch = doc_cau_hinh();
  doi(ch);
  ghi_cau_hinh(ch);
}

std::optional<std::string> doc_khoa() {
  const std::string moi_truong = bien("ANTHROPIC_API_KEY");
  if (const std::string_view khoa = trim(moi_truong); !khoa.empty()) {
    // A key the program holds never reaches the log, whatever its shape.
    log::hide(std::string(khoa));
    return std::string(khoa);
  }
  std::string noi_dung;
  try {
    noi_dung = read_file_or_empty(f(F_KHOA_API));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string_view khoa = trim(noi_dung);
  if (khoa.empty()) return std::nullopt;
  log::hide(std::string(khoa));
  return std::string(khoa);
}

// ---- configuration keys ----

bool ai_cho_app_lenh(const Json& ch) { return co_khong(ch, "ai_cho_app_lenh", false); }
bool am_bao(const Json& ch) { return co_khong(ch, "am_bao", true); }
int beam(const Json& ch) { return so_nguyen(ch, "beam", 5); }
int beam_cpu(const Json& ch) {
  const int n = so_nguyen(ch, "beam_cpu", 5);
  return n == 0 ? 5 : std::clamp(n, 1, 5);
}
double cau_dai_tu_giay(const Json& ch) { return so(ch, "cau_dai_tu_giay", 15); }
bool cham_cau_bang_ai(const Json& ch) { return co_khong(ch, "cham_cau_bang_ai", true); }
double cho_ai_toi_da_giay(const Json& ch) { return so(ch, "cho_ai_toi_da_giay", 9); }
bool chu_chay(const Json& ch) { return co_khong(ch, "chu_chay", true); }
bool chu_chay_vao_o(const Json& ch) { return co_khong(ch, "chu_chay_vao_o", false); }
bool da_chao(const Json& ch) { return co_khong(ch, "da_chao", false); }
bool da_chuc_mung(const Json& ch) { return co_khong(ch, "da_chuc_mung", false); }
std::string dia_chi_ai(const Json& ch) {
  return chu_khong_rong(ch, "dia_chi_ai").value_or(std::string(DIA_CHI_AI_MAC_DINH));
}
std::optional<std::string> dia_chi_bao_loi(const Json& ch) { return chu_khong_rong(ch, "dia_chi_bao_loi"); }
std::string dia_chi_cap_nhat(const Json& ch) { return chu(ch, "dia_chi_cap_nhat", ""); }
std::string dia_chi_hugging_face(const Json& ch) {
  return chu_khong_rong(ch, "dia_chi_hugging_face").value_or(std::string(DIA_CHI_HUGGING_FACE_MAC_DINH));
}
std::string dia_chi_pypi(const Json& ch) { return chu(ch, "dia_chi_pypi", ""); }
std::optional<bool> dong_y_bao_loi(const Json& ch) {
  const Json* v = tim(ch, "dong_y_bao_loi");
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
bool giam_nhac(const Json& ch) { return co_khong(ch, "giam_nhac", true); }
bool hoc_khi_anh_sua(const Json& ch) { return co_khong(ch, "hoc_khi_anh_sua", true); }
bool hoc_tu_tra_loi(const Json& ch) { return co_khong(ch, "hoc_tu_tra_loi", true); }
double hoc_tu_tra_loi_phut(const Json& ch) { return so(ch, "hoc_tu_tra_loi_phut", 20); }
std::string khi_nao_dung_ai(const Json& ch) { return chu(ch, "khi_nao_dung_ai", "cau_dai"); }
bool luu_am_thanh(const Json& ch) { return co_khong(ch, "luu_am_thanh", false); }
std::optional<std::string> ma_may(const Json& ch) { return chu_neu_co(ch, "ma_may"); }
std::string micro(const Json& ch) { return chu(ch, "micro", ""); }
std::optional<std::string> mo_hinh(const Json& ch) { return chu_khong_rong(ch, "mo_hinh"); }
std::string mo_hinh_ai(const Json& ch) { return chu(ch, "mo_hinh_ai", "deepseek-v4.1-flash"); }
std::string mo_hinh_cpu(const Json& ch) { return chu_khong_rong(ch, "mo_hinh_cpu").value_or("auto"); }
std::string mo_hinh_nghe_may_chu(const Json& ch) { return chu(ch, "mo_hinh_nghe_may_chu", "gpt-transcribe"); }
double muc_nhac_khi_noi(const Json& ch) { return std::clamp(so(ch, "muc_nhac_khi_noi", 0.2), 0.0, 1.0); }
std::string nghe_bang(const Json& ch) { return chu(ch, "nghe_bang", "tu_dong"); }
bool nghe_dan(const Json& ch) { return co_khong(ch, "nghe_dan", true); }
bool nghe_truoc(const Json& ch) { return co_khong(ch, "nghe_truoc", true); }
std::optional<std::string> ngon_ngu_chinh(const Json& ch) { return chu_neu_co(ch, "ngon_ngu_chinh"); }
std::string ngon_ngu_giao_dien(const Json& ch) { return chu(ch, "ngon_ngu_giao_dien", "auto"); }

std::vector<std::string> ngon_ngu_noi(const Json& ch) {
  std::vector<std::string> out;
  const Json* v = tim(ch, "ngon_ngu_noi");
  if (v && v->is_array())
    for (const Json& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::vector<double> nhiet_do_cpu(const Json& ch) {
  std::vector<double> out;
  const Json* v = tim(ch, "nhiet_do_cpu");
  // Only temperatures the decoder can use: a negative one, or one beyond what a float
  // holds, would make every recognition fail.
  if (v && v->is_array())
    for (const Json& e : *v)
      if (e.is_number() && e.get<double>() >= 0.0 && e.get<double>() <= std::numeric_limits<float>::max())
        out.push_back(e.get<double>());
  if (out.empty()) out.push_back(0.0);
  return out;
}

std::string phim_dan_lai(const Json& ch) { return chu(ch, "phim_dan_lai", "alt+shift+z"); }
std::string phim_hoan_tac_ai(const Json& ch) { return chu(ch, "phim_hoan_tac_ai", "alt+shift+x"); }
std::string phim_tat(const Json& ch) { return chu(ch, "phim_tat", "ctrl+windows"); }

std::optional<SoDuAi> so_du_ai(const Json& ch) {
  const Json* v = tim(ch, "so_du_ai");
  if (!v || !v->is_object()) return std::nullopt;
  const auto usd = v->find("usd");
  if (usd == v->end() || !usd->is_number()) return std::nullopt;
  SoDuAi out;
  out.usd = usd->get<double>();
  out.luc = chu(*v, "luc", "");
  return out;
}

std::string ten_nguoi_dung(const Json& ch) { return chu(ch, "ten_nguoi_dung", ""); }
std::string thu_muc_bo_nao(const Json& ch) { return chu(ch, "thu_muc_bo_nao", ""); }
std::string thu_muc_dong_bo(const Json& ch) { return chu(ch, "thu_muc_dong_bo", ""); }
double toi_da_giay_moi_lan(const Json& ch) { return so(ch, "toi_da_giay_moi_lan", 360); }
double ty_gia(const Json& ch) { return so(ch, "ty_gia", 26000); }

std::map<std::string, std::string> van_phong(const Json& ch) {
  std::map<std::string, std::string> out;
  const Json* v = tim(ch, "van_phong");
  if (v && v->is_object())
    for (auto it = v->begin(); it != v->end(); ++it)
      if (it->is_string()) out[it.key()] = it->get<std::string>();
  return out;
}

}  // namespace kivo::noi_luu
