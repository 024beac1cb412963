// A second process that holds a named lock for a test, so that "is it held" is asked
// across processes as the settings window asks it of the listener.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <stdexcept>
#include <string>

#include "common/process.hpp"
#include "platform/named_lock.hpp"

namespace kivo::test {

// A name no other test run uses: the test's own word and this process's id.
inline std::string unique_lock_name(const char* what) {
  return std::string("Global\\kivo-test-") + what + "-" + std::to_string(process::own_id());
}

#ifdef _WIN32
}  // namespace kivo::test

#include "common/os.hpp"
#include "common/windows/wide.hpp"
#include "tests/support/environment.hpp"

namespace kivo::test {

// The variable that makes this test program, started again, the holder of a lock
// (lock_holder_test.cpp holds the child's side).
inline constexpr const char* kHoldLockVariable = "KIVO_TEST_HOLD_LOCK";

// Starts this test program again as a child that takes the lock `name`, reports whether
// it got it, and holds it until its standard input closes (stop) or it is ended
// (kill). The child is started with handle inheritance on, as a program's children are.
class LockHolder {
 public:
  explicit LockHolder(const std::string& name) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, in_read = nullptr;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) throw std::runtime_error("CreatePipe");
    if (!CreatePipe(&in_read, &to_child_, &inherit, 0)) {
      CloseHandle(out_read);
      CloseHandle(out_write);
      throw std::runtime_error("CreatePipe");
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(to_child_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = out_write;
    std::wstring command = L"\"" + os::program_file().wstring() + L"\" --gtest_filter=LockHolderChild.HoldsTheLock";
    PROCESS_INFORMATION child{};
    set_env(kHoldLockVariable, name.c_str());
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &child);
    set_env(kHoldLockVariable, nullptr);
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (!started) {
      CloseHandle(out_read);
      CloseHandle(to_child_);
      throw std::runtime_error("cannot start the lock holder: " + windows::error_text(GetLastError()));
    }
    CloseHandle(child.hThread);
    process_ = child.hProcess;
    // Its answer is a line among the test framework's own.
    std::string seen;
    char buffer[512];
    DWORD n = 0;
    for (;;) {
      const std::size_t at = seen.find("lock-holder: ");
      if (at != std::string::npos && seen.find('\n', at) != std::string::npos) break;
      if (!ReadFile(out_read, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
      seen.append(buffer, n);
    }
    CloseHandle(out_read);
    got_ = seen.find("lock-holder: y") != std::string::npos;
  }
  ~LockHolder() { stop(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The child took the lock.
  bool got() const { return got_; }
  // Lets the child end by itself and waits for it.
  void stop() { end(false); }
  // Ends the child at once, as a crash would, and waits for it.
  void kill() { end(true); }

 private:
  void end(bool terminate) {
    if (!process_) return;
    if (terminate) TerminateProcess(process_, 137);
    CloseHandle(to_child_);
    WaitForSingleObject(process_, 60000);
    CloseHandle(process_);
    process_ = nullptr;
  }

  HANDLE process_ = nullptr;
  HANDLE to_child_ = nullptr;
  bool got_ = false;
};

#else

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
#endif

}  // namespace kivo::test
