/*
 * Installs the GPU libraries one package at a time and keeps the list of folders registered for
 * the loader. tai_goi drives the install: tim_wheel picks a release from the index's JSON, tai_ve
 * streams that wheel into a ThuMucRieng while hashing it, the digests are compared, and only then
 * does giai_nen unpack libraries into the pack folder. A failure at any of these stages is thrown
 * and ends the run. Registration is separate: tai_goi registers nothing, _them_dll_cuda does, and
 * it shares one mutex-guarded list with thu_muc_thu_vien.
 */
#include "recognition/tang_toc.hpp"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include "common/files.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/os.hpp"
#include "common/process.hpp"
#include "common/sha256.hpp"
#include "storage/noi_luu.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::tang_toc {

namespace {

#ifdef _WIN32
constexpr std::string_view DUOI_WHEEL = "win_amd64.whl";
constexpr std::string_view TEN_NEN_TANG = "Windows";
// Matched by da_co as the start of a file name, so the version digits that follow do not matter.
constexpr std::string_view DAU_CUBLAS = "cublas64_";
#else
constexpr std::string_view DUOI_WHEEL = "x86_64.whl";  // with "manylinux" in the name
constexpr std::string_view TEN_NEN_TANG = "Linux";
constexpr std::string_view DAU_CUBLAS = "libcublas.so.";
#endif

// The suffix settles the processor and, outside Windows, "-manylinux" settles the system: a name
// ending in "-manylinux2014_x86_64.whl" passes, one ending in "-manylinux2014_aarch64.whl" fails
// on the suffix, and one ending in "-linux_x86_64.whl" fails on the second test.
bool wheel_hop(std::string_view ten) {
  if (ten.size() < DUOI_WHEEL.size() || ten.substr(ten.size() - DUOI_WHEEL.size()) != DUOI_WHEEL) return false;
#ifdef _WIN32
  return true;
#else
  return ten.find("-manylinux") != std::string_view::npos;
#endif
}

// The libraries a wheel carries: DLLs under bin/ on Windows, shared objects under lib/ here.
bool la_thu_vien(std::string duong_dan) {
  std::replace(duong_dan.begin(), duong_dan.end(), '\\', '/');
  // Without any slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is taken as
  // the name.
  const std::string ten = duong_dan.substr(duong_dan.rfind('/') + 1);
#ifdef _WIN32
  std::string thuong = ten;
  for (char& c : thuong) c = char(std::tolower(static_cast<unsigned char>(c)));
  return duong_dan.find("/bin/") != std::string::npos && thuong.size() > 4 &&
         thuong.compare(thuong.size() - 4, 4, ".dll") == 0;
#else
  // Accepts both the bare "libx.so" and versioned names such as "libcublas.so.12", where ".so" is
  // not at the end.
  const bool so = (ten.size() > 3 && ten.compare(ten.size() - 3, 3, ".so") == 0) ||
                  ten.find(".so.") != std::string::npos;
  // The slash put in front lets a "lib/" at the very top of the archive match as well, while a
  // folder such as "mylib/" still does not.
  return ("/" + duong_dan).find("/lib/") != std::string::npos && so;
#endif
}

// The base name of an archive member or an address, when it is one plain file name.
std::optional<std::string> ten_goc(std::string duong_dan) {
  std::replace(duong_dan.begin(), duong_dan.end(), '\\', '/');
  std::string ten = duong_dan.substr(duong_dan.rfind('/') + 1);
  // These names would stand for the folder itself or its parent, and a NUL would cut the name
  // short once it is passed on as a C string.
  if (ten.empty() || ten == "." || ten == ".." || ten.find('\0') != std::string::npos) return std::nullopt;
  return ten;
}

// The all-digit parts of a version before any "+", compared as numbers (digit strings
// without leading zeros: shorter is smaller, then by characters).
std::vector<std::string> khoa_phien_ban(std::string_view v) {
  // With no "+", find gives npos and substr keeps the whole version.
  v = v.substr(0, v.find('+'));
  std::vector<std::string> phan;
  std::size_t dau = 0;
  // The last part ends at v.size(), which makes dau one past it and stops the loop. "12.04.127"
  // gives {"12", "4", "127"}; a part such as "0rc1" is left out whole.
  while (dau <= v.size()) {
    const std::size_t cuoi = std::min(v.find('.', dau), v.size());
    std::string_view p = v.substr(dau, cuoi - dau);
    if (!p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
      phan.emplace_back(p);
    }
    dau = cuoi + 1;
  }
  return phan;
}

bool nho_hon(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const std::string& x, const std::string& y) {
    // Length decides first because leading zeros are gone: "9" sorts before "10", which a plain
    // character comparison would turn round. When one list is the start of the other, the shorter
    // counts as smaller, so 9.1 comes before 9.1.0.
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
}

// A prefix that ends in "." takes every version under it ("12."); an exact version such as
// "9.1.0.70" takes itself and its own sub-versions, never "9.1.0.700".
bool hop_dau(std::string_view v, std::string_view dau) {
  if (v.rfind(dau, 0) != 0) return false;
  // v already begins with dau here, so equal lengths mean equal strings. Past this line v is
  // longer, which keeps the index on the next line in range.
  if (dau.empty() || dau.back() == '.' || v.size() == dau.size()) return true;
  return v[dau.size()] == '.' || v[dau.size()] == '+';
}

// A letter anywhere before the "+" rules a version out: "9.1.0rc1" and "9.1.0.dev2" fail, and so
// does "9.1.0.post1". Letters after the "+" do not count.
bool la_ban_chinh_thuc(std::string_view v) {
  v = v.substr(0, v.find('+'));
  return std::none_of(v.begin(), v.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

// A folder of its own for one download, readable by this user only, removed with all it
// holds when the download is done with.
class ThuMucRieng {
 public:
  // A random name that nobody else took, made with the user's access alone (as mkdtemp
  // makes one, on every system).
  ThuMucRieng() {
    std::mt19937_64 so{std::random_device{}()};
    const fs::path tam = fs::temp_directory_path();
    for (int lan = 0;; ++lan) {
      char ten[32];
      // The mask keeps 48 bits, which is exactly 12 hex digits, so the name is always 21
      // characters and fits the buffer.
      std::snprintf(ten, sizeof ten, "kivo-goi-%012llx", static_cast<unsigned long long>(so() & 0xffffffffffffULL));
      std::error_code ec;
      if (os::create_folder(tam / ten, fs::perms::owner_all, ec)) {
        duong_dan_ = tam / ten;
        return;
      }
      // A false result without an error code is treated as a name already taken and tried again
      // with a new one, up to 101 attempts. A real error ends the loop at once.
      if (ec || lan >= 100) throw std::system_error(ec ? ec : std::make_error_code(std::errc::file_exists),
                                                    "cannot create a folder in " + path_to_utf8(tam));
    }
  }
  ~ThuMucRieng() {
    // The error_code form keeps remove_all from throwing out of the destructor, which may be
    // running while another exception unwinds.
    std::error_code ec;
    fs::remove_all(duong_dan_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  ThuMucRieng(const ThuMucRieng&) = delete;
  ThuMucRieng& operator=(const ThuMucRieng&) = delete;
  const fs::path& duong_dan() const { return duong_dan_; }

 private:
  fs::path duong_dan_;
};

// A new file, never one already there nor the target of a link planted at its name.
UniqueFd tao_file_moi(const fs::path& p) {
  UniqueFd fd =
      os::open_file(p, {.access = os::OpenMode::write, .create = os::OpenMode::create_new, .follow_link = false});
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot create " + p.string());
  return fd;
}

// Closing is checked explicitly because a delayed write error may surface only then. Both callers
// do this before they rely on the file.
void dong_ghi(UniqueFd& fd, const fs::path& p) {
  if (!os::close_file(fd)) throw std::system_error(errno, std::generic_category(), "cannot write " + p.string());
}

// The downloaded wheel; its SHA-256 is computed on the way.
std::string tai_ve(const std::string& url, const fs::path& dich) {
  UniqueFd fd = tao_file_moi(dich);
  Sha256 bam;
  http::Request r;
  r.url = url;
  r.user_agent = "KiVo";
  r.connect_timeout = std::chrono::seconds(120);
  r.read_timeout = std::chrono::seconds(120);
  r.secure_only = true;
  http::download(
      r,
      [&](std::string_view khoi) {
        write_all(fd.get(), khoi, dich);
        bam.update(khoi);
      },
      1048576);
  dong_ghi(fd, dich);
  // The digest covers the bytes as they arrived, so the file need not be read a second time.
  return bam.hex();
}

[[noreturn]] void loi_zip(std::string_view ten, const std::string& vi_sao) {
  throw std::runtime_error(std::string(ten) + ": the downloaded wheel is not a readable archive (" + vi_sao + ")");
}

// Writes every library of the archive into `thu_muc` under its base name, each through a
// new file that then replaces any file of that name.
void giai_nen(std::string_view ten_goi, const fs::path& wheel, const fs::path& thu_muc) {
  int ma = 0;
  // libzip takes the name as UTF-8 on every system.
  zip_t* za = zip_open(path_to_utf8(wheel).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &ma);
  if (!za) {
    // There is no archive handle to ask after a failed open, so the message is built from the bare
    // error code.
    zip_error_t e;
    zip_error_init_with_code(&e, ma);
    const std::string vi_sao = zip_error_strerror(&e);
    zip_error_fini(&e);
    loi_zip(ten_goi, vi_sao);
  }
  // Closes the archive on every way out, including the exceptions thrown below. zip_discard drops
  // the handle without writing anything back.
  struct Dong {
    zip_t* za;
    ~Dong() { zip_discard(za); }
  } dong{za};

  const zip_int64_t n = zip_get_num_entries(za, 0);
  std::string buf(1 << 20, '\0');
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* ten_c = zip_get_name(za, zip_uint64_t(i), 0);
    if (!ten_c) loi_zip(ten_goi, zip_strerror(za));
    // The name belongs to the archive, so a copy is kept.
    const std::string ten = ten_c;
    if (ten.empty() || ten.back() == '/' || !la_thu_vien(ten)) continue;
    // Only the base name survives, so the folders in a member's path have no say in where it
    // lands. Two members with the same base name end up as one file, the later one.
    const std::optional<std::string> goc = ten_goc(ten);
    if (!goc) continue;

    zip_file_t* zf = zip_fopen_index(za, zip_uint64_t(i), 0);
    if (!zf) loi_zip(ten_goi, zip_strerror(za));
    // Declared inside the loop body, so each member is closed before the next is opened and before
    // the archive itself is discarded.
    struct DongFile {
      zip_file_t* zf;
      ~DongFile() { zip_fclose(zf); }
    } dong_file{zf};

    const fs::path dich = thu_muc / *goc;
    // The temporary file sits in the target folder so that the rename stays on one file system.
    // Its leading dot also keeps a half-written cuBLAS file from matching the prefix da_co looks
    // for.
    const fs::path tam = thu_muc / ("." + *goc + ".tmp-" + std::to_string(process::own_id()));
    std::error_code ec;
    // A leftover from an interrupted run under the same process id would make tao_file_moi fail,
    // as it refuses existing names.
    fs::remove(tam, ec);
    try {
      UniqueFd fd = tao_file_moi(tam);
      while (true) {
        const zip_int64_t doc = zip_fread(zf, buf.data(), buf.size());
        // A negative count covers damaged data too: libzip reports a checksum mismatch through the
        // read that reaches the end of the member.
        if (doc < 0) loi_zip(ten_goi, zip_file_strerror(zf));
        if (doc == 0) break;
        write_all(fd.get(), std::string_view(buf.data(), std::size_t(doc)), tam);
      }
      // Closed before the rename, so a failed write never replaces a good library and Windows has
      // no open handle in the way.
      dong_ghi(fd, tam);
      fs::rename(tam, dich);
    } catch (...) {
      // The descriptor was closed by unwinding out of the try block. Using ec here lets the
      // original exception be the one rethrown.
      fs::remove(tam, ec);
      throw;
    }
  }
}

std::mutex& khoa_thu_muc() {
  static std::mutex m;
  return m;
}
std::vector<fs::path>& thu_muc_da_them() {
  static std::vector<fs::path> v;
  return v;
}

}  // namespace

fs::path CUDA() { return noi_luu::GOC() / "cuda"; }

bool da_co(const fs::path& thu_muc) {
  std::error_code ec;
  // A folder that is missing or cannot be examined counts as no pack instead of raising an error.
  if (!fs::is_directory(thu_muc, ec)) return false;
  for (const fs::directory_entry& e : fs::directory_iterator(thu_muc, ec))
    if (e.path().filename().string().rfind(DAU_CUBLAS, 0) == 0) return true;
  return false;
}

Wheel tim_wheel(std::string_view ten, std::string_view dau_phien_ban, std::string_view dia_chi) {
  std::string goc(dia_chi);
  while (!goc.empty() && goc.back() == '/') goc.pop_back();
  http::Request r;
  r.url = goc + "/pypi/" + std::string(ten) + "/json";
  r.user_agent = "KiVo";
  r.connect_timeout = std::chrono::seconds(30);
  r.read_timeout = std::chrono::seconds(30);
  r.secure_only = true;
  const json::Json j = json::parse(http::send(r).body, "the package information of " + std::string(ten));
  if (!j.is_object() || !j.contains("releases") || !j["releases"].is_object())
    throw std::runtime_error("the package information of " + std::string(ten) + " has no releases");
  const json::Json& releases = j["releases"];

  std::vector<std::string> ung_vien;
  for (const auto& [v, files] : releases.items())
    if (hop_dau(v, dau_phien_ban) && la_ban_chinh_thuc(v)) ung_vien.push_back(v);
  // The arguments are swapped to sort newest first. Versions with equal keys, such as "12.4" and
  // "12.04", keep the order of the listing.
  std::stable_sort(ung_vien.begin(), ung_vien.end(), [](const std::string& a, const std::string& b) {
    return nho_hon(khoa_phien_ban(b), khoa_phien_ban(a));
  });

  // A release without a wheel for this platform is passed over and the next older one is tried.
  // Malformed entries are skipped in the same way, without failing the search.
  for (const std::string& v : ung_vien) {
    const json::Json& files = releases[v];
    if (!files.is_array()) continue;
    for (const json::Json& f : files) {
      if (!f.is_object() || !f.contains("filename") || !f["filename"].is_string()) continue;
      if (!wheel_hop(f["filename"].get<std::string>())) continue;
      if (!f.contains("url") || !f["url"].is_string()) continue;
      Wheel w;
      w.phien_ban = v;
      w.url = f["url"].get<std::string>();
      // When no digest is listed, sha256 stays empty and tai_goi refuses the download, since a
      // computed digest is never empty.
      if (f.contains("digests") && f["digests"].is_object() && f["digests"].contains("sha256") &&
          f["digests"]["sha256"].is_string())
        w.sha256 = f["digests"]["sha256"].get<std::string>();
      // Used only for the progress text; without it the text shows 0.
      if (f.contains("size") && f["size"].is_number_integer()) w.size = f["size"].get<std::int64_t>();
      return w;
    }
  }
  throw std::runtime_error("Không thấy bản " + std::string(TEN_NEN_TANG) + " của " + std::string(ten));
}

std::optional<std::string> ban_cudnn_cua_ctranslate2() { return std::nullopt; }

void tai_goi(const std::function<void(const std::string&)>& bao, const NoiTai& noi) {
  if (noi.dia_chi.empty())
    throw std::runtime_error("no package index is set: dia_chi_pypi in cau-hinh.json names none");
  fs::create_directories(noi.thu_muc);
  for (const Goi& goi : GOI) {
    std::string dau(goi.dau);
    // An exact version replaces the "9." prefix for cuDNN alone; hop_dau then accepts that version
    // and its sub-versions only.
    if (goi.ten == "nvidia-cudnn-cu12" && noi.ban_cudnn) dau = *noi.ban_cudnn;
    const Wheel w = tim_wheel(goi.ten, dau, noi.dia_chi);
    char mb[32];
    // Decimal megabytes, rounded: 573400000 bytes is shown as "573".
    std::snprintf(mb, sizeof mb, "%.0f", double(w.size) / 1e6);
    if (bao)
      bao(ngon_ngu::t("speed.downloading", {{"name", std::string(goi.ten)}, {"v", w.phien_ban}, {"mb", mb}}));

    // Scoped to one turn of the loop, so the folder goes away before the next package is fetched,
    // and also when something below throws.
    ThuMucRieng tam;
    // The query and fragment are cut off so that they do not become part of the file name; the
    // download itself uses the full address.
    std::string duong = w.url.substr(0, w.url.find_first_of("?#"));
    const fs::path file = tam.duong_dan() / ten_goc(duong).value_or("goi.whl");
    std::string bam = tai_ve(w.url, file);
    std::string cong_bo = w.sha256;
    // The published digest may be in upper case, and the comparison below is by characters.
    for (char& c : cong_bo) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (bam != cong_bo) {
      std::error_code ec;
      fs::remove(file, ec);
      throw std::runtime_error(std::string(goi.ten) + ": file tải về không khớp mã kiểm tra");
    }
    giai_nen(goi.ten, file, noi.thu_muc);
    std::error_code ec;
    fs::remove(file, ec);
    log::info("Đã cài " + std::string(goi.ten) + " " + w.phien_ban + " vào " + noi.thu_muc.string());
  }
  if (bao) bao(ngon_ngu::t("speed.done"));
}

void _them_dll_cuda(const fs::path& thu_muc) {
  try {
    std::error_code ec;
    if (!fs::is_directory(thu_muc, ec)) return;
    // Made absolute so that a relative and an absolute spelling of the folder are recognised as
    // the same entry.
    const fs::path tuyet_doi = fs::absolute(thu_muc);
    // Held over both the lookup and the insertion; otherwise two threads could each find the
    // folder absent and register it twice.
    std::lock_guard<std::mutex> g(khoa_thu_muc());
    auto& v = thu_muc_da_them();
    // Registered once: a second call (the self-test's, after installing) must not put
    // the folder in front of the search paths again.
    if (std::find(v.begin(), v.end(), tuyet_doi) != v.end()) return;
    v.push_back(tuyet_doi);
    os::add_search_folder(tuyet_doi);
  } catch (const std::exception&) {
  }
}

std::vector<fs::path> thu_muc_thu_vien() {
  std::lock_guard<std::mutex> g(khoa_thu_muc());
  // Returns a copy made under the lock, so the caller can go through it while another thread
  // registers a folder.
  return thu_muc_da_them();
}

}  // namespace kivo::tang_toc
