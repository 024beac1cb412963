// The bridge's entry, header and home page, history, AI cost, settings, microphone test
// and welcome.
#include <gmock/gmock.h>

#include <cmath>

#include "tests/ui/api_fixture.hpp"

namespace kivo::giao_dien::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- goi ----

TEST_F(ApiTest, OffersExactlyTheTableOfOperations) {
  // The count and both ends of the table are pinned, so adding, removing or moving an operation
  // there has to be matched here on purpose.
  const auto& ten = Api::ten_cac_thao_tac();
  EXPECT_EQ(ten.size(), 26u);
  EXPECT_EQ(ten.front(), "ban_dich");
  EXPECT_EQ(ten.back(), "xong_chao");
  for (const std::string& t : ten) EXPECT_FALSE(t.starts_with('_')) << t;
  // The start-up entry is the page's through dat("tu_bat") and cai_dat only.
  EXPECT_EQ(std::count(ten.begin(), ten.end(), "co_tu_bat"), 0);
}

// Each entry pairs an operation name with its raw argument list. Unknown names, wrong counts,
// wrong types and arguments that are no list all have to end in LoiApi, so the page gets one kind
// of error for every malformed call.
TEST_F(ApiTest, RefusesNamesAndArgumentsItDoesNotTake) {
  const std::vector<std::pair<std::string, Json>> sai = {
      {"_ch", Json::array()},
      {"_ghi_tu_khoa", Json::array({Json::array({"x"})})},
      {"co_tu_bat", Json::array()},
      {"xoa_he_thong", Json::array()},
      {"", Json::array()},
      {"them_tu", Json::array({42})},              // not a text
      {"them_tu", Json::array()},                  // missing, and no default
      {"them_tu", Json::array({"a", "b"})},        // one too many
      {"lich_su", Json::array({"x", "60"})},       // a count as a text
      {"dat_so_du", Json::array({"10"})},          // a balance as a text
      {"luu_go_tat", Json::array({"noi => ra"})},  // not a list
      {"xong_chao", Json::array({Json::array()})},
      {"dat", Json::array({"am_bao"})},            // no value
      {"tu_dien", Json::object()},                 // arguments not a list
  };
  for (const auto& [ten, doi_so] : sai) EXPECT_THROW(goi(ten, doi_so), LoiApi) << ten << " " << doi_so;
  // Several of the refused calls name operations that write files. Finding the keyword file and
  // the configuration still empty shows that arguments are checked before anything is stored.
  EXPECT_EQ(nha("tu-khoa.txt"), "");
  EXPECT_EQ(ch(), Json::object());
}

TEST_F(ApiTest, MissingOrNullTrailingArgumentsTakeTheDefaults) {
  std::vector<Json> ban_ghi;
  // Record i lies 100 - i seconds back, so the texts run from "câu 0", the oldest, to "câu 69",
  // the newest. Seventy records are more than the default count of 60, which makes the cut
  // visible.
  for (int i = 0; i < 70; ++i) ban_ghi.push_back({{"luc", luc_truoc(100 - i)}, {"cuoi", "câu " + std::to_string(i)}});
  lich_su_co(ban_ghi);
  EXPECT_EQ(goi("lich_su").size(), 60u);
  // A null in place of the whole argument list and a null in each position both mean "use the
  // default", just like arguments left out.
  EXPECT_EQ(goi("lich_su", nullptr).size(), 60u);
  EXPECT_EQ(goi("lich_su", Json::array({nullptr, nullptr})).size(), 60u);
  EXPECT_EQ(goi("lich_su", Json::array({"câu 6"})).size(), 11u);  // "câu 6" and "câu 60" to "câu 69"
}

TEST_F(ApiTest, AFileThatCannotBeReadFailsTheCallNotTheWindow) {
  tm.nha_co("cau-hinh.json", "{ broken");
  for (const char* ten : {"cai_dat", "thong_tin", "ban_dich", "chi_phi", "van_phong"})
    EXPECT_THROW(goi(ten), LoiApi) << ten;
  // dat has to read the old configuration before it can change one member. If a failed read were
  // taken for an empty configuration, this call would replace the user's damaged but repairable
  // file.
  EXPECT_THROW(goi("dat", Json::array({"am_bao", false})), LoiApi);
  EXPECT_EQ(nha("cau-hinh.json"), "{ broken");  // nothing written after the failing read

  // The bytes FF FE cannot occur in UTF-8, so the keyword file fails to decode although its first
  // line is fine. The message must name the file, since the user has to know which one to repair.
  tm.nha_co("tu-khoa.txt", "ok\n\xff\xfe\n");
  try {
    goi("tu_dien");
    FAIL();
  } catch (const LoiApi& e) {
    EXPECT_THAT(e.what(), HasSubstr("tu-khoa.txt"));
  }
  // The window goes on: other calls still work.
  EXPECT_EQ(goi("tong_quan")["lan_tuan"], 0);
}

// ---- Header and home page ----

TEST_F(ApiTest, TongQuanIsAllZeroWithoutHistory) {
  const Json z = goi("tong_quan");
  for (const char* f : {"tu_tuan", "phut_tiet_kiem", "tu_moi_phut", "chuoi_ngay", "lan_tuan", "do_tre"})
    EXPECT_EQ(z[f], 0) << f;
  // An empty history file must give the same zeros as a missing one; neither may lead to a
  // division by zero in the rates.
  write_file_atomic(tm.data / "lich-su.jsonl", "");
  EXPECT_EQ(goi("tong_quan")["chuoi_ngay"], 0);
}

