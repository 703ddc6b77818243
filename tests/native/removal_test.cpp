/*
 * Tests background removal and import staging. An entry is first renamed aside under a claimed
 * name, freeing its place at once, and then deleted on a background worker without following
 * links. wait_for_removals(limit) reports whether all pending removals ended within the limit. A
 * removal waits for CacheWriter and TreeWalk objects that began before it, while those begun later
 * are neither cancelled nor waited for. StagedImport builds a description in a staging folder
 * beside the cache folder and commits it by renames; what is left uncommitted goes when it is
 * destroyed.
 */
#include "quillo/native/removal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillo/native/files.hpp"
#include "quillo/native/import_target.hpp"
#include "test_support.hpp"

namespace qn = quillo::native;
namespace fs = std::filesystem;
using quillo::test::names;
using quillo::test::read_file;
using quillo::test::ScratchFolder;
using quillo::test::write_file;

namespace {

using namespace std::chrono_literals;

// O_DIRECTORY makes the open fail unless the path is a folder, and O_CLOEXEC keeps the descriptor
// out of spawned children.
qn::UniqueFd open_folder(const std::string& path) {
  return qn::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Makes folders d0 to d(folders-1), each holding a 100-byte file named f. It relies on write_file
// to create the parent folders.
void make_tree(const std::string& root, int folders) {
  for (int i = 0; i < folders; ++i) {
    write_file(root + "/d" + std::to_string(i) + "/f", std::string(100, 'x'));
  }
}

TEST(Removal, AnEntryMovedAsideGoesInTheBackgroundWithoutFollowingLinks) {
  const ScratchFolder tmp("removal");
  write_file(tmp / "outside/keep", "keep");
  make_tree(tmp / "pipeline-k", 50);
  // This link inside the doomed tree leads outside. The removal must delete the link itself, never
  // what it points to.
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "pipeline-k/link").c_str()), 0);
  const qn::UniqueFd parent = open_folder(tmp.path());

  // The result is 0 on success or an errno value, as the ENOENT check below shows.
  EXPECT_EQ(qn::discard_entry(parent.get(), "pipeline-k"), 0);
  EXPECT_FALSE(fs::exists(tmp / "pipeline-k"));  // out of the way at once
  ASSERT_TRUE(qn::wait_for_removals(60s));
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"outside"});
  EXPECT_EQ(read_file(tmp / "outside/keep"), "keep");

  // Nothing there: nothing moved, and the rename's error says so.
  EXPECT_EQ(qn::discard_entry(parent.get(), "pipeline-k"), ENOENT);
}

TEST(Removal, AClaimHandedOverIsHeldUntilItsRemovalEnded) {
  const ScratchFolder tmp("removal");
  const qn::UniqueFd parent = open_folder(tmp.path());
  // The claimed name is read here because the claim is moved into the removal below.
  qn::StagingClaim claim = qn::make_staging_folder(parent.get(), "pipeline-k", tmp.path());
  const std::string name = claim.name();
  make_tree(tmp / name, 5);
  // This writer is alive before the gate is taken. std::in_place lets the test end it with reset
  // at a chosen moment.
  std::optional<qn::CacheWriter> writer(std::in_place);
  // The gate from cancel_writers travels with the claim, so the removal waits for writers that
  // began before it.
  const std::uint64_t gate = qn::cancel_writers();
  qn::remove_in_background(parent.get(), std::move(claim), gate);
  // Held back by the writer: still there, and still claimed (no sweep of stale names takes it).
  EXPECT_FALSE(qn::wait_for_removals(200ms));
  EXPECT_TRUE(fs::exists(tmp / name));
  // The name cannot be claimed again while the pending removal holds it.
  EXPECT_FALSE(qn::StagingClaim::claim(parent.get(), name, tmp.path()).valid());
  writer.reset();
  ASSERT_TRUE(qn::wait_for_removals(60s));
  EXPECT_FALSE(fs::exists(tmp / name));
  // Once the removal has ended the name is free, and a fresh claim succeeds.
  EXPECT_TRUE(qn::StagingClaim::claim(parent.get(), name, tmp.path()).valid());
}

