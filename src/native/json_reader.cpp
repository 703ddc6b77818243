#include "quillo/native/json_reader.hpp"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "quillo/native/text.hpp"

namespace quillo::native::json {
namespace {

bool is_space(char c) {
  constexpr std::uint64_t kSpaces =
      (1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\r');
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && ((kSpaces >> byte) & 1) != 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_spaces(std::string_view s, std::size_t p) {
  // Most values follow their delimiter directly: settle that case with one comparison.
  if (p < s.size() && static_cast<unsigned char>(s[p]) > ' ') return p;
  while (p < s.size() && is_space(s[p])) ++p;
  return p;
}

// The value of the four hexadecimal digits at `p` (either case), or -1 where one is not a digit.
int hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool is_high_surrogate(int c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(int c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Eight bytes at a time: a word whose bytes' high bits flag the bytes of `word` that are a quote
// or a backslash, and, with `controls`, below 0x20. The flag of the lowest such byte is exact
// (a borrow only corrupts the flags of the bytes above it), which is all the scans below use.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

std::uint64_t zero_bytes(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }

template <bool controls>
std::uint64_t special_bytes(std::uint64_t word) {
  std::uint64_t found = zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\'));
  if constexpr (controls) found |= (word - kOnes * 0x20) & ~word & kHighs;
  return found;
}

// The first index from `p` on of a quote, a backslash or (with `controls`) a byte below 0x20 in
// `s`, or s.size() where there is none.
template <bool controls>
std::size_t find_special(std::string_view s, std::size_t p) {
  const std::size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    while (p + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + p, 8);
      const std::uint64_t found = special_bytes<controls>(word);
      if (found != 0) return p + std::countr_zero(found) / 8;
      p += 8;
    }
  }
  for (; p < n; ++p) {
    const char c = s[p];
    if (c == '"' || c == '\\' || (controls && static_cast<unsigned char>(c) < 0x20)) return p;
  }
  return n;
}

// The first index from `p` on of a quote or a bracket or brace, or s.size() where there is none.
// Clearing bit 0x20 of a byte turns "{" into "[" and "}" into "]", and no other byte into either.
std::size_t find_structural(std::string_view s, std::size_t p) {
  const std::size_t n = s.size();
  if constexpr (std::endian::native == std::endian::little) {
    while (p + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + p, 8);
      const std::uint64_t folded = word & ~(kOnes * 0x20);
      const std::uint64_t found = zero_bytes(word ^ (kOnes * '"')) |
                                  zero_bytes(folded ^ (kOnes * '[')) |
                                  zero_bytes(folded ^ (kOnes * ']'));
      if (found != 0) return p + std::countr_zero(found) / 8;
      p += 8;
    }
  }
  for (; p < n; ++p) {
    const char c = s[p];
    if (c == '"' || c == '[' || c == ']' || c == '{' || c == '}') return p;
  }
  return n;
}

// The offset of the first byte sequence Python's strict UTF-8 decoder refuses.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t p = 0;
  while (p < s.size()) {
    const std::size_t length = utf8_sequence(s, p);
    if (length == 0) return p;
    p += length;
  }
  return s.size();
}

// The refusal of the text `s` with `message` at byte offset `at`, its position counted as Python
// counts it in the decoded text: in code points, a line being what follows a "\n".
[[noreturn]] void refuse(std::string_view s, const char* message, std::size_t at) {
  const auto starts_code_point = [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  };
  std::size_t position = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;  // code point index just after the last "\n" before `at`
  for (std::size_t i = 0; i < at; ++i) {
    if (!starts_code_point(s[i])) continue;
    ++position;
    if (s[i] == '\n') {
      ++line;
      line_start = position;
    }
  }
  throw DecodeError(message, position, line, position - line_start + 1);
}

Value value_at(std::string_view s, std::size_t p);

// One pass over a document with a stack of the kinds of its open containers, one byte each.
class Validator {
 public:
  Validator(std::string_view text, const Limits& limits) : s_(text), limits_(limits) {}

