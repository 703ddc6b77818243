#include "quillo/native/tar_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quillo/native/import_target.hpp"
#include "quillo/native/locale.hpp"
#include "quillo/native/removal.hpp"
#include "test_support.hpp"

namespace qn = quillo::native;
using quillo::test::read_file;
using quillo::test::ScratchFolder;
using quillo::test::write_file;

namespace {

struct Member {
  std::string name;
  unsigned type = AE_IFREG;
  std::string data;
  std::string link;  // symbolic link target, or the first name of a hard link
  bool hard = false;
  unsigned perm = 0644;
  time_t mtime = 1600000000;
};

la_ssize_t append(struct archive*, void* out, const void* buffer, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), size);
  return static_cast<la_ssize_t>(size);
}

// A pax archive written by libarchive, gzip-compressed (or left as plain tar).
std::string make_archive(const std::vector<Member>& members, bool compressed = true) {
  const qn::ScopedUtf8Locale locale;  // names outside ASCII, whatever the test's locale
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax(a);
  if (compressed) archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no zero padding after the data
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_mtime(e, m.mtime, 500);
    archive_entry_set_perm(e, m.perm);
    if (m.hard) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, m.link.c_str());
      archive_entry_set_size(e, 0);
    } else {
      archive_entry_set_filetype(e, m.type);
      if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
      if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
      archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.data.size()) : 0);
    }
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (!m.hard && m.type == AE_IFREG && !m.data.empty()) {
      archive_write_data(a, m.data.data(), m.data.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// `raw` as one gzip member, deflated by zlib.
std::string gzip_of(const std::string& raw) { return quillo::test::deflate_with(raw, 1, 16 + MAX_WBITS); }

const std::uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Every entry below `path`, as "name" (file), "name/" (folder) or "name@" (link), sorted.
std::vector<std::string> listing(const std::string& path, const std::string& prefix = "") {
  std::vector<std::string> out;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    ::lstat((path + "/" + name).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out.push_back(prefix + name + "/");
      for (auto& sub : listing(path + "/" + name, prefix + name + "/")) out.push_back(sub);
    } else {
      out.push_back(prefix + name + (S_ISLNK(st.st_mode) ? "@" : ""));
    }
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// Checks what the last member of each name in `members` left below `root`: a file's data and
// time, a folder's permission bits (archived as bits that the extraction keeps) and time, a hard
// link's inode, its first name's. "pipeline.json" is never extracted and is not looked at.
void expect_as_archived(const std::string& root, const std::vector<Member>& members) {
  std::map<std::string, const Member*> last;
  for (const Member& m : members) {
    std::string name = m.name;
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name != "pipeline.json") last[name] = &m;
  }
  for (const auto& [name, m] : last) {
    SCOPED_TRACE(name);
    const std::string path = root + "/" + name;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    if (m->hard) {
      struct stat first;
      ASSERT_EQ(::lstat((root + "/" + m->link).c_str(), &first), 0);
      EXPECT_EQ(st.st_ino, first.st_ino);
      continue;
    }
    EXPECT_EQ(st.st_mtim.tv_sec, m->mtime);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);  // as make_archive sets it
    if (m->type == AE_IFDIR) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, m->perm);
    } else {
      EXPECT_EQ(read_file(path), m->data);
    }
  }
}

// A folder member with its permission bits and time.
Member folder_member(std::string name, unsigned perm, time_t mtime) {
  return {std::move(name), AE_IFDIR, "", "", false, perm, mtime};
}

using Parts = std::vector<std::string>;

TEST(MemberPath, NormalisesAsTextAndRefusesWhatLeavesTheTarget) {
  struct Case {
    const char* name;
    std::optional<Parts> expected;
  };
  const Case cases[] = {
      {"a/b.txt", Parts{"a", "b.txt"}},
      {"./a//b/", Parts{"a", "b"}},
      {"a/./b/../c", Parts{"a", "c"}},
      {"pipeline.json", Parts{"pipeline.json"}},
      {".", Parts{}},
      {"a/..", Parts{}},
      {"/etc/passwd", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a\\..\\b", Parts{"a\\..\\b"}},  // a backslash is part of the name here
      {"..foo/...", Parts{"..foo", "..."}},
  };
  for (const Case& c : cases) EXPECT_EQ(qn::member_path(c.name), c.expected) << c.name;
}

TEST(ScanCacheArchive, TheLastPipelineJsonDecides) {
  const Member dir_member{"pipeline.json/", AE_IFDIR};
  const Member link_member{"pipeline.json", AE_IFLNK, "", "/etc/passwd"};
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::optional<std::string> expected;  // nothing: InvalidArchive
  };
  const std::vector<Case> cases = {
      {"one", {{"pipeline.json", AE_IFREG, "{}"}, {"component-a/", AE_IFDIR}}, "{}"},
      {"the last of two",
       {{"pipeline.json", AE_IFREG, "1"}, {"pipeline.json", AE_IFREG, "2"}},
       "2"},
      {"a dotted name", {{"./pipeline.json", AE_IFREG, "dot"}}, "dot"},
      {"a folder after a file", {{"pipeline.json", AE_IFREG, "1"}, dir_member}, std::nullopt},
      {"a file after a folder", {dir_member, {"pipeline.json", AE_IFREG, "3"}}, "3"},
      {"a link", {link_member}, std::nullopt},
      {"a hard link", {{"x", AE_IFREG, "x"}, {"pipeline.json", 0, "", "x", true}}, std::nullopt},
      {"none", {{"component-a/", AE_IFDIR}, {"component-a/f", AE_IFREG, "f"}}, std::nullopt},
      {"only in a folder", {{"sub/pipeline.json", AE_IFREG, "{}"}}, std::nullopt},
      {"too large", {{"pipeline.json", AE_IFREG, std::string(101, 'x')}}, std::nullopt},
      {"too large, then a small one",
       {{"pipeline.json", AE_IFREG, std::string(101, 'x')}, {"pipeline.json", AE_IFREG, "ok"}},
       "ok"},
      {"an empty archive", {}, std::nullopt},
  };
  qn::ReadOptions options;
  options.pipeline_json_limit = 100;
  for (const Case& c : cases) {
    const std::string gz = make_archive(c.members);
    if (c.expected) {
      const qn::ScanResult scan = qn::scan_cache_archive(bytes(gz), gz.size(), options);
      EXPECT_EQ(scan.pipeline_json, *c.expected) << c.what;
      EXPECT_EQ(scan.mtime.tv_sec, 1600000000) << c.what;
    } else {
      EXPECT_THROW(qn::scan_cache_archive(bytes(gz), gz.size(), options), qn::InvalidArchive)
          << c.what;
    }
  }
}

