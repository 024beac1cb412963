// Whole-file reading and writing, line handling, and text turned into paths.
// Errors are FileError exceptions whose message names the file.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
  FileError(const std::string& what, int error) : std::runtime_error(what), error(error) {}
  // The errno of the refused system call (ENOSPC for a full disk), 0 when none.
  int error = 0;
};

// Text from outside the program (the command line, an environment variable, a setting)
// as a path: the text is UTF-8 on every system. Building a path from a narrow string
// directly would, with MinGW's library, take each byte for a character of its own, and a
// Vietnamese name would name another file. On Linux this is the plain conversion. Text
// that is not UTF-8 throws std::filesystem::filesystem_error on Windows.
std::filesystem::path path_from_utf8(std::string_view utf8);
// A path as UTF-8 text, for messages, logs and the program's files; the inverse of
// path_from_utf8().
std::string path_to_utf8(const std::filesystem::path& path);

// A file descriptor with one owner, closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, going on after short writes and interruptions; throws
// FileError naming `path` when the system refuses.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// The whole content; throws FileError when the file cannot be read.
std::string read_file(const std::filesystem::path& path);
// The content, or an empty string when the file does not exist (other failures throw).
std::string read_file_or_empty(const std::filesystem::path& path);
// The content of a regular file, opened without following a link at its name and without
// waiting on a FIFO: for files in folders that others can write to, where a planted link
// could point at any file of the user's. A link, FIFO, device or folder throws FileError.
std::string read_regular_file(const std::filesystem::path& path);
// The last `max_bytes` bytes of a file (all of it if shorter).
std::string read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces a file's content whole: writes a temporary file in the same folder, syncs it
// and renames it over the old one, so a crash or a full disk never leaves the file
// truncated. The old file's permission bits are kept; a new file gets 0666 less the umask.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Appends bytes with one write(2) on a descriptor opened with O_APPEND, so appends by
// several processes never interleave inside a record. A new file gets `perms` less the
// umask.
void append_file(const std::filesystem::path& path, std::string_view bytes,
                 std::filesystem::perms perms = std::filesystem::perms(0666));

// Splits text into lines, accepting LF, CR LF and CR; a final line break does not add an
// empty last line.
std::vector<std::string> split_lines(std::string_view text);
// Joins lines, each ended with CR LF.
std::string join_crlf(const std::vector<std::string>& lines);

}  // namespace kivo
