#include "quillo/native/cache_walk.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillo/native/errors.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using quillo::native::name_less;
using quillo::native::walk_tree;

namespace {

// Python's order of the same names (sorted(os.fsdecode(n) for n in names), encoded back): by code
// point, undecodable bytes as U+DC80..U+DCFF, which is not the order of the raw bytes.
TEST(NameOrder, FollowsPythonsOrderOfDecodedNames) {
  const std::vector<std::string> python_order = {"A.bin",
                                                 "B",
                                                 "Z",
                                                 "a",
                                                 "a-b",
                                                 "a.b",
                                                 "b.bin",
                                                 "\xc3\xa9",
                                                 "\xc0\xaf",
                                                 "\xed\xa0\x80",
                                                 "\xff",
                                                 "\xef\xbf\xbd",
                                                 "\xf0\x9f\x98\x80"};
  std::vector<std::string> names = python_order;
  std::reverse(names.begin(), names.end());
  std::sort(names.begin(), names.end(), name_less);
  EXPECT_EQ(names, python_order);
  EXPECT_TRUE(name_less("a", "a.b"));
  EXPECT_FALSE(name_less("a.b", "a"));
  EXPECT_FALSE(name_less("a", "a"));
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = quillo::test::fresh_folder("walk");
    fs::create_directories(base_ / "top" / "a" / "y");
    fs::create_directories(base_ / "outside" / "inner");
    for (const char* f : {"top/b.bin", "top/A.bin", "top/a/x", "top/a/y/z", "outside/inner/f"}) {
      std::ofstream(base_ / f) << "data";
    }
    fs::create_directory_symlink(base_ / "outside", base_ / "top" / "link");
  }
  void TearDown() override { fs::remove_all(base_); }

  std::vector<std::string> members(const std::string& path) {
    std::vector<std::string> out;
    walk_tree(path, "m", [&out](const quillo::native::WalkEntry& e) { out.push_back(e.member); });
    return out;
  }

  fs::path base_;
};

TEST_F(WalkTest, FolderFirstThenSortedEntriesDepthFirstWithoutEnteringLinks) {
  EXPECT_EQ(members((base_ / "top").string()),
            (std::vector<std::string>{"m", "m/A.bin", "m/a", "m/a/x", "m/a/y", "m/a/y/z", "m/b.bin",
                                      "m/link"}));
}

TEST_F(WalkTest, ALinkAtTheTopIsOneEntryAndAMissingPathFails) {
  EXPECT_EQ(members((base_ / "top" / "link").string()), std::vector<std::string>{"m"});
  try {
    members((base_ / "missing").string());
    FAIL() << "no error for a missing path";
  } catch (const quillo::native::OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
}

}  // namespace
