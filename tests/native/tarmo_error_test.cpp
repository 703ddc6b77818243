/*
 * Checks that scan_tarmo_error finds, in an error message, the digits of a response=<Response
 * [...]> status and a response.text={...} body, each as an optional span of the text. Each Case
 * pairs a message with the substring each span should cut out, or nullopt where that part must not
 * be found. A second test checks is_decimal_digit at the edges of Unicode digit runs.
 */
#include "quillo/native/tarmo_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using quillo::native::is_decimal_digit;
using quillo::native::scan_tarmo_error;
using quillo::native::TextSpan;

namespace {

// Turns a span into the substring [begin, end) of text; a missing span stays missing, so EXPECT_EQ
// against a nullopt expectation checks that nothing was found. For EmptyBraces, a span of 14 to 16
// over "response.text={}" gives "{}".
std::optional<std::u32string> cut(const std::u32string& text, const std::optional<TextSpan>& span) {
  if (!span) return std::nullopt;
  return text.substr(span->begin, span->end - span->begin);
}

// name becomes the test's parameter name through the lambda below, so it must be unique and made
// only of letters, digits and underscores, as gtest requires.
struct Case {
  const char* name;
  std::u32string text;
  std::optional<std::u32string> digits;
  std::optional<std::u32string> body;
};

class ScanTarmoError : public ::testing::TestWithParam<Case> {};

TEST_P(ScanTarmoError, FindsTheFirstMatchOfEachPart) {
  const Case& c = GetParam();
  const auto parts = scan_tarmo_error(c.text);
  EXPECT_EQ(cut(c.text, parts.status_digits), c.digits);
  EXPECT_EQ(cut(c.text, parts.body), c.body);
}

// Together the cases fix these rules: a body ends at the first closing brace followed by a comma,
// the end of the text or a final line break, and never crosses a line break; a status needs at
// least one decimal digit, Unicode digits included, then "]>"; the first status is kept; matching
// is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanTarmoError,
    ::testing::Values(
        Case{"BodyAtEnd",
             U"422 Client Error: response=<Response [422]>, response.text={\"code\": \"X\"}",
             U"422", U"{\"code\": \"X\"}"},
        Case{"BodyBeforeComma", U"response=<Response [400]> response.text={\"a\": 1}, more", U"400",
             U"{\"a\": 1}"},
        // The shortest body that is followed by a comma: a nested object cuts it.
        Case{"NestedObjectCuts", U"response.text={\"a\": {\"b\": 1}, \"c\": 2}", std::nullopt,
             U"{\"a\": {\"b\": 1}"},
        Case{"ClosingBraceNotFollowedByCommaIsSkipped", U"response.text={a}b}", std::nullopt,
             U"{a}b}"},
        Case{"BeforeAFinalLineBreak", U"response.text={a}\n", std::nullopt, U"{a}"},
        Case{"NotBeforeAnInnerLineBreak", U"response.text={a}\nmore", std::nullopt, std::nullopt},
        Case{"BodyOverTwoLines", U"response.text={\"a\":\n 1}", std::nullopt, std::nullopt},
        Case{"CarriageReturnIsAnOrdinaryCharacter", U"response.text={a\r}", std::nullopt, U"{a\r}"},
        Case{"LaterLineWins", U"response.text={a\nresponse.text={b}", std::nullopt, U"{b}"},
        Case{"EmptyBraces", U"response.text={}", std::nullopt, U"{}"},
        Case{"NoBraceAfterPrefix", U"response.text=[1], response.text={2}", std::nullopt, U"{2}"},
        Case{"FirstStatusCounts", U"response=<Response [404]> response=<Response [500]>", U"404",
             std::nullopt},
        Case{"StatusNeedsDigits", U"response=<Response []> response=<Response [x1]>", std::nullopt,
             std::nullopt},
        Case{"StatusNeedsClosing", U"response=<Response [12] response=<Response [34]>", U"34",
             std::nullopt},
        Case{"UnicodeDigits", U"response=<Response [\u0664\u0662\u0662]>", U"\u0664\u0662\u0662",
             std::nullopt},
        Case{"OverlappingPrefixes", U"response=<Response response=<Response [7]>", U"7",
             std::nullopt},
        Case{"CaseMatters", U"Response=<response [422]> RESPONSE.TEXT={a}", std::nullopt,
             std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// '/' and ':' sit just below and just above '0'..'9', and pairs such as 0x1FBF9 and 0x1FBFA pin
// where a run ends.
TEST(IsDecimalDigit, FollowsUnicodeCategoryNd) {
  for (char32_t c = U'0'; c <= U'9'; ++c) EXPECT_TRUE(is_decimal_digit(c));
  EXPECT_TRUE(is_decimal_digit(0x0660));   // ARABIC-INDIC DIGIT ZERO
  EXPECT_TRUE(is_decimal_digit(0xFF19));   // FULLWIDTH DIGIT NINE
  EXPECT_TRUE(is_decimal_digit(0x1D7CE));  // MATHEMATICAL BOLD DIGIT ZERO (a run of 50)
  EXPECT_TRUE(is_decimal_digit(0x1D7FF));
  EXPECT_TRUE(is_decimal_digit(0x1FBF9));
  EXPECT_FALSE(is_decimal_digit(U'/'));
  EXPECT_FALSE(is_decimal_digit(U':'));
  EXPECT_FALSE(is_decimal_digit(0x00B2));  // SUPERSCRIPT TWO: a digit, but not decimal
  EXPECT_FALSE(is_decimal_digit(0x2160));  // ROMAN NUMERAL ONE
  EXPECT_FALSE(is_decimal_digit(0x066A));
  EXPECT_FALSE(is_decimal_digit(0x1FBFA));
  EXPECT_FALSE(is_decimal_digit(0x10FFFF));
}

}  // namespace
