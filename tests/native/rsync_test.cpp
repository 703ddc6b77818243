/*
 * Checks the rsync helpers for comparing a staged dataset with its stored copy. They parse rsync's
 * itemised output into added, deleted and edited paths, pick the highest vN entry name, build the
 * dry-run command and list dataset folders. They also decide which locale variable a child process
 * needs. Parsing and version rules run as value-parameterised tables. Folder tests work in a fresh
 * scratch folder that holds dataset and dataset-staged. Locale tests change the environment only
 * inside EnvVar scopes, which restore it when they close.
 */
#include "quillo/native/rsync.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quillo/native/errors.hpp"
#include "quillo/native/locale.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using quillo::native::ChangeKind;
using quillo::native::highest_version_in;
using quillo::native::HighestVersion;
using quillo::native::is_version_name;
using quillo::native::list_dataset_folders;
using quillo::native::OsError;
using quillo::native::parse_itemized_changes;
using quillo::native::rsync_command;
using quillo::native::UnclassifiedStatus;
using quillo::native::utf8_child_locale;

namespace {

// "A" added, "D" deleted, "E" edited, then the path.
std::vector<std::string> summary(std::string_view text) {
  // Each change becomes one string, its mark and its path joined by a blank, so a whole parse can
  // be compared as one vector in input order.
  auto list = parse_itemized_changes(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Any kind other than added or deleted is shown as E.
    const char mark = list.kind(i) == ChangeKind::kAdded     ? 'A'
                      : list.kind(i) == ChangeKind::kDeleted ? 'D'
                                                             : 'E';
    // The path is appended even when it is empty, which gives "A " for a status with no path, as
    // the StatusAlone case expects.
    out.push_back(std::string(1, mark) + " " + std::string(list.path(i)));
  }
  return out;
}

// One row of the parse table: name labels the generated test, text is the parser's input, and
// expected is summary()'s output in order.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<std::string> expected;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsTheItemisedLines) {
  EXPECT_EQ(summary(GetParam().text), GetParam().expected);
}

