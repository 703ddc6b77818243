/*
 * Checks remove_tree and empty_folder against a small tree built beside an outside folder whose
 * file must outlive every call. Symbolic links inside the tree, or naming it at the top, are
 * removed or left in place but never followed into outside; a missing path gives removed false
 * with no error; a plain file is removed; emptying keeps the folder itself; and a chain of 300
 * nested folders is removed.
 */
#include "quillo/native/tree.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"

namespace fs = std::filesystem;
using quillo::native::empty_folder;
using quillo::native::remove_tree;
using quillo::native::TopLink;

namespace {

class TreeTest : public ::testing::Test {
 protected:
  // Each test gets a fresh tree: tree/a/b/f and tree/top to delete, and outside/keep/precious,
  // which the links that tests make point at.
  void SetUp() override {
    fs::create_directories(base_ / "tree" / "a" / "b");
    fs::create_directories(base_ / "outside" / "keep");
    write(base_ / "tree" / "a" / "b" / "f");
    write(base_ / "tree" / "top");
    write(base_ / "outside" / "keep" / "precious");
  }
  static void write(const fs::path& p) { std::ofstream(p) << "data"; }

  // scratch_ is declared before base_ so it is built first, since members initialise in
  // declaration order and base_ copies its path; the folder and everything in it go when the
  // fixture does.
  const quillo::test::ScratchFolder scratch_{"tree"};
  fs::path base_{scratch_.path()};
};

TEST_F(TreeTest, RemovesAWholeTree) {
  auto result = remove_tree((base_ / "tree").string());
  EXPECT_TRUE(result.removed);
  EXPECT_EQ(result.first_error, 0);
  EXPECT_FALSE(fs::exists(base_ / "tree"));
}

TEST_F(TreeTest, LinksInsideAreUnlinkedNeverEntered) {
  fs::create_directory_symlink(base_ / "outside" / "keep", base_ / "tree" / "a" / "link");
  fs::create_symlink(base_ / "outside" / "keep" / "precious", base_ / "tree" / "file-link");
  EXPECT_TRUE(remove_tree((base_ / "tree").string()).removed);
  EXPECT_TRUE(fs::exists(base_ / "outside" / "keep" / "precious"));
}

// kLeave keeps a top-level link and reports removed false; kUnlink deletes the link alone. Either
// way the file the link points at survives.
TEST_F(TreeTest, ALinkAtTheTopIsLeftOrUnlinkedButNeverFollowed) {
  fs::create_directory_symlink(base_ / "outside" / "keep", base_ / "named");
  auto left = remove_tree((base_ / "named").string(), TopLink::kLeave);
  EXPECT_FALSE(left.removed);
  EXPECT_TRUE(fs::is_symlink(base_ / "named"));
  // A trailing slash does not make the link's target the named entry.
  remove_tree((base_ / "named").string() + "/", TopLink::kLeave);
  EXPECT_TRUE(fs::exists(base_ / "outside" / "keep" / "precious"));
  auto unlinked = remove_tree((base_ / "named").string(), TopLink::kUnlink);
  EXPECT_TRUE(unlinked.removed);
  EXPECT_FALSE(fs::is_symlink(base_ / "named"));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "keep" / "precious"));
}

TEST_F(TreeTest, MissingPathIsNoError) {
  auto result = remove_tree((base_ / "nothing").string());
  EXPECT_FALSE(result.removed);
  EXPECT_EQ(result.first_error, 0);
}

TEST_F(TreeTest, PlainFileIsRemoved) {
  EXPECT_TRUE(remove_tree((base_ / "tree" / "top").string()).removed);
  EXPECT_FALSE(fs::exists(base_ / "tree" / "top"));
}

TEST_F(TreeTest, EmptyFolderKeepsTheFolderAndItsLinksTargets) {
  fs::create_directory_symlink(base_ / "outside" / "keep", base_ / "tree" / "link");
  auto result = empty_folder((base_ / "tree").string());
  EXPECT_EQ(result.first_error, 0);
  EXPECT_TRUE(fs::is_directory(base_ / "tree"));
  EXPECT_TRUE(fs::is_empty(base_ / "tree"));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "keep" / "precious"));
}

TEST_F(TreeTest, DeepTreeDoesNotExhaustTheStack) {
  fs::path p = base_ / "tree";
  for (int i = 0; i < 300; ++i) p /= "d";
  fs::create_directories(p);
  EXPECT_TRUE(remove_tree((base_ / "tree").string()).removed);
}

}  // namespace