TEST(ScanCacheArchive, ReadsTheWholeStream) {
  // A damaged member after "pipeline.json" is found by the scan, before anything is written.
  std::string gz = make_archive(
      {{"pipeline.json", AE_IFREG, "{}"}, {"component-a/f", AE_IFREG, std::string(200000, 'z')}});
  gz[gz.size() - 6] ^= 1;  // the length in the gzip trailer
  EXPECT_THROW(qn::scan_cache_archive(bytes(gz), gz.size()), qn::InvalidArchive);
  const std::string good = make_archive({{"pipeline.json", AE_IFREG, "{}"}});
  EXPECT_THROW(qn::scan_cache_archive(bytes(good), good.size() - 20), qn::InvalidArchive);
  const std::string text = "plain text, not an archive";
  EXPECT_THROW(qn::scan_cache_archive(bytes(text), text.size()), qn::InvalidArchive);
}

// Both readings refuse what libarchive reads only with a complaint, and what it would read past.
TEST(ReadCacheArchive, EveryHeaderAndEveryMembersDataMustReadCleanly) {
  const std::string pipeline = make_archive({{"pipeline.json", AE_IFREG, "{}"}}, false);
  const std::string hidden = make_archive({{"hidden", AE_IFREG, "hidden"}}, false);
  const std::string good =
      make_archive({{"pipeline.json", AE_IFREG, "{}"}, {"f", AE_IFREG, hidden}}, false);
  const std::size_t second = pipeline.size() - 1024;  // "f": where the end-of-archive blocks were
  struct Case {
    const char* what;
    std::string tar;
  };
  std::vector<Case> cases;
  // The pax extended header of "f" first, then its ustar header: damage each one's checksum.
  for (std::size_t at : {second, second + 1024}) {
    std::string damaged = good;
    damaged[at + 148] ^= 1;
    cases.push_back({"a header checksum", damaged});
  }
  cases.push_back({"data cut short", good.substr(0, good.size() - 1024 - 512)});

  for (const Case& c : cases) {
    const ScratchFolder tmp("tar");
    const std::string gz = gzip_of(c.tar);
    EXPECT_THROW(qn::scan_cache_archive(bytes(gz), gz.size()), qn::InvalidArchive) << c.what;
    const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_THROW(qn::extract_cache_archive(bytes(gz), gz.size(), fd), qn::InvalidArchive)
        << c.what;
    ::close(fd);
    EXPECT_EQ(::access((tmp / "hidden").c_str(), F_OK), -1) << c.what;
  }
  const std::string gz = gzip_of(good);
  EXPECT_EQ(qn::scan_cache_archive(bytes(gz), gz.size()).members, 2u);
}

// The (needed, room) of the exception E that scanning `gz` raises; a failure where it raises none.
using Need = std::pair<std::uint64_t, std::uint64_t>;

template <typename E>
Need over_room(const std::string& gz, const qn::ReadOptions& options) {
  try {
    qn::scan_cache_archive(bytes(gz), gz.size(), options);
  } catch (const E& e) {
    return {e.needed(), e.room()};
  }
  ADD_FAILURE() << "the scan stayed within the room";
  return {0, 0};
}

// What extracting `gz` into a new folder leaves there when it fails with E (a failure where it
// does not).
template <typename E>
std::vector<std::string> left_by_refused_extraction(const std::string& gz,
                                                    const qn::ExtractOptions& options) {
  const ScratchFolder tmp("tar");
  const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_THROW(qn::extract_cache_archive(bytes(gz), gz.size(), fd, options), E);
  ::close(fd);
  return listing(tmp.path());
}

