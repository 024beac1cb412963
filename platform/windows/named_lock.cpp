// Named locks on Windows are named mutexes: the system closes the owner's handle when the
// owner ends, however it ends, and the handle is not inheritable, so children never hold
// one. A "Global\" name is machine-wide; every other name lives in the session of the
// user's logon.
//
// A machine-wide mutex that one user makes with default security is one that another
// user can neither open nor create again; so that one user's processes never stop
// another user's from starting, the "Global\" names carry the user's SID.
#include "platform/named_lock.hpp"

#include "platform/windows/win32.hpp"

#include <stdexcept>
#include <system_error>

#include "common/os.hpp"
#include "common/windows/wide.hpp"

namespace kivo::platform {

namespace {

constexpr std::string_view kGlobal = "Global\\";

HANDLE to_handle(long value) { return LongToHandle(value); }

}  // namespace

std::string named_lock_address(std::string_view name) {
  if (name.empty() || name.size() > 100) throw std::invalid_argument("bad lock name: " + std::string(name));
  const bool global = name.starts_with(kGlobal);
  std::string rest(global ? name.substr(kGlobal.size()) : name);
  // A backslash outside the namespace prefix is not allowed in a kernel object's name.
  for (char& c : rest)
    if (c == '\\') c = '-';
  if (global) return std::string(kGlobal) + rest + "-" + os::user_id();
  return rest;
}

NamedLock::NamedLock(std::string_view name) {
  const std::string address = named_lock_address(name);
  const std::wstring wide = windows::to_wide(address);
  HANDLE h = CreateMutexW(nullptr, FALSE, wide.c_str());
  const DWORD error = GetLastError();
  if (!h) {
    windows::set_errno_from(error);
    throw std::system_error(errno, std::generic_category(),
                            "cannot make the lock " + address + ": " + windows::error_text(error));
  }
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return;
  }
  // Handles of kernel objects fit in 32 bits, also in 64-bit processes.
  handle_ = HandleToLong(h);
}

NamedLock::~NamedLock() {
  if (handle_ >= 0) CloseHandle(to_handle(handle_));
}

NamedLock::NamedLock(NamedLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) CloseHandle(to_handle(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

bool named_lock_held(std::string_view name) {
  try {
    const std::wstring wide = windows::to_wide(named_lock_address(name));
    // Opening without taking: a mutex made here for a moment could make an owner starting
    // at that very moment believe another one runs.
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, wide.c_str());
    if (!h) return false;
    CloseHandle(h);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kivo::platform
