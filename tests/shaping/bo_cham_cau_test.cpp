/*
 * Checks the editor that has a chat service correct dictated text, from its helper functions up to
 * whole calls. The first tests need no server: they pin the word check, the cutting into pieces,
 * the prompts and the cost line to exact results. The fixture then points the storage folders at a
 * temporary folder and the settings at a local chat server, and collects warnings through a log
 * observer. Its tests set the server's script, build an editor from the settings and a key, and
 * compare the returned text and flag with the requests, warnings and cost lines left behind.
 */
#include "shaping/bo_cham_cau.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/files.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "shaping/tinh_nang.hpp"
#include "storage/noi_luu.hpp"
#include "tests/support/chat_server.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/temp_folder.hpp"

namespace kivo::bo_cham_cau {
namespace {

namespace fs = std::filesystem;
using test::ChatAnswer;
using test::ChatCall;
using test::ChatServer;
using namespace std::chrono_literals;

// The request test spells this value out again in its Authorization header, so the two have to
// change together. Other tests search warnings and the log for it.
const std::string KHOA = "sk-thu-123";

// A sentence of exactly `n` characters (n >= 2) that starts with `dau`, ending in ".".
std::string cau(std::string_view dau, std::size_t n) {
  // Works on code points, because the limits under test count characters and one Vietnamese letter
  // takes up to three bytes in UTF-8.
  std::u32string s = to_u32(dau);
  const std::u32string tu = U" chữ";
  while (s.size() < n - 1) s += tu[s.size() % tu.size()];
  // One place is left for the final dot. This also shortens a start that is already longer than n
  // - 1.
  s.resize(n - 1);
  // A space before the dot would leave a loose "." as a word. With n = 10 and "Ngắn", the last
  // filled position is 8, where the filler has its space, so the result is "Ngắn chữa.".
  if (s.back() == U' ') s.back() = U'a';
  return to_utf8(s) + ".";
}

// Puts one space between pieces, which is the form the editor is expected to return after cutting
// a text and joining the results.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// ---- The sanity check ----

TEST(AiThemQuaNhieu, Table) {
  // These two phrases allow "ChatGPT và Claude Code" below, although the input holds none of those
  // words in that spelling.
  const std::vector<std::string> tu_khoa = {"ChatGPT", "Claude Code"};
  struct Case {
    std::string_view vao, ra;
    // True means the answer must be refused. The longer rows have twenty words in the answer,
    // which is where the limit of 2.4 new words comes from.
    bool qua_nhieu;
  } cases[] = {
      {"toi di hoc", "Tôi đi học.", false},                        // case and diacritics are not new
      {"(xin chào) bạn", "Xin chào, bạn!", false},                 // punctuation around words is dropped
      {"hai mươi ba người", "23 người", false},                    // digits never count
      {"cai rac va clot cot", "ChatGPT và Claude Code", false},     // keyword words are known
      {"một hai ba", "một hai ba bốn", false},                     // one new word is always allowed
      {"một hai", "một hai ba bốn", true},                         // two new in four words
      {"a b c d e f g h i j k l m n o p q", "a b c d e f g h i j k l m n o p q x y z", true},  // 3 > 2.4
      {"a b c d e f g h i j k l m n o p q r", "a b c d e f g h i j k l m n o p q r x y", false},  // 2 ≤ 2.4
      {"xin chào", "", true},                                      // no words: not trusted
      {"xin chào", "... !!", true},
      {"xin chào", "12 3456", true},
  };
  // Input and answer are printed on failure, since the rows share one expectation and would
  // otherwise be hard to tell apart.
  for (const auto& c : cases)
    EXPECT_EQ(tinh_nang::ai_them_qua_nhieu(c.vao, c.ra, tu_khoa), c.qua_nhieu) << c.vao << " → " << c.ra;
  // New words are counted with repetition.
  EXPECT_FALSE(tinh_nang::ai_them_qua_nhieu("a b c d e f g h i", "a b c d e f g h i ok", {}));
  // Two new words among eleven are too many. If "ok" were counted once, this would be the single
  // new word that is let through, as in the line before.
  EXPECT_TRUE(tinh_nang::ai_them_qua_nhieu("a b c d e f g h i", "a b c d e f g h i ok ok", {}));
}

// ---- Cutting ----

TEST(CatDoan, SentencesPackedIntoPieces) {
  // The lengths sit on both sides of the 220 limit. Only the sentences count towards it: 100 + 120
  // fits, although the joining space makes the piece 221 characters long.
  const std::string a100 = cau("Một", 100), b120 = cau("Hai", 120), b121 = cau("Hai", 121);
  // The long sentence is over the limit by itself, so it must stand alone, and the short ones
  // around it must not be moved across it to share a piece.
  const std::string dai = cau("Dài", 250), ngan = cau("Ngắn", 10);
  struct Case {
    std::string text;
    std::vector<std::string> doan;
  } cases[] = {
      {"", {}},
      {"Một. Hai?  Ba!\n\tBốn", {"Một. Hai? Ba! Bốn"}},          // runs after . ? ! become one space
      {"Giá 3.5 triệu.A.B vẫn một câu.", {"Giá 3.5 triệu.A.B vẫn một câu."}},
      {"Câu một.  ", {"Câu một."}},
      {a100 + " " + b120, {a100 + " " + b120}},                    // 100 + 120 = 220: still one piece
      {a100 + " " + b121, {a100, b121}},                           // 221 > 220
      {ngan + " " + dai + " " + ngan, {ngan, dai, ngan}},          // a long sentence is never cut
  };
  for (const auto& c : cases) EXPECT_EQ(BoChamCau::_cat_doan(c.text), c.doan) << c.text;
  // Lengths are characters, not bytes: 100 + 120 Vietnamese characters are 440+ bytes.
  EXPECT_EQ(length_cp(a100), 100u);
  EXPECT_GT(a100.size() + b120.size(), 300u);
}

// ---- Prompts ----

TEST(LoiDan, ExactText) {
  // Each entry is one line of the prompt. Neighbouring literals without a comma are joined by the
  // compiler, so a comma added or lost changes the number of lines.
  const std::vector<std::string> lines = {
      "Bạn là bộ biên tập chính tả cho lời đọc chính tả của Minh (người Việt, hay chèn từ tiếng Anh về AI, video, "
      "marketing).",
      "Nhiệm vụ: sửa bản nghe thô thành chữ sạch để dán thẳng vào ô chat.",
      "Luật:",
      "- Giữ NGUYÊN ý, thứ tự, cách xưng hô và giọng văn. Không thêm ý, không tóm tắt, không trả lời câu hỏi trong "
      "đó, không dịch.",
      "- Thêm dấu câu, viết hoa đầu câu và tên riêng. Bỏ tiếng đệm: à, ừm, ờ, ừ, ơ khi chúng chỉ là tiếng ngập "
      "ngừng.",
      "- Khi người nói tự sửa (\"à không\", \"nhầm\", \"ý là\"), chỉ giữ ý sau cùng.",
      "- Số đếm viết bằng chữ số khi là số lượng, giờ, tỉ lệ.",
      "- Khi người nói liệt kê \"một là… hai là…\", \"thứ nhất… thứ hai…\", xuống dòng thành danh sách 1. 2. 3. "
      "(chữ thường, không HTML, không markdown đậm).",
      "- Sửa từ nghe nhầm thành đúng từ trong danh sách từ khoá khi phát âm gần giống. Giữ từ tiếng Anh ở dạng "
      "tiếng Anh đúng chính tả.",
      "- Chỉ trả về đoạn chữ đã sửa, không lời dẫn, không ngoặc kép.",
      "Danh sách từ khoá: KiVo, Claude Code, {cua_ten}",
  };
  std::string expected;
  // Line breaks go between the lines only; the prompt has none at its end.
  for (const auto& l : lines) expected += (expected.empty() ? "" : "\n") + l;
  // The last keyword looks like a placeholder and must come out unchanged, so keyword text may not
  // be treated as a template.
  const std::vector<std::string> tu_khoa = {"KiVo", "Claude Code", "{cua_ten}"};
  // The name is trimmed before use, and the style "thuong" adds nothing to the base prompt.
  EXPECT_EQ(loi_dan("  Minh ", tu_khoa, "thuong"), expected);
  EXPECT_EQ(loi_dan("Minh", tu_khoa, "chat"), expected + "\n" + tinh_nang::goi_y_ai("chat"));
  EXPECT_EQ(loi_dan("Minh", tu_khoa, "lenh"), expected + "\n" + tinh_nang::goi_y_ai("lenh"));
  // An unknown style falls back to the base prompt without an error or an extra empty line.
  EXPECT_EQ(loi_dan("Minh", tu_khoa, "khong-co"), expected);

  // Without a name only the space before the parenthesis is left; without keywords the
  // last line ends with its space.
  const std::string bare = loi_dan("", {}, "thuong");
  EXPECT_EQ(bare.substr(0, bare.find('\n')),
            "Bạn là bộ biên tập chính tả cho lời đọc chính tả (người Việt, hay chèn từ tiếng Anh về AI, video, "
            "marketing).");
  EXPECT_TRUE(bare.ends_with("\nDanh sách từ khoá: ")) << bare;
  // A name of spaces only counts as no name.
  EXPECT_EQ(loi_dan("   ", {}, "thuong"), bare);

  // The instruction is placed as it is between the introduction and the closing rule, so it has to
  // bring its own full stop.
  EXPECT_EQ(loi_dan_bien_doi(" Minh ", "Tóm tắt đoạn sau."),
            "Bạn là trợ lý viết của Minh. Tóm tắt đoạn sau. Chỉ trả về đoạn kết quả, không giải thích, không ngoặc "
            "kép, không markdown đậm.");
  EXPECT_EQ(loi_dan_bien_doi("", "Tóm tắt đoạn sau."),
            "Bạn là trợ lý viết. Tóm tắt đoạn sau. Chỉ trả về đoạn kết quả, không giải thích, không ngoặc kép, không "
            "markdown đậm.");
}

// ---- Cost lines ----

TEST(DongChiPhi, ExactLayout) {
  // A fixed time is passed in, which lets the whole line be compared as text.
  const std::string luc = "2025-01-31T14:05:09";
  struct Case {
    Json usage;
    std::string dong;
  } cases[] = {
      {test::chat_usage(12, 7, 0.00012), R"({"luc": "2025-01-31T14:05:09", "vao": 12, "ra": 7, "usd": 0.00012})"},
      {test::chat_usage(12, 7, std::nullopt), R"({"luc": "2025-01-31T14:05:09", "vao": 12, "ra": 7, "usd": 0.0})"},
      {Json::object(), R"({"luc": "2025-01-31T14:05:09", "vao": 0, "ra": 0, "usd": 0.0})"},
      {Json(nullptr), R"({"luc": "2025-01-31T14:05:09", "vao": 0, "ra": 0, "usd": 0.0})"},
      {Json::parse(R"({"prompt_tokens": "12", "completion_tokens": 3.0, "cost": 2})"),
       R"({"luc": "2025-01-31T14:05:09", "vao": 0, "ra": 3, "usd": 2.0})"},
  };
  // Compared as text and not as JSON, because field order, spacing and the "0.0" form are part of
  // the layout. Missing or null usage gives zeros, a number in a string counts as 0, 3.0 tokens
  // become 3 and a cost of 2 becomes 2.0.
  for (const auto& c : cases) EXPECT_EQ(dong_chi_phi(c.usage, luc), c.dong) << c.usage.dump();
}

// ---- The editor against a stand-in service ----

class BoChamCauTest : public ::testing::Test {
 protected:
  // The folders must exist and be set before a test builds an editor or writes a cost line, since
  // both keyword file and cost file are looked up there.
  void SetUp() override {
    folder_ = std::make_unique<test::TempFolder>("kivo-bo-cham-cau-");
    root_ = folder_->path();
    // The data folder is made here because writing a cost line does not create it: with the folder
    // gone, the write ends in a warning.
    fs::create_directories(root_ / "nha" / "data");
    noi_luu::dat_thu_muc({root_ / "goc", root_ / "nha", root_ / "nha" / "data"});
    ch_ = Json::object();
    ch_["dia_chi_ai"] = server_.base_url();
    // Kept short so that the test with a late answer does not have to wait long.
    ch_["cho_ai_toi_da_giay"] = 1;
    // Editor calls may warn from worker threads, so the record is written under the mutex.
    log_id_ = log::add_observer(log::Level::warning, [this](log::Level, const std::string& m, const std::string&) {
      std::lock_guard lock(log_mutex_);
      warnings_.push_back(m);
    });
  }
  // The observer holds a pointer to this fixture and has to be removed before its members go.
  void TearDown() override {
    log::remove_observer(log_id_);
    folder_.reset();
  }

