// Learning from the user's edits: the replaced groups, the mishearing filter, locating the
// delivered passage, writing the files, and the field watcher's timing.
#include "learning/hoc_tu_sua.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/files.hpp"
#include "learning/hoc_tu_ai.hpp"
#include "platform/fake/focused_field.hpp"
#include "tests/learning/fixture.hpp"

namespace kivo::hoc {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using Pairs = std::vector<CapSua>;
using test::LearningTest;

TEST(TimCapSua, ReplacedGroupsOfAtMostFourWords) {
  struct Case {
    const char* cu;
    const char* moi;
    Pairs want;
  };
  const Case cases[] = {
      {"anh mở cờ lốt cốt lên", "anh mở Claude Code lên", {{"cờ lốt cốt", "Claude Code"}}},
      // End punctuation and quotes are no part of either side.
      {"mở (gít hấp), nhé", "mở GitHub, nhé", {{"gít hấp", "GitHub"}}},
      {"một hai ba bốn năm sáu bảy", "một A B C D E bảy", {}},  // five words replaced by five
      {"a b c d e x", "P Q R S x", {}},                   // five on one side
      {"chat gpt ơi", "Chat GPT ơi", {}},                  // only the case differs
      {"xin chào bạn", "xin bạn", {}},                     // a deletion
      {"xin bạn", "xin chào bạn", {}},                     // an insertion
      {"hôm nai đi hộp", "hôm nay đi họp", {{"nai", "nay"}, {"hộp", "họp"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tim_cap_sua(c.cu, c.moi), c.want) << c.cu << " -> " << c.moi;
}

class Learning : public LearningTest {};

TEST_F(Learning, MishearingFilter) {
  write(tu_khoa(), "# mine\r\nbạn\r\n");
  struct Case {
    const char* sai;
    const char* dung;
    bool want;
  };
  const Case cases[] = {
      {"cờ lốt cốt", "Claude Code", true},  // English-looking right side, three wrong words
      {"hộp", "họp", false},                // one Vietnamese word for another
      {"nai", "nay", true},                 // no diacritics: English-looking, similar
      {"bàn", "bạn", true},                 // a keyword, even with diacritics
      {"hom nai", "hôm nay", true},         // Vietnamese, two words, similar
      {"đi chợ sớm", "về nhà muộn", false},  // Vietnamese, not similar
      {"một hai ba bốn", "xyz", false},      // four words, dissimilar English
      {"", "x", false},
      {"GitHub", "github", false},  // equal but for case
  };
  for (const auto& c : cases) EXPECT_EQ(nen_hoc(c.sai, c.dung), c.want) << c.sai << " -> " << c.dung;
}

TEST_F(Learning, LocatesTheDeliveredPassage) {
  struct Case {
    const char* da_dan;
    const char* van_ban;
    std::optional<Pairs> want;
  };
  const Case cases[] = {
      {"anh mở cờ lốt cốt lên giúp em nhé", "anh mở Claude Code lên giúp em nhé",
       Pairs{{"cờ lốt cốt", "Claude Code"}}},
      {"chiều nay đi hộp nhé", "chiều nay đi họp nhé", Pairs{}},
      // Only two of the five delivered words match: not found.
      {"mở cờ lốt cốt lên", "mở Claude Code lên", std::nullopt},
      {"một hai ba bốn", "năm sáu bảy tám", std::nullopt},
      // The delivered words spread over far more than twice their number plus ten.
      {"alpha beta gamma delta",
       "alpha x x x x x x x x x x x x x x x x x x x x beta gamma delta", std::nullopt},
      {"", "anything", std::nullopt},
      // The passage widened by three words, inside a longer text.
      {"gửi phai cho anh", "Chào. Em sẽ gửi file cho anh ngay bây giờ nhé, cảm ơn",
       Pairs{{"phai", "file"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(hoc_tu_doan(c.da_dan, c.van_ban), c.want) << c.van_ban;
}

TEST_F(Learning, WritesPairsAndKeywords) {
  write(tu_khoa(), "GitHub");  // no final line break
  auto learned = hoc_tu_doan("anh mở cờ lốt cốt lên giúp em nhé", "anh mở Claude Code lên giúp em nhé");
  ASSERT_EQ(learned, (Pairs{{"cờ lốt cốt", "Claude Code"}}));
  EXPECT_EQ(read(sua_tu()), "cờ lốt cốt => Claude Code\r\n");
  EXPECT_EQ(read(tu_khoa()), "GitHub\r\nClaude Code\r\n");

  EXPECT_EQ(hoc_tu_doan("hôm nai trời đẹp", "hôm nay trời đẹp"), (Pairs{{"nai", "nay"}}));
  EXPECT_EQ(read(sua_tu()), "cờ lốt cốt => Claude Code\r\nnai => nay\r\n");
  EXPECT_EQ(read(tu_khoa()), "GitHub\r\nClaude Code\r\nnay\r\n");
}

TEST_F(Learning, ReplacesPairsWithTheSameWrongSide) {
  write(sua_tu(),
        "# mine\n"
        "X Y => old\n"
        "\n"
        "  # x y => commented\n"
        "open ai => OpenAI\n"
        "no arrow here\r"
        "last => line");  // no final line break
  write(tu_khoa(), "claude code\n");
  luu_cap({{"x y", "right"}, {"Cờ Lốt", "Claude Code"}, {"a", "b/c"}, {"ab", "Claude Code"}});
  EXPECT_EQ(read(sua_tu()),
            "# mine\r\n"
            "\r\n"
            "  # x y => commented\r\n"
            "open ai => OpenAI\r\n"
            "no arrow here\r\n"
            "last => line\r\n"
            "x y => right\r\n"
            "cờ lốt => Claude Code\r\n"
            "a => b/c\r\n"
            "ab => Claude Code\r\n");
  // "Claude Code" is a keyword already regardless of case, "b/c" has a slash.
  EXPECT_EQ(read(tu_khoa()), "claude code\nright\r\n");
}

TEST_F(Learning, NeverWritesPairsThatBreakTheFile) {
  write(sua_tu(), "keep => me\r\n");
  luu_cap({{"a\nb", "x"}, {"x", "y\r\nz => w"}, {"p => q", "r"}, {"  ", "s"}, {"bell\a", "t"},
           {"c", "d  # cut"}, {" #tag", "Tag"}, {"ok", "fine"}, {"hát tag", "#hashtag"}});
  EXPECT_EQ(read(sua_tu()), "keep => me\r\nok => fine\r\nhát tag => #hashtag\r\n");
  // The keyword would be a comment line.
  EXPECT_EQ(read(tu_khoa()), "fine\r\n");
}

TEST_F(Learning, FixLastLearnsWithoutTheFilter) {
  EXPECT_EQ(hoc_tu_sua("chiều nay đi hộp nhé", "chiều nay đi họp nhé"), (Pairs{{"hộp", "họp"}}));
  EXPECT_EQ(read(sua_tu()), "hộp => họp\r\n");
  EXPECT_FALSE(fs::exists(tu_khoa()));
}

TEST_F(Learning, ConcurrentLearnersLoseNoLine) {
  write(sua_tu(), "# start");
  // Five edit learners rewrite the file while five AI-correction learners append to it.
  constexpr int learners = 10, each = 6;
  auto edit_line = [](int t, int i) {
    return "sai " + std::to_string(t) + " " + std::to_string(i) + " => Right" + std::to_string(t);
  };
  auto ai_line = [](int t, int i) {
    return "kờ" + std::to_string(t) + "lốt" + std::to_string(i) + " => Claude" + std::to_string(t) + "x" +
           std::to_string(i);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < learners; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < each; ++i) {
        const std::string n = std::to_string(t), k = std::to_string(i);
        if (t % 2 == 0) {
          luu_cap({{"sai " + n + " " + k, "Right" + n}});
        } else {
          for (int sighting = 0; sighting < 2; ++sighting)
            hoc_tu_ai("anh mở kờ" + n + "lốt" + k + " nhé", "anh mở Claude" + n + "x" + k + " nhé");
        }
      }
    });
  for (auto& th : threads) th.join();
  const std::string text = read(sua_tu());
  auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 1u + learners * each);
  EXPECT_EQ(lines[0], "# start");
  for (int t = 0; t < learners; ++t)
    for (int i = 0; i < each; ++i) {
      const std::string line = t % 2 == 0 ? edit_line(t, i) : ai_line(t, i);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }
  EXPECT_TRUE(text.ends_with("\r\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + learners * each);
  // Each edit learner's right side entered the keywords once.
  EXPECT_EQ(split_lines(read(tu_khoa())).size(), static_cast<std::size_t>(learners / 2));
}

// The field watcher on a fake field and a clock that moves only when it waits.
class FieldWatch : public LearningTest {
 protected:
  // Runs a watch where the field holds `texts[n]` at reading n (from 1; the last one
  // repeats) under one key, unless `moved_at` says from which reading on the focus is
  // elsewhere.
  void watch(const std::string& delivered, std::vector<std::string> texts, int moved_at = 0) {
    field.field = {"field-1", texts[0]};
    field.before_read = [this, texts, moved_at](int n, platform::FocusedField& f) {
      read_at.push_back(clock.elapsed);
      f.text = texts[std::min<std::size_t>(n - 1, texts.size() - 1)];
      if (moved_at && n >= moved_at) f.key = "field-2";
    };
    canh_sua_trong_o(
        delivered, [this](const Pairs& p) { learned.push_back(p); },
        [this] { return std::make_unique<ForwardingReader>(field); }, clock);
  }

  struct ForwardingReader : platform::FocusedFieldReader {
    explicit ForwardingReader(platform::FakeFocusedField& f) : f(f) {}
    platform::FocusedField doc_o_dang_go() override { return f.doc_o_dang_go(); }
    platform::FakeFocusedField& f;
  };

  platform::FakeFocusedField field;
  test::FakeClock clock;
  std::vector<std::chrono::milliseconds> read_at;
  std::vector<Pairs> learned;
};

TEST_F(FieldWatch, LearnsFromTheLastTextBeforeTheFocusMoves) {
  const std::string sent = "sửa lỗi trong phai config";
  watch(sent, {sent, sent, "sửa lỗi trong file config", "sửa lỗi trong file config", "other field"}, 5);
  EXPECT_EQ(learned, (std::vector<Pairs>{{{"phai", "file"}}}));
  EXPECT_EQ(read(sua_tu()), "phai => file\r\n");
  // First look 0.4 s after the paste, then every half second until the focus moved.
  EXPECT_EQ(read_at, (std::vector<std::chrono::milliseconds>{400ms, 900ms, 1400ms, 1900ms, 2400ms}));
}

TEST_F(FieldWatch, AnEmptiedFieldEndsTheWatch) {
  const std::string sent = "sửa lỗi trong phai config";
  watch(sent, {sent, "sửa lỗi trong file config", " \n "});
  EXPECT_EQ(learned, (std::vector<Pairs>{{{"phai", "file"}}}));
  EXPECT_EQ(field.reads, 3);
}

TEST_F(FieldWatch, WatchesForAMinuteAndLearnsNothingWithoutAChange) {
  const std::string sent = "sửa lỗi trong phai config";
  watch(sent, {sent});
  EXPECT_EQ(field.reads, 1 + 120);
  EXPECT_EQ(read_at.back(), 60400ms);
  EXPECT_TRUE(learned.empty());
  EXPECT_FALSE(fs::exists(sua_tu()));
}

TEST_F(FieldWatch, EndsAtOnceWithoutAReadableField) {
  field.field = {"field-1", std::nullopt};
  canh_sua_trong_o("x", [this](const Pairs& p) { learned.push_back(p); },
                   [this] { return std::make_unique<ForwardingReader>(field); }, clock);
  EXPECT_EQ(field.reads, 1);
  // No accessibility service: the watch ends before it reads.
  canh_sua_trong_o("x", [this](const Pairs& p) { learned.push_back(p); },
                   []() -> std::unique_ptr<platform::FocusedFieldReader> {
                     throw platform::AccessibilityUnavailable("no bus");
                   },
                   clock);
  EXPECT_EQ(field.reads, 1);
  EXPECT_TRUE(learned.empty());
}

}  // namespace
}  // namespace kivo::hoc
