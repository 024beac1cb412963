#include "services/bao_loi.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread.hpp"
#include "storage/noi_luu.hpp"
#include "tests/services/fake_listener.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/report_server.hpp"
#include "ui/ngon_ngu.hpp"

namespace kivo::bao_loi {
namespace {

namespace fs = std::filesystem;
using Mode = test::ReportServer::Mode;

std::exception_ptr error_with(const std::string& message) {
  try {
    throw std::runtime_error(message);
  } catch (...) {
    return std::current_exception();
  }
}

TEST(XoaRiengTu, UserFoldersAndKeysAreRemoved) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Users\Lan\AppData\Roaming\KiVo\cau-hinh.json)", R"(C:\Users\<nguoi-dung>\AppData\Roaming\KiVo\cau-hinh.json)"},
      {R"(mở d:\USERS\Nguyễn Văn A\x.txt lỗi)", R"(mở d:\USERS\<nguoi-dung>\x.txt lỗi)"},
      {R"(C:\uSeRs\lan)", R"(C:\uSeRs\<nguoi-dung>)"},
      {R"(C:/Users/Lan/x)", R"(C:/Users/Lan/x)"},
      {"/home/lan/.local/share/KiVo/data/nhat-ky.log", "/home/<nguoi-dung>/.local/share/KiVo/data/nhat-ky.log"},
      {"thư mục /home/lan", "thư mục /home/<nguoi-dung>"},
      {"/srv/home/lan/x", "/srv/home/<nguoi-dung>/x"},
      {"khoá sk-ant-api03-Ab_c-9Z là", "khoá <khoa> là"},
      {"sk-ab-c", "<khoa>"},
      {"sk-proj-1234567890abcdef", "<khoa>"},
      {"sk-abcdefghij", "<khoa>"},
      {"sk-abcdefghi", "sk-abcdefghi"},
      {"sk-short", "sk-short"},
      {"SK-ant-api03-xyz", "SK-ant-api03-xyz"},
      {"token hf_abcdefghijklmnopqrstuvwxyz0123", "token <khoa>"},
      {"Authorization: Bearer abc.def-ghi_jkl", "Authorization: Bearer <khoa>"},
      {"Bearer ngắn", "Bearer ngắn"},
      {"push ghp_abcdefghijklmnopqrstUVWX1234 bị từ chối", "push <khoa> bị từ chối"},
      {"AKIAIOSFODNN7EXAMPLE", "<khoa>"},
      {"xoxb-1234567890-abcdefABCDEF", "<khoa>"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N", "<khoa>"},
      {"GET /v1/x?api_key=abc123def", "GET /v1/x?api_key=<khoa>"},
      {"Authorization: Token 9944b09199c62bcf9418ad846dd0e4bb", "Authorization: Token <khoa>"},
      {"mở /root/ghi-chu/x.txt", "mở <nguoi-dung>/ghi-chu/x.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_xoa_rieng_tu(in), out) << in;

  std::string long_text;
  for (int i = 0; i < 7000; ++i) long_text += "ệ";
  EXPECT_EQ(length_cp(_xoa_rieng_tu(long_text)), 6000u);
}

// The user's home and user folder name the user wherever they are, not only under /home.
TEST(XoaRiengTu, AHomeAndAUserFolderOfTheirOwn) {
  test::ThuMucTam folders;
  const char* home = std::getenv("HOME");
  const std::string home_before = home ? home : "";
  ::setenv("HOME", "/srv/people/anna", 1);
  EXPECT_EQ(_xoa_rieng_tu("mở /srv/people/anna/ghi-chu.md và " + (folders.nha / "sua-tu.txt").string()),
            "mở <nguoi-dung>/ghi-chu.md và <nguoi-dung>/sua-tu.txt");
  home ? ::setenv("HOME", home_before.c_str(), 1) : ::unsetenv("HOME");
}

TEST(MaMay, SixteenHexDigitsOfAVersionFourUuid) {
  const std::string a = ma_may_moi(), b = ma_may_moi();
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_EQ(a[12], '4');
  EXPECT_NE(a, b);
}

// A user folder, a listener with reporting switched on, and the report endpoint.
class BaoLoiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folders.data);
    listener.set("dia_chi_bao_loi", server.url());
    listener.set("dong_y_bao_loi", true);
    listener.set("ma_may", "0123456789abcdef");
    queue = folders.data / "bao-loi-cho.jsonl";
    log::open(folders.data / "nhat-ky.log");
  }
  void TearDown() override {
    thread::set_error_hook({});
    log::open({});
  }

  std::shared_ptr<BaoLoi> install() {
    return BaoLoi::tao(listener, "1.3.0", queue, [this] { return now; });
  }

  std::vector<json::Json> accepted() const {
    std::vector<json::Json> out;
    for (const std::string& body : server.accepted()) out.push_back(json::parse(body, "report"));
    return out;
  }

  test::ThuMucTam folders;
  test::FakeListener listener;
  test::ReportServer server;
  fs::path queue;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

