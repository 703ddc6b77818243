/*
 * Tests the release-name helpers. is_plain_version accepts an optional lowercase "v" followed by
 * dot-separated decimal numbers. compare_release compares two plain names number by number and any
 * other pair as text. release_order_less is the sort comparator. releases_in_range keeps the
 * folder names between two bounds, both included, in that order. One test checks that the
 * comparator is a strict total order over mixed names, which std::sort needs.
 */
#include "quillo/native/release.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using quillo::native::compare_release;
using quillo::native::is_plain_version;
using quillo::native::release_order_less;
using quillo::native::releases_in_range;

namespace {

class PlainVersion : public ::testing::TestWithParam<std::pair<std::string, bool>> {};

// Leading zeros are accepted ("0.0.01"). Empty parts, a capital "V", suffixes, wildcards, spaces,
// a trailing newline and bytes outside ASCII are refused.
TEST_P(PlainVersion, AcceptsOnlyDotSeparatedNumbers) {
  EXPECT_EQ(is_plain_version(GetParam().first), GetParam().second) << GetParam().first;
}

INSTANTIATE_TEST_SUITE_P(Cases, PlainVersion,
                         ::testing::ValuesIn(std::vector<std::pair<std::string, bool>>{
                             {"1.3.0", true},
                             {"v1.3.0", true},
                             {"v2", true},
                             {"v1.10.0", true},
                             {"0.0.01", true},
                             {"", false},
                             {"v", false},
                             {"vv1", false},
                             {"V1.0", false},
                             {"1.", false},
                             {".1", false},
                             {"1..2", false},
                             {"1.3.0 ; extra == 'x'", false},
                             {"1.3.0rc1", false},
                             {"1.3.*", false},
                             {">=1.3", false},
                             {" 1.3", false},
                             {"1.3\n", false},
                             {"1.3.0+local", false},
                             {"1!2.0", false},
                             {"\xD9\xA1.2", false},
                             {"None", false}}));

struct CompareCase {
  std::string name;
  std::string bound;
  int expected;
};

class CompareRelease : public ::testing::TestWithParam<CompareCase> {};

// Numbers compare by value, so "v1.10.0" beats "v1.9.0". A name equal to a longer one's prefix
// sorts first ("v1.3" < "v1.3.0"), and leading zeros do not count. The 21-digit case goes past a
// 64-bit integer yet still compares by value. Other names compare as text: in "v1.10.0-hotfix"
// against "v1.9.0", '1' < '9' at the fourth character.
TEST_P(CompareRelease, ByNumbersWherePlainElseAsText) {
  const auto& c = GetParam();
  EXPECT_EQ(compare_release(c.name, c.bound), c.expected) << c.name << " vs " << c.bound;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompareRelease,
    ::testing::Values(CompareCase{"v1.10.0", "v1.9.0", 1},  // as text it would be smaller
                      CompareCase{"v1.9.0", "v1.10.0", -1}, CompareCase{"v1.3.0", "v1.3.0", 0},
                      CompareCase{"v1.3.0", "1.3.0", 0},  // the "v" is optional
                      CompareCase{"v1.3", "v1.3.0", -1}, CompareCase{"v1.3.0", "v1.3", 1},
                      CompareCase{"v01.3", "v1.3", 0}, CompareCase{"v2", "v1.99.99", 1},
                      CompareCase{"v123456789012345678901", "v123456789012345678900", 1},
                      // names that are not plain versions compare as text
                      CompareCase{"v1.10.0-hotfix", "v1.9.0", -1},
                      CompareCase{"vnext", "v9.0.0", 1}, CompareCase{"v1.2.0a", "v1.2.0", 1}));

TEST(ReleaseOrder, VersionNumbersForPlainNamesAndTextWhereWidthsAgree) {
  std::vector<std::string> names = {"v1.10.0", "v1.9.0", "v2.0", "v1.9", "v10.0.0", "v1.9.10"};
  // Expected order: "v1.9" before "v1.9.0" as a prefix, then "v1.9.10", "v1.10.0", "v2.0" and
  // "v10.0.0" by number.
  std::sort(names.begin(), names.end(), release_order_less);
  EXPECT_EQ(names,
            (std::vector<std::string>{"v1.9", "v1.9.0", "v1.9.10", "v1.10.0", "v2.0", "v10.0.0"}));

  // Equal widths everywhere: exactly the text order.
  std::vector<std::string> same_width = {"v1.4.0", "vb", "v1.2.0",  "v1.3.0-x",
                                         "v1.3.0", "va", "v1.3.0!", "v1.3"};
  // Plain std::string order is the reference.
  std::vector<std::string> by_text = same_width;
  std::sort(by_text.begin(), by_text.end());
  // Wherever plain names here differ, their numbers have equal width, so numeric and text order
  // agree.
  std::sort(same_width.begin(), same_width.end(), release_order_less);
  EXPECT_EQ(same_width, by_text);
}

TEST(ReleaseOrder, IsAStrictTotalOrderOverMixedNames) {
  // Names mixing plain versions with others whose numbers differ in width: a comparison that took
  // numbers for some pairs and text for others would go round in a circle here.
  const std::vector<std::string> names = {"v1.10", "v1.9", "v1.10a", "v1.9x", "v01.9", "v1.09", "v",
                                          "v1",    "v1.",  "v1.9.0", "va1",   "v1!",   "v1a10"};
  // Checks irreflexivity, asymmetry for distinct names and transitivity over every ordered triple:
  // 13 names give 2197 triples.
  for (const auto& a : names) {
    EXPECT_FALSE(release_order_less(a, a)) << a;
    for (const auto& b : names) {
      if (a != b) {
        EXPECT_NE(release_order_less(a, b), release_order_less(b, a)) << a << " " << b;
      }
      for (const auto& c : names) {
        if (release_order_less(a, b) && release_order_less(b, c)) {
          EXPECT_TRUE(release_order_less(a, c)) << a << " < " << b << " < " << c;
        }
      }
    }
  }
}

struct RangeCase {
  const char* name;
  std::vector<std::string> folders;
  std::string current;
  std::string latest;
  std::vector<std::string> expected;
};

class ReleasesInRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ReleasesInRange, BothEndsIncludedInVersionOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(releases_in_range(c.folders, c.current, c.latest), c.expected);
}

