#include "quillo/native/json_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json = quillo::native::json;
using json::Kind;
using json::Value;
using namespace std::string_view_literals;

namespace {

// The text of a value of `text`.
std::string_view span(std::string_view text, const Value& value) {
  return text.substr(value.begin, value.end - value.begin);
}

// What `read` makes of a text: "accepted", the what() of a DecodeError, or a note of another
// error.
template <typename Read>
std::string outcome_of(Read read) {
  try {
    read();
    return "accepted";
  } catch (const json::DecodeError& error) {
    return error.what();
  } catch (const json::TooDeep& error) {
    return std::string("too deep: ") + json::python_type_name(error.kind()) + ": " + error.what();
  } catch (const json::IntegerTooLong& error) {
    return "integer of " + std::to_string(error.digits()) + " digits";
  } catch (const json::NotUtf8& error) {
    return "not UTF-8 at " + std::to_string(error.offset());
  }
}

// What validate makes of `text`, which read_object must make of it too (a text that says both
// where they differ).
std::string outcome(std::string_view text, const json::Limits& limits = {}) {
  constexpr std::string_view kFields[] = {"a", "b"};
  const std::string validated = outcome_of([&] { json::validate(text, limits); });
  const std::string outlined = outcome_of(
      [&] { json::read_object(text, limits, kFields, [](const json::ObjectMember&) {}); });
  return validated == outlined ? validated
                               : "validate: " + validated + "; read_object: " + outlined;
}

TEST(JsonReader, AcceptsDocumentsWithTheirTopLevelKindAndSpan) {
  const struct {
    std::string_view text;
    Kind kind;
    std::string_view value;
  } cases[] = {
      {"null", Kind::kNull, "null"},
      {" true\n", Kind::kTrue, "true"},
      {"\t\r\nfalse", Kind::kFalse, "false"},
      {"0", Kind::kInteger, "0"},
      {"-0", Kind::kInteger, "-0"},
      {"123 ", Kind::kInteger, "123"},
      {"-1.5", Kind::kFloat, "-1.5"},
      {"1E-3", Kind::kFloat, "1E-3"},
      {"2e+10", Kind::kFloat, "2e+10"},
      {"1e999", Kind::kFloat, "1e999"},
      {"NaN", Kind::kFloat, "NaN"},
      {"Infinity", Kind::kFloat, "Infinity"},
      {"-Infinity", Kind::kFloat, "-Infinity"},
      {"\"\"", Kind::kString, "\"\""},
      {" \"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\" ", Kind::kString,
       "\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\""},
      {"\"é€𝄞\x7f\"", Kind::kString, "\"é€𝄞\x7f\""},
      // A lone surrogate escape is kept, whatever follows it.
      {"\"\\ud800\"", Kind::kString, "\"\\ud800\""},
      {"\"\\ud800\\n\"", Kind::kString, "\"\\ud800\\n\""},
      {"\"\\ud800\\u0041\"", Kind::kString, "\"\\ud800\\u0041\""},
      {"\"\\udc00\\ud800\"", Kind::kString, "\"\\udc00\\ud800\""},
      {"[]", Kind::kArray, "[]"},
      {" [ 1 , [ ] , { } ] ", Kind::kArray, "[ 1 , [ ] , { } ]"},
      {"{}", Kind::kObject, "{}"},
      {"{\"a\" : {\"b\": [null, \"}\"]}, \"a\": 2}\n", Kind::kObject,
       "{\"a\" : {\"b\": [null, \"}\"]}, \"a\": 2}"},
  };
  for (const auto& c : cases) {
    const Value value = json::validate(c.text);
    EXPECT_EQ(value.kind, c.kind) << c.text;
    EXPECT_EQ(span(c.text, value), c.value) << c.text;
  }
}

// Each message is what Python 3.11's json.loads gives for the same text.
TEST(JsonReader, RefusesWithPythonsMessage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {""sv, "Expecting value: line 1 column 1 (char 0)"},
      {" \n\t\r"sv, "Expecting value: line 2 column 3 (char 4)"},
      {"\357\273\2771"sv,
       "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"\xEF\xBB\xBF[]"sv,
       "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {" \357\273\2771"sv, "Expecting value: line 1 column 2 (char 1)"},
      // Values.
      {"nul"sv, "Expecting value: line 1 column 1 (char 0)"},
      {"tru"sv, "Expecting value: line 1 column 1 (char 0)"},
      {"False"sv, "Expecting value: line 1 column 1 (char 0)"},
      {"-"sv, "Expecting value: line 1 column 1 (char 0)"},
      {"-Inf"sv, "Expecting value: line 1 column 1 (char 0)"},
      {"-NaN"sv, "Expecting value: line 1 column 1 (char 0)"},
      {"+1"sv, "Expecting value: line 1 column 1 (char 0)"},
      {".5"sv, "Expecting value: line 1 column 1 (char 0)"},
      {"\177"sv, "Expecting value: line 1 column 1 (char 0)"},
      {"[\014]"sv, "Expecting value: line 1 column 2 (char 1)"},
      // A number ends before a "." or an "e" that no digit follows.
      {"01"sv, "Extra data: line 1 column 2 (char 1)"},
      {"-01"sv, "Extra data: line 1 column 3 (char 2)"},
      {"1."sv, "Extra data: line 1 column 2 (char 1)"},
      {"1.e5"sv, "Extra data: line 1 column 2 (char 1)"},
      {"1e"sv, "Extra data: line 1 column 2 (char 1)"},
      {"1e+"sv, "Extra data: line 1 column 2 (char 1)"},
      {"[1.]"sv, "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"[1e-]"sv, "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"1 2"sv, "Extra data: line 1 column 3 (char 2)"},
      {"[1] x"sv, "Extra data: line 1 column 5 (char 4)"},
      {"[NaN"sv, "Expecting ',' delimiter: line 1 column 5 (char 4)"},
      {"[-Infinity x]"sv, "Expecting ',' delimiter: line 1 column 12 (char 11)"},
      // Arrays.
      {"["sv, "Expecting value: line 1 column 2 (char 1)"},
      {"[ "sv, "Expecting value: line 1 column 3 (char 2)"},
      {"[1"sv, "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"[1 2]"sv, "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"[1,]"sv, "Expecting value: line 1 column 4 (char 3)"},
      {"[,1]"sv, "Expecting value: line 1 column 2 (char 1)"},
      {"[1,,2]"sv, "Expecting value: line 1 column 4 (char 3)"},
      // Objects.
      {"{"sv, "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{,}"sv, "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{1:2}"sv, "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"{\"a\""sv, "Expecting ':' delimiter: line 1 column 5 (char 4)"},
      {"{\"a\" 1}"sv, "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{\"a\":}"sv, "Expecting value: line 1 column 6 (char 5)"},
      {"{\"a\":1"sv, "Expecting ',' delimiter: line 1 column 7 (char 6)"},
      {"{\"a\":1,}"sv,
       "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"{\"a\":1, }"sv,
       "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {"{\"a\":1 \"b\":2}"sv, "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"{\"a\" :1]"sv, "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      // Strings.
      {"\"abc"sv, "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"\\"sv, "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"\\\""sv, "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"\\n"sv, "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\001\""sv, "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\t\""sv, "Invalid control character at: line 1 column 2 (char 1)"},
      {"\"\037"sv, "Invalid control character at: line 1 column 2 (char 1)"},
      {"\"é\000\""sv, "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\\x\""sv, "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\ \""sv, "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\U0041\""sv, "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\u12\""sv, "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\u12G4\""sv, "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\u\""sv, "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      // A \u escape whose digits end the text is an invalid escape, not an unterminated string;
      // one character more and it is the string that is unterminated.
      {"\"\\u0041"sv, "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\ud800"sv, "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\u0041x"sv, "Unterminated string starting at: line 1 column 1 (char 0)"},
      // After a high surrogate escape, a \u escape is read as its pair: a bad one is refused at
      // its "u", also where it ends the text.
      {"\"\\ud800\\u12\""sv, "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"\\ud800\\uZZZZ\""sv, "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"\\ud800\\u\""sv, "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"\\ud800\\udc00"sv, "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"\\ud800\\udc0"sv, "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"\\ud800\\"sv, "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"[\"\\ud800\\udc00]"sv, "Unterminated string starting at: line 1 column 2 (char 1)"},
      // Positions count code points, lines and columns follow "\n" only.
      {"\n\n  x"sv, "Expecting value: line 3 column 3 (char 4)"},
      {"\r\nx"sv, "Expecting value: line 2 column 1 (char 2)"},
      {"[\"é€𝄞\", x]"sv, "Expecting value: line 1 column 9 (char 8)"},
      {"{\"é\":\n  [1,\n   \"𝄞\" 2]}"sv, "Expecting ',' delimiter: line 3 column 8 (char 19)"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(outcome(text), message) << text;
  }
}

// Python 3.13 refuses a comma before the end of an array or object with its own message, at the
// comma; before that, with what it expected after the comma (the table above).
TEST(JsonReader, NamesATrailingCommaWhereAskedTo) {
  json::Limits limits;
  limits.trailing_comma_message = true;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[1,]"sv, "Illegal trailing comma before end of array: line 1 column 3 (char 2)"},
      {"[1, ]"sv, "Illegal trailing comma before end of array: line 1 column 3 (char 2)"},
      {"{\"a\": 1,}"sv, "Illegal trailing comma before end of object: line 1 column 8 (char 7)"},
      {"{\"a\": 1 , }"sv, "Illegal trailing comma before end of object: line 1 column 9 (char 8)"},
      {"[1,,]"sv, "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\":1,,}"sv,
       "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"[,]"sv, "Expecting value: line 1 column 2 (char 1)"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(outcome(text, limits), message) << text;
}

TEST(JsonReader, DecodeErrorGivesItsParts) {
  try {
    json::validate("[1,\n é]");
    FAIL() << "accepted";
  } catch (const json::DecodeError& error) {
    EXPECT_EQ(error.message(), "Expecting value");
    EXPECT_EQ(error.position(), 5u);
    EXPECT_EQ(error.line(), 2u);
    EXPECT_EQ(error.column(), 2u);
  }
}

// The offset is that of the first sequence Python's strict decoder refuses, which it reports
// before anything else that is wrong with the text.
TEST(JsonReader, RefusesTextThatIsNotUtf8) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"\x80"sv, 0},
      {"\"ab\xC3\""sv, 3},            // truncated sequence
      {"\"\xC0\x80\""sv, 1},          // overlong
      {"\"\xE0\x80\x80\""sv, 1},      // overlong
      {"[\"\xED\xA0\x80\"]"sv, 2},    // an encoded surrogate
      {"\"\xF4\x90\x80\x80\""sv, 1},  // above U+10FFFF
      {"\"é\xF0\x9F\x98"sv, 3},       // truncated at the end
      {"x \"\xFF\""sv, 3},            // not JSON either
      {"\"\xEF\xBB\xBF\xE2\x82\""sv, 4},
  };
  for (const auto& [text, offset] : cases) {
    EXPECT_EQ(outcome(text), "not UTF-8 at " + std::to_string(offset)) << text;
  }
}

TEST(JsonReader, RefusesIntegersLongerThanTheLimit) {
  const std::string digits(4301, '7');
  const std::string limit(4300, '7');
  const std::pair<std::string, std::string> cases[] = {
      {digits, "integer of 4301 digits"},
      {"-" + digits, "integer of 4301 digits"},  // the sign is not a digit
      {"-" + limit, "accepted"},
      {"[1, " + digits + "e, x]", "integer of 4301 digits"},            // an integer after all
      {"[" + digits + ", " + digits + "0]", "integer of 4301 digits"},  // the first one
      {digits + ".5", "accepted"},                                      // floats have no limit
      {digits + "e5", "accepted"},
      // Refused where it is read: an error before it comes first.
      {"[x, " + digits + "]", "Expecting value: line 1 column 2 (char 1)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected);
  EXPECT_EQ(outcome(digits, {.max_int_digits = 0}), "accepted");
  EXPECT_EQ(outcome("[1, 12]", {.max_int_digits = 1}), "integer of 2 digits");
}

TEST(JsonReader, RefusesNestingDeeperThanTheLimit) {
  const std::string array_too_deep =
      "too deep: list: maximum recursion depth exceeded while decoding a JSON array from a "
      "unicode string";
  const std::string object_too_deep =
      "too deep: dict: maximum recursion depth exceeded while decoding a JSON object from a "
      "unicode string";
  const std::pair<std::string_view, std::string> cases[] = {
      {"[[{\"a\": 1}], [{}]]", "accepted"},
      {"[[[[]]]]", array_too_deep},
      {"[{\"a\": [{}]}]", object_too_deep},
      // Refused when opened, before anything wrong inside it is read...
      {"[[[[x", array_too_deep},
      // ...but after anything wrong before it.
      {"[[x[[]]]]", "Expecting value: line 1 column 3 (char 2)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text, {.max_depth = 3}), expected);
  EXPECT_EQ(outcome("{}", {.max_depth = 0}), object_too_deep);
  EXPECT_EQ(outcome("1", {.max_depth = 0}), "accepted");

  // No recursion: a hundred thousand levels are refused, not a crash, or read where allowed.
  const std::string deep(100000, '[');
  EXPECT_EQ(outcome(deep), array_too_deep);
  EXPECT_EQ(outcome(deep + std::string(100000, ']'), {.max_depth = 100000}), "accepted");
}

// An upload of the largest size, all tiny arrays, read to its end.
TEST(JsonReader, ReadsALargeDocument) {
  std::string text = "{\"x\": [";
  text.reserve(64u << 20);
  while (text.size() < (64u << 20) - 8) text += "[],";
  text += "[]]}";
  EXPECT_EQ(json::validate(text), (Value{0, text.size(), Kind::kObject}));
  std::vector<std::pair<std::string, Value>> reported;
  constexpr std::string_view kFields[] = {"x"};
  const Value value = json::read_object(text, {}, kFields, [&](const json::ObjectMember& member) {
    reported.emplace_back(member.key, member.value);
  });
  EXPECT_EQ(value, (Value{0, text.size(), Kind::kObject}));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, "x");
  EXPECT_EQ(reported[0].second, (Value{6, text.size() - 1, Kind::kArray}));
}

// Each member of the top-level object as read_object reports it: "key=value" and, for each name
// asked for, "|" and the value found under it or "-".
std::vector<std::string> outline(std::string_view text,
                                 std::span<const std::string_view> fields = {}) {
  std::vector<std::string> out;
  json::read_object(text, {}, fields, [&](const json::ObjectMember& member) {
    EXPECT_EQ(member.value.kind, json::validate(span(text, member.value)).kind) << text;
    EXPECT_EQ(member.fields.size(), fields.size());
    std::string line = std::string(member.key) + "=" + std::string(span(text, member.value));
    for (const auto& found : member.fields) {
      line += "|" + (found ? std::string(span(text, *found)) : "-");
      if (found) EXPECT_EQ(found->kind, json::validate(span(text, *found)).kind) << text;
    }
    out.push_back(std::move(line));
  });
  return out;
}

TEST(JsonReader, ReadObjectReportsEachMemberWithItsKeyUnescaped) {
  using Lines = std::vector<std::string>;
  const std::pair<std::string_view, Lines> cases[] = {
      {"{}", {}},
      {" { } ", {}},
      // Duplicates are reported each time, in order.
      {R"({"b": 1, "a": {"b": "nested"}, "\u0062": [2, {"a": 0}], "c" : "x", "a":null})",
       {"b=1", R"(a={"b": "nested"})", R"(b=[2, {"a": 0}])", R"(c="x")", "a=null"}},
      {R"({"\u00e9\n": true, "\ud83d\ude00": 3, "\ud800": 4, "\"q\"": 5, "": -1.5e3})",
       {"é\n=true", "😀=3", "\xED\xA0\x80=4", "\"q\"=5", "=-1.5e3"}},
      {R"({"n": NaN, "i": -Infinity, "z": -0, "f": false, "s": "\"}"})",
       {"n=NaN", "i=-Infinity", "z=-0", "f=false", R"(s="\"}")"}},
      // Nothing for a document of another kind, objects in it included.
      {R"([{"a": 1}])", {}},
      {R"("{\"a\": 1}")", {}},
      {"7", {}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(outline(text), lines) << text;
}

TEST(JsonReader, ReadObjectFindsTheLastNamedMemberOfEachValue) {
  constexpr std::string_view kFields[] = {"p", "c\"d"};
  using Lines = std::vector<std::string>;
  const std::pair<std::string_view, Lines> cases[] = {
      {R"({"e": {"p": [1], "c\"d": "x"}})", {R"(e={"p": [1], "c\"d": "x"}|[1]|"x")"}},
      // The last of each name, compared unescaped; others and members deeper down do not count.
      {R"({"e": {"p": 1, "\u0070": {"p": 2}, "c\u0022d": 3, "q": {"c\"d": 4}, "P": 5}})",
       {R"(e={"p": 1, "\u0070": {"p": 2}, "c\u0022d": 3, "q": {"c\"d": 4}, "P": 5}|{"p": 2}|3)"}},
      // Each member's value on its own: nothing carries over to the next one, not even to a
      // repeat of the same key.
      {R"({"e": {"p": 1}, "e": {"c\"d": 2}, "f": {}})",
       {R"(e={"p": 1}|1|-)", R"(e={"c\"d": 2}|-|2)", "f={}|-|-"}},
      // Only an object's members: not those of objects in an array, nor anything of a scalar.
      {R"({"e": [{"p": 1}], "f": "p", "g": {"x": [{"p": 1}]}})",
       {R"(e=[{"p": 1}]|-|-)", R"(f="p"|-|-)", R"(g={"x": [{"p": 1}]}|-|-)"}},
      {R"({"e": {"p": null, "c\"d": 1e5}})", {R"(e={"p": null, "c\"d": 1e5}|null|1e5)"}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(outline(text, kFields), lines) << text;
}