// The report of an error whose message holds a key and a home path: the server gets
// neither, and nothing outside ASCII.
TEST_F(BaoLoiTest, AReportCarriesNoKeyNoUserNameAndTheFixedFields) {
  folders.nha_co("khoa-api.txt", "khoa-rieng-cua-toi-123\r\n");
  auto handler = install();
  log::error("Lỗi khi nghe khoa-rieng-cua-toi-123",
             error_with("không mở được /home/lan/.local/share/KiVo/sua-tu.txt với khoá sk-ant-api03-bimat_9"));
  handler->cho_gui_xong();

  const auto bodies = server.accepted();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& raw = bodies[0];
  for (const char* secret : {"sk-ant", "bimat", "/home/lan", "khoa-rieng-cua-toi"})
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret << " in " << raw;
  EXPECT_EQ(raw.find_first_of("\x80\xff"), std::string::npos) << "non-ASCII must be escaped";

  const json::Json r = json::parse(raw, "report");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"luc", "phien_ban", "ma_may", "loai", "thong_diep", "dau_vet", "windows",
                                            "gpu"}));
  EXPECT_EQ(r["phien_ban"], "1.3.0");
  EXPECT_EQ(r["ma_may"], "0123456789abcdef");
  EXPECT_EQ(r["loai"], "std::runtime_error");
  EXPECT_EQ(r["thong_diep"], "Lỗi khi nghe <khoa>");
  const std::string trace = r["dau_vet"];
  EXPECT_TRUE(trace.starts_with("std::runtime_error: không mở được /home/<nguoi-dung>/.local/share/KiVo/sua-tu.txt "
                                "với khoá <khoa>\nStack where"))
      << trace;
  EXPECT_EQ(r["gpu"], "CPU");
  EXPECT_FALSE(r["windows"].get<std::string>().empty());
  EXPECT_EQ(r["luc"].get<std::string>().size(), 19u);

  const auto request = server.requests().at(0);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "KiVo-loi");
}

TEST_F(BaoLoiTest, AnErrorWithoutExceptionAndALongMessage) {
  auto handler = install();
  std::string message;
  for (int i = 0; i < 400; ++i) message += "ơ";
  log::error(message);
  handler->cho_gui_xong();
  const auto reports = accepted();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["loai"], "log");
  EXPECT_EQ(reports[0]["dau_vet"], "");
  EXPECT_EQ(length_cp(reports[0]["thong_diep"].get<std::string>()), 300u);
}

// The message is scrubbed before it is cut to 300 characters: a key across the cut leaves
// no half behind, whether it is the user's own or only key-shaped.
TEST_F(BaoLoiTest, AKeyAcrossTheCutOfTheMessageLeavesNoHalf) {
  const std::string own = "khoa-rieng-cua-toi-123456";
  folders.nha_co("khoa-api.txt", own + "\r\n");
  auto handler = install();
  const std::string pad(290, '.');
  log::error(pad + own);
  log::error(pad + "ghp_abcdefghijklmnopqrstUVWX1234");
  handler->cho_gui_xong();
  const auto reports = accepted();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    const std::string message = r["thong_diep"];
    EXPECT_EQ(message, pad + "<khoa>");
  }
}

