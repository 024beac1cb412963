#include "engine/model/file_mapping.hpp"

#include <windows.h>

#include <cstdint>

#include "engine/engine.hpp"

namespace engine {

namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (n <= 0) throw Error(utf8 + ": the path is not valid UTF-8");
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), out.data(), n);
    // Long paths (over MAX_PATH) are reached through the \\?\ form, which takes full paths only.
    if (out.size() >= MAX_PATH && !out.starts_with(L"\\\\")) {
        const DWORD full_size = GetFullPathNameW(out.c_str(), 0, nullptr, nullptr);
        std::wstring full(full_size, L'\0');
        full.resize(GetFullPathNameW(out.c_str(), full_size, full.data(), nullptr));
        out = L"\\\\?\\" + full;
    }
    return out;
}

}  // namespace

FileMapping map_file(const std::string& path) {
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw Error(path + ": cannot open the file (missing or unreadable)");
    LARGE_INTEGER size{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
        CloseHandle(file);
        throw Error(path + ": not a regular file");
    }
    FileMapping out;
    out.size = size_t(size.QuadPart);
    if (out.size == 0) {
        CloseHandle(file);
        return out;
    }
    HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(file);  // the section keeps the file open
    if (!section) throw Error(path + ": cannot map the file (error " + std::to_string(error) + ")");
    const void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    const DWORD view_error = GetLastError();
    CloseHandle(section);  // the view keeps the section
    if (!view) throw Error(path + ": cannot map the file (error " + std::to_string(view_error) + ")");
    out.data = std::shared_ptr<const void>(view, [](const void* p) { UnmapViewOfFile(p); });
    return out;
}

void release_pages(const FileMapping& mapping, const void* begin_at, size_t size) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    const uintptr_t page = info.dwPageSize;
    const auto base = reinterpret_cast<uintptr_t>(mapping.data.get());
    const uintptr_t begin = reinterpret_cast<uintptr_t>(begin_at), end = begin + size;
    if (page == 0 || begin < base || end > base + mapping.size) return;
    const uintptr_t first = (begin + page - 1) / page * page, last = end / page * page;
    // Unlocking pages that were never locked takes them out of the working set: the
    // system may drop them, and reads them from the file again when they are touched.
    if (last > first) VirtualUnlock(reinterpret_cast<void*>(first), last - first);
}

}  // namespace engine