// What the members declare is added up header by header and held to the room, the data of the
// member that crosses it never read.
TEST(ReadCacheArchive, MembersAddUpToNoMoreThanTheRoom) {
  const std::vector<Member> members = {
      {"pipeline.json", AE_IFREG, "{}"},
      {"a/", AE_IFDIR},
      {"a/f", AE_IFREG, std::string(100, 'f')},
      {"a/g", 0, "", "a/f", true},  // a second name: nothing more on disk
      {"a/l", AE_IFLNK, "", "f"},
  };
  const std::string gz = make_archive(members);
  qn::ReadOptions options;
  options.unpack_limit = 102;
  EXPECT_EQ(qn::scan_cache_archive(bytes(gz), gz.size(), options).unpacked_bytes, 102u);
  options.unpack_limit = 101;
  EXPECT_EQ(over_room<qn::ArchiveTooLarge>(gz, options), Need(102, 101));
  qn::ExtractOptions extract;
  extract.unpack_limit = 101;
  EXPECT_EQ(left_by_refused_extraction<qn::ArchiveTooLarge>(gz, extract),
            std::vector<std::string>{"a/"});

  // The reading stops at the header that crosses the room: the damaged gzip trailer 8 MiB further
  // on is never reached. Without a room, the whole stream is read and the damage found.
  std::string big = make_archive({{"pipeline.json", AE_IFREG, "{}"},
                                  {"big", AE_IFREG, std::string(std::size_t{8} << 20, 'z')}});
  big[big.size() - 8] ^= 1;  // the CRC-32
  options.unpack_limit = std::uint64_t{1} << 20;
  EXPECT_THROW(qn::scan_cache_archive(bytes(big), big.size(), options), qn::ArchiveTooLarge);
  EXPECT_THROW(qn::scan_cache_archive(bytes(big), big.size()), qn::InvalidArchive);
}

TEST(ReadCacheArchive, ReadsABoundedTailAfterTheEndOfTheTarData) {
  const std::string tar = make_archive({{"pipeline.json", AE_IFREG, "{}"}}, false);
  const std::string padded = gzip_of(tar + std::string(qn::kArchiveTailLimit - 4096, '\0'));
  EXPECT_EQ(qn::scan_cache_archive(bytes(padded), padded.size()).pipeline_json, "{}");
  const std::string zeros = gzip_of(tar + std::string(qn::kArchiveTailLimit * 2, '\0'));
  try {
    qn::scan_cache_archive(bytes(zeros), zeros.size());
    ADD_FAILURE() << "no InvalidArchive";
  } catch (const qn::InvalidArchive& e) {
    EXPECT_NE(std::string(e.what()).find("follow the end of the tar data"), std::string::npos)
        << e.what();
  }
}

TEST(SpaceFor, MeasuresTheNearestFolderThatExists) {
  // /proc has no free blocks and keeps no count of files: a path below it that does not exist
  // measures as /proc.
  const qn::FileSystemSpace proc = qn::space_for("/proc/self/no/such/folder");
  EXPECT_EQ(proc.free_bytes, 0u);
  EXPECT_EQ(proc.free_files, qn::kNoMemberLimit);
  const ScratchFolder tmp("tar");
  write_file(tmp / "file", "x");
  for (const std::string& path : {tmp / "file/below/a/file", tmp / "new/folder"}) {
    const qn::FileSystemSpace space = qn::space_for(path);
    EXPECT_GT(space.free_bytes, 0u) << path;
    EXPECT_GT(space.block_size, 0u) << path;
    EXPECT_GT(space.free_files, 0u) << path;
  }
}

// Every member counts at least one block, whatever its header declares, and the members are
// counted against the files and folders that can still be made; both stop the reading at the
// header that crosses them.
TEST(ReadCacheArchive, EveryMemberTakesABlockAndAFileOfTheRoom) {
  std::vector<Member> members = {{"pipeline.json", AE_IFREG, "{}"}};
  for (int i = 0; i < 20; ++i) members.push_back({"c" + std::to_string(i) + "/", AE_IFDIR});
  members.push_back({"big", AE_IFREG, std::string(5000, 'b')});
  const std::string gz = make_archive(members);  // 22 members
  qn::ReadOptions options;
  options.member_block = 4096;
  options.unpack_limit = 21 * 4096 + 5000;
  EXPECT_EQ(qn::scan_cache_archive(bytes(gz), gz.size(), options).unpacked_bytes,
            21u * 4096 + 5000);
  options.unpack_limit = 21 * 4096 + 4999;
  EXPECT_EQ(over_room<qn::ArchiveTooLarge>(gz, options).first, 21u * 4096 + 5000);
  options.unpack_limit = 10 * 4096;  // folders alone cross it: the eleventh member
  EXPECT_EQ(over_room<qn::ArchiveTooLarge>(gz, options).first, 11u * 4096);

  options = qn::ReadOptions();
  options.member_limit = 22;
  EXPECT_EQ(qn::scan_cache_archive(bytes(gz), gz.size(), options).members, 22u);
  options.member_limit = 21;
  EXPECT_EQ(over_room<qn::ArchiveTooManyMembers>(gz, options), Need(22, 21));

  // The extraction holds to the same room and writes nothing of the member that crosses it.
  qn::ExtractOptions extract;
  extract.member_limit = 3;
  EXPECT_EQ(left_by_refused_extraction<qn::ArchiveTooManyMembers>(gz, extract),
            (std::vector<std::string>{"c0/", "c1/"}));
}