TEST(JsonReader, EachElementGivesWholeValuesOrKeys) {
  const auto elements = [](std::string_view text) {
    std::vector<std::pair<std::string_view, Kind>> out;
    json::each_element(text, json::validate(text), [&](const Value& value) {
      out.emplace_back(span(text, value), value.kind);
    });
    return out;
  };
  using Elements = std::vector<std::pair<std::string_view, Kind>>;
  EXPECT_EQ(elements("[]"), Elements{});
  EXPECT_EQ(elements(" [ ] "), Elements{});
  EXPECT_EQ(elements("{}"), Elements{});
  EXPECT_EQ(elements("[1, -2.5e3 ,\"a]\\\"\",[[], {\"k\": [1]}],{}, true,false,null,NaN,"
                     "-Infinity, Infinity,\n-0]"),
            (Elements{{"1", Kind::kInteger},
                      {"-2.5e3", Kind::kFloat},
                      {"\"a]\\\"\"", Kind::kString},
                      {"[[], {\"k\": [1]}]", Kind::kArray},
                      {"{}", Kind::kObject},
                      {"true", Kind::kTrue},
                      {"false", Kind::kFalse},
                      {"null", Kind::kNull},
                      {"NaN", Kind::kFloat},
                      {"-Infinity", Kind::kFloat},
                      {"Infinity", Kind::kFloat},
                      {"-0", Kind::kInteger}}));
  EXPECT_EQ(
      elements(R"({"a": [1, {"z": 0}], "b\"": {}, "a": 2})"),
      (Elements{{"\"a\"", Kind::kString}, {"\"b\\\"\"", Kind::kString}, {"\"a\"", Kind::kString}}));
  // Scalars have no elements.
  EXPECT_EQ(elements("\"[1]\""), Elements{});
}

