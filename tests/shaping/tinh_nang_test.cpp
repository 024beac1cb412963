/*
 * Checks the text-shaping functions, mostly through tables of inputs and expected results.
 * phong_cach picks a style name from the application, the window title and a map of overrides;
 * goi_y_ai and ap_phong_cach turn such a name into a hint or a small edit. la_lenh and
 * co_the_la_lenh recognise command phrases at the start of a take, while go_tat looks a whole take
 * up as a shortcut. Only the GoTatFile test sets up folders and files; the others pass their data
 * in.
 */
#include "shaping/tinh_nang.hpp"

#include "common/files.hpp"
#include "common/text.hpp"
#include "storage/noi_luu.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace kivo::tinh_nang {
namespace {

namespace fs = std::filesystem;

TEST(PhongCach, Table) {
  const std::map<std::string, std::string> none;
  // The keys are lower case while one row passes "Chrome", so the lookup has to ignore the case of
  // the application name.
  const std::map<std::string, std::string> overrides = {{"zalo", "thuong"}, {"chrome", "la"}};
  // Title keywords match inside longer words too: "Password manager" contains "word" and so comes
  // out as trang_trong.
  struct Case { std::optional<std::string_view> app; std::string_view title; const std::map<std::string, std::string>* ghi_de; std::string kind; } cases[] = {
      {"WINWORD", "Báo cáo.docx", &none, "trang_trong"},
      {"chrome", "(3) Messenger - Google Chrome", &none, "chat"},
      {"Code", "Slack | general — Visual Studio Code", &none, "lenh"},
      {"firefox", "Password manager", &none, "trang_trong"},  // merely holds "word"
      {"zalo", "Zalo", &overrides, "thuong"},                 // an override beats the tables
      {"Chrome", "Gmail", &overrides, "la"},                   // stored value returned unchecked
      {"", "Trang chủ", &none, "thuong"},
      {std::nullopt, "", &none, "thuong"},
      {"firefox", "Gmail — Telegram Web", &none, "chat"},     // chat title beats formal one
      {"kitty", "Telegram", &none, "lenh"},                   // lenh app beats any title
      // Linux names of the same kinds of application.
      {"gnome-terminal-server", "", &none, "lenh"},
      {"konsole", "", &none, "lenh"},
      {"kgx", "", &none, "lenh"},  // GNOME Console
      {"ptyxis", "", &none, "lenh"},
      {"wezterm-gui", "", &none, "lenh"},
      {"ghostty", "", &none, "lenh"},
      {"terminator", "", &none, "lenh"},
      {"telegram-desktop", "", &none, "chat"},
      {"signal-desktop", "", &none, "chat"},
      {"soffice.bin", "", &none, "trang_trong"},
      {"evolution", "", &none, "trang_trong"},
      {"windowsterminal", "", &none, "lenh"},
      {"antigravity ide", "", &none, "lenh"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(phong_cach(c.app, c.title, *c.ghi_de), c.kind) << c.app.value_or("(absent)") << " / " << c.title;
}

TEST(PhongCach, HintsAndChatStyle) {
  EXPECT_EQ(goi_y_ai("chat"), "Đây là tin nhắn chat: giữ giọng thân mật, câu ngắn, không thêm chữ.");
  EXPECT_EQ(goi_y_ai("thuong"), "");
  EXPECT_EQ(goi_y_ai("khac"), "");
  // goi_y_ai may return empty text for a kind, which cannot tell a missing entry from an empty
  // one, so the table itself is asked.
  for (auto kind : CAC_KIEU) EXPECT_TRUE(GOI_Y_AI.contains(kind));

  // Only chat loses a final full stop, and only in a simple text: "Ok." becomes "Ok", but "Giá 3.5
  // triệu.", with a dot inside, and the two-line text come back whole.
  struct Case { const char* text; const char* kind; const char* out; } cases[] = {
      {"Ok.", "chat", "Ok"},
      {"Giá 3.5 triệu.", "chat", "Giá 3.5 triệu."},
      {"Xong rồi!", "chat", "Xong rồi!"},
      {"Dòng một\nDòng hai.", "chat", "Dòng một\nDòng hai."},
      {"", "chat", ""},
      {"Ok.", "trang_trong", "Ok."},
      {"Ok.", "thuong", "Ok."},
      {"Ok.", "la", "Ok."},
  };
  for (const auto& c : cases) EXPECT_EQ(ap_phong_cach(c.text, c.kind), c.out) << c.text << " / " << c.kind;
  // Unicode does not decompose đ into d and a mark, so removing combining marks alone would not
  // turn "Đi" into "di".
  EXPECT_EQ(bo_dau("Gõ Tắt Đi"), "go tat di");
}

TEST(LaLenh, Table) {
  // Rows count from 1, so i(1) is LENH[0].second; at() throws on a row outside the table.
  const auto& i = [](std::size_t row) { return LENH.at(row - 1).second; };
  // The second value is what follows the command phrase, trimmed of punctuation at its edges but
  // with its capitals and accents kept, as in "cho Sếp Lan".
  struct Case { std::string take; std::optional<KetQuaLenh> out; } cases[] = {
      {"Dịch sang tiếng Anh", KetQuaLenh{i(1), ""}},
      {"Em ơi, viết gọn lại cho trang trọng.", KetQuaLenh{i(5), "lại cho trang trọng"}},
      {"Hãy tóm tắt: ba ý chính", KetQuaLenh{i(8), "ba ý chính"}},
      {"Giúp anh, sửa chính tả", KetQuaLenh{i(11), ""}},
      {"Sửa lại chính tả giúp anh", KetQuaLenh{i(10), "chính tả giúp anh"}},
      {"  ...Dịch ra tiếng Việt, cho Sếp Lan.", KetQuaLenh{i(4), "cho Sếp Lan"}},
      {"gạch đầu dòng", KetQuaLenh{i(15), ""}},
      {nfd("Dịch sang tiếng Việt giùm nhé"), KetQuaLenh{i(3), "giùm nhé"}},
      {"Em ơi hãy dịch sang tiếng Anh", std::nullopt},  // only one lead word goes
      {"dịch giúp anh sang tiếng anh", std::nullopt},
      {"xin chào", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(la_lenh(c.take), c.out) << c.take;
  // The rows above find their expected text by position, so inserting or reordering entries shifts
  // them, and they cannot notice a reworded instruction.
  EXPECT_EQ(LENH.size(), 15u);
  EXPECT_EQ(LENH[0].second, "Dịch đoạn sau sang tiếng Anh tự nhiên.");
}

TEST(CoTheLaLenh, Table) {
  // True means the take may still grow into a command, not that la_lenh accepts it: empty text is
  // true here but gives no command there. Words after a complete phrase make it false, although
  // la_lenh allows such a remainder.
  struct Case { const char* take; bool maybe; } cases[] = {
      {"dịch", true},
      {"dịch sang", true},
      {"em ơi", true},
      {"Em ơi,", true},
      {"", true},
      {"Tóm tắt.", true},
      {"xin chào", false},
      {"dịch sang tiếng anh giúp anh", false},
  };
  for (const auto& c : cases) EXPECT_EQ(co_the_la_lenh(c.take), c.maybe) << c.take;
}

TEST(GoTat, AgainstAList) {
  const std::vector<tu_dien::GoTat> ds = {
      {"Địa chỉ nhà", "Số 1\nHà Nội"},
      {"chữ ký", "Trân trọng,\nBan biên tập"},
      {"chu ky", "second of equal ratio"},
      {"email công ty", "ban@cong-ty.vn"},
  };
  // The ratio is twice the matching characters over both lengths. "địa chỉ nhà mình" scores 22/27
  // and fails while 22/24 passes, so the limit lies between those two.
  struct Case { const char* take; std::optional<std::string> out; } cases[] = {
      {"địa chỉ nhà!", "Số 1\nHà Nội"},
      {"  Địa chỉ   nhà ", "Số 1\nHà Nội"},  // inner blanks count: 22/24 ≈ 0.92
      {"địa chỉ nhà mình", std::nullopt},  // ratio about 0.81
      {"Chữ ký.", "Trân trọng,\nBan biên tập"},  // first of equal ratios wins
      {"email cong ti", "ban@cong-ty.vn"},  // 24/26 ≈ 0.92
      {"một hai ba bốn năm sáu bảy tám chín", std::nullopt},
      {"?!...", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(go_tat(c.take, ds), c.out) << c.take;
  EXPECT_EQ(go_tat("địa chỉ nhà", {}), std::nullopt);
  // A phrase holding a line break (only a caller's own list can) is folded on its own.
  EXPECT_EQ(go_tat("địa chỉ", {{"chữ\nký", "1"}, {"Địa chỉ", "2"}}), "2");
  // Invalid UTF-8 in the take is simply no match, whereas in the shortcut file it is an error.
  EXPECT_EQ(go_tat("\xff\xfe", ds), std::nullopt);

  // Nine words never match, even a stored nine-word phrase.
  const std::vector<tu_dien::GoTat> long_phrase = {{"một hai ba bốn năm sáu bảy tám chín", "x"}};
  EXPECT_EQ(go_tat("một hai ba bốn năm sáu bảy tám chín", long_phrase), std::nullopt);
  // Without "một " the take keeps 31 of the phrase's 35 characters, giving 62/66. The word limit
  // therefore applies to the take, not to the stored phrase.
  EXPECT_EQ(go_tat("hai ba bốn năm sáu bảy tám chín", long_phrase), "x");  // eight words, 0.94
}

class GoTatFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<test::TempFolder>("kivo-go-tat-");
    dir_ = folder_->path();
    fs::create_directories(dir_ / "data");
    // go-tat.txt is found in dir_ itself, not in its data subfolder, so the test writes it there.
    noi_luu::dat_thu_muc({dir_, dir_, dir_ / "data"});
  }
  void TearDown() override { folder_.reset(); }
  std::unique_ptr<test::TempFolder> folder_;
  fs::path dir_;
};

TEST_F(GoTatFile, ReadsTheFileAtEveryCall) {
  EXPECT_EQ(go_tat("địa chỉ nhà"), std::nullopt);  // no file
  // The doubled backslash puts a literal \n into the file, which the reader turns into a line
  // break; the # line yields no shortcut.
  write_file_atomic(dir_ / "go-tat.txt", "# ghi chú\r\nđịa chỉ => Số 1\\nHà Nội\r\n");
  EXPECT_EQ(go_tat("Địa chỉ."), "Số 1\nHà Nội");
  // Nothing is reset between the two writes, so a list cached by the first call would still answer
  // "Số 1".
  write_file_atomic(dir_ / "go-tat.txt", "địa chỉ => Số 2\r\n");
  EXPECT_EQ(go_tat("Địa chỉ."), "Số 2");
  write_file_atomic(dir_ / "go-tat.txt", "địa chỉ => \xff\r\n");
  EXPECT_THROW(go_tat("Địa chỉ."), FileError);
  // The file still holds the invalid byte here, so a result without an exception shows that the
  // take is rejected before any reading.
  EXPECT_EQ(go_tat("..."), std::nullopt);  // no shortcut take: the file is not needed
}

}  // namespace
}  // namespace kivo::tinh_nang