  // Returns a copy made under the lock, so a test can look through it while the log stays free to
  // add more.
  std::vector<std::string> warnings() {
    std::lock_guard lock(log_mutex_);
    return warnings_;
  }
  // The cost file's lines, each checked to end with CR LF, with the time replaced by "T".
  std::vector<std::string> cost_lines() {
    std::vector<std::string> out;
    const std::string text = read_file_or_empty(root_ / "nha" / "data" / "ai-chi-phi.jsonl");
    std::size_t start = 0;
    // Splits at CR LF only. After the loop, start is just behind the last one found, so anything
    // left over is a line without a proper end.
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      std::string line = text.substr(start, end - start);
      const std::string head = R"({"luc": ")";
      // A time such as 2025-01-31T14:05:09 has 19 characters, with the "T" at offset 10 and the
      // closing quote at offset 19. A line of another shape is left as it is and then fails the
      // test's comparison.
      if (line.starts_with(head) && line.size() > head.size() + 20 && line[head.size() + 10] == 'T' &&
          line.substr(head.size() + 19, 1) == "\"")
        line.replace(head.size(), 19, "T");
      out.push_back(line);
    }
    // Also holds for a missing file: the text is then empty and start is still 0.
    EXPECT_EQ(start, text.size()) << "a line without CR LF: " << text;
    return out;
  }

