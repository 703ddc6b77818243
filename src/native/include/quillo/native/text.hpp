#pragma once
// Small text rules shared by several modules.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::native {

// The URL-quoted form of a file name given as UTF-8 bytes: every byte other than the ASCII
// letters and digits and "_", ".", "-", "~" and "/" becomes "%" and two upper-case hexadecimal
// digits (a blank becomes "%20", "é" becomes "%C3%A9"). Download names use it.
std::string percent_encode(std::string_view utf8);

// The length of the valid UTF-8 sequence that starts at `at` of `s`, or 0 where none starts there.
// Strict, as Python's decoder: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence(std::string_view s, std::size_t at);

// The code point at `at` of `s` as Python's UTF-8 decoder with "surrogateescape" gives it (as
// os.fsdecode reads a file name), and `at` moved past it: a valid sequence gives its code point,
// a byte that starts none gives U+DC80..U+DCFF by itself.
char32_t next_fs_code_point(std::string_view s, std::size_t& at);

// Whether the file name `a` sorts before `b` as the Python host sorts decoded names: code point
// by code point, as next_fs_code_point reads them (so an undecodable byte, U+DC80..U+DCFF, comes
// before U+E000 although the byte is larger), a name before the longer names it begins.
bool fs_name_less(std::string_view a, std::string_view b);

// A coding declaration of a Python source: the encoding it names, and the byte offset at which
// the line that holds it begins (after a byte-order mark, on line 1; after line 1's end, on
// line 2).
struct CodingDeclaration {
  std::string name;
  std::size_t line_at = 0;
  bool operator==(const CodingDeclaration&) const = default;
};

// The coding declaration of a Python source (UTF-8 bytes), found where Python's own tokenizer
// looks for one: on line 1, or on line 2 where line 1 holds nothing but blanks or a comment; in a
// comment that is all its line holds (only blanks, tabs and form feeds before the "#"); "coding",
// ":" or "=", blanks or tabs, and the name, its ASCII letters and digits, "-", "_" and ".". A
// line ends at "\n", "\r\n" or "\r"; a UTF-8 byte-order mark at the start is passed over.
// Nothing where the source declares none.
std::optional<CodingDeclaration> coding_declaration(std::string_view source);

}  // namespace quillo::native