TEST(Removal, AClearPutsAnEmptyFolderInPlaceAndCancelsTheWritersBeforeIt) {
  const ScratchFolder tmp("removal");
  make_tree(tmp / "pipelines", 3);

  std::optional<qn::CacheWriter> before(std::in_place);
  const qn::Cleared cleared = qn::clear_folder(tmp / "pipelines");
  // kGone reports that the old folder was moved out of its place.
  EXPECT_EQ(cleared.how, qn::Cleared::How::kGone);
  EXPECT_TRUE(before->cancelled());
  // The folder is there and empty at once; the old tree waits, set aside, for the writer.
  EXPECT_TRUE(fs::is_directory(tmp / "pipelines"));
  EXPECT_TRUE(names(tmp / "pipelines").empty());
  const qn::CacheWriter after;  // began after the clear: not cancelled, not waited for
  EXPECT_FALSE(after.cancelled());
  EXPECT_FALSE(qn::wait_for_removals(200ms));
  // Two entries remain: the new empty folder and the old tree set aside under another name.
  EXPECT_EQ(names(tmp.path()).size(), 2u);
  before.reset();
  ASSERT_TRUE(qn::wait_for_removals(60s));
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"pipelines"});

  // Nothing there, even above it: made with its parents.
  EXPECT_EQ(qn::clear_folder(tmp / "a/b/pipelines").how, qn::Cleared::How::kGone);
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/pipelines"));
  // A link in its place: neither followed nor removed.
  write_file(tmp / "outside/keep", "keep");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "linked").c_str()), 0);
  // kLink reports that a link was found in the folder's place. The wait below shows that nothing
  // scheduled touched the link's target.
  EXPECT_EQ(qn::clear_folder(tmp / "linked").how, qn::Cleared::How::kLink);
  ASSERT_TRUE(qn::wait_for_removals(60s));
  EXPECT_EQ(read_file(tmp / "outside/keep"), "keep");
}

TEST(Removal, AnEmptyingInPlaceTakesOnlyWhatTheFolderHeldAndWhatNoWorkHolds) {
  const ScratchFolder tmp("removal");
  make_tree(tmp / "root", 20);
  write_file(tmp / "outside/keep", "keep");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "root/link").c_str()), 0);
  const qn::UniqueFd root = open_folder(tmp / "root");
  // The staging claim is held throughout the emptying, and its folder must survive it.
  std::optional<qn::StagingClaim> staging(
      qn::make_staging_folder(root.get(), "pipeline-k", tmp / "root"));
  const std::string staged = staging->name();

  // The returned ticket carries a done flag and an empty result that are read once the work has
  // ended.
  const auto ticket = qn::empty_in_background(tmp / "root", "root");
  ASSERT_TRUE(qn::wait_for_removals(60s));
  EXPECT_TRUE(ticket->done.load());
  EXPECT_TRUE(ticket->empty);
  EXPECT_FALSE(qn::emptying_in_progress());
  // An import's staging folder is its own, and what is made afterwards stays.
  write_file(tmp / "root/pipeline-new/f", "new");
  // The d folders and the link are gone. The staging folder and a folder made after the emptying
  // both remain.
  EXPECT_EQ(names(tmp / "root"), (std::vector<std::string>{staged, "pipeline-new"}));
  EXPECT_EQ(read_file(tmp / "outside/keep"), "keep");

  // A link in the folder's own place is not followed: nothing is emptied.
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "linked").c_str()), 0);
  const auto refused = qn::empty_in_background(tmp / "linked", "linked");
  // The refusal is decided at once: the ticket is already done, with empty false.
  EXPECT_TRUE(refused->done.load());
  EXPECT_FALSE(refused->empty);
  EXPECT_EQ(read_file(tmp / "outside/keep"), "keep");
}

TEST(Removal, ATreeSetAsideWaitsForTheWalksThatBeganBefore) {
  const ScratchFolder tmp("removal");
  make_tree(tmp / "pipeline-k", 5);
  const qn::UniqueFd parent = open_folder(tmp.path());
  // A walk begun before the discard holds the set-aside tree until it ends.
  std::optional<qn::TreeWalk> walk(std::in_place);
  ASSERT_EQ(qn::discard_entry(parent.get(), "pipeline-k"), 0);
  const qn::TreeWalk later;  // began after: not waited for
  EXPECT_FALSE(qn::wait_for_removals(200ms));
  EXPECT_EQ(names(tmp.path()).size(), 1u);  // whole, under its claimed name
  walk.reset();
  ASSERT_TRUE(qn::wait_for_removals(60s));
  EXPECT_TRUE(names(tmp.path()).empty());
}