  ChatServer server_;
  std::unique_ptr<test::TempFolder> folder_;
  fs::path root_;
  // The base settings; a test adds its own keys before it builds the editor.
  Json ch_;
  int log_id_ = 0;
  // Guards warnings_, which the log observer fills and the tests read.
  std::mutex log_mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(BoChamCauTest, RequestBodyAndHeadersExactly) {
  ch_["mo_hinh_ai"] = "mo-hinh-thu";
  ch_["dia_chi_ai"] = server_.base_url() + "/";  // a trailing slash is not doubled
  // The spaces and the line break around the answer must be gone in what the call returns.
  server_.set_script([](const ChatCall&) { return test::chat_text("  Đã sửa.\n"); });
  BoChamCau cham(ch_, KHOA);

  std::string u110;
  for (int i = 0; i < 110; ++i) u110 += "ừ";  // 110 characters, 330 bytes
  EXPECT_EQ(cham._goi("Hệ thống \"A\"\nB", u110, 5), "Đã sửa.");
  ASSERT_EQ(server_.call_count(), 1u);
  const auto r = server_.calls()[0].request;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  // The exact body fixes field order and spacing as well as escaping: the quotes and the line
  // break of the system text must arrive as \" and \n.
  EXPECT_EQ(r.body, R"({"model": "mo-hinh-thu", "messages": [{"role": "system", "content": "Hệ thống \"A\"\nB"}, )"
                    R"({"role": "user", "content": ")" +
                        u110 + R"("}], "max_tokens": 330, "temperature": 0})");
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-thu-123");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "KiVo/0.1");

  cham._goi("x", "Ngắn", 5);
  // Four characters still get a limit of 300, which shows the lower bound; the longer text above
  // got 330.
  EXPECT_NE(server_.calls()[1].request.body.find(R"("max_tokens": 300,)"), std::string::npos);
}

