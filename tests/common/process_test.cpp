#include "common/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/files.hpp"

namespace kivo::process {
namespace {

namespace fs = std::filesystem;

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kivo-process-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  static Options with_input(std::string text) {
    Options o;
    o.input = std::move(text);
    return o;
  }

  // A /bin/sh script as the child: the test decides what it does.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  // Ended: no longer in /proc, or (unless `reaped` is asked) a zombie waiting for whoever
  // adopted it.
  // Waits up to 30 s: the waiter that reaps a child runs when a loaded machine lets it.
  static bool gone(pid_t pid, bool reaped = false) {
    for (int i = 0; i < 3000; ++i) {
      const std::string stat = read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
      const auto paren = stat.rfind(')');
      if (stat.empty() || (!reaped && paren != std::string::npos && stat.substr(paren + 2, 1) == "Z")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path dir;
};

TEST_F(Process, ExitCodesAndSignals) {
  const std::pair<const char*, int> cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -SEGV $$", 128 + SIGSEGV},
  };
  for (const auto& [body, code] : cases) {
    const Result r = run({script("c.sh", body)});
    EXPECT_EQ(r.exit_code, code) << body;
    EXPECT_FALSE(r.timed_out);
  }
}

TEST_F(Process, ArgumentsReachTheChildLiterally) {
  const Result r = run({"printf", "[%s]\n", "a b", "$(id)", "'q'", ";rm -rf x", "đ"});
  EXPECT_EQ(r.out, "[a b]\n[$(id)]\n['q']\n[;rm -rf x]\n[đ]\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Process, InputOutputAndErrorsAreSeparateAndLarge) {
  // More than any pipe buffer each way: reading and writing must interleave.
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  const Result r = run({script("cat.sh", "cat; echo 'to stderr' >&2")}, with_input(big));
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.err, "to stderr\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Process, AChildThatIgnoresItsInputDoesNotHurtUs) {
  const Result r = run({"true"}, with_input(std::string(4 << 20, 'y')));
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Process, WorkingFolderAndEnvironment) {
  Options o;
  o.cwd = dir;
  o.env = {{"KIVO_X", "giá trị"}};
  const Result r = run({script("env.sh", "pwd; echo \"$KIVO_X|$HOME\"")}, o);
  EXPECT_EQ(r.out, fs::canonical(dir).string() + "\ngiá trị|" + std::getenv("HOME") + "\n");
}

TEST_F(Process, TimeOutKillsTheChildAndWhatItStarted) {
  const fs::path pid_file = dir / "grandchild.pid";
  Options o;
  o.timeout = std::chrono::milliseconds(300);
  const Result r = run({script("slow.sh", "sleep 30 & echo $! > " + pid_file.string() + "; wait")}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  const pid_t grandchild = std::stoi(read_file(pid_file));
  EXPECT_TRUE(gone(grandchild));
}

TEST_F(Process, OutputHeldOpenByADescendantDoesNotHangTheRun) {
  const fs::path pid_file = dir / "left.pid";
  const Result r = run({script("leave.sh", "setsid sleep 30 & echo $! > " + pid_file.string() + "; echo done")});
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.exit_code, 0);
  const pid_t left = std::stoi(read_file(pid_file));
  ::kill(left, SIGKILL);
}

TEST_F(Process, MissingProgramIsAClearError) {
  try {
    run({"kivo-no-such-program-x"});
    FAIL() << "no error";
  } catch (const ProcessError& e) {
    EXPECT_NE(std::string(e.what()).find("kivo-no-such-program-x"), std::string::npos);
  }
  EXPECT_THROW(run({}), ProcessError);
  const fs::path not_executable = dir / "data.txt";
  std::ofstream(not_executable) << "x";
  EXPECT_THROW(run({not_executable.string()}), ProcessError);
}

TEST_F(Process, ExecutableLookup) {
  const auto sh = find_executable("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->filename(), "sh");
  EXPECT_FALSE(find_executable("kivo-no-such-program-x"));
  const std::string local = script("mine", "exit 0");
  EXPECT_EQ(find_executable(local), fs::path(local));
  // An empty PATH entry must not mean "the current folder".
  const std::string old_path = std::getenv("PATH");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir);
  ::setenv("PATH", (":" + old_path).c_str(), 1);
  EXPECT_FALSE(find_executable("mine"));
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  EXPECT_EQ(find_executable("mine"), dir / "mine");
  ::setenv("PATH", old_path.c_str(), 1);
  fs::current_path(old_cwd);
}

TEST_F(Process, DetachedChildLeadsItsOwnSession) {
  const fs::path out = dir / "out.txt";
  // Field 6 of /proc/self/stat is the session id; the shell's own pid is $$.
  Child child = start_detached(
      {script("d.sh", "read -r line < /proc/self/stat; set -- $line; echo \"$$ $6\" > " + out.string() + "; exit 7")},
      dir);
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(child.wait(), 7);
  const std::string text = read_file(out);
  const auto space = text.find(' ');
  EXPECT_EQ(text.substr(0, space), text.substr(space + 1, text.size() - space - 2)) << text;
}

TEST_F(Process, ADroppedChildIsReapedNotLeftAZombie) {
  pid_t pid;
  {
    Child child = start_detached({"true"});
    pid = child.pid();
  }
  EXPECT_TRUE(gone(pid, true));
}

}  // namespace
}  // namespace kivo::process
