// What the system's own code asks of the operating system beyond the C++ library: files
// opened with exact rules (never through a planted link, never over an existing file),
// syncing, file locks, folders that only the user may enter, the user's home, and a few
// facts about this process and system.
//
// One implementation per system: posix/os.cpp and windows/os.cpp. Calls that answer with false or an
// invalid descriptor leave the reason in errno, so callers word their own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/files.hpp"

namespace kivo::os {

// How open_file() opens a file.
struct OpenMode {
  enum Access { read, write, read_write };
  enum Create { existing, open_or_create, create_new };  // create_new: fail when the name is taken
  Access access = read;
  Create create = existing;
  bool truncate = false;
  bool append = false;
  bool follow_link = true;  // false: a symbolic link at the name is refused
  bool no_wait = false;     // true: a FIFO at the name does not hold the open up
};

// The descriptor, or an invalid one (errno says why). Descriptors are never inherited by
// child processes. `perms` is for a file that is created, less the umask.
UniqueFd open_file(const std::filesystem::path& path, const OpenMode& mode,
                   std::filesystem::perms perms = std::filesystem::perms(0644));

// Reads at most `size` bytes, going on after interruptions: the count, 0 at the end, or
// -1 on failure.
std::ptrdiff_t read_some(int fd, char* buffer, std::size_t size);
// Writes at most `size` bytes, going on after interruptions: the count, or -1 on failure.
std::ptrdiff_t write_some(int fd, const char* buffer, std::size_t size);
// Makes what was written durable: content and metadata, or content only.
bool sync_file(int fd);
bool sync_file_data(int fd);
// Closes the descriptor; false when the close reported a failed write.
bool close_file(UniqueFd& fd);
// Sets the permission bits of an open file.
bool set_file_permissions(int fd, std::filesystem::perms perms);
// Removes a file's name (never a folder); false with errno ENOENT when there was none.
bool remove_file(const std::filesystem::path& path);
// Puts the file `from` in the place of `to` in one step, replacing a file that is there;
// false when the system refused.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// What the system says of a file: whether it is a regular file, its size and its
// permission bits.
struct FileFacts {
  bool regular = false;
  std::uint64_t size = 0;
  std::filesystem::perms perms = std::filesystem::perms::none;
};
// Of an open file; false when the system refused.
bool file_facts(int fd, FileFacts& facts);
// Of the file at `path` (a link is followed); false when there is none or the system refused.
bool path_facts(const std::filesystem::path& path, FileFacts& facts);
// Moves the file position to `offset` bytes from the start.
bool seek_to(int fd, std::uint64_t offset);

// An exclusive lock on an open file, held until the descriptor is closed; other
// processes' locks on the same file exclude it. try_lock_file() does not wait;
// lock_file() waits as long as it takes.
bool try_lock_file(int fd);
void lock_file(int fd);

// Copies the regular file `src` to `dst` unless `dst` exists, keeping the modification
// time, with `perms`. The copy is made under a temporary name and linked into place, so a
// half-made copy never appears and a file that someone else made meanwhile is never
// replaced. Does nothing when `src` is no regular file or the copy cannot be made.
void copy_file_if_absent(const std::filesystem::path& src, const std::filesystem::path& dst,
                         std::filesystem::perms perms);

// Creates one folder with `perms` (less the umask): true when it was made, false when the
// name was taken already (ec clear) or the system refused (ec says why).
bool create_folder(const std::filesystem::path& path, std::filesystem::perms perms, std::error_code& ec);
// Whether `path` is a folder itself (not a link to one) that this user owns and nobody
// else may enter; false with ec set when it cannot be examined.
bool is_private_folder(const std::filesystem::path& path, std::error_code& ec);
// Takes every access of group and others away from a folder itself (not a link to one)
// that this user owns. True when it took some away, with the bits it had in `was`; false
// when there was none to take, the folder is someone else's (ec clear) or the system
// refused (ec says why).
bool make_folder_private(const std::filesystem::path& path, std::filesystem::perms& was, std::error_code& ec);
// Makes a new folder in the system's folder for temporary files, named `prefix` and six
// random letters, that only this user may enter; throws std::system_error naming it when
// the system refuses.
std::filesystem::path make_temp_folder(std::string_view prefix);

// Whether `name` matches a shell wildcard pattern (`*`, `?`, `[...]`); `*` also matches
// a "/".
bool wildcard_match(std::string_view pattern, std::string_view name);

// The user's id as the system writes it, for names that must differ between users.
std::string user_id();
// The user's home folder: HOME when set and not empty, else the account's own entry;
// empty when neither is known.
std::filesystem::path home_folder();
// The running program's executable file; empty when it cannot be found out.
std::filesystem::path program_file();
// The release of the system's kernel (as error reports carry it), "?" when unknown.
std::string system_release();

// Puts a folder in front of the places where programs and shared libraries are looked
// for: PATH and the loader's path, for this process and the children it starts.
void add_search_folder(const std::filesystem::path& folder);

// Writes to a closed pipe or socket fail with an error instead of ending the process.
void ignore_broken_pipes();

// The descriptor of this process's standard output.
inline constexpr int standard_output = 1;

}  // namespace kivo::os