// The folders that the extraction makes, declared or implied by a member's path, count once each
// as a member of at least one block, in whatever order the members come; and again where a file
// took a folder's place and the folder is made anew. The scan and the extraction count alike.
TEST(ReadCacheArchive, EveryFolderTheExtractionMakesCountsOnce) {
  struct Case {
    const char* what;
    std::vector<Member> members;
    std::uint64_t folders;  // made without a member of their own
  };
  const std::vector<Case> cases = {
      {"implied by a file's path", {{"a/b/c/f"}}, 3},
      {"declared first", {{"a/", AE_IFDIR}, {"a/b/", AE_IFDIR}, {"a/b/f"}}, 0},
      {"declared after the file that made them", {{"a/b/f"}, {"a/", AE_IFDIR}, {"a/b/", AE_IFDIR}},
       2},
      {"shared by members", {{"a/b/f1"}, {"a/b/f2"}, {"a/c/f3"}, {"a/b/d/"}}, 3},
      {"interleaved", {{"a/x/f"}, {"b/y/f"}, {"a/x/g"}, {"b/y/g"}, {"a/z/h"}}, 5},
      {"a file takes a folder's place, which is made again", {{"d/e/f"}, {"d"}, {"d/e/g"}}, 4},
      {"a hard link takes a folder's place",
       {{"x"}, {"d/e/f"}, {"d", 0, "", "x", true}, {"d/e/g"}},
       4},
      {"a folder in a file's place", {{"a"}, {"a/f"}}, 1},
      {"names normalised", {{"./a//b/../c/f"}, {"a/c/g"}}, 2},
      {"skipped members make nothing",
       {{"s/t/l", AE_IFLNK, "", "x"},
        {"/abs/f"},
        {"../up/f"},
        {"q/../../up/f"},
        {"c/dev", AE_IFCHR}},
       0},
      {"below a skipped link", {{"l", AE_IFLNK, "", "/"}, {"l/f"}}, 1},
  };
  for (const Case& c : cases) {
    std::vector<Member> members = {{"pipeline.json"}};
    members.insert(members.end(), c.members.begin(), c.members.end());
    const std::string gz = make_archive(members);
    qn::ReadOptions options;
    options.member_block = 1;  // every member and folder counts one byte: the sum counts them
    const std::uint64_t all = members.size() + c.folders;
    EXPECT_EQ(qn::scan_cache_archive(bytes(gz), gz.size(), options).unpacked_bytes, all) << c.what;
    options.member_limit = all;
    EXPECT_NO_THROW(qn::scan_cache_archive(bytes(gz), gz.size(), options)) << c.what;
    options.member_limit = all - 1;
    EXPECT_EQ(over_room<qn::ArchiveTooManyMembers>(gz, options), Need(all, all - 1)) << c.what;

    qn::ExtractOptions extract;
    extract.member_limit = all;
    const ScratchFolder tmp("tar");
    const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_NO_THROW(qn::extract_cache_archive(bytes(gz), gz.size(), fd, extract)) << c.what;
    ::close(fd);
    extract.member_limit = all - 1;
    left_by_refused_extraction<qn::ArchiveTooManyMembers>(gz, extract);
  }
}

// Every path that the extraction writes must fit the target's file system and the depth a cache
// may have. The scan refuses the first that does not, quoting no more than the beginning of its
// path, and the extraction refuses it too, before writing anything of it.
TEST(ReadCacheArchive, PathsMustFitTheTargetsFileSystem) {
  const auto repeat = [](const std::string& part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
  };
  const std::string n101 = std::string(101, 'n');
  const std::string deep = repeat("d/", qn::kMaxMemberDepth - 1);
  const std::string path300 =
      std::string(99, 'p') + "/" + std::string(100, 'q') + "/" + std::string(99, 'r');
  const auto name_text = [](std::size_t bytes, const std::string& quoted) {
    return "The cache archive holds a name of " + std::to_string(bytes) +
           " bytes, longer than the 100 bytes that the cache's file system takes: '" + quoted +
           "'";
  };
  const std::string cut = "\u2026";
  struct Case {
    const char* what;
    Member member;
    std::optional<std::string> refusal;  // nothing: it fits
  };
  const std::vector<Case> cases = {
      {"a name as long as the file system takes", {"a/" + std::string(100, 'n')}, std::nullopt},
      {"a longer name", {"a/" + n101}, name_text(101, "a/" + std::string(58, 'n') + cut)},
      {"a folder's longer name", {n101 + "/", AE_IFDIR},
       name_text(101, std::string(60, 'n') + cut)},
      {"a longer name on the path", {"a/" + n101 + "/f"},
       name_text(101, "a/" + std::string(58, 'n') + cut)},
      {"a hard link's longer name", {"a/" + n101, 0, "", "x", true},
       name_text(101, "a/" + std::string(58, 'n') + cut)},
      {"a character across the quote's end", {"x" + repeat("\u00e9", 60)},
       name_text(121, "x" + repeat("\u00e9", 29) + cut)},
      {"a short path quoted whole", {"a/" + n101.substr(0, 50) + "/" + n101},
       name_text(101, "a/" + n101.substr(0, 50) + "/" + std::string(7, 'n') + cut)},
      {"a path as long as fits", {path300}, std::nullopt},
      {"a path one byte longer", {path300 + "r"},
       "The cache archive holds a path of 301 bytes, longer than the 300 bytes that the cache's "
       "file system takes below the cache folder: '" + std::string(60, 'p') + cut + "'"},
      {"as deep as a cache may be", {deep + "f"}, std::nullopt},
      {"one level deeper", {deep + "d/f"},
       "The cache archive holds a path of 129 levels, more than the 128 that a cache may have: '" +
           deep.substr(0, 60) + cut + "'"},
      {"the name of a member that is skipped", {std::string(400, 's'), AE_IFLNK, "", "x"},
       std::nullopt},
  };
  qn::ReadOptions options;
  options.name_max = 100;
  options.path_max = 300;
  qn::ExtractOptions extract;
  extract.name_max = 100;
  extract.path_max = 300;
  for (const Case& c : cases) {
    const std::string gz = make_archive({{"pipeline.json"}, {"x", AE_IFREG, "x"}, c.member});
    if (!c.refusal) {
      EXPECT_NO_THROW(qn::scan_cache_archive(bytes(gz), gz.size(), options)) << c.what;
      continue;
    }
    try {
      qn::scan_cache_archive(bytes(gz), gz.size(), options);
      ADD_FAILURE() << c.what << ": the scan took it";
    } catch (const qn::ArchiveUnfit& e) {
      EXPECT_EQ(e.what(), *c.refusal) << c.what;
    }
    EXPECT_EQ(left_by_refused_extraction<qn::ArchiveUnfit>(gz, extract),
              std::vector<std::string>{"x"})
        << c.what;
  }
}

