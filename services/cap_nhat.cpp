/*
 * Finds a newer build, brings its installer to disk and starts it on request. chay_dinh_ky runs
 * kiem_tra on a background thread, which fetches the update document, compares versions and has
 * tai_va_kiem download into the folder from thu_muc_tai. The result goes to the listener and the
 * file waits on disk until cai_dat, where the digest is computed a second time before the start.
 * Errors are exceptions throughout: the background loop turns them into a warning and tries again
 * later, while cai_dat passes them to its caller.
 */
#include "services/cap_nhat.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/files.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/os.hpp"
#include "common/process.hpp"
#include "common/sha256.hpp"
#include "common/thread.hpp"
#include "storage/noi_luu.hpp"

namespace kivo::cap_nhat {

namespace fs = std::filesystem;

namespace {

const char* const KHONG_KHOP = "File cập nhật không khớp mã kiểm tra, đã xoá";

// The error number is an argument so that both errno and the value of a std::error_code can be
// reported.
[[noreturn]] void loi_file(const std::string& viec, const fs::path& path, int err) {
  throw FileError(viec + " " + path.string() + ": " + std::strerror(err));
}

std::string chu_thuong(std::string s) {
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold,
  // hence the detour through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool la_ma_kiem_tra(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Hashes from the descriptor's current position to the end, so it must be freshly opened. Callers
// lower-case the expected digest before comparing.
std::string ma_cua_file(int fd, const fs::path& path) {
  Sha256 digest;
  std::string buffer(MANH_TAI, '\0');
  for (;;) {
    const std::ptrdiff_t n = os::read_some(fd, buffer.data(), buffer.size());
    if (n < 0) loi_file("cannot read", path, errno);
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return digest.hex();
}

std::string phien_ban_cua(const json::Json& tin) {
  // "0" is never newer than a valid version, so a document without the field means no update. A
  // field of another type throws instead of passing for a missing one.
  if (!tin.contains("phien_ban")) return "0";
  if (!tin["phien_ban"].is_string()) throw std::invalid_argument("phien_ban của tin cập nhật không phải chuỗi");
  return tin["phien_ban"].get<std::string>();
}

std::string chuoi_bat_buoc(const json::Json& tin, const char* ten) {
  if (!tin.contains(ten) || !tin[ten].is_string() || tin[ten].get<std::string>().empty())
    throw std::runtime_error(std::string("Tin cập nhật thiếu ") + ten);
  return tin[ten].get<std::string>();
}

// Both requests of an update: our User-Agent, the one time-out for connecting and for
// each wait on the answer, and https (or loopback) only.
http::Request yeu_cau(const std::string& url, std::chrono::seconds thoi_han) {
  http::Request r;
  r.url = url;
  r.user_agent = USER_AGENT;
  r.connect_timeout = thoi_han;
  r.read_timeout = thoi_han;
  r.secure_only = true;
  return r;
}

// Only for use inside a catch block: the bare throw raises the current exception again, and with
// none active it would end the program.
std::string loi_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "lỗi không rõ";
  }
}

}  // namespace

int so_sanh(std::string_view a, std::string_view b) {
  auto tach = [](std::string_view v) {
    std::vector<std::string_view> manh;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = v.find('.', start);
      std::string_view m = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // An empty piece is refused too, so "", "1." and "1..2" all throw.
      if (m.empty() || m.find_first_not_of("0123456789") != std::string_view::npos)
        throw std::invalid_argument("Phiên bản không hợp lệ: \"" + std::string(v) + "\"");
      // Compared as numbers of any length: leading zeros do not count.
      while (m.size() > 1 && m.front() == '0') m.remove_prefix(1);
      manh.push_back(m);
      if (dot == std::string_view::npos) return manh;
      start = dot + 1;
    }
  };
  const auto x = tach(a), y = tach(b);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    // Without leading zeros the longer piece is the larger number, and pieces of equal length
    // compare correctly as text. So 1.10 is newer than 1.9 (two digits against one), and no piece
    // can overflow an integer type.
    if (x[i].size() != y[i].size()) return x[i].size() > y[i].size() ? 1 : -1;
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  }
  if (x.size() == y.size()) return 0;
  return x.size() > y.size() ? 1 : -1;
}

