// Ratcliff–Obershelp sequence matching over code points or words: the longest common
// block first, then the same on each side of it. Results (blocks, ratio, edit
// operations, the popularity heuristic) are those of Python's difflib.SequenceMatcher
// without a junk predicate; the tests hold difflib's own answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// a[a .. a+size) equals b[b .. b+size).
struct MatchingBlock {
  std::size_t a = 0;
  std::size_t b = 0;
  std::size_t size = 0;
  bool operator==(const MatchingBlock&) const = default;
};

enum class EditTag { equal, replace, remove, insert };
// "equal", "replace", "delete", "insert".
const char* edit_tag_name(EditTag tag);

// a[a1 .. a2) becomes b[b1 .. b2).
struct EditOp {
  EditTag tag = EditTag::equal;
  std::size_t a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  bool operator==(const EditOp&) const = default;
};

class SequenceMatcher {
 public:
  // Over code points. With `autojunk`, elements of b that occur more than
  // len(b) / 100 + 1 times (when len(b) >= 200) cannot start a match.
  SequenceMatcher(std::u32string_view a, std::u32string_view b, bool autojunk = true);
  // Over words (or any strings compared exactly).
  SequenceMatcher(std::span<const std::string> a, std::span<const std::string> b,
                  bool autojunk = true);

  // The longest matching block inside a[alo, ahi) × b[blo, bhi); of equal ones the one
  // starting earliest in a, then earliest in b. Size 0 when there is none. Ranges are
  // cut to the sequences' lengths.
  MatchingBlock find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                   std::size_t bhi) const;
  // Every block in order, adjacent blocks merged, closed by the sentinel (len a, len b, 0).
  const std::vector<MatchingBlock>& matching_blocks() const { return blocks_; }
  // 2·M / (len a + len b); 1.0 for two empty sequences.
  double ratio() const;
  std::vector<EditOp> opcodes() const;

 private:
  void index_b(bool autojunk);
  void match();

  std::vector<uint32_t> a_, b_;
  // Positions in b of every element that may start a match, grouped by element in
  // increasing order; a_runs_[i] is the group of a_[i] (empty when there is none).
  std::vector<uint32_t> b2j_;
  std::vector<std::pair<uint32_t, uint32_t>> a_runs_;
  std::vector<MatchingBlock> blocks_;
  // Two rows of the longest-match search, kept between calls to avoid reallocating.
  mutable std::vector<uint32_t> rows_;
};

// Similarity of two UTF-8 texts compared as code-point sequences.
double char_ratio(std::string_view a, std::string_view b, bool autojunk = true);

}  // namespace kivo
