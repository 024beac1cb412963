// Where a user's data lives, the configuration file and the AI service's key.
//
// Three folders, fixed when the process first asks for them:
//   GOC  - the program folder, beside the executable (default user files, ui/, icons);
//   NHA  - the user folder: $KIVO_NHA when set and not empty, else "KiVo" inside
//          $APPDATA when set and not empty, else inside $XDG_DATA_HOME, else inside
//          ~/.local/share (and inside GOC when not even a home folder is known);
//   DATA - its "data" sub-folder (history, event log, state files).
//
// The configuration `ch` is the JSON object of cau-hinh.json. Every key is optional; the
// accessors below give each key's value with its default, so no other code repeats a
// default. A value of the wrong type counts as absent.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kivo::noi_luu {

using Json = json::Json;

struct ThuMuc {
  std::filesystem::path goc;
  std::filesystem::path nha;
  std::filesystem::path data;
};

const std::filesystem::path& GOC();
const std::filesystem::path& NHA();
const std::filesystem::path& DATA();

// The folders as the environment of this process names them (see above).
ThuMuc thu_muc_tu_moi_truong();
// Replaces the folders of this process: for tests and tools that run the program's code
// on folders of their own. Call it before any other thread looks at the folders.
void dat_thu_muc(const ThuMuc& thu_muc);

inline constexpr std::string_view F_CAU_HINH = "cau-hinh.json";
inline constexpr std::string_view F_KHOA_API = "khoa-api.txt";

// The default user files, copied from the program folder on first use, in this order.
inline constexpr std::array<std::string_view, 6> FILE_NGUOI_DUNG = {
    "cau-hinh.json", "tu-khoa.txt", "sua-tu.txt", "go-tat.txt", "khoa-api.txt", "tu-khoa-tu-dong.txt"};

// The one call every process that uses the user folder makes at its start (listener,
// settings window, file transcription, self-test): creates DATA (and the folders above
// it), copies each default user file missing from NHA out of GOC, on the very first start
// copies the files of an old GOC/data folder into an empty DATA, and then sends this
// process's log records to DATA/nhat-ky.log. Copies keep their modification time; a copy
// that fails is skipped. Throws when DATA cannot be made (records then go to standard
// error).
void chuan_bi();

// Creates `folder` and every missing folder above it, each private to the user (0700):
// the user folder holds everything the user ever dictated. Throws std::system_error.
void tao_thu_muc(const std::filesystem::path& folder);

// The path of the file `ten` in the user folder. `ten` is one name, never a path:
// anything with a "/" or a NUL, "", "." and ".." throw std::invalid_argument.
std::filesystem::path f(std::string_view ten);

// Reads and parses cau-hinh.json afresh. Throws kivo::FileError when the file is missing
// or unreadable and json::ParseError when it is not JSON (both name the file, the latter
// the line and column too); a file that holds JSON but not an object also throws a
// json::ParseError.
Json doc_cau_hinh();
// Writes the whole object `ch` to cau-hinh.json: one member a line, two blanks a level,
// non-ASCII as is, no final line break. The new content replaces the old in one rename,
// so a crash or a full disk half-way leaves the previous file whole.
void ghi_cau_hinh(const Json& ch);
// Read afresh, let `doi` change the keys it owns, write the whole object back.
void sua_cau_hinh(const std::function<void(Json& ch)>& doi);

// Replaces a file of the user's whole: the new content goes to a temporary file that is
// then renamed over the old one, so a crash or a full disk half-way leaves the old file
// whole. A symbolic link is written through and stays a link.
void ghi_ca_file(const std::filesystem::path& path, std::string_view bytes);

// The AI service's key, looked up afresh: $ANTHROPIC_API_KEY trimmed, else the whole of
// khoa-api.txt trimmed; absent when both are empty or the file is missing or unreadable.
std::optional<std::string> doc_khoa();

// ---- Configuration keys, each with its default ----

// The AI service the program is set up for (an OpenAI-compatible API; "/chat/completions"
// and "/audio/transcriptions" are appended). The shipped cau-hinh.json holds the same.
inline constexpr std::string_view DIA_CHI_AI_MAC_DINH = "https://api.deepseek.com/v1";

