/*
 * Checks the snippet library's file helpers against real folders. It covers a name check for
 * single path components under two rule sets, subfolder listing in code point order, and the
 * gathering of snippet.json definitions. It also covers whole-file reads, reads bounded to regular
 * files, and an existence check. LibraryWalk gives each test a scratch folder holding lib and a
 * sibling outside, where links, FIFOs and sparse files test how each helper follows or refuses
 * them. Failures arrive as OsError, and the tests compare its errno directly.
 */
#include "quillo/native/snippet_library.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using quillo::native::entry_exists;
using quillo::native::is_plain_component;
using quillo::native::list_folders;
using quillo::native::OsError;
using quillo::native::read_file;
using quillo::native::read_regular_file;
using quillo::native::read_snippet_definitions;
using quillo::native::SnippetDefinitionFile;
using quillo::test::write_file;

namespace {

// --- the name test ----------------------------------------------------------------------------

struct ComponentCase {
  // posix and windows are the expected answers with the second argument false and true.
  std::string name;
  bool posix;
  bool windows;
};

class PlainComponent : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(PlainComponent, UnderBothRuleSets) {
  EXPECT_EQ(is_plain_component(GetParam().name, false), GetParam().posix) << GetParam().name;
  EXPECT_EQ(is_plain_component(GetParam().name, true), GetParam().windows) << GetParam().name;
}

// Empty names, dot, dot-dot, slashes and NUL bytes fail under both rule sets. Backslashes and a
// colon after a letter fail only with the second argument true, and leading dots alone are
// allowed.
INSTANTIATE_TEST_SUITE_P(
    Names, PlainComponent,
    ::testing::Values(ComponentCase{"pandas", true, true}, ComponentCase{".hidden", true, true},
                      ComponentCase{"...", true, true}, ComponentCase{"a b", true, true},
                      ComponentCase{"", false, false}, ComponentCase{".", false, false},
                      ComponentCase{"..", false, false}, ComponentCase{"a/b", false, false},
                      ComponentCase{"/etc", false, false}, ComponentCase{"../x", false, false},
                      ComponentCase{"a/", false, false},
                      ComponentCase{std::string("a\0b", 3), false, false},
                      ComponentCase{std::string("\0", 1), false, false},
                      ComponentCase{"a\\b", true, false}, ComponentCase{"..\\x", true, false},
                      ComponentCase{"C:", true, false}, ComponentCase{"c:x", true, false}));

// --- the walk over a library in a temporary folder ----------------------------------------------

class LibraryWalk : public ::testing::Test {
 protected:
  // outside sits beside lib so that links can point out of the library.
  void SetUp() override {
    fs::create_directories(base_ / "lib");
    fs::create_directories(base_ / "outside");
  }

  // scratch_ comes before base_, so it exists when base_ copies its path.
  const quillo::test::ScratchFolder scratch_{"snippets"};
  fs::path base_{scratch_.path()};
};

// Folders and links that resolve to folders are listed. The file, the link to a file, the dangling
// link and the self-loop are dropped. In code point order, .dot comes before C, and C comes before
// the lowercase names.
TEST_F(LibraryWalk, FoldersInCodePointOrderLinksByTarget) {
  const fs::path lib = base_ / "lib";
  for (const char* name : {"b", "a", "C", ".dot", "\xC3\xA9", "z", "\xFF", "\xEE\x80\x80"}) {
    fs::create_directory(lib / name);
  }
  write_file(lib / "file", "x");
  fs::create_directory_symlink(base_ / "outside", lib / "linked");
  fs::create_symlink(lib / "file", lib / "link-to-file");
  fs::create_symlink(lib / "gone", lib / "dangling");
  fs::create_symlink(lib / "loop", lib / "loop");
  // The byte 0xFF decodes to U+DCFF, which comes before U+E000 although its byte is larger.
  EXPECT_EQ(list_folders(lib.string()),
            (std::vector<std::string>{".dot", "C", "a", "b", "linked", "z", "\xC3\xA9", "\xFF",
                                      "\xEE\x80\x80"}));
}

// A file gives ENOTDIR; a missing path must also throw OsError, though its errno is not checked.
TEST_F(LibraryWalk, FoldersOfSomethingThatIsNotAFolderFail) {
  write_file(base_ / "lib" / "file", "x");
  try {
    list_folders((base_ / "lib" / "file").string());
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), ENOTDIR);
  }
  EXPECT_THROW(list_folders((base_ / "missing").string()), OsError);
}

// Only folders with a readable snippet.json yield a definition. no-definition has none, stray-file
// is no folder, and the dangling link is skipped without an error. The three that remain come
// sorted by folder name, with linked read through its link into outside.
TEST_F(LibraryWalk, DefinitionsOfTheSnippetFoldersThatHaveOne) {
  const fs::path cat = base_ / "lib" / "cat";
  write_file(cat / "b" / "snippet.json", "B");
  write_file(cat / "a" / "snippet.json", "A");
  write_file(cat / "a" / "snippet.jinja", "template");
  write_file(cat / "no-definition" / "snippet.jinja", "t");
  write_file(cat / "stray-file", "x");
  write_file(base_ / "outside" / "snippet.json", "OUT");
  fs::create_directory_symlink(base_ / "outside", cat / "linked");
  fs::create_directories(cat / "dangling-definition");
  fs::create_symlink(cat / "gone", cat / "dangling-definition" / "snippet.json");
  const std::vector<SnippetDefinitionFile> got = read_snippet_definitions(cat.string());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].snippet_id, "a");
  EXPECT_EQ(got[0].content, "A");
  EXPECT_EQ(got[1].snippet_id, "b");
  EXPECT_EQ(got[2].snippet_id, "linked");
  EXPECT_EQ(got[2].content, "OUT");
}

