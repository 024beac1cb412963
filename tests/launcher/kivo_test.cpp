#include "launcher/kivo.hpp"

#include <gtest/gtest.h>

namespace kivo::kivo {
namespace {

TEST(DocLenh, RolesInTheOrderOfTheTable) {
  struct Case {
    std::vector<std::string> args;
    VaiTro vai_tro;
  } cases[] = {
      {{}, VaiTro::loi_tat},
      {{"--mo", "--chay"}, VaiTro::loi_tat},
      {{"--chay", "--mo"}, VaiTro::loi_tat},
      {{"--nen", "--kiem-tra"}, VaiTro::kiem_tra},
      {{"--thu-am-thanh", "a.wav", "--kiem-tra"}, VaiTro::kiem_tra},
      {{"--cua-so", "--thu-am-thanh"}, VaiTro::thu_am_thanh},
      {{"--chay", "--cua-so"}, VaiTro::cua_so},
      {{"--nen", "--chay"}, VaiTro::chay},
      {{"--nen"}, VaiTro::nen},
      {{"--something-else"}, VaiTro::loi_tat},
      // Usage and version only where no role is asked for.
      {{"--help"}, VaiTro::tro_giup},
      {{"-h", "--version"}, VaiTro::tro_giup},
      {{"--version"}, VaiTro::phien_ban},
      {{"--help", "--mo"}, VaiTro::loi_tat},
      {{"--thu-am-thanh", "a.wav", "--help"}, VaiTro::thu_am_thanh},
  };
  for (const Case& c : cases) EXPECT_EQ(doc_lenh(c.args).vai_tro, c.vai_tro) << testing::PrintToString(c.args);
}

TEST(DocLenh, Arguments) {
  const Lenh t = doc_lenh({"x.ogg", "--thu-am-thanh", "a.WAV", "notes.txt", "b.flac", "--ra", "out.jsonl", "c.Ogg"});
  EXPECT_EQ(t.files, (std::vector<std::string>{"a.WAV", "b.flac", "c.Ogg"}));
  EXPECT_EQ(t.ra, "out.jsonl");
  EXPECT_EQ(t.ngon_ngu, std::nullopt);

  // The values of --ngon-ngu and --ra are never taken for audio files.
  const Lenh v = doc_lenh({"--ngon-ngu", "vi", "--thu-am-thanh", "a.wav", "--ra", "ket-qua.wav"});
  EXPECT_EQ(v.files, (std::vector<std::string>{"a.wav"}));
  EXPECT_EQ(v.ngon_ngu, "vi");
  EXPECT_EQ(v.ra, "ket-qua.wav");

  // Other arguments after --thu-am-thanh are set aside (to be named), options are not;
  // the language code is lower-cased.
  const Lenh k = doc_lenh({"--thu-am-thanh", "a.wav", "talk.mp3", "--ngon-ngu", "VI", "b.wva", "--mo-ta"});
  EXPECT_EQ(k.bo_qua, (std::vector<std::string>{"talk.mp3", "b.wva"}));
  EXPECT_EQ(k.ngon_ngu, "vi");

  // A value left out, at the end or before another option, is said to be missing.
  const std::vector<std::string> thieu[] = {
      {"--thu-am-thanh", "a.wav", "--ra"},
      {"--thu-am-thanh", "a.wav", "--ngon-ngu"},
      {"--thu-am-thanh", "a.wav", "--ra", "--ngon-ngu", "vi"},
      {"--thu-am-thanh", "a.wav", "--ngon-ngu", "--ra", "out.jsonl"},
      {"--ra", "--thu-am-thanh", "a.wav"},
  };
  for (const auto& args : thieu) EXPECT_THROW(doc_lenh(args), LoiLenh) << testing::PrintToString(args);
  // A value that merely starts with a hyphen is still a value.
  EXPECT_EQ(doc_lenh({"--thu-am-thanh", "a.wav", "--ra", "-out.jsonl"}).ra, "-out.jsonl");

  EXPECT_TRUE(doc_lenh({"--tai-tang-toc", "--kiem-tra"}).tai_tang_toc);
  EXPECT_FALSE(doc_lenh({"--kiem-tra"}).tai_tang_toc);
  EXPECT_EQ(doc_lenh({"--cua-so"}).trang, "trang-chu");
  EXPECT_EQ(doc_lenh({"--cua-so", "chao"}).trang, "chao");
}

}  // namespace
}  // namespace kivo::kivo
