// A second process that holds a named lock for a test, so that "is it held" is asked
// across processes as the settings window asks it of the listener.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "platform/named_lock.hpp"

namespace kivo::test {

// A name no other test run uses: the test's own word and this process's id.
inline std::string unique_lock_name(const char* what) {
  return std::string("Global\\kivo-test-") + what + "-" + std::to_string(::getpid());
}

// Forks a child that takes the lock `name`, reports whether it got it, and holds it until
// it is told to go (stop) or is killed (kill).
class LockHolder {
 public:
  explicit LockHolder(const std::string& name) {
    int up[2], down[2];
    if (::pipe(up) != 0) throw std::runtime_error("pipe");
    if (::pipe(down) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      char got = 'n';
      {
        platform::NamedLock lock(name);
        got = lock.held() ? 'y' : 'n';
        (void)!::write(up[1], &got, 1);
        char c;
        (void)!::read(down[0], &c, 1);
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child_ = down[1];
    char c = '?';
    if (::read(up[0], &c, 1) != 1) c = '?';
    ::close(up[0]);
    got_ = c == 'y';
  }
  ~LockHolder() { stop(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The child took the lock.
  bool got() const { return got_; }
  // Lets the child end by itself and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    ::close(to_child_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Ends the child with SIGKILL, as a crash would, and waits for it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::close(to_child_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool got_ = false;
};

}  // namespace kivo::test
