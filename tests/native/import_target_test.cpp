/*
 * Checks the native import's handling of staging folders in a cache root. Staging names of the
 * form ".<owner>.import-<suffix>" or ".<owner>.old-<suffix>" are parsed back to their owner. A
 * cache folder may be a single symbolic link to a real folder of its own. Stale staging folders
 * are removed both in the root and beside a linked folder's target, while any staging folder still
 * held by a StagingClaim in this process is kept. Removal runs in the background, so every check
 * of the folder contents waits on wait_for_removals first.
 */
#include "quillo/native/import_target.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quillo/native/files.hpp"
#include "quillo/native/removal.hpp"
#include "test_support.hpp"

namespace qn = quillo::native;
namespace fs = std::filesystem;
using quillo::test::names;
using quillo::test::read_file;
using quillo::test::ScratchFolder;
using quillo::test::write_file;

namespace {

using namespace std::chrono_literals;

TEST(StagingOwner, ReadsOnlyTheNamesTheImportMakes) {
  EXPECT_EQ(qn::staging_owner(".pipeline-k.import-ab12cd34"), "pipeline-k");
  EXPECT_EQ(qn::staging_owner(".pipeline-k.old-ab12cd34"), "pipeline-k");
  // When the owner itself contains ".import-x", only the last suffix is split off.
  EXPECT_EQ(qn::staging_owner(".pipeline-k.import-x.import-ab12cd34"), "pipeline-k.import-x");
  // Refused: no leading dot, a seven-character or uppercase suffix, another word than import or
  // old, an empty owner, and empty text. Each gives an empty string.
  for (const char* other : {"pipeline-k.import-ab12cd34", ".pipeline-k.import-ab12cd3",
                            ".pipeline-k.import-AB12CD34", ".pipeline-k.export-ab12cd34",
                            "..import-ab12cd34", ".import-ab12cd34", "", "."}) {
    EXPECT_EQ(qn::staging_owner(other), "") << other;
  }
}

TEST(CacheFolderInPlace, FollowsALinkOnceToAFolderOfItsOwn) {
  const ScratchFolder tmp("target");
  const std::string root = tmp / "pipelines";
  fs::create_directories(root);
  fs::create_directories(tmp / "disk/caches");
  // Not a link: as given, whether it exists or not.
  EXPECT_EQ(qn::cache_folder_in_place(root + "/pipeline-a"), root + "/pipeline-a");
  ASSERT_EQ(::symlink((tmp / "disk/caches").c_str(), (root + "/pipeline-b").c_str()), 0);
  // An absolute link resolves to the canonical path of its target.
  EXPECT_EQ(qn::cache_folder_in_place(root + "/pipeline-b"), fs::canonical(tmp / "disk/caches"));
  // A relative target is taken from the link's own folder, with "." parts removed.
  ASSERT_EQ(::symlink("../disk/./caches", (root + "/pipeline-c").c_str()), 0);
  EXPECT_EQ(qn::cache_folder_in_place(root + "/pipeline-c"), fs::canonical(tmp / "disk/caches"));

  write_file(tmp / "disk/file", "f");
  ASSERT_EQ(::symlink("pipeline-b", (root + "/pipeline-d").c_str()), 0);  // a link to a link
  // Refused targets: a dangling path, a file, a link to a link, "." (the root itself), an ancestor
  // of the root, and "/".
  for (const std::string& text : {std::string("../nowhere"), tmp / "disk/file",
                                  std::string("pipeline-d"), std::string("."), tmp.path(),
                                  std::string("/")}) {
    const std::string link = root + "/pipeline-x";
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(text.c_str(), link.c_str()), 0);
    EXPECT_THROW(qn::cache_folder_in_place(link), qn::UnusableCacheFolder) << text;
  }
}

