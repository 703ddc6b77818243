/*
 * Orders release names such as "v1.2.10". compare_release compares a name with a bound field by
 * field when both are plain versions, and as text otherwise. release_order_less compares runs of
 * digits by value and all other characters bytewise. releases_in_range keeps names starting with
 * "v" between current and latest and returns them sorted.
 */
#include "quillo/native/release.hpp"

#include <algorithm>
#include <cstddef>

namespace quillo::native {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view strip_v(std::string_view text) {
  // Only one leading "v" is removed.
  return !text.empty() && text.front() == 'v' ? text.substr(1) : text;
}

// The dot-separated numbers of a plain version, with the "v" removed.
std::vector<std::string_view> numbers_of(std::string_view text) {
  std::vector<std::string_view> numbers;
  text = strip_v(text);
  std::size_t start = 0;
  // Running to size() pushes the last field: "1.2" gives "1" and "2".
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || text[at] == '.') {
      numbers.push_back(text.substr(start, at - start));
      start = at + 1;
    }
  }
  return numbers;
}

// Compares two runs of digits by value, whatever their length (no overflow).
int compare_number(std::string_view a, std::string_view b) {
  const auto trim = [](std::string_view s) {
    const std::size_t first = s.find_first_not_of('0');
    // A run of zeros trims to empty, so "000" equals "0".
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  a = trim(a);
  b = trim(b);
  // Once trimmed, the longer run is larger: "10" against "9" gives 1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

int sign(int value) { return (value > 0) - (value < 0); }

}  // namespace

// Accepts digit runs separated by single dots, with an optional leading "v": "v1.2" passes, while
// "1..2", "1." and ".1" fail.
bool is_plain_version(std::string_view text) {
  text = strip_v(text);
  if (text.empty()) return false;
  bool after_digit = false;
  for (char c : text) {
    if (is_digit(c)) {
      after_digit = true;
    } else if (c == '.' && after_digit) {
      after_digit = false;
    } else {
      return false;
    }
  }
  return after_digit;
}

int compare_release(std::string_view name, std::string_view bound) {
  // The fallback compares bytes: "v2-rc" against "v10" gives 1, because '2' > '1'.
  if (!is_plain_version(name) || !is_plain_version(bound)) return sign(name.compare(bound));
  const auto a = numbers_of(name);
  const auto b = numbers_of(bound);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int order = compare_number(a[i], b[i]); order != 0) return sign(order);
  }
  // With equal common fields, more fields means later: "1.2" < "1.2.0".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool release_order_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t i_end = i, j_end = j;
      while (i_end < a.size() && is_digit(a[i_end])) ++i_end;
      while (j_end < b.size() && is_digit(b[j_end])) ++j_end;
      if (int order = compare_number(a.substr(i, i_end - i), b.substr(j, j_end - j)); order != 0) {
        return order < 0;
      }
      i = i_end;
      j = j_end;
    } else {
      const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
      if (x != y) return x < y;
      ++i;
      ++j;
    }
  }
  const bool a_ended = i == a.size(), b_ended = j == b.size();
  // The name that ran out first sorts first: "v1" before "v1.0".
  if (a_ended != b_ended) return a_ended;
  return a < b;  // equal by value: the text decides ("v1.01" against "v1.1")
}

std::vector<std::string> releases_in_range(std::vector<std::string> names, std::string_view current,
                                           std::string_view latest) {
  std::vector<std::string> selected;
  for (std::string& name : names) {
    if (name.empty() || name.front() != 'v') continue;
    // Both bounds are inclusive.
    if (compare_release(name, current) < 0 || compare_release(name, latest) > 0) continue;
    selected.push_back(std::move(name));
  }
  std::sort(selected.begin(), selected.end(),
            [](const std::string& a, const std::string& b) { return release_order_less(a, b); });
  return selected;
}

}  // namespace quillo::native
