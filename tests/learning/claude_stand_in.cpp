// The stand-in for the `claude` command on Windows, where the tests cannot put a shell
// script on the path. Copied into a test's folder, it works on the files beside itself:
// it writes its working folder to "cwd", its arguments to "args", its standard input to
// "input-N" (N counting the inputs before it) and answers with the content of "answer";
// with a file "hang" beside it, it only waits a minute.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/files.hpp"
#include "common/os.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace kivo;
  const fs::path here = os::program_file().parent_path();
  if (fs::exists(here / "hang")) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  int n = 0;
  for (const auto& e : fs::directory_iterator(here)) n += e.path().filename().string().starts_with("input-");
  write_file_atomic(here / "cwd", fs::current_path().string() + "\n");
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  write_file_atomic(here / "args", args + "\n");
  std::string input;
  char buffer[4096];
  for (std::ptrdiff_t got; (got = os::read_some(0, buffer, sizeof buffer)) > 0;) input.append(buffer, std::size_t(got));
  write_file_atomic(here / ("input-" + std::to_string(n)), input);
  const std::string answer = read_file_or_empty(here / "answer");
  write_all(os::standard_output, answer, "standard output");
  return 0;
}