bool ai_cho_app_lenh(const Json& ch);        // false
bool am_bao(const Json& ch);                 // true
int beam(const Json& ch);                    // 5, as written (not clamped)
int beam_cpu(const Json& ch);                // 5; a whole number clamped to 1..5, 0 counts as 5
double cau_dai_tu_giay(const Json& ch);      // 15
bool cham_cau_bang_ai(const Json& ch);       // true
double cho_ai_toi_da_giay(const Json& ch);   // 9
bool chu_chay(const Json& ch);               // true
bool chu_chay_vao_o(const Json& ch);         // false
bool da_chao(const Json& ch);                // false
bool da_chuc_mung(const Json& ch);           // false
std::string dia_chi_ai(const Json& ch);      // DIA_CHI_AI_MAC_DINH (also when empty)
std::optional<std::string> dia_chi_bao_loi(const Json& ch);  // absent; empty counts as absent
std::string dia_chi_cap_nhat(const Json& ch);                // ""
// The model hub the speech models are fetched from (its listing API and file downloads).
inline constexpr std::string_view DIA_CHI_HUGGING_FACE_MAC_DINH = "https://huggingface.co";
std::string dia_chi_hugging_face(const Json& ch);            // DIA_CHI_HUGGING_FACE_MAC_DINH (also when empty)
// The package index (PyPI's JSON API) the GPU pack comes from. No address is built in:
// "" leaves the pack unavailable until the setting names one.
std::string dia_chi_pypi(const Json& ch);                    // ""
std::optional<bool> dong_y_bao_loi(const Json& ch);          // absent (null too): not asked yet
bool giam_nhac(const Json& ch);              // true
bool hoc_khi_anh_sua(const Json& ch);        // true
bool hoc_tu_tra_loi(const Json& ch);         // true
double hoc_tu_tra_loi_phut(const Json& ch);  // 20
std::string khi_nao_dung_ai(const Json& ch); // "cau_dai"
bool luu_am_thanh(const Json& ch);           // false
std::optional<std::string> ma_may(const Json& ch);        // absent
std::string micro(const Json& ch);                        // "": the system's default device
std::optional<std::string> mo_hinh(const Json& ch);       // absent; empty counts as absent
std::string mo_hinh_ai(const Json& ch);                   // "deepseek-v4.1-flash"
std::string mo_hinh_cpu(const Json& ch);                  // "auto" (also when empty)
std::string mo_hinh_nghe_may_chu(const Json& ch);         // "gpt-transcribe"
double muc_nhac_khi_noi(const Json& ch);                  // 0.2, kept within 0..1
std::string nghe_bang(const Json& ch);                    // "tu_dong"
bool nghe_dan(const Json& ch);               // true
bool nghe_truoc(const Json& ch);             // true
std::optional<std::string> ngon_ngu_chinh(const Json& ch);  // absent
std::string ngon_ngu_giao_dien(const Json& ch);             // "auto"
// The strings of the array as written (absent: empty); which codes count is the
// recogniser's business.
std::vector<std::string> ngon_ngu_noi(const Json& ch);
std::vector<double> nhiet_do_cpu(const Json& ch);  // {0.0}; also when no usable temperature (a number from 0) is in it
std::string phim_dan_lai(const Json& ch);          // "alt+shift+z"; "": no hotkey
std::string phim_hoan_tac_ai(const Json& ch);      // "alt+shift+x"; "": no hotkey
std::string phim_tat(const Json& ch);              // "ctrl+windows"
struct SoDuAi {
  double usd = 0;
  std::string luc;  // local time, ISO form to the second; "" when missing
};
std::optional<SoDuAi> so_du_ai(const Json& ch);    // absent (also without a number `usd`)
std::string ten_nguoi_dung(const Json& ch);        // ""
std::string thu_muc_bo_nao(const Json& ch);        // ""
std::string thu_muc_dong_bo(const Json& ch);       // ""
double toi_da_giay_moi_lan(const Json& ch);        // 360
double ty_gia(const Json& ch);                     // 26000
// Application name in lower case -> style kind; entries whose kind is not a string are
// left out. Absent: empty.
std::map<std::string, std::string> van_phong(const Json& ch);

}  // namespace kivo::noi_luu
