// Under Wine the model maker is a program of the host machine (Python with NumPy). Wine
// starts host programs but gives back no process handle to wait on, so the script run
// leaves a mark when it ends, and the test waits for that mark.
#include "../make_model.hpp"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace engine_test {

namespace fs = std::filesystem;

bool run_model_maker(const std::string& script, const std::string& folder, const std::string& arguments) {
    fs::create_directories(folder);
    const std::string done = folder + "/.made", failed = folder + "/.failed";
    const std::string shell_command = "/usr/bin/python3 '" + script + "' '" + folder + "' " + arguments +
                                      " >/dev/null && touch '" + done + "' || touch '" + failed + "'";
    std::wstring line = L"sh -c \"";
    for (char c : shell_command) line += wchar_t(static_cast<unsigned char>(c));
    line += L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    if (pi.hProcess) CloseHandle(pi.hProcess);
    if (pi.hThread) CloseHandle(pi.hThread);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(done)) {
            fs::remove(done);
            return true;
        }
        if (fs::exists(failed)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace engine_test
