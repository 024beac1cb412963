// Learning from assistant replies, with a stand-in `claude` on the search path that
// records what it was given and prints a scripted answer.
#include "learning/hoc_tu_tra_loi.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "common/time.hpp"
#include "tests/learning/fixture.hpp"
#include "tests/support/environment.hpp"

namespace kivo::hoc_tu_tra_loi {
namespace {

namespace fs = std::filesystem;

using json::Json;
using test::record;
using ::testing::HasSubstr;
using ::testing::Not;

// `text` is `shape` with a digit wherever the shape has a "d".
bool shaped(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  return true;
}

TEST(KhoaLo, MasksTheFourShapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"key sk-abcDEF123_-xyz done", "key [khoá] done"},
      {"sk-proj-abcdefghijkl", "[khoá]"},
      {"sk-short", "sk-short"},  // too short to be a key
      {"token ghp_abcdefghijklmnopqrstUVWX1234.", "token [khoá]."},
      {"ghp_abc", "ghp_abc"},
      {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
       "[khoá]"},
      {"AKIAIOSFODNN7EXAMPLE and AKIAshort", "[khoá] and AKIAshort"},
      {"AKIAIOSFODNN7EXAMPLEXYZ", "[khoá]XYZ"},  // the id is exactly sixteen long
      {"không có gì bí mật ở đây", "không có gì bí mật ở đây"},
  };
  for (const auto& c : cases) EXPECT_EQ(che_khoa(c.in), c.out) << c.in;
}

TEST(DocTraLoi, TheArrayAnywhereInTheOutput) {
  EXPECT_EQ(doc_tra_loi("Here:\n[{\"id\": 0, \"sai\": \"a\"}, 3, \"x\"]\nthat is all").size(), 1u);
  EXPECT_TRUE(doc_tra_loi("").empty());
  EXPECT_TRUE(doc_tra_loi("no array here").empty());
  EXPECT_TRUE(doc_tra_loi("[not json]").empty());
  EXPECT_TRUE(doc_tra_loi("] backwards [").empty());
}

// What follows the test's own folder on the path: the system's tools.
#ifdef _WIN32
constexpr const char* kSystemPath = "";
#else
constexpr const char* kSystemPath = ":/usr/bin:/bin";
#endif

// The stand-in's file name.
#ifdef _WIN32
constexpr const char* kClaude = "claude.exe";
#else
constexpr const char* kClaude = "claude";
#endif

class ReplyLearning : public test::LearningTest {
 protected:
  void SetUp() override {
    LearningTest::SetUp();
    bin = root / "bin";
    path_before = getenv("PATH");
    // Only the stand-in and the system's tools: a real `claude` must never be reached.
    test::set_env("PATH", (bin.string() + kSystemPath).c_str());
    recording_stand_in();
    transcript = projects() / "-home-user-work" / "a.jsonl";
  }
  void TearDown() override {
    test::set_env("PATH", path_before.c_str());
    LearningTest::TearDown();
  }
  // A `claude` that records its working folder, arguments and input beside itself and
  // answers with the file "answer".
  void recording_stand_in() {
#ifdef _WIN32
    fs::create_directories(bin);
    fs::copy_file(KIVO_CLAUDE_STAND_IN, bin / "claude.exe", fs::copy_options::overwrite_existing);
#else
    stand_in("#!/bin/sh\n"
             "here=$(dirname \"$0\")\n"
             "n=$(ls \"$here\" | grep -c '^input-')\n"
             "pwd > \"$here/cwd\"\n"
             "echo \"$@\" > \"$here/args\"\n"
             "cat > \"$here/input-$n\"\n"
             "cat \"$here/answer\"\n");
#endif
  }
  // A `claude` that answers `out` whatever it is asked.
  void answering_stand_in(const std::string& out) {
#ifdef _WIN32
    recording_stand_in();
    answer(out);
#else
    stand_in("#!/bin/sh\ncat > /dev/null\nprintf '%s' '" + out + "'\n");
#endif
  }
  // A `claude` that never answers.
  void hanging_stand_in() {
#ifdef _WIN32
    recording_stand_in();
    write(bin / "hang", "");
#else
    stand_in("#!/bin/sh\nexec sleep 60\n");
#endif
  }
  void stand_in(const std::string& script) {
    write(bin / "claude", script);
    fs::permissions(bin / "claude", fs::perms::owner_all);
  }
  void answer(const std::string& text) { write(bin / "answer", text); }
  int calls() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(bin)) n += e.path().filename().string().starts_with("input-");
    return n;
  }
  std::string input(int n) const { return read(bin / ("input-" + std::to_string(n))); }
  void dictated(const std::string& text) {
    append(data() / "lich-su.jsonl", json::dump(Json{{"luc", "2025-01-31T14:05:00"}, {"tho", "x"}, {"cuoi", text}}) + "\r\n");
  }
  // A prompt, the assistant's reply and the user's next message.
  void exchange(const std::string& uuid, const std::string& prompt, const std::string& reply,
                const std::string& next = "") {
    append(transcript, record("user", prompt, uuid) + record("assistant", Json::array({{{"type", "text"}, {"text", reply}}, {{"type", "tool_use"}, {"name", "Bash"}}})) +
                           record("user", Json::array({{{"type", "tool_result"}, {"content", "output"}}}), uuid + "-tool"));
    if (!next.empty()) append(transcript, record("user", next, uuid + "-next"));
  }
  Json state() const { return json::read_file(data() / "hoc-tra-loi.json"); }

  fs::path bin, transcript;
  std::string path_before;
};