TEST_F(BoChamCauTest, PromptCarriesNameKeywordsAndStyle) {
  ch_["ten_nguoi_dung"] = " Minh ";
  // The comment line and the CR at the line ends must not reach the prompt; two keywords remain.
  write_file_atomic(root_ / "nha" / "tu-khoa.txt", "# từ của tôi\r\nKiVo\r\nClaude Code\r\n");
  BoChamCau cham(ch_, KHOA);
  // Without a script the server sends the user's text back. The flag is then true although nothing
  // changed, because it tells that an answer was accepted.
  EXPECT_EQ(cham.sua("xin chào các bạn", std::nullopt, "chat"), KetQua("xin chào các bạn", true));
  EXPECT_EQ(cham.sua("xin chào các bạn"), KetQua("xin chào các bạn", true));
  ASSERT_EQ(server_.call_count(), 2u);
  const auto calls = server_.calls();
  EXPECT_EQ(calls[0].system, loi_dan("Minh", {"KiVo", "Claude Code"}, "chat"));
  EXPECT_TRUE(calls[0].system.ends_with("Claude Code\n" + tinh_nang::goi_y_ai("chat")));
  EXPECT_TRUE(calls[1].system.ends_with("Danh sách từ khoá: KiVo, Claude Code"));
  EXPECT_EQ(calls[0].user, "xin chào các bạn");
}

TEST_F(BoChamCauTest, ShortTextsAndNoKeyNeverTouchTheNetwork) {
  BoChamCau cham(ch_, KHOA);
  EXPECT_EQ(cham.sua("a"), KetQua("a", false));
  // One character but three bytes: the minimum length has to be measured in characters.
  EXPECT_EQ(cham.sua("ừ"), KetQua("ừ", false));
  EXPECT_EQ(cham.sua(""), KetQua("", false));

  BoChamCau khong_khoa(ch_, std::nullopt);
  EXPECT_FALSE(khong_khoa.san_sang());
  EXPECT_EQ(khong_khoa.sua("một câu dài đủ để sửa"), KetQua("một câu dài đủ để sửa", false));
  // Having no key is a setting and not a failed call, so the flag stays down. The malformed key
  // below does raise it.
  EXPECT_FALSE(khong_khoa.loi_mang());
  // A correction can fall back to its input, but a transformation has no such result to give, so
  // it throws.
  EXPECT_THROW(khong_khoa.bien_doi("Tóm tắt đoạn sau.", "đoạn"), LoiAi);
  EXPECT_THROW(khong_khoa._goi("hệ thống", "nội dung", 5), LoiAi);

  // A key that would break out of its header line is never sent either.
  BoChamCau xuong_dong(ch_, "sk-1\r\nX-Khac: 1");
  EXPECT_EQ(xuong_dong.sua("xin chào các bạn"), KetQua("xin chào các bạn", false));
  EXPECT_TRUE(xuong_dong.loi_mang());

  // Gives a request sent from another thread time to arrive before the count is taken as zero.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.call_count(), 0u);
  EXPECT_TRUE(cost_lines().empty());
}

