#include "shaping/tu_dem.hpp"

#include "common/text.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kivo::tu_dem {
namespace {

struct Case {
  const char* lang;  // nullptr: no language
  std::string in;
  std::string out;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto lang = c.lang ? std::optional<std::string_view>(c.lang) : std::nullopt;
    EXPECT_EQ(bo_tu_dem(c.in, lang), c.out) << "[" << (c.lang ? c.lang : "-") << "] " << c.in;
  }
}

TEST(BoTuDem, English) {
  run({
      {"en", "Um, I think so", "I think so"},
      {"en", "um hello", "Hello"},
      {"en", "Bye. Um see you", "Bye. See you"},
      {"en", "bye. um see you", "bye. see you"},
      {"en", "um um hello", "Hello"},
      {"en", "I went there um.", "I went there."},
      {"en", "I think, um, we go", "I think we go"},
      {"en", "Yes, um so", "Yes, so"},
      {"en", "I um think", "I think"},
      {"en", "I um, think", "I think"},
      {"en", "Well hmm. Mm, erm, uhm ok", "Well. Ok"},
      {"en", "um", ""},
      {"en", "  um  ", ""},
      {"en", "UMM yes", "Yes"},
      // Whole words only, and only standing on white space, commas, sentence ends or the
      // ends of the text.
      {"en", "umbrella", "umbrella"},
      {"en", "I like it", "I like it"},
      {"en", "hmm-ish", "hmm-ish"},
      {"en", "x-um y", "x-um y"},
      {"en", "say \"um\" now", "say \"um\" now"},
      {"en", "um_x um2", "um_x um2"},
  });
}

TEST(BoTuDem, Vietnamese) {
  run({
      {"vi", "À, mai em gửi", "Mai em gửi"},
      {"vi", "Đi à?", "Đi à?"},
      {"vi", "À.", "À."},
      {"vi", "Ừ.", "Ừ."},
      {"vi", "Ừ, được", "Ừ, được"},
      {"vi", "Được, ừ, mai nhé", "Được mai nhé"},
      {"vi", "ờ thì mình đi", "Thì mình đi"},
      {"vi", "Mình ờờ đi ơ nhé", "Mình đi nhé"},
      {"vi", "hừm, ừa để xem", "Để xem"},
      {"vi", "Anh ừ nói", "Anh ừ nói"},
      // A filler between a sentence end and a comma, written with a capital.
      {"vi", "Xong rồi. Ừm, mai gửi nhé.", "Xong rồi. Mai gửi nhé."},
      {"vi", "Xong rồi. À, mai gửi nhé", "Xong rồi. Mai gửi nhé"},
      {"vi", "Xong rồi. ừm mai gửi", "Xong rồi. mai gửi"},
  });
}

TEST(BoTuDem, FillersAroundSentenceEndsAndCapitals) {
  run({
      // A capitalised filler after a sentence end leaves a capital mark; a second filler
      // behind that mark goes as well, as it does at the start of the text.
      {"en", "Bye. Um um see you", "Bye. See you"},
      {"en", "Bye. Um uh, see you", "Bye. See you"},
      {"vi", "Xong. Ừm à, mai gửi", "Xong. Mai gửi"},
      // A sentence that was only a filler goes with its closing marks.
      {"en", "Um. Hello", "Hello"},
      {"en", "Um um. Hello", "Hello"},
      {"en", "I said no. Um. Then I left.", "I said no. Then I left."},
      {"en", "Bye. Hmm?", "Bye."},
      {"en", "Bye. um! then", "Bye. then"},
      {"en", "um.", ""},
      {"vi", "ờ... thì mình đi", "Thì mình đi"},
      // A filler ending a longer sentence keeps the sentence's mark.
      {"en", "Well um... I think", "Well... I think"},
      // Gated words are no fillers there: the lone "À." stays.
      {"vi", "À. Ừm. Được", "À. Được"},
      // Sentences of fillers joined by commas go whole: the second filler is judged by
      // what the first left before it.
      {"en", "Um, um.", ""},
      {"en", "Um, uh!", ""},
      {"en", "Bye. Uh, um. Next", "Bye. Next"},
      {"vi", "Xong. Ừm, ờ. Mai gửi", "Xong. Mai gửi"},
      // Commas behind a removed first word are strays, after a sentence end as at the start.
      {"en", "Um,, see", "See"},
      {"en", "Bye. Um,, see", "Bye. See"},
      {"en", "Bye. Um, , see", "Bye. See"},
      // A capital is the letter's title-case form, never two capitals.
      {"en", "um ßo", "Sso"},
      {"en", "um ﬁx it", "Fix it"},
  });
}

