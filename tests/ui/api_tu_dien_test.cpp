// The bridge's dictionary, shortcut and style pages, against the files' literal bytes.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <thread>

#include "storage/tu_dien.hpp"
#include "tests/ui/api_fixture.hpp"

namespace kivo::giao_dien::test {
namespace {

using ::testing::HasSubstr;

// The words of tu_dien() with their source.
std::vector<std::string> tu_va_nguon(const Json& td) {
  std::vector<std::string> out;
  for (const Json& m : td["tu"]) out.push_back(m["tu"].get<std::string>() + "/" + m["nguon"].get<std::string>());
  return out;
}

TEST_F(ApiTest, TuDienListsEachWordOnceNewestFirst) {
  tm.nha_co("tu-khoa.txt", "# ghi chú\r\nDocker\r\nđúng\r\ndocker\r\n");
  tm.nha_co("sua-tu.txt",
            "dung => đúng\nđung => ĐÚNG  # sửa tay\nx =>  # c\n=> y\nừm =>\nkubenet => Kubernetes\n# a => b\n");
  std::string tu_dong = "# Tự sinh\r\nKUBERNETES\r\n";
  for (int i = 1; i <= 200; ++i) tu_dong += "w" + std::to_string(i) + "\r\n";
  tm.nha_co("tu-khoa-tu-dong.txt", tu_dong);

  const Json td = goi("tu_dien");
  const std::vector<std::string> ds = tu_va_nguon(td);
  ASSERT_EQ(ds.size(), 3u + 199u);
  EXPECT_EQ(std::vector<std::string>(ds.begin(), ds.begin() + 4),
            (std::vector<std::string>{"docker/ban", "đúng/ban", "Kubernetes/hoc", "w1/tu_dong"}));
  EXPECT_EQ(ds.back(), "w199/tu_dong");  // beyond the first 200 entries nothing shows
  EXPECT_EQ(td["tu"][0]["sua"], Json::array());
  EXPECT_EQ(td["tu"][1]["sua"], Json::array({"dung", "đung"}));
  EXPECT_EQ(td["tu"][2]["sua"], Json::array({"kubenet"}));
  EXPECT_EQ(td["tu"][3]["sua"], Json::array());
}

TEST_F(ApiTest, EveryListedWordCanBeRemoved) {
  // A pair the listener ignores (an empty wrong side) or reads as a deletion (a right side
  // that is only a comment) is no word of the list.
  tm.nha_co("tu-khoa.txt", "Alpha\r\n");
  tm.nha_co("sua-tu.txt", "x =>  # c\r\n=> y\r\nb => Beta  # tay\r\ngg => Gamma\r\nc => beta\r\n");
  std::vector<std::string> ds = tu_va_nguon(goi("tu_dien"));
  EXPECT_EQ(ds, (std::vector<std::string>{"Alpha/ban", "beta/hoc", "Gamma/hoc"}));
  const Json td = goi("tu_dien");
  for (const Json& m : td["tu"]) goi("xoa_tu", Json::array({m["tu"]}));
  EXPECT_EQ(goi("tu_dien")["tu"], Json::array());
  EXPECT_EQ(nha("sua-tu.txt"), "x =>  # c\r\n=> y\r\n");
}

TEST_F(ApiTest, ThemTuAddsAWordOrAPairAndItsWord) {
  struct Ca {
    const char* chu;
    const char* tu_khoa_truoc;
    const char* sua_tu_truoc;
    const char* tu_khoa;
    const char* sua_tu;
  };
  const std::vector<Ca> ca = {
      {"sai => đúng", "", "", "đúng\r\n", "sai => đúng\r\n"},
      {"sai → đúng", "", "", "đúng\r\n", "sai => đúng\r\n"},
      {"  Sai=>Đúng ", "", "", "Đúng\r\n", "sai => Đúng\r\n"},
      {"SAI => mới", "", "# đầu\nsai => cũ\nkhác => x\n", "mới\r\n", "# đầu\r\nkhác => x\r\nsai => mới\r\n"},
      {"a => b => c", "", "", "b => c\r\n", "a => b => c\r\n"},
      {"x =>", "", "", "x =>\r\n", ""},
      {"=> y", "", "", "=> y\r\n", ""},
      {"Docker", "# giữ\ndocker\n", "", "# giữ\ndocker\n", ""},  // already there: not even rewritten
      {"c", "a\r\n# giữa\r\nb\r\nA\r\n", "", "# giữa\r\na\r\nb\r\nc\r\n", ""},
      // The pair writer adds an English-looking right word itself; it is not added twice.
      {"open ai => OpenAI", "", "", "OpenAI\r\n", "open ai => OpenAI\r\n"},
      {"   ", "", "", "", ""},
  };
  for (const Ca& c : ca) {
    tm.nha_co("tu-khoa.txt", c.tu_khoa_truoc);
    tm.nha_co("sua-tu.txt", c.sua_tu_truoc);
    goi("them_tu", Json::array({c.chu}));
    EXPECT_EQ(nha("tu-khoa.txt"), c.tu_khoa) << c.chu;
    EXPECT_EQ(nha("sua-tu.txt"), c.sua_tu) << c.chu;
  }
  tm.nha_co("tu-khoa.txt", "");
  tm.nha_co("sua-tu.txt", "");
  EXPECT_EQ(goi("them_tu", Json::array({"sai => đúng"}))["tu"][0],
            Json({{"tu", "đúng"}, {"nguon", "ban"}, {"sua", {"sai"}}}));
}

TEST_F(ApiTest, ThemTuRefusesWhatTheFilesWouldReadBackChanged) {
  tm.nha_co("tu-khoa.txt", "giữ\n");
  for (const char* chu : {"#tag", "#a => b", "a => b  # c", "a => dòng\u2028hai"}) {
    try {
      goi("them_tu", Json::array({chu}));
      ADD_FAILURE() << chu;
    } catch (const LoiApi& e) {
      EXPECT_NE(std::string(e.what()), "") << chu;
    }
  }
  EXPECT_EQ(nha("tu-khoa.txt"), "giữ\n");
  EXPECT_EQ(nha("sua-tu.txt"), "");
}

TEST_F(ApiTest, XoaTuRemovesTheWordAndEveryPairLeadingToIt) {
  tm.nha_co("tu-khoa.txt", "khác\r\n# đầu\r\nĐúng\r\n");
  tm.nha_co("tu-khoa-tu-dong.txt", "đúng\r\n");
  const std::string sua_tu = "\xEF\xBB\xBF# sai => đúng\r\nsai => đúng\nsaii => ĐÚNG  # ghi chú\r\n"
                             "khác => khác hẳn\rừm =>\r\nx =>  # c\r\n  đúng\r\nz => đúng hơn";
  tm.nha_co("sua-tu.txt", sua_tu);
  const Json td = goi("xoa_tu", Json::array({"  Đúng "}));
  EXPECT_EQ(nha("tu-khoa.txt"), "# đầu\r\nkhác\r\n");
  EXPECT_EQ(nha("sua-tu.txt"),
            "\xEF\xBB\xBF# sai => đúng\r\nkhác => khác hẳn\rừm =>\r\nx =>  # c\r\n  đúng\r\nz => đúng hơn");
  // The mined word stays: that file is the miner's.
  EXPECT_EQ(tu_va_nguon(td), (std::vector<std::string>{"khác/ban", "đúng hơn/hoc", "khác hẳn/hoc", "đúng/tu_dong"}));

  // A blank word names nothing: the deletion pair stays.
  const std::string truoc = nha("sua-tu.txt");
  goi("xoa_tu", Json::array({"   "}));
  EXPECT_EQ(nha("sua-tu.txt"), truoc);
  EXPECT_EQ(nha("tu-khoa.txt"), "# đầu\r\nkhác\r\n");

  // A missing pair file is written empty.
  fs::remove(tm.nha / "sua-tu.txt");
  goi("xoa_tu", Json::array({"khác"}));
  EXPECT_TRUE(fs::exists(tm.nha / "sua-tu.txt"));
  EXPECT_EQ(nha("sua-tu.txt"), "");
}

// Lines enough to make a file longer than the writes FileSizeLimit lets through.
std::string nhieu_dong(const char* mau) {
  std::string out;
  for (int i = 0; i < 100; ++i) out += mau + std::to_string(i) + "\r\n";
  return out;
}

TEST_F(ApiTest, ATwoFileChangeSaysWhenTheSecondFileWasNotWritten) {
  const std::string nhieu_cap = nhieu_dong("sai nhiều => đúng nhiều ");
  tm.nha_co("tu-khoa.txt", "đúng\r\nkhác\r\n");
  tm.nha_co("sua-tu.txt", "sai => đúng\r\n" + nhieu_cap);
  {
    kivo::test::FileSizeLimit han(1000);  // the rewrite of sua-tu.txt fails half-way
    try {
      goi("xoa_tu", Json::array({"đúng"}));
      ADD_FAILURE();
    } catch (const LoiApi& e) {
      EXPECT_THAT(e.what(), HasSubstr("removed from tu-khoa.txt"));
      EXPECT_THAT(e.what(), HasSubstr("sua-tu.txt could not be rewritten"));
    }
  }
  EXPECT_EQ(nha("tu-khoa.txt"), "khác\r\n");
  EXPECT_EQ(nha("sua-tu.txt"), "sai => đúng\r\n" + nhieu_cap);  // whole, as it was

  const std::string nhieu_tu = nhieu_dong("từ khóa dài dài ");
  tm.nha_co("tu-khoa.txt", nhieu_tu);
  tm.nha_co("sua-tu.txt", "");
  {
    kivo::test::FileSizeLimit han(1000);  // now the keyword file is the one too long
    try {
      goi("them_tu", Json::array({"sai => đúng"}));
      ADD_FAILURE();
    } catch (const LoiApi& e) {
      EXPECT_THAT(e.what(), HasSubstr("was saved, but the word could not be added to tu-khoa.txt"));
    }
    // When the first file cannot be written, the second is left as it was.
    EXPECT_THROW(goi("xoa_tu", Json::array({"đúng"})), LoiApi);
  }
  EXPECT_EQ(nha("sua-tu.txt"), "sai => đúng\r\n");
  EXPECT_EQ(nha("tu-khoa.txt"), nhieu_tu);
}

TEST_F(ApiTest, EveryRewriteReplacesTheWholeFile) {
  // A second name for each file keeps the old content when the file is replaced by a
  // rename, and would see it cut and rewritten if it were written in place.
  tm.nha_co("tu-khoa.txt", "cũ\r\n");
  tm.nha_co("sua-tu.txt", "a => cũ\r\n");
  tm.nha_co("go-tat.txt", "cũ => x\r\n");
  const auto giu = [&](const char* ten) {
    const fs::path ban = tm.root / (std::string(ten) + ".cu");
    fs::remove(ban);
    fs::create_hard_link(tm.nha / ten, ban);
    return ban;
  };
  const std::vector<std::pair<const char*, std::function<void()>>> ca = {
      {"cau-hinh.json", [&] { goi("dat", Json::array({"am_bao", false})); }},
      {"tu-khoa.txt", [&] { goi("them_tu", Json::array({"mới"})); }},
      {"sua-tu.txt", [&] { goi("them_tu", Json::array({"b => mới hơn"})); }},
      {"sua-tu.txt", [&] { goi("xoa_tu", Json::array({"cũ"})); }},
      {"go-tat.txt", [&] { goi("luu_go_tat", Json::array({Json::array({{{"noi", "mới"}, {"ra", "y"}}})})); }},
  };
  for (const auto& [ten, lam] : ca) {
    const std::string truoc = nha(ten);
    const fs::path ban = giu(ten);
    lam();
    EXPECT_NE(nha(ten), truoc) << ten;
    EXPECT_EQ(read_file(ban), truoc) << ten;
  }
}

TEST_F(ApiTest, ShortcutsComeBackExactlyAsSaved) {
  tm.nha_co("go-tat.txt", "# mẫu\r\ncũ => bỏ\n  # thụt\r\n");
  const Json ds = Json::array({
      {{"noi", "chữ ký"}, {"ra", "Trân trọng,\nBan biên tập"}},
      {{"noi", " "}, {"ra", "bỏ vì không có cụm"}},
      {{"noi", "địa chỉ"}, {"ra", "  "}},
      {{"noi", " gõ "}, {"ra", " a => b # c "}},
      {{"noi", "đường dẫn"}, {"ra", "C:\\Users\\An\\\nD:\\"}},
      {{"noi", "ổ"}},
  });
  const Json ra = goi("luu_go_tat", Json::array({ds}));
  EXPECT_EQ(nha("go-tat.txt"),
            "# mẫu\r\n  # thụt\r\nchữ ký => Trân trọng,\\nBan biên tập\r\ngõ => a => b # c\r\n"
            "đường dẫn => C:\\Users\\An\\\\nD:\\\r\n");
  EXPECT_EQ(ra, Json::array({{{"noi", "chữ ký"}, {"ra", "Trân trọng,\nBan biên tập"}},
                             {{"noi", "gõ"}, {"ra", "a => b # c"}},
                             {{"noi", "đường dẫn"}, {"ra", "C:\\Users\\An\\\nD:\\"}}}));
  EXPECT_EQ(goi("go_tat"), ra);
}

TEST_F(ApiTest, ShortcutsTheFileCannotHoldAreRefused) {
  tm.nha_co("go-tat.txt", "giữ => nguyên\r\n");
  const std::vector<Json> sai = {
      {{"noi", "ổ"}, {"ra", "C:\\new"}},           // read back as a line break
      {{"noi", "dán"}, {"ra", "dòng 1\r\ndòng 2"}},  // the CR would not come back
      {{"noi", "a => b"}, {"ra", "c"}},              // read back as phrase "a", text "b => c"
      {{"noi", "#x"}, {"ra", "c"}},                  // a comment line
      {{"noi", "hai\ndòng"}, {"ra", "c"}},
      {{"noi", "số"}, {"ra", 5}},
      "không phải mục",
  };
  for (const Json& muc : sai) {
    EXPECT_THROW(goi("luu_go_tat", Json::array({Json::array({{{"noi", "tốt"}, {"ra", "x"}}, muc})})), LoiApi)
        << muc;
    EXPECT_EQ(nha("go-tat.txt"), "giữ => nguyên\r\n");
  }
}

TEST_F(ApiTest, VanPhongCountsTheRecentApplications) {
  Json vp = goi("van_phong");
  ASSERT_EQ(vp["nhom"].size(), 4u);
  EXPECT_EQ(vp["nhom"][0], Json({{"ma", "chat"}, {"ten", "Chat"}, {"mo_ta", "Chat d"}, {"vi_du", "Chat ex"}}));
  EXPECT_EQ(vp["nhom"][1]["ma"], "trang_trong");
  EXPECT_EQ(vp["nhom"][1]["mo_ta"], "style.formal_d");  // no text: the key
  EXPECT_EQ(vp["nhom"][3]["ma"], "thuong");
  EXPECT_EQ(vp["app"], Json::array());

  std::vector<Json> ban_ghi;
  for (int i = 0; i < 50; ++i) ban_ghi.push_back({{"app", "Outlook"}});  // pushed out by the 600 after it
  const auto them = [&](const std::string& app, int lan) {
    for (int i = 0; i < lan; ++i) ban_ghi.push_back({{"app", app}});
  };
  them("Slack", 100), them("code", 100), them("", 100), them("soffice.bin", 3), ban_ghi.push_back({{"luc", "x"}});
  for (int a = 0; a < 10; ++a) them("app" + std::to_string(a), 29 - a);
  them("slack", 52);
  lich_su_co(ban_ghi);
  tm.nha_co("cau-hinh.json", R"({"van_phong": {"code": "trang_trong"}})");
  vp = goi("van_phong");
  ASSERT_EQ(vp["app"].size(), 10u);
  // Of 651 records the first 51 fall outside: every Outlook take and one of Slack's.
  EXPECT_EQ(vp["app"][0], Json({{"ten", "slack"}, {"lan", 151}, {"kieu", "chat"}}));
  EXPECT_EQ(vp["app"][1], Json({{"ten", "code"}, {"lan", 100}, {"kieu", "trang_trong"}}));
  EXPECT_EQ(vp["app"][2], Json({{"ten", "app0"}, {"lan", 29}, {"kieu", "thuong"}}));
  EXPECT_EQ(vp["app"][9]["ten"], "app7");  // app8, app9 and soffice.bin have fewer
}

TEST_F(ApiTest, DatVanPhongStoresOnlyWhatDiffersFromTheDefault) {
  tm.nha_co("cau-hinh.json", R"({"van_phong": {"zalo": "thuong", "code": "lenh"}})");
  EXPECT_EQ(goi("dat_van_phong", Json::array({"slack", "lenh"})), true);
  EXPECT_EQ(goi("dat_van_phong", Json::array({"code", "lenh"})), true);  // its default: the entry goes
  EXPECT_EQ(ch()["van_phong"], Json({{"zalo", "thuong"}, {"slack", "lenh"}}));
  const std::vector<std::pair<std::string, std::string>> sai = {
      {"slack", "nhanh"}, {"Slack", "lenh"}, {"", "chat"}, {" slack", "chat"}, {"a\nb", "chat"}};
  for (const auto& [app, kieu] : sai) EXPECT_THROW(goi("dat_van_phong", Json::array({app, kieu})), LoiApi) << app;
  EXPECT_EQ(ch()["van_phong"], Json({{"zalo", "thuong"}, {"slack", "lenh"}}));
}

TEST_F(ApiTest, CallsFromSeveralThreadsLoseNoWord) {
  std::vector<std::thread> luong;
  for (int t = 0; t < 4; ++t)
    luong.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) goi("them_tu", Json::array({"từ" + std::to_string(t * 10 + i)}));
    });
  for (auto& l : luong) l.join();
  EXPECT_EQ(tu_dien::doc_tu_khoa().size(), 40u);
}

}  // namespace
}  // namespace kivo::giao_dien::test
