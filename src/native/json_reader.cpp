#include "quillo/native/json_reader.hpp"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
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

// Eight bytes at a time: a word whose bytes' high bits flag the bytes of `word` that are zero.
// The flag of the lowest such byte is exact (a borrow only corrupts the flags of the bytes above
// it), which is all the scans below use.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

std::uint64_t zero_bytes(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }

// The blocks that the scans below read: strings are most of a description's text, and code
// strings have an escape every few dozen bytes (each line ends in \n), so the loops over a
// string's special bytes are the reader's inner loops. A block's bytes of one kind are found
// together, 16 at a time where the target has the compares for it.
constexpr std::size_t kBlock = 64;

// Kinds of bytes that a scan looks for.
enum class Bytes {
  kStringStop,        // a quote, a backslash or a byte below 0x20: where a string scan stops
  kQuoteOrBackslash,  // where the scan of a validated string stops
  kBackslash,
  kU,
  kRunEnd,    // a backslash or a byte that is not ASCII: where a run of plain ASCII ends
  kNotAscii,  // 0x80 or more
  kLead,      // 0xC0 or more: the first byte of a sequence of two or more
};

template <Bytes kind>
constexpr bool is(unsigned char c) {
  switch (kind) {
    case Bytes::kStringStop:
      return c == '"' || c == '\\' || c < 0x20;
    case Bytes::kQuoteOrBackslash:
      return c == '"' || c == '\\';
    case Bytes::kBackslash:
      return c == '\\';
    case Bytes::kU:
      return c == 'u';
    case Bytes::kRunEnd:
      return c == '\\' || c >= 0x80;
    case Bytes::kNotAscii:
      return c >= 0x80;
    case Bytes::kLead:
      return c >= 0xC0;
  }
  return false;
}

// Bit i set where p[i] is of `kind`, for the kBlock bytes at p.
template <Bytes kind>
[[gnu::always_inline]] inline std::uint64_t block_bits(const char* p) {
  std::uint64_t bits = 0;
#if defined(__SSE2__)
  for (std::size_t i = 0; i < kBlock; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto equal = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // _mm_movemask_epi8 takes each byte's top bit.
    __m128i found;
    if constexpr (kind == Bytes::kStringStop) {
      // Bytes <= 0x1F, unsigned: those that the minimum with 0x1F leaves as they are.
      found = _mm_or_si128(_mm_or_si128(equal('"'), equal('\\')),
                           _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    } else if constexpr (kind == Bytes::kQuoteOrBackslash) {
      found = _mm_or_si128(equal('"'), equal('\\'));
    } else if constexpr (kind == Bytes::kBackslash) {
      found = equal('\\');
    } else if constexpr (kind == Bytes::kU) {
      found = equal('u');
    } else if constexpr (kind == Bytes::kRunEnd) {
      found = _mm_or_si128(v, equal('\\'));
    } else if constexpr (kind == Bytes::kNotAscii) {
      found = v;
    } else {
      found = _mm_and_si128(v, _mm_add_epi8(v, v));  // bit 6 moved to the top by the addition
    }
    bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(found))) << i;
  }
#else
  for (std::size_t i = 0; i < kBlock; ++i) {
    bits |= static_cast<std::uint64_t>(is<kind>(static_cast<unsigned char>(p[i]))) << i;
  }
#endif
  return bits;
}

// Asks for the text a few blocks ahead of a scan at `p`: a scan that does some work per block
// keeps too few reads of memory in flight by itself, and waits for each one.
[[gnu::always_inline]] inline void prefetch_ahead(const char* p) {
  __builtin_prefetch(p + 8 * kBlock);
}

// For each byte that may follow a backslash: what the escape stands for ('u' for the start of a
// \uXXXX escape), or 0 where it is no escape.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (const char c : {'"', '\\', '/', 'u'}) table[static_cast<unsigned char>(c)] = c;
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

char escape_for(char c) { return kEscapes[static_cast<unsigned char>(c)]; }

