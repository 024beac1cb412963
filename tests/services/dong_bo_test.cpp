#include "services/dong_bo.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/files.hpp"
#include "storage/noi_luu.hpp"
#include "storage/tu_dien.hpp"
#include "tests/services/log_capture.hpp"
#include "tests/storage/thu_muc_tam.hpp"

namespace kivo::dong_bo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A user folder and a sync folder; file times are set by the test.
class DongBoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sync = folders.root / "OneDrive" / "KiVo";
    fs::create_directories(folders.data);
  }

  fs::path local(std::string_view name) const { return folders.nha / name; }
  fs::path remote(std::string_view name) const { return sync / name; }

  // Writes a file and sets its modification time to `base` plus `age_s` seconds.
  void put(const fs::path& p, std::string_view text, int age_s) {
    fs::create_directories(p.parent_path());
    write_file_atomic(p, text);
    fs::last_write_time(p, base + std::chrono::seconds(age_s));
  }

  test::ThuMucTam folders;
  fs::path sync;
  const fs::file_time_type base = fs::file_time_type::clock::now() - 24h;
};

TEST_F(DongBoTest, ANewSyncFolderGetsCopiesOfTheLocalFiles) {
  put(local("sua-tu.txt"), "hugging phase => Hugging Face\r\n", 10);
  put(local("tu-khoa.txt"), "Docker\nKubernetes\n", 20);  // copied as is, LF and all
  const auto result = dong_bo(sync);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (KetQua{{"sua-tu.txt", 0}, {"tu-khoa.txt", 0}, {"go-tat.txt", 0}}));
  EXPECT_EQ(read_file(remote("sua-tu.txt")), "hugging phase => Hugging Face\r\n");
  EXPECT_EQ(read_file(remote("tu-khoa.txt")), "Docker\nKubernetes\n");
  EXPECT_EQ(fs::last_write_time(remote("tu-khoa.txt")), base + 20s);
  EXPECT_FALSE(fs::exists(remote("go-tat.txt")));
  EXPECT_FALSE(fs::exists(local("go-tat.txt")));

  EXPECT_FALSE(dong_bo(""));
}

TEST_F(DongBoTest, AMissingLocalFileIsCopiedFromTheSyncFolder) {
  put(remote("go-tat.txt"), "chữ ký => Trân trọng,\\nLan\r\n", 5);
  EXPECT_EQ(gop("go-tat.txt", sync), 0);
  EXPECT_EQ(read_file(local("go-tat.txt")), "chữ ký => Trân trọng,\\nLan\r\n");
  EXPECT_EQ(fs::last_write_time(local("go-tat.txt")), base + 5s);
}

struct MergeCase {
  const char* what;
  const char* file;
  const char* local_text;
  int local_age;
  const char* sync_text;
  int sync_age;
  const char* merged;
  int rewritten;
};

TEST_F(DongBoTest, MergeCases) {
  const MergeCase cases[] = {
      {"the copy changed last wins an entry; the older's order comes first", "sua-tu.txt",
       "gi pi ti => GPT\r\nchat gi pi ti => ChatGPT\r\n", 10, "Chat Gi Pi Ti => Chat GPT\r\nko => không\r\n", 20,
       "gi pi ti => GPT\r\nChat Gi Pi Ti => Chat GPT\r\nko => không\r\n", 2},
      {"local newer", "sua-tu.txt", "gi => gì\r\n", 30, "gi => ghi\r\nx => y\r\n", 20, "gi => gì\r\nx => y\r\n", 2},
      {"Docker older, docker newer: one line at the older's place", "tu-khoa.txt", "Docker\r\nGit\r\n", 10,
       "Rust\r\ndocker\r\n", 20, "docker\r\nGit\r\nRust\r\n", 2},
      {"equal times make the sync copy the newer", "sua-tu.txt", "a => local\r\n", 10, "a => sync\r\n", 10,
       "a => sync\r\n", 1},
      {"a later line wins within one file", "tu-khoa.txt", "Vim\r\nvim\r\n", 10, "vim\r\n", 20, "vim\r\n", 1},
      {"the newer header; comments after the first entry merge like entries", "sua-tu.txt",
       "# cũ\r\na => b\r\n# nhóm 2\r\n", 10, "# mới\r\n# dòng hai\r\n\r\n# nhóm 2\r\nc => d\r\n", 20,
       "# mới\r\n# dòng hai\r\na => b\r\n# nhóm 2\r\nc => d\r\n", 2},
      {"the older header when the newer has none", "go-tat.txt", "# tắt\r\nký => Lan\r\n", 10, "ký => Lan Anh\r\n",
       20, "# tắt\r\nký => Lan Anh\r\n", 2},
      {"an entry deleted on one side comes back", "tu-khoa.txt", "A\r\nB\r\n", 10, "A\r\n", 20, "A\r\nB\r\n", 1},
      {"blank lines go, arrowless lines are whole-line entries", "sua-tu.txt", "x => y\r\n\r\n   \r\nghi chú\r\n",
       10, "ghi chú\r\nx => y\r\n", 20, "x => y\r\nghi chú\r\n", 2},
      {"equal texts with other line ends are not rewritten", "tu-khoa.txt", "A\nB\n", 10, "A\rB\r", 20, "", 0},
  };
  for (const MergeCase& c : cases) {
    put(local(c.file), c.local_text, c.local_age);
    put(remote(c.file), c.sync_text, c.sync_age);
    EXPECT_EQ(gop(c.file, sync), c.rewritten) << c.what;
    if (*c.merged) {
      EXPECT_EQ(read_file(local(c.file)), c.merged) << c.what;
      EXPECT_EQ(read_file(remote(c.file)), c.merged) << c.what;
    } else {
      EXPECT_EQ(read_file(local(c.file)), c.local_text) << c.what;
      EXPECT_EQ(read_file(remote(c.file)), c.sync_text) << c.what;
    }
    EXPECT_EQ(gop(c.file, sync), 0) << "a second run rewrites nothing: " << c.what;
    fs::remove(local(c.file));
    fs::remove(remote(c.file));
  }
}

