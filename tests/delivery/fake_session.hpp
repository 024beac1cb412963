// A fake desktop installed as the session's platform: a word processor in front whose
// text field is the fake one, and a clipboard that behaves as the Windows one.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "delivery/typing.hpp"
#include "platform/fake/fake_platform.hpp"

namespace kivo::platform {
// Records read as "v86↓", "ạ↑" in failure messages.
inline void PrintTo(const KeyInput& k, std::ostream* os) {
  if (k.kind == KeyInput::Kind::key)
    *os << "vk" << k.vk;
  else
    *os << "u+" << std::hex << static_cast<unsigned>(k.unit) << std::dec;
  *os << (k.up ? "↑" : "↓");
}
}  // namespace kivo::platform

namespace kivo::delivery {

class FakeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::use(&fake);
    QUYEN_MINH = -1;
    fake.desk.own_pid = 1000;
    fake.desk.processes[1000] = {"C:\\Program Files\\KiVo\\KiVo.exe", false};
    fake.desk.foreground = 7;
    fake.desk.windows[7] = {42, "Báo cáo.docx - Word"};
    fake.desk.processes[42] = {"C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE", false};
  }
  void TearDown() override {
    platform::use(nullptr);
    QUYEN_MINH = -1;
  }
  // All key records sent, batch by batch.
  std::vector<std::vector<platform::KeyInput>> batches() { return fake.keyboard_keys.batches(); }

  platform::FakePlatform fake;
};

}  // namespace kivo::delivery
