/*
 * Finds speech models on disk or fetches them, then loads the recogniser over them, retrying until
 * it works or the caller stops it. A name goes through the local lookup, the lock, the
 * repository's file list and a disk space check; each file then arrives as a ".part" file and gets
 * its final name once checked. The marker F_XONG is written last and makes a folder count as
 * complete. The counters da_, tong_ and phut_ are shared by these steps and feed the status file
 * behind the toast text. Download failures leave as LoiTai, after which the loader waits and
 * prepares again.
 */
#include "recognition/tai_mo_hinh.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "common/files.hpp"
#include "common/http.hpp"
#include "common/os.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "recognition/tang_toc.hpp"
#include "storage/lich_su.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::tai_mo_hinh {

using Clock = std::chrono::steady_clock;

// Two names may share a repository ("large" and "large-v3", "turbo" and "large-v3-turbo"). The
// local folder is named after the short name, so such a pair is still fetched into two folders.
const std::array<TenChuan, 19> MO_HINH_CHUAN = {{
    {"tiny.en", "Systran/faster-whisper-tiny.en"},
    {"tiny", "Systran/faster-whisper-tiny"},
    {"base.en", "Systran/faster-whisper-base.en"},
    {"base", "Systran/faster-whisper-base"},
    {"small.en", "Systran/faster-whisper-small.en"},
    {"small", "Systran/faster-whisper-small"},
    {"medium.en", "Systran/faster-whisper-medium.en"},
    {"medium", "Systran/faster-whisper-medium"},
    {"large-v1", "Systran/faster-whisper-large-v1"},
    {"large-v2", "Systran/faster-whisper-large-v2"},
    {"large-v3", "Systran/faster-whisper-large-v3"},
    {"large", "Systran/faster-whisper-large-v3"},
    {"distil-large-v2", "Systran/faster-distil-whisper-large-v2"},
    {"distil-medium.en", "Systran/faster-distil-whisper-medium.en"},
    {"distil-small.en", "Systran/faster-distil-whisper-small.en"},
    {"distil-large-v3", "Systran/faster-distil-whisper-large-v3"},
    {"distil-large-v3.5", "distil-whisper/distil-large-v3.5-ct2"},
    {"large-v3-turbo", "mobiuslabsgmbh/faster-whisper-large-v3-turbo"},
    {"turbo", "mobiuslabsgmbh/faster-whisper-large-v3-turbo"},
}};