  Value run() {
    const std::size_t n = s_.size();
    const std::size_t max_depth = limits_.max_depth;
    std::size_t p = skip_spaces(s_, 0);
    const std::size_t begin = p;
    for (;;) {
      // A value is expected at p (spaces skipped).
      if (p >= n) refuse(s_, "Expecting value", p);
      switch (s_[p]) {
        case '[':
          if (open_.size() >= max_depth) throw TooDeep(Kind::kArray);
          p = skip_spaces(s_, p + 1);
          if (p < n && s_[p] == ']') {  // empty: never pushed
            ++p;
            break;
          }
          open_.push_back(Kind::kArray);
          continue;
        case '{':
          if (open_.size() >= max_depth) throw TooDeep(Kind::kObject);
          p = skip_spaces(s_, p + 1);
          if (p < n && s_[p] == '}') {
            ++p;
            break;
          }
          open_.push_back(Kind::kObject);
          p = key(p);
          continue;
        case '"':
          p = string(p);
          break;
        case 'n':
          p = literal(p, "null");
          break;
        case 't':
          p = literal(p, "true");
          break;
        case 'f':
          p = literal(p, "false");
          break;
        case 'N':
          p = literal(p, "NaN");
          break;
        case 'I':
          p = literal(p, "Infinity");
          break;
        case '-':
          p = s_.substr(p + 1, 8) == "Infinity" ? p + 9 : number(p);
          break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          p = number(p);
          break;
        default:
          refuse(s_, "Expecting value", p);
      }
      // A value ends at p: close the containers it completes, up to the next value expected.
      for (;;) {
        if (open_.empty()) return top(begin, p);
        p = skip_spaces(s_, p);
        const Kind container = open_.back();
        if (p < n && s_[p] == (container == Kind::kArray ? ']' : '}')) {
          ++p;
          open_.pop_back();
          continue;
        }
        if (p >= n || s_[p] != ',') refuse(s_, "Expecting ',' delimiter", p);
        const std::size_t comma = p;
        p = skip_spaces(s_, p + 1);
        if (limits_.trailing_comma_message && p < n &&
            s_[p] == (container == Kind::kArray ? ']' : '}')) {
          refuse(s_,
                 container == Kind::kArray ? "Illegal trailing comma before end of array"
                                           : "Illegal trailing comma before end of object",
                 comma);
        }
        if (container == Kind::kObject) p = key(p);
        break;
      }
    }
  }

 private:
  // The document's value, [begin, end), once only spaces may follow it. Its kind is read again
  // from its text, which the loop above need not keep track of for the values within.
  Value top(std::size_t begin, std::size_t end) const {
    const std::size_t p = skip_spaces(s_, end);
    if (p != s_.size()) refuse(s_, "Extra data", p);
    Kind kind = s_[begin] == '[' ? Kind::kArray : Kind::kObject;
    if (s_[begin] != '[' && s_[begin] != '{') kind = value_at(s_, begin).kind;
    return {begin, end, kind};
  }

  // A member's key and its colon at p; returns where its value is expected (spaces skipped).
  std::size_t key(std::size_t p) const {
    if (p >= s_.size() || s_[p] != '"') {
      refuse(s_, "Expecting property name enclosed in double quotes", p);
    }
    p = skip_spaces(s_, string(p));
    if (p >= s_.size() || s_[p] != ':') refuse(s_, "Expecting ':' delimiter", p);
    return skip_spaces(s_, p + 1);
  }

  // The word at p; returns the index after it.
  std::size_t literal(std::size_t p, std::string_view word) const {
    if (s_.substr(p, word.size()) != word) refuse(s_, "Expecting value", p);
    return p + word.size();
  }

  // The string whose opening quote is at `quote`; returns the index after its closing quote.
  std::size_t string(std::size_t quote) const {
    const std::size_t n = s_.size();
    std::size_t p = quote + 1;
    for (;;) {
      p = find_special<true>(s_, p);
      if (p >= n) refuse(s_, "Unterminated string starting at", quote);
      if (s_[p] == '"') return p + 1;
      if (s_[p] != '\\') refuse(s_, "Invalid control character at", p);
      p = escape(quote, p);
    }
  }

  // The escape whose backslash is at p, in the string opened at `quote`; returns the index after
  // it. A \u escape needs a character after its four digits (end of text there is refused as an
  // invalid escape, not as an unterminated string, as the host does). A high surrogate escape
  // takes a low surrogate escape that follows it along, provided a character follows that one
  // too; one that does not is read as an escape of its own.
  std::size_t escape(std::size_t quote, std::size_t p) const {
    const std::size_t n = s_.size();
    const std::size_t u = p + 1;
    if (u >= n) refuse(s_, "Unterminated string starting at", quote);
    switch (s_[u]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return u + 1;
      case 'u':
        break;
      default:
        refuse(s_, "Invalid \\escape", p);
    }
    if (u + 5 >= n) refuse(s_, "Invalid \\uXXXX escape", u);
    const int c = hex4(s_.data() + u + 1);
    if (c < 0) refuse(s_, "Invalid \\uXXXX escape", u);
    p = u + 5;
    if (is_high_surrogate(c) && p + 6 < n && s_[p] == '\\' && s_[p + 1] == 'u') {
      const int low = hex4(s_.data() + p + 2);
      if (low < 0) refuse(s_, "Invalid \\uXXXX escape", p + 1);
      if (is_low_surrogate(low)) p += 6;
    }
    return p;
  }

