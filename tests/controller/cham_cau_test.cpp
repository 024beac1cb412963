#include "controller/ki_vo.hpp"

#include "common/text.hpp"
#include "storage/tu_dien.hpp"

#include <gtest/gtest.h>

namespace kivo::ki_vo {
namespace {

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
      {"en", "ßtraße", "SStraße."},  // the first letter is upper-cased in full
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
