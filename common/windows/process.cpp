// The Windows side of common/process.hpp: CreateProcessW with a command line quoted by
// the rules the C runtime reads it back with. Only a batch file goes through cmd.exe,
// which reads its command line by rules of its own: it gets plain arguments only (see
// batch_line). A waited-for child runs in a job object, so a time-out ends whatever it
// started too.
#include "common/process.hpp"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <map>
#include <mutex>
#include <thread>

#include "common/windows/wide.hpp"

namespace kivo::process {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using windows::error_text;
using windows::to_wide;

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE h) : h(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = std::exchange(o.h, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(std::exchange(h, nullptr));
  }
};

// The command line of one argument, as CommandLineToArgvW and the C runtime read it.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& arg : argv) append_quoted(line, to_wide(arg));
  return line;
}

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = wchar_t(std::towlower(c));
  return text;
}

bool runnable(const fs::path& p) {
  const DWORD attributes = GetFileAttributesW(p.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_batch_file(const fs::path& program) {
  const std::wstring extension = lower(program.extension().wstring());
  return extension == L".bat" || extension == L".cmd";
}

// The command line that has cmd.exe run the batch file `program` with the arguments of
// `argv`. cmd.exe expands variables and obeys its operators even inside quotes, so only
// arguments of letters, digits, blanks and a few plain marks go to it, each in quotes when
// it holds a blank; anything else is refused rather than quoted by guesswork.
std::wstring batch_line(const fs::path& program, const std::vector<std::string>& argv) {
  const std::wstring path = fs::absolute(program).wstring();
  if (path.find_first_of(L"%!\"") != std::wstring::npos)
    throw ProcessError("not running a batch file whose name cmd.exe would change: " + argv[0]);
  // /d: no AutoRun commands; /v:off: no delayed expansion; /s /c: the rest runs as written
  // between the outer quotes.
  std::wstring line = L"cmd.exe /d /e:off /v:off /s /c \"\"" + path + L"\"";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::wstring arg = to_wide(argv[i]);
    const bool plain = !arg.empty() && std::all_of(arg.begin(), arg.end(), [](wchar_t c) {
      return std::iswalnum(c) || c > 0x7f || std::wcschr(L" -_.,:/\\=+@#", c) != nullptr;
    });
    if (!plain)
      throw ProcessError("not passing this argument to a batch file, which cmd.exe would read otherwise: " + argv[i]);
    line += arg.find(L' ') == std::wstring::npos ? L" " + arg : L" \"" + arg + L"\"";
  }
  return line + L"\"";
}

fs::path resolve(const std::vector<std::string>& argv) {
  if (argv.empty()) throw ProcessError("no program to start");
  const auto program = find_executable(argv[0]);
  if (!program) throw ProcessError("program not found: " + argv[0]);
  if (is_batch_file(*program)) batch_line(*program, argv);  // refused before anything starts
  return *program;
}

// The system's own command interpreter, never one of the search path.
std::wstring command_interpreter() {
  wchar_t folder[MAX_PATH];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) throw ProcessError("cannot find the system folder: " + error_text(GetLastError()));
  return std::wstring(folder, n) + L"\\cmd.exe";
}

// This process's environment with `changes` applied (names compare without case, as
// Windows compares them), as CreateProcessW takes it.
std::wstring child_environment(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::map<std::wstring, std::wstring> by_name;  // lower-cased name -> "Name=value"
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
      const std::wstring entry(p);
      const auto eq = entry.find(L'=', 1);  // "=C:=C:\\..." entries start with "="
      by_name[lower(entry.substr(0, eq))] = entry;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) {
    const std::wstring wide_name = to_wide(name);
    by_name[lower(wide_name)] = wide_name + L"=" + to_wide(value);
  }
  std::wstring block;
  for (const auto& [key, entry] : by_name) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

Handle open_null(bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inherit, OPEN_EXISTING, 0, nullptr));
}