TEST_F(BoChamCauTest, PlainHttpElsewhereNeverCarriesTheKey) {
  // Route plain-http traffic through the stand-in as a proxy: whatever would have gone
  // out to that host lands here.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
  // The values are copied before the environment changes, because a pointer from getenv may not
  // survive that. An empty optional keeps "not set" apart from "set to nothing".
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) saved.push_back(::getenv(n) ? std::optional<std::string>(::getenv(n)) : std::nullopt);
  // The others go first: on Windows the names differ only in case, so they are one.
  test::set_env("HTTP_PROXY", nullptr);
  // An exception list left from the machine could let the host bypass the proxy, and the zero
  // count below would then prove nothing.
  test::set_env("no_proxy", nullptr);
  test::set_env("NO_PROXY", nullptr);
  test::set_env("http_proxy", server_.base_url().c_str());

  ch_["dia_chi_ai"] = "http://ai.example.test/v1";
  BoChamCau cham(ch_, KHOA);
  EXPECT_EQ(cham.sua("xin chào các bạn"), KetQua("xin chào các bạn", false));
  EXPECT_TRUE(cham.loi_mang());
  EXPECT_THROW(cham.bien_doi("Tóm tắt đoạn sau.", "xin chào"), LoiAi);
  const auto w = warnings();
  // Two calls failed but only one warned: the correction logs its failure, while the
  // transformation passes it to the caller as an exception.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("http://ai.example.test/v1/chat/completions"), std::string::npos) << w[0];
  EXPECT_NE(w[0].find("https"), std::string::npos) << w[0];
  EXPECT_EQ(w[0].find(KHOA), std::string::npos);
  EXPECT_EQ(server_.call_count(), 0u);

  // The detour is real: a request of the HTTP client itself to that address arrives.
  try {
    // Only the arrival matters here, so an error from the answer is ignored.
    http::post("http://ai.example.test/v1/thu", "");
  } catch (const http::HttpError&) {
  }
  EXPECT_EQ(server_.call_count(), 1u);

  // Names that were not set before are passed as null again, so later tests see the environment as
  // it was.
  for (std::size_t i = 0; i < saved.size(); ++i)
    test::set_env(names[i], saved[i] ? saved[i]->c_str() : nullptr);
}

TEST_F(BoChamCauTest, OneRequestUpTo300CharactersSeveralBeyond) {
  BoChamCau cham(ch_, KHOA);
  // 150 + 1 + 149 = 300, with the space counted here, unlike in the packing of sentences.
  const std::string t300 = cau("Một", 150) + " " + cau("Hai", 149);
  ASSERT_EQ(length_cp(t300), 300u);
  EXPECT_EQ(cham.sua(t300), KetQua(t300, true));
  ASSERT_EQ(server_.call_count(), 1u);
  EXPECT_EQ(server_.calls()[0].user, t300);

  server_.set_script([](const ChatCall& c) { return test::chat_text("Sửa " + c.user); });
  // One character more, 301, makes the editor cut. The sentences of 150 do not fit together into
  // 220, so two pieces go out.
  const std::string a = cau("Một", 150), b = cau("Hai", 150);
  const std::string t301 = a + " " + b;
  ASSERT_EQ(length_cp(t301), 301u);
  EXPECT_EQ(cham.sua(t301), KetQua("Sửa " + a + " Sửa " + b, true));
  ASSERT_EQ(server_.call_count(), 3u);
  const auto calls = server_.calls();
  // A set, because the pieces are sent in parallel and may arrive in either order; the returned
  // text must still be in order.
  std::set<std::string> users = {calls[1].user, calls[2].user};
  EXPECT_EQ(users, (std::set<std::string>{a, b}));
}

