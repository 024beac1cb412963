/*
 * Finds the matching blocks of two sequences held as 32-bit numbers, and derives a similarity
 * ratio and edit operations from them. Both constructors fill a_ and b_, then call index_b before
 * match, because the search reads the position index and the row buffers that index_b builds.
 * match runs find_longest_match on ever smaller ranges and leaves the merged result in blocks_,
 * which ratio and opcodes only read.
 */
#include "common/sequence_matcher.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace kivo {

const char* edit_tag_name(EditTag tag) {
  switch (tag) {
    case EditTag::equal: return "equal";
    case EditTag::replace: return "replace";
    case EditTag::remove: return "delete";
    case EditTag::insert: return "insert";
  }
  // Reached only for a value that is none of the enumerators.
  return "equal";
}

SequenceMatcher::SequenceMatcher(std::u32string_view a, std::u32string_view b, bool autojunk)
    : a_(a.begin(), a.end()), b_(b.begin(), b.end()) {
  index_b(autojunk);
  match();
}

SequenceMatcher::SequenceMatcher(std::span<const std::string> a, std::span<const std::string> b,
                                 bool autojunk) {
  // Words become small integers so that the search compares numbers, not strings.
  std::unordered_map<std::string_view, uint32_t> ids;
  // One map serves both sequences, so equal numbers mean equal words: "x y x" becomes 0, 1, 0. A
  // known word keeps its first number, as try_emplace then inserts nothing. The keys are views
  // into the caller's strings, which outlive the map.
  auto id_of = [&ids](const std::string& w) {
    return ids.try_emplace(w, static_cast<uint32_t>(ids.size())).first->second;
  };
  a_.reserve(a.size());
  b_.reserve(b.size());
  for (const auto& w : a) a_.push_back(id_of(w));
  for (const auto& w : b) b_.push_back(id_of(w));
  index_b(autojunk);
  match();
}

void SequenceMatcher::index_b(bool autojunk) {
  // (element, position) sorted: each element's positions form one increasing run.
  std::vector<std::pair<uint32_t, uint32_t>> by_element(b_.size());
  for (std::size_t j = 0; j < b_.size(); ++j) by_element[j] = {b_[j], static_cast<uint32_t>(j)};
  // The search relies on this order twice: runs come out sorted by element for the binary search
  // below, and positions rise within a run, so a scan can stop at the range's end.
  std::sort(by_element.begin(), by_element.end());

  // Popular elements of a long b (spaces, common letters) would anchor many short,
  // meaningless matches; they may still join a match found on other elements.
  const bool purge = autojunk && b_.size() >= 200;
  // With 200 elements the limit is 3, so an element that occurs 4 times gets no run.
  const std::size_t limit = b_.size() / 100 + 1;
  struct Run { uint32_t element, begin, end; };
  std::vector<Run> runs;
  b2j_.reserve(b_.size());
  for (std::size_t k = 0; k < by_element.size();) {
    std::size_t end = k;
    while (end < by_element.size() && by_element[end].first == by_element[k].first) ++end;
    if (!purge || end - k <= limit) {
      const auto begin = static_cast<uint32_t>(b2j_.size());
      for (std::size_t m = k; m < end; ++m) b2j_.push_back(by_element[m].second);
      runs.push_back({by_element[k].first, begin, static_cast<uint32_t>(b2j_.size())});
    }
    k = end;
  }
  a_runs_.resize(a_.size());
  for (std::size_t i = 0; i < a_.size(); ++i) {
    // An element of a that is absent from b, or was purged, gets the empty range {0, 0}, and loops
    // over it do nothing.
    const auto found = std::lower_bound(runs.begin(), runs.end(), a_[i],
                                        [](const Run& r, uint32_t e) { return r.element < e; });
    a_runs_[i] = found != runs.end() && found->element == a_[i] ? std::pair{found->begin, found->end}
                                                                  : std::pair<uint32_t, uint32_t>{0, 0};
  }
  // Each row has one cell more than b. Cell 0 stands for the place before b[0] and is never set,
  // so reading old_row[j] needs no special case for j = 0.
  rows_.assign(2 * (b_.size() + 1), 0);
}