// The code points of UTF-8 text in which a lone surrogate is its 3-byte form.
std::u32string decode(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = c << 6 | (utf8[i + k] & 0x3F);
    out += c;
    i += length;
  }
  return out;
}

// Checks that the code point forms of a string value agree with its UTF-8 content: the count,
// the width, and what is written in units of every width that holds it.
void expect_code_points(std::string_view text, const Value& string, std::string_view content) {
  const std::u32string expected = decode(content);
  char32_t largest = 0;
  for (const char32_t c : expected) largest = std::max(largest, c);
  const std::uint32_t width = expected.empty()    ? 0
                              : largest < 0x80    ? 0x7F
                              : largest < 0x100   ? 0xFF
                              : largest < 0x10000 ? 0xFFFF
                                                  : 0x10FFFF;
  EXPECT_EQ(json::code_points(text, string), (json::CodePoints{expected.size(), width})) << text;
  const auto written = [&](auto unit) {
    std::vector<decltype(unit)> units(expected.size());
    json::unescape_code_points(text, string, std::span(units));
    return std::u32string(units.begin(), units.end());
  };
  EXPECT_EQ(written(std::uint32_t{}), expected) << text;
  if (width <= 0xFFFF) EXPECT_EQ(written(std::uint16_t{}), expected) << text;
  if (width <= 0xFF) EXPECT_EQ(written(std::uint8_t{}), expected) << text;
}

