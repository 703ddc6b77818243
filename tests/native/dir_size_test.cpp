/*
 * Checks dir_size. File sizes are summed at any depth, and links count as what they point to.
 * Folders the server holds are left out, a link back into the walk fails with ELOOP, and 400
 * nested levels are walked. A root that cannot be listed throws OsError with the errno of that
 * failure.
 */
#include "quillo/native/dir_size.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/import_target.hpp"
#include "quillo/native/removal.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using quillo::native::dir_size;
using quillo::native::OsError;

namespace {

class DirSizeTest : public ::testing::Test {
 protected:
  void write(const fs::path& path, std::size_t bytes) {
    quillo::test::write_file(path, std::string(bytes, 'x'));
  }

  // Returns the errno of the OsError that dir_size throws, or 0 when it returns normally.
  int error_of(const fs::path& path) {
    try {
      dir_size(path.string());
    } catch (const OsError& e) {
      return e.error_number();
    }
    return 0;
  }

  const quillo::test::ScratchFolder scratch_{"dir-size"};
  fs::path root_{scratch_.path()};
};

TEST_F(DirSizeTest, SumsFilesAtAnyDepth) {
  // An empty root sums to 0.
  EXPECT_EQ(dir_size(root_.string()), 0u);
  write(root_ / "a", 10);
  write(root_ / "b", 20);
  write(root_ / "sub" / "deeper" / "c", 5);
  EXPECT_EQ(dir_size(root_.string()), 35u);
}

// What the server holds (a folder an import fills, a tree set aside for removal) is not cache; a
// name of that shape that nothing holds is counted like any other.
TEST_F(DirSizeTest, LeavesOutWhatTheServerHolds) {
  // pipeline-k holds 10 bytes and .pipeline-k.old-aaaaaaaa holds 20; the latter only has the shape
  // of a set-aside name.
  write(root_ / "pipeline-k" / "f", 10);
  write(root_ / ".pipeline-k.old-aaaaaaaa" / "f", 20);
  const quillo::native::UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const quillo::native::StagingClaim staging =
      quillo::native::make_staging_folder(fd.get(), "pipeline-k", root_.string());
  // The staging folder gets 1000 bytes that must not be counted.
  write(root_ / staging.name() / "f", 1000);
  {
    std::optional<quillo::native::TreeWalk> walk(std::in_place);  // keeps the tree below whole
    ASSERT_EQ(quillo::native::discard_entry(fd.get(), "pipeline-k"), 0);
    // After discard_entry has set pipeline-k aside, only the 20 bytes of the lookalike are
    // counted; the 10 in the discarded tree and the 1000 in staging are left out.
    EXPECT_EQ(dir_size(root_.string()), 20u);
  }
  // The test fails unless every removal ends within 60 seconds.
  ASSERT_TRUE(quillo::native::wait_for_removals(std::chrono::seconds(60)));
}

TEST_F(DirSizeTest, LinksCountAsTheirTarget) {
  write(root_ / "outside" / "file", 7);
  write(root_ / "outside" / "folder" / "x", 3);
  write(root_ / "walked" / "own", 1);
  fs::create_symlink(root_ / "outside" / "file", root_ / "walked" / "to-file");
  fs::create_directory_symlink(root_ / "outside" / "folder", root_ / "walked" / "to-folder");
  fs::create_symlink(root_ / "missing", root_ / "walked" / "dangling");
  fs::create_symlink(root_ / "walked" / "self", root_ / "walked" / "self");
  // The sum is 1 byte of own, 7 through to-file and 3 through to-folder; the dangling link and the
  // link to itself add nothing.
  EXPECT_EQ(dir_size((root_ / "walked").string()), 1u + 7u + 3u);
}

TEST_F(DirSizeTest, LinkBackIntoTheWalkIsAnError) {
  write(root_ / "a" / "b" / "f", 1);
  // up leads back to a, the root of the walk.
  fs::create_directory_symlink(root_ / "a", root_ / "a" / "b" / "up");
  EXPECT_EQ(error_of(root_ / "a"), ELOOP);
}

TEST_F(DirSizeTest, DeepTreeDoesNotExhaustTheStack) {
  fs::path deep = root_;
  // Four hundred nested folders, each named "d".
  for (int i = 0; i < 400; ++i) deep /= "d";
  write(deep / "leaf", 9);
  EXPECT_EQ(dir_size(root_.string()), 9u);
}

TEST_F(DirSizeTest, UnlistableFoldersAreErrors) {
  write(root_ / "file", 1);
  EXPECT_EQ(error_of(root_ / "missing"), ENOENT);
  EXPECT_EQ(error_of(root_ / "file"), ENOTDIR);
}

}  // namespace
