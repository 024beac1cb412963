// The AI editor: a raw transcript goes to an OpenAI-compatible chat-completions service
// and comes back punctuated, with names and misheard words fixed against the user's
// keywords, self-corrections resolved and spoken lists written as numbered lines. The
// same service rewrites a selected text on a voice command.
//
// Every answer passes a sanity check (not empty, not far longer, not too many new words)
// before it is used; long takes are cut at sentence ends and the pieces edited in
// parallel. Each call whose answer was read appends its token counts and cost to
// ai-chi-phi.jsonl in DATA.
//
// The key never travels in the clear: it is sent only over https (certificates checked)
// or to a loopback address. Without a key nothing touches the network.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "shaping/tinh_nang.hpp"
#include "storage/noi_luu.hpp"

namespace kivo::bo_cham_cau {

using Json = json::Json;

// The cost file in DATA: one line per call whose answer was read as JSON.
inline constexpr std::string_view F_CHI_PHI = "ai-chi-phi.jsonl";

// Pieces of a long take are at most this many characters (a longer sentence stays whole).
inline constexpr std::size_t DAI_DOAN = 220;
// Takes up to this many characters go to the service in one request.
inline constexpr std::size_t DAI_MOT_LAN = 300;
// At most this many pieces are edited at the same time.
inline constexpr std::size_t TOI_DA_THO = 6;
// Seconds a transform of the selection may take, when the caller gives none.
inline constexpr double CHO_BIEN_DOI = 20;

inline constexpr std::string_view USER_AGENT = "KiVo/0.1";

// The editing prompt, lines joined by line feeds; {cua_ten} and {tu_khoa} are filled in.
extern const std::string_view LOI_DAN;

// The editing prompt for a user name (trimmed; empty: none), the user's keywords and a
// style kind (its hint, when it has one, follows on a line of its own).
std::string loi_dan(std::string_view ten, const std::vector<std::string>& tu_khoa, std::string_view kieu);
// The prompt of a transform: the assistant, for whom, and the instruction.
std::string loi_dan_bien_doi(std::string_view ten, std::string_view chi_dan);

// One line of the cost file (without its line end) for an answer's `usage` object:
// prompt and completion tokens and the reported cost, 0 where missing or not a number.
std::string dong_chi_phi(const Json& usage, std::string_view luc);
// Appends the line of `usage`, timed now, to the cost file. Appends of one process are
// serialised and each line is one write, so every line lands whole. Never throws.
void ghi_chi_phi(const Json& usage);

// A failure of a call to the service that is not the HTTP client's own (no key, an
// address that would expose the key, an answer without text).
struct LoiAi : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// (text, edited)
using KetQua = std::pair<std::string, bool>;

class BoChamCau {
 public:
  // The key is read once, here; the tray's key reload makes a new editor.
  explicit BoChamCau(const Json& ch, std::optional<std::string> khoa = noi_luu::doc_khoa());

  // A key, and AI editing switched on.
  bool san_sang() const;
  const std::optional<std::string>& khoa() const { return khoa_; }
  // Whether the most recent `sua` met a failure of the service (network, time-out, bad
  // answer); a rejected answer is no such failure.
  bool loi_mang() const { return loi_mang_.load(); }

  // The take's text edited by the service. `cho_toi_da`: seconds for connecting and for
  // each read (absent or 0: the setting). Never throws: any failure gives pieces back as
  // they were. Edited is true when at least one piece came back and passed the check.
  // Only the key is checked, not `san_sang`: callers decide when to edit.
  KetQua sua(std::string_view text, std::optional<double> cho_toi_da = std::nullopt,
             std::string_view kieu = tinh_nang::KIEU_THUONG);

  // The selection `doan` rewritten after the instruction `chi_dan` (possibly empty).
  // Throws on any failure; no sanity check.
  std::string bien_doi(std::string_view chi_dan, std::string_view doan, double cho = CHO_BIEN_DOI);

  // One request: the answer's text, trimmed. Throws on any failure (LoiAi, HttpError,
  // json::ParseError); without a key at once, before any network traffic.
  std::string _goi(std::string_view he_thong, std::string_view noi_dung, double cho);
  // Sentences packed in order into pieces of at most `dai` characters.
  static std::vector<std::string> _cat_doan(std::string_view text, std::size_t dai = DAI_DOAN);
  // One piece edited and checked; (piece, false) on a failure or a rejected answer.
  KetQua _sua_mot(std::string_view text, std::optional<double> cho_toi_da = std::nullopt,
                  std::string_view kieu = tinh_nang::KIEU_THUONG);

  // The settings in use; the controller may swap in newer ones. A call reads the settings
  // it finds when it starts.
  std::shared_ptr<const Json> ch() const;
  void dat_ch(const Json& ch);

 private:
  KetQua sua_mot(std::string_view text, double cho, std::string_view kieu, const std::vector<std::string>& tu_khoa);
  double cho_sua(std::optional<double> cho_toi_da) const;

  mutable std::mutex khoa_ch_;
  std::shared_ptr<const Json> ch_;
  const std::optional<std::string> khoa_;
  std::atomic<bool> loi_mang_{false};
};

}  // namespace kivo::bo_cham_cau