// Results come in version order, not folder order. Folder names not starting with lowercase "v"
// are dropped even when plain, though a bound may omit the "v". "v1.2.0-fix" is kept because as
// text it sorts after "v1.2.0" and before "v1.3.0", while "vnext" sorts after "v1.3.0". A latest
// bound below current yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleasesInRange,
    ::testing::Values(
        RangeCase{"BothEnds",
                  {"v1.4.0", "v1.3.0", "v1.2.0", "v1.1.0"},
                  "v1.2.0",
                  "v1.3.0",
                  {"v1.2.0", "v1.3.0"}},
        RangeCase{"AcrossAWidthChange",
                  {"v1.10.0", "v1.8.0", "v1.9.0", "v1.11.0"},
                  "v1.9.0",
                  "v1.10.0",
                  {"v1.9.0", "v1.10.0"}},
        RangeCase{"LatestWithoutV",
                  {"v1.2.0", "v1.3.0", "v1.4.0"},
                  "v1.2.0",
                  "1.3.0",
                  {"v1.2.0", "v1.3.0"}},
        RangeCase{
            "NotStartingWithV", {"1.2.0", "V1.2.0", "old", "v1.2.0"}, "v1.0", "v2.0", {"v1.2.0"}},
        RangeCase{"OtherNamesByText",
                  {"v1.2.0-fix", "vnext", "v1.3.0"},
                  "v1.2.0",
                  "v1.3.0",
                  {"v1.2.0-fix", "v1.3.0"}},
        RangeCase{"NothingInRange", {"v1.0", "v3.0"}, "v1.5", "v2.0", {}},
        RangeCase{"LatestBelowCurrent", {"v1.0", "v1.5", "v2.0"}, "v2.0", "v1.0", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