// In EachKind, the third status character decides between added and edited: ">f+++" gives A and
// ">f.st" gives E. The ".d..t" line for ./ yields nothing, because a status starting with a dot is
// skipped. The lambda names each test after its case, so each name must be a unique identifier.
INSTANTIATE_TEST_SUITE_P(
    Rsync, ParseTest,
    ::testing::Values(
        ParseCase{"Empty", "", {}}, ParseCase{"OnlyNewlines", "\n\n\n", {}},
        ParseCase{"EachKind",
                  "*deleting   old.csv\n>f+++++++++ new.csv\ncd+++++++++ sub/\n"
                  ">f.st...... changed.csv\n.d..t...... ./\n",
                  {"D old.csv", "A new.csv", "A sub/", "E changed.csv"}},
        ParseCase{"BlankLinesAnywhereAreSkipped",
                  "\n  \n>f+++++++++ a\n\n\t\n*deleting b\n",
                  {"A a", "D b"}},
        ParseCase{"NoTrailingNewline", ">f.s....... last", {"E last"}},
        ParseCase{"RunsOfWhiteSpaceInAPathBecomeOneBlank",
                  ">f+++++++++ two  blanks\t tab   end  \n",
                  {"A two blanks tab end"}},
        ParseCase{"LinkArrowIsPartOfThePath", "cL+++++++++ link -> target\n", {"A link -> target"}},
        ParseCase{"LeadingWhiteSpaceBeforeTheStatus", "   >f+++++++++ a\n", {"A a"}},
        ParseCase{"StatusAlone", ">f+++++++++\n", {"A "}},
        ParseCase{"CarriageReturnIsWhiteSpace", ">f+++++++++ a\r\n", {"A a"}},
        ParseCase{"DelPrefixWins", "*del++ x\n", {"D x"}},
        ParseCase{"ThirdCharacterCountsCharactersNotBytes",
                  "\xc3\xa9\xc3\xa9+ accent\n\xc3\xa9+x other\n",
                  {"A accent", "E other"}},
        ParseCase{"NonAsciiNamesStayWhole",
                  ">f+++++++++ caf\xc3\xa9 \xe6\x97\xa5\n",
                  {"A caf\xc3\xa9 \xe6\x97\xa5"}},
        // U+00A0, U+2003, U+3000 and U+001F cut fields as Python's str.split() does; U+200B
        // (zero-width space) is not white space there.
        ParseCase{"UnicodeWhiteSpaceCutsFields",
                  ">f+++++++++ a\xc2\xa0"
                  "b\xe2\x80\x83"
                  "c\xe3\x80\x80"
                  "d\x1f"
                  "e\xe2\x80\x8b"
                  "f\n",
                  {"A a b c d e\xe2\x80\x8b"
                   "f"}},
        ParseCase{"EscapedNamesAreKeptAsRsyncPrintsThem",
                  ">f+++++++++ caf\\#303\\#251\n",
                  {"A caf\\#303\\#251"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each status here has fewer than three characters, and none starts with a dot or the full "*del"
// prefix. The parser therefore needs a third character that is missing, and it throws.
TEST(Rsync, StatusTooShortToClassifyIsAnError) {
  for (const char* text : {"ab path\n", "x\n", "\xc3\xa9\xc3\xa9 path\n", "*d\n"}) {
    EXPECT_THROW(parse_itemized_changes(text), UnclassifiedStatus) << text;
  }
  // A short status that is skipped or deleted needs no third character.
  EXPECT_EQ(summary(". x\n*del y\n"), std::vector<std::string>{"D y"});
}

// The entries are offered in order, and expected holds the decimal digits that digits() returns,
// "0" when no entry is a version name.
struct VersionCase {
  const char* name;
  std::vector<std::string> entries;
  std::string expected;
};

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, HighestNumberWins) {
  // Values compare by number, not as text. With v9 then v10 the result is 10, and v007 beats v6 as
  // 7 with its zeros dropped. Huge shows that values past 64 bits still compare correctly.
  HighestVersion highest;
  for (const auto& entry : GetParam().entries) highest.offer(entry);
  EXPECT_EQ(highest.digits(), GetParam().expected);
}

// NotVersions shows that a name counts only if it is a lowercase v followed by digits and nothing
// else. V5, v-1, v 2, v+3 and a leading blank are all ignored.
INSTANTIATE_TEST_SUITE_P(
    Rsync, VersionTest,
    ::testing::Values(VersionCase{"None", {}, "0"},
                      VersionCase{"TenBeatsNine", {"v9", "v10"}, "10"},
                      VersionCase{"TenBeatsNineInAnyOrder", {"v10", "v9", "v2"}, "10"},
                      VersionCase{"LeadingZerosCountByValue", {"v007", "v6"}, "7"},
                      VersionCase{"LeadingZerosDoNotLengthen", {"v0009", "v10"}, "10"},
                      VersionCase{"AllZeros", {"v000"}, "0"},
                      VersionCase{"Huge",
                                  {"v99999999999999999999999", "v100000000000000000000000"},
                                  "100000000000000000000000"},
                      VersionCase{
                          "NotVersions",
                          {"v", "v1a", "V5", "version", "latest", "v-1", "v 2", "v+3", " v4", "x7"},
                          "0"},
                      VersionCase{"MixedWithOthers", {"latest", "v3", "V9", "v2b"}, "3"}),
    [](const auto& info) { return std::string(info.param.name); });

// A name with a NUL after its digit is refused, so the whole string length is checked, not just
// the text up to the first NUL.
TEST(Rsync, VersionNames) {
  EXPECT_TRUE(is_version_name("v0"));
  EXPECT_TRUE(is_version_name("v0123"));
  EXPECT_FALSE(is_version_name("v"));
  EXPECT_FALSE(is_version_name("v\xd9\xa3"));  // an Arabic-Indic digit
  EXPECT_FALSE(is_version_name(std::string("v1\0", 3)));
}

// Each test gets a new scratch folder with dataset and dataset-staged already made below it, the
// layout these tests build on.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "dataset");
    fs::create_directories(base_ / "dataset-staged");
  }
  // Writes one byte, so the entry is a regular file; the temporary stream closes at the end of the
  // statement.
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  std::string root() const { return base_.string(); }

  // scratch_ is declared before base_, so it is built first, and base_ can take its path in its
  // initialiser.
  const quillo::test::ScratchFolder scratch_{"rsync"};
  fs::path base_{scratch_.path()};
};

// With v1 and v4 present and no latest, the destination is v1, not the highest version. Any entry
// named latest takes priority, even a file or a dangling link. The expected paths keep the double
// slash exactly as produced.
TEST_F(FolderTest, CommandComparesWithLatestThenV1ThenTheFolder) {
  const fs::path stored = base_ / "dataset" / "sales data";
  fs::create_directories(stored / "v1");
  fs::create_directories(stored / "v4");
  // The source ends with a slash, so rsync compares the folder's contents rather than the folder
  // itself; --dry-run with -i reports changes without copying.
  const std::vector<std::string> head = {"rsync",
                                         "-aui",
                                         "--dry-run",
                                         "--delete",
                                         "--exclude=.zeb-quillo-logs",
                                         "--exclude=.ipynb_checkpoints",
                                         root() + "/dataset-staged/sales data/"};
  // Copies the fixed arguments and appends the one that varies, the destination.
  auto with = [&](const std::string& destination) {
    auto command = head;
    command.push_back(destination);
    return command;
  };
  EXPECT_EQ(rsync_command(root(), "sales data"), with(root() + "/dataset/sales data//v1/"));
  touch(stored / "latest");  // an entry of any kind
  EXPECT_EQ(rsync_command(root(), "sales data"), with(root() + "/dataset/sales data//latest/"));
  fs::remove(stored / "latest");
  fs::create_symlink(base_ / "nowhere", stored / "latest");  // even a dangling link
  EXPECT_EQ(rsync_command(root(), "sales data"), with(root() + "/dataset/sales data//latest/"));
  fs::remove(stored / "latest");
  fs::remove(stored / "v1");
  // Once v1 is gone, v4 does not take its place: the stored folder itself becomes the destination.
  EXPECT_EQ(rsync_command(root(), "sales data"), with(root() + "/dataset/sales data/"));
  // A root given with a trailing separator gives the same paths.
  EXPECT_EQ(rsync_command(root() + "/", "sales data"), with(root() + "/dataset/sales data/"));
}

TEST_F(FolderTest, DatasetsAreFoldersOrLinksToFoldersWithoutALeadingDot) {
  const fs::path folder = base_ / "dataset";
  fs::create_directories(folder / "alpha");
  fs::create_directories(folder / ".hidden");
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", folder / "linked");
  fs::create_symlink(base_ / "gone", folder / "dangling");
  touch(folder / "file.csv");
  auto names = list_dataset_folders(folder.string());
  // Sorting first makes the check independent of directory order. The hidden folder, the dangling
  // link and the file are dropped, while a link to a folder counts.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "linked"}));
}

// Entries of any kind count: v10 as a file beats the v9 folder, while latest and v11x are not
// version names, so the answer is "10".
TEST_F(FolderTest, VersionOfAFolderCountsFilesAndFolders) {
  const fs::path stored = base_ / "dataset" / "d";
  fs::create_directories(stored / "v9");
  touch(stored / "v10");
  fs::create_directories(stored / "latest");
  fs::create_directories(stored / "v11x");
  EXPECT_EQ(highest_version_in(stored.string()), "10");
}

// A missing path must give ENOENT and a plain file ENOTDIR. list_dataset_folders must throw
// OsError for both, though its errno is not checked.
TEST_F(FolderTest, FoldersThatCannotBeListedRaise) {
  touch(base_ / "plain");
  for (const auto& [path, error] : std::vector<std::pair<fs::path, int>>{
           {base_ / "missing", ENOENT}, {base_ / "plain", ENOTDIR}}) {
    try {
      highest_version_in(path.string());
      // ADD_FAILURE rather than FAIL, so the loop still goes on to check list_dataset_folders for
      // the same path.
      ADD_FAILURE() << "no error for " << path;
    } catch (const OsError& e) {
      EXPECT_EQ(e.error_number(), error);
    }
    EXPECT_THROW(list_dataset_folders(path.string()), OsError);
  }
}

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
 public:
  // Saves any earlier value before changing the variable. A null value unsets the variable, which
  // differs from setting it to an empty string.
  EnvVar(const char* key, const char* value) : key_(key) {
    if (const char* old = ::getenv(key)) old_ = old;
    if (value != nullptr) {
      ::setenv(key, value, 1);
    } else {
      ::unsetenv(key);
    }
  }
  // Restores the saved value, or unsets the variable if it had none. Objects made in one statement
  // are destroyed in reverse order, so each restores only its own key.
  ~EnvVar() {
    if (old_) {
      ::setenv(key_, old_->c_str(), 1);
    } else {
      ::unsetenv(key_);
    }
  }

 private:
  // Only the pointer is kept, so the key's text must outlive the object; every caller here passes
  // a literal.
  const char* key_;
  // Empty when the variable was unset at construction.
  std::optional<std::string> old_;
};

