/*
 * Checks pack_cache_archive end to end. A fixture tree holding files, a folder link, a hard link,
 * a fifo and a socket is packed into a gzip tar, then decompressed with gunzip and read back with
 * libarchive through members_of. The tests cover member order and kinds, stored mode, time and
 * owner, identical bytes for different thread counts, and UTF-8 pax names under the C locale.
 * Failures must leave a properly ended gzip stream that holds whole members up to the failure. The
 * last test drives TarWriter directly with a stat that claims more bytes than the file holds.
 */
#include "quillo/native/cache_pack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillo/native/locale.hpp"
#include "quillo/native/tar_writer.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using quillo::native::pack_cache_archive;
using quillo::native::PackError;
using quillo::native::PackSource;
using quillo::native::TarWriter;
using quillo::test::gunzip;
using quillo::test::read_file;

namespace {

// One member as the tests compare it: data holds the contents for 'f' and the link target for 'l'
// and 'h', and stays empty for folders and fifos.
struct Member {
  std::string name;
  char kind;         // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'p' fifo
  std::string data;  // contents, or link target
  bool operator==(const Member&) const = default;
};

// Prints the data's length rather than its text, so a failed comparison involving the 70000-byte
// member stays readable.
std::ostream& operator<<(std::ostream& out, const Member& m) {
  return out << "{" << m.name << " " << m.kind << " " << m.data.size() << "}";
}

// The members of a tar archive (uncompressed bytes), read with libarchive's reader, which needs a
// UTF-8 locale of its own to give names outside ASCII.
std::vector<Member> members_of(const std::string& tar, bool* complete = nullptr) {
  quillo::native::ScopedUtf8Locale utf8;
  archive* reader = archive_read_new();
  archive_read_support_format_tar(reader);
  archive_read_open_memory(reader, tar.data(), tar.size());
  std::vector<Member> out;
  archive_entry* entry = nullptr;
  int rc;
  // rc keeps the code that ended the loop: ARCHIVE_EOF after the last header, anything else for a
  // damaged or cut stream.
  while ((rc = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
    Member m;
    m.name = archive_entry_pathname_utf8(entry);
    // The hard-link test comes before the file type, so such an entry is reported as 'h' with its
    // target name and its contents are not read.
    if (archive_entry_hardlink(entry) != nullptr) {
      m.kind = 'h';
      m.data = archive_entry_hardlink(entry);
    } else if (archive_entry_filetype(entry) == AE_IFDIR) {
      m.kind = 'd';
    } else if (archive_entry_filetype(entry) == AE_IFLNK) {
      m.kind = 'l';
      m.data = archive_entry_symlink(entry);
    } else if (archive_entry_filetype(entry) == AE_IFIFO) {
      m.kind = 'p';
    } else {
      m.kind = 'f';
      // Contents are read in 8192-byte pieces until the reader returns 0; the 70000-byte b.bin
      // takes nine pieces, the last of 4464 bytes.
      char buffer[8192];
      la_ssize_t n;
      while ((n = archive_read_data(reader, buffer, sizeof(buffer))) > 0) m.data.append(buffer, n);
    }
    out.push_back(m);
  }
  // complete is set only when the caller passes a flag; reader errors are otherwise not reported
  // here.
  if (complete != nullptr) *complete = rc == ARCHIVE_EOF;
  archive_read_free(reader);
  return out;
}

class PackTest : public ::testing::Test {
 protected:
  // Builds the tree under the scratch folder: out receives archives, comp is the main source,
  // empty is a source with no entries, and outside is reachable only through a link.
  void SetUp() override {
    fs::create_directories(base_ / "out");
    fs::create_directories(base_ / "comp" / "a");
    fs::create_directories(base_ / "empty");
    fs::create_directories(base_ / "outside");
    write("pipeline.json", "{\"c1\": {}}");
    write("comp/b.bin", std::string(70000, 'b'));
    write("comp/A.bin", "upper");
    write("comp/a/x", "x");
    write("outside/secret", "not to be stored");
    // outside holds a secret file; the expected members show the link stored with its target text
    // and nothing from under outside.
    fs::create_directory_symlink(base_ / "outside", base_ / "comp" / "a" / "out-link");
    // Second name for A.bin. Since "A.bin" sorts before "a/" (byte 0x41 before 0x61), A.bin is
    // stored first and this name becomes a hard-link member pointing at it.
    fs::create_hard_link(base_ / "comp" / "A.bin", base_ / "comp" / "a" / "z-second-name");
    // The fifo is stored as a member of its own kind with no contents.
    mkfifo((base_ / "comp" / "fifo").c_str(), 0644);
    // A socket is left out of the archive.
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (base_ / "comp" / "sock").string();
    std::strncpy(addr.sun_path, sock_path.c_str(), sizeof(addr.sun_path) - 1);
    // Binding creates the socket file on disk; closing the socket leaves that file in place for
    // the packer to meet.
    bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    close(sock);
  }

  void write(const std::string& name, const std::string& data) {
    quillo::test::write_file(base_ / name, data);
  }
  std::string path(const std::string& name) const { return (base_ / name).string(); }

  // Three sources, each given as a file system path, the member name it is stored under, and an
  // empty third field; the failure test sets only the third field for a failed source.
  std::vector<PackSource> sources() const {
    return {{path("pipeline.json"), "pipeline.json", ""},
            {path("comp"), "component-c1", ""},
            {path("empty"), "component-c2", ""}};
  }

  const quillo::test::ScratchFolder scratch_{"pack"};
  fs::path base_{scratch_.path()};
};

TEST_F(PackTest, MembersInOrderWithTheirKindsAndACompleteEnding) {
  const std::string archive_path = path("out/cache.tar.gz");
  // The braced value is the thread count, as the one- and eight-thread test shows; an empty result
  // means success.
  ASSERT_FALSE(pack_cache_archive(archive_path, sources(), {4}).has_value());
  const std::string tar = gunzip(read_file(archive_path));
  bool complete = false;
  // pipeline.json comes first as listed, then each folder with a trailing slash followed by its
  // entries, sorted by byte and walked depth first; the socket is absent.
  const std::vector<Member> expected = {
      {"pipeline.json", 'f', "{\"c1\": {}}"},
      {"component-c1/", 'd', ""},
      {"component-c1/A.bin", 'f', "upper"},
      {"component-c1/a/", 'd', ""},
      {"component-c1/a/out-link", 'l', path("outside")},
      {"component-c1/a/x", 'f', "x"},
      {"component-c1/a/z-second-name", 'h', "component-c1/A.bin"},
      {"component-c1/b.bin", 'f', std::string(70000, 'b')},
      {"component-c1/fifo", 'p', ""},
      {"component-c2/", 'd', ""},
  };
  EXPECT_EQ(members_of(tar, &complete), expected);
  EXPECT_TRUE(complete);
  // The archive is padded to a whole number of 10240-byte records, each twenty 512-byte blocks.
  EXPECT_EQ(tar.size() % 10240, 0u);
  // Its last 1024 bytes are zero: the two end-of-archive blocks.
  EXPECT_EQ(tar.find_first_not_of('\0', tar.size() - 1024), std::string::npos);
}

TEST_F(PackTest, MembersCarryModeTimeAndOwnerOfTheFileSystem) {
  // The mode is made unlike the default and read back with lstat after the change, so the expected
  // values match the file as packed.
  chmod(path("comp/A.bin").c_str(), 0640);
  struct stat info;
  ASSERT_EQ(lstat(path("comp/A.bin").c_str(), &info), 0);
  const std::string archive_path = path("out/cache.tar.gz");
  ASSERT_FALSE(pack_cache_archive(archive_path, sources(), {2}).has_value());
  const std::string tar = gunzip(read_file(archive_path));
  archive* reader = archive_read_new();
  archive_read_support_format_tar(reader);
  archive_read_open_memory(reader, tar.data(), tar.size());
  archive_entry* entry = nullptr;
  bool seen = false;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    if (std::string(archive_entry_pathname(entry)) != "component-c1/A.bin") continue;
    seen = true;
    EXPECT_EQ(archive_entry_perm(entry), 0640);
    EXPECT_EQ(archive_entry_mtime(entry), info.st_mtim.tv_sec);
    EXPECT_EQ(archive_entry_uid(entry), info.st_uid);
    EXPECT_EQ(archive_entry_gid(entry), info.st_gid);
    // The owner name is checked only for uid 0, the one uid whose name the test can count on.
    if (info.st_uid == 0) EXPECT_STREQ(archive_entry_uname(entry), "root");
  }
  archive_read_free(reader);
  EXPECT_TRUE(seen);
}

TEST_F(PackTest, SameBytesForOneAndEightThreads) {
  // A 3 MiB text file makes the packed data large; both thread counts must still produce the same
  // compressed bytes.
  write("comp/big.csv", [] {
    std::string s;
    // In 64 bits: i * 7919 passes the range of an int long before the text has its size.
    for (std::int64_t i = 0; s.size() < 3 * 1024 * 1024; ++i) {
      s += std::to_string(i * 7919 % 10007) + ",x\n";
    }
    return s;
  }());
  ASSERT_FALSE(pack_cache_archive(path("out/one.tar.gz"), sources(), {1}).has_value());
  ASSERT_FALSE(pack_cache_archive(path("out/eight.tar.gz"), sources(), {8}).has_value());
  EXPECT_EQ(read_file(path("out/one.tar.gz")), read_file(path("out/eight.tar.gz")));
}

// The test process runs under the "C" locale, as a server started with LC_ALL=C does: names
// outside ASCII, long enough to need a pax record, are still stored as proper UTF-8 records.
TEST_F(PackTest, NonAsciiNamesUnderTheCLocaleAreStoredAsUtf8) {
  std::string long_name;
  // Sixty repetitions of "d" plus a two-byte character make 180 bytes. With the 14-byte ending and
  // the "component-c1/" prefix, the member name is 207 bytes, beyond the 100-byte name field of a
  // plain tar header.
  for (int i = 0; i < 60; ++i) long_name += "d\xc3\xa9";
  long_name += "-\xe3\x83\x87\xe3\x83\xbc\xe3\x82\xbf.bin";
  write("comp/" + long_name, "accent");
  const std::string archive_path = path("out/cache.tar.gz");
  ASSERT_FALSE(pack_cache_archive(archive_path, sources(), {2}).has_value());
  const std::string tar = gunzip(read_file(archive_path));
  bool found = false;
  // The name must read back byte for byte through members_of.
  for (const Member& m : members_of(tar)) found |= m.name == "component-c1/" + long_name;
  EXPECT_TRUE(found);
  // A pax hdrcharset=BINARY record would mark names as raw bytes rather than UTF-8, so it must be
  // absent.
  EXPECT_EQ(tar.find("hdrcharset=BINARY"), std::string::npos);
}

// One failure scenario: the sources to pack, the errno the failure must carry, and the member
// names the cut archive must still hold.
struct FailureCase {
  const char* label;
  std::vector<std::string> source_paths;  // relative to the fixture; "!" + text: a failed source
  int error_number;                       // expected errno (0: a failure without one)
  std::vector<std::string> members_kept;  // members complete before the failure
};

// Lets GoogleTest print a case by its label.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

class PackFailures : public PackTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PackFailures, StopAtOnceKeepTheMembersBeforeAndEndTheGzipStream) {
  const FailureCase& c = GetParam();
  std::vector<PackSource> list;
  for (const std::string& p : c.source_paths) {
    // A "!" entry becomes a source with no path or member name, only the text after "!".
    if (p[0] == '!') {
      list.push_back({"", "", p.substr(1)});
    } else {
      // Each real source is stored under its path relative to the fixture.
      list.push_back({path(p), p, ""});
    }
  }
  const std::string archive_path = path("out/cache.tar.gz");
  const auto failure = pack_cache_archive(archive_path, list, {3});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->error_number, c.error_number);
  EXPECT_FALSE(failure->message.empty());
  const std::string tar = gunzip(read_file(archive_path));  // throws unless the stream was ended
  // The members completed before the failure are whole, padding included: the reader comes to
  // a clean end after the last of them.
  bool complete = false;
  std::vector<std::string> names;
  for (const Member& m : members_of(tar, &complete)) names.push_back(m.name);
  EXPECT_EQ(names, c.members_kept);
  EXPECT_TRUE(complete);
  // Every kept member ends on a 512-byte boundary, padding included.
  EXPECT_EQ(tar.size() % 512, 0u);
  // No end-of-archive blocks after the members.
  EXPECT_NE(tar.size() % 10240, 0u);
}

