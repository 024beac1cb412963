// Symbolic links for tests, on every system. Windows makes them only with a privilege or
// in developer mode, and Wine answers "done" without making one: make_symlink() says
// whether a link is really there.
#pragma once

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kivo::test {

inline constexpr const char* kNoSymlinks = "this system makes no symbolic links (Wine; Windows without the privilege)";

// Makes `link` a symbolic link to `target` (a folder's link when `target` is a folder);
// false when the system made none.
inline bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  const bool folder = std::filesystem::is_directory(target, ec);
#ifdef _WIN32
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), flags)) return false;
  const DWORD attributes = GetFileAttributesW(link.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
  if (folder)
    std::filesystem::create_directory_symlink(target, link, ec);
  else
    std::filesystem::create_symlink(target, link, ec);
  return !ec;
#endif
}

}  // namespace kivo::test