// Each block pins LC_ALL, LC_CTYPE and LANG together, so the outer environment cannot change the
// result.
TEST(Rsync, ChildLocaleIsUtf8OnlyWhereTheServersIsNot) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  {
    // A UTF-8 LANG with the other two unset already gives UTF-8, so no override is returned.
    EnvVar all("LC_ALL", nullptr), ctype("LC_CTYPE", nullptr), lang("LANG", "C.UTF-8");
    EXPECT_EQ(utf8_child_locale(), Entries{});
  }
  {
    // With all three unset the locale is C, so exactly one override is returned, and it goes in
    // LC_CTYPE.
    EnvVar all("LC_ALL", nullptr), ctype("LC_CTYPE", nullptr), lang("LANG", nullptr);
    auto entries = utf8_child_locale();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "LC_CTYPE");
  }
  {
    // A C value in LC_ALL hides the UTF-8 values of the other two, so the one override must name
    // LC_ALL.
    EnvVar all("LC_ALL", "C"), ctype("LC_CTYPE", "C.UTF-8"), lang("LANG", "C.UTF-8");
    auto entries = utf8_child_locale();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "LC_ALL");  // LC_ALL would win over LC_CTYPE
  }
  {
    // An empty LC_ALL is treated as unset, and the uninstalled LC_CTYPE makes the locale C, so the
    // override goes in LC_CTYPE.
    EnvVar all("LC_ALL", ""), ctype("LC_CTYPE", "no_SUCH.locale"), lang("LANG", "C.UTF-8");
    auto entries = utf8_child_locale();
    ASSERT_EQ(entries.size(), 1u);  // a locale that is not installed falls back to "C"
    EXPECT_EQ(entries[0].first, "LC_CTYPE");
  }
}

}  // namespace