TEST_F(BoChamCauTest, PiecesJoinInOrderWhenSomeFail) {
  // Seven pieces: six workers at most, answers arriving in reverse order, two failing.
  std::vector<std::string> doan;
  // No two sentences of 150 fit into one piece, so there are exactly seven. The number in the
  // start lets the server tell them apart.
  for (int i = 0; i < 7; ++i) doan.push_back(cau("Đoạn" + std::to_string(i), 150));
  // The number of requests being answered right now, and the highest value it reached.
  std::atomic<int> dang{0}, dinh{0};
  server_.set_script([&](const ChatCall& c) {
    // The offset is the byte length of "Đoạn", since the request text is UTF-8. One digit is read,
    // which is enough for 0 to 6.
    const int n = c.user[std::string("Đoạn").size()] - '0';
    const int now = ++dang;
    // Raises the peak without a lock. A failed exchange reloads seen, and the loop ends once the
    // stored peak is at least as high as now.
    for (int seen = dinh.load(); now > seen && !dinh.compare_exchange_weak(seen, now);) {
    }
    // Piece 0 waits 420 ms and piece 6 only 60 ms, so joining in order of arrival would mix up the
    // text.
    std::this_thread::sleep_for(std::chrono::milliseconds(60 * (7 - n)));
    // Counted down before the early returns, so that the failing pieces do not stay in the count.
    --dang;
    if (n == 2) {
      ChatAnswer a;
      a.status = 500;
      return a;
    }
    if (n == 5) return test::chat_text("");  // rejected
    return test::chat_text("Sửa " + c.user);
  });
  BoChamCau cham(ch_, KHOA);
  const auto [text, edited] = cham.sua(joined(doan), 5);
  EXPECT_TRUE(edited);
  EXPECT_TRUE(cham.loi_mang());  // one piece met a failure of the service
  std::vector<std::string> expected;
  // A failed or rejected piece keeps its own input; the others keep their corrections.
  for (int i = 0; i < 7; ++i) expected.push_back(i == 2 || i == 5 ? doan[i] : "Sửa " + doan[i]);
  EXPECT_EQ(text, joined(expected));
  EXPECT_EQ(server_.call_count(), 7u);
  EXPECT_LE(dinh.load(), 6);
  // At least two at once proves that the pieces do not go out one after another.
  EXPECT_GE(dinh.load(), 2);
  // One for the status 500 and one for the rejected empty answer.
  EXPECT_EQ(warnings().size(), 2u);

  // Nothing edited: the text comes back whole, as it was.
  server_.set_script([](const ChatCall&) { return test::chat_text(""); });
  EXPECT_EQ(cham.sua(joined(doan), 5), KetQua(joined(doan), false));
  // A rejected answer is not a failure of the service, and the flag from the call before must not
  // linger.
  EXPECT_FALSE(cham.loi_mang());
}

TEST_F(BoChamCauTest, AnswersThatFailTheCheck) {
  const std::string vao = "xin chào các bạn nhé";  // 20 characters: at most 80 come back
  // 20 + 1 + 59 = 80 characters, and one more in the next text. Both add a single new word, which
  // is allowed, so only the length decides.
  const std::string dai80 = vao + " " + std::string(59, 'a');
  const std::string dai81 = vao + " " + std::string(60, 'a');
  struct Case {
    std::optional<std::string> content;
    bool accepted;
  } cases[] = {
      {dai80, true},
      {dai81, false},
      {"", false},
      {"   \n", false},
      {std::nullopt, false},  // null content counts as empty
      {"xin chào các bạn nhé, mua ngay hôm nay", false},  // four invented words
  };
  for (const auto& c : cases) {
    server_.set_script([&](const ChatCall&) {
      ChatAnswer a = test::chat_text("");
      a.content = c.content;
      return a;
    });
    // Warnings pile up over the cases, so each case is judged by the difference.
    const std::size_t before = warnings().size();
    BoChamCau cham(ch_, KHOA);
    const auto out = cham.sua(vao);
    // The content is read only for accepted cases, which have one; the null case takes the other
    // branch.
    EXPECT_EQ(out, c.accepted ? KetQua(*c.content, true) : KetQua(vao, false)) << c.content.value_or("null");
    EXPECT_FALSE(cham.loi_mang());
    const auto w = warnings();
    EXPECT_EQ(w.size() - before, c.accepted ? 0u : 1u);
    if (!c.accepted) {
      EXPECT_TRUE(w.back().starts_with("Bỏ bản AI vì thêm/đổi chữ: ")) << w.back();
    }
  }
  // The log keeps only the first 80 characters of a rejected answer.
  EXPECT_EQ(warnings()[0], "Bỏ bản AI vì thêm/đổi chữ: " + to_utf8(to_u32(dai81).substr(0, 80)));
}