TEST(BoTuDem, DecomposedVietnamese) {
  // Tone marks of decomposed text are combining marks; matching composes first.
  EXPECT_EQ(bo_tu_dem(nfd("ờ thì mình đi"), "vi"), "Thì mình đi");
  EXPECT_EQ(bo_tu_dem(nfd("Được, ừ, mai nhé"), "vi"), "Được mai nhé");
  // Nothing removed: the input comes back as it was, still decomposed.
  const std::string untouched = nfd("Tiếng Việt  ,  có dấu");
  EXPECT_EQ(bo_tu_dem(untouched, "vi"), untouched);
}

TEST(BoTuDem, ScriptsWithoutSpaces) {
  run({
      {"ja", "えーと、明日行きます", "明日行きます"},
      {"ja", "あの人", "あの人"},
      {"ja", "あのー、明日、えーっと、行きます", "明日、行きます"},
      {"ja", "うーんん、そう", "そう"},
      {"ja", "えーと明日", "えーと明日"},
      {"zh", "嗯，我觉得可以", "我觉得可以"},
      {"zh", "嗯嗯, 我觉得。呃，可以", "我觉得。可以"},
      {"zh", "嗯我觉得", "嗯我觉得"},
      {"zh", "那个，我觉得", "那个，我觉得"},
  });
}

TEST(BoTuDem, LanguageKeyAndFallback) {
  run({
      {"EN", "hmm ok", "Ok"},
      {"nl", "hmm ok", "hmm ok"},  // the fallback has no hm
      {"nl", "um ok", "Ok"},
      {"yue", "uh ok", "Ok"},
      {nullptr, "erm ok", "Ok"},
      {"", "um ok", "Ok"},
      {"fr", "Bah, euh, on y va", "On y va"},
      {"de", "Ähm ja", "Ja"},
      {"pt", "éé sim, é", "Sim, é"},
      {"ko", "음 어, 네", "네"},
      {"ru", "Ээ да", "Да"},
      {"es", "Mmm, este sí", "Este sí"},
      {"it", "Eh, ehm sì", "Sì"},
  });
}

TEST(BoTuDem, CleanUpRunsOnlyAfterARemoval) {
  run({
      {"en", "Um, so , this is it ,, right .", "So, this is it, right."},
      {"en", "so , it is ,, fine .", "so , it is ,, fine ."},
      {"en", "a\tum\t\tb", "a b"},
      {"en", "Well, um. Right", "Well. Right"},
      {"en", "", ""},
  });
}

TEST(BoTuDem, BrokenInputNeverCrashes) {
  const std::string out = bo_tu_dem("\xff um hello \xc3", "en");
  EXPECT_TRUE(is_valid_utf8(out));
  EXPECT_EQ(out, "\xEF\xBF\xBD hello \xEF\xBF\xBD");
  // Nothing removed: bytes back as they came.
  EXPECT_EQ(bo_tu_dem("\xff hello", "en"), "\xff hello");
  // A NUL of the input is no capital mark and never reaches the result, whether or not a
  // filler goes.
  EXPECT_EQ(bo_tu_dem(std::string("um a\0b", 7), "en"), "Ab");
  EXPECT_EQ(bo_tu_dem(std::string("a\0b", 3), "en"), "ab");
  EXPECT_EQ(bo_tu_dem(std::string("\0", 1), "en"), "");
}

TEST(BoTuDem, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&results, i] { results[i] = bo_tu_dem("Được, ừ, mai nhé", "vi"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "Được mai nhé");
}

}  // namespace
}  // namespace kivo::tu_dem