TEST_F(ApiTest, TongQuanCountsTheLastSevenDays) {
  const std::string muoi_tu = "một hai ba bốn năm sáu bảy tám chín mười";
  std::vector<Json> ban_ghi;
  // Ten takes of ten words and 5 seconds each: 100 words in 50 seconds of speech, all about an
  // hour old.
  for (int i = 0; i < 10; ++i) ban_ghi.push_back({{"luc", luc_truoc(3600 + i)}, {"cuoi", muoi_tu}, {"giay_noi", 5.0}});
  ban_ghi.push_back({{"luc", luc_truoc(8 * 86400)}, {"cuoi", muoi_tu}, {"giay_noi", 99}});  // older than a week
  ban_ghi.push_back({{"luc", luc_truoc(60)}, {"cuoi", ""}, {"giay_noi", 99}});              // no text
  lich_su_co(ban_ghi);
  // The tail adds a line that is no JSON and a record cut off in the middle. Both must be skipped
  // without losing the ten good records before them.
  write_file_atomic(tm.data / "lich-su.jsonl", read_file(tm.data / "lich-su.jsonl") + "not json\r\n{\"luc\":");

  Json z = goi("tong_quan");
  EXPECT_EQ(z["tu_tuan"], 100);
  EXPECT_EQ(z["lan_tuan"], 10);
  // 100 words in 50 seconds is 100 / (50 / 60) = 120 a minute. The 99 seconds of the old take and
  // of the one without text must stay out of the sum, or the rate would drop.
  EXPECT_EQ(z["tu_moi_phut"], 120);
  // The time saved compares typing at 40 words a minute with the speaking time: 100 / 40 = 2.5
  // minutes less 50 / 60 = 0.83, about 1.67 minutes.
  EXPECT_NEAR(z["phut_tiet_kiem"].get<double>(), 100.0 / 40 - 50.0 / 60, 1e-9);

  // 25 speaking seconds are too few for a rate.
  write_file_atomic(tm.data / "lich-su.jsonl", "");
  lich_su_co({{{"luc", luc_truoc(10)}, {"cuoi", muoi_tu}, {"giay_noi", 25}}});
  z = goi("tong_quan");
  EXPECT_EQ(z["tu_moi_phut"], 0);
  EXPECT_EQ(z["phut_tiet_kiem"], 0.0);  // 10 words typed take 15 s, less than the 25 s spoken: never below 0
}

TEST_F(ApiTest, ChuoiNgayCountsDaysInARow) {
  trua();
  const std::time_t tt = Clock::to_time_t(bay_gio);
  std::tm tmv{};
  localtime_r(&tt, &tmv);
  // Gives the time stamp of the same local hour a number of calendar days back. Going through the
  // calendar fields rather than subtracting 86400 seconds a day keeps the hour steady when the
  // clocks change.
  const auto ngay = [&](int lui) {
    std::tm d = tmv;
    // The day may become zero or negative: the 2nd less 6 gives -4. mktime normalises that into
    // the month before.
    d.tm_mday -= lui;
    // -1 lets mktime find out whether summer time holds on the target day. The flag copied from
    // today could be wrong there and move the result by an hour.
    d.tm_isdst = -1;
    return iso_time(Clock::from_time_t(std::mktime(&d)));
  };
  for (int d = 1; d <= 6; ++d) lich_su_co({{{"luc", ngay(d)}}});  // records without text count too
  lich_su_co({{{"luc", ngay(8)}, {"cuoi", "x"}}});                  // beyond the gap on day 7
  // Today has no take yet, but the run of days 1 to 6 still counts. The streak is not lost before
  // the day is over.
  EXPECT_EQ(goi("tong_quan")["chuoi_ngay"], 6);
  lich_su_co({{{"luc", ngay(0)}, {"cuoi", "hôm nay"}}});
  // A take today extends the run to days 0 to 6. Day 8 still adds nothing, because day 7 is
  // missing.
  EXPECT_EQ(goi("tong_quan")["chuoi_ngay"], 7);

  write_file_atomic(tm.data / "lich-su.jsonl", "");
  for (int d : {0, 1, 3, 4}) lich_su_co({{{"luc", ngay(d)}}});
  // Days 3 and 4 form a run of their own behind the gap on day 2; only the run that reaches the
  // present counts.
  EXPECT_EQ(goi("tong_quan")["chuoi_ngay"], 2);
}

TEST_F(ApiTest, DoTreIsTheUpperMiddleOfTakesWithoutTheAiEditor) {
  // Left after dropping the AI take and the record without a duration are 2, 4, 1 and 3. Sorted
  // they are 1, 2, 3, 4, and with an even count the upper of the two middle values is taken, 3. An
  // explicit false for dung_ai counts like a missing one.
  lich_su_co({{{"luc", luc_truoc(9)}, {"giay_tong", 2.0}},
              {{"luc", luc_truoc(8)}, {"giay_tong", 50.0}, {"dung_ai", true}},
              {{"luc", luc_truoc(7)}, {"giay_tong", 4.0}, {"dung_ai", false}},
              {{"luc", luc_truoc(6)}},
              {{"luc", luc_truoc(5)}, {"giay_tong", 1.0}},
              {{"luc", luc_truoc(4)}, {"giay_tong", 3.0}}});
  EXPECT_EQ(goi("tong_quan")["do_tre"], 3.0);
  // Only the last 40 such records count.
  std::vector<Json> ban_ghi;
  for (int i = 0; i < 40; ++i) ban_ghi.push_back({{"luc", luc_truoc(3 - i * 0.01)}, {"giay_tong", 9.0}});
  lich_su_co(ban_ghi);
  EXPECT_EQ(goi("tong_quan")["do_tre"], 9.0);
}