TEST_F(ReplyLearning, OnlyDictatedPromptsAreSentAndTheInputIsExact) {
  dictated("Mở cờ lốt cốt lên   giúp em");
  exchange("p1", "mở cờ lốt cốt lên giúp em", "Đã mở Claude Code. Khoá sk-abcdefghijklmnop123 đây", "ý anh là Claude Code AKIAIOSFODNN7EXAMPLE");
  exchange("p2", "câu này anh gõ bằng tay thôi", "Vâng");
  answer("[]");

  auto [so, hoc] = chay(60, false, std::nullopt);
  EXPECT_EQ(so, 1u);
  EXPECT_TRUE(hoc.empty());
  ASSERT_EQ(calls(), 1);
  EXPECT_EQ(input(0), std::string(LOI_DAN) +
                          "\nDữ liệu:\n"
                          "[{\"id\": 0, \"noi\": \"mở cờ lốt cốt lên giúp em\", \"tra_loi\": \"Đã mở Claude Code. "
                          "Khoá [khoá] đây\", \"tiep\": \"ý anh là Claude Code [khoá]\"}]");
  EXPECT_EQ(read(bin / "args"), "-p --model haiku\n");
  EXPECT_EQ(read(bin / "cwd"), home.string() + "\n");
  EXPECT_TRUE(LOI_DAN.starts_with("Bạn là bộ kiểm lỗi nhận dạng giọng nói"));
  EXPECT_EQ(std::count(LOI_DAN.begin(), LOI_DAN.end(), '\n'), 10);

  // Handled once: the next run has nothing to ask.
  EXPECT_EQ(chay(60, false, std::nullopt).first, 0u);
  EXPECT_EQ(calls(), 1);
}

TEST_F(ReplyLearning, APairFoundTwiceIsLearnedWithItsTag) {
  write(sua_tu(), "keep => me");
  dictated("mở cờ lốt cốt lên giúp em");
  dictated("anh bật cờ lốt cốt cho em với");
  exchange("p1", "mở cờ lốt cốt lên giúp em", "Đã mở Claude Code.");
  answer("Sure: [{\"id\": 0, \"sai\": \"cờ lốt cốt\", \"dung\": \"Claude Code\"}]");
  auto first = chay(60, false, std::nullopt);
  EXPECT_TRUE(first.second.empty());
  const std::string state_text = read(data() / "hoc-tra-loi.json");
  const std::string head =
      "{\r\n \"da_xu_ly\": [\r\n  \"p1\"\r\n ],\r\n \"dem\": {\r\n  \"cờ lốt cốt => Claude Code\": 1\r\n },\r\n"
      " \"lan_cuoi\": \"";
  ASSERT_TRUE(state_text.starts_with(head)) << state_text;
  EXPECT_TRUE(shaped(state_text.substr(head.size()), "dddd-dd-dd dd:dd\"\r\n}\r\n")) << state_text;
  const fs::path log = home / ".claude" / std::string(F_NHAT_KY_CLAUDE);
  EXPECT_THAT(read(log), HasSubstr(" · xét 1 câu · học: chưa có · chờ gặp lần 2: cờ lốt cốt => Claude Code\r\n"));

  exchange("p2", "anh bật cờ lốt cốt cho em với", "Claude Code đã bật.");
  answer("[{\"id\": \"0\", \"sai\": \"Cờ lốt cốt.\", \"dung\": \"Claude Code\"}]");
  auto second = chay(60, false, std::nullopt);
  EXPECT_EQ(second.first, 1u);
  EXPECT_EQ(second.second, (std::vector<CapSua>{{"cờ lốt cốt", "Claude Code"}}));
  EXPECT_EQ(read(sua_tu()), "keep => me\r\ncờ lốt cốt => Claude Code  # học từ AI\r\n");
  EXPECT_EQ(state()["dem"], (Json{{"cờ lốt cốt => Claude Code", 2}}));
  EXPECT_THAT(read(log), HasSubstr(" · xét 1 câu · học: cờ lốt cốt → Claude Code\r\n"));
  EXPECT_TRUE(read(log).starts_with("# Keova — nhật ký học giọng anh Tavin\r\n\r\nTheo dõi các phiên"));

  // Nothing was written beside the user folder, the log and what the test made.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string p = e.path().string();
    const std::string sep(1, char(fs::path::preferred_separator));
    const bool allowed = p.starts_with(nha.string() + sep) || p.starts_with(bin.string() + sep) ||
                         p.starts_with(projects().string() + sep) || e.path() == log;
    EXPECT_TRUE(allowed) << p;
  }
}

