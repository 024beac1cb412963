// Locks named across processes, held by their owner for the owner's life.
//
// A name written as Windows writes it: "Global\KiVo_mot_ban" for a machine-wide name,
// "KiVo_cua_so" for one of the user's logon. The owner creates the lock and keeps the
// object; other processes only ask whether it is held. Nothing outlives its owner: when
// the owning process ends, however it ends, the name is free again.
//
// On Linux a lock is a lock on a file in a folder only the user can enter (the login
// session's runtime folder, XDG_RUNTIME_DIR, else one of our own in /tmp), held through a close-on-exec
// descriptor, so children never inherit it. Every name, "Global\" ones too, is the
// user's own: a machine-wide mutex that one user makes with default security is one that
// another user can neither open nor is told exists, so on Windows each user's processes
// only ever meet their own locks, and one user's listener must not stop another user's
// supervisor from starting. No other user can reach the files, so none can take a name
// first and make the user's processes believe that one of theirs runs.
#pragma once

#include <string>
#include <string_view>

namespace kivo::platform {

class NamedLock {
 public:
  // Tries to create the lock. When another process holds it already, nothing is held and
  // exists() is true. Throws std::system_error when the system refuses otherwise (the
  // lock folder belongs to someone else, say), std::invalid_argument for an empty name
  // or one longer than 100 bytes.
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

// The system's name for the lock (for log lines and tests): its file.
std::string named_lock_address(std::string_view name);

}  // namespace kivo::platform