TEST_F(ApiTest, ThongTinShowsTheConfiguredKeyAndTheListenerState) {
  struct Ca {
    const char* cau_hinh;
    const char* phim;
  };
  // A key that is missing, not offered ("f9") or of the wrong type (8) falls back to the default
  // name. A hand-edited configuration must not make the header fail.
  for (const Ca& c : {Ca{"{}", "Ctrl + Win"}, Ca{R"({"phim_tat": "f8"})", "F8"},
                      Ca{R"({"phim_tat": "right alt"})", "Right Alt"}, Ca{R"({"phim_tat": "f9"})", "Ctrl + Win"},
                      Ca{R"({"phim_tat": 8})", "Ctrl + Win"}}) {
    tm.nha_co("cau-hinh.json", c.cau_hinh);
    EXPECT_EQ(goi("thong_tin")["phim"], c.phim) << c.cau_hinh;
  }
  tm.nha_co("cau-hinh.json", R"({"ten_nguoi_dung": "<b>An</b>", "da_chao": true, "ngon_ngu_noi": ["vi", "xx", "en"]})");
  nen.mic.device_list = {{0, "Mic A"}, {3, "Mic B"}};
  trang_thai = "mic";
  const Json t = goi("thong_tin");
  EXPECT_EQ(t["ten"], "<b>An</b>");  // as written: the page shows it as text
  EXPECT_EQ(t["da_chao"], true);
  EXPECT_EQ(t["phien_ban"], "1.3.0");
  EXPECT_EQ(t["trang_thai"], "mic");
  // The unknown code "xx" is dropped when read, and the order of the others is kept.
  EXPECT_EQ(t["ngon_ngu_noi"], Json::array({"vi", "en"}));
  EXPECT_EQ(t["so_micro"], 2);
  // A failure to list the devices shows as no microphones; the rest of the header must still
  // arrive.
  nen.mic.fail_list = true;
  EXPECT_EQ(goi("thong_tin")["so_micro"], 0);
}

TEST_F(ApiTest, TrangThaiIsOffWithoutAListenerWhateverTheLogSays) {
  write_file_atomic(tm.data / "nhat-ky.log", "2026-01-01 10:00:00,000 INFO [trang-thai] bat-dau 1.3.0\n"
                                             "2026-01-01 10:00:01,000 INFO [trang-thai] san-sang\n");
  PhuTro p;
  p.nen = &nen;
  // The first argument says whether a listener runs. The log ends in "san-sang", so without that
  // argument the state of a listener long gone would be shown as current.
  p.trang_thai = [] { return lich_su::trang_thai_tu(false, noi_luu::DATA() / lich_su::F_NHAT_KY); };
  Api rieng(std::move(p));
  EXPECT_EQ(rieng.goi("thong_tin", nullptr)["trang_thai"], "off");
  PhuTro q;
  // The same log with a running listener gives "ready", which proves that "off" above came from
  // the flag and not from a log that could not be read.
  q.trang_thai = [] { return lich_su::trang_thai_tu(true, noi_luu::DATA() / lich_su::F_NHAT_KY); };
  EXPECT_EQ(Api(std::move(q)).goi("thong_tin", nullptr)["trang_thai"], "ready");
}

TEST_F(ApiTest, BanDichSetsTheLanguageAndGivesItsWholeTable) {
  tm.nha_co("cau-hinh.json", R"({"ngon_ngu_giao_dien": "vi"})");
  const Json b = goi("ban_dich");
  EXPECT_EQ(b["lang"], "vi");
  EXPECT_EQ(b["app"], "KiVo");
  EXPECT_EQ(b["chu"]["key.f8"], "Phím F8");
  // The Vietnamese table has no text for this key, so the English one fills the gap and the page
  // needs no fallback of its own.
  EXPECT_EQ(b["chu"]["key.right_alt"], "Right Alt");  // English beneath
  EXPECT_EQ(b["chu"]["hello"], "Hello {app}");        // the table as stored
  // The call also has a side effect: it makes the configured language the current one for the
  // program's own texts.
  EXPECT_EQ(ngon_ngu::hien_tai(), "vi");
}

// ---- History ----

TEST_F(ApiTest, LichSuFindsNewestFirstIgnoringCaseAndReturnsTextUnchanged) {
  lich_su_co({
      {{"luc", "2026-01-01T10:00:00"}, {"app", "Code.exe"}, {"ngon_ngu", "vietnamese"}, {"giay_noi", 2.5},
       {"dung_ai", true}, {"cuoi", "Tiếng việt <script>x()</script>"}, {"goc", "tieng viet"}},
      {{"luc", "2026-01-01T10:00:01"}, {"cuoi", ""}},
      {{"luc", "2026-01-01T10:00:02"}, {"cuoi", "english only"}},
      {{"cuoi", "người VIỆT &amp; bạn"}},
  });
  // The search folds case beyond ASCII: "VIỆT" finds "việt". The order is that of the file read
  // backwards, not of the time stamps, as the last record has no time and still comes first.
  const Json ds = goi("lich_su", Json::array({"VIỆT"}));
  ASSERT_EQ(ds.size(), 2u);
  // Members missing from a record come back as empty text, 0 or false, so every row has the same
  // shape for the page.
  EXPECT_EQ(ds[0], Json({{"luc", ""}, {"chu", "người VIỆT &amp; bạn"}, {"app", ""}, {"giay", 0}, {"ai", false},
                         {"goc", ""}, {"lang", ""}}));
  // The application loses its ".exe", and the language name is cut to its first three letters,
  // "vietnamese" to "vie".
  EXPECT_EQ(ds[1], Json({{"luc", "2026-01-01T10:00:00"}, {"chu", "Tiếng việt <script>x()</script>"},
                         {"app", "Code"}, {"giay", 2.5}, {"ai", true}, {"goc", "tieng viet"}, {"lang", "vie"}}));
  EXPECT_EQ(goi("lich_su", Json::array({"", 1}))[0]["chu"], "người VIỆT &amp; bạn");
  // Zero and negative counts give an empty list; they must not be taken to mean "no limit".
  EXPECT_EQ(goi("lich_su", Json::array({"", 0})).size(), 0u);
  EXPECT_EQ(goi("lich_su", Json::array({"", -5})).size(), 0u);
}

