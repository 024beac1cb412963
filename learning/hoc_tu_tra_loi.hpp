// Learning from assistant replies. Many takes are prompts dictated to Claude Code; when
// a word was misheard, the assistant's reply or the user's next message usually shows
// the word that was meant. The dictated prompts of the transcripts are paired with the
// start of the reply and the next message and handed, a batch at a time, to Claude Code
// itself (its `claude` command in print mode), which names the misheard words. Each
// answer is checked against the prompt and the mishearing filter; a pair found twice is
// learned. Secrets in replies and follow-ups are masked before anything is passed on.
//
// The module owns its state file; it only reads the transcripts and the histories.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "storage/tu_dien.hpp"

namespace kivo::hoc_tu_tra_loi {

using Json = json::Json;
using CapSua = tu_dien::CapSua;

inline constexpr std::size_t MOI_LUOT = 12;       // candidates per call of the command
inline constexpr std::size_t CAT_TRA_LOI = 1200;  // characters of a reply
inline constexpr std::size_t CAT_CAU_NOI = 1500;  // characters of a prompt
inline constexpr std::size_t CAT_CAU_TIEP = 400;  // characters of the next message
inline constexpr std::size_t GIU_DA_XU_LY = 20000;  // handled prompts kept in the state file
inline constexpr std::string_view F_HOC_TRA_LOI = "hoc-tra-loi.json";  // in DATA
inline constexpr std::string_view NHAN_HOC_AI = "  # học từ AI";

// The two learning logs, each written only where its folder already exists: one in the
// user's notes folder, one in Claude Code's own folder (~/.claude). Neither name is one
// Claude Code reads as instructions.
inline constexpr std::string_view F_NHAT_KY_BO_NAO = "KiVo - nhật ký học giọng.md";
inline constexpr std::string_view F_NHAT_KY_CLAUDE = "kivo-nhat-ky-hoc-giong.md";

// The text with every key-shaped token replaced by "[khoá]": the secret keys of AI
// services, GitHub personal access tokens, JSON Web Tokens, cloud access key ids and the
// other shapes of scrub::keys, the one scrubber of the log and the error reports too.
std::string che_khoa(std::string_view text);

// The command's instructions: ten lines, each ended by a line feed.
extern const std::string_view LOI_DAN;

struct UngVien {
  std::string uuid;
  std::string noi;      // the prompt
  std::string tra_loi;  // the start of the reply, masked
  std::string tiep;     // the next user message, masked; empty when none
};

// The dictated sentences of lich-su.jsonl and wispr-lich-su.jsonl: normalised (white
// space runs made one blank, trimmed, lower-cased), at least 12 characters, first 80.
std::set<std::string> cau_da_doc();
// White space runs made one blank, trimmed, lower-cased.
std::string chuan_hoa(std::string_view text);

// The dictated prompts of the transcripts not yet handled, newest transcript first, at
// most `toi_da`; with `chi_gan_day_gio`, only transcripts changed within that many hours.
std::vector<UngVien> tim_cap(const std::set<std::string>& da_xu_ly, std::size_t toi_da,
                             std::optional<double> chi_gan_day_gio);

// The text handed to the command for one batch: the instructions, "Dữ liệu:" and the
// batch as a JSON array.
std::string dau_vao(const std::vector<UngVien>& batch);
// The objects of the first "[" … last "]" of the command's output; none when there is
// no such array.
std::vector<Json> doc_tra_loi(std::string_view output);

// Asks `claude -p --model haiku` about one batch, in the home folder, waiting `cho` at
// most. Throws std::runtime_error when the command is not on the search path, cannot be
// run or does not answer in time.
std::vector<Json> hoi_claude(const std::vector<UngVien>& batch,
                             std::chrono::seconds cho = std::chrono::seconds(180));

// One run: collects candidates, asks about them batch by batch, learns the pairs seen for
// the second time, keeps the state file and appends the learning log. With `log`, errors
// and learned pairs are written to the event log. Returns (candidates collected, pairs
// learned). Throws kivo::FileError when the dictionary files or the state file cannot be
// read or written.
std::pair<std::size_t, std::vector<CapSua>> chay(std::size_t toi_da = 60, bool log = false,
                                                 std::optional<double> chi_gan_day_gio = std::nullopt);

// Appends the line about one run to the learning logs (nothing when nothing was examined
// and nothing learned). Write failures are ignored.
void ghi_nhat_ky(std::size_t so, const std::vector<CapSua>& hoc, const Json& dem);
// That line, without its line end.
std::string dong_nhat_ky(std::size_t so, const std::vector<CapSua>& hoc, const Json& dem);

}  // namespace kivo::hoc_tu_tra_loi
