#pragma once
// Finds the two parts of a platform client error text: the HTTP status of the platform's reply
// ("response=<Response [422]>") and its one-line JSON body ("response.text={...}" followed by a
// comma or the end of the text).
//
// The searches behave exactly like Python's `re.search` with the patterns
//   response=<Response \[(\d+)\]>
//   response\.text=({.*?})(?:,|$)
// and no flags, over the text's code points: `\d` is any Unicode decimal digit, `.` any code
// point but "\n", `*?` lazy, `$` the end of the text or just before a "\n" that ends it. The
// first match of each counts.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillo::native {

// A run of the searched text: code points [begin, end).
struct TextSpan {
  std::size_t begin;
  std::size_t end;
};

struct TarmoErrorParts {
  std::optional<TextSpan> status_digits;  // group 1 of the status pattern: the digits
  std::optional<TextSpan> body;           // group 1 of the body pattern: "{" ... "}"
};

TarmoErrorParts scan_tarmo_error(std::u32string_view text);

// True for the code points that Python's `re` takes as `\d` in a str pattern (Unicode general
// category Nd, as of the Unicode version of the host's Python 3.11).
bool is_decimal_digit(char32_t c);

}  // namespace quillo::native