// Two machines, one cloud folder: each keeps its entries, and the right word of the copy
// changed last wins.
TEST_F(DongBoTest, TwoMachinesShareOneFolder) {
  test::ThuMucTam machine_b;
  const noi_luu::ThuMuc a{folders.goc, folders.nha, folders.data};
  const noi_luu::ThuMuc b{machine_b.goc, machine_b.nha, machine_b.data};

  noi_luu::dat_thu_muc(a);
  put(local("sua-tu.txt"), "cờ rôm => Chrome\r\nvi ét cốt => VS Code\r\n", 10);
  put(local("tu-khoa.txt"), "Docker\r\n", 10);
  ASSERT_TRUE(dong_bo(sync));

  noi_luu::dat_thu_muc(b);
  put(machine_b.nha / "sua-tu.txt", "vi ét cốt => VSCode\r\nphai ờ phốc => Firefox\r\n", 100);
  put(machine_b.nha / "go-tat.txt", "địa chỉ => Số 1\\nHà Nội\r\n", 100);
  EXPECT_EQ(*dong_bo(sync), (KetQua{{"sua-tu.txt", 2}, {"tu-khoa.txt", 0}, {"go-tat.txt", 0}}));
  const std::string merged = "cờ rôm => Chrome\r\nvi ét cốt => VSCode\r\nphai ờ phốc => Firefox\r\n";
  EXPECT_EQ(read_file(machine_b.nha / "sua-tu.txt"), merged);
  EXPECT_EQ(read_file(machine_b.nha / "tu-khoa.txt"), "Docker\r\n");

  noi_luu::dat_thu_muc(a);
  EXPECT_EQ(*dong_bo(sync), (KetQua{{"sua-tu.txt", 1}, {"tu-khoa.txt", 0}, {"go-tat.txt", 0}}));
  EXPECT_EQ(read_file(local("sua-tu.txt")), merged);
  EXPECT_EQ(read_file(local("go-tat.txt")), "địa chỉ => Số 1\\nHà Nội\r\n");
}

// A pair learnt while the sync job waits for the learning lock is in what it writes.
TEST_F(DongBoTest, TheRewriteHoldsTheLearningLock) {
  put(local("sua-tu.txt"), "a => b\r\n", 10);
  put(remote("sua-tu.txt"), "c => d\r\n", 20);
  std::atomic<int> rewritten{-1};
  std::thread job;
  {
    std::lock_guard learning(tu_dien::khoa_hoc());
    job = std::thread([&] { rewritten = gop("sua-tu.txt", sync); });
    std::this_thread::sleep_for(100ms);
    tu_dien::them_dong(local("sua-tu.txt"), "mới học => vừa học");
  }
  job.join();
  EXPECT_EQ(rewritten, 2);
  // The learnt line made the local copy the newer one.
  EXPECT_EQ(read_file(local("sua-tu.txt")), "c => d\r\na => b\r\nmới học => vừa học\r\n");
}