TEST(JsonReader, UnescapesStrings) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("")", ""},
      {R"("plain é€𝄞")", "plain é€𝄞"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("a\u0041\u00e9\u20AC\u0000b")", "aAé€\0b"sv},
      {R"("\u00ff")", "\u00ff"},
      {R"("\u0100Ā")", "\u0100\u0100"},
      {R"("ÿ")", "ÿ"},
      {R"("Ā")", "Ā"},
      // A pair joins into one code point, in either case of hex digits.
      {R"("\ud83d\ude00\uD834\uDD1E")", "😀𝄞"},
      // Lone surrogates keep their 3-byte form.
      {R"("\ud800")", "\xED\xA0\x80"},
      {R"("\udc00x")", "\xED\xB0\x80x"},
      {R"("\ud800\n")", "\xED\xA0\x80\n"},
      {R"("\ud800\u0041")", "\355\240\200A"},
      {R"("\ud800\ud800\udc00")", "\xED\xA0\x80\xF0\x90\x80\x80"},
      {R"("\udc00\ud800")", "\xED\xB0\x80\xED\xA0\x80"},
      // An escaped backslash escapes nothing after it.
      {R"("\\u0041\\\"\\\\")", R"(\u0041\"\\)"},
  };
  for (const auto& [text, content] : cases) {
    const Value value = json::validate(text);
    EXPECT_EQ(json::unescape(text, value), content) << text;
    expect_code_points(text, value, content);
  }
}

