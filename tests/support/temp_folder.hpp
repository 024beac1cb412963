// A folder of a test's own among the system's temporary files, removed with all it holds
// when the test is done with it (files a test made read-only included).
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/os.hpp"

namespace kivo::test {

// The variable that names the system's folder for temporary files (where GetTempPath
// looks first on Windows).
#ifdef _WIN32
inline constexpr const char* kTempFolderVariable = "TMP";
#else
inline constexpr const char* kTempFolderVariable = "TMPDIR";
#endif

class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "kivo-test-") : path_(os::make_temp_folder(prefix)) {}
  ~TempFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // What a test closed to its owner is opened again first, so that it can go.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kivo::test