TEST_F(ReplyLearning, AnswersThatDoNotHoldAreIgnored) {
  std::string objects;
  for (int i = 0; i < 12; ++i) {
    const std::string prompt = "câu số " + std::to_string(i) + " được đọc bằng giọng nói";
    dictated(prompt);
    exchange("p" + std::to_string(100 + i), prompt, "vâng");
  }
  write(sua_tu(), "giọng => Giong\r\n");
  answer("[{\"id\": 12, \"sai\": \"đọc\", \"dung\": \"doc\"},"
         " {\"id\": -1, \"sai\": \"đọc\", \"dung\": \"doc\"},"
         " {\"id\": \"x\", \"sai\": \"đọc\", \"dung\": \"doc\"},"
         " {\"sai\": \"đọc\", \"dung\": \"doc\"},"
         " {\"id\": 0, \"sai\": \"không có\", \"dung\": \"Khong Co\"},"
         " {\"id\": 1, \"sai\": \"câu\\nsố\", \"dung\": \"Cau So\"},"
         " {\"id\": 2, \"sai\": \"số 2\", \"dung\": \"So 2\\r\\nfoo => bar\"},"
         " {\"id\": 4, \"sai\": \"giọng\", \"dung\": \"Giong\"},"
         " {\"id\": 5, \"sai\": \"được\", \"dung\": \"về nhà\"},"
         " 7, {\"id\": 3.0, \"sai\": \"đọc\", \"dung\": \"doc\"},"
         // The same pair again for the same prompt is no second sighting.
         " {\"id\": \"3\", \"sai\": \"đọc\", \"dung\": \"doc\"}]");
  auto [so, hoc] = chay(60, false, std::nullopt);
  EXPECT_EQ(so, 12u);
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(state()["dem"], (Json{{"đọc => doc", 1}}));
  EXPECT_EQ(state()["da_xu_ly"].size(), 12u);
}

TEST_F(ReplyLearning, TheStateKeepsTheLastTwentyThousandHandledSorted) {
  Json handled = Json::array();
  for (int i = 0; i < 20000; ++i) {
    char uuid[16];
    std::snprintf(uuid, sizeof uuid, "u%05d", i);
    handled.push_back(uuid);
  }
  write(data() / "hoc-tra-loi.json", json::dump(Json{{"da_xu_ly", handled}, {"dem", {{"x => X", 1}}}}));
  dictated("mở cờ lốt cốt lên giúp em");
  exchange("z1", "mở cờ lốt cốt lên giúp em", "Đã mở Claude Code.");
  answer("[]");
  EXPECT_EQ(chay(60, false, std::nullopt).first, 1u);
  const Json kept = state()["da_xu_ly"];
  ASSERT_EQ(kept.size(), 20000u);
  EXPECT_EQ(kept.front(), "u00001");
  EXPECT_EQ(kept.back(), "z1");
  EXPECT_EQ(state()["dem"], (Json{{"x => X", 1}}));
}

TEST_F(ReplyLearning, OldTranscriptsAreLeftToFullRuns) {
  dictated("mở cờ lốt cốt lên giúp em");
  exchange("p1", "mở cờ lốt cốt lên giúp em", "Đã mở Claude Code.");
  set_mtime(transcript, now_seconds() - 49 * 3600);
  answer("[]");
  EXPECT_EQ(chay(40, false, 48.0).first, 0u);
  EXPECT_EQ(calls(), 0);
  EXPECT_EQ(chay(40, false, std::nullopt).first, 1u);
}

TEST_F(ReplyLearning, ADamagedTranscriptIsPassedOverWhole) {
  dictated("mở cờ lốt cốt lên giúp em");
  answer("[]");
  for (const std::string damage : {"{\"type\": \"user\", broken\n", "\xff\xfe\n", "[1, 2]\n"}) {
    fs::remove_all(projects());
    exchange("p1", "mở cờ lốt cốt lên giúp em", "Đã mở Claude Code.");
    append(transcript, damage);
    EXPECT_EQ(chay(60, false, std::nullopt).first, 0u) << damage;
  }
  EXPECT_EQ(calls(), 0);
}

