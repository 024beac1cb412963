// The transcript watcher, on a fake home with Claude Code transcripts and a clock that
// moves only when the watcher waits.
#include "learning/canh_claude_code.hpp"

#include <gtest/gtest.h>

#include "tests/learning/fixture.hpp"

namespace kivo::hoc {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using Pairs = std::vector<CapSua>;
using json::Json;
using test::record;

// The two texts differ in one word, so a match teaches exactly the pair "phai" => "file".
const std::string sent = "sửa lỗi trong phai config";
const std::string edited = "sửa lỗi trong file config";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class TranscriptWatch : public test::LearningTest {
 protected:
  // The base set-up must run first, since projects() is built from the home folder it makes.
  // Taking t_dan here, before a test writes its transcript, makes that file count as newer than
  // the delivery.
  void SetUp() override {
    LearningTest::SetUp();
    t_dan = now_seconds();
    transcript = projects() / "-home-user-work" / "session.jsonl";
  }
  // Watches for `minutes`; true when something was learned.
  bool watch(double minutes = 0.1) {
    // The default of 0.1 minutes is 6 s of fake time, enough for a few looks at 2 s each.
    canh_claude_code(sent, t_dan, [this](const Pairs& p) { learned.push_back(p); }, minutes, clock);
    return !learned.empty();
  }

  double t_dan = 0;
  fs::path transcript;
  test::FakeClock clock;
  std::vector<Pairs> learned;
};

TEST_F(TranscriptWatch, LearnsFromTheMessageTheUserSent) {
  write(transcript, record("assistant", "Chào anh") + "{\"type\":\"summary\"}\n");
  // The user sends his edited text while the watch runs.
  clock.on_wait = [this](auto elapsed) {
    // Waits are 2 s long, so 4 s is reached in the second one. The record is there for the next
    // look, which ends the watch with two waits counted.
    if (elapsed == 4s) append(transcript, record("user", edited, "u1"));
  };
  EXPECT_TRUE(watch(5));
  EXPECT_EQ(learned, (std::vector<Pairs>{{{"phai", "file"}}}));
  EXPECT_EQ(read(sua_tu()), "phai => file\r\n");
  EXPECT_EQ(clock.waits, 2) << "the match ends the watch";
}

TEST_F(TranscriptWatch, WatchesTheWholeTimeWithoutAMatch) {
  EXPECT_FALSE(watch(5));  // no transcript folder at all
  // 5 minutes are 300 s, and 300 / 2 s per wait gives 150.
  EXPECT_EQ(clock.waits, 150);
}

TEST_F(TranscriptWatch, FilesOlderThanTheDeliveryAreNeverRead) {
  write(transcript, record("user", edited, "u1"));
  // Must follow the write, which would set the time to now again.
  set_mtime(transcript, t_dan - 5);
  EXPECT_FALSE(watch());
}

TEST_F(TranscriptWatch, ALineWrittenInTwoPiecesIsReadWhole) {
  const std::string line = record("user", edited, "u1");
  // The first 30 bytes have no line break, so the watcher has to keep the piece until the rest
  // arrives after one wait.
  write(transcript, record("assistant", "ok") + line.substr(0, 30));
  clock.on_wait = [&](auto elapsed) {
    if (elapsed == 2s) append(transcript, line.substr(30));
  };
  EXPECT_TRUE(watch());
}

TEST_F(TranscriptWatch, TheUnchangedPassageEndsTheWatchWithoutLearning) {
  // u1 holds the sent words unchanged inside a longer message. It stands before u2, which would
  // teach the pair if the watch read on.
  write(transcript, record("user", "ờ " + sent + " nhé", "u1") + record("user", edited, "u2"));
  EXPECT_FALSE(watch(5));
  EXPECT_EQ(clock.waits, 0);
  EXPECT_FALSE(fs::exists(sua_tu()));
}

TEST_F(TranscriptWatch, OnlyTheUsersOwnTextCounts) {
  // A tool result also comes in a record of type "user"; only its block type tells it from typed
  // text.
  const Json tool_result = Json::array(
      {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", edited}}});
  write(transcript, record("assistant", edited) + record("user", tool_result, "u1") +
                        record("system", edited));
  EXPECT_FALSE(watch());
}

TEST_F(TranscriptWatch, AFirstReadStartsFourHundredThousandBytesBeforeTheEnd) {
  std::string filler;
  while (filler.size() < DOC_LUI_BAN_GHI) filler += record("assistant", std::string(900, 'x'));
  // The filler alone is at least as long as the part read back, so the u1 record lies wholly
  // before the cut.
  write(transcript, record("user", edited, "u1") + filler);
  EXPECT_FALSE(watch());
  // The same file, once more than the cut is new to this watch, is read from there on.
  learned.clear();
  // Both versions have the same length, so learning here also needs the second watch to start
  // without the first one's read position.
  write(transcript, filler + record("user", edited, "u2"));
  EXPECT_TRUE(watch());
}

TEST_F(TranscriptWatch, BadTranscriptsAreSkipped) {
  const Json blocks = Json::array({{{"type", "image"}, {"source", "x"}},
                                   {{"type", "text"}, {"text", ""}},
                                   {{"type", "text"}, {"text", edited}}});
  struct Case {
    const char* what;
    std::string bytes;
    bool learns;
  };
  // The 3,000,000-byte line is longer than the first read, which starts inside it; the
  // 300,000-byte message fits and is parsed whole.
  const Case cases[] = {
      {"broken lines", "{\"type\":\"user\", broken\n{]\n\"type\": \"user\"\n" + record("user", edited), true},
      {"a huge line cut by the first read",
       record("user", std::string(3'000'000, 'a')) + record("user", edited), true},
      {"a long message", record("user", repeat("a ", 150'000)) + record("user", edited), true},
      {"text blocks", record("user", blocks), true},
      {"an unexpected shape ends the watch",
       "{\"type\":\"user\",\"message\":\"just a string\"}\n" + record("user", edited), false},
  };
  for (const auto& c : cases) {
    // watch() reports whether this list is non-empty, so a pair left from the case before would
    // pass for a new one. sua-tu.txt stays, and a pair it already holds is still reported.
    learned.clear();
    fs::remove_all(projects());
    write(transcript, c.bytes);
    // A file that does not decode is tried again in each pass and stops nothing else.
    write(projects() / "other" / "bad.jsonl", "\xc3\x28" + record("user", edited));
    // bad.jsonl holds the edited text too, so the last case also fails if that file teaches
    // anything.
    EXPECT_EQ(watch(), c.learns) << c.what;
  }
}

}  // namespace
}  // namespace kivo::hoc