// However many blocks and inodes there are, one import makes at most so many folders; a folder
// made again after a file took its place counts again.
TEST(ReadCacheArchive, FoldersThatOneImportMakesAreBounded) {
  const std::string gz = make_archive({{"pipeline.json"},
                                       {"a/b/c/f"},
                                       {"a/b/d/g"},
                                       {"x/", AE_IFDIR},
                                       {"a/b/c", AE_IFREG, "a file in a folder's place"},
                                       {"a/b/c/h"}});  // a, b, c, d, x and c again
  qn::ReadOptions options;
  options.folder_limit = 6;
  EXPECT_NO_THROW(qn::scan_cache_archive(bytes(gz), gz.size(), options));
  options.folder_limit = 5;
  try {
    qn::scan_cache_archive(bytes(gz), gz.size(), options);
    ADD_FAILURE() << "the scan took it";
  } catch (const qn::ArchiveUnfit& e) {
    EXPECT_STREQ(e.what(),
                 "The cache archive unpacks to more than the 5 folders that one import may make.");
  }
  qn::ExtractOptions extract;
  extract.folder_limit = 5;
  EXPECT_EQ(left_by_refused_extraction<qn::ArchiveUnfit>(gz, extract),
            (std::vector<std::string>{"a/", "a/b/", "a/b/c", "a/b/d/", "a/b/d/g", "x/"}));
}

// Runs `body` in a child process that may open at most `files` descriptors and, where
// `without_openat2`, finds openat2 missing (ENOSYS) as on a kernel before 5.6; whether the child
// ended with body() true.
template <typename Body>
bool in_narrow_child(rlim_t files, bool without_openat2, Body&& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit limit = {files, files};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    if (without_openat2) {
      struct sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        ::_exit(3);
      }
    }
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A path as deep as a member's may be extracts where the process may open far fewer files than
// it has levels, with openat2 or without it: the extraction holds no descriptor per level, neither
// for the folders on the way to a member nor for setting the attributes of declared folders.
TEST(ExtractCacheArchive, HoldsNoDescriptorPerLevel) {
  std::string deep;
  for (std::size_t i = 1; i < qn::kMaxMemberDepth; ++i) deep += "d/";
  const std::string other = deep.substr(0, 2 * 64) + "e/";  // 64 levels up, then down again
  struct Case {
    std::string what;
    std::vector<Member> members;
  };
  std::vector<Case> cases = {
      {"folders on the way",
       {
           {"pipeline.json"},
           folder_member("d/d/", 0750, 1500000000),
           {deep + "f", AE_IFREG, "deep"},
           {other + "g", AE_IFREG, "back up and down again"},
           {deep + "h", AE_IFREG, "", deep + "f", true},
           {"x/" + deep.substr(2) + "f", AE_IFREG, "", deep + "f", true},
           {deep + "i", AE_IFREG, "the deepest folder once more"},
       }},
  };
  // Every folder declared, each before what it holds, as the export writes them.
  for (const std::size_t levels : {std::size_t{120}, qn::kMaxMemberDepth}) {
    Case chain{"a declared chain of " + std::to_string(levels) + " folders", {{"pipeline.json"}}};
    std::string path;
    for (std::size_t i = 0; i < levels; ++i) {
      path += "c/";
      chain.members.push_back(
          folder_member(path, i % 2 == 0 ? 0750 : 0705, 1500000000 + static_cast<time_t>(i)));
    }
    chain.members.push_back({path.substr(0, path.size() - 2) + "f", AE_IFREG, "one level up"});
    cases.push_back(std::move(chain));
  }
  for (const Case& c : cases) {
    const std::string gz = make_archive(c.members);
    for (const bool without_openat2 : {false, true}) {
      SCOPED_TRACE(c.what + (without_openat2 ? ", without openat2" : ""));
      const ScratchFolder tmp("tar");
      const bool extracted = in_narrow_child(64, without_openat2, [&] {
        const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
        qn::extract_cache_archive(bytes(gz), gz.size(), fd);
        return ::close(fd) == 0;
      });
      ASSERT_TRUE(extracted);
      expect_as_archived(tmp.path(), c.members);
    }
  }
}

