#pragma once
// A strict JSON reader for uploaded documents. `validate` reads a whole document, accepting and
// refusing exactly what the host's json.loads(data.decode("utf-8")) accepts and refuses, and
// reporting a refusal with the host's own message. It keeps no tree: its memory is a stack of
// one byte per open array or object, bounded by the caller's depth limit. `read_object` is the
// same reading that also reports, as it goes, the members of a top-level object and a few named
// members of each of their values, so that a caller finds what it needs of a document in the one
// pass that checks it. The caller then reads the values it needs out of the validated text by
// their byte spans (`each_element`, `unescape`, `code_points` and `unescape_code_points`).
//
// Nothing here touches Python, so it runs on worker threads with the interpreter lock released.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::native::json {

// The kind of a JSON value, as Python's json module would type it.
enum class Kind : std::uint8_t { kObject, kArray, kString, kInteger, kFloat, kTrue, kFalse, kNull };

// The Python type name of a kind: "dict", "list", "str", "int", "float", "bool", "bool",
// "NoneType".
const char* python_type_name(Kind kind);

// A value of the document: its kind and the byte span [begin, end) of its text (a string's span
// includes its quotes).
struct Value {
  std::size_t begin = 0;
  std::size_t end = 0;
  Kind kind = Kind::kNull;
  bool operator==(const Value&) const = default;
};

struct Limits {
  // Arrays and objects nested deeper than this are refused (TooDeep); the top-level one is at
  // depth 1.
  std::size_t max_depth = 1000;
  // An integer with more digits is refused (IntegerTooLong); 0: no limit.
  std::size_t max_int_digits = 4300;
  // A comma before the end of an array or object is refused with its own message at the comma,
  // "Illegal trailing comma before end of array" (or "... object"), as Python's json words it
  // from 3.13 on; before, the text says what it expected after the comma.
  bool trailing_comma_message = false;
};

// The bytes are not valid UTF-8 (bytes.decode("utf-8") would raise): offset() is the byte offset
// of the first invalid sequence, from which the caller builds the host's own message.
class NotUtf8 : public std::runtime_error {
 public:
  explicit NotUtf8(std::size_t offset);
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

// Text json.loads refuses. what() is the host's JSONDecodeError text,
// "<msg>: line <L> column <C> (char <P>)", with P, L and C counted in code points of the decoded
// text; the parts are also given on their own (position() is P).
class DecodeError : public std::runtime_error {
 public:
  DecodeError(std::string message, std::size_t position, std::size_t line, std::size_t column);
  const std::string& message() const noexcept { return message_; }
  std::size_t position() const noexcept { return position_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::string message_;
  std::size_t position_;
  std::size_t line_;
  std::size_t column_;
};

// An array or object opened one level deeper than Limits::max_depth; kind() is the one opened.
// what() is the text of the RecursionError the host's decoder raises.
class TooDeep : public std::runtime_error {
 public:
  explicit TooDeep(Kind kind);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// An integer with more digits than Limits::max_int_digits; digits() is how many it has (its sign
// not counted). The first such integer of the document is the one reported.
class IntegerTooLong : public std::runtime_error {
 public:
  explicit IntegerTooLong(std::size_t digits);
  std::size_t digits() const noexcept { return digits_; }

 private:
  std::size_t digits_;
};

// Validates the whole document and returns its top-level value. Throws the errors above; when
// the text is not UTF-8, NotUtf8 whatever else is wrong with it.
Value validate(std::string_view text, const Limits& limits = {});

// One member of the top-level object, as `read_object` reports it.
struct ObjectMember {
  // The key, unescaped (valid during the call only).
  std::string_view key;
  Value value;
  // Where `value` is an object: for each of the names that `read_object` was given, in their
  // order, the value of the last member of that name (compared unescaped), or nothing where
  // there is none. Nothing for any other value.
  std::span<const std::optional<Value>> fields;
};

// Validates the whole document as `validate` does, with the same outcome, and where its value
// is an object, calls `member` for each of that object's members in order, duplicates included,
// once the member's value has been read. After the UTF-8 check of the whole text, each byte is
// read once; what is kept while reading is the stack of `validate`, one key and one value per
// name in `fields`. A document that is refused may have reported members before the refusal: the
// caller keeps nothing of them.
Value read_object(std::string_view text, const Limits& limits,
                  std::span<const std::string_view> fields,
                  const std::function<void(const ObjectMember&)>& member);

// The functions below read values of a text `validate` accepted, found by it or by one another.

// Calls f for each element of an array value, in order; for an object value, for each key (as a
// kString value spanning the key with its quotes), duplicates included.
void each_element(std::string_view text, const Value& container,
                  const std::function<void(const Value&)>& f);

// The content of a string value, unescaped, as UTF-8. A \uXXXX escape of a high surrogate
// immediately followed by one of a low surrogate gives the code point the pair encodes; any other
// surrogate escape stays a lone surrogate, written as its 3-byte form (so the host's str for the
// value is bytes.decode("utf-8", "surrogatepass") of the result).
std::string unescape(std::string_view text, const Value& string);

// A string value's content, unescaped, as code points (a lone surrogate is one, of its own
// value): how many there are and how wide the largest is, which a host's text object needs to
// know before `unescape_code_points` fills it. `max` is the largest code point of the width that
// the largest needs: 0x7F where all are ASCII, 0xFF where all are below U+0100, 0xFFFF where all
// are below U+10000, 0x10FFFF otherwise (0 where there is none).
struct CodePoints {
  std::size_t count = 0;
  std::uint32_t max = 0;
  bool operator==(const CodePoints&) const = default;
};
CodePoints code_points(std::string_view text, const Value& string);

// Writes the code points of a string value's content, unescaped, to `out`, one unit each, as
// many as it holds (code_points(text, string).count where its units are wide enough for the max).
void unescape_code_points(std::string_view text, const Value& string, std::span<std::uint8_t> out);
void unescape_code_points(std::string_view text, const Value& string, std::span<std::uint16_t> out);
void unescape_code_points(std::string_view text, const Value& string, std::span<std::uint32_t> out);

}  // namespace quillo::native::json