TEST_F(ApiTest, DayHocLearnsTheEditedWords) {
  // Both sides are trimmed before they are compared, so a change in outer spaces teaches nothing.
  // An edit down to blanks, as in the next call, is no correction either.
  EXPECT_EQ(goi("day_hoc", Json::array({" xin chào ", "xin chào"})), Json::array());
  EXPECT_EQ(goi("day_hoc", Json::array({"xin chào", "   "})), Json::array());
  EXPECT_EQ(nha("sua-tu.txt"), "");
  // The words shared at both ends, "mở" and "lên", are left out; only the stretch that differs
  // becomes a pair. The page gets it with an arrow, the file stores it with "=>".
  EXPECT_EQ(goi("day_hoc", Json::array({"mở cờ lốt cốt lên", "mở Claude Code lên"})),
            Json::array({"cờ lốt cốt → Claude Code"}));
  EXPECT_EQ(nha("sua-tu.txt"), "cờ lốt cốt => Claude Code\r\n");
  // A pair that would be read back as a comment is not saved, nor reported as learned.
  EXPECT_EQ(goi("day_hoc", Json::array({"dùng #tag cũ nhé", "dùng Tag mới nhé"})), Json::array());
  EXPECT_EQ(nha("sua-tu.txt"), "cờ lốt cốt => Claude Code\r\n");
}

TEST_F(ApiTest, ChepPutsTheTextOnTheClipboard) {
  EXPECT_EQ(goi("chep", Json::array({"Xin chào <b>"})), true);
  EXPECT_EQ(nen.clip.text(), "Xin chào <b>");
  // A clipboard that stays busy is an ordinary outcome and is answered with false, not with an
  // error.
  nen.clip.busy_forever = true;
  EXPECT_EQ(goi("chep", Json::array({"x"})), false);
}

// ---- AI cost ----

TEST_F(ApiTest, ChiPhiCountsSpendingAndTheBalanceLeft) {
  trua();
  // Without a balance entered, con, nap and du_ngay are null rather than 0, so the page can tell
  // "not known" from "used up".
  EXPECT_EQ(goi("chi_phi"), Json({{"tong", 0.0}, {"hom_nay", 0.0}, {"bay_ngay", 0.0}, {"so_lan", 0}, {"con", nullptr},
                                  {"nap", nullptr}, {"nap_luc", ""}, {"ty_gia", 26000.0}, {"du_ngay", nullptr}}));

  const std::string nap_luc = luc_truoc(3 * 86400);
  // The calls lie 10, 4 and 2 days and one minute back, with one unreadable line among them. A
  // record without "lan" stands for one call, so the count is 1 + 3 + 1 + 1 = 6.
  std::string ai = json::dump(Json{{"luc", luc_truoc(10 * 86400)}, {"usd", 4.0}}) + "\r\n" +
                   json::dump(Json{{"luc", luc_truoc(4 * 86400)}, {"usd", 1.0}, {"lan", 3}}) + "\r\n" + "broken\r\n" +
                   json::dump(Json{{"luc", luc_truoc(2 * 86400)}, {"usd", 0.5}}) + "\r\n" +
                   json::dump(Json{{"luc", luc_truoc(60)}, {"usd", 1.5}}) + "\r\n";
  write_file_atomic(tm.data / "ai-chi-phi.jsonl", ai);
  tm.nha_co("cau-hinh.json", R"({"so_du_ai": {"usd": 10, "luc": ")" + nap_luc + R"("}, "ty_gia": 25000})");
  const Json c = goi("chi_phi");
  EXPECT_DOUBLE_EQ(c["tong"].get<double>(), 7.0);
  // The 4 dollars from ten days back fall outside the week: 1 + 0.5 + 1.5 = 3.
  EXPECT_DOUBLE_EQ(c["bay_ngay"].get<double>(), 3.0);
  EXPECT_EQ(c["so_lan"], 6);
  EXPECT_DOUBLE_EQ(c["con"].get<double>(), 8.0);  // 10 entered after the calls worth 1 and 4
  EXPECT_EQ(c["nap"], 10.0);
  EXPECT_EQ(c["nap_luc"], nap_luc);
  EXPECT_EQ(c["ty_gia"], 25000.0);
  // 3 dollars over the week on 4 dates (counted as at most 7): 0.75 a day; 8 / 0.75 = 10.67.
  EXPECT_EQ(c["du_ngay"], 11);
}