TEST(Removal, NamesTakenOutOfAFolderAreToldFromOthers) {
  const ScratchFolder tmp("removal");
  fs::create_directories(tmp / "a/x");
  fs::create_directories(tmp / "b");
  const qn::UniqueFd a = open_folder(tmp / "a");
  struct stat sa, sb;
  ASSERT_EQ(::stat((tmp / "a").c_str(), &sa), 0);
  ASSERT_EQ(::stat((tmp / "b").c_str(), &sb), 0);
  // name_taken_since(dev, ino, mark) tells whether an entry was taken out of the folder with that
  // device and inode after the mark.
  const std::uint64_t mark = qn::name_mark();
  EXPECT_FALSE(qn::name_taken_since(sa.st_dev, sa.st_ino, mark));
  ASSERT_EQ(qn::discard_entry(a.get(), "x"), 0);
  EXPECT_TRUE(qn::name_taken_since(sa.st_dev, sa.st_ino, mark));
  // Nothing left b, so the same mark reports false for it.
  EXPECT_FALSE(qn::name_taken_since(sb.st_dev, sb.st_ino, mark));
  // The background removal must end before the scratch folder goes.
  ASSERT_TRUE(qn::wait_for_removals(60s));
}

TEST(Removal, ThePruneTakesOnlyWhatNoWorkOfTheServerHolds) {
  const ScratchFolder tmp("removal");
  const std::string root = tmp / "pipelines";
  make_tree(root + "/pipeline-k", 3);
  make_tree(root + "/pipeline-j/component-a", 3);
  write_file(tmp / "outside/keep", "keep");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (root + "/pipeline-l").c_str()), 0);
  const qn::UniqueFd root_fd = open_folder(root);
  const qn::StagingClaim staging = qn::make_staging_folder(root_fd.get(), "pipeline-m", root);
  write_file(root + "/" + staging.name() + "/component-a/f", "being imported");

  // Refused here: the staging folder and anything below it, a link named in the root, a path
  // outside, the root itself and a missing entry. discard_inside returns true only when it set
  // something aside.
  for (const std::string& named :
       {root + "/" + staging.name(), root + "/" + staging.name() + "/component-a",
        root + "/pipeline-l", tmp / "outside", root, root + "/missing"}) {
    EXPECT_FALSE(qn::discard_inside(root, named)) << named;
  }
  EXPECT_TRUE(qn::discard_inside(root, root + "/pipeline-k"));
  // The "." is resolved. Only component-a goes, and pipeline-j stays behind, empty.
  EXPECT_TRUE(qn::discard_inside(root, root + "/pipeline-j/./component-a"));
  ASSERT_TRUE(qn::wait_for_removals(60s));
  EXPECT_EQ(names(root), (std::vector<std::string>{staging.name(), "pipeline-j", "pipeline-l"}));
  EXPECT_TRUE(names(root + "/pipeline-j").empty());
  EXPECT_EQ(read_file(root + "/" + staging.name() + "/component-a/f"), "being imported");
  EXPECT_EQ(read_file(tmp / "outside/keep"), "keep");
}

// ---- an import's staging folder and its commits
// --------------------------------------------------

struct DescriptionCase {
  const char* name;
  void (*prepare)(const ScratchFolder& tmp);
};