TEST(RemoveStaleStaging, TakesWhatNoImportOfThisProcessHolds) {
  const ScratchFolder tmp("target");
  const std::string root = tmp / "pipelines";
  fs::create_directories(tmp / "outside");
  write_file(tmp / "outside/victim", "keep");
  write_file(root + "/.pipeline-k.import-aaaaaaaa/component-a/f", "stale");
  write_file(root + "/.pipeline-k.old-bbbbbbbb/f", "stale");
  write_file(root + "/.pipeline-j.import-aaaaaaaa/f", "another kernel's");
  // A link with a staging name pointing outside the root: only the link may go, never the victim
  // file it reaches.
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (root + "/.pipeline-k.import-cccccccc").c_str()),
            0);
  fs::create_directories(root + "/pipeline-k");

  // One held by an import of this process stays while it is held.
  const qn::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  qn::StagingClaim held = qn::make_staging_folder(root_fd.get(), "pipeline-k", root);
  ASSERT_TRUE(held.valid());
  // A second claim on a held name fails, which is how removal knows to skip it.
  EXPECT_FALSE(qn::StagingClaim::claim(root_fd.get(), held.name(), root).valid());

  // Three are taken: pipeline-k's stale import and old folders, and the link. pipeline-j's folder
  // and the held claim stay.
  EXPECT_EQ(qn::remove_stale_staging(root + "/pipeline-k"), 3u);
  ASSERT_TRUE(qn::wait_for_removals(60s));
  EXPECT_EQ(names(root), (std::vector<std::string>{".pipeline-j.import-aaaaaaaa", held.name(),
                                                   "pipeline-k"}));
  EXPECT_EQ(names(tmp / "outside"), std::vector<std::string>{"victim"});

  // Assigning an empty claim releases the held name, so the next sweep treats it as stale.
  held = qn::StagingClaim();  // released: stale from now on
  // Trees set aside inside the root under its own name (a prune's, an emptying's) go too; other
  // names of that shape, of no kernel's folder, stay.
  write_file(root + "/.pipelines.old-dddddddd/pipeline-x/f", "set aside");
  write_file(root + "/.notes.old-eeeeeeee", "the user's");
  // The sweep over every "pipeline-" owner takes pipeline-j's folder, the released claim and the
  // root's own ".pipelines.old-" tree. That makes three; the ".notes.old-" file, of no such owner,
  // stays.
  EXPECT_EQ(qn::remove_stale_staging_in(root, "pipeline-"), 3u);
  ASSERT_TRUE(qn::wait_for_removals(60s));
  EXPECT_EQ(names(root), (std::vector<std::string>{".notes.old-eeeeeeee", "pipeline-k"}));
  EXPECT_EQ(read_file(tmp / "outside/victim"), "keep");
}

TEST(RemoveStaleStaging, FindsThoseBesideTheFolderALinkedCacheFolderNames) {
  const ScratchFolder tmp("target");
  const std::string root = tmp / "pipelines";
  fs::create_directories(root);
  fs::create_directories(tmp / "disk/caches");
  fs::create_directories(tmp / "disk/.caches.import-aaaaaaaa");
  fs::create_directories(tmp / "disk/.other.import-aaaaaaaa");
  ASSERT_EQ(::symlink((tmp / "disk/caches").c_str(), (root + "/pipeline-k").c_str()), 0);
  // For a linked cache folder, staging named after the target ("caches") is found beside the
  // target, not in the root. The ".other" folder stays.
  EXPECT_EQ(qn::remove_stale_staging_in(root, "pipeline-"), 1u);
  ASSERT_TRUE(qn::wait_for_removals(60s));
  EXPECT_EQ(names(tmp / "disk"), (std::vector<std::string>{".other.import-aaaaaaaa", "caches"}));

  fs::create_directories(tmp / "disk/.caches.old-aaaaaaaa");
  EXPECT_EQ(qn::remove_stale_staging(root + "/pipeline-k"), 1u);
  ASSERT_TRUE(qn::wait_for_removals(60s));
  EXPECT_EQ(names(tmp / "disk"), (std::vector<std::string>{".other.import-aaaaaaaa", "caches"}));
  // The sweep removes staging beside the target but leaves the link itself in place.
  EXPECT_TRUE(fs::is_symlink(root + "/pipeline-k"));

  // A cache root that does not exist: nothing to do.
  EXPECT_EQ(qn::remove_stale_staging_in(tmp / "none", "pipeline-"), 0u);
}

}  // namespace
