#include "platform/named_lock.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/storage/lock_holder.hpp"

namespace kivo::platform {
namespace {

using test::unique_lock_name;
using Holder = test::LockHolder;

TEST(NamedLock, SecondProcessSeesTheOwner) {
  const std::string name = unique_lock_name("a");
  EXPECT_FALSE(named_lock_held(name));
  {
    Holder other(name);
    ASSERT_TRUE(other.got());
    EXPECT_TRUE(named_lock_held(name));
    NamedLock mine(name);
    EXPECT_TRUE(mine.exists());
    EXPECT_FALSE(mine.held());
    other.stop();
    EXPECT_FALSE(named_lock_held(name));
  }
  NamedLock mine(name);
  ASSERT_TRUE(mine.held());
  EXPECT_TRUE(named_lock_held(name));
  Holder other(name);
  EXPECT_FALSE(other.got());
}

TEST(NamedLock, ADeadOwnerHoldsNothing) {
  const std::string name = unique_lock_name("b");
  Holder other(name);
  ASSERT_TRUE(other.got());
  other.kill();
  EXPECT_FALSE(named_lock_held(name));
  EXPECT_TRUE(NamedLock(name).held());
}

TEST(NamedLock, ChildrenDoNotInheritIt) {
  const std::string name = unique_lock_name("c");
  auto lock = std::make_unique<NamedLock>(name);
  ASSERT_TRUE(lock->held());
  // The child's copy of the socket lasts until exec; the end of this close-on-exec pipe
  // tells when exec has happened.
  int exec_done[2];
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char c;
  EXPECT_EQ(::read(exec_done[0], &c, 1), 0);
  ::close(exec_done[0]);
  lock.reset();
  EXPECT_FALSE(named_lock_held(name));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(NamedLock, NamesCarryTheUserId) {
  EXPECT_EQ(named_lock_address("Global\\KiVo_mot_ban"), "kivo-" + std::to_string(::getuid()) + "-Global\\KiVo_mot_ban");
  EXPECT_EQ(named_lock_address("KiVo_cua_so"), "kivo-" + std::to_string(::getuid()) + "-KiVo_cua_so");
  EXPECT_THROW(NamedLock(std::string(200, 'x')), std::invalid_argument);
}

}  // namespace
}  // namespace kivo::platform