TEST_F(ApiTest, ChiPhiDaysLeftAreZeroOnceTheBalanceIsUsedUp) {
  struct Ca {
    double nap, tieu;
    Json du_ngay;
  };
  trua();
  // 2 dollars spent today: a balance of 8 left lasts 4 days.
  for (const Ca& c : {Ca{10, 2, 4}, Ca{2, 2, 0}, Ca{2, 3, 0}, Ca{0, 0, 0}}) {
    // The spending is split into two equal records so that it has to be summed. With nothing
    // spent, the file is written empty.
    write_file_atomic(tm.data / "ai-chi-phi.jsonl",
                      c.tieu ? json::dump(Json{{"luc", luc_truoc(60)}, {"usd", c.tieu / 2}}) + "\r\n" +
                                   json::dump(Json{{"luc", luc_truoc(30)}, {"usd", c.tieu / 2}}) + "\r\n"
                             : std::string());
    tm.nha_co("cau-hinh.json", json::dump(Json{{"so_du_ai", {{"usd", c.nap}, {"luc", luc_truoc(3600)}}}}));
    const Json r = goi("chi_phi");
    // The balance itself may go below zero, 2 - 3 = -1; only the number of days stops at 0.
    EXPECT_DOUBLE_EQ(r["con"].get<double>(), c.nap - c.tieu);
    EXPECT_EQ(r["du_ngay"], c.du_ngay) << c.nap << " " << c.tieu;
  }
  // A balance left but nothing spent lately: no way to tell.
  write_file_atomic(tm.data / "ai-chi-phi.jsonl", "");
  tm.nha_co("cau-hinh.json", json::dump(Json{{"so_du_ai", {{"usd", 5}, {"luc", luc_truoc(3600)}}}}));
  // This differs from the case of 0 entered and 0 spent above, which gives 0 days: an empty
  // balance is decided first, and only then does a missing daily rate lead to null.
  EXPECT_EQ(goi("chi_phi")["du_ngay"], nullptr);
}

TEST_F(ApiTest, DatSoDuStoresTheBalanceWithTheTime) {
  tm.nha_co("cau-hinh.json", "{\n  \"mo_hinh\": \"x\"\n}");
  const Json c = goi("dat_so_du", Json::array({12.5}));
  EXPECT_EQ(c["nap"], 12.5);
  EXPECT_EQ(c["nap_luc"], iso_time(bay_gio));
  // The new member goes after the existing ones, and the bytes are compared to pin the two-space
  // indent and the missing final newline as well.
  EXPECT_EQ(nha("cau-hinh.json"), "{\n  \"mo_hinh\": \"x\",\n  \"so_du_ai\": {\n    \"usd\": 12.5,\n    \"luc\": \"" +
                                      iso_time(bay_gio) + "\"\n  }\n}");
  // A boolean is not accepted as a number, so true cannot be stored as a balance of 1.
  EXPECT_THROW(goi("dat_so_du", Json::array({true})), LoiApi);
}

// ---- Settings ----

TEST_F(ApiTest, DatTakesOnlyTheValuesASettingAllows) {
  tm.nha_co("cau-hinh.json", R"({"la": 1, "khi_nao_dung_ai": "luon"})");
  struct Ca {
    const char* khoa;
    Json gia_tri;
    Json ket_qua;  // null: the call fails
  };
  // Two kinds of refusal are kept apart. False answers interface languages that are not offered,
  // language lists with nothing usable left and names dat does not set; LoiApi answers wrong types
  // and values in the other settings. Key codes must match exactly: "F8" fails where "f8" is the
  // stored form.
  const std::vector<Ca> ca = {
      {"ngon_ngu_giao_dien", "fr", false},
      {"ngon_ngu_giao_dien", 3, false},
      {"ngon_ngu_noi", Json::array({"xx"}), false},
      {"ngon_ngu_noi", Json::array(), false},
      {"beam", 3, false},
      {"so_du_ai", 3, false},
      {"ngon_ngu_noi", "vi", nullptr},
      {"ngon_ngu_noi", Json::array({"vi", 7}), nullptr},
      {"am_bao", "false", nullptr},
      {"luu_am_thanh", 0, nullptr},
      {"dong_y_bao_loi", nullptr, nullptr},
      {"hoc_tu_tra_loi", "yes", nullptr},
      {"ai", "sometimes", nullptr},
      {"ai", false, nullptr},
      {"phim_tat", "f9", nullptr},
      {"phim_tat", "F8", nullptr},
      {"micro", "Not There", nullptr},
      {"micro", 1, nullptr},
      {"thu_muc_dong_bo", "/home/someone/../../etc", nullptr},
      {"thu_muc_dong_bo", Json::array(), nullptr},
      {"ten_nguoi_dung", 5, nullptr},
      {"tu_bat", "false", nullptr},
  };
  const std::string truoc = nha("cau-hinh.json");
  for (const Ca& c : ca) {
    if (c.ket_qua.is_null())
      EXPECT_THROW(goi("dat", Json::array({c.khoa, c.gia_tri})), LoiApi) << c.khoa << " " << c.gia_tri;
    else
      EXPECT_EQ(goi("dat", Json::array({c.khoa, c.gia_tri})), c.ket_qua) << c.khoa << " " << c.gia_tri;
  }
  // One comparison after all the cases is enough: a single write by any of them would show in the
  // bytes.
  EXPECT_EQ(nha("cau-hinh.json"), truoc);
  EXPECT_FALSE(nen.logon.entry);
}