json::Json lay_tin(const std::string& dia_chi, std::chrono::seconds thoi_han) {
  return json::parse(http::send(yeu_cau(dia_chi, thoi_han)).body, "tin cập nhật " + http::display_url(dia_chi));
}

fs::path thu_muc_tai() {
  const fs::path dir = fs::temp_directory_path() / ("kivo-cap-nhat-" + os::user_id());
  std::error_code ec;
  // Only a folder created just now has its mode set. One that was already there is not repaired
  // but judged as found by the check below.
  if (os::create_folder(dir, fs::perms::owner_all, ec)) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) loi_file("cannot set mode of", dir, ec.value());
  } else if (ec) {
    loi_file("cannot create", dir, ec.value());
  }
  // The temporary folder is shared between users and this name is predictable, so the folder found
  // may belong to someone else.
  const bool rieng = os::is_private_folder(dir, ec);
  if (ec) loi_file("cannot inspect", dir, ec.value());
  if (!rieng)
    throw std::runtime_error("Thư mục tải cập nhật không an toàn (không phải thư mục riêng của người dùng): " +
                             dir.string());
  return dir;
}

std::string ten_file(std::string_view url) {
  // The query goes first, since it may hold slashes of its own: "a/KiVo-1.3.1?x=/b" gives
  // "KiVo-1.3.1", not "b".
  std::string_view truoc_hoi = url.substr(0, url.find('?'));
  const auto slash = truoc_hoi.rfind('/');
  const std::string_view ten = slash == std::string_view::npos ? truoc_hoi : truoc_hoi.substr(slash + 1);
  // "." and ".." would name a folder instead of a file in it, and a NUL would cut the path short
  // in system calls.
  if (ten.empty() || ten == "." || ten == ".." || ten.find('\0') != std::string_view::npos)
    return std::string(TEN_DU_PHONG);
  return std::string(ten);
}

fs::path tai_va_kiem(const std::string& url, const std::string& sha256, std::uint64_t toi_da) {
  // Checked before disk or network is touched: a malformed digest could never match, and an
  // earlier download stays in place.
  if (!la_ma_kiem_tra(sha256)) throw std::invalid_argument("Mã sha256 của tin cập nhật không hợp lệ");
  const fs::path path = thu_muc_tai() / ten_file(url);
  // An older download of the same name is replaced; the new file is created afresh and
  // never through a link, in a folder only this user can enter.
  if (!os::remove_file(path) && errno != ENOENT) loi_file("cannot replace", path, errno);
  UniqueFd fd =
      os::open_file(path, {.access = os::OpenMode::write, .create = os::OpenMode::create_new, .follow_link = false},
                    fs::perms::owner_read | fs::perms::owner_write);
  if (fd.get() < 0) loi_file("cannot create", path, errno);

  const http::Request r = yeu_cau(url, THOI_HAN_TAI);
  Sha256 digest;
  std::uint64_t da_tai = 0;
  try {
    http::download(
        r,
        [&](std::string_view manh) {
          // The digest is known only at the end: a body without end must not fill the disk first.
          da_tai += manh.size();
          // Tested before the write, so the file never grows past the limit; exactly toi_da bytes
          // still pass. With a limit of 10 and pieces of 6 and 5 bytes, the second makes 11 and
          // throws with 6 on disk, which the catch below removes.
          if (da_tai > toi_da)
            throw std::runtime_error("File cập nhật dài hơn " + std::to_string(toi_da) + " byte, đã dừng tải và xoá");
          write_all(fd.get(), manh, path);
          digest.update(manh);
        },
        MANH_TAI);
    // An error that shows only when the data is flushed still counts as a failed download.
    if (!os::sync_file(fd.get())) loi_file("cannot sync", path, errno);
  } catch (...) {
    // A broken download is no installer: nothing of it stays behind.
    os::remove_file(path);
    throw;
  }
  if (digest.hex() != chu_thuong(sha256)) {
    os::remove_file(path);
    throw std::runtime_error(KHONG_KHOP);
  }
  return path;
}

