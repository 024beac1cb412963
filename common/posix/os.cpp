/*
 * Carries out the program's file, folder, lock and environment requests with POSIX calls and turns
 * their outcome into a bool, a descriptor or a std::error_code. The plain file calls leave errno
 * for the caller to read. The folder calls clear their error_code first, so false with a clear
 * code is an answer, not a failure. Between calls the code itself keeps just a per-thread
 * generator for temporary names, but the search folder and SIGPIPE functions change state of the
 * whole process.
 */
#include "common/os.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <random>

namespace kivo::os {

namespace fs = std::filesystem;

UniqueFd open_file(const fs::path& path, const OpenMode& mode, fs::perms perms) {
  int flags = O_CLOEXEC;
  switch (mode.access) {
    case OpenMode::read: flags |= O_RDONLY; break;
    case OpenMode::write: flags |= O_WRONLY; break;
    case OpenMode::read_write: flags |= O_RDWR; break;
  }
  if (mode.create == OpenMode::open_or_create) flags |= O_CREAT;
  // With both flags the look for the name and the creation are one step, so of two processes
  // racing for the name just one succeeds. A link at the name counts as taken, even one that leads
  // nowhere.
  if (mode.create == OpenMode::create_new) flags |= O_CREAT | O_EXCL;
  if (mode.truncate) flags |= O_TRUNC;
  if (mode.append) flags |= O_APPEND;
  if (!mode.follow_link) flags |= O_NOFOLLOW;
  // Opening a FIFO for reading then returns at once, while opening it for writing with no reader
  // fails with ENXIO.
  if (mode.no_wait) flags |= O_NONBLOCK;
  return UniqueFd(::open(path.c_str(), flags, static_cast<mode_t>(perms)));
}

std::ptrdiff_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::ptrdiff_t write_some(int fd, const char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, buffer, size);
    // Only an interruption is retried. A short count goes back as it is, so a caller with more to
    // move must loop.
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool sync_file(int fd) { return ::fsync(fd) == 0; }
bool sync_file_data(int fd) { return ::fdatasync(fd) == 0; }
// The descriptor is given up before the close, so it is not closed a second time when close
// reports a failure.
bool close_file(UniqueFd& fd) { return ::close(fd.release()) == 0; }
bool set_file_permissions(int fd, fs::perms perms) { return ::fchmod(fd, static_cast<mode_t>(perms)) == 0; }
bool remove_file(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

// Both names must be on one file system, otherwise rename fails with EXDEV.
bool replace_file(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

namespace {

void fill_facts(const struct stat& st, FileFacts& facts) {
  facts.regular = S_ISREG(st.st_mode);
  facts.size = static_cast<std::uint64_t>(st.st_size);
  // Drops the file type and keeps the permission bits: 0100644 becomes 0644.
  facts.perms = static_cast<fs::perms>(st.st_mode & 07777);
}

}  // namespace

bool file_facts(int fd, FileFacts& facts) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  fill_facts(st, facts);
  return true;
}

bool path_facts(const fs::path& path, FileFacts& facts) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  fill_facts(st, facts);
  return true;
}

bool seek_to(int fd, std::uint64_t offset) { return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0; }

bool try_lock_file(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

void lock_file(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

void copy_file_if_absent(const fs::path& src, const fs::path& dst, fs::perms perms) {
  const auto mode = static_cast<mode_t>(perms);
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const std::string bytes = read_file(src);

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The temporary file sits in the folder of `dst`, because link and rename do not cross file
  // systems.
  const fs::path tmp = dst.parent_path() / ("." + dst.filename().string() + "." + std::to_string(rng()) + ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return;
  bool ok = true;
  try {
    write_all(fd.get(), bytes, tmp);
  } catch (const FileError&) {
    ok = false;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // fchmod sets the bits exactly, as the umask may have cut those given to open. The times follow
  // the writing, which would have changed them, and the sync comes before the file gets its final
  // name.
  ok = ok && ::fchmod(fd.get(), mode) == 0 && ::futimens(fd.get(), times) == 0 && ::fsync(fd.get()) == 0;
  // The close stands first so that it runs even when an earlier step failed.
  ok = ::close(fd.release()) == 0 && ok;
  if (ok && ::link(tmp.c_str(), dst.c_str()) != 0 && errno != EEXIST) {
    // A file system without hard links: rename, after a last look that the name is free.
    struct stat dst_st {};
    if (::lstat(dst.c_str(), &dst_st) != 0 && errno == ENOENT) ::rename(tmp.c_str(), dst.c_str());
  }
  ::unlink(tmp.c_str());
}

bool create_folder(const fs::path& path, fs::perms perms, std::error_code& ec) {
  ec.clear();
  if (::mkdir(path.c_str(), static_cast<mode_t>(perms)) == 0) return true;
  // A taken name leaves `ec` clear whatever holds it, be it a folder, a file or a link.
  if (errno != EEXIST) ec.assign(errno, std::generic_category());
  return false;
}

bool is_private_folder(const fs::path& path, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  // 0700 passes; 0750 does not, since 0750 & 077 leaves 050.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool make_folder_private(const fs::path& path, fs::perms& was, std::error_code& ec) {
  ec.clear();
  // Through the folder's own descriptor: a name swapped for a link meanwhile is never followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  if (st.st_uid != ::getuid() || (st.st_mode & 077) == 0) return false;
  // Clears the group and other bits and keeps the rest: 0755 becomes 0700.
  if (::fchmod(fd.get(), st.st_mode & 07700) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  was = static_cast<fs::perms>(st.st_mode & 07777);
  return true;
}

fs::path make_temp_folder(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen letters over the X's in place, so `pattern` then holds the real
  // name.
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
  return pattern;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
  return ::fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), 0) == 0;
}

std::string user_id() { return std::to_string(::getuid()); }

fs::path home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

fs::path program_file() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::string system_release() {
  utsname u{};
  if (::uname(&u) != 0) return "?";
  return u.release;
}

namespace {

void put_in_front(const char* variable, const std::string& folder) {
  const char* old = std::getenv(variable);
  // An unset or empty variable gets the folder alone, because an empty entry after the colon would
  // stand for the current folder.
  const std::string value = old && *old ? folder + ":" + old : folder;
  ::setenv(variable, value.c_str(), 1);
}

}  // namespace

void add_search_folder(const fs::path& folder) {
  put_in_front("PATH", folder.string());
  put_in_front("LD_LIBRARY_PATH", folder.string());
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kivo::os
