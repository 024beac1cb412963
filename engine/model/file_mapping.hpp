// A file mapped read-only into memory, one implementation per system (posix/, windows/).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace engine {

struct FileMapping {
    std::shared_ptr<const void> data;  // null for an empty file
    size_t size = 0;
};

// Throws Error for a missing, unreadable or irregular file.
FileMapping map_file(const std::string& path);

// Gives the whole pages inside [begin, begin + size) of a mapping back to the system;
// reading them again reads them from the file.
void release_pages(const FileMapping& mapping, const void* begin, size_t size);

}  // namespace engine
