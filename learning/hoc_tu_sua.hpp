// Learning correction pairs from what the user did to a delivered text: the words he
// replaced become pairs in sua-tu.txt, and a right side that looks like an English or
// technical term also becomes a keyword in tu-khoa.txt.
//
// Not every change is a mishearing: the user may simply change his mind. nen_hoc lets a
// change through only when the right form resembles the wrong one closely enough, or is
// a known or English-looking term.
//
// Every rewrite of sua-tu.txt and every append to tu-khoa.txt made here holds the
// process's learning lock (tu_dien::khoa_hoc()).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "learning/watch_clock.hpp"
#include "platform/focused_field.hpp"
#include "storage/tu_dien.hpp"

namespace kivo::hoc {

using CapSua = tu_dien::CapSua;  // (wrong, right)
using KhiHoc = std::function<void(const std::vector<CapSua>& cap)>;

// `s` without any of `chars` at either end.
std::string_view bo_hai_dau(std::string_view s, std::string_view chars);
// A word lower-cased, with . , ! ? : ; " ' ( ) stripped from both ends.
std::string lam_sach(std::string_view word);
// Only ASCII letters, digits, space and . + # _ - (and "/" when `gach_cheo`), and not empty.
bool giong_tieng_anh(std::string_view text, bool gach_cheo);
// A pair that may be written as one line of sua-tu.txt and read back as the same pair:
// a non-blank wrong side that neither begins with the comment mark "#" nor holds "=>", a
// right side without the trailing-comment mark "  #", and no line break or other control
// character on either side.
bool cap_ghi_duoc(std::string_view sai, std::string_view dung);
// The pairs as the log shows them: [('cờ lốt cốt', 'Claude Code'), ...].
std::string mo_ta(const std::vector<CapSua>& cap);

// The replaced word groups (at most 4 words on each side) between two texts.
std::vector<CapSua> tim_cap_sua(std::string_view cu, std::string_view moi);

// The mishearing filter, with the user's keywords read from tu-khoa.txt.
bool nen_hoc(std::string_view sai, std::string_view dung);
// The same with the keywords given, lower-cased.
bool nen_hoc(std::string_view sai, std::string_view dung, const std::set<std::string>& tu_khoa);

// Writes the pairs to sua-tu.txt, replacing existing pairs with the same wrong side
// (regardless of case) and keeping every other line in place, and appends the
// English-looking right sides that are not yet keywords to tu-khoa.txt. Pairs that
// cannot be written as one line are left out. Throws kivo::FileError when a file cannot
// be read, decoded or written.
void luu_cap(const std::vector<CapSua>& cap);

// Appends the pairs to sua-tu.txt as "wrong => right" lines, each followed by `nhan`
// (a trailing comment such as "  # học từ AI"), starting on a fresh line. Pairs that
// cannot be written as one line are left out. The caller holds khoa_hoc().
void them_cap(const std::vector<CapSua>& cap, std::string_view nhan = "");
// The wrong sides of the current correction pairs, lower-cased.
std::set<std::string> sai_da_biet();
// The user's keywords, lower-cased.
std::set<std::string> tu_khoa_thuong();

// Finds the delivered text inside a final text and learns the corrections that pass the
// filter. Absent: the delivered text is not in `van_ban`; empty: it is, and nothing was
// learned.
std::optional<std::vector<CapSua>> hoc_tu_doan(std::string_view da_dan, std::string_view van_ban);

// The fix-last dialog: the user's correction is explicit, so every replaced group is
// learned without the filter. Logs "Học từ sửa: ..." and returns the pairs.
std::vector<CapSua> hoc_tu_sua(std::string_view cu, std::string_view moi);

// Opens the focused-field reader; throws when the accessibility service is unavailable.
using MoODangGo = std::function<std::unique_ptr<platform::FocusedFieldReader>()>;

// Watches the focused field for up to a minute after `da_dan` was delivered into it, and
// learns from the last text seen there before the focus moved, the field was emptied or
// the minute ran out; calls `khi_hoc` when something was learned. Blocks for the whole
// watch: the controller runs it on a thread of its own. Never throws.
void canh_sua_trong_o(std::string da_dan, KhiHoc khi_hoc,
                      MoODangGo mo = platform::open_focused_field_reader,
                      WatchClock& clock = real_clock());

}  // namespace kivo::hoc
