#include "controller/ki_vo.hpp"

#include "common/text.hpp"
#include "storage/tu_dien.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kivo::ki_vo {
namespace {

TEST(ChuanBia, NormalisesPunctuationAndCase) {
  EXPECT_EQ(_chuan_bia("Thank you!!"), "thank you");
  EXPECT_EQ(_chuan_bia("merci d'avoir regardé"), "merci d avoir regardé");
  EXPECT_EQ(_chuan_bia("  __like_and__subscribe  "), "like and subscribe");
  EXPECT_EQ(_chuan_bia(std::nullopt), "");
  EXPECT_EQ(CUM_BIA.size(), 19u);
  EXPECT_EQ(CAU_BIA_CHUAN().at("fr").count("merci d avoir regardé"), 1u);
}

TEST(LaCauBia, Table) {
  using O = std::optional<double>;
  using L = std::optional<std::string_view>;
  struct Case { const char* text; L lang; O no_speech; O rms; bool invented; } cases[] = {
      {"Thank you.", "en", 0.2, 0.05, false},
      {"Thank you.", "en", 0.35, 0.05, true},
      {"Thank you.", "en", std::nullopt, std::nullopt, true},
      {"Thank you.", "en", std::nullopt, 0.005, true},   // quiet audio
      {"Thank you.", "en", 0.3, std::nullopt, false},    // not above 0.3
      {"Thank you for the update", "en", std::nullopt, std::nullopt, false},
      {"Subtitles by the community", "en", 0.0, 0.5, true},  // a credit fragment, whatever else
      {"Please subscribe to our newsletter", "en", std::nullopt, std::nullopt, false},
      {"cảm ơn các bạn đã theo dõi", "en", std::nullopt, std::nullopt, false},
      {"cảm ơn các bạn đã theo dõi", std::nullopt, std::nullopt, std::nullopt, true},
      {"Cảm ơn các bạn đã theo dõi!", "vi", std::nullopt, std::nullopt, true},
      {"đăng ký kênh", "vi", std::nullopt, std::nullopt, true},
      {"Merci d'avoir regardé.", "nl", std::nullopt, std::nullopt, false},  // no set for nl
      {"thanks", "nl", std::nullopt, std::nullopt, true},                   // "*" applies
      {"Vietsub bởi nhóm", "vi", 0.0, 1.0, true},
      {"   ", std::nullopt, std::nullopt, std::nullopt, false},
      {"", std::nullopt, std::nullopt, std::nullopt, false},
      {"\xff\xfe you", "en", std::nullopt, std::nullopt, true},  // broken bytes are not letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(la_cau_bia(c.text, c.lang, c.no_speech, c.rms), c.invented) << c.text;
    // Decomposed text is judged as its composed form.
    EXPECT_EQ(la_cau_bia(nfd(c.text), c.lang, c.no_speech, c.rms), c.invented) << "NFD " << c.text;
  }
}

TEST(BoLap, Table) {
  const std::string nine = "mot hai ba bon nam sau bay tam chin";
  struct Case { std::string in, out; } cases[] = {
      {"ok ok ok ok", "ok"},
      {"ok ok ok", "ok ok ok"},
      {"a b a b a b", "a b"},
      {"a b a b", "a b a b"},
      {"Hello. hello, HELLO! hello", "Hello."},
      {nine + " " + nine + " " + nine, nine + " " + nine + " " + nine},
      {"one  two\nthree", "one two three"},
      {"  ", ""},
      {"x y z y z y z w w w w", "x y z w"},
      // Longer groups go first: the three-word loop collapses before its words are
      // counted singly.
      {"to to ta to to ta to to ta", "to to ta"},
      {"ờ ờ ờ ờ mình đi", "ờ mình đi"},
      {"\xff ok ok ok ok", "\xEF\xBF\xBD ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(bo_lap(c.in), c.out) << c.in;
}

// Ten seconds of loud audio with chosen frames silenced.
std::vector<float> audio_with_quiet(std::size_t frames, std::vector<std::pair<std::size_t, std::size_t>> quiet) {
  std::vector<float> a(frames * 480);
  for (std::size_t s = 0; s < a.size(); ++s) a[s] = (s % 2 ? 0.3f : -0.3f);
  for (auto [from, to] : quiet)
    for (std::size_t s = from * 480; s < (to + 1) * 480; ++s) a[s] = 0.0f;
  return a;
}

TEST(TimChoNgat, Table) {
  using Q = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case { const char* name; std::size_t frames; Q quiet; std::optional<std::size_t> cut; } cases[] = {
      {"run 170-189", 333, {{170, 189}}, 86400},
      {"run starting at frame 90", 333, {{90, 109}}, std::nullopt},
      {"run starting at frame 100", 333, {{100, 114}}, (100 + 115) / 2 * 480},
      {"14 frames", 333, {{170, 183}}, std::nullopt},
      {"15 frames", 333, {{170, 184}}, (170 + 185) / 2 * 480},
      {"later run wins", 333, {{120, 140}, {200, 230}}, (200 + 231) / 2 * 480},
      {"reaching the end counts to n-4", 333, {{310, 332}}, (310 + 330) / 2 * 480},
      {"all loud", 333, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = audio_with_quiet(c.frames, c.quiet);
    EXPECT_EQ(tim_cho_ngat(a), c.cut) << c.name;
  }
  EXPECT_EQ(tim_cho_ngat(std::vector<float>(4799, 0.0f)), std::nullopt);
  // Samples that are not numbers are loud frames, not a reason to fail.
  auto broken = audio_with_quiet(333, {{170, 189}});
  for (std::size_t s = 0; s < 480 * 50; s += 7) broken[s] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(tim_cho_ngat(broken), 86400u);
  // A run that qualifies only for a shorter pause or an earlier start.
  const auto a = audio_with_quiet(333, {{60, 69}});
  EXPECT_EQ(tim_cho_ngat(a, 3.0, 0.3), std::nullopt);
  EXPECT_EQ(tim_cho_ngat(a, 1.0, 0.3), (60 + 70) / 2 * 480);
}

TEST(TimChoNgat, ThresholdFollowsTheLoudFrames) {
  // Quiet parts at 0.02 count as pauses in speech at 0.3 (threshold 0.045) but not in
  // speech at 0.1 (threshold 0.015).
  for (float loud : {0.3f, 0.1f}) {
    std::vector<float> a(333 * 480, loud);
    for (std::size_t s = 170 * 480; s < 190 * 480; ++s) a[s] = 0.02f;
    const auto cut = tim_cho_ngat(a);
    if (loud > 0.2f) EXPECT_EQ(cut, 86400u);
    else EXPECT_EQ(cut, std::nullopt);
  }
}

TEST(TimChoNgat, PercentileInterpolatesBetweenRanks) {
  // 333 frames: 20 quiet, 279 at 0.1 and 34 at 0.5, so the sorted ranks 298 and 299 are
  // 0.1 and 0.5 and the 90th percentile (rank 298.8) is 0.42: threshold 0.063. The lower
  // rank would give 0.015, the nearest 0.075.
  for (const auto& [level, cut] : {std::pair<float, std::optional<std::size_t>>{0.05f, 86400},
                                   {0.07f, std::nullopt}}) {
    std::vector<float> a(333 * 480);
    for (std::size_t s = 0; s < a.size(); ++s) {
      const std::size_t f = s / 480;
      const float v = f < 34 ? 0.5f : f >= 170 && f < 190 ? level : 0.1f;
      a[s] = s % 2 ? v : -v;
    }
    EXPECT_EQ(tim_cho_ngat(a), cut) << level;
  }
}

TEST(ChamCauCoBan, Table) {
  struct Case { std::optional<std::string_view> lang; std::string in; std::string out; } cases[] = {
      {std::nullopt, "ok", "Ok."},
      {"vi", "đi đâu vậy?", "Đi đâu vậy?"},
      {"vi", "xem này:", "Xem này:"},
      {"en", "um", ""},
      {"en", "", ""},
      {"vi", " \n ", ""},
      {"vi", "dòng một\r\ndòng hai\n", "Dòng một dòng hai."},
      {std::nullopt, "  ờ  thì\n\nmình\u00a0đi  ", "Thì mình đi."},
      {"vi", "Xong rồi. ừm, mai gửi nhé", "Xong rồi. mai gửi nhé."},
      {"vi", "xong rồi. Ừm, mai gửi nhé!", "Xong rồi. Mai gửi nhé!"},
      {"vi", "ờ...", ""},  // a filler trailing off is no sentence, not even "..."
      {"en", "um.", ""},
      {"en", "3 apples", "3 apples."},
      {"en", "wait…", "Wait…"},
      // The first letter takes its title-case form: one capital, never two.
      {"en", "ßtraße", "Sstraße."},
      {"en", "ß ok", "Ss ok."},
      {"en", "ﬁx", "Fix."},
      // Full-width stops end a sentence.
      {"zh", "好。", "好。"},
      {"ja", "明日行きます。", "明日行きます。"},
      {"zh", "好！", "好！"},
      {"zh", "真的？", "真的？"},
      // Fillers alone, in sentences joined by commas, leave nothing.
      {"en", "Um, uh!", ""},
      {"en", "Um, um.", ""},
      // No comma stands before the added stop.
      {"en", "ok,", "Ok."},
      {"vi", "được rồi , ", "Được rồi."},
      {"zh", "好，", "好."},
      {"en", ",", ""},
      {"vi", "Em hỏi Claude Code rồi;", "Em hỏi Claude Code rồi."},
      // NULs never reach the sentence, nor keep its first letter small.
      {"en", std::string("a\0b", 3), "Ab."},
      {"en", std::string("\0ok", 3), "Ok."},
      {"en", "um, iPhone ok", "IPhone ok."},
      {"vi", nfd("ờ đi đâu vậy"), "Đi đâu vậy."},  // decomposed input comes out composed
  };
  for (const auto& c : cases) EXPECT_EQ(cham_cau_co_ban(c.in, c.lang), c.out) << c.in;
  EXPECT_EQ(cham_cau_co_ban(nfd("đi đâu"), "vi"), nfd("Đi đâu") + ".");  // nothing removed: left decomposed
}

TEST(ChamCauCoBan, AfterCorrectionPairs) {
  // A pair whose right side is a filler: the filler it writes goes in the next step.
  const std::vector<tu_dien::CapSua> pairs = {{"ừ m", "ừm"}, {"gi pi ti", "GPT"}};
  EXPECT_EQ(cham_cau_co_ban(tu_dien::ap_sua_tu("thì ừ m mình hỏi gi pi ti", pairs), "vi"), "Thì mình hỏi GPT.");
}

TEST(ChamCauCoBan, BrokenBytes) {
  const std::string out = cham_cau_co_ban("\xff ok \xe1\xbb", "vi");
  EXPECT_TRUE(is_valid_utf8(out));
  EXPECT_EQ(out, "\xEF\xBF\xBD ok \xEF\xBF\xBD.");
}

}  // namespace
}  // namespace kivo::ki_vo
