/*
 * Checks walk_tree on a small tree with a folder link. Each visited entry's member name starts
 * from the given root name "m", a folder comes before its entries, entries are sorted by byte and
 * walked depth first, and links are listed but not entered. A link given as the root is a single
 * entry, and a missing root throws OsError carrying ENOENT.
 */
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
using quillo::native::walk_tree;

namespace {

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "top" / "a" / "y");
    fs::create_directories(base_ / "outside" / "inner");
    for (const char* f : {"top/b.bin", "top/A.bin", "top/a/x", "top/a/y/z", "outside/inner/f"}) {
      std::ofstream(base_ / f) << "data";
    }
    fs::create_directory_symlink(base_ / "outside", base_ / "top" / "link");
  }

  std::vector<std::string> members(const std::string& path) {
    std::vector<std::string> out;
    walk_tree(path, "m", [&out](const quillo::native::WalkEntry& e) { out.push_back(e.member); });
    return out;
  }

  const quillo::test::ScratchFolder scratch_{"walk"};
  fs::path base_{scratch_.path()};
};

TEST_F(WalkTest, FolderFirstThenSortedEntriesDepthFirstWithoutEnteringLinks) {
  // "A.bin" precedes "a" because 0x41 comes before 0x61, and nothing under outside appears through
  // m/link.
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
