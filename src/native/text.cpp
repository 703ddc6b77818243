#include "quillo/native/text.hpp"

#include <algorithm>
#include <utility>

namespace quillo::native {

std::string percent_encode(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(utf8.size());
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9') || byte == '_' || byte == '.' || byte == '-' ||
                       byte == '~' || byte == '/';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::size_t utf8_sequence(std::string_view s, std::size_t at) {
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > s.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

char32_t next_fs_code_point(std::string_view s, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  const std::size_t length = utf8_sequence(s, at);
  if (length == 0) {  // surrogateescape: every undecodable byte on its own
    ++at;
    return 0xDC00 + lead;
  }
  char32_t c = lead & (length == 1 ? 0x7F : length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  }
  at += length;
  return c;
}

bool fs_name_less(std::string_view a, std::string_view b) {
  // Every byte but a continuation byte (0x80..0xBF) starts a code point, so both names decode
  // alike up to the last such byte before the first byte where they differ.
  const std::size_t common = static_cast<std::size_t>(
      std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
      a.begin());
  const int x = common < a.size() ? static_cast<unsigned char>(a[common]) : -1;
  const int y = common < b.size() ? static_cast<unsigned char>(b[common]) : -1;
  if (x < 0x80 && y < 0x80) return x < y;  // ASCII or the end of a name (-1) where they differ
  // Decode from the start of the code point that holds the first difference; at most three
  // continuation bytes follow the byte that starts it.
  std::size_t start = common;
  for (std::size_t k = common; k > 0 && common - k < 3; --k) {
    if ((static_cast<unsigned char>(a[k - 1]) & 0xC0) != 0x80) {
      start = k - 1;
      break;
    }
  }
  std::size_t i = start;
  std::size_t j = start;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = next_fs_code_point(a, i);
    const char32_t cb = next_fs_code_point(b, j);
    if (ca != cb) return ca < cb;
  }
  return i == a.size() && j < b.size();
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// The declaration on one line (its end excluded), or nothing; `comment_only` tells whether the
// line holds nothing but blanks or a comment.
std::optional<std::string> declaration_on(std::string_view line, bool& comment_only) {
  std::size_t hash = 0;
  while (hash < line.size() && is_blank(line[hash])) ++hash;
  comment_only = hash == line.size() || line[hash] == '#';
  if (hash == line.size() || line[hash] != '#') return std::nullopt;
  for (std::size_t at = line.find("coding", hash); at != std::string_view::npos;
       at = line.find("coding", at + 1)) {
    std::size_t t = at + 6;
    if (t >= line.size() || (line[t] != ':' && line[t] != '=')) continue;
    ++t;
    while (t < line.size() && (line[t] == ' ' || line[t] == '\t')) ++t;
    const std::size_t begin = t;
    while (t < line.size() && is_name_char(line[t])) ++t;
    if (t > begin) return std::string(line.substr(begin, t - begin));
  }
  return std::nullopt;
}

}  // namespace

std::optional<CodingDeclaration> coding_declaration(std::string_view source) {
  std::size_t at = source.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (int line = 0; line < 2 && at < source.size(); ++line) {
    const std::string_view rest = source.substr(at);
    const std::size_t end = std::min(rest.find('\n'), rest.find('\r'));
    bool comment_only = false;
    if (auto name = declaration_on(rest.substr(0, end), comment_only)) {
      return CodingDeclaration{std::move(*name), at};
    }
    if (!comment_only || end == std::string_view::npos) break;
    std::size_t next = end + 1;
    if (rest[end] == '\r' && next < rest.size() && rest[next] == '\n') ++next;
    at += next;
  }
  return std::nullopt;
}

}  // namespace quillo::native
