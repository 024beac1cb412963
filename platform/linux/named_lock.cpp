#include "platform/named_lock.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "common/os.hpp"

namespace kivo::platform {

namespace fs = std::filesystem;

namespace {

std::system_error system_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(), what);
}

bool private_folder(const fs::path& path) {
  std::error_code ec;
  return os::is_private_folder(path, ec);
}

// Makes `path` a folder of this user's own when it is not there yet; true when it is one.
bool own_folder(const fs::path& path) {
  std::error_code ec;
  os::create_folder(path, fs::perms::owner_all, ec);
  return !ec && private_folder(path);
}

// The user's runtime folder: XDG_RUNTIME_DIR, where the login session names it (and a
// test gives its programs one of their own), else the one the session keeps under
// /run/user; else a folder of our own in /tmp, else one in the home folder of the user's
// account. Processes of one session find the same folder either way. Only a folder that
// this user owns and nobody else may enter is used: a /tmp folder of our name that
// someone else made, or left open to others, is passed over, since whoever owns it could
// take our locks.
fs::path lock_folder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/' && private_folder(xdg)) return xdg;
  const std::string uid = std::to_string(::getuid());
  const fs::path run = fs::path("/run/user") / uid;
  if (private_folder(run)) return run;
  const fs::path tmp = fs::path("/tmp") / ("kivo-" + uid);
  if (own_folder(tmp)) return tmp;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    const fs::path cache = fs::path(pw->pw_dir) / ".cache";
    std::error_code ec;
    os::create_folder(cache, fs::perms::owner_all, ec);
    const fs::path home = cache / "kivo-locks";
    if (own_folder(home)) return home;
  }
  throw system_error(EACCES, "no folder of this user's own for the locks (" + tmp.string() + " is another's)");
}

// The lock's whole file, as one write lock.
struct flock whole_file(short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

}  // namespace

std::string named_lock_address(std::string_view name) {
  if (name.empty() || name.size() > 100) throw std::invalid_argument("bad lock name: " + std::string(name));
  std::string file = "kivo-";
  for (char c : name) file += c == '/' || c == '\\' ? '-' : c;
  return (lock_folder() / (file + ".lock")).string();
}

// A lock is an open-file-description lock on a file of the user's private folder: the
// system drops it when its owner ends, however it ends; the descriptor is close-on-exec,
// so children never inherit it; and only this user can reach the file, so no other user
// can take our name first.
NamedLock::NamedLock(std::string_view name) {
  const std::string path = named_lock_address(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw system_error(errno, "cannot open the lock " + path);
  struct flock l = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &l) == 0) {
    handle_ = fd;
    return;
  }
  const int err = errno;
  ::close(fd);
  if (err != EAGAIN && err != EACCES) throw system_error(err, "cannot take the lock " + path);
}

NamedLock::~NamedLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

NamedLock::NamedLock(NamedLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

bool named_lock_held(std::string_view name) {
  try {
    const std::string path = named_lock_address(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;  // never made: nobody holds it
    // Asks without taking: a lock taken here for a moment could make an owner starting
    // at that very moment believe another one runs.
    struct flock l = whole_file(F_WRLCK);
    const bool held = ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
    ::close(fd);
    return held;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kivo::platform
