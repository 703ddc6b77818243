/*
 * Builds gzip input by hand and checks that the native reader decodes it, or throws GzipError for
 * it, through two paths: a GzipReader drained by repeated read calls, and an InflatePipe drained
 * block by block. Each parameterised test runs once per inflate backend, with zlib always present
 * and ISA-L only when built in. The pipe test also checks that data before a damaged member is
 * still delivered and that dropping a pipe whose decoder is blocked returns.
 */
#include "quillo/native/gzip_reader.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace qn = quillo::native;

namespace {

using Bytes = std::string;

// Data that compresses somewhat, like real caches: runs, text and noise.
Bytes sample(std::size_t size, std::uint32_t seed = 1) {
  Bytes out;
  out.reserve(size);
  std::uint32_t x = seed;
  while (out.size() < size) {
    // Next value of a linear congruential sequence, wrapping at 2^32, so each seed gives the same
    // bytes on every run.
    x = x * 1664525u + 1013904223u;
    // When the top four bits are below 6 (6 chances in 16), a run of one letter is written. Its
    // length is bits 8 to 13 (0 to 63), capped at what is left. A length of 0 adds nothing and the
    // loop goes on.
    if ((x >> 28) < 6) {
      out.append(std::min<std::size_t>(size - out.size(), (x >> 8) & 63), char('a' + x % 26));
    } else {
      out.push_back(static_cast<char>(x >> 16));
    }
  }
  return out;
}

Bytes raw_deflate(const Bytes& data, int level = 9) {
  // A negative window-bits value is zlib's convention for a raw deflate stream with no zlib header
  // or trailer, which is what a gzip member carries between its header and trailer.
  return quillo::test::deflate_with(data, level, -MAX_WBITS);
}

void put32(Bytes& out, std::uint32_t v) {
  // Low byte first, the byte order of gzip's 32-bit fields.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

struct HeaderFields {
  std::uint8_t flags = 0;  // FEXTRA, FNAME, FCOMMENT, FHCRC are filled in from the fields below
  Bytes extra;
  Bytes name;
  Bytes comment;
  bool header_crc = false;
};

// One gzip member written by hand, so every header field can be exercised.
Bytes member(const Bytes& data, const HeaderFields& h = {}) {
  // Magic bytes and compression method 8 (deflate). Tests corrupt bytes 2 and 3 by offset, so this
  // layout must stay fixed.
  Bytes out = "\x1f\x8b\x08";
  std::uint8_t flags = h.flags;
  if (!h.extra.empty()) flags |= 0x04;
  if (!h.name.empty()) flags |= 0x08;
  if (!h.comment.empty()) flags |= 0x10;
  if (h.header_crc) flags |= 0x02;
  out.push_back(static_cast<char>(flags));
  put32(out, 1700000000);
  // The extra-flags and OS bytes, which the reader is not expected to check.
  out += "\x02\x03";
  if (!h.extra.empty()) {
    // XLEN, two bytes, low byte first, then the extra field itself.
    out.push_back(static_cast<char>(h.extra.size() & 0xff));
    out.push_back(static_cast<char>(h.extra.size() >> 8));
    out += h.extra;
  }
  if (!h.name.empty()) out += h.name + '\0';
  if (!h.comment.empty()) out += h.comment + '\0';
  if (h.header_crc) {
    // The header CRC is the low 16 bits of the CRC-32 of every header byte written so far, flags
    // and optional fields included.
    const std::uint32_t crc =
        crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
    out.push_back(static_cast<char>(crc & 0xff));
    out.push_back(static_cast<char>((crc >> 8) & 0xff));
  }
  out += raw_deflate(data);
  put32(out, crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  // ISIZE is the length modulo 2^32. The cast truncates in the same way for inputs of 4 GiB or
  // more.
  put32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

std::vector<qn::InflateBackend> backends() {
  std::vector<qn::InflateBackend> all = {qn::InflateBackend::kZlib};
  // With ISA-L absent only zlib is listed, so the suite is instantiated once rather than twice.
  if (qn::isal_available()) all.push_back(qn::InflateBackend::kIsal);
  return all;
}

std::string backend_name(const testing::TestParamInfo<qn::InflateBackend>& info) {
  return info.param == qn::InflateBackend::kZlib ? "zlib" : "isal";
}

Bytes read_all(const Bytes& gz, qn::InflateBackend backend, std::size_t cap) {
  qn::GzipReader reader(reinterpret_cast<const std::uint8_t*>(gz.data()), gz.size(), backend);
  Bytes out;
  std::vector<std::uint8_t> buffer(cap);
  for (;;) {
    // `cap` bounds each read; a return of 0 is taken as the end of the whole stream, every member
    // included.
    const std::size_t n = reader.read(buffer.data(), buffer.size());
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  return out;
}

Bytes read_piped(const Bytes& gz, qn::InflateBackend backend, std::size_t block) {
  qn::InflatePipe pipe(reinterpret_cast<const std::uint8_t*>(gz.data()), gz.size(), backend, block,
                       3);
  Bytes out;
  for (;;) {
    const auto b = pipe.next();
    // A block of size zero marks the end. An error surfaces as a GzipError thrown from next().
    if (b.size == 0) break;
    out.append(reinterpret_cast<const char*>(b.data), b.size);
  }
  return out;
}

class GzipReaderTest : public testing::TestWithParam<qn::InflateBackend> {};

TEST_P(GzipReaderTest, DecodesMembersWhateverTheReadSize) {
  const Bytes a = sample(3 << 20, 7);
  const Bytes b = sample(1000, 9);
  struct Case {
    const char* what;
    Bytes gz;
    Bytes expected;
  };
  const Case cases[] = {
      {"one member", member(a), a},
      {"an empty member", member(""), ""},
      {"members in a row, as Python's gzip reads them", member(a) + member("") + member(b), a + b},
      {"zero padding after the last member", member(b) + Bytes(300, '\0'), b},
      {"zero padding between members", member(b) + Bytes(5, '\0') + member(b), b + b},
      {"every optional header field",
       member(b, {0x01, Bytes("AB\x02\x00xy", 6), "cache.tar", "a comment", true}), b},
  };
  for (const Case& c : cases) {
    for (const std::size_t cap : {std::size_t{1}, std::size_t{4093}, std::size_t{8} << 20}) {
      // One-byte reads of the 3 MiB sample would take millions of calls, so only the smaller cases
      // are read a byte at a time. The 8 MiB cap exceeds every output, so a single read can take
      // it all.
      if (cap == 1 && c.expected.size() > 100000) continue;
      EXPECT_EQ(read_all(c.gz, GetParam(), cap), c.expected) << c.what << ", reads of " << cap;
    }
    EXPECT_EQ(read_piped(c.gz, GetParam(), 4096), c.expected) << c.what << ", piped";
  }
}

TEST_P(GzipReaderTest, RefusesWhatIsNotSoundGzip) {
  const Bytes data = sample(200000, 3);
  const Bytes good = member(data);
  // Offset of the 8-byte trailer: CRC-32 first, then the length.
  const std::size_t trailer = good.size() - 8;
  const auto flipped = [&](std::size_t at, char bit) {
    Bytes g = good;
    g[at] ^= bit;
    return g;
  };
  struct Case {
    const char* what;
    Bytes gz;
  };
  Bytes reserved = good;
  // Byte 3 is FLG; 0x20 is one of its reserved bits, which a sound member leaves clear.
  reserved[3] = 0x20;
  Bytes method = good;
  method[2] = 7;
  Bytes bad_hcrc = member(data, {0, "", "n", "", true});
  // The header is 10 fixed bytes plus "n\0", so the header CRC sits at offsets 12 and 13. Flipping
  // byte 13 damages its high byte while the name still parses.
  bad_hcrc[13] ^= 1;
  Bytes tar_block(512, '\0');
  std::memcpy(tar_block.data(), "pipeline.json", 13);
  const Case cases[] = {
      {"an empty file", ""},
      {"one byte", "\x1f"},
      {"plain text", "hello, this is not compressed"},
      {"a plain tar", tar_block + Bytes(1024, '\0')},
      {"a zlib stream", "\x78\x9c" + raw_deflate(data)},
      {"reserved header flags", reserved},
      {"another compression method", method},
      {"a wrong header CRC", bad_hcrc},
      {"a flipped CRC-32", flipped(trailer, 1)},
      {"a flipped length", flipped(trailer + 4, 1)},
      {"a flipped data byte", flipped(trailer / 2, 0x10)},
      {"cut in the header", good.substr(0, 6)},
      {"cut in the data", good.substr(0, trailer / 2)},
      {"cut in the trailer", good.substr(0, good.size() - 3)},
      {"cut before the trailer", good.substr(0, trailer)},
      {"a second member cut short", good + good.substr(0, 30)},
      {"other bytes after the last member", good + "garbage"},
      {"zero padding, then other bytes", good + Bytes(4, '\0') + "x"},
  };
  for (const Case& c : cases) {
    // Both paths must refuse every case with GzipError, not a different exception or a silent
    // short result.
    EXPECT_THROW(read_all(c.gz, GetParam(), 65536), qn::GzipError) << c.what;
    EXPECT_THROW(read_piped(c.gz, GetParam(), 65536), qn::GzipError) << c.what << ", piped";
  }
}

TEST_P(GzipReaderTest, PipeHandsOnTheDataBeforeTheErrorAndStopsWhenDropped) {
  const Bytes data = sample(1 << 20, 5);
  Bytes gz = member(data) + member(data);
  // gz.size() - 8 is the first byte of the second member's trailer, its CRC-32. Only the check at
  // that member's end can catch this damage.
  gz[gz.size() - 8] ^= 1;  // the second member's CRC
  qn::InflatePipe pipe(reinterpret_cast<const std::uint8_t*>(gz.data()), gz.size(), GetParam(),
                       65536, 2);
  std::size_t before_error = 0;
  try {
    for (;;) {
      const auto b = pipe.next();
      // ASSERT inside the loop ends the test if the stream ends without a throw, instead of
      // looping on empty blocks.
      ASSERT_GT(b.size, 0u) << "the damaged stream ended without an error";
      before_error += b.size;
    }
  } catch (const qn::GzipError&) {
  }
  // The first member whole; of the damaged one, at most what was decoded before the check.
  EXPECT_GE(before_error, data.size());
  // At most both members' data: the damaged member's output may be handed on before its CRC is
  // checked.
  EXPECT_LE(before_error, 2 * data.size());

  // A consumer that stops early: the decoding thread, blocked on a full queue, is stopped.
  const Bytes big = member(sample(4 << 20, 11));
  // 4 MiB of output in 4096-byte blocks is far more than the pipe can queue, so its decoder must
  // be waiting when the pipe is dropped.
  auto early = std::make_unique<qn::InflatePipe>(reinterpret_cast<const std::uint8_t*>(big.data()),
                                                 big.size(), GetParam(), 4096, 2);
  EXPECT_GT(early->next().size, 0u);
  // Destroying the pipe here must return. A decoder left blocked on the full queue would hang the
  // test.
  early.reset();
}

// backend_name gives the instances the suffixes "zlib" and "isal".
INSTANTIATE_TEST_SUITE_P(Backends, GzipReaderTest, testing::ValuesIn(backends()), backend_name);

TEST(GzipReader, BackendsAgree) {
  if (!qn::isal_available()) GTEST_SKIP() << "built without ISA-L";
  // A large member followed by a small one, so the two backends are compared across a member
  // boundary.
  const Bytes gz = member(sample(5 << 20, 13)) + member(sample(70000, 17));
  EXPECT_EQ(read_all(gz, qn::InflateBackend::kIsal, 1 << 20),
            read_all(gz, qn::InflateBackend::kZlib, 1 << 20));
}

}  // namespace