TEST_F(ApiTest, DatStoresAcceptedValues) {
  tm.nha_co("cau-hinh.json", R"({"la": {"b": 1}, "khi_nao_dung_ai": "luon", "cham_cau_bang_ai": true})");
  nen.mic.device_list = {{0, "Mic A"}, {4, "USB Mic"}};
  const std::vector<std::pair<std::string, Json>> ca = {
      {"ngon_ngu_noi", Json::array({"vi", "vi", "xx", "en", "fr", "de"})},
      {"ngon_ngu_giao_dien", "auto"},
      {"ai", "tat"},
      {"am_bao", false},
      {"phim_tat", "ctrl+shift+space"},
      {"micro", "USB Mic"},
      {"dong_y_bao_loi", true},
      {"ten_nguoi_dung", "An"},
      {"thu_muc_dong_bo", ""},
  };
  for (const auto& [khoa, v] : ca) EXPECT_EQ(goi("dat", Json::array({khoa, v})), true) << khoa;
  Json c = ch();
  EXPECT_EQ(c["la"], Json({{"b", 1}}));  // members the bridge does not know stay, in place
  EXPECT_EQ(c.begin().key(), "la");
  EXPECT_EQ(c["ngon_ngu_noi"], Json::array({"vi", "en", "fr"}));
  EXPECT_EQ(c["ngon_ngu_giao_dien"], "auto");
  // Turning the AI off clears only this switch. The mode stays stored beside it, and cai_dat
  // reports "tat" because the switch takes precedence over the mode.
  EXPECT_EQ(c["cham_cau_bang_ai"], false);
  EXPECT_EQ(c["khi_nao_dung_ai"], "luon");  // "tat" leaves the mode as it was
  EXPECT_EQ(c["am_bao"], false);
  EXPECT_EQ(c["phim_tat"], "ctrl+shift+space");
  EXPECT_EQ(c["micro"], "USB Mic");
  EXPECT_EQ(c["thu_muc_dong_bo"], "");
  EXPECT_EQ(goi("cai_dat")["ai"], "tat");

  EXPECT_EQ(goi("dat", Json::array({"ai", "cau_dai"})), true);
  // Choosing a mode does both at once: it turns the switch back on and stores the mode.
  EXPECT_EQ(ch()["cham_cau_bang_ai"], true);
  EXPECT_EQ(ch()["khi_nao_dung_ai"], "cau_dai");
  EXPECT_EQ(goi("cai_dat")["ai"], "cau_dai");

  // Starting at log-on is kept as the system's log-on entry, and cai_dat reads it back from there.
  EXPECT_EQ(goi("dat", Json::array({"tu_bat", true})), true);
  ASSERT_TRUE(nen.logon.entry);
  EXPECT_EQ(nen.logon.entry->arguments, std::vector<std::string>{"--nen"});
  EXPECT_EQ(goi("cai_dat")["tu_bat"], true);
  EXPECT_EQ(goi("dat", Json::array({"tu_bat", false})), true);
  EXPECT_FALSE(nen.logon.entry);
  nen.logon.fail = true;
  EXPECT_THROW(goi("dat", Json::array({"tu_bat", true})), LoiApi);  // not reported as done
}

TEST_F(ApiTest, CaiDatGivesThePageItsSettings) {
  tm.nha_co("cau-hinh.json", R"({"ngon_ngu_noi": ["es"], "dong_y_bao_loi": null, "micro": "Mic A"})");
  // The Sound Mapper is a Windows alias for the default device, not a microphone of its own, so it
  // must not appear in the list to choose from.
  nen.mic.device_list = {{0, "Mic A"}, {1, "Microsoft Sound Mapper - Input"}};
  const Json c = goi("cai_dat");
  // The settings page gets the key as its stored code, while thong_tin gives the display name
  // "Ctrl + Win".
  EXPECT_EQ(c["phim"], "ctrl+windows");
  EXPECT_EQ(c["ds_phim"][3], Json({{"ten", "Ctrl + Shift + Space"}, {"ma", "ctrl+shift+space"}}));
  EXPECT_EQ(c["micro"], "Mic A");
  EXPECT_EQ(c["ds_micro"], Json::array({"Mic A"}));
  EXPECT_EQ(c["ngon_ngu_giao_dien"], "auto");
  EXPECT_EQ(c["ds_giao_dien"], Json::array({"en", "vi"}));
  EXPECT_EQ(c["ten_giao_dien"], Json({{"en", "English"}, {"vi", "Tiếng Việt"}}));
  EXPECT_EQ(c["ngon_ngu_noi"], Json::array({"es"}));
  EXPECT_EQ(c["ds_tieng"].size(), 28u);
  EXPECT_EQ(c["ds_tieng"][1], Json({{"ma", "vi"}, {"ten", "Tiếng Việt"}}));
  EXPECT_EQ(c["chao_tich"], Json::array({"es"}));
  for (const char* f : {"am_bao", "giam_nhac", "chu_chay", "hoc_khi_anh_sua", "hoc_tu_tra_loi"}) EXPECT_EQ(c[f], true) << f;
  for (const char* f : {"luu_am_thanh", "dong_y_bao_loi", "tu_bat", "ai_cho_app_lenh"}) EXPECT_EQ(c[f], false) << f;
  EXPECT_EQ(c["thu_muc_dong_bo"], "");
  EXPECT_EQ(c["phien_ban"], "1.3.0");
  EXPECT_EQ(c["ai"], "cau_dai");
  // The variable is set after the bridge was created, so the presence of a key is looked up at the
  // call and not remembered from the start.
  Env khoa("ANTHROPIC_API_KEY", "sk-test");
  EXPECT_EQ(goi("cai_dat")["co_khoa_ai"], true);
}