// Extends matches diagonally, one row per element of a. For a = "xab" and b = "ab", row 1 sets the
// cell of b[0] to 1; row 2 reads it at b[1] and gets k = 2, so the block starts at a[2 + 1 - 2] =
// a[1] and b[0].
MatchingBlock SequenceMatcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                                  std::size_t bhi) const {
  // Ranges reaching past the sequences are cut to them.
  ahi = std::min(ahi, a_.size());
  alo = std::min(alo, ahi);
  bhi = std::min(bhi, b_.size());
  blo = std::min(blo, bhi);
  std::size_t besti = alo, bestj = blo, bestsize = 0;
  // old_row[j + 1] = length of the match ending at a[i - 1] and b[j], new_row the same
  // for a[i]. Only the cells of a row's own element are ever set, so retiring a row
  // means clearing just those.
  uint32_t* old_row = rows_.data();
  uint32_t* new_row = rows_.data() + b_.size() + 1;
  const auto clear = [this, blo, bhi](uint32_t* row, std::size_t i) {
    for (uint32_t r = a_runs_[i].first; r < a_runs_[i].second && b2j_[r] < bhi; ++r)
      if (b2j_[r] >= blo) row[b2j_[r] + 1] = 0;
  };
  for (std::size_t i = alo; i < ahi; ++i) {
    for (uint32_t r = a_runs_[i].first; r < a_runs_[i].second; ++r) {
      const uint32_t j = b2j_[r];
      if (j < blo) continue;
      if (j >= bhi) break;
      const uint32_t k = old_row[j] + 1;
      new_row[j + 1] = k;
      // The strict comparison keeps the first of equally long matches, which is the earliest in a
      // and then in b.
      if (k > bestsize) {
        besti = i + 1 - k;
        bestj = j + 1 - k;
        bestsize = k;
      }
    }
    // The retired row is written next, so its old lengths must go first, or a later row would
    // extend matches that are not there. At i = alo it is still all zero.
    if (i > alo) clear(old_row, i - 1);
    std::swap(old_row, new_row);
  }
  // After the last swap the final row is in old_row. Clearing it leaves rows_ all zero, which the
  // next call counts on.
  if (ahi > alo) clear(old_row, ahi - 1);

  // Widen over equal neighbours, popular elements included. This also runs when
  // nothing was found, so a block of popular elements at (alo, blo) still counts.
  while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
    --besti;
    --bestj;
    ++bestsize;
  }
  while (besti + bestsize < ahi && bestj + bestsize < bhi &&
         a_[besti + bestsize] == b_[bestj + bestsize])
    ++bestsize;
  return {besti, bestj, bestsize};
}

// Works through a stack of ranges instead of recursing. Blocks are found out of order, hence the
// sort before merging.
void SequenceMatcher::match() {
  const std::size_t la = a_.size(), lb = b_.size();
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> queue{{0, la, 0, lb}};
  std::vector<MatchingBlock> found;
  while (!queue.empty()) {
    const auto [alo, ahi, blo, bhi] = queue.back();
    queue.pop_back();
    const MatchingBlock m = find_longest_match(alo, ahi, blo, bhi);
    if (m.size == 0) continue;
    found.push_back(m);
    // A side that is empty in either sequence cannot hold a match and is not queued.
    if (alo < m.a && blo < m.b) queue.emplace_back(alo, m.a, blo, m.b);
    if (m.a + m.size < ahi && m.b + m.size < bhi) queue.emplace_back(m.a + m.size, ahi, m.b + m.size, bhi);
  }
  std::sort(found.begin(), found.end(),
            [](const MatchingBlock& x, const MatchingBlock& y) { return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size); });

  // Starts as an empty run at (0, 0), so a block beginning there simply extends it. Touching
  // blocks such as (0, 0, 2) and (2, 2, 3) merge into (0, 0, 5).
  MatchingBlock run;
  for (const auto& m : found) {
    if (run.a + run.size == m.a && run.b + run.size == m.b) {
      run.size += m.size;
    } else {
      if (run.size) blocks_.push_back(run);
      run = m;
    }
  }
  if (run.size) blocks_.push_back(run);
  blocks_.push_back({la, lb, 0});
}

double SequenceMatcher::ratio() const {
  std::size_t matches = 0;
  for (const auto& m : blocks_) matches += m.size;
  const std::size_t total = a_.size() + b_.size();
  return total ? 2.0 * static_cast<double>(matches) / static_cast<double>(total) : 1.0;
}

// Each gap between the end of one block and the start of the next becomes one operation, and the
// closing sentinel brings out the gap at the tail. "abcd" to "bcde" gives remove a[0, 1), equal
// a[1, 4) with b[0, 3), then insert b[3, 4).
std::vector<EditOp> SequenceMatcher::opcodes() const {
  std::vector<EditOp> ops;
  std::size_t i = 0, j = 0;
  for (const auto& m : blocks_) {
    if (i < m.a && j < m.b) ops.push_back({EditTag::replace, i, m.a, j, m.b});
    else if (i < m.a) ops.push_back({EditTag::remove, i, m.a, j, m.b});
    else if (j < m.b) ops.push_back({EditTag::insert, i, m.a, j, m.b});
    i = m.a + m.size;
    j = m.b + m.size;
    if (m.size) ops.push_back({EditTag::equal, m.a, i, m.b, j});
  }
  return ops;
}

double char_ratio(std::string_view a, std::string_view b, bool autojunk) {
  return SequenceMatcher(to_u32(a), to_u32(b), autojunk).ratio();
}

}  // namespace kivo