TEST_F(BoChamCauTest, FailuresOfTheServiceGiveTheInputBack) {
  const std::string vao = "xin chào các bạn";
  auto raw = [](std::string body) {
    ChatAnswer a;
    a.raw = std::move(body);
    return a;
  };
  // The late answer is a good one, so nothing but its delay can make the editor give it up.
  ChatAnswer status, dropped, late = test::chat_text(vao);
  status.status = 503;
  dropped.drop = true;
  late.delay = 3s;  // the setting allows 1 s
  // Covers bodies that are not JSON, JSON without usable content, an error status, a closed
  // connection and a timeout. They must look the same to the caller.
  const ChatAnswer cases[] = {
      raw("<html>not json</html>"),
      raw(R"({"choices": [{"message": {"content": "xin chào")"),  // cut off
      raw(R"({"id": "x", "usage": {"prompt_tokens": 3}})"),
      raw(R"({"choices": []})"),
      raw(R"({"choices": [{"message": {"role": "assistant"}}]})"),
      raw(R"({"choices": [{"message": {"content": 12}}]})"),
      status,
      dropped,
      late,
  };
  for (const auto& c : cases) {
    server_.set_script([&](const ChatCall&) { return c; });
    BoChamCau cham(ch_, KHOA);
    const std::size_t before = warnings().size();
    EXPECT_EQ(cham.sua(vao), KetQua(vao, false)) << c.raw.value_or("");
    EXPECT_TRUE(cham.loi_mang());
    const auto w = warnings();
    // A failed call leaves one warning, not one per step that went wrong.
    ASSERT_EQ(w.size() - before, 1u);
    EXPECT_TRUE(w.back().starts_with("AI lỗi/chậm, dùng bản trên máy: ")) << w.back();
    EXPECT_EQ(w.back().find(KHOA), std::string::npos);
    // The next call that succeeds clears the flag.
    server_.set_script({});
    EXPECT_EQ(cham.sua(vao), KetQua(vao, true));
    EXPECT_FALSE(cham.loi_mang());
  }
}

TEST_F(BoChamCauTest, CostLineForEveryAnswerReadAsJson) {
  auto with_usage = [](std::optional<Json> usage) {
    ChatAnswer a = test::chat_text("xin chào các bạn");
    a.usage = std::move(usage);
    return a;
  };
  ChatAnswer status;
  status.status = 500;
  ChatAnswer no_choices;
  // The content is missing but the usage is readable, so the call is refused and its cost is still
  // recorded.
  no_choices.raw = R"({"usage": {"prompt_tokens": 5, "completion_tokens": 1, "cost": 0.5}})";
  ChatAnswer broken;
  broken.raw = "{";
  const ChatAnswer script[] = {
      with_usage(test::chat_usage(12, 7, 0.00012)),
      with_usage(std::nullopt),
      with_usage(test::chat_usage(3, 4, std::nullopt)),
      status,
      broken,
      no_choices,
  };
  BoChamCau cham(ch_, KHOA);
  for (const auto& a : script) {
    server_.set_script([&](const ChatCall&) { return a; });
    cham.sua("xin chào các bạn");
  }
  // Six calls leave four lines: the error status and the broken JSON add none. The calls ran one
  // after another, so the lines keep the order of the script.
  EXPECT_EQ(cost_lines(), (std::vector<std::string>{
                              R"({"luc": "T", "vao": 12, "ra": 7, "usd": 0.00012})",
                              R"({"luc": "T", "vao": 0, "ra": 0, "usd": 0.0})",
                              R"({"luc": "T", "vao": 3, "ra": 4, "usd": 0.0})",
                              R"({"luc": "T", "vao": 5, "ra": 1, "usd": 0.5})",
                          }));
}

