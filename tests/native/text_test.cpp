#include "quillo/native/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using quillo::native::fs_name_less;
using quillo::native::next_fs_code_point;
using quillo::native::percent_encode;

namespace {

class PercentEncode : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(PercentEncode, QuotesAllButThePlainCharacters) {
  EXPECT_EQ(percent_encode(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PercentEncode,
    ::testing::Values(std::pair<std::string, std::string>{"analysis", "analysis"},
                      std::pair<std::string, std::string>{"my notebook", "my%20notebook"},
                      std::pair<std::string, std::string>{"a/b_c.d-e~f", "a/b_c.d-e~f"},
                      std::pair<std::string, std::string>{"caf\xC3\xA9", "caf%C3%A9"},
                      std::pair<std::string, std::string>{"100%+;\"", "100%25%2B%3B%22"},
                      std::pair<std::string, std::string>{"", ""},
                      std::pair<std::string, std::string>{std::string("a\0b", 3), "a%00b"}));

// --- decoding of names, as Python's os.fsdecode gives them -------------------------------------

struct DecodeCase {
  std::string bytes;
  std::vector<char32_t> expected;
};

// A name as next_fs_code_point reads it, code point after code point.
std::u32string decoded(std::string_view name) {
  std::u32string out;
  for (std::size_t i = 0; i < name.size();) out.push_back(next_fs_code_point(name, i));
  return out;
}

class DecodeFsName : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeFsName, MatchesPythonSurrogateescape) {
  const std::vector<char32_t>& expected = GetParam().expected;
  EXPECT_EQ(decoded(GetParam().bytes), std::u32string(expected.begin(), expected.end()));
}

// Surrogates cannot be written as universal character names, so the expected code points are
// given as numbers.
INSTANTIATE_TEST_SUITE_P(
    Names, DecodeFsName,
    ::testing::Values(DecodeCase{"abc", {'a', 'b', 'c'}}, DecodeCase{"\xC3\xA9t", {0xE9, 't'}},
                      DecodeCase{"\xE2\x82\xAC", {0x20AC}},
                      DecodeCase{"\xF0\x9F\x98\x80", {0x1F600}},
                      DecodeCase{"\xEE\x80\x80", {0xE000}},
                      // undecodable bytes, each escaped on its own
                      DecodeCase{"a\xFF", {'a', 0xDCFF}}, DecodeCase{"\xC0\xAF", {0xDCC0, 0xDCAF}},
                      DecodeCase{"\xE0\x80\x80", {0xDCE0, 0xDC80, 0xDC80}},  // overlong
                      DecodeCase{"\xED\xA0\x80", {0xDCED, 0xDCA0, 0xDC80}},  // a surrogate
                      DecodeCase{"\xF4\x90\x80\x80",
                                 {0xDCF4, 0xDC90, 0xDC80, 0xDC80}},    // beyond U+10FFFF
                      DecodeCase{"\xE2\x82x", {0xDCE2, 0xDC82, 'x'}},  // cut short
                      DecodeCase{"\xC3", {0xDCC3}}));

// Python's order of the same names (sorted(os.fsdecode(n) for n in names), encoded back): by code
// point, undecodable bytes as U+DC80..U+DCFF, which is not the order of the raw bytes.
TEST(NameOrder, FollowsPythonsOrderOfDecodedNames) {
  const std::vector<std::string> python_order = {"A.bin",
                                                 "B",
                                                 "Z",
                                                 "a",
                                                 "a-b",
                                                 "a.b",
                                                 "b.bin",
                                                 "\xc3\xa9",
                                                 "\xc0\xaf",
                                                 "\xed\xa0\x80",
                                                 "\xff",
                                                 "\xef\xbf\xbd",
                                                 "\xf0\x9f\x98\x80"};
  std::vector<std::string> names = python_order;
  std::reverse(names.begin(), names.end());
  std::sort(names.begin(), names.end(), fs_name_less);
  EXPECT_EQ(names, python_order);
  EXPECT_TRUE(fs_name_less("a", "a.b"));
  EXPECT_FALSE(fs_name_less("a.b", "a"));
  EXPECT_FALSE(fs_name_less("a", "a"));
}

// The order is that of the decoded names, wherever two names part: between any two of every name
// of up to three bytes from ASCII, continuation bytes, lead bytes and bytes that start nothing.
TEST(NameOrder, IsTheOrderOfTheDecodedNames) {
  const std::string bytes = "a\x80\x9F\xA9\xC3\xE2\xEE\xF0\xFF";
  std::vector<std::string> names = {""};
  for (std::size_t from = 0; names[from].size() < 3; ++from) {
    for (const char c : bytes) names.push_back(names[from] + c);
  }
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      ASSERT_EQ(fs_name_less(a, b), decoded(a) < decoded(b))
          << testing::PrintToString(a) << " " << testing::PrintToString(b);
    }
  }
}

}  // namespace

// Where Python's tokenizer finds a coding declaration, and where it does not; where its line
// begins.
TEST(CodingDeclaration, IsFoundWherePythonLooksForOne) {
  using quillo::native::CodingDeclaration;
  const std::vector<std::pair<std::string, std::optional<CodingDeclaration>>> cases = {
      {"# -*- coding: latin-1 -*-\nx = 1\n", CodingDeclaration{"latin-1", 0}},
      {"#!/usr/bin/env python\n# vim: set fileencoding=utf-8 :\n", CodingDeclaration{"utf-8", 22}},
      {"  \t# coding=cp1252\n", CodingDeclaration{"cp1252", 0}},
      {"\n# coding: koi8_r\n", CodingDeclaration{"koi8_r", 1}},  // a blank first line
      {"# title\r# coding: latin-1\rx = 1\r", CodingDeclaration{"latin-1", 8}},
      {"# title\r\n# coding: latin-1\r\n", CodingDeclaration{"latin-1", 9}},
      {"\xEF\xBB\xBF# coding: utf-8\n", CodingDeclaration{"utf-8", 3}},
      {"\xEF\xBB\xBF#\n# coding: utf-8\n", CodingDeclaration{"utf-8", 5}},
      {"# \xC3\xA9\n# coding: ascii\n", CodingDeclaration{"ascii", 5}},  // bytes, not characters
      // The first "coding" followed by ":" or "=".
      {"# codingx coding: ascii\n", CodingDeclaration{"ascii", 0}},
      {"x = 1  # coding: latin-1\n", std::nullopt},  // not a comment of its own line
      {"x = 1\n# coding: latin-1\n", std::nullopt},  // line 2 after a line of code
      {"#!/usr/bin/env python3\nx = 1\n", std::nullopt},
      {"\n\n# coding: latin-1\n", std::nullopt},  // line 3
      {"# coding: \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [source, expected] : cases) {
    EXPECT_EQ(quillo::native::coding_declaration(source), expected) << source;
  }
}
