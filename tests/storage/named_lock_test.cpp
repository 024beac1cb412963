#include "platform/named_lock.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <memory>
#include <string>

#include "common/os.hpp"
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

#ifdef _WIN32
TEST(NamedLock, ChildrenDoNotInheritIt) {
  const std::string name = unique_lock_name("c");
  auto lock = std::make_unique<NamedLock>(name);
  ASSERT_TRUE(lock->held());
  // A child started with handle inheritance on, alive while the lock goes.
  Holder child(unique_lock_name("c-child"));
  ASSERT_TRUE(child.got());
  lock.reset();
  EXPECT_FALSE(named_lock_held(name));
}

// A name is a mutex of this user's own: a machine-wide name carries the user's identity,
// so no other user's mutex can stand in its way.
TEST(NamedLock, GlobalNamesCarryTheUsersIdentity) {
  EXPECT_EQ(named_lock_address("Global\\KiVo_mot_ban"), "Global\\KiVo_mot_ban-" + os::user_id());
  EXPECT_EQ(named_lock_address("KiVo_cua_so"), "KiVo_cua_so");
  EXPECT_EQ(named_lock_address("a\\b"), "a-b");
  EXPECT_THROW(NamedLock(std::string(200, 'x')), std::invalid_argument);
  EXPECT_THROW(NamedLock(""), std::invalid_argument);
}

#else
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

// Each name is a file of its own in a folder that only this user may enter, so no other
// user can take it first.
TEST(NamedLock, NamesAreFilesInAFolderOfTheUsersOwn) {
  const std::filesystem::path a = named_lock_address("Global\\KiVo_mot_ban");
  const std::filesystem::path b = named_lock_address("KiVo_cua_so");
  EXPECT_EQ(a.parent_path(), b.parent_path());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.filename(), "kivo-Global-KiVo_mot_ban.lock");
  struct stat st {};
  ASSERT_EQ(::lstat(a.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_THROW(NamedLock(std::string(200, 'x')), std::invalid_argument);
  EXPECT_THROW(NamedLock(""), std::invalid_argument);
}

#endif

// Another user who tries to take our name first, at the very file it lives in, gets
// nowhere, and our process still finds it free.
TEST(NamedLock, AnotherUserCannotTakeOurNameFirst) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a second user account, which a test cannot make on Windows";
#else
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string name = unique_lock_name("squat");
  const std::string path = named_lock_address(name);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) ::_exit(0);  // refused, as it must be
    struct flock l {};
    l.l_type = F_WRLCK;
    ::_exit(::fcntl(fd, F_OFD_SETLK, &l) == 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(named_lock_held(name));
  EXPECT_TRUE(NamedLock(name).held());
#endif
}

}  // namespace
}  // namespace kivo::platform
