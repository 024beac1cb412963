#include "storage/lich_su.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cctype>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/error_trace.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "tests/storage/lock_holder.hpp"
#include "tests/storage/thu_muc_tam.hpp"

namespace kivo::lich_su {
namespace {

namespace fs = std::filesystem;
#ifndef _WIN32
using test::FileSizeLimit;
#endif
using test::ThuMucTam;

MucThuong mau_thuong() {
  MucThuong m;
  m.luc = "2025-01-31T14:05:09";
  m.app = "telegram-desktop";
  m.ngon_ngu = "vi";
  m.giay_noi = 12.04;
  m.giay_nghe = 0.4567;
  m.giay_tong = 1.0;
  m.nghe_truoc = true;
  m.tho = "xin chào \"bạn\"";
  m.cuoi = "Xin chào \"bạn\".";
  m.goc = m.cuoi;  // the AI gave the same text as the plain result
  return m;
}

TEST(LichSu, LinesOfEachKindAreByteExact) {
  const std::string thuong =
      "{\"luc\": \"2025-01-31T14:05:09\", \"app\": \"telegram-desktop\", \"ngon_ngu\": \"vi\", "
      "\"giay_noi\": 12.0, \"giay_nghe\": 0.46, \"giay_tong\": 1.0, \"dung_ai\": false, "
      "\"nghe_truoc\": true, \"ai_truoc\": false, \"tho\": \"xin chào \\\"bạn\\\"\", "
      "\"cuoi\": \"Xin chào \\\"bạn\\\".\", ";
  EXPECT_EQ(dong_lich_su(muc_thuong(mau_thuong())), thuong + "\"goc\": null}\r\n");
  MucThuong khong_ai = mau_thuong();
  khong_ai.goc.reset();
  EXPECT_EQ(dong_lich_su(muc_thuong(khong_ai)), thuong + "\"goc\": null}\r\n");
  MucThuong ai_sua = mau_thuong();
  ai_sua.goc = "Xin chào bạn";
  EXPECT_EQ(dong_lich_su(muc_thuong(ai_sua)), thuong + "\"goc\": \"Xin chào bạn\"}\r\n");

  EXPECT_EQ(dong_lich_su(muc_go_tat({"2025-01-31T14:06:00", "", 2.0, 0.3, "chữ ký", "Trân trọng,\nBan biên tập"})),
            "{\"luc\": \"2025-01-31T14:06:00\", \"app\": \"\", \"go_tat\": true, \"giay_noi\": 2.0, "
            "\"giay_nghe\": 0.3, \"tho\": \"chữ ký\", \"cuoi\": \"Trân trọng,\\nBan biên tập\"}\r\n");

  EXPECT_EQ(dong_lich_su(muc_lenh({"2025-01-31T14:07:00", "soffice.bin", "dịch sang tiếng Anh", 3.456, "Xin chào",
                                   "Hello"})),
            "{\"luc\": \"2025-01-31T14:07:00\", \"app\": \"soffice.bin\", \"lenh\": \"dịch sang tiếng Anh\", "
            "\"giay_tong\": 3.46, \"tho\": \"Xin chào\", \"cuoi\": \"Hello\"}\r\n");
  std::string chon;
  for (int i = 0; i < 600; ++i) chon += "ệ";
  const Json lenh = muc_lenh({"", "code", "viết gọn", 1.0, chon, "x"});
  EXPECT_EQ(length_cp(lenh["tho"].get<std::string>()), 500u) << "the first 500 characters of the selection";
  EXPECT_EQ(lenh["luc"].get<std::string>().size(), 19u) << "an empty time is the time of writing";
  EXPECT_THROW(dong_lich_su(Json::array()), std::invalid_argument);
}

TEST(LichSu, ReadersSkipLinesThatAreNotRecords) {
  ThuMucTam t;
  EXPECT_TRUE(doc_lich_su().empty());  // no file yet
  ghi_lich_su(muc_thuong(mau_thuong()));
  append_file(t.data / "lich-su.jsonl", "not json\r\n[1, 2]\r\n\r\n{\"cuoi\": \"b\"}\n{\"cuoi\": \"c\"}\r{\"cuoi\": \"d\"");
  ghi_lich_su(Json{{"cuoi", "e"}});  // a fresh line after the incomplete one

  const std::vector<Json> all = doc_lich_su();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], muc_thuong(mau_thuong()));
  EXPECT_EQ(all[1]["cuoi"], "b");
  EXPECT_EQ(all[2]["cuoi"], "c");
  EXPECT_EQ(all[3]["cuoi"], "e");
  const std::vector<Json> last = doc_lich_su(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0]["cuoi"], "c");
  EXPECT_EQ(last[1]["cuoi"], "e");
  EXPECT_EQ(read_file(t.data / "lich-su.jsonl").substr(0, 9), "{\"luc\": \"");

  write_file_atomic(t.data / "wispr-lich-su.jsonl", "{\"text\": \"cũ\"}\n{bad\n");
  ASSERT_EQ(doc_jsonl(t.data / "wispr-lich-su.jsonl").size(), 1u);
}