TEST_F(BaoLoiTest, OnlyExactConsentAndAnAddressEnableIt) {
  auto handler = install();
  const std::pair<const char*, json::Json> off[] = {
      {"dong_y_bao_loi", false}, {"dong_y_bao_loi", nullptr}, {"dong_y_bao_loi", "true"}, {"dia_chi_bao_loi", ""}};
  for (const auto& [key, value] : off) {
    const json::Json before = listener.ch();
    listener.set(key, value);
    EXPECT_FALSE(handler->bat()) << key;
    log::error("không gửi");
    listener.dat_ch(before);
  }
  EXPECT_TRUE(handler->bat());
  handler->cho_gui_xong();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(queue));
}

TEST_F(BaoLoiTest, TwentyAnHourThenNothingUntilTheHourHasPassed) {
  auto handler = install();
  for (int i = 0; i < 21; ++i) log::error("lỗi " + std::to_string(i));
  handler->cho_gui_xong();
  EXPECT_EQ(server.accepted().size(), 20u);
  EXPECT_FALSE(fs::exists(queue)) << "the 21st is dropped, not queued";

  now += std::chrono::seconds(3599);
  log::error("vẫn trong giờ");
  handler->cho_gui_xong();
  EXPECT_EQ(server.accepted().size(), 20u);
  now += std::chrono::seconds(1);
  log::error("đã qua một giờ");
  handler->cho_gui_xong();
  ASSERT_EQ(server.accepted().size(), 21u);
  EXPECT_EQ(accepted().back()["thong_diep"], "đã qua một giờ");
}

TEST_F(BaoLoiTest, QueuedReportsGoOutBeforeTheNextOne) {
  auto handler = install();
  for (Mode down : {Mode::drop, Mode::error_status, Mode::drop}) {
    server.set_mode(down);
    log::error(down == Mode::drop ? "mạng rớt" : "máy chủ lỗi");
    handler->cho_gui_xong();
  }
  const auto lines = split_lines(read_file(queue));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(read_file(queue).ends_with("}\r\n"));
  EXPECT_NE(lines[0].find("\"thong_diep\": \"mạng rớt\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("máy chủ lỗi"), std::string::npos);

  server.set_mode(Mode::accept);
  log::error("mạng đã về");
  handler->cho_gui_xong();
  const auto reports = accepted();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0]["thong_diep"], "mạng rớt");
  EXPECT_EQ(reports[1]["thong_diep"], "máy chủ lỗi");
  EXPECT_EQ(reports[2]["thong_diep"], "mạng rớt");
  EXPECT_EQ(reports[3]["thong_diep"], "mạng đã về");
  EXPECT_FALSE(fs::exists(queue));
}

TEST_F(BaoLoiTest, OnlyTheLastFiftyQueuedReportsAreSent) {
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += R"({"thong_diep": "cũ )" + std::to_string(i) + "\"}\r\n";
  write_file_atomic(queue, lines);
  auto handler = install();
  log::error("mới");
  handler->cho_gui_xong();
  const auto reports = accepted();
  ASSERT_EQ(reports.size(), 51u);
  EXPECT_EQ(reports[0]["thong_diep"], "cũ 10");
  EXPECT_EQ(reports[49]["thong_diep"], "cũ 59");
  EXPECT_EQ(reports[50]["thong_diep"], "mới");
  EXPECT_FALSE(fs::exists(queue));
}

TEST_F(BaoLoiTest, ABrokenQueueFileIsLeftAlone) {
  const std::string broken = "{\"thong_diep\": \"một\"}\r\nkhông phải JSON\r\n";
  write_file_atomic(queue, broken);
  auto handler = install();
  log::error("gửi một mình");
  handler->cho_gui_xong();
  ASSERT_EQ(accepted().size(), 1u);
  EXPECT_EQ(accepted()[0]["thong_diep"], "gửi một mình");
  EXPECT_EQ(read_file(queue), broken);

  server.set_mode(Mode::drop);
  log::error("hỏng nữa");
  handler->cho_gui_xong();
  const std::string after = read_file(queue);
  EXPECT_TRUE(after.starts_with(broken));
  EXPECT_NE(after.find("hỏng nữa"), std::string::npos);
}

