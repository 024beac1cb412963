// The dictionary files of the user folder: keywords, correction pairs, voice shortcuts.
//
// Plain UTF-8 text, one entry a line; readers accept LF, CR LF and CR, writers end every
// line with CR LF. A missing file reads as empty; a file that is not valid UTF-8 makes
// its read throw kivo::FileError naming the file. Nothing is cached: every use reads the
// file afresh, so an edit by any process counts from the next take on.
//
//   tu-khoa.txt, tu-khoa-tu-dong.txt   one keyword a line; "#" starts a comment line
//   sua-tu.txt                         "wrong => right", "  #" after the right side starts a comment
//   go-tat.txt                         "phrase => content", "\n" in the content is a line break
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::tu_dien {

inline constexpr std::string_view F_TU_KHOA = "tu-khoa.txt";
inline constexpr std::string_view F_TU_KHOA_TD = "tu-khoa-tu-dong.txt";
inline constexpr std::string_view F_SUA_TU = "sua-tu.txt";
inline constexpr std::string_view F_GO_TAT = "go-tat.txt";

// (wrong, right)
using CapSua = std::pair<std::string, std::string>;
// (phrase, content)
using GoTat = std::pair<std::string, std::string>;

// The learning lock. Held around every read-modify-write of sua-tu.txt and every learning
// append to tu-khoa.txt (edit learning, AI-correction learning, assistant-reply learning,
// dictionary sync, the fix-last dialog), so two learners in one process never lose each
// other's lines. Never held together with another lock.
std::mutex& khoa_hoc();

// The lines of a keyword-style file that are neither blank nor comments, trimmed, in file order.
std::vector<std::string> doc_dong(const std::filesystem::path& path);
// The user's keywords (tu-khoa.txt in the user folder).
std::vector<std::string> doc_tu_khoa();
// The recogniser's hint: at most `toi_da` keywords joined by ", ": mined keywords that the
// user's leave room for (without those equal to a user keyword regardless of case), in
// reverse order, then the last `toi_da` user keywords, newest at the very end.
std::string chuoi_tu_khoa(int toi_da = 90);

// The correction pairs of sua-tu.txt, longest wrong side (in characters) first; pairs of
// equal length keep their file order.
std::vector<CapSua> doc_sua_tu();
// The pairs of one text in the same syntax, in file order (unsorted).
std::vector<CapSua> phan_tich_sua_tu(std::string_view text);
// Applies the pairs in order: every occurrence of a wrong side, compared by simple case
// folding, with no letter, digit or underscore right before or after it, becomes the
// right side taken literally. Each pair works on the result of the ones before.
std::string ap_sua_tu(std::string_view text, const std::vector<CapSua>& pairs);

// The voice shortcuts of go-tat.txt in file order, repeats included.
std::vector<GoTat> doc_go_tat();
// The shortcuts of one text in the same syntax.
std::vector<GoTat> phan_tich_go_tat(std::string_view text);

// Written forms of one line (without its line end).
// "wrong => right" with the wrong side in lower case.
std::string dong_sua_tu(std::string_view sai, std::string_view dung);
// "phrase => content" with each line break of the content written as backslash and n.
std::string dong_go_tat(std::string_view cum, std::string_view noi_dung);

// Appends one line ended by CR LF. When the file does not end with a line break, one is
// written first so the new line never joins the last one. Creates a missing file with
// `quyen` (less the umask). Appenders of one file, in any process, take turns under a
// lock on it, so the look at its end never meets another's line half-written.
void them_dong(const std::filesystem::path& path, std::string_view dong,
               std::filesystem::perms quyen = std::filesystem::perms(0666));
// Replaces the whole file with these lines, each ended by CR LF, in one rename.
void ghi_dong(const std::filesystem::path& path, const std::vector<std::string>& dong);

}  // namespace kivo::tu_dien
