// The fallback windows' small rules, without a display.
#include <gtest/gtest.h>

#include "controller/ki_vo.hpp"
#include "platform/fake/fake_autostart.hpp"
#include "storage/noi_luu.hpp"
#include "tests/storage/thu_muc_tam.hpp"
#include "ui/cua_so.hpp"

namespace kivo::cua_so {
namespace {

TEST(CuaSo, GreetingChangesAtElevenAndEighteen) {
  // The hours on both sides of each change are tried, with the first and last hour of the day.
  const std::pair<int, const char*> cases[] = {{0, "Chào buổi sáng"},   {10, "Chào buổi sáng"},
                                               {11, "Chào buổi chiều"}, {17, "Chào buổi chiều"},
                                               {18, "Chào buổi tối"},   {23, "Chào buổi tối"}};
  for (auto [gio, chao] : cases) EXPECT_EQ(loi_chao(gio), chao) << gio;
}

TEST(CuaSo, FiguresUseDotsBetweenThousandsAndWholeMinutes) {
  // Groups are counted from the right and the sign is no digit: 999 gets no dot, and -1234 has one
  // only after the 1.
  const std::pair<long long, const char*> so[] = {
      {0, "0"}, {999, "999"}, {1000, "1.000"}, {1234, "1.234"}, {1234567, "1.234.567"}, {-1234, "-1.234"}};
  for (auto [n, chu] : so) EXPECT_EQ(nhom_nghin(n), chu) << n;
  // Minutes are cut, not rounded: 59.9 stays 59, and 125.5 is two hours and 5 minutes. A negative
  // time shows as zero.
  const std::pair<double, const char*> phut[] = {
      {0, "0 giờ 0 phút"}, {59.9, "0 giờ 59 phút"}, {125.5, "2 giờ 5 phút"}, {-3, "0 giờ 0 phút"}};
  for (auto [p, chu] : phut) EXPECT_EQ(gio_phut(p), chu) << p;
}

// The wizard's keyword field: split at commas and semicolons, each piece once, and none
// that is already a keyword, compared in lower case.
TEST(CuaSo, KeywordFieldAddsEachNewPieceOnce) {
  // The first spelling wins, so "Docker" is kept and "docker" dropped.
  EXPECT_EQ(tu_khoa_moi("Docker, docker; Kubernetes", {}), (std::vector<std::string>{"Docker", "Kubernetes"}));
  EXPECT_EQ(tu_khoa_moi("Docker, docker; Kubernetes", {"KUBERNETES"}), std::vector<std::string>{"Docker"});
  // Blank pieces vanish and outer spaces are trimmed, but the space inside a keyword stays.
  EXPECT_EQ(tu_khoa_moi(" ; ,  anh Tuấn ,, ", {}), std::vector<std::string>{"anh Tuấn"});
  EXPECT_TRUE(tu_khoa_moi("", {}).empty());
}

TEST(CuaSo, BoxTextIsSavedWithoutTrailingSpaceInCrLfLines) {
  EXPECT_EQ(van_ban_luu("Docker\nKubernetes  \n\n \t"), "Docker\r\nKubernetes\r\n");
  // Lines that already end in CR LF must not get a second CR, and the last line gains its ending.
  EXPECT_EQ(van_ban_luu("a => b\r\nc => d"), "a => b\r\nc => d\r\n");
  // Blank text saves as nothing at all, not as a lone line ending.
  EXPECT_EQ(van_ban_luu(" \n "), "");
}

TEST(CuaSo, StartAtLogOnStartsTheSupervisorFromTheProgramFolder) {
  test::ThuMucTam tam;
  platform::FakeAutostart a;
  EXPECT_FALSE(ki_vo::co_tu_bat(a));
  ki_vo::dat_tu_bat(a, true);
  // Must stop the test on failure, since the next lines dereference the entry.
  ASSERT_TRUE(a.entry);
  EXPECT_EQ(a.entry->arguments, std::vector<std::string>{"--nen"});
  EXPECT_EQ(a.entry->folder, noi_luu::GOC());
  EXPECT_FALSE(a.entry->program.empty());
  EXPECT_TRUE(ki_vo::co_tu_bat(a));
  // Switching off must undo what switching on did, as seen through the same query.
  ki_vo::dat_tu_bat(a, false);
  EXPECT_FALSE(ki_vo::co_tu_bat(a));
}

}  // namespace
}  // namespace kivo::cua_so
