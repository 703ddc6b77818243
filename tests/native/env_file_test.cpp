/*
 * Checks parse_env on byte strings. The pairs come in file order, and lines end at LF, CRLF or a
 * lone CR. Empty lines are skipped, the first "=" splits key from value, and nothing is trimmed or
 * unquoted. Errors name only the line number, and the whole input is checked as UTF-8 before any
 * line is split.
 */
#include "quillo/native/env_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quillo::native::EnvFileError;
using quillo::native::EnvPairs;
using quillo::native::parse_env;

namespace {

struct ParseCase {
  const char* name;
  std::string bytes;
  EnvPairs expected;
};

class ParseEnv : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseEnv, GivesThePairsInFileOrder) {
  EXPECT_EQ(parse_env(GetParam().bytes), GetParam().expected);
}

// The UTF-8 byte order mark, which is kept as part of the first key.
const std::string kBom = "\xEF\xBB\xBF";

// A repeated key keeps the position of its first line with the value of its last, so
// "A=1\nB=2\nA=3" gives A=3 then B=2. Vertical tab, form feed and the other break characters in
// that case stay in the value, a NUL byte is ordinary text, and a line starting with "#" is a key
// when it holds "=".
INSTANTIATE_TEST_SUITE_P(
    Rules, ParseEnv,
    ::testing::Values(
        ParseCase{"Empty", "", {}}, ParseCase{"OnlyEmptyLines", "\n\r\n\r\n\n", {}},
        ParseCase{"TwoPairs", "A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"LastLineWithoutBreak", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"CrLfAsLf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"LoneCrEndsALine", "A=1\rB=2\r", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"MixedBreaksAndEmptyLines", "\r\nA=1\r\r\n\nB=2", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"FirstEqualsSplits", "URL=http://h/?a=b=c", {{"URL", "http://h/?a=b=c"}}},
        ParseCase{"EmptyKey", "=value", {{"", "value"}}},
        ParseCase{"EmptyValue", "KEY=", {{"KEY", ""}}}, ParseCase{"OnlyEquals", "=", {{"", ""}}},
        ParseCase{"SpacesAndTabsKept", " K \t= v ", {{" K \t", " v "}}},
        ParseCase{"QuotesKept", "A=\"x y\"\nB='z'", {{"A", "\"x y\""}, {"B", "'z'"}}},
        ParseCase{"HashLineWithEqualsIsAKey", "# note=1", {{"# note", "1"}}},
        ParseCase{"LaterValueAtFirstPlace", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
        ParseCase{"ByteOrderMarkStaysInTheFirstKey", kBom + "A=1", {{kBom + "A", "1"}}},
        ParseCase{"MultibyteText",
                  "N\xC3\xA4me=\xE2\x82\xAC\xF0\x9F\x98\x80",
                  {{"N\xC3\xA4me", "\xE2\x82\xAC\xF0\x9F\x98\x80"}}},
        ParseCase{"OtherBreakCharactersStayInTheLine",
                  "A=x\vy\fz\xE2\x80\xA8w",
                  {{"A", "x\vy\fz\xE2\x80\xA8w"}}},
        ParseCase{"NulIsText", std::string("A=a\0b", 5), {{"A", std::string("a\0b", 3)}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
  const char* name;
  std::string bytes;
  std::string message;
};

class ParseEnvInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(ParseEnvInvalid, NamesTheLineNeverItsContent) {
  try {
    parse_env(GetParam().bytes);
    FAIL() << "no error";
  } catch (const EnvFileError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
    // The inputs carry "s3cr3t" as content that must never appear in a message.
    EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos);
  }
}

// Message ending for a nonempty line without "=".
const std::string kNoEquals = " has no \"=\" between a key and its value";

INSTANTIATE_TEST_SUITE_P(
    Errors, ParseEnvInvalid,
    ::testing::Values(
        InvalidCase{"BareWord", "s3cr3t", "line 1" + kNoEquals},
        InvalidCase{"CountsEmptyLinesAndCrLfOnce", "A=1\r\n\r\n\nJWT s3cr3t\n",
                    "line 4" + kNoEquals},
        InvalidCase{"LoneCrCounts", "A=1\r\rs3cr3t", "line 3" + kNoEquals},
        InvalidCase{"OnlySpaces", "A=1\n  \t\n", "line 2" + kNoEquals},
        InvalidCase{"CommentWithoutEquals", "# s3cr3t\nA=1", "line 1" + kNoEquals},
        InvalidCase{"InvalidStartByte", "A=1\nB=s3cr3t\xFF", "line 2 is not valid UTF-8"},
        InvalidCase{"Latin1", "A=caf\xE9", "line 1 is not valid UTF-8"},
        InvalidCase{"Overlong", "A=\xC0\xAF", "line 1 is not valid UTF-8"},
        InvalidCase{"Surrogate", "A=\xED\xA0\x80", "line 1 is not valid UTF-8"},
        InvalidCase{"AboveUnicode", "A=\xF4\x90\x80\x80", "line 1 is not valid UTF-8"},
        InvalidCase{"Truncated", "A=1\r\nB=\xE2\x82", "line 2 is not valid UTF-8"},
        // The whole file is decoded before any line is cut, as a text reader would.
        InvalidCase{"DecodingComesFirst", "no equals\nA=\xFF", "line 2 is not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
