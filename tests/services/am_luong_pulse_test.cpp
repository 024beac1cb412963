// Volume ducking against a real PulseAudio server of the test's own: a player at 0.5
// goes down while a take runs and back to 0.5 after it, and what a killed listener left
// down comes back at the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"
#include "platform/linux/pulse_connection.hpp"
#include "platform/platform.hpp"
#include "services/am_luong.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "tests/support/pulse_session.hpp"

namespace kivo::am_luong {
namespace {

using test::eventually;

class AmLuongPulseTest : public ::testing::Test {
 protected:
  AmLuongPulseTest() : machine(platform::make_platform()) {
    std::filesystem::create_directories(folders.data);
    platform::use(machine.get());
  }
  ~AmLuongPulseTest() override { platform::use(nullptr); }

  // A player of the default output at 0.5, and its stream once the server lists it.
  platform::AppStream start_player() {
    player = test::Process({"paplay", "--raw", "--volume=" + std::to_string(platform::pulse::from_linear(0.5)),
                            "/dev/zero"});
    platform::AppStream found;
    EXPECT_TRUE(eventually([&] {
      for (const platform::AppStream& s : machine->volume().streams())
        if (s.process == std::uint32_t(player.pid())) return found = s, true;
      return false;
    }));
    return found;
  }
  float volume_of(std::uint64_t id) {
    for (const platform::AppStream& s : machine->volume().streams())
      if (s.id == id) return s.volume;
    return -1;
  }

  test::PulseSession session;
  test::ThuMucTam folders;
  std::unique_ptr<platform::Platform> machine;
  test::Process player;
};

TEST_F(AmLuongPulseTest, APlayerAtHalfVolumeGoesDownWhileSpeakingAndComesBack) {
  const platform::AppStream stream = start_player();
  ASSERT_NEAR(stream.volume, 0.5f, 1e-4f);
  bat(0.2);
  cho_xong();
  EXPECT_NEAR(volume_of(stream.id), 0.1f, 1e-4f);
  const json::Json kept = json::read_file(folders.data / "am-luong-cu.json");
  EXPECT_NEAR(kept.value(std::to_string(player.pid()), 0.0), 0.5, 1e-4) << kept;
  tat();
  cho_xong();
  EXPECT_NEAR(volume_of(stream.id), 0.5f, 1e-4f);
  EXPECT_EQ(read_file(folders.data / "am-luong-cu.json"), "{}");
}

TEST_F(AmLuongPulseTest, AListenerKilledWhileDuckingLeavesTheLevelsForTheNextStart) {
  const platform::AppStream stream = start_player();
  test::Process listener({std::string(KIVO_BINARY_DIR) + "/tests/services/am_luong_helper", folders.data.string()});
  ASSERT_EQ(listener.read_line(), "giam");
  ::kill(listener.pid(), SIGKILL);
  listener.wait();
  EXPECT_NEAR(volume_of(stream.id), 0.1f, 1e-4f);
  const json::Json left = json::read_file(folders.data / "am-luong-cu.json");
  ASSERT_EQ(left.size(), 1u) << left;
  EXPECT_NEAR(left.value(std::to_string(player.pid()), 0.0), 0.5, 1e-4) << left;

  phuc_hoi_khi_mo();
  EXPECT_NEAR(volume_of(stream.id), 0.5f, 1e-4f);
  EXPECT_EQ(read_file(folders.data / "am-luong-cu.json"), "{}");
}

}  // namespace
}  // namespace kivo::am_luong
