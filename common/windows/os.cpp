// The Windows side of common/os.hpp. Descriptors are C runtime descriptors wrapping a
// Win32 handle (so UniqueFd and the callers stay as they are); every call goes through
// the handle and the wide-character API, so paths with any letters work.
#include "common/os.hpp"

#include <windows.h>
#include <io.h>
#include <fcntl.h>
#include <sddl.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "common/windows/wide.hpp"

namespace kivo::os {

namespace fs = std::filesystem;
using windows::set_errno_from;

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool fail_with_last_error() {
  set_errno_from(GetLastError());
  return false;
}

// The handle as a C runtime descriptor; the handle is closed on failure.
UniqueFd adopt(HANDLE h, const OpenMode& mode) {
  int flags = _O_BINARY | _O_NOINHERIT;
  if (mode.access == OpenMode::read) flags |= _O_RDONLY;
  if (mode.append) flags |= _O_APPEND;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
  }
  return UniqueFd(fd);
}

// A byte far beyond any file's end: Windows' locks keep other handles from reading the
// locked range, so the lock is taken there and never on content.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

}  // namespace

UniqueFd open_file(const fs::path& path, const OpenMode& mode, fs::perms perms) {
  DWORD access = 0;
  switch (mode.access) {
    case OpenMode::read: access = GENERIC_READ; break;
    case OpenMode::write: access = GENERIC_WRITE; break;
    case OpenMode::read_write: access = GENERIC_READ | GENERIC_WRITE; break;
  }
  // Appending through FILE_APPEND_DATA alone makes every write land at the end in one
  // step, as O_APPEND does.
  if (mode.append) access = (access & GENERIC_READ) | FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
  DWORD disposition = OPEN_EXISTING;
  if (mode.create == OpenMode::open_or_create) disposition = OPEN_ALWAYS;
  if (mode.create == OpenMode::create_new) disposition = CREATE_NEW;
  // Folders open for reading too, so that a caller can find out it is no file.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  if (!mode.follow_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // A file made without the owner's write bit is made read-only, as on POSIX systems.
  if ((perms & fs::perms::owner_write) == fs::perms::none) flags |= FILE_ATTRIBUTE_READONLY;
  std::wstring wide;
  try {
    wide = fs::absolute(path).wstring();
  } catch (...) {
    errno = EINVAL;
    return UniqueFd();
  }
  // Long paths (over MAX_PATH) are reached through the \\?\ form.
  if (wide.size() >= MAX_PATH && !wide.starts_with(L"\\\\")) wide = L"\\\\?\\" + wide;
  HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_errno_from(GetLastError());
    return UniqueFd();
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    set_errno_from(GetLastError());
    CloseHandle(h);
    return UniqueFd();
  }
  if (!mode.follow_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    errno = ELOOP;
    return UniqueFd();
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && mode.access != OpenMode::read) {
    CloseHandle(h);
    errno = EISDIR;
    return UniqueFd();
  }
  if (mode.truncate && !SetEndOfFile(h)) {
    set_errno_from(GetLastError());
    CloseHandle(h);
    return UniqueFd();
  }
  return adopt(h, mode);
}

std::ptrdiff_t read_some(int fd, char* buffer, std::size_t size) {
  DWORD n = 0;
  const DWORD want = size > 0x40000000 ? 0x40000000 : DWORD(size);
  if (ReadFile(handle_of(fd), buffer, want, &n, nullptr)) return n;
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;  // the writer has gone: the end
  set_errno_from(error);
  return -1;
}

std::ptrdiff_t write_some(int fd, const char* buffer, std::size_t size) {
  DWORD n = 0;
  const DWORD want = size > 0x40000000 ? 0x40000000 : DWORD(size);
  if (WriteFile(handle_of(fd), buffer, want, &n, nullptr)) return n;
  set_errno_from(GetLastError());
  return -1;
}

bool sync_file(int fd) { return FlushFileBuffers(handle_of(fd)) || fail_with_last_error(); }
bool sync_file_data(int fd) { return sync_file(fd); }
bool close_file(UniqueFd& fd) { return _close(fd.release()) == 0; }

// Windows keeps access in the file's ACL, inherited from its folder; of the mode bits only
// the owner's write bit has a meaning here, as the read-only attribute.
bool set_file_permissions(int fd, fs::perms perms) {
  FILE_BASIC_INFO info{};
  HANDLE h = handle_of(fd);
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return fail_with_last_error();
  const bool read_only = (perms & fs::perms::owner_write) == fs::perms::none;
  const DWORD was = info.FileAttributes;
  info.FileAttributes = read_only ? (was | FILE_ATTRIBUTE_READONLY) : (was & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (info.FileAttributes == was) return true;
  return SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info) || fail_with_last_error();
}

