// Keyword mining: the token and selection rules on texts, then the sources and the file.
#include "learning/tao_tu_khoa.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/learning/fixture.hpp"
#include "tests/support/links.hpp"

namespace kivo::tao_tu_khoa {
namespace {

namespace fs = std::filesystem;

using json::Json;
using Found = std::vector<TuKhoa>;

std::vector<std::string> times(int n, const std::string& text) { return std::vector<std::string>(n, text); }
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TaoTuKhoa, CountsAndSelection) {
  struct Case {
    const char* what;
    std::vector<std::string> texts, notes;
    Found want;
  };
  const Case cases[] = {
      {"three uses make a word", times(3, "mở Docker") + times(2, "dùng Podman"), {}, {{"Docker", 3}}},
      {"a phrase needs four", times(4, "Hugging Face nhé"), {},
       {{"Hugging", 4}, {"Hugging Face", 4}, {"Face", 4}}},
      {"three uses of a phrase are not enough", times(3, "Hugging Face nhé"), {},
       {{"Hugging", 3}, {"Face", 3}}},
      {"case is one key, the most frequent form is written",
       {"hỏi ChatGPT", "hỏi chatgpt", "hỏi ChatGPT"}, {}, {{"ChatGPT", 3}}},
      {"a note counts a word once", {}, {"a\n" + std::string(10, ' ') + "Kubernetes Kubernetes kubernetes"}, {}},
      {"three notes make it", {}, times(3, "n\nKubernetes Kubernetes"), {{"Kubernetes", 3}}},
      {"Vietnamese-looking, digits, underscores and stop words never count",
       times(5, "chat map team GPT4 node_modules the http được phần mềm"), {}, {}},
      {"a near-duplicate used less is dropped", times(12, "Claude") + times(5, "Claud"), {}, {{"Claude", 12}}},
      {"near-duplicates used as often both stay", times(5, "Claude") + times(5, "Claud"), {},
       {{"Claude", 5}, {"Claud", 5}}},
      {"addresses, mail, paths and inline code are no words",
       times(3, "https://Example.com/Docs (foo@Mailer.com) C:\\Users\\Tavin `Makefile` xong"), {}, {}},
      {"signs inside terms, ends stripped", times(3, "C++ Node.js -Redis_ Vue.js. a-b-c"), {},
       {{"C++", 3}, {"Node.js", 3}, {"Redis", 3}, {"Vue.js", 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(dem_tu_khoa(c.texts, c.notes, 200), c.want) << c.what;
  EXPECT_EQ(dem_tu_khoa(times(3, "Docker Redis Kafka"), {}, 2), (Found{{"Docker", 3}, {"Redis", 3}}));
}

TEST(TaoTuKhoa, VietnameseSyllables) {
  for (const char* w : {"chat", "map", "team", "ai", "Nghieng", "thuyen", "khoai", "quy"})
    EXPECT_TRUE(la_tieng_viet(w)) << w;
  for (const char* w : {"code", "data", "tool", "claude", "docker", "gpt", "ab"}) EXPECT_FALSE(la_tieng_viet(w)) << w;
}

TEST(TaoTuKhoa, TheUsersOwnWriting) {
  EXPECT_TRUE(la_cua_anh("sửa giúp anh cái test"));
  for (const std::string& t : {std::string(""), std::string("<command-name>/clear"), std::string(2501, 'a'),
                               std::string("thêm webhook vào"), std::string("Caveat: the messages"),
                               std::string("[Request interrupted by user]")})
    EXPECT_FALSE(la_cua_anh(t)) << t.substr(0, 30);
  EXPECT_TRUE(la_cua_anh(std::string(2500, 'a')));
}

TEST(TaoTuKhoa, NoteRemovals) {
  EXPECT_EQ(van_ban_ghi_chu("name", "---\ntags: [Secret]\n---\nBody ```\nHiddenCode\n``` text "
                                    "[[Wiki Link]] and ![Alt](Image.png) end"),
            "name\n \nBody   text   and   end");
  // Unclosed blocks and a "---" not at the very start stay.
  EXPECT_EQ(van_ban_ghi_chu("n", "x\n---\ny\n---\n``` open"), "n\nx\n---\ny\n---\n``` open");
}

class Mining : public test::LearningTest {};

TEST_F(Mining, AllSourcesIntoTheFile) {
  write(data() / "wispr-lich-su.jsonl", "{\"text\": \"Terraform Terraform Terraform\"}\n");
  write(data() / "lich-su.jsonl", "{\"tho\": \"Terraform nhé\", \"cuoi\": \"\"}\r\n{broken\r\n");
  const fs::path a = projects() / "p" / "a.jsonl";
  write(a, test::record("user", "dùng Terraform nhé") +
               test::record("user", "Terraform", "", Json{{"isMeta", true}}) +
               test::record("user", "<command-name>Terraform</command-name>") +
               test::record("user", "Terraform webhook") +
               test::record("user", "Terraform " + std::string(2500, 'x')) +
               test::record("assistant", "Terraform Terraform Terraform") +
               "{\"type\": \"user\", broken\n" + test::record("user", "Terraform"));
  write(projects() / "p" / "b.jsonl",
        test::record("user", Json::array({{{"type", "text"}, {"text", "Terraform ok"}},
                                          {{"type", "tool_result"}, {"content", "Terraform"}}})));

  const fs::path notes = root / "notes";
  write(nha / "cau-hinh.json", json::dump(Json{{"thu_muc_bo_nao", notes.string()}}));
  for (const char* note : {"a.md", "sub/b.md", ".hidden/d.md", "99 Archive/e.md", "f.MD"})
    write(notes / note, "Kubernetes");
  // A name that is not UTF-8 neither swallows the note's first word nor stops the walk.
  write(notes / "c \xc3.md", "Kubernetes \xe1\xbb");
  write(notes / "g.md", std::string(CAT_GHI_CHU, 'x') + " Kubernetes");  // beyond the read
  // Where the system makes no links, the walk goes without them.
  test::make_symlink(notes, notes / "loop");
  test::make_symlink(notes / "gone", notes / "gone.md");
#ifndef _WIN32
  ASSERT_EQ(mkfifo((notes / "fifo.md").c_str(), 0644), 0);  // Windows has no FIFOs among files
#endif

  EXPECT_EQ(chay(), (Found{{"Terraform", 3}, {"Kubernetes", 3}}));
  EXPECT_EQ(read(nha / "tu-khoa-tu-dong.txt"),
            "# Tự sinh từ lịch sử làm việc của anh. Đừng sửa tay, sửa ở tu-khoa.txt.\r\n"
            "Terraform\r\nKubernetes\r\n");
}

TEST_F(Mining, NothingToMineStillWritesTheHeader) {
  write(nha / "cau-hinh.json", "{\"thu_muc_bo_nao\": \"/no/such/folder\"}");
  EXPECT_TRUE(chay().empty());
  EXPECT_EQ(read(nha / "tu-khoa-tu-dong.txt"),
            "# Tự sinh từ lịch sử làm việc của anh. Đừng sửa tay, sửa ở tu-khoa.txt.\r\n");
}

}  // namespace
}  // namespace kivo::tao_tu_khoa