// A declared folder ends with the permission bits and time of its last declaration, whatever is
// written into it after that (a file, a folder, a hard link, a file replaced), before or after the
// members left it, and whether or not the archive ends inside it.
TEST(ExtractCacheArchive, DeclaredFoldersEndAsTheirLastDeclarationSays) {
  struct Case {
    const char* what;
    std::vector<Member> members;
  };
  const std::vector<Case> cases = {
      {"written into again after being left",
       {folder_member("a/", 0750, 1500000001),
        folder_member("a/b/", 0705, 1500000002),
        {"a/b/f1", AE_IFREG, "1"},
        {"c/x"},
        {"a/b/f2", AE_IFREG, "2"},
        {"c/y"},
        {"a/new/g"},  // a folder made in "a"
        {"c/z"},
        {"a/b/f1", AE_IFREG, "replaced"}}},
      {"declared again with other attributes",
       {folder_member("a/", 0755, 1400000000),
        {"a/f"},
        {"b/g"},
        folder_member("a/", 0700, 1500000000),
        {"b/h"},
        folder_member("b/", 0750, 1300000000),
        folder_member("b/", 0705, 1200000000)}},
      {"declared after what it holds, then written into",
       {{"a/b/c/f"},
        folder_member("a/b/", 0750, 1500000000),
        folder_member("a/", 0705, 1400000000),
        {"a/b/g"}}},
      {"a hard link into a declared folder, which is left",
       {{"x", AE_IFREG, "shared"},
        folder_member("a/", 0750, 1500000000),
        {"b/y"},
        {"a/h", 0, "", "x", true},
        {"b/z"}}},
      {"a hard link into a declared folder at the end",
       {{"x", AE_IFREG, "shared"},
        folder_member("a/", 0750, 1500000000),
        {"b/y"},
        {"a/h", 0, "", "x", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScratchFolder tmp("tar");
    const std::string gz = make_archive(c.members);
    const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    qn::extract_cache_archive(bytes(gz), gz.size(), fd);
    ::close(fd);
    expect_as_archived(tmp.path(), c.members);
  }
}

// A declared folder that a file or a hard link takes the place of goes with what was declared for
// it: a folder made again at that name has the attributes of its own declaration, or none.
TEST(ExtractCacheArchive, AFolderMadeAgainKeepsNothingOfTheOneReplaced) {
  for (const bool by_link : {false, true}) {
    SCOPED_TRACE(by_link ? "by a hard link" : "by a file");
    const Member replacing = by_link ? Member{"a", 0, "", "x", true} : Member{"a", AE_IFREG, "a"};
    const std::string gz = make_archive({
        {"x"},
        folder_member("a/", 0750, 1500000000),
        folder_member("a/b/", 0705, 1500000001),
        {"a/b/f"},
        replacing,
        {"a/c"},  // "a" made again, undeclared
        folder_member("d/", 0750, 1500000002),
        {"d/f"},
        {"d", AE_IFREG, "a file"},
        folder_member("d/", 0705, 1500000003),  // "d" made again and declared
        {"d/e"},
    });
    const ScratchFolder tmp("tar");
    const time_t start = ::time(nullptr);
    const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    qn::extract_cache_archive(bytes(gz), gz.size(), fd);
    ::close(fd);
    EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"a/", "a/c", "d/", "d/e", "x"}));
    struct stat a, d;
    ASSERT_EQ(::stat((tmp / "a").c_str(), &a), 0);
    ASSERT_EQ(::stat((tmp / "d").c_str(), &d), 0);
    EXPECT_GE(a.st_mtim.tv_sec, start - 1);  // when it was made again
    EXPECT_NE(a.st_mode & 07777, 0750u);
    EXPECT_EQ(d.st_mode & 07777, 0705u);
    EXPECT_EQ(d.st_mtim.tv_sec, 1500000003);
  }
}

