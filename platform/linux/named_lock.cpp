#include "platform/named_lock.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace kivo::platform {

namespace {

struct Address {
  sockaddr_un addr{};
  socklen_t size = 0;
};

// An abstract socket name: a leading NUL, then "kivo-<uid>-<name>" without a final NUL.
Address address_of(std::string_view name) {
  const std::string text = named_lock_address(name);
  Address a;
  a.addr.sun_family = AF_UNIX;
  if (text.size() + 1 > sizeof a.addr.sun_path)
    throw std::invalid_argument("lock name too long: " + std::string(name));
  a.addr.sun_path[0] = '\0';
  std::memcpy(a.addr.sun_path + 1, text.data(), text.size());
  a.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  return a;
}

int new_socket() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot make a lock socket");
  return fd;
}

}  // namespace

std::string named_lock_address(std::string_view name) {
  return "kivo-" + std::to_string(::getuid()) + "-" + std::string(name);
}

NamedLock::NamedLock(std::string_view name) {
  const Address a = address_of(name);
  const int fd = new_socket();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.size) == 0) {
    handle_ = fd;
    return;
  }
  const int err = errno;
  ::close(fd);
  if (err != EADDRINUSE)
    throw std::system_error(err, std::generic_category(), "cannot take the lock " + std::string(name));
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
    const Address a = address_of(name);
    const int fd = new_socket();
    // A datagram connect succeeds exactly when some socket is bound to the name; it has
    // no backlog that a busy owner could fill.
    const bool held = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.size) == 0;
    ::close(fd);
    return held;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kivo::platform