bool remove_file(const fs::path& path) {
  const std::wstring wide = path.wstring();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
      !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    errno = EISDIR;
    return false;
  }
  return DeleteFileW(wide.c_str()) || fail_with_last_error();
}

bool replace_file(const fs::path& from, const fs::path& to) {
  const std::wstring source = from.wstring(), target = to.wstring();
  // Never a folder, which MoveFileExW would replace under Wine.
  if (const DWORD attributes = GetFileAttributesW(target.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    return false;
  }
  // ReplaceFileW keeps the old file's ACL and attributes on the new content; it needs an
  // old file, so a new name is moved into place.
  if (ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
    return true;
  const DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND && error != ERROR_UNABLE_TO_MOVE_REPLACEMENT &&
      error != ERROR_UNABLE_TO_REMOVE_REPLACED && error != ERROR_ACCESS_DENIED) {
    set_errno_from(error);
    return false;
  }
  return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ||
         fail_with_last_error();
}

namespace {

fs::perms perms_of(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_READONLY) ? fs::perms(0444) : fs::perms(0666);
}

}  // namespace

bool file_facts(int fd, FileFacts& facts) {
  HANDLE h = handle_of(fd);
  if (GetFileType(h) != FILE_TYPE_DISK) {
    facts = FileFacts{};
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail_with_last_error();
  facts.regular = !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
  facts.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  facts.perms = perms_of(info.dwFileAttributes);
  return true;
}

bool path_facts(const fs::path& path, FileFacts& facts) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &data)) return fail_with_last_error();
  facts.regular = !(data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
  facts.size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  facts.perms = perms_of(data.dwFileAttributes);
  return true;
}

bool seek_to(int fd, std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = LONGLONG(offset);
  return SetFilePointerEx(handle_of(fd), to, nullptr, FILE_BEGIN) || fail_with_last_error();
}

bool try_lock_file(int fd) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) ||
         fail_with_last_error();
}

void lock_file(int fd) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
}

void copy_file_if_absent(const fs::path& src, const fs::path& dst, fs::perms perms) {
  FileFacts facts;
  if (!path_facts(src, facts) || !facts.regular) return;
  std::string bytes;
  FILETIME written{};
  {
    UniqueFd in = open_file(src, {});
    if (!in || !GetFileTime(handle_of(in.get()), nullptr, nullptr, &written)) return;
    try {
      bytes = read_file(src);
    } catch (const FileError&) {
      return;
    }
  }
  static thread_local unsigned long long counter = GetTickCount64();
  const fs::path tmp = dst.parent_path() / (L"." + dst.filename().wstring() + L"." +
                                             std::to_wstring(GetCurrentProcessId()) + L"-" +
                                             std::to_wstring(++counter) + L".tmp");
  OpenMode mode;
  mode.access = OpenMode::write;
  mode.create = OpenMode::create_new;
  mode.follow_link = false;
  UniqueFd out = open_file(tmp, mode, perms);
  if (!out) return;
  bool ok = true;
  try {
    write_all(out.get(), bytes, tmp);
  } catch (const FileError&) {
    ok = false;
  }
  ok = ok && SetFileTime(handle_of(out.get()), nullptr, nullptr, &written) && sync_file(out.get());
  ok = close_file(out) && ok;
  // Without MOVEFILE_REPLACE_EXISTING the move fails when someone made the file meanwhile.
  if (ok && MoveFileExW(tmp.wstring().c_str(), dst.wstring().c_str(), MOVEFILE_WRITE_THROUGH)) return;
  DeleteFileW(tmp.wstring().c_str());
}

bool create_folder(const fs::path& path, fs::perms, std::error_code& ec) {
  ec.clear();
  if (CreateDirectoryW(path.wstring().c_str(), nullptr)) return true;
  const DWORD error = GetLastError();
  if (error != ERROR_ALREADY_EXISTS) {
    set_errno_from(error);
    ec.assign(errno, std::generic_category());
  }
  return false;
}

