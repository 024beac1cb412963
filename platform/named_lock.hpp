// Locks named across processes, held by their owner for the owner's life.
//
// A name written as Windows writes it: "Global\KiVo_mot_ban" for a machine-wide name,
// "KiVo_cua_so" for one of the user's logon. The owner creates the lock and keeps the
// object; other processes only ask whether it is held. Nothing outlives its owner: when
// the owning process ends, however it ends, the name is free again.
//
// On Linux a lock is an abstract AF_UNIX datagram socket bound to the name (close-on-exec,
// so children never inherit it). Abstract names carry no access rights, so every name
// also carries the user id: another user's locks never count for this user's processes.
#pragma once

#include <string>
#include <string_view>

namespace kivo::platform {

class NamedLock {
 public:
  // Tries to create the lock. When another process holds it already, nothing is held and
  // exists() is true. Throws std::system_error when the system refuses otherwise.
  explicit NamedLock(std::string_view name);
  ~NamedLock();
  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Another process held the lock when this one tried to create it (a moved-from object
  // holds nothing and answers true as well).
  bool exists() const { return handle_ < 0; }
  // This object holds the lock.
  bool held() const { return handle_ >= 0; }

 private:
  long handle_ = -1;
};

// Whether some process of this user holds the lock `name` now.
bool named_lock_held(std::string_view name);

// The system's name for the lock (for log lines and tests).
std::string named_lock_address(std::string_view name);

}  // namespace kivo::platform