// The first index from `p` on of a byte of `kind` in `s`, or s.size() where there is none.
template <Bytes kind>
[[gnu::always_inline]] inline std::size_t find(std::string_view s, std::size_t p) {
  const std::size_t n = s.size();
  while (p + kBlock <= n) {
    const std::uint64_t found = block_bits<kind>(s.data() + p);
    if (found != 0) return p + std::countr_zero(found);
    p += kBlock;
  }
  while (p < n && !is<kind>(static_cast<unsigned char>(s[p]))) ++p;
  return p;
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

// Reading a validated text. Every read is still kept within the text, whatever span is given.

// The index after the string whose opening quote is at p.
std::size_t string_end(std::string_view s, std::size_t p) {
  ++p;
  for (;;) {
    p = find<Bytes::kQuoteOrBackslash>(s, p);
    if (p >= s.size()) return s.size();
    if (s[p] == '"') return p + 1;
    p += 2;
  }
}

// The kind of the value of a validated text that spans [begin, end).
Kind kind_of(std::string_view s, std::size_t begin, std::size_t end) {
  if (begin >= s.size()) return Kind::kNull;
  switch (s[begin]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 'n':
      return Kind::kNull;
    case 't':
      return Kind::kTrue;
    case 'f':
      return Kind::kFalse;
    default:  // a number, NaN or (-)Infinity
      return s.substr(begin, end - begin).find_first_of(".eEIN") == std::string_view::npos
                 ? Kind::kInteger
                 : Kind::kFloat;
  }
}

// The value of a validated text whose first character is at p.
Value value_at(std::string_view s, std::size_t p) {
  const std::size_t n = s.size();
  if (p >= n) return {n, n, Kind::kNull};
  const auto value = [&](std::size_t end) {
    end = std::min(end, n);
    return Value{p, end, kind_of(s, p, end)};
  };
  switch (s[p]) {
    case '"':
      return value(string_end(s, p));
    case '[':
    case '{': {
      std::size_t depth = 0;
      for (std::size_t q = find_structural(s, p); q < n; q = find_structural(s, q)) {
        const char c = s[q];
        if (c == '"') {
          q = string_end(s, q);
        } else if (c == '[' || c == '{') {
          ++depth;
          ++q;
        } else if (--depth == 0) {
          return value(q + 1);
        } else {
          ++q;
        }
      }
      return value(n);
    }
    case 'n':
    case 't':
      return value(p + 4);
    case 'f':
      return value(p + 5);
    case 'N':
      return value(p + 3);
    case 'I':
      return value(p + 8);
    default:
      break;
  }
  if (s[p] == '-' && p + 1 < n && s[p + 1] == 'I') return value(p + 9);
  // A number of a validated text runs to the first character that cannot be part of one.
  std::size_t q = p;
  while (q < n && (is_digit(s[q]) || s[q] == '.' || s[q] == 'e' || s[q] == 'E' || s[q] == '-' ||
                   s[q] == '+')) {
    ++q;
  }
  return value(q);
}

// Writes the UTF-8 form of `c` (a lone surrogate as its 3-byte form) at `out`; returns its length.
std::size_t write_utf8(char* out, std::uint32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// The code point of the escape whose backslash is at `p` of a body, and `p` moved past it: a
// \uXXXX escape of a high surrogate immediately followed by one of a low surrogate gives the code
// point of the pair. Reads nothing past the body, whatever it holds.
std::uint32_t escaped_code_point(std::string_view body, std::size_t& p) {
  const std::size_t n = body.size();
  if (p + 1 >= n) {
    p = n;
    return '\\';
  }
  const char escaped = body[p + 1];
  const char plain = escape_for(escaped);
  p += 2;
  if (plain != 'u') return static_cast<unsigned char>(plain != 0 ? plain : escaped);
  if (p + 4 > n) {
    p = n;
    return 0;
  }
  int c = hex4(body.data() + p);
  p += 4;
  if (c < 0) return 0;
  if (is_high_surrogate(c) && p + 6 <= n && body[p] == '\\' && body[p + 1] == 'u') {
    const int low = hex4(body.data() + p + 2);
    if (is_low_surrogate(low)) {
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      p += 6;
    }
  }
  return static_cast<std::uint32_t>(c);
}

// Splits the string text `body` (between its quotes, of a validated text) into what its code
// points are made of, in order: ascii(from, length) for each run of plain ASCII bytes, which
// stand for themselves, and other(c) for each other code point (an escape, a UTF-8 sequence).
// A run may come in several calls. The blocks are taken as the validator takes them.
template <typename Ascii, typename Other>
void each_piece(std::string_view body, Ascii ascii, Other other) {
  const std::size_t n = body.size();
  // The piece at p that is not plain ASCII; returns the index after it.
  const auto take_other = [&](std::size_t p) {
    if (body[p] == '\\') {
      other(escaped_code_point(body, p));
    } else {
      other(static_cast<std::uint32_t>(next_fs_code_point(body, p)));
    }
    return p;
  };
  std::size_t p = 0;
  while (p + kBlock <= n) {
    prefetch_ahead(body.data() + p);
    std::uint64_t found = block_bits<Bytes::kRunEnd>(body.data() + p);
    std::size_t run = 0;  // where in the block the current run starts
    while (found != 0) {
      const std::size_t at = std::countr_zero(found);
      if (at > run) ascii(body.data() + p + run, at - run);
      // Most pieces are two-character escapes within the block: settled without waiting for
      // what the escape is to find the next piece.
      if (body[p + at] == '\\' && at + 1 < kBlock) {
        const char plain = escape_for(body[p + at + 1]);
        if (plain != 0 && plain != 'u') {
          other(static_cast<std::uint32_t>(static_cast<unsigned char>(plain)));
          run = at + 2;
          found &= ~(std::uint64_t{3} << at);
          continue;
        }
      }
      run = take_other(p + at) - p;
      if (run >= kBlock) break;
      found &= ~std::uint64_t{0} << run;
    }
    if (run < kBlock) ascii(body.data() + p + run, kBlock - run);
    p += std::max(run, kBlock);
  }
  while (p < n) {
    const std::size_t end = find<Bytes::kRunEnd>(body, p);
    if (end > p) ascii(body.data() + p, end - p);
    p = end < n ? take_other(end) : n;
  }
}

// Writes the code points of `body` as Char units to `units`, as many as fit.
template <typename Char>
void write_code_points(std::string_view body, std::span<Char> units) {
  Char* const out = units.data();
  const std::size_t room = units.size();
  std::size_t o = 0;
  const char* const body_end = body.data() + body.size();
  each_piece(
      body,
      [&](const char* from, std::size_t length) {
        if (length > room - o) length = room - o;
        // A run within a block is written as the whole block where there is room before and
        // after it (the units past the run are overwritten next): no branch on its length.
        if (length <= kBlock && room - o >= kBlock && body_end - from >= std::ptrdiff_t{kBlock}) {
          for (std::size_t i = 0; i < kBlock; ++i) out[o + i] = static_cast<unsigned char>(from[i]);
        } else {
          for (std::size_t i = 0; i < length; ++i) out[o + i] = static_cast<unsigned char>(from[i]);
        }
        o += length;
      },
      [&](std::uint32_t c) {
        if (o < room) out[o++] = static_cast<Char>(c);
      });
}

// The number of bits set: POPCNT where the target has it, else a few steps of arithmetic (the
// compiler's library routine would cost more than the rest of a block's counting).
int bit_count(std::uint64_t x) {
#if defined(__POPCNT__)
  return std::popcount(x);
#else
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
#endif
}

// The bits of a block's bytes that a backslash escapes, given the bits of its backslashes: in a
// run of backslashes every other one escapes the byte after it. `carry` (0 or 1) tells whether
// the block's first byte is escaped by a run that ended the previous block, and is set so for
// the next one. Adding the backslashes to the starts of the runs that start on an odd bit
// carries through each such run, which tells runs starting on odd and on even bits apart.
std::uint64_t escaped_bytes(std::uint64_t backslashes, std::uint64_t& carry) {
  constexpr std::uint64_t kEven = 0x5555555555555555ull;
  backslashes &= ~carry;  // escaped itself, it escapes nothing
  const std::uint64_t follows = backslashes << 1 | carry;
  const std::uint64_t odd_starts = backslashes & ~kEven & ~follows;
  std::uint64_t sum;
  carry = __builtin_add_overflow(odd_starts, backslashes, &sum) ? 1 : 0;
  return (kEven ^ (sum << 1)) & follows;
}

// Appends the unescaped content of the string text `body` (between its quotes) to `out`, as
// UTF-8.
void unescape_into(std::string_view body, std::string& out) {
  out.reserve(out.size() + body.size());  // no escape is shorter than what it stands for
  each_piece(
      body, [&](const char* from, std::size_t length) { out.append(from, length); },
      [&](std::uint32_t c) {
        char bytes[4];
        out.append(bytes, write_utf8(bytes, c));
      });
}

// The text between the quotes of the string at `key`, a key of a validated object.
std::string_view key_body(std::string_view s, const Value& key) {
  return s.substr(key.begin + 1, key.end - key.begin >= 2 ? key.end - key.begin - 2 : 0);
}

// What `read_object` gathers while the validator reads: each member of a top-level object, and
// of its value, where that is an object, the last member under each of the names asked for. It
// holds one key and one value per name at a time.
class Outline {
 public:
  Outline(std::string_view text, std::span<const std::string_view> names,
          const std::function<void(const ObjectMember&)>& report)
      : s_(text), names_(names), found_(names.size()), report_(report) {}

  // The key [begin, end) (quotes included) of a member of the top-level object (depth 1) or of
  // the value of its current member (depth 2), whose own value is read from `value` on.
  void key(std::size_t depth, std::size_t begin, std::size_t end, bool escaped, std::size_t value) {
    if (depth == 1) {
      key_ = {begin, end, Kind::kString};
      key_escaped_ = escaped;
      value_ = value;
      std::fill(found_.begin(), found_.end(), std::nullopt);
      return;
    }
    const std::string_view name = text_of({begin, end, Kind::kString}, escaped);
    field_ = std::find(names_.begin(), names_.end(), name) - names_.begin();
    field_value_ = value;
  }

  // The value of the member whose key came last at `depth` ends at `end`.
  void value_end(std::size_t depth, std::size_t end) {
    if (depth == 1) {
      report_(ObjectMember{
          text_of(key_, key_escaped_), {value_, end, kind_of(s_, value_, end)}, found_});
    } else if (field_ < found_.size()) {
      found_[field_] = Value{field_value_, end, kind_of(s_, field_value_, end)};
    }
  }

 private:
  // A key's content, unescaped where it holds a backslash.
  std::string_view text_of(const Value& key, bool escaped) {
    if (!escaped) return key_body(s_, key);
    unescaped_.clear();
    unescape_into(key_body(s_, key), unescaped_);
    return unescaped_;
  }

  std::string_view s_;
  std::span<const std::string_view> names_;
  std::vector<std::optional<Value>> found_;
  const std::function<void(const ObjectMember&)>& report_;
  Value key_;
  bool key_escaped_ = false;
  std::size_t value_ = 0;
  std::size_t field_ = 0;  // the index in names_ of the current depth-2 key; past the end: none
  std::size_t field_value_ = 0;
  std::string unescaped_;
};

// One pass over a document with a stack of the kinds of its open containers, one byte each.
// `outlined`: it tells `outline` the keys and value ends of the top-level object's members and of
// their values' members.
template <bool outlined>
class Validator {
 public:
  Validator(std::string_view text, const Limits& limits, Outline* outline = nullptr)
      : s_(text), limits_(limits), outline_(outline) {}

  Value run() {
    const std::size_t n = s_.size();
    const std::size_t max_depth = limits_.max_depth;
    std::size_t p = skip_spaces(s_, 0);
    const std::size_t begin = p;
    // Whether the value that ends next is one the outline takes: that of a member of the
    // top-level object or of its current member's value. Kept up to date where the stack
    // changes, so that the loop over an array's elements tests one flag.
    bool outlined_end = false;
    const auto watch = [&] {
      outlined_end = outlined && !open_.empty() && open_.size() <= 2 &&
                     open_.back() == Kind::kObject && open_.front() == Kind::kObject;
    };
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
          outlined_end = false;
          continue;
        case '{':
          if (open_.size() >= max_depth) throw TooDeep(Kind::kObject);
          p = skip_spaces(s_, p + 1);
          if (p < n && s_[p] == '}') {
            ++p;
            break;
          }
          open_.push_back(Kind::kObject);
          watch();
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
        if constexpr (outlined) {
          if (outlined_end) outline_->value_end(open_.size(), p);
        }
        p = skip_spaces(s_, p);
        const Kind container = open_.back();
        if (p < n && s_[p] == (container == Kind::kArray ? ']' : '}')) {
          ++p;
          open_.pop_back();
          watch();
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
    return {begin, end, kind_of(s_, begin, end)};
  }

  // A member's key and its colon at p; returns where its value is expected (spaces skipped).
  std::size_t key(std::size_t p) const {
    if (p >= s_.size() || s_[p] != '"') {
      refuse(s_, "Expecting property name enclosed in double quotes", p);
    }
    bool escaped = false;
    const std::size_t end = string(p, &escaped);
    std::size_t q = skip_spaces(s_, end);
    if (q >= s_.size() || s_[q] != ':') refuse(s_, "Expecting ':' delimiter", q);
    q = skip_spaces(s_, q + 1);
    if constexpr (outlined) {
      if (open_.size() <= 2 && open_.front() == Kind::kObject) {
        outline_->key(open_.size(), p, end, escaped, q);
      }
    }
    return q;
  }

  // The word at p; returns the index after it.
  std::size_t literal(std::size_t p, std::string_view word) const {
    if (s_.substr(p, word.size()) != word) refuse(s_, "Expecting value", p);
    return p + word.size();
  }

  // The string whose opening quote is at `quote`; returns the index after its closing quote.
  // `escaped`, where given, is set when the string holds an escape.
  std::size_t string(std::size_t quote, bool* escaped = nullptr) const {
    const char* const s = s_.data();
    const std::size_t n = s_.size();
    std::size_t p = quote + 1;
    // Whole blocks: each loaded once, its special bytes taken in turn. A two-character escape
    // within the block is settled there (its backslash and the byte after it are done with);
    // any other (\u, one that reaches past the block, one that is refused) is read by escape(),
    // and the next block starts after it.
    while (p + kBlock <= n) {
      prefetch_ahead(s + p);
      std::uint64_t found = block_bits<Bytes::kStringStop>(s + p);
      std::size_t next = p + kBlock;
      while (found != 0) {
        const std::size_t at = std::countr_zero(found);
        const char c = s[p + at];
        if (c != '\\') {
          if (c == '"') return p + at + 1;
          refuse(s_, "Invalid control character at", p + at);
        }
        if (escaped != nullptr) *escaped = true;
        if (at + 1 < kBlock) {
          const char e = escape_for(s[p + at + 1]);
          if (e != 0 && e != 'u') {
            found &= ~(std::uint64_t{3} << at);
            continue;
          }
        }
        next = escape(quote, p + at);
        break;
      }
      p = next;
    }
    // The rest, one special byte at a time.
    for (;;) {
      p = find<Bytes::kStringStop>(s_, p);
      if (p >= n) refuse(s_, "Unterminated string starting at", quote);
      if (s_[p] == '"') return p + 1;
      if (s_[p] != '\\') refuse(s_, "Invalid control character at", p);
      if (escaped != nullptr) *escaped = true;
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
    const char e = escape_for(s_[u]);
    if (e == 0) refuse(s_, "Invalid \\escape", p);
    if (e != 'u') return u + 1;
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
  Outline* outline_;
  // Not a string of chars: stores through a char may alias anything, which would make the
  // compiler reload s_ after every push.
  std::vector<Kind> open_;
};

// Refuses what is wrong with the text as a whole: bytes that are not UTF-8 (whatever else is
// wrong with it, as decoding comes first) and a byte order mark.
void check_text(std::string_view text) {
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    throw NotUtf8(first_invalid_utf8(text));
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    refuse(text, "Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
  }
}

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
  check_text(text);
  return Validator<false>(text, limits).run();
}

Value read_object(std::string_view text, const Limits& limits,
                  std::span<const std::string_view> fields,
                  const std::function<void(const ObjectMember&)>& member) {
  check_text(text);
  Outline outline(text, fields, member);
  return Validator<true>(text, limits, &outline).run();
}

void each_element(std::string_view text, const Value& container,
                  const std::function<void(const Value&)>& f) {
  if (container.kind == Kind::kObject) {
    std::size_t p = skip_spaces(text, container.begin + 1);
    while (p < text.size() && text[p] == '"') {
      const Value key{p, string_end(text, p), Kind::kString};
      f(key);
      p = skip_spaces(text, key.end);
      if (p >= text.size() || text[p] != ':') return;
      p = skip_spaces(text, value_at(text, skip_spaces(text, p + 1)).end);
      if (p >= text.size() || text[p] != ',') return;
      p = skip_spaces(text, p + 1);
    }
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

// The text between the quotes of a string value, or nothing where the value is no string of
// the text.
std::string_view string_body(std::string_view text, const Value& string) {
  if (string.kind != Kind::kString || string.begin >= string.end || string.end > text.size()) {
    return {};
  }
  return key_body(text, string);
}

CodePoints code_points(std::string_view text, const Value& string) {
  // Counted a block at a time, without reading the escapes one by one: every byte is a code
  // point but an escaped one (the backslash before it stands for it), a UTF-8 continuation byte,
  // the four digits of a \uXXXX escape and the second escape of a surrogate pair. The width comes
  // from the largest byte (the lead byte of the widest sequence) and the \u escapes' values.
  const std::string_view body = string_body(text, string);
  const std::size_t n = body.size();
  std::size_t count = n;
  std::uint32_t widest = 0;  // the largest code point of an escape
  unsigned char top = 0;     // the largest byte
  std::uint64_t carry = 0;
  char padded[kBlock];
  for (std::size_t p = 0; p < n; p += kBlock) {
    const char* block = body.data() + p;
    prefetch_ahead(block);
    std::uint64_t in_body = ~std::uint64_t{0};
    if (n - p < kBlock) {  // the last bytes, followed by bytes that count for nothing
      std::memset(padded, 0, kBlock);
      std::memcpy(padded, block, n - p);
      block = padded;
      in_body = (std::uint64_t{1} << (n - p)) - 1;
    }
    const std::uint64_t escaped =
        escaped_bytes(block_bits<Bytes::kBackslash>(block), carry) & in_body;
    count -= bit_count(escaped);
    if (const std::uint64_t high = block_bits<Bytes::kNotAscii>(block); high != 0) {
      count -= bit_count(high & ~block_bits<Bytes::kLead>(block));  // continuation bytes
      for (std::size_t i = 0; i < kBlock; ++i) {
        top = std::max(top, static_cast<unsigned char>(block[i]));
      }
    }
    for (std::uint64_t u = escaped & block_bits<Bytes::kU>(block); u != 0; u &= u - 1) {
      const std::size_t at = p + std::countr_zero(u);  // the "u" of a \uXXXX escape
      // The second escape of a pair is read here again, as a lone low surrogate: narrower than
      // the pair, it changes nothing.
      std::size_t end = at - 1;
      widest = std::max(widest, escaped_code_point(body, end));
      count -= std::min<std::size_t>(end > at + 5 ? 5 : 4, count);  // a pair: one code point
    }
  }
  CodePoints counted{count, 0};
  if (count == 0) return counted;
  // The lead byte of the widest UTF-8 sequence: F0-F4 start 4-byte ones, C4-EF ones up to
  // U+FFFF, C2 and C3 ones up to U+00FF.
  const std::uint32_t widest_byte = top >= 0xF0   ? 0x10FFFF
                                    : top >= 0xC4 ? 0xFFFF
                                    : top >= 0x80 ? 0xFF
                                                  : 0x7F;
  widest = std::max(widest, widest_byte);
  counted.max = widest <= 0x7F     ? 0x7F
                : widest <= 0xFF   ? 0xFF
                : widest <= 0xFFFF ? 0xFFFF
                                   : 0x10FFFF;
  return counted;
}

void unescape_code_points(std::string_view text, const Value& string, std::span<std::uint8_t> out) {
  write_code_points(string_body(text, string), out);
}

void unescape_code_points(std::string_view text, const Value& string,
                          std::span<std::uint16_t> out) {
  write_code_points(string_body(text, string), out);
}

void unescape_code_points(std::string_view text, const Value& string,
                          std::span<std::uint32_t> out) {
  write_code_points(string_body(text, string), out);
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
