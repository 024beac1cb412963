// Per-application features of the text: the writing style chosen from the target
// application, the style hints of the AI editor, voice commands over selected text and
// voice shortcuts.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "storage/tu_dien.hpp"

namespace kivo::tinh_nang {

// ---- Writing style ----

// Style kinds, in the order the settings window shows them.
inline constexpr std::string_view KIEU_CHAT = "chat";                // chat and messaging
inline constexpr std::string_view KIEU_TRANG_TRONG = "trang_trong";  // e-mail and documents
inline constexpr std::string_view KIEU_LENH = "lenh";                // terminals, code editors, coding assistants
inline constexpr std::string_view KIEU_THUONG = "thuong";            // everything else
inline constexpr std::array<std::string_view, 4> CAC_KIEU = {KIEU_CHAT, KIEU_TRANG_TRONG, KIEU_LENH, KIEU_THUONG};

// Lower-cased process names without extension (Windows names and their Linux kin).
extern const std::set<std::string, std::less<>> APP_LENH;
extern const std::set<std::string, std::less<>> APP_CHAT;
extern const std::set<std::string, std::less<>> APP_TRANG_TRONG;
// Fragments of the lower-cased window title: the web versions of the same services.
extern const std::vector<std::string> TIEU_DE_CHAT;
extern const std::vector<std::string> TIEU_DE_TRANG_TRONG;

// The hint each kind adds to the AI editor's prompt; `thuong` has none.
extern const std::map<std::string, std::string, std::less<>> GOI_Y_AI;
// The hint of a kind, empty when it has none (unknown kinds included).
std::string goi_y_ai(std::string_view kieu);

// The style kind of a target application: the user's override for it (returned as
// stored), else by process name, else by window title, else `thuong`.
std::string phong_cach(std::optional<std::string_view> app, std::string_view tieu_de,
                       const std::map<std::string, std::string>& ghi_de = {});

// The last shaping step: a chat message loses a single final full stop.
std::string ap_phong_cach(std::string_view text, std::string_view kieu);

// Diacritic folding for loose comparison.
using ::kivo::bo_dau;

// ---- The AI editor's sanity check ----

// Whether the AI's answer `ra` brings in too many words the speaker never said in `vao`:
// words are compared folded (bo_dau) and without surrounding punctuation; numbers and the
// words of the user's keywords never count as new; one new word is always allowed, more
// only up to 12 % of the answer's words. An answer without words is not trusted (true).
bool ai_them_qua_nhieu(std::string_view vao, std::string_view ra, const std::vector<std::string>& tu_khoa);

// ---- Voice commands ----

// (spoken phrase, instruction for the AI), lower-case phrases, first match wins.
extern const std::vector<std::pair<std::string, std::string>> LENH;
// Words the user may open a command with; one of them is dropped.
extern const std::vector<std::string> LOI_MO;

struct KetQuaLenh {
  std::string chi_dan;   // the instruction
  std::string dan_them;  // what was said after the phrase, as spoken; may be empty
  bool operator==(const KetQuaLenh&) const = default;
};

// The command a take opens with, or absent when it is dictation.
std::optional<KetQuaLenh> la_lenh(std::string_view text);
// Whether the words so far could still grow into a command (live text waits while so).
bool co_the_la_lenh(std::string_view text);

// ---- Voice shortcuts ----

// The content of the shortcut whose phrase the take matches loosely (folded, without
// punctuation, similarity at least 0.86; the first of equal best wins), or absent.
// Reads go-tat.txt afresh; throws kivo::FileError when it is not UTF-8.
std::optional<std::string> go_tat(std::string_view text);
// The same against a given list.
std::optional<std::string> go_tat(std::string_view text, const std::vector<tu_dien::GoTat>& ds);

}  // namespace kivo::tinh_nang