TEST_F(BaoLoiTest, CaiReportsExceptionsEscapingBackgroundThreads) {
  auto handler = cai(listener, "1.3.0", folders.nha);
  thread::start("nap-mo-hinh", [] { throw std::out_of_range("hết chỗ"); }).join();
  handler->cho_gui_xong();
  const auto reports = accepted();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["thong_diep"], "Lỗi trong luồng nền");
  EXPECT_EQ(reports[0]["loai"], "std::out_of_range");
  EXPECT_TRUE(reports[0]["dau_vet"].get<std::string>().starts_with("std::out_of_range: hết chỗ"));
}

TEST_F(BaoLoiTest, AMachineIdIsMadeForTheRunWhenNoneIsSet) {
  json::Json ch = listener.ch();
  ch.erase("ma_may");
  listener.dat_ch(ch);
  auto handler = install();
  EXPECT_EQ(handler->ma_may().size(), 16u);
  log::error("x");
  handler->cho_gui_xong();
  ASSERT_EQ(accepted().size(), 1u);
  EXPECT_EQ(accepted()[0]["ma_may"], handler->ma_may());
}

// The question shows once; the answer goes into the file and the listener's settings.
TEST_F(BaoLoiTest, TheConsentQuestionIsAskedOnce) {
  folders.nha_co("cau-hinh.json", "{\n  \"mo_hinh\": \"large-v3\",\n  \"dia_chi_bao_loi\": \"" + server.url() + "\"\n}");
  listener.dat_ch(noi_luu::doc_cau_hinh());
  auto handler = install();
  listener.answer = false;
  hoi_dong_y(listener);
  ASSERT_EQ(listener.questions.size(), 1u);
  EXPECT_EQ(listener.questions[0].first, "KiVo");
  EXPECT_EQ(listener.questions[0].second, ngon_ngu::t("report.ask"));
  EXPECT_EQ(listener.question_threads[0], listener.loop.thread_id());  // the box is a window

  ASSERT_TRUE(listener.loop.drain());  // the new settings are put in force on the main loop
  const json::Json saved = noi_luu::doc_cau_hinh();
  EXPECT_EQ(saved["mo_hinh"], "large-v3");
  EXPECT_EQ(saved["dong_y_bao_loi"], false);
  EXPECT_EQ(saved["ma_may"].get<std::string>().size(), 16u);
  EXPECT_EQ(listener.ch(), saved);

  hoi_dong_y(listener);
  EXPECT_EQ(listener.questions.size(), 1u);
  log::error("sau khi từ chối");
  handler->cho_gui_xong();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(BaoLoiTest, YesTurnsReportingOnAndNoAddressMeansNoQuestion) {
  folders.nha_co("cau-hinh.json", "{\"ma_may\": \"fedcba9876543210\"}");
  listener.dat_ch(noi_luu::doc_cau_hinh());
  hoi_dong_y(listener);
  EXPECT_TRUE(listener.questions.empty());

  noi_luu::sua_cau_hinh([&](json::Json& c) { c["dia_chi_bao_loi"] = server.url(); });
  listener.dat_ch(noi_luu::doc_cau_hinh());
  listener.answer = true;
  hoi_dong_y(listener);
  ASSERT_EQ(listener.questions.size(), 1u);
  EXPECT_EQ(noi_luu::doc_cau_hinh()["dong_y_bao_loi"], true);
  EXPECT_EQ(noi_luu::doc_cau_hinh()["ma_may"], "fedcba9876543210");
  ASSERT_TRUE(listener.loop.drain());
  auto handler = install();
  EXPECT_TRUE(handler->bat());
}

}  // namespace
}  // namespace kivo::bao_loi