TEST_F(DongBoTest, ACopyThatIsNotUtf8StopsTheRunAndTouchesNothing) {
  put(local("sua-tu.txt"), "a => b\r\n", 10);
  put(remote("sua-tu.txt"), "c => \xff\xfe\r\n", 20);
  put(local("tu-khoa.txt"), "Git\r\n", 10);
  put(remote("tu-khoa.txt"), "Rust\r\n", 20);
  test::LogCapture logs;
  chay_mot_lan(sync.string());
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("WARNING Đồng bộ lỗi: " + remote("sua-tu.txt").string())) << records[0];
  EXPECT_EQ(read_file(local("sua-tu.txt")), "a => b\r\n");
  EXPECT_EQ(read_file(remote("sua-tu.txt")), "c => \xff\xfe\r\n");
  EXPECT_EQ(read_file(local("tu-khoa.txt")), "Git\r\n") << "the run ended at the first file";

  fs::remove(local("go-tat.txt"));
  put(remote("go-tat.txt"), "x => \xc3\r\n", 10);
  EXPECT_THROW(gop("go-tat.txt", sync), FileError);
  EXPECT_FALSE(fs::exists(local("go-tat.txt")));
}

TEST_F(DongBoTest, AFolderThatCannotBeMadeIsOneWarning) {
  write_file_atomic(folders.root / "a-file", "x");
  test::LogCapture logs;
  chay_mot_lan((folders.root / "a-file" / "KiVo").string());
  chay_mot_lan((folders.root / "a-file").string());
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  for (const std::string& r : records) EXPECT_TRUE(r.starts_with("WARNING Đồng bộ lỗi: ")) << r;
}

TEST_F(DongBoTest, OnlyAChangeIsLogged) {
  test::LogCapture logs;
  chay_mot_lan("");
  put(local("tu-khoa.txt"), "Git\r\n", 10);
  chay_mot_lan(sync.string());  // copies only
  put(remote("tu-khoa.txt"), "Rust\r\n", 20);
  chay_mot_lan(sync.string());
  chay_mot_lan(sync.string());  // nothing left to do
  EXPECT_EQ(logs.records(),
            (std::vector<std::string>{"INFO Đồng bộ từ điển: sua-tu.txt: 0, tu-khoa.txt: 2, go-tat.txt: 0"}));
}

// Whatever the cloud folder holds, only its own three files and the user's are written,
// and nothing is read from elsewhere: a sync copy that is a link (to a file of the user's
// that has no business in a shared folder) is replaced by the local copy, never read or
// written through.
TEST_F(DongBoTest, ALinkInTheSyncFolderIsReplacedNotFollowed) {
  const fs::path secret = folders.root / "id_rsa";
  put(secret, "-----BEGIN PRIVATE KEY-----\r\nbí mật\r\n", 20);
  put(local("sua-tu.txt"), "a => b\r\n", 10);
  fs::create_directories(sync);
  fs::create_symlink(secret, remote("sua-tu.txt"));
  fs::create_symlink(secret, remote("go-tat.txt"));  // and no local copy to put there

  EXPECT_EQ(*dong_bo(sync), (KetQua{{"sua-tu.txt", 0}, {"tu-khoa.txt", 0}, {"go-tat.txt", 0}}));
  EXPECT_EQ(read_file(secret), "-----BEGIN PRIVATE KEY-----\r\nbí mật\r\n");
  EXPECT_FALSE(fs::is_symlink(remote("sua-tu.txt")));
  EXPECT_EQ(read_file(remote("sua-tu.txt")), "a => b\r\n");
  EXPECT_EQ(read_file(local("sua-tu.txt")), "a => b\r\n");
  EXPECT_FALSE(fs::exists(local("go-tat.txt"))) << "the link is not read";
  std::vector<fs::path> in_sync;
  for (const auto& e : fs::directory_iterator(sync)) in_sync.push_back(e.path().filename());
  std::sort(in_sync.begin(), in_sync.end());
  EXPECT_EQ(in_sync, (std::vector<fs::path>{"go-tat.txt", "sua-tu.txt"}));
}

// A FIFO (or any other kind of file) at a sync copy's name is one warning, not a job that
// waits for ever on it.
TEST_F(DongBoTest, ASyncCopyThatIsNotARegularFileIsOneWarning) {
  put(local("sua-tu.txt"), "a => b\r\n", 10);
  fs::create_directories(sync);
  ASSERT_EQ(::mkfifo(remote("sua-tu.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(remote("go-tat.txt").c_str(), 0600), 0);
  test::LogCapture logs;
  chay_mot_lan(sync.string());
  EXPECT_THROW(gop("go-tat.txt", sync), FileError);  // no local copy: it would be copied from there
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("WARNING Đồng bộ lỗi: ")) << records[0];
  EXPECT_EQ(read_file(local("sua-tu.txt")), "a => b\r\n");
  EXPECT_FALSE(fs::exists(local("go-tat.txt")));
}

}  // namespace
}  // namespace kivo::dong_bo
