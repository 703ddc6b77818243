/*
 * Tests the mount helpers. parse_mountinfo turns mountinfo text into pairs of mount point and file
 * system type. mounted_fs_type gives the type of the mount whose point is the given path, or an
 * empty string. rclone_header_entry formats a header name and value as a quoted pair. The first
 * test feeds crafted text, and the others query the live system through a scratch folder.
 */
#include "quillo/native/mounts.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "test_support.hpp"

using quillo::native::mounted_fs_type;
using quillo::native::parse_mountinfo;
using quillo::native::rclone_header_entry;
using quillo::test::ScratchFolder;

namespace {

TEST(Mountinfo, ReadsMountPointAndTypeAcrossOptionalFields) {
  // The first line has one optional field before " - " and the third has two. The last two lines
  // are malformed: one has too few fields and one has no separator. Both must be skipped, which
  // leaves three entries.
  const std::string text =
      "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:45 / /home/me/work\\040space/dataset rw,nosuid - fuse.rclone :webdav: rw\n"
      "41 22 0:46 / /mnt/a\\134b rw master:3 propagate_from:2 - tmpfs tmpfs rw\n"
      "short line\n"
      "42 22 0:47 / /no/separator rw shared:4 ext4 /dev/x rw\n";
  const auto mounts = parse_mountinfo(text);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  // Octal escapes in the mount point are decoded: "\040" becomes a space and "\134" becomes a
  // backslash.
  EXPECT_EQ(mounts[1].mount_point, "/home/me/work space/dataset");
  EXPECT_EQ(mounts[1].fs_type, "fuse.rclone");
  EXPECT_EQ(mounts[2].mount_point, "/mnt/a\\b");
  EXPECT_EQ(mounts[2].fs_type, "tmpfs");
}

TEST(Mountinfo, TheRootIsMountedAndAnOrdinaryFolderIsNot) {
  EXPECT_FALSE(mounted_fs_type("/").empty());
  const ScratchFolder folder("mounts");
  // A folder that exists but is no mount point gives "", and so does a path that does not exist.
  EXPECT_EQ(mounted_fs_type(folder.path()), "");
  EXPECT_EQ(mounted_fs_type(folder / "missing"), "");
}

TEST(Mountinfo, TheParentIsResolvedThroughLinks) {
  // The mount at /proc, named through a link to the root: found only when the parent is resolved.
  const ScratchFolder folder("mounts");
  const std::string link = folder / "root-link";
  ASSERT_EQ(symlink("/", link.c_str()), 0);
  EXPECT_EQ(mounted_fs_type(link + "/proc"), mounted_fs_type("/proc"));
  EXPECT_FALSE(mounted_fs_type("/proc").empty());
}

struct HeaderCase {
  std::string name;
  std::string value;
  std::string entry;
};

class RcloneHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(RcloneHeader, QuotesNameAndValue) {
  // The name member only labels the case. Every double quote inside a field is doubled, and commas
  // stay inside the quotes. For example, Bearer a"b"" becomes Bearer a""b"""".
  EXPECT_EQ(rclone_header_entry("Authorization", GetParam().value), GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RcloneHeader,
    testing::Values(HeaderCase{"Plain", "Bearer abc", R"("Authorization","Bearer abc")"},
                    HeaderCase{"Comma", "Bearer a,b", R"("Authorization","Bearer a,b")"},
                    HeaderCase{"Quotes", R"(Bearer a"b"")", R"("Authorization","Bearer a""b""""")"},
                    HeaderCase{"Empty", "", R"("Authorization","")"}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

}  // namespace
