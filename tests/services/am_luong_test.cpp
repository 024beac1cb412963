#include "services/am_luong.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/files.hpp"
#include "platform/fake/fake_platform.hpp"
#include "tests/services/log_capture.hpp"
#include "tests/storage/thu_muc_tam.hpp"

namespace kivo::am_luong {
namespace {

namespace fs = std::filesystem;
using platform::AppStream;

// Application volumes whose next set_volume can run a step of the test first.
class Volumes : public platform::FakeAppVolume {
 public:
  void set_volume(std::uint64_t stream, float volume) override {
    if (auto step = std::exchange(before_set, {})) step();
    FakeAppVolume::set_volume(stream, volume);
  }
  std::function<void()> before_set;
};

class Platform : public platform::FakePlatform {
 public:
  platform::AppVolume& volume() override { return vols; }
  Volumes vols;
};

class AmLuongTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folders.data);
    platform::use(&fake);
  }
  void TearDown() override {
    cho_xong();
    fake.vols.fail = false;
    tra_lai();  // nothing stays remembered for the next test
    platform::use(nullptr);
  }

  fs::path file() const { return folders.data / "am-luong-cu.json"; }
  float vol(std::uint64_t id) { return fake.vols.volume_of(id); }
  // A lowering pass while ducking is wanted, as a take's start runs it.
  void lower(double muc) {
    bat(muc);
    cho_xong();
  }
  void release() {
    tat();
    cho_xong();
  }

  test::ThuMucTam folders;
  Platform fake;
  std::uint32_t own() const { return static_cast<std::uint32_t>(::getpid()); }
};

TEST_F(AmLuongTest, OnlyOtherPlayingApplicationsGoDownAndAllComeBack) {
  fake.vols.list = {
      {1, 101, "vlc", true, 0.5f},
      {2, 102, "mpv", false, 0.8f},        // paused
      {3, 103, "rhythmbox", true, 0.01f},  // as good as silent
      {4, own(), "kivo_tests", true, 1.0f},
      {5, 0, "", true, 1.0f},               // the system's own sounds
      {6, 104, "KiVo", true, 1.0f},         // the program's other process
      {7, 101, "vlc", true, 0.9f},          // a second stream of a process already down
      {8, 205, "spotify", true, 0.75f},
  };
  lower(0.2);
  EXPECT_FLOAT_EQ(vol(1), 0.1f);
  EXPECT_FLOAT_EQ(vol(8), 0.15f);
  EXPECT_EQ(fake.vols.sets, 2);  // the others are not touched at all
  EXPECT_EQ(read_file(file()), R"({"101": 0.5, "205": 0.75})");

  // A second take's pass leaves what is already down alone.
  lower(0.2);
  EXPECT_FLOAT_EQ(vol(1), 0.1f);

  release();
  EXPECT_FLOAT_EQ(vol(1), 0.5f);
  EXPECT_FLOAT_EQ(vol(8), 0.75f);
  EXPECT_FLOAT_EQ(vol(7), 0.9f);
  EXPECT_EQ(fake.vols.sets, 4);
  EXPECT_EQ(read_file(file()), "{}");
}

TEST_F(AmLuongTest, TheFactorScalesEachStreamFromItsOwnVolume) {
  const std::pair<double, float> cases[] = {{0.2, 0.1f}, {1.0, 0.5f}, {0.0, 0.0f}, {-0.5, 0.0f}};
  for (const auto& [muc, expected] : cases) {
    SCOPED_TRACE(muc);
    fake.vols.list = {{1, 101, "vlc", true, 0.5f}};
    lower(muc);
    EXPECT_FLOAT_EQ(vol(1), expected);
    release();
    EXPECT_FLOAT_EQ(vol(1), 0.5f);
  }
}

TEST_F(AmLuongTest, AReleaseDuringTheLoweringPassStopsItAndSetsBackWhatWentDown) {
  fake.vols.list = {{1, 101, "vlc", true, 0.5f}, {2, 102, "mpv", true, 0.6f}, {3, 103, "totem", true, 0.7f}};
  // The key goes up while the first stream is being lowered.
  fake.vols.before_set = [] { tat(); };
  bat(0.2);
  cho_xong();
  EXPECT_FLOAT_EQ(vol(1), 0.5f);
  EXPECT_FLOAT_EQ(vol(2), 0.6f);
  EXPECT_FLOAT_EQ(vol(3), 0.7f);
  EXPECT_EQ(fake.vols.sets, 2);  // the first one down and up again, no other touched
  EXPECT_EQ(read_file(file()), "{}");

  // A restore that takes the lock first leaves the late lowering pass nothing to do.
  tat();
  cho_xong();
  giam(0.2);
  EXPECT_FLOAT_EQ(vol(1), 0.5f);
}

TEST_F(AmLuongTest, TheNextStartGivesBackWhatAnAbruptEndLeftDown) {
  fake.vols.list = {{1, 101, "vlc", true, 0.1f}, {2, 102, "mpv", true, 0.3f}};
  write_file_atomic(file(), R"({"101": 0.5, "999": 0.3, "x": 1.0, "102": "loud", "103": -1.0})");
  phuc_hoi_khi_mo();
  EXPECT_FLOAT_EQ(vol(1), 0.5f);
  EXPECT_FLOAT_EQ(vol(2), 0.3f);  // its entry was no level
  EXPECT_EQ(read_file(file()), "{}");
  EXPECT_EQ(fake.vols.sets, 1);

  // Nothing on file, or nothing in it: nothing is touched and no file is made.
  fs::remove(file());
  phuc_hoi_khi_mo();
  EXPECT_FALSE(fs::exists(file()));
  write_file_atomic(file(), "{}");
  phuc_hoi_khi_mo();
  EXPECT_EQ(fake.vols.sets, 1);
}

TEST_F(AmLuongTest, ABrokenFileIsLoggedAndLeftAlone) {
  test::LogCapture log;
  fake.vols.list = {{1, 101, "vlc", true, 0.1f}};
  write_file_atomic(file(), "{\"101\": 0.5");
  phuc_hoi_khi_mo();
  EXPECT_FLOAT_EQ(vol(1), 0.1f);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_TRUE(log.records()[0].starts_with("WARNING Không trả lại được âm lượng cũ: ")) << log.records()[0];
}

TEST_F(AmLuongTest, ErrorsOfTheSoundSystemAreSwallowed) {
  fake.vols.list = {{1, 101, "vlc", true, 0.5f}, {2, 102, "mpv", true, 0.6f}};
  fake.vols.fail = true;
  lower(0.2);
  EXPECT_FALSE(fs::exists(file()));  // nothing was lowered, nothing written

  // Failing after the first stream went down: that one is on file all the same.
  fake.vols.fail = false;
  fake.vols.before_set = [this] { fake.vols.before_set = [this] { fake.vols.fail = true; }; };
  lower(0.2);
  EXPECT_FLOAT_EQ(vol(1), 0.1f);
  EXPECT_FLOAT_EQ(vol(2), 0.6f);
  EXPECT_EQ(read_file(file()), R"({"101": 0.5, "102": 0.6000000238418579})");

  // A restore that fails forgets everything and says so on file.
  release();
  EXPECT_FLOAT_EQ(vol(1), 0.1f);
  EXPECT_EQ(read_file(file()), "{}");
}

}  // namespace
}  // namespace kivo::am_luong
