#include "common/scrub.hpp"

#include <gtest/gtest.h>

namespace kivo::scrub {
namespace {

const std::string JWT =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";

TEST(ScrubKeys, EveryShapeAndWhatStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"khoá sk-ant-api03-Ab_c-9Z là", "khoá # là"},
      {"sk-abcdefghij", "#"},
      {"sk-abcdefghi", "sk-abcdefghi"},  // too short, and no "<word>-" after the prefix
      {"disk-abcdefghijklmn", "disk-abcdefghijklmn"},  // inside a word: no key starts there
      {"hf_abcdefghijklmnopqrstuvwxyz0123", "#"},
      {"token ghp_abcdefghijklmnopqrstUVWX1234.", "token #."},
      {"ghp_abc", "ghp_abc"},
      {"gho_abcdefghijklmnopqrstUVWX1234", "#"},
      {"slack xoxb-1234567890-abcdefABCDEF ok", "slack # ok"},
      {"xoxb-12", "xoxb-12"},
      {"jwt " + JWT + " end", "jwt # end"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "#"},  // a short header, then payload and signature
      {"eyJhbGciOiJIUzI1NiJ9.x", "eyJhbGciOiJIUzI1NiJ9.x"},
      {"AKIAIOSFODNN7EXAMPLE and AKIAshort", "# and AKIAshort"},
      {"AKIAIOSFODNN7EXAMPLEXYZ", "#XYZ"},  // the id is exactly sixteen long
      {"Authorization: Bearer abc.def-ghi_jkl", "Authorization: Bearer #"},
      {"Bearer ngắn", "Bearer ngắn"},
      {"Authorization: Token 9944b09199c62bcf9418ad846dd0e4bbdfc6ee4b", "Authorization: Token #"},
      {"Token validation", "Token validation"},
      {"GET /v1/models?api_key=abc123&x=1 failed", "GET /v1/models?api_key=#&x=1 failed"},
      {"https://h/x?a=1&KEY=bí-mật#top", "https://h/x?a=1&KEY=##top"},
      {"?token=\"quoted\"", "?token=\"quoted\""},  // an empty value has nothing to hide
      {"không có gì bí mật ở đây", "không có gì bí mật ở đây"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(keys(in, "#"), out) << in;
}

TEST(ScrubExact, EveryOccurrenceOfALongEnoughSecret) {
  EXPECT_EQ(exact("a khoa-rieng-123 b khoa-rieng-123", "khoa-rieng-123", "#"), "a # b #");
  EXPECT_EQ(exact("the key abc", "abc", "#"), "the key abc");  // would match ordinary words
  EXPECT_EQ(exact("xxxxxxxxxx", "xxxxxxxx", "xxxxxxxx#"), "xxxxxxxx#xx");  // a mask holding it ends the search
}

TEST(ScrubUserPaths, HomesRootAndTheUsersOwnFolders) {
  const std::vector<std::string> folders = {"/srv/people/anna/", "/data/kivo-anna"};
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Users\Lan\AppData\Roaming\KiVo\cau-hinh.json)", R"(C:\Users\#\AppData\Roaming\KiVo\cau-hinh.json)"},
      {"/home/lan/.local/share/KiVo/data/nhat-ky.log", "/home/#/.local/share/KiVo/data/nhat-ky.log"},
      {"mở /root/.local/share/KiVo/sua-tu.txt lỗi", "mở #/.local/share/KiVo/sua-tu.txt lỗi"},
      {"cwd=/root", "cwd=#"},
      {"/rootfs/x and /srv/root/x", "/rootfs/x and /srv/root/x"},
      {"'/srv/people/anna/notes.md'", "'#/notes.md'"},
      {"/srv/people/annabel/x", "/srv/people/annabel/x"},
      {"/data/kivo-anna/data/lich-su.jsonl", "#/data/lich-su.jsonl"},
      {"/mnt/data/kivo-anna/x", "/mnt/data/kivo-anna/x"},  // not where the folder is
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(user_paths(in, folders, "#"), out) << in;
  // No folder at all, or the root itself, hides nothing more.
  EXPECT_EQ(user_paths("/srv/x", {"", "/"}, "#"), "/srv/x");
}

}  // namespace
}  // namespace kivo::scrub
