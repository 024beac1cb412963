// The entry that starts the program when the user logs on. Its presence alone is the
// setting: nothing about it is kept elsewhere.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kivo::platform {

struct AutostartEntry {
  std::filesystem::path program;     // the executable
  std::vector<std::string> arguments;
  std::filesystem::path folder;      // the working folder it starts in
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the entry is there.
  virtual bool exists() = 0;
  // Creates the entry or replaces it. Throws std::runtime_error (FileError for files)
  // when it cannot be written.
  virtual void write(const AutostartEntry& entry) = 0;
  // Removes the entry when it is there. Throws when it is there and cannot be removed.
  virtual void remove() = 0;
};

}  // namespace kivo::platform
