// Learning from the AI editor's corrections: counting, the second sighting, the count file.
#include "learning/hoc_tu_ai.hpp"

#include <gtest/gtest.h>

#include "tests/learning/fixture.hpp"

namespace kivo::hoc {
namespace {

namespace fs = std::filesystem;

class AiLearning : public test::LearningTest {
 protected:
  // A JSON object from "wrong => right" to the number of sightings; the tests compare its bytes,
  // CRLF and indentation included.
  fs::path counts() const { return data() / "goi-y-hoc.json"; }
};

TEST_F(AiLearning, ASecondSightingIsLearnedOnce) {
  const char* raw = "tôi dùng chat gpt hằng ngày";
  hoc_tu_ai(raw, "Tôi dùng ChatGPT hằng ngày.");
  EXPECT_EQ(read(counts()), "{\r\n \"chat gpt => ChatGPT\": 1\r\n}\r\n");
  EXPECT_FALSE(fs::exists(sua_tu()));

  // Without a final line break, the learner has to add one before its own line or the two would
  // run together.
  write(sua_tu(), "# mine");
  hoc_tu_ai(raw, "Tôi dùng ChatGPT hằng ngày.");
  EXPECT_EQ(read(counts()), "{\r\n \"chat gpt => ChatGPT\": 2\r\n}\r\n");
  EXPECT_EQ(read(sua_tu()), "# mine\r\nchat gpt => ChatGPT\r\n");

  // Now a known wrong side: neither counted nor written again.
  hoc_tu_ai(raw, "Tôi dùng ChatGPT hằng ngày.");
  EXPECT_EQ(read(counts()), "{\r\n \"chat gpt => ChatGPT\": 2\r\n}\r\n");
  EXPECT_EQ(read(sua_tu()), "# mine\r\nchat gpt => ChatGPT\r\n");
}

TEST_F(AiLearning, ARepeatWithinOneTakeIsOneSighting) {
  // Counted twice, the pair would reach the two sightings that learning takes from a single
  // dictation.
  hoc_tu_ai("mở chat gpt rồi hỏi chat gpt nhé", "Mở ChatGPT rồi hỏi ChatGPT nhé.");
  EXPECT_EQ(read(counts()), "{\r\n \"chat gpt => ChatGPT\": 1\r\n}\r\n");
  EXPECT_FALSE(fs::exists(sua_tu()));
}

TEST_F(AiLearning, WhatCounts) {
  struct Case {
    const char* tam;
    const char* ai_out;
    const char* key;  // null: nothing counted
  };
  // The wrong side of a key is lowercased while the right side keeps its case: "Chat GPT" gives
  // "chat gpt => ChatGPT".
  const Case cases[] = {
      {"mở chatgpt ra", "Mở ChatGPT. ra", nullptr},   // only case and end punctuation
      {"gặp bàn nhé", "Gặp bạn nhé.", nullptr},       // diacritics, not a keyword
      {"một hai ba bốn xong", "One Two Three Four xong", nullptr},  // four words
      {"dùng (gít) nhé", "dùng (Git) nhé", nullptr},  // brackets stay: not English-looking
      {"dùng gít, nhé", "dùng Git, nhé", "gít => Git"},
      {"chat gpt nhé", "Chatgpt nhé", "chat gpt => Chatgpt"},
      {"Chat GPT nhé", "ChatGPT nhé", "chat gpt => ChatGPT"},
  };
  for (const auto& c : cases) {
    // Counts add up across calls, so entries of an earlier case would break the exact comparison.
    fs::remove(counts());
    hoc_tu_ai(c.tam, c.ai_out);
    // A call that counts nothing still writes the file, as an empty object.
    const std::string want = c.key ? "{\r\n \"" + std::string(c.key) + "\": 1\r\n}\r\n" : "{}\r\n";
    EXPECT_EQ(read(counts()), want) << c.tam;
  }
}

TEST_F(AiLearning, AKeywordCountsEvenWithDiacritics) {
  // WhatCounts has this same sentence pair uncounted; the keyword line is the only difference.
  write(tu_khoa(), "bạn\r\n");
  hoc_tu_ai("gặp bàn nhé", "Gặp bạn nhé.");
  EXPECT_EQ(read(counts()), "{\r\n \"bàn => bạn\": 1\r\n}\r\n");
}

TEST_F(AiLearning, ABrokenCountFileStartsAfresh) {
  // The object is cut off before its closing brace. Had the 1 in it been salvaged, this sighting
  // would be the second and would write sua-tu.txt; instead the count is 1 again.
  write(counts(), "{\"chat gpt => ChatGPT\": 1,");
  hoc_tu_ai("chat gpt nhé", "ChatGPT nhé");
  EXPECT_EQ(read(counts()), "{\r\n \"chat gpt => ChatGPT\": 1\r\n}\r\n");
  EXPECT_FALSE(fs::exists(sua_tu()));
}

}  // namespace
}  // namespace kivo::hoc