// A pipe whose child end is inheritable and whose own end is not.
void make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) throw ProcessError("cannot make a pipe: " + error_text(GetLastError()));
  read_end = Handle(r);
  write_end = Handle(w);
  SetHandleInformation(child_reads ? write_end.h : read_end.h, HANDLE_FLAG_INHERIT, 0);
}

struct Started {
  Handle process;
  Handle thread;
  DWORD id = 0;
};

// Starts the program with exactly the three standard handles inherited.
Started spawn(const fs::path& program, const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err,
              DWORD flags, const fs::path& cwd, const std::wstring& environment) {
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  HANDLE inherited[3] = {in, out, err};
  const DWORD inherited_count = (out == err) ? 2 : 3;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  bool have_list = InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                   UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                             inherited_count * sizeof(HANDLE), nullptr, nullptr);
  if (have_list) {
    info.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  const bool batch = is_batch_file(program);
  std::wstring line = batch ? batch_line(program, argv) : command_line(argv);
  const std::wstring application = batch ? command_interpreter() : fs::absolute(program).wstring();
  const std::wstring folder = cwd.empty() ? std::wstring() : cwd.wstring();
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 flags | CREATE_UNICODE_ENVIRONMENT,
                                 const_cast<wchar_t*>(environment.c_str()), folder.empty() ? nullptr : folder.c_str(),
                                 &info.StartupInfo, &pi);
  const DWORD error = GetLastError();
  if (have_list) DeleteProcThreadAttributeList(list);
  if (!ok) throw ProcessError("cannot start " + argv[0] + ": " + error_text(error));
  Started s;
  s.process = Handle(pi.hProcess);
  s.thread = Handle(pi.hThread);
  s.id = pi.dwProcessId;
  return s;
}

// Children started detached: their process handles, so that a later wait reaches the
// very process started (a bare id may have been given to another process by then).
std::mutex children_mutex;
std::map<ProcessId, HANDLE>& children() {
  static auto* map = new std::map<ProcessId, HANDLE>;
  return *map;
}

HANDLE child_handle(ProcessId pid) {
  std::lock_guard lock(children_mutex);
  const auto it = children().find(pid);
  return it == children().end() ? nullptr : it->second;
}

void drop_child(ProcessId pid) {
  std::lock_guard lock(children_mutex);
  const auto it = children().find(pid);
  if (it == children().end()) return;
  CloseHandle(it->second);
  children().erase(it);
}

// Reads what a pipe holds without blocking; false once the writer has gone.
bool drain(Handle& pipe, std::string& into) {
  if (!pipe.h) return false;
  char buffer[65536];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe.h, nullptr, 0, nullptr, &available, nullptr)) {
      pipe.reset();
      return false;
    }
    if (available == 0) return true;
    DWORD n = 0;
    if (!ReadFile(pipe.h, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) {
      pipe.reset();
      return false;
    }
    into.append(buffer, n);
  }
}

}  // namespace

// Windows exit codes are 32-bit; a code the 0..255 range cannot hold (a crash's NTSTATUS,
// say) reads as 255, never as a clean exit.
int exit_code(int wait_status) { return wait_status >= 0 && wait_status <= 255 ? wait_status : 255; }