namespace {

// Text beyond 511 characters is cut off. The arguments go to snprintf as they are, so their types
// must match the format exactly.
std::string dinh_dang(const char* mau, auto... gia_tri) {
  char buf[512];
  std::snprintf(buf, sizeof buf, mau, gia_tri...);
  return buf;
}

double luc_unix() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A model name becomes folders under mo-hinh and a repository path in addresses: each
// of its "/"-separated parts must be a plain name of letters, digits, ".", "-" and "_".
bool ten_hop_le(std::string_view ten) {
  if (ten.empty()) return false;
  std::size_t dau = 0;
  while (true) {
    // With no further "/", find() gives npos and min() turns that into the end of the name. For
    // "a/" the second round starts at the end and sees an empty part, so leading, trailing and
    // doubled slashes are all refused.
    const std::size_t cuoi = std::min(ten.find('/', dau), ten.size());
    const std::string_view phan = ten.substr(dau, cuoi - dau);
    if (phan.empty() || phan == "." || phan == "..") return false;
    for (char c : phan)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    if (cuoi == ten.size()) return true;
    dau = cuoi + 1;
  }
}

void kiem_ten(std::string_view ten) {
  if (!ten_hop_le(ten)) throw std::invalid_argument("not a model name: \"" + std::string(ten) + "\"");
}

// A listed file is taken only when its name is one plain file name that a needed pattern
// matches, so a listing can never place a file outside the model's folder.
bool file_can_dung(std::string_view ten) {
  if (ten.empty() || ten == "." || ten == "..") return false;
  // The explicit length 3 makes the NUL byte part of the search set; a plain literal would end
  // before it.
  if (ten.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (ten.find("..") != std::string_view::npos) return false;
  // A listed "x.part" would be taken for the resume file of "x", and the other way round.
  if (ten.ends_with(".part")) return false;
  const std::string s(ten);
  for (std::string_view mau : FILE_CAN)
    if (os::wildcard_match(mau, s)) return true;
  return false;
}

bool la_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The size of a regular file, else 0.
std::int64_t kich_thuoc(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return 0;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : std::int64_t(n);
}

[[noreturn]] void loi_he_thong(const char* viec, const fs::path& p) {
  // errno is saved first, because building the message may change it. The number travels in the
  // FileError so that _bao_loi_ghi can tell a full disk from other failures.
  const int e = errno;
  throw FileError(std::string(viec) + " " + path_to_utf8(p) + ": " + std::strerror(e), e);
}

// Reads in pieces of 1 MiB, so hashing a model of several gigabytes needs no more memory than
// that.
std::string bam_file(const fs::path& p) {
  const UniqueFd fd = os::open_file(p, {});
  if (!fd) loi_he_thong("cannot read", p);
  Sha256 bam;
  std::string buf(1 << 20, '\0');
  while (true) {
    const std::ptrdiff_t n = os::read_some(fd.get(), buf.data(), buf.size());
    if (n < 0) loi_he_thong("cannot read", p);
    if (n == 0) break;
    bam.update(std::string_view(buf.data(), std::size_t(n)));
  }
  return bam.hex();
}

// The lock file beside the model folder, held (flock) while one preparer fetches.
class KhoaThuMuc {
 public:
  // The lock file takes the folder's name plus ".khoa" and sits next to the folder, not inside it.
  // The lock lasts as long as this object holds the descriptor; the file itself stays on disk
  // afterwards.
  explicit KhoaThuMuc(const fs::path& thu_muc_mo_hinh) {
    std::error_code ec;
    fs::create_directories(thu_muc_mo_hinh.parent_path(), ec);
    const fs::path f = thu_muc_mo_hinh.parent_path() / path_from_utf8(path_to_utf8(thu_muc_mo_hinh.filename()) + ".khoa");
    fd_ = os::open_file(
        f, {.access = os::OpenMode::read_write, .create = os::OpenMode::open_or_create, .follow_link = false});
    if (!fd_) return;  // a folder we cannot write fails clearly a moment later
    // Trying first lets the waiting message be logged just when someone else holds the lock; the
    // blocking call comes after it.
    if (os::try_lock_file(fd_.get())) return;
    log::info("Đang chờ một tiến trình khác tải xong mô hình");
    os::lock_file(fd_.get());
  }

 private:
  UniqueFd fd_;
};

// A sum of listed sizes that stays at the largest count instead of wrapping: absurd sizes
// then ask for more space than any disk has.
std::int64_t cong_chan(std::int64_t a, std::int64_t b) {
  // Testing against max - b avoids computing a sum that overflows. It needs b >= 0, which
  // danh_sach ensures for listed sizes by refusing negative ones.
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

// A listed name as one segment of an address.
std::string ma_hoa_url(std::string_view ten) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : ten) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // The two hex digits are the high and low half of the byte: a space, 0x20, becomes "%20".
      // Bytes of UTF-8 text are encoded one by one.
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

// How long a file listed without a size may grow.
std::int64_t toi_da_khong_kich_thuoc(std::string_view ten) {
  return ten == "model.bin" ? TOI_DA_MODEL_BIN : TOI_DA_FILE_KHAC;
}

// Too many bytes for the listed size: the server is not sending the file it listed.
struct DaiQua : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

// A name with a "/" is already a repository and passes unchanged; a short name is looked up in the
// table. An unknown one such as "abc" becomes "Systran/faster-whisper-abc", and whether that
// exists shows when its file list is requested.
std::string ten_kho(std::string_view ten) {
  if (ten.find('/') != std::string_view::npos) return std::string(ten);
  for (const TenChuan& c : MO_HINH_CHUAN)
    if (c.ten == ten) return std::string(c.kho);
  return "Systran/faster-whisper-" + std::string(ten);
}

bool co_file_mo_hinh(const fs::path& thu_muc) {
  std::error_code ec;
  return fs::is_regular_file(thu_muc / "config.json", ec) && fs::is_regular_file(thu_muc / "model.bin", ec);
}

// Looks in the Hugging Face hub cache. The first variable that is set and not empty decides the
// root, and later ones are not tried even if the model is missing there. Anything absent or
// unreadable gives nullopt instead of an error.
std::optional<fs::path> kho_cache(std::string_view kho) {
  if (!ten_hop_le(kho)) return std::nullopt;
  auto bien = [](const char* ten) -> std::optional<fs::path> {
    const char* v = std::getenv(ten);
    if (!v || !*v) return std::nullopt;
    return path_from_utf8(v);
  };
  fs::path goc;
  if (auto v = bien("HF_HUB_CACHE")) goc = *v;
  else if (auto h = bien("HF_HOME")) goc = *h / "hub";
  else if (auto x = bien("XDG_CACHE_HOME")) goc = *x / "huggingface" / "hub";
  else if (auto home = bien("HOME")) goc = *home / ".cache" / "huggingface" / "hub";
  else return std::nullopt;

  std::string ten = "models--";
  // "Systran/faster-whisper-small" becomes "models--Systran--faster-whisper-small", the hub's
  // folder name for a repository.
  for (char c : kho) ten += c == '/' ? std::string("--") : std::string(1, c);
  const fs::path repo = goc / ten;
  std::string ban;
  try {
    ban = std::string(trim(read_file(repo / "refs" / "main")));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The revision comes from a file and is about to become one path component, so it must pass as a
  // plain name without "/".
  if (!ten_hop_le(ban) || ban.find('/') != std::string::npos) return std::nullopt;
  const fs::path snap = repo / "snapshots" / ban;
  if (!co_file_mo_hinh(snap)) return std::nullopt;
  return snap;
}

// The order of the search is: a completed folder of our own, then the text taken as a path to a
// model folder, then the hub cache. A nullopt means the name is well formed but has to be fetched.
std::optional<fs::path> tim_co_san(std::string_view ten, const fs::path& thu_muc_mo_hinh) {
  const bool hop_le = ten_hop_le(ten);
  std::error_code ec;
  if (hop_le) {
    const fs::path thu_muc = thu_muc_mo_hinh / std::string(ten);
    // The marker is tested, not the model files, because a download that stopped halfway can
    // already have some of those under their final names.
    if (fs::exists(thu_muc / F_XONG, ec)) return thu_muc;
  }
  if (const fs::path thu_muc = path_from_utf8(ten);
      !ten.empty() && fs::is_directory(thu_muc, ec) && co_file_mo_hinh(thu_muc))
    return thu_muc;
  // This comes after the path test because a folder path, say one starting with "/", is no valid
  // model name and yet is accepted when it holds a model.
  if (!hop_le) throw std::invalid_argument("not a model name or a model folder: \"" + std::string(ten) + "\"");
  return kho_cache(ten_kho(ten));
}

void _http_mo(const std::string& url, std::int64_t dau, const std::function<void(long)>& bat_dau,
              const std::function<void(std::string_view)>& khoi) {
  http::Request r;
  r.url = url;
  r.user_agent = "KiVo";
  // An open range starting at the first missing byte: with 1000 bytes on disk (0 to 999) it asks
  // for "1000-".
  if (dau > 0) r.range = std::to_string(dau) + "-";
  r.connect_timeout = std::chrono::seconds(DUNG_YEN_GIAY);
  r.read_timeout = std::chrono::seconds(DUNG_YEN_GIAY);
  r.secure_only = true;
  http::download(r, khoi, KHOI, [&](const http::Response& tra_loi) { bat_dau(tra_loi.status); });
}

std::int64_t cho_trong_that(const fs::path& thu_muc) {
  return platform::current().system().free_disk(thu_muc);
}

NhatKy nhat_ky_chung() {
  return [](log::Level muc, const std::string& dong) { log::write(muc, dong); };
}

// An empty `http_mo` or `cho_trong` is replaced by the real one, while an empty `log` stays empty
// and is tested before use. Trailing slashes of the address are dropped because every path
// appended to it brings its own.
TaiMoHinh::TaiMoHinh(fs::path thu_muc_mo_hinh, fs::path f_trang_thai, fs::path f_thu_lai, HttpMo http_mo,
                     ChoTrong cho_trong, NhatKy log, std::string dia_chi)
    : thu_muc_mo_hinh_(std::move(thu_muc_mo_hinh)),
      f_trang_thai_(std::move(f_trang_thai)),
      f_thu_lai_(std::move(f_thu_lai)),
      http_mo_(http_mo ? std::move(http_mo) : HttpMo(_http_mo)),
      cho_trong_(cho_trong ? std::move(cho_trong) : ChoTrong(cho_trong_that)),
      log_(std::move(log)),
      dia_chi_(std::move(dia_chi)) {
  while (!dia_chi_.empty() && dia_chi_.back() == '/') dia_chi_.pop_back();
}

std::optional<fs::path> TaiMoHinh::co_san(std::string_view ten) const { return tim_co_san(ten, thu_muc_mo_hinh_); }

void TaiMoHinh::ghi(Json members) const {
  if (!members.contains("luc")) members["luc"] = luc_unix();
  try {
    // The text goes to a neighbour file that is then renamed over the status file, so a reader
    // finds either the old status or the new one, not half of one. If opening or closing fails,
    // the old status stays.
    const fs::path tam = fs::path(f_trang_thai_) += ".tmp";
    {
      const std::string bytes = json::dump(members, json::one_line_ascii);
      UniqueFd fd = os::open_file(
          tam, {.access = os::OpenMode::write, .create = os::OpenMode::open_or_create, .truncate = true});
      if (!fd) return;
      write_all(fd.get(), bytes, tam);
      if (!os::close_file(fd)) return;
    }
    fs::rename(tam, f_trang_thai_);
  } catch (const std::exception&) {
    // The status is a courtesy to the window: it never stops a download.
  }
}

void TaiMoHinh::ghi_dang_tai() const {
  Json j;
  j["buoc"] = "tai";
  j["da"] = da_;
  j["tong"] = tong_;
  j["loi"] = nullptr;
  j["phut"] = phut_;
  ghi(std::move(j));
}

// Does not return: it logs, writes the failure to the status file and then throws LoiTai. The
// status comes before the throw so that the file already tells of the failure while the loader
// waits for a retry.
void TaiMoHinh::_bao_loi(const std::string& loai, const std::string& nguyen_nhan,
                         std::optional<double> can_gb) const {
  if (log_) log_(log::Level::warning, "Tải mô hình lỗi (" + loai + "): " + nguyen_nhan);
  Json j;
  j["buoc"] = "loi";
  j["da"] = da_;
  j["tong"] = tong_;
  j["loi"] = loai;
  j["can_gb"] = can_gb ? Json(*can_gb) : Json(nullptr);
  ghi(std::move(j));
  throw LoiTai(loai, can_gb, nguyen_nhan);
}

void TaiMoHinh::_bao_loi_ghi(int ma_loi, const std::string& nguyen_nhan) const {
  // The figure is what is left to fetch plus 0.1 GB, to one decimal: with 3.0 GB in total and 1.0
  // GB done it is 2.1. Any other error number goes out as "mang", with its real cause in the
  // message.
  if (ma_loi == ENOSPC) _bao_loi("o_dia", nguyen_nhan, json::round_to(double(tong_ - da_) / 1e9 + 0.1, 1));
  _bao_loi("mang", nguyen_nhan, std::nullopt);
}

std::vector<TaiMoHinh::FileKho> TaiMoHinh::danh_sach(const std::string& kho) const {
  http::Request r;
  r.url = dia_chi_ + "/api/models/" + kho + "?blobs=true";
  r.user_agent = "KiVo";
  r.connect_timeout = std::chrono::seconds(DUNG_YEN_GIAY);
  r.read_timeout = std::chrono::seconds(DUNG_YEN_GIAY);
  r.secure_only = true;
  std::string than;
  http::download(r, [&](std::string_view manh) {
    // Checked before appending, so the text held in memory stays within the limit however long the
    // answer is.
    if (than.size() + manh.size() > TOI_DA_DANH_SACH)
      throw std::runtime_error("the file list of " + kho + " is longer than " + std::to_string(TOI_DA_DANH_SACH) +
                               " bytes");
    than += manh;
  });
  const Json j = json::parse(than, "the file list of " + kho);
  if (!j.is_object() || !j.contains("siblings") || !j["siblings"].is_array())
    throw std::runtime_error("the file list of " + kho + " has no siblings array");

  std::vector<FileKho> files;
  for (const Json& e : j["siblings"]) {
    if (!e.is_object() || !e.contains("rfilename") || !e["rfilename"].is_string()) continue;
    FileKho f;
    f.ten = e["rfilename"].get<std::string>();
    if (!file_can_dung(f.ten)) continue;
    bool lap = false;
    // The first entry of a name wins. A second one would have its size counted twice in the total,
    // though the file is fetched once.
    for (const FileKho& co : files) lap = lap || co.ten == f.ten;
    if (lap) continue;
    if (e.contains("size") && !e["size"].is_null()) {
      if (!e["size"].is_number_integer() || e["size"].get<std::int64_t>() < 0)
        throw std::runtime_error("the file list of " + kho + " gives " + f.ten + " a size that is not a byte count");
      f.size = e["size"].get<std::int64_t>();
    }
    if (e.contains("lfs") && e["lfs"].is_object() && e["lfs"].contains("sha256")) {
      const Json& h = e["lfs"]["sha256"];
      if (!h.is_string() || !la_hex64(h.get<std::string>()))
        throw std::runtime_error("the file list of " + kho + " gives " + f.ten + " a digest that is not SHA-256");
      // The digest is later compared as text, so its letters are brought to one case here. A file
      // listed without one is checked by its size alone, if it has a size.
      f.sha256 = to_lower(h.get<std::string>());
    }
    files.push_back(std::move(f));
  }
  // A listing without the model itself would leave a folder marked complete that no
  // engine can load.
  for (const char* can : {"config.json", "model.bin"})
    if (std::none_of(files.begin(), files.end(), [&](const FileKho& f) { return f.ten == can; }))
      throw std::runtime_error("the file list of " + kho + " has no " + can);
  return files;
}

// The first lookup runs without the lock, so models already on disk cost no waiting. Otherwise the
// lock is held until the method returns or throws. An empty list of names gives an empty map.
std::map<std::string, std::string> TaiMoHinh::chuan_bi(const std::vector<std::string>& ten_ds) {
  std::map<std::string, std::string> ket_qua;
  std::vector<std::string> thieu;
  auto tach = [&] {
    ket_qua.clear();
    thieu.clear();
    for (const std::string& ten : ten_ds) {
      // A name asked for twice enters `thieu` once, so it is neither listed nor downloaded twice.
      if (std::optional<fs::path> co = co_san(ten)) ket_qua[ten] = path_to_utf8(*co);
      else if (std::find(thieu.begin(), thieu.end(), ten) == thieu.end()) thieu.push_back(ten);
    }
  };
  tach();
  if (thieu.empty()) return ket_qua;
  for (const std::string& ten : thieu) kiem_ten(ten);

  KhoaThuMuc khoa(thu_muc_mo_hinh_);
  tach();  // another preparer may have fetched them while this one waited
  if (thieu.empty()) return ket_qua;

  da_ = tong_ = 0;
  std::vector<CanTai> can;
  try {
    // All lists are fetched before the first download, so that the disk check and the progress
    // total cover every missing model together.
    for (const std::string& ten : thieu) {
      const std::string kho = ten_kho(ten);
      can.push_back({ten, kho, thu_muc_mo_hinh_ / ten, danh_sach(kho)});
    }
  } catch (const std::exception& e) {
    _bao_loi("mang", e.what(), std::nullopt);
  }

  std::int64_t tong = 0, da = 0;
  for (const CanTai& m : can)
    for (const FileKho& f : m.files) {
      tong = cong_chan(tong, f.size);
      const fs::path dich = m.thu_muc / f.ten;
      std::error_code ec;
      // A finished file counts with its listed size, a part file with the bytes it holds, so a
      // resumed download shows its earlier progress and asks for space just for the rest.
      if (fs::exists(dich, ec)) da = cong_chan(da, f.size);
      else da = cong_chan(da, kich_thuoc(fs::path(dich) += ".part"));
    }

  // Ten percent and 50 MB are added as slack: 2.0 GB still to fetch gives 2.25 GB needed. The
  // figure reported below adds 0.05 before rounding to one decimal, here 2.3, and is at least 1.0.
  const double can_byte = double(tong - da) * 1.1 + 50000000.0;
  std::int64_t trong = 0;
  try {
    fs::create_directories(thu_muc_mo_hinh_);
    trong = cho_trong_(thu_muc_mo_hinh_);
  } catch (const FileError& e) {
    _bao_loi_ghi(e.error, e.what());
  } catch (const fs::filesystem_error& e) {
    _bao_loi_ghi(e.code().value(), e.what());
  }
  if (double(trong) < can_byte)
    _bao_loi("o_dia", dinh_dang("not enough free space: %.2f GB needed, %.2f GB free", can_byte / 1e9, trong / 1e9),
             std::max(1.0, json::round_to(can_byte / 1e9 + 0.05, 1)));

  da_ = da;
  tong_ = tong;
  // Estimates minutes at 2.5 MB per second: 3.0 GB is 3000 / 2.5 / 60 = 20. It is taken from the
  // whole total, including what is already on disk, and is at least 1.
  phut_ = std::max<std::int64_t>(1, std::int64_t(std::nearbyint(double(tong) / 1e6 / 2.5 / 60.0)));
  ghi_dang_tai();

  try {
    for (const CanTai& m : can) {
      fs::create_directories(m.thu_muc);
      for (const FileKho& f : m.files) _tai_file(m, f);
      Json xong;
      xong["kho"] = m.kho;
      xong["luc"] = luc_unix();
      // Written after all files of the model are in place. Any earlier and an interrupted download
      // would be taken for a complete model at the next lookup.
      write_file_atomic(m.thu_muc / F_XONG, json::dump(xong, json::one_line_ascii));
      ket_qua[m.ten] = path_to_utf8(m.thu_muc);
    }
  } catch (const LoiTai&) {
    // _tai_file has already reported this failure, so it passes on without a second status or log
    // line.
    throw;
  } catch (const FileError& e) {
    _bao_loi_ghi(e.error, e.what());
  } catch (const fs::filesystem_error& e) {
    _bao_loi_ghi(e.code().value(), e.what());
  }

  // Files listed without a size add to da_ as they arrive but not to tong_, so the two can differ
  // here; setting them equal makes the last status read as complete.
  da_ = tong_;
  Json j;
  j["buoc"] = "xong";
  j["da"] = da_;
  j["tong"] = tong_;
  j["loi"] = nullptr;
  ghi(std::move(j));
  return ket_qua;
}

// Fetches one file, resuming from its part file where there is one. Whatever happens to da_ must
// match the bytes in that part file, because chuan_bi has already counted them and _bao_loi
// reports the result.
void TaiMoHinh::_tai_file(const CanTai& m, const FileKho& f) {
  const fs::path dich = m.thu_muc / f.ten;
  const fs::path phan = fs::path(dich) += ".part";
  std::error_code ec;
  // Within this code the final name appears through the rename at the end, after the checks, so an
  // existing file is not checked again.
  if (fs::exists(dich, ec)) return;

  std::int64_t dau = kich_thuoc(phan);
  // A part longer than the listed size cannot be the start of this file. It is deleted and its
  // bytes are taken back out of da_, where chuan_bi had counted them.
  if (f.size > 0 && dau > f.size) {
    fs::remove(phan, ec);
    da_ -= dau;
    dau = 0;
  }
  const std::string url = dia_chi_ + "/" + m.kho + "/resolve/main/" + ma_hoa_url(f.ten);
  const std::int64_t toi_da = f.size > 0 ? f.size : toi_da_khong_kich_thuoc(f.ten);

  try {
    // A part that already has the full listed size skips the transfer and goes straight to the
    // digest check.
    if (f.size == 0 || dau < f.size) {
      // Declared inside the try block: the part file is closed before any handler runs.
      UniqueFd fd;
      std::int64_t trong_phan = dau;  // bytes the part file holds
      bool da_ghi_lan_dau = false;
      Clock::time_point lan_ghi = Clock::now();
      auto mo = [&](bool tu_dau) {
        fd = os::open_file(phan, {.access = os::OpenMode::write,
                                  .create = os::OpenMode::open_or_create,
                                  .truncate = tu_dau,
                                  .append = !tu_dau});
        if (!fd) loi_he_thong("cannot write", phan);
      };
      http_mo_(
          url, dau,
          [&](long status) {
            if (fd) return;
            // With 1000 bytes on disk, an answer of 200 restarts at byte 0: da_ loses those 1000
            // and the part is emptied. Appending instead would put the whole file behind its own
            // beginning.
            if (dau > 0 && status == 200) {  // the server ignored the range: the whole file comes
              da_ -= dau;
              dau = trong_phan = 0;
            }
            mo(dau == 0);
          },
          [&](std::string_view khoi) {
            // Opens the part file if data arrives before a status was told.
            if (!fd) mo(dau == 0);
            // Tested before the write, so the part file cannot grow past the limit.
            if (trong_phan + std::int64_t(khoi.size()) > toi_da)
              throw DaiQua(f.ten + ": the server sends more than the " + (f.size > 0 ? "listed " : "largest ") +
                           std::to_string(toi_da) + " bytes");
            write_all(fd.get(), khoi, phan);
            trong_phan += std::int64_t(khoi.size());
            da_ += std::int64_t(khoi.size());
            const Clock::time_point bay_gio = Clock::now();
            // The first piece updates the status at once, and later ones do so when more than 500
            // ms have passed, so small pieces do not each cause a file write and rename.
            if (!da_ghi_lan_dau || bay_gio - lan_ghi > std::chrono::milliseconds(500)) {
              da_ghi_lan_dau = true;
              lan_ghi = bay_gio;
              ghi_dang_tai();
            }
          });
      if (!fd) mo(dau == 0);  // an empty answer still makes an (empty) part file
      // The data must reach the disk before the rename further down; otherwise a power cut could
      // leave the final name on a file with missing content. Closing is checked too, as it can
      // report a late write error.
      if (!os::sync_file_data(fd.get())) loi_he_thong("cannot write", phan);
      if (!os::close_file(fd)) loi_he_thong("cannot write", phan);
    }
  } catch (const LoiTai&) {
    throw;
  } catch (const DaiQua& e) {
    // The bytes are wrong for this file, so the part goes away and the next attempt starts from
    // zero. Other transfer errors keep the part for resuming.
    da_ -= kich_thuoc(phan);
    fs::remove(phan, ec);
    _bao_loi("mang", e.what(), std::nullopt);
  } catch (const FileError& e) {
    _bao_loi_ghi(e.error, e.what());
  } catch (const http::HttpError& e) {
    // The part file of a file listed without a size may be whole already (the transfer
    // ended before the rename): the server then has nothing from that byte on.
    const bool da_du = e.kind == http::HttpError::Kind::status && e.status == 416 && f.size == 0 && dau > 0;
    // In the 416 case control falls through to the checks below with the part file as it stands.
    if (!da_du) _bao_loi("mang", e.what(), std::nullopt);
  } catch (const std::exception& e) {
    _bao_loi("mang", e.what(), std::nullopt);
  }

  const std::int64_t co = kich_thuoc(phan);
  // The short part file stays on disk, so the next attempt continues where this one ended.
  if (f.size > 0 && co < f.size) _bao_loi("mang", "file thiếu", std::nullopt);
  if (!f.sha256.empty()) {
    std::string bam;
    try {
      bam = bam_file(phan);
    } catch (const std::exception& e) {
      _bao_loi("mang", e.what(), std::nullopt);
    }
    // The part is removed here because it already has its full length: resuming would add nothing
    // and fail the same check again.
    if (bam != f.sha256) {
      da_ -= co;
      fs::remove(phan, ec);
      _bao_loi("mang", f.ten + ": the downloaded file does not match its SHA-256 digest", std::nullopt);
    }
  }
  fs::rename(phan, dich);
}

TaiMoHinh tai_mo_hinh_nguoi_dung(const Json& ch) {
  return TaiMoHinh(noi_luu::NHA() / THU_MUC_MO_HINH, noi_luu::DATA() / F_TRANG_THAI, noi_luu::DATA() / F_THU_LAI,
                   {}, {}, nhat_ky_chung(), noi_luu::dia_chi_hugging_face(ch));
}

// Returns true when it is time to try again, either because the request file appeared or because
// `toi_da` ran out, and false when `dung` asks to stop. The request file is removed when seen, so
// one request gives one retry; one left from earlier ends the wait at once.
bool TaiMoHinh::cho_thu_lai(const std::function<bool()>& dung, std::chrono::milliseconds toi_da) const {
  const Clock::time_point het = Clock::now() + toi_da;
  while (Clock::now() < het) {
    std::error_code ec;
    if (fs::exists(f_thu_lai_, ec)) {
      fs::remove(f_thu_lai_, ec);
      return true;
    }
    if (dung && dung()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(500), het - Clock::now()));
  }
  return true;
}

std::string _chu_dang_chuan_bi(const fs::path& f_trang_thai) {
  try {
    const Json j = json::read_file(f_trang_thai);
    const std::string buoc = j.value("buoc", "");
    // The test for zero keeps the division below defined. Until a total is known, the text is the
    // "starting" one, as it is when the status file is missing or unreadable.
    if (buoc == "tai" && j.value("tong", 0.0) != 0.0) {
      // Rounded down, so 99.9 percent is shown as 99 and not as finished.
      const double p = 100.0 * j.value("da", 0.0) / j.value("tong", 0.0);
      return ngon_ngu::t("toast.getting_ready", {{"p", std::to_string(std::int64_t(std::floor(p)))}});
    }
    if (buoc == "loi") return ngon_ngu::t("toast.dl_failed");
  } catch (const std::exception&) {
  }
  return ngon_ngu::t("toast.starting");
}

namespace {
// Thrown out of the preparation when the listener ends while the loader waits.
struct DaDung {};
}  // namespace

// Blocks until a recogniser is built and returns null just when `dung_lai` asks to stop. Failed
// downloads are retried inside the preparation step, so the recogniser's construction simply
// continues; other errors start the construction again.
std::unique_ptr<bo_nghe::BoNghe> _nap_mo_hinh(const ViecNap& viec, TaiMoHinh& tai) {
  const fs::path tu_dong = noi_luu::f(tu_dien::F_TU_KHOA_TD);
  std::error_code ec;
  const auto sua = fs::last_write_time(tu_dong, ec);
  // Runs the keyword scan when its file is missing (`ec` is set) or older than 86400 seconds, one
  // day. A failed scan is logged and does not hold up the loading.
  if (viec.quet_tu_khoa && (ec || fs::file_time_type::clock::now() - sua > std::chrono::seconds(86400))) {
    try {
      viec.quet_tu_khoa();
      log::info("Đã cập nhật kho từ khoá tự động");
    } catch (const std::exception& e) {
      log::warning(std::string("Không quét được từ khoá: ") + e.what());
    }
  }

  bool da_tai = false;
  const bo_nghe::ChuanBi chuan_bi = [&](const std::vector<std::string>& ten_ds) {
    while (true) {
      bool du_ca = true;
      // Asked before preparing, because the returned map looks the same whether the folders were
      // there or had to be fetched. The answer picks the closing notice.
      for (const std::string& ten : ten_ds) du_ca = du_ca && tai.co_san(ten).has_value();
      try {
        auto ban_do = tai.chuan_bi(ten_ds);
        if (!du_ca) da_tai = true;
        return ban_do;
      } catch (const LoiTai& e) {
        log::warning(lich_su::tt_loi_tai(e.loai));
        // DaDung does not derive from std::exception, so handlers for ordinary errors let it pass
        // up to the catch that returns null.
        if (!tai.cho_thu_lai(viec.dung_lai)) throw DaDung{};
        log::info("Thử tải lại mô hình");
      }
    }
  };
  std::function<std::unique_ptr<bo_nghe::BoNghe>(const Json&, bo_nghe::ChuanBi)> dung = viec.dung;
  if (!dung)
    dung = [](const Json& ch, bo_nghe::ChuanBi c) { return std::make_unique<bo_nghe::BoNghe>(ch, std::move(c)); };
  std::unique_ptr<bo_nghe::BoNghe> bo;
  while (!bo) {
    if (viec.dung_lai && viec.dung_lai()) return nullptr;
    try {
      // The settings are read anew on each attempt, so a change made after a failure takes effect
      // at the next one.
      bo = dung(viec.ch(), chuan_bi);
    } catch (const DaDung&) {
      return nullptr;
    } catch (const std::exception&) {
      log::error("Nạp mô hình lỗi, thử lại sau 30 giây", std::current_exception());
      // A stop request is tested at the top of the loop, so one that comes during this pause is
      // noticed after it.
      if (viec.ngu) viec.ngu(std::chrono::seconds(30));
      else std::this_thread::sleep_for(std::chrono::seconds(30));
    }
  }

  try {
    // The warm-up runs before the ready notice, with the main spoken language. If it fails, the
    // recogniser is still handed over.
    bo->lam_nong(bo_nghe::ngon_ngu_noi(*bo->ch()).front());
  } catch (const std::exception&) {
  }
  log::info(lich_su::TT_SAN_SANG);

  if (da_tai)
    ki_vo::post_notice(viec.main_loop, viec.notifier,
                       ngon_ngu::t("toast.dl_ready", {{"keys", viec.ten_phim ? viec.ten_phim() : ""}}), 4.0);
  else ki_vo::post_notice(viec.main_loop, viec.notifier, ngon_ngu::t("toast.ready"), 2.5);
  try {
    if (bo->co_nvidia_thieu_thu_vien() && !tang_toc::da_co()) {
      if (viec.hien_tang_toc) viec.hien_tang_toc();
      ki_vo::post_notice(viec.main_loop, viec.notifier, ngon_ngu::t("toast.nvidia"), 6.0,
                         std::chrono::milliseconds(3500));
    }
  } catch (const std::exception&) {
  }
  viec.notifier.cap_nhat_tray();
  return bo;
}

}  // namespace kivo::tai_mo_hinh
