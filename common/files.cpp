/*
 * Moves whole files between disk and strings through the descriptor calls in os::, turning
 * refusals into FileError. The readers differ in how they open and what they accept, then share
 * one loop that reads to the end; both writers send their bytes through write_all. Each descriptor
 * sits in a UniqueFd, so a throw midway still closes it. The line helpers work on text alone and
 * touch no file.
 */
#include "common/files.hpp"

#include <cerrno>
#include <cstring>
#include <random>

#include "common/os.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument, since building the message allocates and could change
// errno before it is read.
[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
  throw FileError(std::string(what) + " " + path_to_utf8(path) + ": " + std::strerror(err), err);
}

}  // namespace

// char8_t text is UTF-8 to the library on every system, which narrow text is not.
fs::path path_from_utf8(std::string_view utf8) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Passing the descriptor already held leaves it open. Otherwise fd_ is emptied before the close,
// so this object never holds a number that is already closed.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) {
    UniqueFd old(std::exchange(fd_, -1));
    os::close_file(old);
  }
  fd_ = fd;
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  // If 4 of 10 bytes are accepted, the next call starts at the fifth with 6 left. Empty input
  // makes no call.
  while (!bytes.empty()) {
    const std::ptrdiff_t n = os::write_some(fd, bytes.data(), bytes.size());
    if (n < 0) fail("cannot write", path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

std::string read_fd(int fd, const fs::path& path) {
  std::string out;
  char buf[65536];
  for (;;) {
    const std::ptrdiff_t n = os::read_some(fd, buf, sizeof buf);
    if (n < 0) fail("cannot read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string read_file(const fs::path& path) {
  UniqueFd fd = os::open_file(path, {});
  if (fd.get() < 0) fail("cannot open", path, errno);
  return read_fd(fd.get(), path);
}

std::string read_file_or_empty(const fs::path& path) {
  UniqueFd fd = os::open_file(path, {});
  if (fd.get() < 0) {
    // Only a missing file counts as empty; one that exists but cannot be opened still throws.
    if (errno == ENOENT) return {};
    fail("cannot open", path, errno);
  }
  return read_fd(fd.get(), path);
}

std::string read_regular_file(const fs::path& path) {
  os::OpenMode mode;
  mode.follow_link = false;
  mode.no_wait = true;
  UniqueFd fd = os::open_file(path, mode);
  if (!fd) {
    if (errno == ELOOP) throw FileError("not reading " + path_to_utf8(path) + ": it is a symbolic link");
    fail("cannot open", path, errno);
  }
  // The kind is checked on the open descriptor, not the path, so the file judged is the one read
  // even if the name changes meanwhile.
  os::FileFacts facts;
  if (!os::file_facts(fd.get(), facts)) fail("cannot stat", path, errno);
  if (!facts.regular) throw FileError("not reading " + path_to_utf8(path) + ": not a regular file");
  return read_fd(fd.get(), path);
}

std::string read_file_tail(const fs::path& path, std::size_t max_bytes) {
  UniqueFd fd = os::open_file(path, {});
  if (fd.get() < 0) fail("cannot open", path, errno);
  os::FileFacts facts;
  if (!os::file_facts(fd.get(), facts)) fail("cannot stat", path, errno);
  const auto size = static_cast<std::size_t>(facts.size);
  // With 1,000 bytes and a limit of 300, reading starts at 700. The size test also keeps the
  // unsigned subtraction from wrapping.
  if (size > max_bytes && !os::seek_to(fd.get(), size - max_bytes)) fail("cannot seek", path, errno);
  return read_fd(fd.get(), path);
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::perms perms = fs::perms(0666);
  bool keep_perms = false;
  if (os::FileFacts old; os::path_facts(path, old)) {
    perms = old.perms;
    keep_perms = true;
  }
  os::OpenMode mode;
  mode.access = os::OpenMode::write;
  mode.create = os::OpenMode::create_new;
  mode.follow_link = false;

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp;
  UniqueFd fd;
  // Another random name is tried only when the last one was taken; any other error ends the
  // attempts at once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rng()));
    tmp = folder / path_from_utf8("." + path_to_utf8(path.filename()) + suffix);
    fd = os::open_file(tmp, mode, perms);
    if (!fd && errno != EEXIST) fail("cannot create", tmp, errno);
  }
  if (!fd) fail("cannot create", tmp, EEXIST);
  try {
    // The umask may have stripped bits when the file was created, so the old mode is set again
    // here.
    if (keep_perms && !os::set_file_permissions(fd.get(), perms)) fail("cannot set mode of", tmp, errno);
    write_all(fd.get(), bytes, tmp);
    // Synced before the rename, or a crash could leave the final name on content that never
    // reached the disk.
    if (!os::sync_file(fd.get())) fail("cannot sync", tmp, errno);
    if (!os::close_file(fd)) fail("cannot close", tmp, errno);
    if (!os::replace_file(tmp, path)) fail("cannot replace", path, errno);
  } catch (...) {
    // Closed before the removal, which Windows may refuse for an open file.
    fd.reset();
    os::remove_file(tmp);
    throw;
  }
}

void append_file(const fs::path& path, std::string_view bytes, fs::perms perms) {
  os::OpenMode mode;
  mode.access = os::OpenMode::write;
  mode.create = os::OpenMode::open_or_create;
  mode.append = true;
  UniqueFd fd = os::open_file(path, mode, perms);
  if (fd.get() < 0) fail("cannot open", path, errno);
  write_all(fd.get(), bytes, path);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\n' && c != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // "a\n" leaves nothing here and gives one line; "a\n\n" gives "a" and an empty line.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string join_crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

}  // namespace kivo