TEST_F(BoChamCauTest, ParallelCostLinesLandWhole) {
  std::vector<std::thread> threads;
  // Both counts carry the thread's number, such as 1000007 and 2000007, so a line mixed from two
  // writers would not match itself.
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([i] { ghi_chi_phi(test::chat_usage(1000000 + i, 2000000 + i, 0.000123 * i)); });
  for (auto& t : threads) t.join();
  const auto lines = cost_lines();
  ASSERT_EQ(lines.size(), 50u);
  std::set<long> seen;
  for (const auto& l : lines) {
    const Json j = Json::parse(l);
    ASSERT_EQ(j.size(), 4u) << l;
    seen.insert(j["vao"].get<long>() - 1000000);
    EXPECT_EQ(j["ra"].get<long>() - 2000000, j["vao"].get<long>() - 1000000);
  }
  // Fifty different numbers in fifty lines mean that none was lost or written twice.
  EXPECT_EQ(seen.size(), 50u);

  // A cost line that cannot be written costs nothing but a log line.
  fs::remove_all(root_ / "nha" / "data");
  ghi_chi_phi(Json::object());
  EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(BoChamCauTest, TransformSendsTheInstructionAndSkipsTheCheck) {
  ch_["ten_nguoi_dung"] = "Minh";
  // Far longer than the input and made of new words, so the check used for corrections would
  // refuse it.
  const std::string dich = "Hello everyone, this is a much longer English text than the Vietnamese one.";
  server_.set_script([&](const ChatCall&) { return test::chat_text("  " + dich + "  "); });
  BoChamCau cham(ch_, KHOA);
  EXPECT_EQ(cham.bien_doi("Dịch đoạn sau sang tiếng Anh tự nhiên. Anh dặn thêm: ngắn", "xin chào"), dich);
  ASSERT_EQ(server_.call_count(), 1u);
  const auto call = server_.calls()[0];
  EXPECT_EQ(call.system, loi_dan_bien_doi("Minh", "Dịch đoạn sau sang tiếng Anh tự nhiên. Anh dặn thêm: ngắn"));
  EXPECT_EQ(call.user, "xin chào");

  server_.set_script([](const ChatCall&) { return test::chat_text(""); });
  // An empty answer is handed on as empty; the input is not put in its place.
  EXPECT_EQ(cham.bien_doi("Tóm tắt đoạn sau.", "xin chào"), "");
  server_.set_script([](const ChatCall&) {
    ChatAnswer a;
    a.status = 401;
    return a;
  });
  // The HTTP error reaches the caller as it is, while a missing key gives LoiAi.
  EXPECT_THROW(cham.bien_doi("Tóm tắt đoạn sau.", "xin chào"), http::HttpError);
}

// A service that quotes the key in its error page: the log the warning goes to gets
// neither the key nor a piece of it, whatever the key looks like and wherever the kept
// part of the page ends.
TEST_F(BoChamCauTest, AKeyEchoedInAnErrorPageNeverReachesTheLog) {
  const fs::path nhat_ky = root_ / "nha" / "data" / "nhat-ky.log";
  log::open(nhat_ky);
  // One key with the "sk-" start and one without, so hiding keys by that start alone is not
  // enough.
  for (const std::string& khoa : {KHOA, std::string("khoa-rieng-cua-toi-123456")}) {
    const std::string pages[] = {
        R"({"error": "invalid header Authorization: Bearer )" + khoa + R"("})",
        R"({"error": {"message": "Incorrect API key provided: )" + khoa + R"("}})",
        std::string(190, '.') + khoa,  // only 200 bytes of a page are kept: the cut falls in the key
    };
    for (const std::string& page : pages) {
      server_.set_script([&](const ChatCall&) {
        ChatAnswer a;
        a.status = 401;
        a.raw = page;
        return a;
      });
      BoChamCau cham(ch_, khoa);
      EXPECT_EQ(cham.sua("xin chào các bạn"), KetQua("xin chào các bạn", false));
    }
    const std::string text = read_file(nhat_ky);
    // Looks for the first eight characters, because the last page leaves room for ten bytes of the
    // key after its 190 dots. A search for the whole longer key would miss that piece.
    EXPECT_EQ(text.find(khoa.substr(0, 8)), std::string::npos) << text;
  }
  // Turns the log away from this file before TearDown drops the folder it lies in.
  log::open({});
  // Two keys with three pages each. Without this count, a log that received nothing would pass as
  // well.
  EXPECT_EQ(warnings().size(), 6u);
}

// A service that sends the call on to another host: the user's words never go there. A
// redirect that stays on the host is still followed.
TEST_F(BoChamCauTest, ARedirectToAnotherHostIsRefused) {
  // Status 307 keeps the method and the body, so a client that follows it sends the user's text
  // again to the new address.
  auto to = [](std::string base) {
    return [base](const test::HttpRequest&) { return test::redirect(307, base + "/chat/completions"); };
  };
  std::string elsewhere = server_.base_url();
  // The same server under another host name. A followed redirect would really arrive there and
  // show in the call count.
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  test::HttpServer moved(to(elsewhere));
  ch_["dia_chi_ai"] = moved.url("/v1");

  BoChamCau cham(ch_, KHOA);
  EXPECT_EQ(cham.sua("xin chào các bạn"), KetQua("xin chào các bạn", false));
  EXPECT_TRUE(cham.loi_mang());
  EXPECT_EQ(server_.call_count(), 0u);

  // This target differs from the first address only in its port, which still counts as the same
  // host.
  moved.set_handler(to(server_.base_url()));
  EXPECT_EQ(cham.sua("xin chào các bạn"), KetQua("xin chào các bạn", true));
  EXPECT_EQ(server_.call_count(), 1u);
}

TEST_F(BoChamCauTest, ReadyWithKeyAndSwitch) {
  BoChamCau cham(ch_, KHOA);
  EXPECT_TRUE(cham.san_sang());
  EXPECT_EQ(cham.khoa(), KHOA);
  Json tat = ch_;
  tat["cham_cau_bang_ai"] = false;
  // New settings take effect on an existing editor; it need not be built again.
  cham.dat_ch(tat);
  EXPECT_FALSE(cham.san_sang());
  // Switched off still edits when asked: the callers decide.
  EXPECT_EQ(cham.sua("xin chào các bạn"), KetQua("xin chào các bạn", true));
  EXPECT_FALSE(BoChamCau(tat, std::nullopt).san_sang());
}

}  // namespace
}  // namespace kivo::bo_cham_cau