TEST_F(ReplyLearning, AFailingCommandLeavesTheBatchForNextTime) {
  dictated("mở cờ lốt cốt lên giúp em");
  exchange("p1", "mở cờ lốt cốt lên giúp em", "Đã mở Claude Code.");
  fs::remove(bin / kClaude);
  // Only the emptied folder on the path, so no `claude` of the machine's answers instead.
  test::set_env("PATH", bin.string().c_str());
  EXPECT_EQ(chay(60, true, std::nullopt), (std::pair<std::size_t, std::vector<CapSua>>{1, {}}));
  EXPECT_FALSE(fs::exists(data() / "hoc-tra-loi.json"));
  EXPECT_FALSE(fs::exists(home / ".claude" / std::string(F_NHAT_KY_CLAUDE))) << "nothing examined";
  test::set_env("PATH", (bin.string() + kSystemPath).c_str());

  // Junk or silence is an answer with nothing in it: the batch is handled.
  for (const char* out : {"", "Lỗi: hết hạn mức {oops", "[{\"id\": 0, \"sai\": "}) {
    fs::remove(data() / "hoc-tra-loi.json");
    answering_stand_in(out);
    EXPECT_EQ(chay(60, false, std::nullopt).first, 1u);
    EXPECT_EQ(state()["da_xu_ly"], Json::array({"p1"})) << out;
  }
}

#ifdef _WIN32
// Where the command is a batch file, as package managers install it, it runs through
// cmd.exe with the same arguments and input.
TEST_F(ReplyLearning, ABatchFileCommandRunsToo) {
  fs::rename(bin / kClaude, bin / "that.exe");
  write(bin / "claude.cmd", "@\"%~dp0that.exe\" %*\r\n");
  dictated("mở cờ lốt cốt lên giúp em");
  exchange("p1", "mở cờ lốt cốt lên giúp em", "Đã mở Claude Code.");
  answer("[]");
  EXPECT_EQ(chay(60, false, std::nullopt).first, 1u);
  ASSERT_EQ(calls(), 1);
  EXPECT_EQ(read(bin / "args"), "-p --model haiku\n");
  EXPECT_NE(input(0).find("\"noi\": \"mở cờ lốt cốt lên giúp em\""), std::string::npos) << input(0);
}
#endif

TEST_F(ReplyLearning, AHangingCommandTimesOut) {
  hanging_stand_in();
  std::vector<UngVien> batch{{"u", "noi", "tra loi", ""}};
  EXPECT_THROW(hoi_claude(batch, std::chrono::seconds(1)), std::runtime_error);
  fs::remove(bin / kClaude);
  test::set_env("PATH", bin.string().c_str());
  try {
    hoi_claude(batch);
    ADD_FAILURE() << "no claude on the path";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "không thấy lệnh claude");
  }
}

TEST_F(ReplyLearning, LogsOnlyWhereTheirFoldersExist) {
  const fs::path notes = root / "notes";
  write(nha / "cau-hinh.json", json::dump(Json{{"thu_muc_bo_nao", notes.string()}}));
  Json dem = Json::object();
  for (int i = 0; i < 10; ++i) dem["k" + std::to_string(i)] = i == 3 ? 2 : 1;

  ghi_nhat_ky(0, {}, dem);  // nothing examined, nothing learned
  ghi_nhat_ky(5, {}, dem);
  EXPECT_FALSE(fs::exists(notes));
  EXPECT_FALSE(fs::exists(home / ".claude"));

  fs::create_directories(notes);
  fs::create_directories(home / ".claude");
  write(notes / std::string(F_NHAT_KY_BO_NAO), "# my own header");  // no final line break
  ghi_nhat_ky(5, {{"a", "B"}, {"c", "D"}}, dem);
  const std::string line = dong_nhat_ky(5, {{"a", "B"}, {"c", "D"}}, dem);
  // The last eight seen once; k3 was seen twice.
  EXPECT_TRUE(shaped(line, "- dd/dd dd:dd · xét 5 câu · học: a → B, c → D · chờ gặp lần 2: k1; k2; k4; k5; k6; k7; k8; k9"))
      << line;
  EXPECT_EQ(read(notes / std::string(F_NHAT_KY_BO_NAO)), "# my own header\r\n" + line + "\r\n");
  EXPECT_EQ(read(home / ".claude" / std::string(F_NHAT_KY_CLAUDE)),
            "# Keova — nhật ký học giọng anh Tavin\r\n\r\n"
            "Theo dõi các phiên Claude Code, rút chữ Ki Vo nghe sai từ câu trả lời của AI và lời anh "
            "đính chính. Gặp 2 lần mới nhớ (nhãn `# học từ AI` trong sua-tu.txt).\r\n\r\n" +
                line + "\r\n");
  // Nothing the assistant would load as instructions.
  for (auto name : {F_NHAT_KY_BO_NAO, F_NHAT_KY_CLAUDE}) EXPECT_NE(name, "CLAUDE.md");
}

}  // namespace
}  // namespace kivo::hoc_tu_tra_loi
