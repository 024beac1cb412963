// The Linux back end's pieces that need no display: the machine's figures, the opener's
// argument vector, the log-on entry's bytes, and what a session without a display offers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/files.hpp"
#include "platform/linux/linux_system_figures.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/linux/xdg_shell.hpp"
#include "platform/platform.hpp"

namespace kivo::platform::linux_os {
namespace {

namespace fs = std::filesystem;

TEST(LinuxFigures, PhysicalCoresAreDistinctSocketCorePairs) {
  // Two sockets of two cores with two threads each; the last block has no blank line.
  std::string two_sockets;
  for (int p = 0; p < 2; ++p)
    for (int c = 0; c < 2; ++c)
      for (int t = 0; t < 2; ++t)
        two_sockets += "processor\t: x\nphysical id\t: " + std::to_string(p) + "\ncore id\t\t: " + std::to_string(c) +
                       "\nflags\t\t: fpu\n" + (p + c + t == 3 ? "" : "\n");
  const std::pair<std::string, int> cases[] = {
      {two_sockets, 4},
      {"processor\t: 0\nBogoMIPS\t: 50\n\nprocessor\t: 1\n", 0},        // no such fields (ARM)
      {"physical id\t: 0\n\ncore id\t: 0\n", 0},                          // halves in different blocks
      {"physical id : 0\r\ncore id : 1\r\n\r\nphysical id : 0\r\ncore id : 1\r\n", 1},
  };
  for (const auto& [cpuinfo, cores] : cases) EXPECT_EQ(count_physical_cores(cpuinfo), cores) << cpuinfo;
}

TEST(LinuxFigures, LanguageOfALocaleName) {
  const std::pair<const char*, const char*> cases[] = {
      {"vi_VN.UTF-8", "vi"}, {"de.UTF-8", "de"}, {"PT_br", "pt"}, {"ca@valencia", "ca"},
      {"C", "en"},           {"POSIX", "en"},    {"C.UTF-8", "en"}, {"", "en"},
  };
  for (const auto& [locale, language] : cases) EXPECT_EQ(locale_language(locale), language) << locale;
}

TEST(XdgShell, OpensEveryTargetAsOneArgument) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"https://example.invalid/a b?x=1&y=$HOME", {"xdg-open", "https://example.invalid/a b?x=1&y=$HOME"}},
      {"/home/u/lich su; rm -rf.jsonl", {"xdg-open", "/home/u/lich su; rm -rf.jsonl"}},
      {"--help", {"xdg-open", "./--help"}},  // never one of xdg-open's options
  };
  for (const auto& [target, argv] : cases) EXPECT_EQ(open_command(target), argv) << target;
}

TEST(XdgAutostart, ExecArgumentsQuotedAsDesktopEntriesWant) {
  const std::pair<const char*, const char*> cases[] = {
      {"--nen", "--nen"},
      {"50%", "50%%"},
      {"a b", "\"a b\""},
      {"", "\"\""},
      {"it's", "\"it's\""},
      {"a\"b$c`d\\e", "\"a\\\"b\\$c\\`d\\\\e\""},
  };
  for (const auto& [argument, quoted] : cases) EXPECT_EQ(exec_argument(argument), quoted) << argument;
}

TEST(XdgAutostart, EntryBytesAndItsLife) {
  const AutostartEntry entry{"/opt/Ki Vo\\x/kivo", {"--nen"}, "/opt/Ki Vo\\x"};
  // The quoted backslash is escaped again as a string value: four in the file.
  EXPECT_EQ(desktop_entry(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=KiVo\n"
            "Exec=\"/opt/Ki Vo\\\\\\\\x/kivo\" --nen\n"
            "Path=/opt/Ki Vo\\\\x\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");

  EXPECT_THROW(desktop_entry({"/opt/a=b/kivo", {}, {}}), std::invalid_argument);

  const fs::path root = fs::temp_directory_path() / ("kivo-autostart-" + std::to_string(::getpid()));
  const fs::path file = root / "autostart" / "kivo.desktop";
  auto autostart = make_autostart(file);
  EXPECT_FALSE(autostart->exists());
  autostart->remove();  // nothing there: nothing to do
  autostart->write(entry);  // makes the folder too
  EXPECT_TRUE(autostart->exists());
  EXPECT_EQ(read_file(file), desktop_entry(entry));
  autostart->remove();
  EXPECT_FALSE(autostart->exists());
  fs::remove_all(root);
}

TEST(LinuxPlatform, WithoutADisplayOnlyTheWindowingFacilitiesFail) {
  const char* old = std::getenv("DISPLAY");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("DISPLAY");
  auto platform = make_platform();
  EXPECT_THROW(platform->clipboard(), PlatformUnavailable);
  EXPECT_THROW(platform->tray(), PlatformUnavailable);
  EXPECT_THROW(platform->dialogs(), PlatformUnavailable);
  // The sound facilities talk to the sound server, not to the display.
  EXPECT_NO_THROW(platform->microphone());
  EXPECT_NO_THROW(platform->sounds());
  EXPECT_NO_THROW(platform->volume());
  EXPECT_GE(platform->system().physical_cores().value_or(1), 1);
  EXPECT_GT(platform->system().total_memory().value_or(0), 0u);
  EXPECT_GT(platform->system().free_disk(fs::temp_directory_path()), 0);
  EXPECT_THROW(platform->system().free_disk("/no/such/folder"), FileError);
  if (kept) ::setenv("DISPLAY", kept->c_str(), 1);
}

}  // namespace
}  // namespace kivo::platform::linux_os