// A folder is private on Windows through its ACL, which a folder inside the user's
// profile inherits; what is checked here is that it is a real folder, not a link.
bool is_private_folder(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    set_errno_from(GetLastError());
    ec.assign(errno, std::generic_category());
    return false;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool make_folder_private(const fs::path&, fs::perms&, std::error_code& ec) {
  ec.clear();
  return false;  // no mode bits to take away: see is_private_folder()
}

// The temporary folder is in the user's profile, whose ACL keeps others out; a new
// folder inherits it.
fs::path make_temp_folder(std::string_view prefix) {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) {
    set_errno_from(GetLastError());
    throw std::system_error(errno, std::generic_category(), "cannot find the folder for temporary files");
  }
  const fs::path parent(std::wstring(buffer, n));
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += letters[random() % 36];
    const fs::path path = parent / windows::to_wide(name);
    if (CreateDirectoryW(path.wstring().c_str(), nullptr)) return path;
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS || attempt == 100) {
      set_errno_from(error);
      throw std::system_error(errno, std::generic_category(), "cannot create " + windows::to_utf8(path.wstring()));
    }
  }
}

namespace {

// The next code point of UTF-8 text (a stray byte counts as one).
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  int length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 1;
  if (i + length > text.size()) length = 1;
  char32_t c = length == 1 ? byte : byte & (0x7f >> length);
  for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  i += length;
  return c;
}

bool match_here(std::string_view pattern, std::size_t p, std::string_view name, std::size_t n) {
  while (p < pattern.size()) {
    const char pc = pattern[p];
    if (pc == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return true;
      for (std::size_t k = n; k <= name.size();) {
        if (match_here(pattern, p, name, k)) return true;
        if (k == name.size()) break;
        next_code_point(name, k);
      }
      return false;
    }
    if (n >= name.size()) return false;
    if (pc == '?') {
      ++p;
      next_code_point(name, n);
      continue;
    }
    if (pc == '[') {
      std::size_t q = p + 1;
      const bool negate = q < pattern.size() && (pattern[q] == '!' || pattern[q] == '^');
      if (negate) ++q;
      bool matched = false;
      bool closed = false;
      std::size_t probe = n;
      const char32_t c = next_code_point(name, probe);
      bool first = true;
      while (q < pattern.size()) {
        if (pattern[q] == ']' && !first) {
          closed = true;
          ++q;
          break;
        }
        first = false;
        if (pattern[q] == '\\' && q + 1 < pattern.size()) ++q;
        const char32_t low = next_code_point(pattern, q);
        char32_t high = low;
        if (q + 1 < pattern.size() && pattern[q] == '-' && pattern[q + 1] != ']') {
          ++q;
          if (pattern[q] == '\\' && q + 1 < pattern.size()) ++q;
          high = next_code_point(pattern, q);
        }
        if (low <= c && c <= high) matched = true;
      }
      if (!closed) {  // no closing bracket: the "[" stands for itself
        if (name[n] != '[') return false;
        ++p;
        ++n;
        continue;
      }
      if (matched == negate) return false;
      p = q;
      n = probe;
      continue;
    }
    if (pc == '\\' && p + 1 < pattern.size()) ++p;
    std::size_t pp = p;
    std::size_t nn = n;
    if (next_code_point(pattern, pp) != next_code_point(name, nn)) return false;
    p = pp;
    n = nn;
  }
  return n == name.size();
}

std::wstring variable(const wchar_t* name) {
  const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got < n ? got : 0);
  return value;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) { return match_here(pattern, 0, name, 0); }

std::string user_id() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "0";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  std::string out = "0";
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      out = windows::to_utf8(text);
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

fs::path home_folder() {
  if (std::wstring home = variable(L"HOME"); !home.empty()) return home;
  if (std::wstring profile = variable(L"USERPROFILE"); !profile.empty()) return profile;
  wchar_t* known = nullptr;
  fs::path out;
  if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &known) == S_OK) out = known;
  CoTaskMemFree(known);
  return out;
}

fs::path program_file() {
  std::wstring buffer(512, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string system_release() {
  // GetVersionEx answers with the version in the program's manifest; the kernel's own
  // RtlGetVersion tells the truth.
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get = ntdll ? reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                         : nullptr;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!get || get(&info) != 0) return "?";
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

void add_search_folder(const fs::path& folder) {
  // DLLs are looked for along PATH too; AddDllDirectory would serve this process only.
  const std::wstring old = variable(L"PATH");
  const std::wstring value = old.empty() ? folder.wstring() : folder.wstring() + L";" + old;
  SetEnvironmentVariableW(L"PATH", value.c_str());
  // The C runtime keeps a copy of the environment for getenv(): keep it the same.
  _wputenv_s(L"PATH", value.c_str());
}

// Windows has no SIGPIPE: a write to a closed pipe fails with an error already.
void ignore_broken_pipes() {}

}  // namespace kivo::os