// Each case prepares the cache folder before staging: nothing at all, an old description, a folder
// or a link where the description goes, or a link in the cache folder's own place.
const DescriptionCase kDescriptionCases[] = {
    {"no cache folder yet", [](const ScratchFolder&) {}},
    {"a description there",
     [](const ScratchFolder& tmp) {
       write_file(tmp / "pipelines/pipeline-k/pipeline.json", "old");
       write_file(tmp / "pipelines/pipeline-k/component-a/f", "kept");
     }},
    {"a folder of that name",
     [](const ScratchFolder& tmp) {
       make_tree(tmp / "pipelines/pipeline-k/pipeline.json", 10);
       write_file(tmp / "pipelines/pipeline-k/component-a/f", "kept");
     }},
    {"a link of that name",
     [](const ScratchFolder& tmp) {
       fs::create_directories(tmp / "pipelines/pipeline-k/component-a");
       write_file(tmp / "pipelines/pipeline-k/component-a/f", "kept");
       ASSERT_EQ(::symlink((tmp / "outside/keep").c_str(),
                           (tmp / "pipelines/pipeline-k/pipeline.json").c_str()),
                 0);
     }},
    {"a link in the cache folder's place",
     [](const ScratchFolder& tmp) {
       fs::create_directories(tmp / "pipelines");
       ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "pipelines/pipeline-k").c_str()), 0);
     }},
};

// The staging folder lies in pipelines, beside pipeline-k, not inside it.
std::string staged_path(const ScratchFolder& tmp, const qn::StagedImport& staged) {
  return tmp / ("pipelines/" + staged.staging_name());
}

class CommitDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(CommitDescription, PutsTheStagedDescriptionInPlaceByRenames) {
  const ScratchFolder tmp("staged");
  write_file(tmp / "outside/keep", "keep");
  GetParam().prepare(tmp);
  const bool had_component = fs::exists(tmp / "pipelines/pipeline-k/component-a/f");
  {
    qn::StagedImport staged(tmp / "pipelines/pipeline-k");
    // {1600000000, 0} becomes the description's modification time, checked below through
    // st_mtim.tv_sec.
    staged.stage_description("{\"a\": {}}", {1600000000, 0});
    // Staged beside the cache folder, which holds no new description before the commit.
    const std::vector<std::string> beside = names(tmp / "pipelines");
    // Exactly one entry in pipelines starts with ".pipeline-k.import-".
    EXPECT_EQ(
        std::count_if(beside.begin(), beside.end(),
                      [](const std::string& n) { return n.rfind(".pipeline-k.import-", 0) == 0; }),
        1);
    EXPECT_NE(read_file(staged_path(tmp, staged) + "/pipeline.json"), "");
    // The commit happens inside the block, and leaving the block destroys staged before the wait
    // below.
    staged.commit_description();
  }
  ASSERT_TRUE(qn::wait_for_removals(60s));
  // After the wait only pipeline-k is left: the staging folder and whatever the commit displaced
  // are gone.
  EXPECT_EQ(names(tmp / "pipelines"), std::vector<std::string>{"pipeline-k"});
  // In the last case the link at pipeline-k has been replaced by a real folder, while outside is
  // left untouched.
  EXPECT_FALSE(fs::is_symlink(tmp / "pipelines/pipeline-k"));
  EXPECT_EQ(read_file(tmp / "pipelines/pipeline-k/pipeline.json"), "{\"a\": {}}");
  struct stat info;
  ASSERT_EQ(::stat((tmp / "pipelines/pipeline-k/pipeline.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1600000000);
  // component-a exists only in the cases that made it, and there it must survive the commit.
  if (had_component) {
    EXPECT_EQ(read_file(tmp / "pipelines/pipeline-k/component-a/f"), "kept");
  }
  EXPECT_EQ(names(tmp / "outside"), std::vector<std::string>{"keep"});
  EXPECT_EQ(read_file(tmp / "outside/keep"), "keep");
}

INSTANTIATE_TEST_SUITE_P(Cases, CommitDescription, ::testing::ValuesIn(kDescriptionCases),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so every
                           // other character becomes '_'.
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });

TEST(StagedImport, WhatIsNotCommittedGoesAndTheCacheFolderStays) {
  const ScratchFolder tmp("staged");
  write_file(tmp / "pipelines/pipeline-k/component-a/f", "old");
  {
    // Staged here but never committed.
    qn::StagedImport staged(tmp / "pipelines/pipeline-k");
    staged.stage_description("{}", {1600000000, 0});
  }
  ASSERT_TRUE(qn::wait_for_removals(60s));
  EXPECT_EQ(names(tmp / "pipelines"), std::vector<std::string>{"pipeline-k"});
  // The cache folder's old content is untouched, since nothing was committed.
  EXPECT_EQ(read_file(tmp / "pipelines/pipeline-k/component-a/f"), "old");
}

}  // namespace
