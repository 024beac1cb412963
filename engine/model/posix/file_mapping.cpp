/*
 * Maps a regular file read-only and gives ranges of its pages back to the kernel on request.
 * map_file ties the unmapping to the shared_ptr it returns, so the memory stays mapped until the
 * last owner lets go.
 */
#include "engine/model/file_mapping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "engine/engine.hpp"

namespace engine {

FileMapping map_file(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(path + ": cannot open the file (missing or unreadable)");
    struct stat st {};
    // Opening a directory for reading succeeds, so the kind of file is checked here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw Error(path + ": not a regular file");
    }
    FileMapping file;
    file.size = size_t(st.st_size);
    // mmap refuses a length of 0, so an empty file keeps a null pointer.
    if (file.size > 0) {
        void* p = mmap(nullptr, file.size, PROT_READ, MAP_PRIVATE, fd, 0);
        // Saved before close can overwrite it. The mapping stays valid without the descriptor.
        const int err = errno;
        close(fd);
        if (p == MAP_FAILED) throw Error(path + ": cannot map the file (" + std::strerror(err) + ")");
        const size_t size = file.size;
        file.data = std::shared_ptr<const void>(p, [size](const void* q) { munmap(const_cast<void*>(q), size); });
    } else {
        close(fd);
    }
    return file;
}

void release_pages(const FileMapping& mapping, const void* begin_at, size_t size) {
    // Only whole pages inside the range: its neighbours may not have been read yet.
    const long page = sysconf(_SC_PAGESIZE);
    const auto base = reinterpret_cast<uintptr_t>(mapping.data.get());
    const uintptr_t begin = reinterpret_cast<uintptr_t>(begin_at), end = begin + size;
    if (page <= 0 || begin < base || end > base + mapping.size) return;
    // Rounds the start up and the end down: with 4096-byte pages, 5000 to 13000 becomes 8192 to
    // 12288.
    const uintptr_t first = (begin + page - 1) / page * page, last = end / page * page;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace engine