TEST_F(ApiTest, TheSyncFolderComesFromTheDialogOnly) {
  hop_chon = {"/home/an/Dropbox/KiVo", "/other"};
  EXPECT_EQ(goi("chon_thu_muc_dong_bo"), "/home/an/Dropbox/KiVo");
  // The operation stores the folder itself, since dat refuses a path coming from the page and
  // takes only the empty text that clears it. Of several chosen folders the first one counts.
  EXPECT_EQ(ch()["thu_muc_dong_bo"], "/home/an/Dropbox/KiVo");

  tm.nha_co("cau-hinh.json", "{}");
  hop_chon = {};
  EXPECT_EQ(goi("chon_thu_muc_dong_bo"), "");
  hop_loi = true;
  EXPECT_EQ(goi("chon_thu_muc_dong_bo"), "");
  EXPECT_EQ(Api(PhuTro{}).goi("chon_thu_muc_dong_bo", nullptr), "");  // no dialog at all
  // Cancelling, a failing dialog and no dialog at all look the same to the page, and none of them
  // may write an empty folder over the setting.
  EXPECT_EQ(ch(), Json::object());
}

TEST_F(ApiTest, XoaLichSuNeverReplacesAnEarlierBackup) {
  EXPECT_EQ(goi("xoa_lich_su"), true);  // no history: nothing to do
  EXPECT_TRUE(fs::is_empty(tm.data));

  // The backup name carries the time to the second. The clock stands still in this test, so all
  // the clearings below compete for one name.
  const std::string ten = "lich-su.jsonl." + stamp_time(bay_gio);
  write_file_atomic(tm.data / "lich-su.jsonl", "lần một\r\n");
  EXPECT_EQ(goi("xoa_lich_su"), true);
  EXPECT_FALSE(fs::exists(tm.data / "lich-su.jsonl"));
  EXPECT_EQ(read_file(tm.data / (ten + ".bak")), "lần một\r\n");
  EXPECT_EQ(goi("xoa_lich_su"), true);  // again, with no take between: changes nothing
  // One take in the same second, cleared again: both backups stay.
  write_file_atomic(tm.data / "lich-su.jsonl", "lần hai\r\n");
  EXPECT_EQ(goi("xoa_lich_su"), true);
  write_file_atomic(tm.data / "lich-su.jsonl", "lần ba\r\n");
  EXPECT_EQ(goi("xoa_lich_su"), true);
  EXPECT_EQ(read_file(tm.data / (ten + ".bak")), "lần một\r\n");
  // A name already taken gets a counter starting at 2. Renaming over the first backup without this
  // check would destroy the only copy of the earlier history.
  EXPECT_EQ(read_file(tm.data / (ten + "-2.bak")), "lần hai\r\n");
  EXPECT_EQ(read_file(tm.data / (ten + "-3.bak")), "lần ba\r\n");
  EXPECT_EQ(goi("tong_quan")["lan_tuan"], 0);
}

TEST_F(ApiTest, MoNhatKyOpensTheEventLogOnly) {
  EXPECT_THROW(goi("mo_nhat_ky"), LoiApi);  // no log yet
  EXPECT_TRUE(da_mo.empty());
  write_file_atomic(tm.data / "nhat-ky.log", "x\n");
  EXPECT_EQ(goi("mo_nhat_ky"), true);
  EXPECT_THAT(da_mo, ElementsAre(tm.data / "nhat-ky.log"));
}

// ---- Microphone test ----

TEST_F(ApiTest, MucMicMeasuresTheConfiguredMicrophone) {
  nen.mic.device_list = {{0, "Mic A"}, {7, "USB Mic"}};
  tm.nha_co("cau-hinh.json", R"({"micro": "USB Mic"})");
  // The first poll opens the stream and has no sound to measure yet, so it reads 0.
  EXPECT_EQ(goi("muc_mic"), 0.0);
  EXPECT_EQ(nen.mic.last_opened, "USB Mic");
  const std::vector<float> khoi(800, 0.5f);
  nen.mic.feed(khoi);
  EXPECT_DOUBLE_EQ(goi("muc_mic").get<double>(), 0.5);
  // The second poll must reuse the stream; opening one at each poll would soon pile them up.
  EXPECT_EQ(nen.mic.open_streams(), 1);

  // Choosing another microphone closes the test stream; the next poll opens the new one.
  EXPECT_EQ(goi("dat", Json::array({"micro", "Mic A"})), true);
  EXPECT_EQ(nen.mic.open_streams(), 0);
  EXPECT_EQ(goi("muc_mic"), 0.0);
  EXPECT_EQ(nen.mic.last_opened, "Mic A");
  EXPECT_EQ(goi("tat_mic"), true);
  EXPECT_EQ(nen.mic.open_streams(), 0);

  // An unplugged device is opened again at the next poll; a name not found is the default.
  tm.nha_co("cau-hinh.json", R"({"micro": "Gone"})");
  // Index 7 is "USB Mic", so the name checked below can only come from the fallback to the default
  // device.
  nen.mic.default_index = 7;
  goi("muc_mic");
  nen.mic.break_streams();
  goi("muc_mic");
  EXPECT_EQ(nen.mic.open_streams(), 1);
  EXPECT_EQ(nen.mic.last_opened, "USB Mic");
  api.reset();  // the window closes
  EXPECT_EQ(nen.mic.open_streams(), 0);
}