// In missing, packing stops at the absent folder after pipeline.json, so empty is never reached.
// In missing_after_a_file, the whole of comp/a is kept before the failure, including z-second-name
// even though A.bin is not in that archive. In unreadable_source, the failure carries no errno.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackFailures,
    ::testing::Values(
        FailureCase{
            "missing", {"pipeline.json", "no-such-folder", "empty"}, ENOENT, {"pipeline.json"}},
        FailureCase{"missing_after_a_file",
                    {"pipeline.json", "comp/a", "no-such-folder"},
                    ENOENT,
                    {"pipeline.json", "comp/a/", "comp/a/out-link", "comp/a/x",
                     "comp/a/z-second-name"}},
        FailureCase{"unreadable_source", {"pipeline.json", "!'dirpath'"}, 0, {"pipeline.json"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PackTest, AnArchiveThatCannotBeCreatedIsNotMade) {
  // The parent folder no-folder does not exist, so the archive cannot be opened; the failure
  // carries ENOENT and the folder is not created.
  const auto failure = pack_cache_archive(path("no-folder/cache.tar.gz"), sources(), {2});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->error_number, ENOENT);
  EXPECT_FALSE(fs::exists(path("no-folder")));
}

// A file whose size shrank between its stat and the end of its read fails the packing rather
// than being padded with zeros.
TEST_F(PackTest, AFileThatShrinksWhileReadFails) {
  quillo::native::ScopedUtf8Locale utf8;
  std::string out;
  // The writer's output is collected in a string through the callback.
  TarWriter tar([&out](const char* d, std::size_t n) { out.append(d, n); });
  const std::string file = path("comp/A.bin");
  struct stat info;
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  info.st_size += 100;  // what it measured before it lost its end
  const int fd = open(file.c_str(), O_RDONLY);
  try {
    // The stat claims 105 bytes while A.bin holds the 5 bytes "upper", so the read ends 100 bytes
    // early.
    tar.add_entry("A.bin", info, fd, "", file);
    FAIL() << "a short file was stored";
  } catch (const PackError& e) {
    // The error message must mention "shrank".
    EXPECT_NE(std::string(e.what()).find("shrank"), std::string::npos) << e.what();
  }
  close(fd);
}

}  // namespace