// Unlike a missing definition, a snippet.json that is a folder does not get skipped: the whole
// call throws EISDIR.
TEST_F(LibraryWalk, ADefinitionThatCannotBeReadEndsTheWalk) {
  const fs::path cat = base_ / "lib" / "cat";
  write_file(cat / "a" / "snippet.json", "A");
  fs::create_directories(cat / "b" / "snippet.json");
  try {
    read_snippet_definitions(cat.string());
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), EISDIR);
  }
}

// The NUL inside the 200000 bytes checks that read_file returns the full length rather than
// stopping at a zero byte.
TEST_F(LibraryWalk, ReadFileWholeAndAPipeWithoutWriterDoesNotBlock) {
  std::string big(200000, 'x');
  big[123456] = '\0';
  write_file(base_ / "big", big);
  EXPECT_EQ(read_file((base_ / "big").string()), big);
  const fs::path fifo = base_ / "fifo";
  // A read-only open of a FIFO with no writer normally blocks, yet read_file returns an empty
  // string here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file(fifo.string()), "");
  EXPECT_THROW(read_file((base_ / "missing").string()), OsError);
  EXPECT_THROW(read_file((base_ / "lib").string()), OsError);
}

// The error number that read_regular_file raises for `path`, or 0 when it reads.
int regular_read_error(const fs::path& path, std::size_t limit, std::string* content = nullptr) {
  try {
    std::string read = read_regular_file(path.string(), limit);
    // content is set only on success and is left unchanged when the read throws.
    if (content != nullptr) *content = read;
    return 0;
  } catch (const OsError& e) {
    return e.error_number();
  }
}

// The limit is inclusive: ten bytes pass at 10 and fail with EFBIG at 9. A link to a regular file
// is followed, while a device reached by link, a FIFO and a folder are refused by their type.
TEST_F(LibraryWalk, ReadRegularReadsOnlyRegularFilesUpToTheLimit) {
  write_file(base_ / "ten", "0123456789");
  fs::create_symlink(base_ / "ten", base_ / "link-to-ten");
  fs::create_symlink("/dev/zero", base_ / "link-to-zero");
  ASSERT_EQ(mkfifo((base_ / "fifo").c_str(), 0600), 0);
  std::string content;
  EXPECT_EQ(regular_read_error(base_ / "ten", 10, &content), 0);
  EXPECT_EQ(content, "0123456789");
  EXPECT_EQ(regular_read_error(base_ / "link-to-ten", 10), 0);
  EXPECT_EQ(regular_read_error(base_ / "ten", 9), EFBIG);
  EXPECT_EQ(regular_read_error(base_ / "link-to-zero", 1 << 20), EINVAL);
  EXPECT_EQ(regular_read_error(base_ / "fifo", 1 << 20), EINVAL);  // and it does not block
  EXPECT_EQ(regular_read_error(base_ / "lib", 1 << 20), EISDIR);
  EXPECT_EQ(regular_read_error(base_ / "missing", 1 << 20), ENOENT);
  // A sparse file far larger than the limit is refused by its size, without being read.
  write_file(base_ / "sparse", "");
  // 1 << 40 bytes is 1 TiB, about a million times the 1 MiB limit, and it is made without writing
  // any data.
  ASSERT_EQ(::truncate((base_ / "sparse").c_str(), 1LL << 40), 0);
  EXPECT_EQ(regular_read_error(base_ / "sparse", 1 << 20), EFBIG);
}

// A definition that links to a device ends the whole walk with EINVAL, the same errno that
// read_regular_file gives a link to /dev/zero.
TEST_F(LibraryWalk, ADefinitionThatIsNoRegularFileEndsTheWalk) {
  const fs::path cat = base_ / "lib" / "cat";
  write_file(cat / "a" / "snippet.json", "A");
  fs::create_directories(cat / "b");
  fs::create_symlink("/dev/zero", cat / "b" / "snippet.json");
  try {
    read_snippet_definitions(cat.string());
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), EINVAL);
  }
}

// Links are followed: a dangling link and a self-loop count as absent, as does a path below a
// regular file.
TEST_F(LibraryWalk, ExistenceAsPathExistsJudgesIt) {
  write_file(base_ / "file", "x");
  fs::create_symlink(base_ / "gone", base_ / "dangling");
  fs::create_symlink(base_ / "loop", base_ / "loop");
  EXPECT_TRUE(entry_exists((base_ / "file").string()));
  EXPECT_TRUE(entry_exists((base_ / "lib").string()));
  EXPECT_FALSE(entry_exists((base_ / "missing").string()));
  EXPECT_FALSE(entry_exists((base_ / "file" / "below").string()));
  EXPECT_FALSE(entry_exists((base_ / "dangling").string()));
  EXPECT_FALSE(entry_exists((base_ / "loop").string()));
}

}  // namespace
