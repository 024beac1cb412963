#include "common/json.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "common/files.hpp"

namespace kivo::json {
namespace {

Json sample() {
  Json v = Json::object();
  v["a"] = Json::array({1, 2.5, Json::object()});
  v["b"] = Json{{"c", Json::array()}};
  v["t"] = "Tiếng Việt \"q\" \\ / \n\r\t\b\f\x01\x7f 😀";
  return v;
}

TEST(JsonDump, IndentedByTwoAsTheConfigurationIs) {
  EXPECT_EQ(dump(sample(), indent2),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {}\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": []\n"
            "  },\n"
            "  \"t\": \"Tiếng Việt \\\"q\\\" \\\\ / \\n\\r\\t\\b\\f\\u0001\x7f 😀\"\n"
            "}");
}

TEST(JsonDump, OneLineWithSeparatorsAndNoFinalLineBreak) {
  EXPECT_EQ(dump(sample()),
            "{\"a\": [1, 2.5, {}], \"b\": {\"c\": []}, "
            "\"t\": \"Tiếng Việt \\\"q\\\" \\\\ / \\n\\r\\t\\b\\f\\u0001\x7f 😀\"}");
  EXPECT_EQ(dump(Json::object()), "{}");
  EXPECT_EQ(dump(Json::array(), indent2), "[]");
}

TEST(JsonDump, IndentedByOneSpace) {
  Json v = {{"da_xu_ly", Json::array({"a", "b"})}, {"dem", {{"gi => gì", 3}}}};
  EXPECT_EQ(dump(v, indent1),
            "{\n \"da_xu_ly\": [\n  \"a\",\n  \"b\"\n ],\n \"dem\": {\n  \"gi => gì\": 3\n }\n}");
}

TEST(JsonDump, AsciiEscapesWithSurrogatePairs) {
  EXPECT_EQ(dump(Json{{"t", "é😀\x7f"}}, one_line_ascii),
            "{\"t\": \"\\u00e9\\ud83d\\ude00\\u007f\"}");
  // The status file's layout: member order kept, null, integers and floats.
  Json tt = Json::object();
  tt["buoc"] = "loi";
  tt["da"] = 1024;
  tt["tong"] = 2048;
  tt["loi"] = "o_dia";
  tt["can_gb"] = 1.5;
  tt["luc"] = 1700000000.25;
  EXPECT_EQ(dump(tt, one_line_ascii),
            "{\"buoc\": \"loi\", \"da\": 1024, \"tong\": 2048, \"loi\": \"o_dia\", "
            "\"can_gb\": 1.5, \"luc\": 1700000000.25}");
}

TEST(JsonDump, MemberOrderIsInsertionOrder) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = nullptr;
  v["m"] = true;
  EXPECT_EQ(dump(v), "{\"z\": 1, \"a\": null, \"m\": true}");
}

TEST(JsonDump, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string out = dump(Json("a\xff" "b"));
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(dump(Json("a\xff"), one_line_ascii), "\"a\\ufffd\"");
}

TEST(JsonDump, NumbersAsPythonWritesThem) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {12.0, "12.0"},
      {0.1, "0.1"},
      {1e-07, "1e-07"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {-0.0, "-0.0"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.0 / 3, "0.3333333333333333"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
  EXPECT_EQ(dump(Json::array({1, -7, std::uint64_t{18446744073709551615u}, 3.0})),
            "[1, -7, 18446744073709551615, 3.0]");
  EXPECT_EQ(dump(Json(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonRound, RoundsTheExactBinaryValue) {
  EXPECT_EQ(round_to(2.675, 2), 2.67);
  EXPECT_EQ(round_to(0.125, 2), 0.12);
  EXPECT_EQ(round_to(0.375, 2), 0.38);
  EXPECT_EQ(round_to(12.04999, 1), 12.0);
  EXPECT_EQ(format_float(round_to(1.23456, 2)), "1.23");
  EXPECT_EQ(format_float(round_to(11.999, 1)), "12.0");
}

TEST(JsonParse, KeepsMemberOrderAndRoundTrips) {
  const std::string text = "{\n  \"z\": 1,\n  \"a\": [\n    \"é\"\n  ],\n  \"e\": {}\n}";
  const Json v = parse(text, "x.json");
  EXPECT_EQ(v.begin().key(), "z");
  EXPECT_EQ(dump(v, indent2), text);
  EXPECT_EQ(parse("\xEF\xBB\xBF{\"a\": 1}", "bom.json")["a"], 1);
}

TEST(JsonParse, ErrorsNameTheSourceAndThePosition) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    std::size_t line, column;
  } cases[] = {
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", 3, 7},
      {"", 1, 1},
      {"{\"a\": \"é\", x}", 1, 12},
      {"{\"a\": 1e999}", 1, 11},
      {"{\"a\": \"\xff\"}", 1, 8},
      {"[1, 2", 1, 6},
      // Nothing may follow the value, not even after a NUL byte.
      {"{\"a\": 1} x", 1, 10},
      {"{\"a\": 1}\n\0garbage"sv, 2, 1},
      {"[\"a\"]\0"sv, 1, 6},
  };
  for (const auto& c : cases) {
    try {
      parse(c.text, "/u/cau-hinh.json");
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const ParseError& e) {
      EXPECT_EQ(e.line, c.line) << c.text << " | " << e.what();
      EXPECT_EQ(e.column, c.column) << c.text << " | " << e.what();
      const std::string prefix = "/u/cau-hinh.json: line " + std::to_string(c.line) + ", column " +
                                 std::to_string(c.column) + ": ";
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("json.exception"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(try_parse("{\"a\": ").has_value());
  EXPECT_FALSE(try_parse(std::string("{\"a\": 1}\0garbage", 17)).has_value());
  EXPECT_EQ(try_parse("[1]").value(), Json::array({1}));
}

// A nesting far beyond any real file is refused where it goes too deep, before a value is
// built that the writer could not lay out; 512 levels still read and write back.
TEST(JsonParse, RefusesNestingDeeperThan512Levels) {
  const auto nested = [](int depth, const std::string& inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"k\": " : "[";
    s += inner;
    for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
    return s;
  };
  const std::string ok = nested(512, "\"\\\"[[{{\"");  // brackets inside a string do not count
  EXPECT_EQ(dump(parse(ok, "ok.json")), ok);
  for (const int depth : {513, 75000}) {
    try {
      parse(nested(depth, "1"), "deep.json");
      ADD_FAILURE() << depth;
    } catch (const ParseError& e) {
      EXPECT_EQ(e.byte, 256u * 1 + 256u * 6) << e.what();  // after 256 "[" and 256 "{\"k\": "
      EXPECT_NE(std::string(e.what()).find("nested deeper than 512 levels"), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(try_parse(nested(20000, "1")).has_value());
}

TEST(JsonReadFile, MissingAndBrokenFilesNameTheFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("kivo-json-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_THROW(read_file(dir / "none.json"), FileError);
  write_file_atomic(dir / "bad.json", "{\"a\": }");
  try {
    read_file(dir / "bad.json");
    ADD_FAILURE();
  } catch (const ParseError& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "bad.json").string() + ": line 1, column 7"),
              std::string::npos)
        << e.what();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivo::json
