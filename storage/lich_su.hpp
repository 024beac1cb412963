// The history of takes, the event log and the listener's status lines.
//
// lich-su.jsonl (in DATA): one JSON object a line, ", " and ": " separators, non-ASCII as
// is, CR LF. Three kinds of record, members in this order (built by muc_thuong, muc_go_tat
// and muc_lenh below):
//   take      luc app ngon_ngu giay_noi giay_nghe giay_tong dung_ai nghe_truoc ai_truoc tho cuoi goc
//   shortcut  luc app go_tat giay_noi giay_nghe tho cuoi
//   command   luc app lenh giay_tong tho cuoi
// Seconds are doubles rounded with json::round_to (giay_noi to 1 decimal, the others to 2),
// so twelve seconds read 12.0.
//
// nhat-ky.log (in DATA): the event log of every process, see common/log.hpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kivo::lich_su {

using Json = json::Json;

inline constexpr std::string_view F_LICH_SU = "lich-su.jsonl";
inline constexpr std::string_view F_WISPR = "wispr-lich-su.jsonl";
inline constexpr std::string_view F_NHAT_KY = "nhat-ky.log";

// The listener's single-instance lock: a listener runs while it is held.
inline constexpr std::string_view KHOA_MOT_BAN = "Global\\KiVo_mot_ban";

// An ordinary take. `goc` is the text the take would have given without the AI editor.
struct MucThuong {
  std::string luc;  // empty: the time the record is made
  std::string app;
  std::string ngon_ngu;
  double giay_noi = 0, giay_nghe = 0, giay_tong = 0;
  bool dung_ai = false, nghe_truoc = false, ai_truoc = false;
  std::string tho, cuoi;
  std::optional<std::string> goc;
};
// The record of an ordinary take; `goc` is null unless it is there and differs from `cuoi`.
Json muc_thuong(const MucThuong& m);

// A voice shortcut: `tho` what was heard, `cuoi` the content pasted.
struct MucGoTat {
  std::string luc, app;
  double giay_noi = 0, giay_nghe = 0;
  std::string tho, cuoi;
};
Json muc_go_tat(const MucGoTat& m);  // with "go_tat": true

// A voice command on selected text: `lenh` the spoken command, `tho` the selection.
struct MucLenh {
  std::string luc, app, lenh;
  double giay_tong = 0;
  std::string tho, cuoi;
};
inline constexpr std::size_t TOI_DA_THO_LENH = 500;  // characters of the selection kept
Json muc_lenh(const MucLenh& m);

// Appends one record to DATA/lich-su.jsonl as one line. Throws (kivo::FileError,
// std::system_error for the folder) when it cannot be written.
void ghi_lich_su(const Json& muc);
// The line ghi_lich_su writes for `muc` (with its CR LF).
std::string dong_lich_su(const Json& muc);

// The JSON objects of a JSON Lines file in file order; lines that are not a JSON object
// (broken, incomplete at the end, blank) are skipped; a missing file gives none. With
// `cuoi` above 0, only the last `cuoi` of them.
std::vector<Json> doc_jsonl(const std::filesystem::path& path, std::size_t cuoi = 0);
// doc_jsonl of DATA/lich-su.jsonl.
std::vector<Json> doc_lich_su(std::size_t cuoi = 0);

// Sends this process's log records to DATA/nhat-ky.log, creating DATA (privately) when
// missing. noi_luu::chuan_bi() ends with it, so a process that prepares its folders has
// its log too; calling it again changes nothing.
void mo_nhat_ky();

// Status lines: the listener logs them, the settings window reads its state from them.
inline constexpr std::string_view TRANG_THAI = "[trang-thai]";
inline constexpr std::string_view TT_BAT_DAU = "[trang-thai] bat-dau";    // + " " + version, INFO
inline constexpr std::string_view TT_MICRO_OK = "[trang-thai] micro-ok";  // INFO
inline constexpr std::string_view TT_LOI_MICRO = "[trang-thai] loi-micro";  // + ": " + error, WARNING
inline constexpr std::string_view TT_SAN_SANG = "[trang-thai] san-sang";  // INFO
inline constexpr std::string_view TT_LOI_TAI = "[trang-thai] loi-tai";    // + " " + error kind, WARNING
// The full messages.
std::string tt_bat_dau(std::string_view phien_ban);          // "[trang-thai] bat-dau 1.3.0"
std::string tt_loi_micro(std::string_view loi);              // "[trang-thai] loi-micro: <loi>"
std::string tt_loi_tai(std::string_view loai);               // "[trang-thai] loi-tai <loai>"
// The message when the talk key is pressed with no microphone stream running.
inline constexpr std::string_view TT_LOI_MICRO_LUC_BAM =
    "[trang-thai] loi-micro: chưa mở được micro lúc bấm phím";

// How many bytes at the end of the log the state is read from.
inline constexpr std::size_t DUOI_NHAT_KY = 60000;

// The listener's state for the settings window: "off" when no process holds the lock
// `khoa` (the listener's single-instance lock; tests name one of their own), else read
// from the last start in DATA/nhat-ky.log: "mic", "ready" or "starting".
std::string _trang_thai(std::string_view khoa = KHOA_MOT_BAN);
// The same rules for a known answer to "is a listener running" and a given log file.
std::string trang_thai_tu(bool co_ban_nghe, const std::filesystem::path& nhat_ky);
// The rules on the text of the log's tail (steps 3 to 5).
std::string trang_thai_tu_van_ban(std::string_view duoi);

}  // namespace kivo::lich_su