TEST(ExtractCacheArchive, WritesOnlyInsideAndNeverThroughALink) {
  const ScratchFolder tmp("tar");
  const std::string target = tmp / "target";
  const std::string outside = tmp / "outside";
  ::mkdir(target.c_str(), 0755);
  ::mkdir(outside.c_str(), 0755);
  write_file(outside + "/victim", "keep");
  // Links planted in the target before the extraction.
  ASSERT_EQ(::symlink(outside.c_str(), (target + "/planted").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), (target + "/file-link").c_str()), 0);

  const std::string gz = make_archive({
      {"planted/x", AE_IFREG, "through a planted folder link"},
      {"file-link", AE_IFREG, "over a planted file link"},
      {"/abs", AE_IFREG, "absolute"},
      {"../up", AE_IFREG, "climbs out"},
      {"a/../../up2", AE_IFREG, "climbs out later"},
      {"s", AE_IFLNK, "", outside},
      {"s/y", AE_IFREG, "through an archived link"},
      {"h", 0, "", "../outside/victim", true},
      {"dev", AE_IFCHR},
      {"fifo", AE_IFIFO},
      {"pipeline.json", AE_IFREG, "{}"},
      {"ok/f", AE_IFREG, "fine"},
  });
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY);
  std::atomic<std::uint64_t> written{0};
  qn::ExtractOptions options;
  options.written = &written;
  const qn::ExtractStats stats = qn::extract_cache_archive(bytes(gz), gz.size(), fd, options);
  ::close(fd);

  EXPECT_EQ(listing(outside), std::vector<std::string>{"victim"});
  EXPECT_EQ(read_file(outside + "/victim"), "keep");
  EXPECT_EQ(listing(tmp.path()),
            (std::vector<std::string>{"outside/", "outside/victim", "target/", "target/file-link",
                                      "target/ok/", "target/ok/f", "target/planted/",
                                      "target/planted/x", "target/s/", "target/s/y"}));
  EXPECT_EQ(read_file(target + "/file-link"), "over a planted file link");
  EXPECT_EQ(stats.files, 4u);
  EXPECT_EQ(written.load(), stats.bytes);
  EXPECT_EQ(stats.bytes, std::string("through a planted folder link").size() +
                             std::string("over a planted file link").size() +
                             std::string("through an archived link").size() + 4);
}

TEST(ExtractCacheArchive, LaterMembersReplaceEarlierOnes) {
  const ScratchFolder tmp("tar");
  const std::string gz = make_archive({
      {"f", AE_IFREG, "first"},
      {"f", AE_IFREG, "second"},
      {"d", AE_IFREG, "a file, then a folder"},
      {"d/", AE_IFDIR},
      {"d/in", AE_IFREG, "inside"},
      {"t/", AE_IFDIR},
      {"t/deep/x", AE_IFREG, "gone with its folder"},
      {"t", AE_IFREG, "a folder, then a file"},
      {"t2/", AE_IFDIR},
      {"t2/x", AE_IFREG, "x"},
      {"t2", AE_IFREG, "a folder, then a file"},
      {"t2-link", 0, "", "t2/x", true},  // its first name went with the folder: skipped
  });
  const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  qn::extract_cache_archive(bytes(gz), gz.size(), fd);
  ::close(fd);
  EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"d/", "d/in", "f", "t", "t2"}));
  EXPECT_EQ(read_file(tmp / "f"), "second");
  EXPECT_EQ(read_file(tmp / "t"), "a folder, then a file");
}

TEST(ExtractCacheArchive, HardLinksTimesAndModes) {
  const ScratchFolder tmp("tar");
  const std::string gz = make_archive({
      {"a/", AE_IFDIR, "", "", false, 0750, 1500000000},
      {"a/f", AE_IFREG, "shared", "", false, 04755, 1400000000},
      {"a/sub/", AE_IFDIR, "", "", false, 0755, 1300000000},
      {"a/sub/late", AE_IFREG, "written after its folder's entry"},
      {"b/g", 0, "", "a/f", true},
      {"b/unknown", 0, "", "not/in/archive", true},
      {"b/outside", 0, "", "/etc/hostname", true},
  });
  const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  const qn::ExtractStats stats = qn::extract_cache_archive(bytes(gz), gz.size(), fd);
  ::close(fd);
  EXPECT_EQ(stats.hard_links, 1u);
  EXPECT_EQ(listing(tmp.path()),
            (std::vector<std::string>{"a/", "a/f", "a/sub/", "a/sub/late", "b/", "b/g"}));
  struct stat f, g, a, sub;
  ASSERT_EQ(::stat((tmp / "a/f").c_str(), &f), 0);
  ASSERT_EQ(::stat((tmp / "b/g").c_str(), &g), 0);
  ASSERT_EQ(::stat((tmp / "a").c_str(), &a), 0);
  ASSERT_EQ(::stat((tmp / "a/sub").c_str(), &sub), 0);
  EXPECT_EQ(f.st_ino, g.st_ino);
  EXPECT_EQ(f.st_nlink, 2u);
  EXPECT_EQ(read_file(tmp / "b/g"), "shared");
  EXPECT_EQ(f.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(f.st_mtim.tv_nsec, 500);
  EXPECT_EQ(f.st_mode & 07777, 0755u);  // no setuid
  EXPECT_EQ(a.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(a.st_mode & 07777, 0750u);
  EXPECT_EQ(sub.st_mtim.tv_sec, 1300000000);  // set after "late" was written into it
}

// What a cache import does with an archive that fits: extracted into a staging folder beside
// `target`, which takes the target's place once everything is written; the old target and
// whatever was staged on a failure go to the background remover, awaited here.
qn::ExtractStats import_cache_archive(const std::uint8_t* data, std::size_t size,
                                      const std::string& target,
                                      const qn::ExtractOptions& options = {}) {
  struct Removed {
    ~Removed() { EXPECT_TRUE(qn::wait_for_removals(std::chrono::seconds(60))); }
  } removed;
  qn::StagedImport staged(target);
  const qn::ExtractStats stats = staged.extract(data, size, options);
  staged.commit_folder();
  return stats;
}

TEST(ImportCacheArchive, ReplacesTheTargetOnlyWhenEverythingSucceeded) {
  const ScratchFolder tmp("tar");
  const std::string target = tmp / "pipeline-k";
  ::mkdir(target.c_str(), 0755);
  write_file(target + "/old", "old cache");
  std::string gz = make_archive({{"pipeline.json", AE_IFREG, "{}"},
                                 {"component-a/", AE_IFDIR},
                                 {"component-a/f", AE_IFREG, std::string(300000, 'q')}});

  // Cut short, and damaged: the old cache stays as it was and no staging folder is left.
  std::string damaged = gz;
  damaged[damaged.size() / 2] ^= 0x55;
  for (const std::string& bad : {gz.substr(0, gz.size() / 2), damaged}) {
    EXPECT_THROW(import_cache_archive(bytes(bad), bad.size(), target), qn::InvalidArchive);
    EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"pipeline-k/", "pipeline-k/old"}));
  }

  std::atomic<std::uint64_t> written{0};
  qn::ExtractOptions options;
  options.written = &written;
  import_cache_archive(bytes(gz), gz.size(), target, options);
  EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"pipeline-k/", "pipeline-k/component-a/",
                                                           "pipeline-k/component-a/f"}));
  EXPECT_EQ(written.load(), 300000u);

  // A target that does not exist yet, below folders that do not either.
  const std::string fresh = tmp / "root/pipelines/pipeline-new";
  import_cache_archive(bytes(gz), gz.size(), fresh);
  EXPECT_EQ(read_file(fresh + "/component-a/f"), std::string(300000, 'q'));
}

