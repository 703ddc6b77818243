/*
 * Tests the path helpers. join_path and split_path are string operations checked against tables.
 * resolve_inside resolves a path through links and returns it only when it lies strictly below a
 * root folder, else nullopt; resolve_parents_inside does the same but leaves the last component
 * unresolved. The fixture builds a root, a folder outside it and a sibling whose name starts with
 * the root's name. The parameterised parents test derives from that fixture, so each case gets a
 * fresh tree and then adds its own links.
 */
#include "quillo/native/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace fs = std::filesystem;
using quillo::native::join_path;
using quillo::native::resolve_inside;
using quillo::native::resolve_parents_inside;
using quillo::native::split_path;

namespace {

struct JoinCase {
  const char* name;
  const char* base;
  const char* part;
  const char* expected;
};

class JoinTest : public ::testing::TestWithParam<JoinCase> {};

// A part that starts with "/" replaces the base, and an empty base yields the part alone. An empty
// part leaves a trailing separator: "/r" and "" give "/r/".
TEST_P(JoinTest, JoinsAsPythonDoes) {
  EXPECT_EQ(join_path(GetParam().base, GetParam().part), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, JoinTest,
                         ::testing::Values(JoinCase{"Plain", "/r", "dataset", "/r/dataset"},
                                           JoinCase{"BaseEndsInSeparator", "/r/", "dataset",
                                                    "/r/dataset"},
                                           JoinCase{"EmptyBase", "", "dataset", "dataset"},
                                           JoinCase{"AbsolutePartReplaces", "/r", "/abs", "/abs"},
                                           JoinCase{"EmptyPart", "/r", "", "/r/"},
                                           JoinCase{"Relative", "r", "a b", "r/a b"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
  const char* name;
  const char* path;
  const char* parent;
  const char* last;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// Trailing slashes are dropped before the cut, so "/a/b//" splits into "/a" and "b". A name
// without a slash gets "." as its parent, and the root "//" gives "/" with an empty name.
TEST_P(SplitTest, CutsAtTheLastSlash) {
  const auto split = split_path(GetParam().path);
  EXPECT_EQ(split.parent, GetParam().parent);
  EXPECT_EQ(split.name, GetParam().last);
}

INSTANTIATE_TEST_SUITE_P(Paths, SplitTest,
                         ::testing::Values(SplitCase{"Plain", "/a/b/c", "/a/b", "c"},
                                           SplitCase{"TrailingSlashes", "/a/b//", "/a", "b"},
                                           SplitCase{"EntryOfTheRoot", "/a", "/", "a"},
                                           SplitCase{"BareName", "a", ".", "a"},
                                           SplitCase{"Relative", "a/b", "a", "b"},
                                           SplitCase{"TheRoot", "//", "/", ""},
                                           SplitCase{"Empty", "", ".", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

class ResolveInsideTest : public ::testing::Test {
 protected:
  // The folders must exist before fs::canonical, which fails on a missing path. base_ is
  // canonicalised so the expected strings match the resolved results even if the scratch path
  // itself runs through a link.
  void SetUp() override {
    fs::create_directories(base_ / "root" / "pipeline-K" / "component-a");
    fs::create_directories(base_ / "outside");
    fs::create_directories(base_ / "root-sibling");
    base_ = fs::canonical(base_);
  }

  // Every check resolves against base_/root, so tests pass only the candidate path.
  std::optional<std::string> inside(const fs::path& path) {
    return resolve_inside((base_ / "root").string(), path.string());
  }

  // scratch_ is declared before base_ and so is constructed first; base_'s initialiser reads
  // scratch_.path().
  const quillo::test::ScratchFolder scratch_{"paths"};
  fs::path base_{scratch_.path()};
};

TEST_F(ResolveInsideTest, FoldersBelowTheRootResolve) {
  EXPECT_EQ(inside(base_ / "root" / "pipeline-K"), (base_ / "root" / "pipeline-K").string());
  // The ".." is taken after component-a, so the result names pipeline-K itself.
  EXPECT_EQ(inside(base_ / "root" / "pipeline-K" / "component-a" / ".."),
            (base_ / "root" / "pipeline-K").string());
  // A link from elsewhere that leads into the root names a folder inside it.
  fs::create_directory_symlink(base_ / "root" / "pipeline-K", base_ / "outside" / "link-in");
  // The result is the link's resolved target, not the link's own path.
  EXPECT_EQ(inside(base_ / "outside" / "link-in"), (base_ / "root" / "pipeline-K").string());
}

TEST_F(ResolveInsideTest, EverythingElseIsRefused) {
  fs::create_directory_symlink(base_ / "outside", base_ / "root" / "link-out");
  // The root itself is refused, whether given plainly or as "root/.": only paths strictly below it
  // resolve.
  EXPECT_EQ(inside(base_ / "root"), std::nullopt);
  EXPECT_EQ(inside(base_ / "root" / "."), std::nullopt);
  EXPECT_EQ(inside(base_ / "outside"), std::nullopt);
  EXPECT_EQ(inside(base_ / "root" / ".." / "outside"), std::nullopt);
  // root-sibling starts with the same characters as root but lies beside it, so a bare text-prefix
  // test would not refuse it.
  EXPECT_EQ(inside(base_ / "root-sibling"), std::nullopt);
  // link-out sits in the root, but following it leads outside.
  EXPECT_EQ(inside(base_ / "root" / "link-out"), std::nullopt);
  EXPECT_EQ(inside(base_ / "root" / "missing"), std::nullopt);
  EXPECT_EQ(inside(""), std::nullopt);
  // A root that does not exist refuses everything named below it.
  EXPECT_EQ(resolve_inside((base_ / "no-root").string(), (base_ / "no-root" / "x").string()),
            std::nullopt);
}

TEST_F(ResolveInsideTest, RootGivenThroughALink) {
  fs::create_directory_symlink(base_ / "root", base_ / "root-link");
  // The root may itself be given through a link. The result comes back in resolved form, under
  // root rather than root-link.
  EXPECT_EQ(
      resolve_inside((base_ / "root-link").string(), (base_ / "root-link" / "pipeline-K").string()),
      (base_ / "root" / "pipeline-K").string());
}

// The prune's form: the parents resolve, the named entry itself is never followed.
struct ParentsCase {
  const char* name;
  const char* path;      // below the test folder
  const char* expected;  // below the test folder; nullptr: refused
};

class ResolveParentsInsideTest : public ResolveInsideTest,
                                 public ::testing::WithParamInterface<ParentsCase> {};

TEST_P(ResolveParentsInsideTest, KeepsTheLastComponent) {
  // There are four links: one in the root leading out, one in the root leading to pipeline-K, one
  // standing for the root, and one outside leading in.
  fs::create_directory_symlink(base_ / "outside", base_ / "root" / "link-out");
  fs::create_directory_symlink(base_ / "root" / "pipeline-K", base_ / "root" / "link-in");
  fs::create_directory_symlink(base_ / "root", base_ / "root-link");
  fs::create_directory_symlink(base_ / "root" / "pipeline-K", base_ / "outside" / "link-to-K");
  const ParentsCase& c = GetParam();
  const auto got = resolve_parents_inside((base_ / "root").string(), (base_ / c.path).string());
  // A null expected value means the case must be refused.
  if (c.expected == nullptr) {
    EXPECT_EQ(got, std::nullopt);
  } else {
    EXPECT_EQ(got, (base_ / c.expected).string());
  }
}

// Only the last component stays unresolved. So root/link-out is kept as its own name, while
// root/link-out/x is refused because its parent resolves outside. outside/link-to-K is refused
// because its parent lies outside. DotsToRoot lands on the root itself, which is refused. A
// missing last entry is accepted, but a missing parent is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveParentsInsideTest,
    ::testing::Values(ParentsCase{"Plain", "root/pipeline-K", "root/pipeline-K"},
                      ParentsCase{"TrailingSlash", "root/pipeline-K/", "root/pipeline-K"},
                      ParentsCase{"Missing", "root/never-made", "root/never-made"},
                      // A link at the named place is kept as the name, whatever it points to.
                      ParentsCase{"LinkOutIsNotFollowed", "root/link-out", "root/link-out"},
                      ParentsCase{"LinkInIsNotFollowed", "root/link-in", "root/link-in"},
                      ParentsCase{"ParentThroughLink", "root-link/pipeline-K", "root/pipeline-K"},
                      ParentsCase{"ParentLinkOut", "root/link-out/x", nullptr},
                      ParentsCase{"LinkFromOutsideIsOutside", "outside/link-to-K", nullptr},
                      ParentsCase{"Dots", "root/pipeline-K/component-a/..", "root/pipeline-K"},
                      ParentsCase{"DotsToRoot", "root/pipeline-K/..", nullptr},
                      ParentsCase{"Root", "root", nullptr},
                      ParentsCase{"Outside", "outside", nullptr},
                      ParentsCase{"MissingParent", "root/no-parent/x", nullptr}),
    [](const ::testing::TestParamInfo<ParentsCase>& info) { return std::string(info.param.name); });

}  // namespace