TEST(LichSu, AnAppendCutShortCostsOnlyItsOwnRecord) {
  ThuMucTam t;
  ghi_lich_su(Json{{"cuoi", "a"}});
#ifdef _WIN32
  GTEST_SKIP() << test::kNoFileSizeLimit;
#else
  const auto size = fs::file_size(t.data / "lich-su.jsonl");
  {
    FileSizeLimit limit(size + 5);
    EXPECT_THROW(ghi_lich_su(Json{{"cuoi", std::string(100, 'x')}}), FileError);
  }
  ghi_lich_su(Json{{"cuoi", "c"}});
  const std::vector<Json> all = doc_lich_su();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["cuoi"], "a");
  EXPECT_EQ(all[1]["cuoi"], "c");
#endif
}

[[maybe_unused]] fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// What the user dictated and what they did are for their eyes only, whatever the umask.
TEST(LichSu, TheHistoryAndTheLogAreMadeForTheUserAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no mode bits or umask: they take the ACL of the data folder";
#else
  ThuMucTam t;
  const mode_t umask_before = ::umask(0);
  mo_nhat_ky();
  log::info("một dòng");
  ghi_lich_su(Json{{"cuoi", "bí mật"}});
  ::umask(umask_before);
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(mode_of(t.data / "nhat-ky.log"), owner);
  EXPECT_EQ(mode_of(t.data / "lich-su.jsonl"), owner);
#endif
}

// Appenders that run at once, each on a descriptor of its own (as separate processes
// have), leave whole lines and no blank one between them, long lines included: a write
// lands page by page, and a look at the file's end in the middle of one must not count.
TEST(LichSu, AppendsAtOnceLeaveNoBlankLine) {
  ThuMucTam t;
  constexpr int writers = 6, each = 150;
  const fs::path file = t.data / "lich-su.jsonl";
  fs::create_directories(t.data);
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < each; ++i) ghi_lich_su(Json{{"cuoi", std::string(1000 + 700 * (i % 8), char('a' + w))}});
    });
  for (auto& th : threads) th.join();

  const std::string text = read_file(file);
  EXPECT_EQ(text.find("\r\n\r\n"), std::string::npos) << "a blank line";
  const std::vector<std::string> lines = split_lines(text);
  EXPECT_EQ(lines.size(), std::size_t{writers * each});
  EXPECT_EQ(doc_lich_su().size(), std::size_t{writers * each}) << "every line is a whole record";
}

TEST(NhatKy, RecordWithTraceLines) {
  ThuMucTam t;
  mo_nhat_ky();
  std::exception_ptr err;
  try {
    try {
      throw std::runtime_error("không mở được micro");
    } catch (...) {
      std::throw_with_nested(std::logic_error("vòng chính"));
    }
  } catch (...) {
    err = std::current_exception();
  }
  log::info(tt_bat_dau("1.3.0"));
  log::error("Ki Vo dừng vì lỗi", err);
  const std::string text = read_file(t.data / "nhat-ky.log");

  // "YYYY-MM-DD HH:MM:SS,mmm LEVEL message", then the trace, every line ended by CR LF.
  const auto starts_with_time = [](std::string_view line) {
    const std::string_view shape = "dddd-dd-dd dd:dd:dd,ddd ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
    return true;
  };
  const std::size_t first_end = text.find("\r\n");
  ASSERT_NE(first_end, std::string::npos) << text;
  const std::string first = text.substr(0, first_end);
  const std::string rest = text.substr(first_end + 2);
  EXPECT_TRUE(starts_with_time(first)) << first;
  EXPECT_EQ(first.substr(24), "INFO [trang-thai] bat-dau 1.3.0");
  EXPECT_TRUE(starts_with_time(rest)) << rest;
  std::string trace;
  for (const std::string& line : split_lines(describe_exception(err))) trace += line + "\r\n";
  EXPECT_EQ(rest.substr(24), "ERROR Ki Vo dừng vì lỗi\r\n" + trace);
  EXPECT_NE(trace.find("không mở được micro"), std::string::npos);
  log::open(t.root / "after.log");  // the folder goes away with the test
}

