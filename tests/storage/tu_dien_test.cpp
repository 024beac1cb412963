/*
 * Checks the user's plain-text word lists: keywords, correction pairs and abbreviations, from
 * reading their lines to applying them and writing them back. Readers without a path argument use
 * the user folder that ThuMucTam sets, so it is built before they are called. The line parsers,
 * the line writers and ap_sua_tu work on values alone and need no folder.
 */
#include "storage/tu_dien.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/storage/thu_muc_tam.hpp"

namespace kivo::tu_dien {
namespace {

namespace fs = std::filesystem;
#ifndef _WIN32
using test::FileSizeLimit;
#endif
using test::ThuMucTam;

// Gives the content of a list file, both ends included: ("u", 1, 2) makes "u1\r\nu2\r\n".
std::string danh_sach(const std::string& ten, int tu, int den) {
  std::string out;
  for (int i = tu; i <= den; ++i) out += ten + std::to_string(i) + "\r\n";
  return out;
}

// Gives the expected keyword string; a negative buoc counts down, so ("m", 3, 1, -1) makes "m3,
// m2, m1". buoc must not be 0, or the loop would not advance.
std::string noi(const std::string& ten, int tu, int den, int buoc) {
  std::string out;
  for (int i = tu; buoc > 0 ? i <= den : i >= den; i += buoc) {
    if (!out.empty()) out += ", ";
    out += ten + std::to_string(i);
  }
  return out;
}

TEST(DocDong, SkipsBlanksAndCommentsAndTrims) {
  ThuMucTam t;
  // Mixes a byte order mark with CRLF, LF and lone CR line ends; none of them may end up in a
  // keyword.
  t.nha_co("tu-khoa.txt", "\xEF\xBB\xBF" "KiVo\n  # ghi chú\r\n\r\n  Hugging Face  \rGPT-4o\r\n#x\n  ");
  EXPECT_EQ(doc_tu_khoa(), (std::vector<std::string>{"KiVo", "Hugging Face", "GPT-4o"}));
  EXPECT_TRUE(doc_dong(t.nha / "none.txt").empty());
}

TEST(DocDong, InvalidUtf8FailsNamingTheFile) {
  ThuMucTam t;
  // Three kinds of bad bytes: here a three-byte character cut short, then a byte UTF-8 never uses,
  // then a lead byte without its continuation.
  t.nha_co("tu-khoa.txt", "ok\r\nb\xE1\xBA\r\n");
  t.nha_co("sua-tu.txt", "a => \xff\r\n");
  t.nha_co("go-tat.txt", "\xc3\x28 => x\r\n");
  const auto names_file = [](const std::function<void()>& read, const fs::path& path) {
    try {
      read();
      ADD_FAILURE() << path;
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  };
  names_file([] { doc_tu_khoa(); }, t.nha / "tu-khoa.txt");
  names_file([] { chuoi_tu_khoa(); }, t.nha / "tu-khoa.txt");
  names_file([] { doc_sua_tu(); }, t.nha / "sua-tu.txt");
  names_file([] { doc_go_tat(); }, t.nha / "go-tat.txt");
}

TEST(ChuoiTuKhoa, UserKeywordsComeLastAndMinedOnesFillTheRoom) {
  {
    ThuMucTam t;
    t.nha_co("tu-khoa.txt", danh_sach("u", 1, 100));
    t.nha_co("tu-khoa-tu-dong.txt", "# Tự sinh\r\n" + danh_sach("m", 1, 50));
    // The default room is 90 keywords. With 100 of the user's own, the first ten drop out and the
    // mined ones get no place.
    EXPECT_EQ(chuoi_tu_khoa(), noi("u", 11, 100, 1));
  }
  {
    ThuMucTam t;
    t.nha_co("tu-khoa.txt", danh_sach("u", 1, 10));
    t.nha_co("tu-khoa-tu-dong.txt", danh_sach("m", 1, 200));
    // Ten user keywords leave 80 places, filled with m1 to m80 in reverse, so the first mined ones
    // stand next to the user's. With room for 12, just m2 and m1 fit.
    EXPECT_EQ(chuoi_tu_khoa(), noi("m", 80, 1, -1) + ", " + noi("u", 1, 10, 1));
    EXPECT_EQ(chuoi_tu_khoa(12), "m2, m1, " + noi("u", 1, 10, 1));
    EXPECT_EQ(chuoi_tu_khoa(0), "");
  }
  {
    ThuMucTam t;
    t.nha_co("tu-khoa.txt", "Hugging Face\r\nKiVo\r\n");
    t.nha_co("tu-khoa-tu-dong.txt", "hugging face\r\nPython\r\nKIVO\r\n");
    // Repeats are found without regard to case, and the user's spelling wins over the mined one.
    EXPECT_EQ(chuoi_tu_khoa(), "Python, Hugging Face, KiVo");
  }
  {
    ThuMucTam t;  // no files at all
    EXPECT_EQ(chuoi_tu_khoa(), "");
  }
}

TEST(SuaTu, LineSyntax) {
  const struct {
    const char* line;
    std::vector<CapSua> pairs;
  } cases[] = {
      {"ừm =>", {{"ừm", ""}}},
      {"open ai => OpenAI  # tên công ty", {{"open ai", "OpenAI"}}},
      {"  a =>  b => c ", {{"a", "b => c"}}},
      {"c sharp => C# ok", {{"c sharp", "C# ok"}}},  // one blank before # is content
      {"no arrow here", {}},
      {" => empty wrong side", {}},
      {"  # gi => gì", {}},
      {"", {}},
  };
  // The first arrow divides the line, so later ones belong to the right side. An empty right side
  // is kept, since it deletes the word; an empty left side drops the line.
  for (const auto& c : cases) EXPECT_EQ(phan_tich_sua_tu(c.line), c.pairs) << c.line;
}

TEST(SuaTu, LongestWrongSideFirstStable) {
  ThuMucTam t;
  t.nha_co("sua-tu.txt", "gi => gì\r\nab => 1\r\ngi pi ti => GPT\nđà => 2\nxy => 3\r\n");
  // Length counts characters, not bytes: "đà" takes more bytes than "gi" yet ties with it, and
  // ties keep the order of the file.
  EXPECT_EQ(doc_sua_tu(), (std::vector<CapSua>{
                              {"gi pi ti", "GPT"}, {"gi", "gì"}, {"ab", "1"}, {"đà", "2"}, {"xy", "3"}}));
  t.nha_co("sua-tu.txt", "gi pi ti => GPT\r\ngi => gì\r\n");
  // Were "gi" applied first, it would break up the longer phrase and "GPT" would never appear.
  EXPECT_EQ(ap_sua_tu("con gi pi ti", doc_sua_tu()), "con GPT");
}

TEST(SuaTu, ApplyingPairs) {
  const struct {
    const char* text;
    std::vector<CapSua> pairs;
    const char* result;
  } cases[] = {
      {"ừm tôi ừm đi", {{"ừm", ""}}, " tôi  đi"},
      {"ừmm ừm_ ừm1", {{"ừm", ""}}, "ừmm ừm_ ừm1"},
      {"Con GI PI TI và Gi", {{"gi pi ti", "GPT"}, {"gi", "gì"}}, "Con GPT và gì"},
      {"ĐÀ NẴNG, đà nẵng", {{"đà nẵng", "Đà Nẵng"}}, "Đà Nẵng, Đà Nẵng"},
      {"mở ổ cê", {{"ổ cê", "C:\\Users\\an\\1 $1 \\g<0>"}}, "mở C:\\Users\\an\\1 $1 \\g<0>"},
      {"aaa aa", {{"aa", "b"}}, "aaa b"},
      {"gi gi,gi.", {{"gi", "gì"}}, "gì gì,gì."},
      {"😀gi😀", {{"gi", "X"}}, "😀X😀"},
      // Combining marks are not word characters: [\p{L}\p{N}_] only.
      {"gi\xCC\x80", {{"gi", "X"}}, "X\xCC\x80"},
      {"c++ code, c++x", {{"c++", "C++"}}, "C++ code, c++x"},
      {"Kelvin \xE2\x84\xAA", {{"k", "K"}}, "Kelvin K"},  // the Kelvin sign folds to k
      {"không đổi", {}, "không đổi"},
  };
  // Matches ignore case but must be whole words, so "aa" leaves "aaa" alone and "c++" leaves
  // "c++x". Both sides are literal text: "$1" or "\\1" in a replacement is no group reference.
  // Deleting a word leaves the blanks around it.
  for (const auto& c : cases) EXPECT_EQ(ap_sua_tu(c.text, c.pairs), c.result) << c.text;
}

TEST(GoTat, LineSyntax) {
  ThuMucTam t;
  t.nha_co("go-tat.txt",
           "địa chỉ => Số 1\\nHà Nội\r\n"
           "   # ghi chú => không phải\r\n"
           "mail => a@b.vn # vẫn là nội dung\n"
           "không mũi tên\r\n"
           "mail => lần hai\r");
  // The backslash and n typed in the file become a real line break. A # after the arrow stays
  // content here, and a repeated abbreviation is kept as a second entry.
  EXPECT_EQ(doc_go_tat(), (std::vector<GoTat>{
                              {"địa chỉ", "Số 1\nHà Nội"}, {"mail", "a@b.vn # vẫn là nội dung"}, {"mail", "lần hai"}}));
}

TEST(DongViet, WrittenForms) {
  EXPECT_EQ(dong_sua_tu("Hugging PHASE", "Hugging Face"), "hugging phase => Hugging Face");
  // CR and LF each turn into a blank, hence the two between a and b; a raw line break would split
  // the entry in the file.
  EXPECT_EQ(dong_sua_tu("ĐÀ\nx", "a\r\nb"), "đà x => a  b");
  EXPECT_EQ(dong_go_tat("chữ ký", "Trân trọng,\r\nBan\nbiên\rtập"), "chữ ký => Trân trọng,\\nBan\\nbiên\\ntập");
  EXPECT_EQ(phan_tich_go_tat(dong_go_tat("a", "x\ny")), (std::vector<GoTat>{{"a", "x\ny"}}));
}

TEST(ThemDong, NeverJoinsTheLastLine) {
  ThuMucTam t;
  const fs::path p = t.nha / "sua-tu.txt";
  fs::create_directories(t.nha);
  them_dong(p, "a => b");
  EXPECT_EQ(read_file(p), "a => b\r\n");
  write_file_atomic(p, "x => y");  // edited by hand, no final line break
  // The missing line break is added first, or the result would be "x => yc => d". Existing LF ends
  // are not converted.
  them_dong(p, "c => d");
  EXPECT_EQ(read_file(p), "x => y\r\nc => d\r\n");
  write_file_atomic(p, "x => y\n");
  them_dong(p, "c => d");
  EXPECT_EQ(read_file(p), "x => y\nc => d\r\n");
}

TEST(GhiDong, WholeFileWithCrLfAndAFailedWriteKeepsTheOld) {
  ThuMucTam t;
  const fs::path p = t.nha / "go-tat.txt";
  t.nha_co("go-tat.txt", "# cũ\r\n");
  ghi_dong(p, {"# cũ", "a => b"});
  EXPECT_EQ(read_file(p), "# cũ\r\na => b\r\n");
#ifdef _WIN32
  GTEST_SKIP() << test::kNoFileSizeLimit;
#else
  {
    // The 500-byte line cannot fit under the limit of 100, so the write fails part-way.
    FileSizeLimit limit(100);
    EXPECT_THROW(ghi_dong(p, {std::string(500, 'x')}), FileError);
  }
  EXPECT_EQ(read_file(p), "# cũ\r\na => b\r\n");
#endif
}

// Separate callers exclude one another just because each call returns the same object.
TEST(KhoaHoc, OneLockForTheProcess) { EXPECT_EQ(&khoa_hoc(), &khoa_hoc()); }

}  // namespace
}  // namespace kivo::tu_dien