std::optional<fs::path> find_executable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const fs::path given = fs::u8path(name);
  std::vector<std::wstring> extensions = {L""};
  if (!given.has_extension()) extensions = {L".exe", L".com"};
  if (name.find_first_of("/\\:") != std::string_view::npos) {
    for (const auto& ext : extensions) {
      fs::path p = given;
      p += ext;
      if (runnable(p)) return p;
    }
    return std::nullopt;
  }
  // PATH only: unlike the system's own search, never the current folder.
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  path.resize(n ? GetEnvironmentVariableW(L"PATH", path.data(), n) : 0);
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(L';', start), path.size());
    const std::wstring dir = path.substr(start, end - start);
    if (!dir.empty()) {
      for (const auto& ext : extensions) {
        fs::path candidate = fs::path(dir) / given;
        candidate += ext;
        if (runnable(candidate)) return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result run(const std::vector<std::string>& argv, const Options& options) {
  const fs::path program = resolve(argv);
  Handle in_read, in_write, out_read, out_write, err_read, err_write;
  if (options.input) make_pipe(in_read, in_write, true);
  else in_read = open_null(false);
  make_pipe(out_read, out_write, false);
  make_pipe(err_read, err_write, false);

  // The job ends with its last handle: whatever the child started goes with a time-out.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  Started child = spawn(program, argv, in_read.h, out_write.h, err_write.h, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                        options.cwd, child_environment(options.env));
  if (job.h) AssignProcessToJobObject(job.h, child.process.h);
  ResumeThread(child.thread.h);
  child.thread.reset();
  in_read.reset();
  out_write.reset();
  err_write.reset();
  if (in_write.h) {
    DWORD mode = PIPE_NOWAIT;
    SetNamedPipeHandleState(in_write.h, &mode, nullptr, nullptr);
  }

  Result result;
  std::string_view to_send = options.input ? std::string_view(*options.input) : std::string_view();
  if (in_write.h && to_send.empty()) in_write.reset();
  const auto started = SteadyClock::now();
  std::optional<SteadyClock::time_point> ended;
  for (;;) {
    if (!ended && WaitForSingleObject(child.process.h, 0) == WAIT_OBJECT_0) ended = SteadyClock::now();
    const bool out_open = drain(out_read, result.out);
    const bool err_open = drain(err_read, result.err);
    if (ended && ((!out_open && !err_open) || SteadyClock::now() - *ended > std::chrono::seconds(1))) break;
    if (!ended && options.timeout.count() > 0 && !result.timed_out && SteadyClock::now() - started >= options.timeout) {
      if (job.h) TerminateJobObject(job.h, 128 + 9);
      TerminateProcess(child.process.h, 128 + 9);
      result.timed_out = true;
      in_write.reset();
    }
    if (in_write.h) {
      DWORD n = 0;
      const DWORD want = DWORD(std::min<std::size_t>(to_send.size(), 65536));
      if (WriteFile(in_write.h, to_send.data(), want, &n, nullptr)) to_send.remove_prefix(n);
      else if (GetLastError() != ERROR_NO_DATA || WaitForSingleObject(child.process.h, 0) == WAIT_OBJECT_0)
        in_write.reset();
      if (to_send.empty()) in_write.reset();
    }
    WaitForSingleObject(child.process.h, ended ? 5 : 10);
  }
  DWORD code = 0;
  GetExitCodeProcess(child.process.h, &code);
  result.exit_code = result.timed_out ? 128 + 9 : exit_code(int(code));
  return result;
}

ProcessId own_id() { return GetCurrentProcessId(); }

Child start_detached(const std::vector<std::string>& argv, const fs::path& cwd) {
  const fs::path program = resolve(argv);
  Handle in = open_null(false), out = open_null(true);
  Started s = spawn(program, argv, in.h, out.h, out.h, CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, cwd,
                    child_environment({}));
  {
    std::lock_guard lock(children_mutex);
    children()[s.id] = std::exchange(s.process.h, nullptr);
  }
  return Child(s.id);
}

// Windows keeps no zombies: letting go is closing the handle.
void Child::forget() {
  if (pid_ <= 0) return;
  drop_child(std::exchange(pid_, -1));
}

int Child::wait() {
  if (pid_ <= 0) throw ProcessError("no child to wait for");
  HANDLE h = child_handle(pid_);
  if (!h) throw ProcessError("no child to wait for");
  if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0)
    throw ProcessError("waiting for a child failed: " + error_text(GetLastError()));
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  drop_child(std::exchange(pid_, -1));
  return exit_code(int(code));
}

std::optional<int> Child::try_wait() {
  if (pid_ <= 0) throw ProcessError("no child to wait for");
  HANDLE h = child_handle(pid_);
  if (!h) throw ProcessError("no child to wait for");
  if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  drop_child(std::exchange(pid_, -1));
  return exit_code(int(code));
}

}  // namespace kivo::process
