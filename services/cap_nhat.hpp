// Automatic updates: the listener looks for a newer build on the update server, downloads
// and verifies its installer in advance, tells the user, and on request starts the
// installer and ends itself.
//
// The server publishes one JSON document at the address `dia_chi_cap_nhat`:
//   {"phien_ban": "1.3.1", "url": "https://.../KiVo-Setup-1.3.1", "sha256": "<64 hex>", "ghi_chu": "..."}
// Both the document and the installer are fetched only over https with certificate
// checks (or from a loopback address, for local servers): over plain http anyone on the
// network could replace the file and its digest together.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "controller/main_loop.hpp"

namespace kivo::cap_nhat {

inline constexpr std::string_view USER_AGENT = "KiVo-update";
inline constexpr std::string_view TEN_DU_PHONG = "KiVo-Setup.exe";
inline constexpr std::chrono::seconds THOI_HAN_TIN{15};
inline constexpr std::chrono::seconds THOI_HAN_TAI{120};
inline constexpr std::size_t MANH_TAI = 1048576;
// The longest installer taken (1 GiB, many times the real one): a server sending more is
// not sending our installer.
inline constexpr std::uint64_t TOI_DA_TRINH_CAI = 1ULL << 30;
// The installer's switches, in this order.
inline constexpr std::string_view CO_CAI_DAT[] = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                                  "/CLOSEAPPLICATIONS"};

// An update found: the server's document and the verified installer.
struct CapNhat {
  json::Json tin;
  std::filesystem::path file;
};

// What the background check needs of the listener. The check calls it from its own
// thread.
class Listener {
 public:
  virtual ~Listener() = default;
  // Where the notice of an update found is posted, and what shows it; the tray is
  // refreshed from the check's thread.
  virtual ki_vo::MainLoop& main_loop() = 0;
  virtual ki_vo::Notifier& notifier() = 0;
  // The settings in force, read afresh at every check.
  virtual json::Json ch() const = 0;
  // Stores the update found (`co_cap_nhat`), which the tray offers; called before the
  // notice is posted and the tray refreshed.
  virtual void dat_co_cap_nhat(CapNhat cap_nhat) = 0;
};

// 1 when version `a` is newer than `b`, 0 when equal, -1 when older. Pieces between dots
// are whole numbers compared from the left; a list that is a prefix of the other is the
// older (1.3 < 1.3.0). A piece that is not a whole number throws std::invalid_argument.
int so_sanh(std::string_view a, std::string_view b);

// GETs the update document and parses it. Throws http::HttpError or json::ParseError.
json::Json lay_tin(const std::string& dia_chi, std::chrono::seconds thoi_han = THOI_HAN_TIN);

// The private folder downloads go to: "kivo-cap-nhat-<uid>" in the system's temporary
// folder, mode 0700, owned by this user. A folder of that name that is a link, belongs to
// someone else or is open to others is refused (std::runtime_error).
std::filesystem::path thu_muc_tai();

// The file name an installer address is saved under: its last path segment without the
// query, or TEN_DU_PHONG when that is empty (or "." or "..").
std::string ten_file(std::string_view url);

// Downloads the installer into thu_muc_tai() while computing its digest, and returns its
// path once the digest matches `sha256` (either case). On a mismatch, or any failure, the
// file is deleted and the error thrown; the mismatch is a std::runtime_error
// "File cập nhật không khớp mã kiểm tra, đã xoá". The file is not executable yet. A body
// longer than `toi_da` bytes stops the download there and fails the same way.
std::filesystem::path tai_va_kiem(const std::string& url, const std::string& sha256,
                                  std::uint64_t toi_da = TOI_DA_TRINH_CAI);

// With an empty address: nothing, no request. Otherwise fetches the document and, when
// its `phien_ban` (absent: "0") is newer than `phien_ban`, downloads and verifies the
// installer. A document that is not an object or lacks `url` or `sha256` throws.
std::optional<CapNhat> kiem_tra(std::string_view phien_ban, const std::string& dia_chi);

// True for an installed program, false for a development run: a program folder inside a
// CMake build tree (the folder or one above it holds CMakeCache.txt) is a development run.
bool la_ban_cai_dat(const std::filesystem::path& goc);

// When the background check waits and how. `cho` sleeps for the span and returns false
// to end the check (tests end it that way); empty: a plain sleep.
struct Lich {
  std::chrono::milliseconds dau{std::chrono::seconds(60)};
  std::chrono::milliseconds giua{std::chrono::seconds(21600)};
  std::function<bool(std::chrono::milliseconds)> cho;
};

// Starts the background check in the installed program, or in any run when the
// environment variable KIVO_THU_CAP_NHAT is set and not empty; otherwise does nothing.
// Returns whether it started. The check: wait `dau`; then, until an update is found,
// run kiem_tra with the live `dia_chi_cap_nhat` every `giua`. A failure is one warning
// line "Kiểm tra cập nhật lỗi: ..."; an update is stored, logged, announced and the
// tray refreshed, and the check ends. `goc` is the program folder (empty: GOC).
bool chay_dinh_ky(Listener& listener, std::string phien_ban, Lich lich = {}, const std::filesystem::path& goc = {});

// Checks the installer's digest once more, makes it executable and starts it as a
// process of its own (a session of its own, not waited for) with the four switches.
// Throws when it cannot, and deletes a file that no longer matches; the program goes on.
void bat_trinh_cai(const std::filesystem::path& file, std::string_view sha256);
// bat_trinh_cai, then the process ends at once with exit code 0 (no clean-up), which
// tells the supervisor not to start the listener again. Throws as bat_trinh_cai does.
void cai_dat(const std::filesystem::path& file, std::string_view sha256);

}  // namespace kivo::cap_nhat
