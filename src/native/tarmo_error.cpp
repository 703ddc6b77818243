/*
 * Finds two spans in a UTF-32 text: the status digits in `response=<Response [...]>` and the
 * brace-enclosed text after `response.text=`. find_status accepts only runs of Unicode decimal
 * digits, which is_decimal_digit checks against the sorted range table. find_body follows a lazy
 * regex match up to a "}" that is followed by a comma or the end. scan_tarmo_error runs both
 * searches on their own, so either span may be missing.
 */
#include "quillo/native/tarmo_error.hpp"

#include <algorithm>

namespace quillo::native {
namespace {

// The Unicode decimal digits (category Nd) of Unicode 14.0, the database of Python 3.11, as
// inclusive ranges in ascending order.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range kDecimalDigits[] = {
    {0x30, 0x39},       {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},
    {0x966, 0x96F},     {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},
    {0xB66, 0xB6F},     {0xBE6, 0xBEF},     {0xC66, 0xC6F},     {0xCE6, 0xCEF},
    {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},
    {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},
    {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},
    {0x1A90, 0x1A99},   {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},
    {0x1C50, 0x1C59},   {0xA620, 0xA629},   {0xA8D0, 0xA8D9},   {0xA900, 0xA909},
    {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},   {0xABF0, 0xABF9},
    {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F},
    {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9},
    {0x11450, 0x11459}, {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9},
    {0x11730, 0x11739}, {0x118E0, 0x118E9}, {0x11950, 0x11959}, {0x11C50, 0x11C59},
    {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9},
    {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9},
    {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9}};

constexpr std::u32string_view kStatusPrefix = U"response=<Response [";
constexpr std::u32string_view kStatusSuffix = U"]>";
constexpr std::u32string_view kBodyPrefix = U"response.text={";

// Each occurrence of the prefix is tried in turn, and the span covers only the digits. For
// example, "response=<Response [404]>" gives {20, 23}, because the prefix is 20 code points long.
std::optional<TextSpan> find_status(std::u32string_view text) {
  for (std::size_t at = text.find(kStatusPrefix); at != std::u32string_view::npos;
       at = text.find(kStatusPrefix, at + 1)) {
    const std::size_t begin = at + kStatusPrefix.size();
    std::size_t end = begin;
    while (end < text.size() && is_decimal_digit(text[end])) ++end;
    // A digit is never "]", so giving digits back cannot help: the greedy run decides.
    if (end > begin && text.substr(end, kStatusSuffix.size()) == kStatusSuffix) {
      return TextSpan{begin, end};
    }
  }
  return std::nullopt;
}

// `(?:,|$)` at `pos`.
bool comma_or_end(std::u32string_view text, std::size_t pos) {
  // This is the regex `$` rule: the end of the text, or a single final "\n" just before it.
  if (pos == text.size()) return true;
  if (text[pos] == U',') return true;
  return pos + 1 == text.size() && text[pos] == U'\n';
}

std::optional<TextSpan> find_body(std::u32string_view text) {
  for (std::size_t at = text.find(kBodyPrefix); at != std::u32string_view::npos;
       at = text.find(kBodyPrefix, at + 1)) {
    // The span includes both braces, running from the "{" to one past the closing "}".
    const std::size_t open = at + kBodyPrefix.size() - 1;  // the "{"
    // `.*?}` grows one code point at a time; a "\n" stops it, since `.` does not take one.
    for (std::size_t pos = open + 1; pos < text.size(); ++pos) {
      // In "response.text={a}b},x" the first "}" is followed by "b", so the search goes on to the
      // second "}", which a comma follows.
      if (text[pos] == U'}' && comma_or_end(text, pos + 1)) return TextSpan{open, pos + 1};
      if (text[pos] == U'\n') break;
    }
  }
  return std::nullopt;
}

}  // namespace

// Values below 0x80 skip the table search.
bool is_decimal_digit(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  const Range* end = std::end(kDecimalDigits);
  // upper_bound finds the first range that starts after c, so only the range before it can hold c.
  // For example, 0x665 lands in {0x660, 0x669} and is a digit, while 0x66A is not.
  const Range* it = std::upper_bound(std::begin(kDecimalDigits), end, c,
                                     [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(kDecimalDigits)) return false;
  --it;
  return c <= it->last;
}

TarmoErrorParts scan_tarmo_error(std::u32string_view text) {
  return TarmoErrorParts{find_status(text), find_body(text)};
}

}  // namespace quillo::native