// A ustar header for a regular file `name` of `size` bytes, whose data the caller adds.
std::string ustar_header(const std::string& name, std::uint64_t size) {
  std::string header(512, '\0');
  const auto octal = [&header](std::size_t at, std::size_t width, std::uint64_t value) {
    std::snprintf(&header[at], width, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
  };
  header.replace(0, name.size(), name);
  octal(100, 8, 0644);              // mode
  octal(108, 8, 0);                 // uid
  octal(116, 8, 0);                 // gid
  octal(124, 12, size);             // size
  octal(136, 12, 1600000000);       // mtime
  header[156] = '0';                // a regular file
  header.replace(257, 5, "ustar");  // the magic, its NUL left as it is, and the version
  header.replace(263, 2, "00");
  header.replace(148, 8, 8, ' ');  // the checksum counts its own field as spaces
  unsigned sum = 0;
  for (const char c : header) sum += static_cast<unsigned char>(c);
  octal(148, 7, sum);
  return header;
}

// A cancelled import stops where it is, before the next member or the next block of data, and
// leaves the target as it was and no staging folder.
TEST(ImportCacheArchive, ACancelledImportLeavesTheTargetAsItWas) {
  // One member of 2 GiB, its data one gzip member of 1 MiB repeated: small and quick to make.
  constexpr std::uint64_t kSize = std::uint64_t{2} << 30;
  const std::string mebibyte = gzip_of(std::string(std::size_t{1} << 20, 'z'));
  std::string gz = gzip_of(ustar_header("big", kSize));
  for (std::uint64_t i = 0; i < (kSize >> 20); ++i) gz += mebibyte;
  gz += gzip_of(std::string(1024, '\0'));  // the end of the archive

  for (const bool before_start : {true, false}) {
    SCOPED_TRACE(before_start ? "cancelled before the start" : "cancelled while writing");
    const ScratchFolder tmp("tar");
    const std::string target = tmp / "pipeline-k";
    ::mkdir(target.c_str(), 0755);
    write_file(target + "/old", "old cache");
    std::atomic<bool> cancel{before_start};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> written{0};
    std::thread canceller([&] {
      while (!done.load() && written.load() == 0) std::this_thread::yield();
      cancel.store(true);
    });
    qn::ExtractOptions options;
    options.cancel = &cancel;
    options.written = &written;
    EXPECT_THROW(import_cache_archive(bytes(gz), gz.size(), target, options),
                 qn::ExtractionCancelled);
    done.store(true);
    canceller.join();
    EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"pipeline-k/", "pipeline-k/old"}));
    EXPECT_EQ(read_file(target + "/old"), "old cache");
    EXPECT_LT(written.load(), kSize);
  }

  // Cancelled before the start, the extraction makes nothing at all.
  const ScratchFolder tmp("tar");
  const std::atomic<bool> cancel{true};
  qn::ExtractOptions options;
  options.cancel = &cancel;
  const int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_THROW(qn::extract_cache_archive(bytes(gz), gz.size(), fd, options),
               qn::ExtractionCancelled);
  ::close(fd);
  EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{});
}

TEST(ImportCacheArchive, ALinkInTheTargetsPlaceIsReplacedNotFollowed) {
  const ScratchFolder tmp("tar");
  const std::string outside = tmp / "outside";
  ::mkdir(outside.c_str(), 0755);
  write_file(outside + "/keep", "keep");
  const std::string target = tmp / "pipeline-k";
  ASSERT_EQ(::symlink(outside.c_str(), target.c_str()), 0);
  const std::string gz = make_archive({{"pipeline.json", AE_IFREG, "{}"}, {"f", AE_IFREG, "new"}});
  import_cache_archive(bytes(gz), gz.size(), target);
  EXPECT_EQ(listing(tmp.path()),
            (std::vector<std::string>{"outside/", "outside/keep", "pipeline-k/", "pipeline-k/f"}));
}

}  // namespace