// Strings are read a block of bytes at a time: each escape, each run of backslashes and each
// character of several bytes is read alike wherever it falls, across the end of a block too,
// and a refusal names the same place.
TEST(JsonReader, ReadsStringsWhateverTheirPlaceInABlock) {
  const std::pair<std::string_view, std::string_view> pieces[] = {
      {R"(\n)", "\n"},
      {R"(\")", "\""},
      {R"(\\)", "\\"},
      {R"(\\\")", "\\\""},
      {R"(\\\\)", "\\\\"},
      {R"(\\\\\")", "\\\\\""},
      {R"(\\u0041)", "\\u0041"},
      {R"(\u00e9)", "é"},
      {R"(\ud83d\ude00)", "😀"},
      {R"(\ud800)", "\xED\xA0\x80"},
      {"é", "é"},
      {"€", "€"},
      {"😀", "😀"},
  };
  for (std::size_t before = 0; before < 140; ++before) {
    // The first piece moves on from the start; the second one takes every place before the
    // end too, in strings of every length.
    const std::string lead(before, 'a');
    const std::string gap(70, 'b');
    const std::string after(before * 7 % 139, 'd');
    for (const auto& [piece, content] : pieces) {
      const std::string text =
          "\"" + lead + std::string(piece) + gap + std::string(piece) + after + "\"";
      SCOPED_TRACE(text);
      const Value value = json::validate(text);
      ASSERT_EQ(value, (Value{0, text.size(), Kind::kString}));
      const std::string expected = lead + std::string(content) + gap + std::string(content) + after;
      EXPECT_EQ(json::unescape(text, value), expected);
      expect_code_points(text, value, expected);
    }
    const auto at = [&](std::string_view message, std::size_t position) {
      return std::string(message) + ": line 1 column " + std::to_string(position + 1) + " (char " +
             std::to_string(position) + ")";
    };
    const std::string tail = "\\n" + std::string(80, 'c') + "\"";
    EXPECT_EQ(outcome("\"" + lead + "\x01" + tail), at("Invalid control character at", before + 1));
    EXPECT_EQ(outcome("\"" + lead + "\\x" + tail), at("Invalid \\escape", before + 1));
    EXPECT_EQ(outcome("\"" + lead + "\\\\\\x" + tail), at("Invalid \\escape", before + 3));
    EXPECT_EQ(outcome("\"" + lead + "\\u12G4" + tail), at("Invalid \\uXXXX escape", before + 2));
    EXPECT_EQ(outcome("\"" + lead + "\\\"" + std::string(80, 'c')),
              at("Unterminated string starting at", 0));
  }
}

TEST(JsonReader, NamesKindsAsPython) {
  const std::pair<Kind, std::string_view> cases[] = {
      {Kind::kObject, "dict"}, {Kind::kArray, "list"},   {Kind::kString, "str"},
      {Kind::kInteger, "int"}, {Kind::kFloat, "float"},  {Kind::kTrue, "bool"},
      {Kind::kFalse, "bool"},  {Kind::kNull, "NoneType"}};
  for (const auto& [kind, name] : cases) EXPECT_EQ(json::python_type_name(kind), name);
}

}  // namespace
