// The child's side of LockHolder on Windows: this test program, started again by it, takes
// the lock, says whether it got it and holds it until its standard input closes. Run by
// ctest on its own, it does nothing.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/storage/lock_holder.hpp"

namespace kivo::test {
namespace {

TEST(LockHolderChild, HoldsTheLock) {
  const char* name = std::getenv(kHoldLockVariable);
  if (!name) return;
  platform::NamedLock lock(name);
  std::printf("\nlock-holder: %c\n", lock.held() ? 'y' : 'n');
  std::fflush(stdout);
  char c;
  while (std::fread(&c, 1, 1, stdin) == 1) {
  }
  std::_Exit(0);
}

}  // namespace
}  // namespace kivo::test
#endif