TEST_F(ApiTest, MucMicWithoutAnInputDeviceIsMinusOneEachTime) {
  nen.mic.fail_open = true;
  // -1 means no device, as opposed to 0.0 for silence. The failure is not remembered: each poll
  // tries again, so a microphone plugged in later starts working.
  EXPECT_EQ(goi("muc_mic"), -1);
  EXPECT_EQ(goi("muc_mic"), -1);
  nen.mic.fail_open = false;
  EXPECT_EQ(goi("muc_mic"), 0.0);
}

// ---- Welcome ----

TEST_F(ApiTest, TheWelcomeFollowsTheSystemLanguage) {
  struct Ca {
    const char* locale;
    Json tich, hien, goi_y;
  };
  // Ticked, shown and suggested differ by locale: Spanish shows English too but ticks only itself.
  // Swahili is a language the list lacks, so English is ticked and goi_y_tieng is set; "C" names
  // no language at all and leaves it unset.
  for (const Ca& c : {Ca{"en_GB.UTF-8", {"en"}, {"en"}, false}, Ca{"vi_VN.UTF-8", {"vi", "en"}, {"vi", "en"}, false},
                      Ca{"es_ES.UTF-8", {"es"}, {"es", "en"}, false}, Ca{"sw_KE.UTF-8", {"en"}, {"en"}, true},
                      Ca{"C", {"en"}, {"en"}, false}}) {
    Env lc("LC_ALL", c.locale);
    const Json r = goi("cai_dat");
    EXPECT_EQ(r["chao_tich"], c.tich) << c.locale;
    EXPECT_EQ(r["chao_hien"], c.hien) << c.locale;
    EXPECT_EQ(r["goi_y_tieng"], c.goi_y) << c.locale;
  }
  Env lc("LC_ALL", "sw_KE.UTF-8");
  // Saved languages win over the locale, which alone would give English and the suggestion.
  // English is not added to the shown list here either.
  tm.nha_co("cau-hinh.json", R"({"ngon_ngu_noi": ["xx", "fr", "de"]})");
  const Json r = goi("cai_dat");
  EXPECT_EQ(r["chao_tich"], Json::array({"fr", "de"}));
  EXPECT_EQ(r["chao_hien"], Json::array({"fr", "de"}));
  EXPECT_EQ(r["goi_y_tieng"], false);
}

TEST_F(ApiTest, XongChaoEndsTheWelcome) {
  // Opens the test stream, so that the check further down can show that ending the welcome closes
  // it.
  goi("muc_mic");
  EXPECT_EQ(goi("xong_chao", Json::array({{{"ngon_ngu_noi", {"vi", "xx", "vi", "en", "fr", "de"}}}})), true);
  EXPECT_EQ(ch(), Json({{"ngon_ngu_noi", {"vi", "en", "fr"}}, {"am_bao", true}, {"da_chao", true}}));
  ASSERT_TRUE(nen.logon.entry);
  EXPECT_EQ(nen.logon.entry->program, "/opt/kivo/kivo");
  EXPECT_EQ(nen.mic.open_streams(), 0);

  // A sound cue turned off stays off; languages that leave nothing change nothing; a
  // log-on entry that cannot be made does not stop the welcome.
  tm.nha_co("cau-hinh.json", R"({"am_bao": false, "ngon_ngu_noi": ["es"]})");
  nen.logon.entry.reset();
  nen.logon.fail = true;
  EXPECT_EQ(goi("xong_chao", Json::array({{{"ngon_ngu_noi", {"xx"}}}})), true);
  // The failing log-on entry is passed over here, while dat("tu_bat", true) reports it: there it
  // is the whole request, here only a part, and the welcome must not come back because of it.
  EXPECT_EQ(ch(), Json({{"am_bao", false}, {"ngon_ngu_noi", {"es"}}, {"da_chao", true}}));
  EXPECT_THROW(goi("xong_chao", Json::array({{{"ngon_ngu_noi", "vi"}}})), LoiApi);
}

TEST_F(ApiTest, WelcomeNameProgressAndRetry) {
  EXPECT_EQ(goi("luu_ten", Json::array({"  Trần An \n"})), true);
  EXPECT_EQ(ch()["ten_nguoi_dung"], "Trần An");
  // A blank name is accepted and stored empty, which lets the user take the name back.
  EXPECT_EQ(goi("luu_ten", Json::array({"   "})), true);
  EXPECT_EQ(ch()["ten_nguoi_dung"], "");

  EXPECT_EQ(goi("tien_do_tai"), nullptr);
  write_file_atomic(tm.data / "trang-thai.json", "{\"trang_thai\": \"dang_tai\", \"phan_tram\": 42}");
  EXPECT_EQ(goi("tien_do_tai"), Json({{"trang_thai", "dang_tai"}, {"phan_tram", 42}}));
  // A status file caught half-written gives null like a missing one, not an error.
  write_file_atomic(tm.data / "trang-thai.json", "{\"trang_thai\": ");
  EXPECT_EQ(goi("tien_do_tai"), nullptr);

  EXPECT_EQ(goi("thu_tai_lai"), true);
  // The request is the mere existence of this file; it has no content.
  EXPECT_EQ(read_file(tm.data / "thu-tai-lai"), "");
  fs::remove_all(tm.data);
  // A folder that is not empty cannot be replaced by a file, so the request cannot be left, and
  // the answer is false instead of an error.
  fs::create_directories(tm.data / "thu-tai-lai" / "x");  // a folder in its place
  EXPECT_EQ(goi("thu_tai_lai"), false);
}

}  // namespace
}  // namespace kivo::giao_dien::test
