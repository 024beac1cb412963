// Keyword mining. The recogniser is steered by keywords; besides the user's own, the
// program mines the English words, product names and technical terms the user keeps
// writing: in the dictation history, in the messages sent to Claude Code and in the
// notes folder. Words and two-word phrases in ASCII that are neither unaccented
// Vietnamese syllables nor English stop words are counted; those used often enough,
// near-duplicates dropped, go to tu-khoa-tu-dong.txt, rebuilt whole each time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::tao_tu_khoa {

inline constexpr std::string_view DONG_DAU =
    "# Tự sinh từ lịch sử làm việc của anh. Đừng sửa tay, sửa ở tu-khoa.txt.";
// Characters of a note that are read.
inline constexpr std::size_t CAT_GHI_CHU = 200000;
// Longest message to the assistant that counts as the user's own writing.
inline constexpr std::size_t DAI_NHAT_TIN = 2500;

// Common unaccented Vietnamese syllables and English stop words, never keywords.
bool trong_viet(std::string_view lower);
bool trong_stop_en(std::string_view lower);

// The history (wispr-lich-su.jsonl, then lich-su.jsonl) and the user's own messages to
// Claude Code.
std::vector<std::string> lay_van_ban();
// One text per note of the notes folder (setting thu_muc_bo_nao): its name, a line break
// and its first characters, without front matter, code blocks, wiki links and images.
std::vector<std::string> lay_bo_nao();
// The text of one note as lay_bo_nao gives it, from its name and its first characters.
std::string van_ban_ghi_chu(std::string_view ten, std::string_view noi_dung);

// Text the user wrote himself, not a tool's or the assistant's insert.
bool la_cua_anh(std::string_view text);
// A word that, lower-cased, is an unaccented Vietnamese syllable: initial, one to three
// vowel units, final (AM_VIET).
bool la_tieng_viet(std::string_view word);

using TuKhoa = std::pair<std::string, std::size_t>;  // (written form, uses)

// The mining over given texts (a note counts each word once), without writing anything.
std::vector<TuKhoa> dem_tu_khoa(const std::vector<std::string>& van_ban,
                                const std::vector<std::string>& ghi_chu, std::size_t toi_da);

// Mines every source and writes tu-khoa-tu-dong.txt; returns what was written. Throws
// kivo::FileError when the file cannot be written.
std::vector<TuKhoa> chay(std::size_t toi_da = 200);

}  // namespace kivo::tao_tu_khoa