  // The number at p (a digit or "-"); returns the index after it. Its fraction and exponent are
  // taken only where digits follow the "." and the "e" (and its sign); otherwise the number ends
  // before them.
  std::size_t number(std::size_t p) const {
    const std::size_t n = s_.size();
    const std::size_t start = p;
    if (s_[p] == '-') ++p;
    const std::size_t digits = p;
    if (p < n && s_[p] == '0') {
      ++p;
    } else if (p < n && s_[p] >= '1' && s_[p] <= '9') {
      ++p;
      while (p < n && is_digit(s_[p])) ++p;
    } else {
      refuse(s_, "Expecting value", start);
    }
    const std::size_t integer_digits = p - digits;
    bool integer = true;
    if (p + 1 < n && s_[p] == '.' && is_digit(s_[p + 1])) {
      p += 2;
      while (p < n && is_digit(s_[p])) ++p;
      integer = false;
    }
    if (p < n && (s_[p] == 'e' || s_[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < n && (s_[q] == '+' || s_[q] == '-')) ++q;
      const std::size_t exponent = q;
      while (q < n && is_digit(s_[q])) ++q;
      if (q > exponent) {
        p = q;
        integer = false;
      }
    }
    if (integer && limits_.max_int_digits != 0 && integer_digits > limits_.max_int_digits) {
      throw IntegerTooLong(integer_digits);
    }
    return p;
  }

  std::string_view s_;
  const Limits& limits_;
  // Not a string of chars: stores through a char may alias anything, which would make the
  // compiler reload s_ after every push.
  std::vector<Kind> open_;
};

// Reading a validated text. Every read is still kept within the text, whatever span is given.

// The index after the string whose opening quote is at p; `escaped` tells whether it holds a
// backslash.
std::size_t string_end(std::string_view s, std::size_t p, bool* escaped = nullptr) {
  ++p;
  for (;;) {
    p = find_special<false>(s, p);
    if (p >= s.size()) return s.size();
    if (s[p] == '"') return p + 1;
    if (escaped != nullptr) *escaped = true;
    p += 2;
  }
}

// The value of a validated text whose first character is at p.
Value value_at(std::string_view s, std::size_t p) {
  const std::size_t n = s.size();
  const auto span = [&](std::size_t length, Kind kind) {
    return Value{p, std::min(p + length, n), kind};
  };
  if (p >= n) return {n, n, Kind::kNull};
  switch (s[p]) {
    case '"':
      return {p, string_end(s, p), Kind::kString};
    case '[':
    case '{': {
      const Kind kind = s[p] == '[' ? Kind::kArray : Kind::kObject;
      std::size_t depth = 0;
      for (std::size_t q = find_structural(s, p); q < n; q = find_structural(s, q)) {
        const char c = s[q];
        if (c == '"') {
          q = string_end(s, q);
        } else if (c == '[' || c == '{') {
          ++depth;
          ++q;
        } else if (--depth == 0) {
          return {p, q + 1, kind};
        } else {
          ++q;
        }
      }
      return {p, n, kind};
    }
    case 'n':
      return span(4, Kind::kNull);
    case 't':
      return span(4, Kind::kTrue);
    case 'f':
      return span(5, Kind::kFalse);
    case 'N':
      return span(3, Kind::kFloat);
    case 'I':
      return span(8, Kind::kFloat);
    default:
      break;
  }
  if (s[p] == '-' && p + 1 < n && s[p + 1] == 'I') return span(9, Kind::kFloat);
  // A number of a validated text runs to the first character that cannot be part of one.
  Kind kind = Kind::kInteger;
  std::size_t q = p;
  for (; q < n; ++q) {
    const char c = s[q];
    if (c == '.' || c == 'e' || c == 'E') {
      kind = Kind::kFloat;
    } else if (!is_digit(c) && c != '-' && c != '+') {
      break;
    }
  }
  return {p, q, kind};
}

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Appends the unescaped content of the string text `body` (between its quotes) to `out`.
void unescape_into(std::string_view body, std::string& out) {
  std::size_t p = 0;
  const std::size_t n = body.size();
  while (p < n) {
    const std::size_t backslash = body.find('\\', p);
    if (backslash == std::string_view::npos || backslash + 1 >= n) {
      out.append(body.substr(p));
      return;
    }
    out.append(body.substr(p, backslash - p));
    p = backslash + 2;
    switch (body[backslash + 1]) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (p + 4 > n) return;
        int c = hex4(body.data() + p);
        p += 4;
        if (c < 0) break;
        if (is_high_surrogate(c) && p + 6 <= n && body[p] == '\\' && body[p + 1] == 'u') {
          const int low = hex4(body.data() + p + 2);
          if (is_low_surrogate(low)) {
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          }
        }
        append_utf8(out, static_cast<std::uint32_t>(c));
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out += body[backslash + 1];
    }
  }
}

// The text between the quotes of the string at `key`, a key of a validated object.
std::string_view key_body(std::string_view s, const Value& key) {
  return s.substr(key.begin + 1, key.end - key.begin >= 2 ? key.end - key.begin - 2 : 0);
}

// Calls f(key, escaped, value) for each member of the object value, in order, `escaped` telling
// whether the key holds a backslash; f returns false to stop.
template <typename F>
void walk_members(std::string_view s, const Value& object, F f) {
  std::size_t p = skip_spaces(s, object.begin + 1);
  while (p < s.size() && s[p] == '"') {
    bool escaped = false;
    const Value key{p, string_end(s, p, &escaped), Kind::kString};
    p = skip_spaces(s, key.end);
    if (p >= s.size() || s[p] != ':') return;
    const Value value = value_at(s, skip_spaces(s, p + 1));
    if (!f(key, escaped, value)) return;
    p = skip_spaces(s, value.end);
    if (p >= s.size() || s[p] != ',') return;
    p = skip_spaces(s, p + 1);
  }
}

// Hashing of std::string keys that also takes string_views, so a lookup copies nothing.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

}  // namespace

const char* python_type_name(Kind kind) {
  switch (kind) {
    case Kind::kObject:
      return "dict";
    case Kind::kArray:
      return "list";
    case Kind::kString:
      return "str";
    case Kind::kInteger:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kTrue:
    case Kind::kFalse:
      return "bool";
    case Kind::kNull:
      return "NoneType";
  }
  return "NoneType";
}

NotUtf8::NotUtf8(std::size_t offset) : std::runtime_error("not valid UTF-8"), offset_(offset) {}

DecodeError::DecodeError(std::string message, std::size_t position, std::size_t line,
                         std::size_t column)
    : std::runtime_error(message + ": line " + std::to_string(line) + " column " +
                         std::to_string(column) + " (char " + std::to_string(position) + ")"),
      message_(std::move(message)),
      position_(position),
      line_(line),
      column_(column) {}

TooDeep::TooDeep(Kind kind)
    : std::runtime_error(kind == Kind::kObject
                             ? "maximum recursion depth exceeded while decoding a JSON object "
                               "from a unicode string"
                             : "maximum recursion depth exceeded while decoding a JSON array "
                               "from a unicode string"),
      kind_(kind) {}

IntegerTooLong::IntegerTooLong(std::size_t digits)
    : std::runtime_error("integer with " + std::to_string(digits) + " digits"), digits_(digits) {}

Value validate(std::string_view text, const Limits& limits) {
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    throw NotUtf8(first_invalid_utf8(text));
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    refuse(text, "Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
  }
  return Validator(text, limits).run();
}

std::vector<Member> members(std::string_view text, const Value& object,
                            const std::function<bool(std::string_view key)>& wanted) {
  std::vector<Member> out;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index;
  std::string unescaped;
  walk_members(text, object, [&](const Value& key, bool escaped, const Value& value) {
    std::string_view name = key_body(text, key);
    if (escaped) {
      unescaped.clear();
      unescape_into(name, unescaped);
      name = unescaped;
    }
    if (wanted(name)) {
      if (const auto found = index.find(name); found != index.end()) {
        out[found->second].value = value;
      } else {
        index.emplace(std::string(name), out.size());
        out.push_back(Member{std::string(name), value});
      }
    }
    return true;
  });
  return out;
}

std::optional<Value> member(std::string_view text, const Value& object, std::string_view key) {
  std::optional<Value> found;
  std::string unescaped;
  walk_members(text, object, [&](const Value& k, bool escaped, const Value& value) {
    std::string_view name = key_body(text, k);
    if (escaped) {
      unescaped.clear();
      unescape_into(name, unescaped);
      name = unescaped;
    }
    if (name == key) found = value;
    return true;
  });
  return found;
}

void each_element(std::string_view text, const Value& container,
                  const std::function<void(const Value&)>& f) {
  if (container.kind == Kind::kObject) {
    walk_members(text, container, [&](const Value& key, bool, const Value&) {
      f(key);
      return true;
    });
    return;
  }
  if (container.kind != Kind::kArray) return;
  std::size_t p = skip_spaces(text, container.begin + 1);
  if (p >= text.size() || text[p] == ']') return;
  for (;;) {
    const Value element = value_at(text, p);
    f(element);
    p = skip_spaces(text, element.end);
    if (p >= text.size() || text[p] != ',') return;
    p = skip_spaces(text, p + 1);
  }
}

std::string unescape(std::string_view text, const Value& string) {
  std::string out;
  if (string.kind != Kind::kString || string.begin >= string.end || string.end > text.size()) {
    return out;
  }
  unescape_into(key_body(text, string), out);
  return out;
}

}  // namespace quillo::native::json