TEST(TrangThai, MessagesOfTheStatusLines) {
  EXPECT_EQ(tt_bat_dau("1.3.0"), "[trang-thai] bat-dau 1.3.0");
  EXPECT_EQ(tt_loi_micro("không có thiết bị"), "[trang-thai] loi-micro: không có thiết bị");
  EXPECT_EQ(tt_loi_tai("mang"), "[trang-thai] loi-tai mang");
  EXPECT_EQ(std::string(TT_MICRO_OK), "[trang-thai] micro-ok");
  EXPECT_EQ(std::string(TT_SAN_SANG), "[trang-thai] san-sang");
}

TEST(TrangThai, RulesOverTheLog) {
  const std::string bd = "2025-01-01 10:00:00,000 INFO [trang-thai] bat-dau 1.3.0\r\n";
  const std::string lm = "2025-01-01 10:00:01,000 WARNING [trang-thai] loi-micro: không có micro\r\n";
  const std::string ok = "2025-01-01 10:00:02,000 INFO [trang-thai] micro-ok\r\n";
  const std::string ss = "2025-01-01 10:00:03,000 INFO [trang-thai] san-sang\r\n";
  const std::string lt = "2025-01-01 10:00:04,000 WARNING [trang-thai] loi-tai mang\r\n";
  const struct {
    std::string log;
    const char* state;
  } cases[] = {
      {"", "ready"},
      {ss + "x\r\n", "ready"},  // no start line
      {bd, "starting"},
      {bd + lm + ok, "starting"},
      {bd + lm + ok + ss, "ready"},
      {bd + ok + ss + lm, "mic"},
      {bd + lm + ss, "mic"},
      {bd + lt, "starting"},
      {bd + ss + bd, "starting"},  // only the latest start counts
      {bd + lm + bd + ss, "ready"},
  };
  for (const auto& c : cases) EXPECT_EQ(trang_thai_tu_van_ban(c.log), c.state) << c.log;

  ThuMucTam t;
  const fs::path log = t.root / "nhat-ky.log";
  EXPECT_EQ(trang_thai_tu(true, log), "ready");  // no log at all
  write_file_atomic(log, bd + ss);
  EXPECT_EQ(trang_thai_tu(false, log), "off");  // the listener is gone
  EXPECT_EQ(trang_thai_tu(true, log), "ready");
  // A start line further back than the tail that is read is not seen.
  const std::string filler(DUOI_NHAT_KY, 'x');
  write_file_atomic(log, bd + filler);
  EXPECT_EQ(trang_thai_tu(true, log), "ready");
  // The tail may begin inside a character: those bytes are dropped.
  write_file_atomic(log, "ữ" + bd + std::string(DUOI_NHAT_KY - bd.size() - 1, 'y'));
  EXPECT_EQ(trang_thai_tu(true, log), "starting");
}

// What the settings window asks: whether another process holds the listener's lock, and
// then what the log of this user's data folder says about its latest start.
TEST(TrangThai, TheListenersLockAndTheUsersLog) {
  ThuMucTam t;
  const std::string khoa = test::unique_lock_name("ban-nghe");
  const std::string bd = "2025-01-01 10:00:00,000 INFO [trang-thai] bat-dau 1.3.0\r\n";
  const std::string ss = "2025-01-01 10:00:03,000 INFO [trang-thai] san-sang\r\n";
  fs::create_directories(t.data);
  write_file_atomic(t.data / "nhat-ky.log", bd + ss);
  EXPECT_EQ(_trang_thai(khoa), "off");
  {
    test::LockHolder listener(khoa);
    ASSERT_TRUE(listener.got());
    EXPECT_EQ(_trang_thai(khoa), "ready");
    append_file(t.data / "nhat-ky.log", bd);  // it starts again
    EXPECT_EQ(_trang_thai(khoa), "starting");
    fs::remove(t.data / "nhat-ky.log");
    EXPECT_EQ(_trang_thai(khoa), "ready");  // a log that cannot be read
    write_file_atomic(t.data / "nhat-ky.log", bd + ss);
    listener.kill();
  }
  EXPECT_EQ(_trang_thai(khoa), "off") << "a listener that died holds nothing";
  // The listener's own lock is the one the window looks for by default.
  EXPECT_EQ(KHOA_MOT_BAN, "Global\\KiVo_mot_ban");
}

}  // namespace
}  // namespace kivo::lich_su
