#include "common/text.hpp"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(Text, BoDauFoldsVietnamese) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"Đường đi", "duong di"},
      {"Tiếng Việt", "tieng viet"},
      {"DỊCH SANG TIẾNG ANH", "dich sang tieng anh"},
      {"e\xCC\x81", "e"},  // already decomposed
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bo_dau(c.in), c.out) << c.in;
}

TEST(Text, NormalisationRoundTrip) {
  const std::string composed = "Xin chào bạn";
  const std::string decomposed = nfd(composed);
  EXPECT_NE(decomposed, composed);
  EXPECT_EQ(nfc(decomposed), composed);
}

TEST(Text, WordCharsExcludeCombiningMarks) {
  EXPECT_TRUE(is_word_char(U'ừ'));
  EXPECT_TRUE(is_word_char(U'7'));
  EXPECT_TRUE(is_word_char(U'_'));
  EXPECT_TRUE(is_word_char(U'²'));  // \p{N} includes No
  EXPECT_FALSE(is_word_char(U'\u0301'));
  EXPECT_FALSE(is_word_char(U'-'));
  EXPECT_EQ(general_category(U'\u0301'), "Mn");
}

TEST(Text, SimpleCaseFoldingKeepsLength) {
  EXPECT_EQ(fold_case("ĐƯỜNG Straße"), "đường straße");  // ß stays: simple folding
  EXPECT_EQ(to_upper("straße"), "STRASSE");
}

TEST(Text, InvalidBytesNeverThrow) {
  const std::string bad = "a\xFF" "b\xC3";
  EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_EQ(drop_invalid_utf8(bad), "ab");
  EXPECT_EQ(to_u32(bad), std::u32string(U"a\uFFFDb\uFFFD"));
  EXPECT_EQ(length_cp("bạn"), 3u);
  EXPECT_NO_THROW(bo_dau(bad));
}

TEST(Text, TrimUnicodeSpace) {
  EXPECT_EQ(trim("\u00A0 \t key \r\n"), "key");
  EXPECT_EQ(trim_left("  a "), "a ");
  EXPECT_EQ(trim_right("  a "), "  a");
  EXPECT_EQ(trim("   "), "");
}

TEST(Text, CountWordsByUnicodeSpace) {
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words(" \t\n"), 0u);
  EXPECT_EQ(count_words("xin"), 1u);
  EXPECT_EQ(count_words("  xin\u00A0chào\t thế giới. "), 4u);
}

}  // namespace
}  // namespace kivo