std::optional<CapNhat> kiem_tra(std::string_view phien_ban, const std::string& dia_chi) {
  if (dia_chi.empty()) return std::nullopt;
  json::Json tin = lay_tin(dia_chi);
  if (!tin.is_object()) throw std::runtime_error("Tin cập nhật không phải một đối tượng JSON");
  // An equal or older version ends here, before url and sha256 are looked at.
  if (so_sanh(phien_ban_cua(tin), phien_ban) <= 0) return std::nullopt;
  const std::string url = chuoi_bat_buoc(tin, "url");
  const std::string sha256 = chuoi_bat_buoc(tin, "sha256");
  fs::path file = tai_va_kiem(url, sha256);
  return CapNhat{std::move(tin), std::move(file)};
}

bool la_ban_cai_dat(const fs::path& goc) {
  std::error_code ec;
  for (fs::path p = fs::absolute(goc, ec); !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / "CMakeCache.txt", ec)) return false;
    // The root is its own parent, so without this stop the walk up would never end.
    if (p == p.parent_path()) break;
  }
  return true;
}

bool chay_dinh_ky(Listener& listener, std::string phien_ban, Lich lich, const fs::path& goc) {
  const char* thu = std::getenv("KIVO_THU_CAP_NHAT");
  if (!(thu && *thu) && !la_ban_cai_dat(goc.empty() ? noi_luu::GOC() : goc)) return false;
  if (!lich.cho) lich.cho = [](std::chrono::milliseconds span) {
      std::this_thread::sleep_for(span);
      return true;
    };
  // The thread is detached and holds the listener by reference, so the listener must outlive the
  // check.
  thread::start_detached("cap-nhat", [&listener, phien_ban = std::move(phien_ban), lich = std::move(lich)] {
    if (!lich.cho(lich.dau)) return;
    for (;;) {
      try {
        // The address is read anew each round, so a changed setting counts from the next check.
        // While it is empty, the loop just goes on waiting.
        if (std::optional<CapNhat> moi = kiem_tra(phien_ban, noi_luu::dia_chi_cap_nhat(listener.ch()))) {
          // Taken before the update is moved into the listener, since the log line and the notice
          // still need it.
          const std::string v = phien_ban_cua(moi->tin);
          listener.dat_co_cap_nhat(std::move(*moi));
          log::info("Có bản mới " + v + ", đã tải sẵn");
          ki_vo::post_notice(listener.main_loop(), listener.notifier(), "Có bản mới " + v + " — bấm icon micro để cập nhật",
                             6);
          listener.notifier().cap_nhat_tray();
          return;
        }
      } catch (...) {
        log::warning("Kiểm tra cập nhật lỗi: " + loi_text());
      }
      // Reached after a failure as well as after finding nothing: by default the next try comes
      // 21600 seconds, six hours, later.
      if (!lich.cho(lich.giua)) return;
    }
  });
  return true;
}

void bat_trinh_cai(const fs::path& file, std::string_view sha256) {
  UniqueFd fd = os::open_file(file, {.follow_link = false});
  if (fd.get() < 0) loi_file("cannot open", file, errno);
  // Checked again right before it runs: the file has waited on disk since the download.
  if (ma_cua_file(fd.get(), file) != chu_thuong(std::string(sha256))) {
    os::remove_file(file);
    throw std::runtime_error(KHONG_KHOP);
  }
  // tai_va_kiem created the file with read and write permission only, so it cannot be started
  // before this.
  if (!os::set_file_permissions(fd.get(), fs::perms::owner_all)) loi_file("cannot make executable", file, errno);
  std::vector<std::string> argv = {file.string()};
  for (std::string_view co : CO_CAI_DAT) argv.emplace_back(co);
  process::start_detached(argv, file.parent_path());
}

void cai_dat(const fs::path& file, std::string_view sha256) {
  bat_trinh_cai(file, sha256);
  // Reached only once the installer was started; an exception from the line above leaves the
  // listener running.
  std::_Exit(0);
}

}  // namespace kivo::cap_nhat
