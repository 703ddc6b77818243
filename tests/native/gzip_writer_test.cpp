#include "quillo/native/gzip_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>

#include "test_support.hpp"

using quillo::native::GzipOptions;
using quillo::native::ParallelGzipWriter;

namespace {

constexpr std::size_t kBlock = 32 * 1024;  // small blocks, so a few KiB of input span many

// Text that compresses well, with stretches of random bytes that do not.
std::string sample(std::size_t size, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::string out;
  out.reserve(size);
  while (out.size() < size) {
    if (random() % 4 == 0) {
      for (int i = 0; i < 300 && out.size() < size; ++i) out.push_back(static_cast<char>(random()));
    } else {
      out += "row," + std::to_string(random() % 1000) + ",value," + std::to_string(random() % 97) +
             "\n";
    }
  }
  out.resize(size);
  return out;
}

// Compresses `input`, handing it to the writer in uneven pieces.
std::string gzip(const std::string& input, unsigned threads, std::size_t block = kBlock) {
  std::string out;
  GzipOptions options;
  options.threads = threads;
  options.block_size = block;
  ParallelGzipWriter writer([&out](const char* d, std::size_t n) { out.append(d, n); }, options);
  std::size_t at = 0;
  std::size_t piece = 1;
  while (at < input.size()) {
    const std::size_t n = std::min(piece, input.size() - at);
    writer.write(input.data() + at, n);
    at += n;
    piece = piece * 3 + 1;
  }
  writer.finish();
  return out;
}

// Inflates one gzip member (CRC and length checked by zlib) and requires that it spans all of
// `compressed`: a second member or trailing bytes fail.
std::string gunzip_single_member(const std::string& compressed) {
  std::size_t trailing = 0;
  std::string out = quillo::test::gunzip(compressed, &trailing);
  if (trailing != 0) throw std::runtime_error("more than one gzip member");
  return out;
}

std::string zlib_level9_raw(const std::string& input) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, input.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

class GzipSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GzipSizes, RoundTripsAsOneMemberWithTheSameBytesForAnyThreadCount) {
  const std::string input = sample(GetParam());
  const std::string one = gzip(input, 1);
  EXPECT_EQ(gunzip_single_member(one), input);
  for (unsigned threads : {2u, 8u}) {
    EXPECT_EQ(gzip(input, threads), one) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GzipSizes,
                         ::testing::Values(0, 1, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock,
                                           7 * kBlock + 777));

TEST(GzipWriter, FixedHeaderAndTrailerOfCrcAndLength) {
  const std::string input = sample(100000);
  const std::string out = gzip(input, 4);
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
  EXPECT_EQ(out.substr(0, 10), header);
  const auto le32 = [&out](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(out[at + i]);
    return v;
  };
  EXPECT_EQ(le32(out.size() - 8), crc32(0, reinterpret_cast<const Bytef*>(input.data()),
                                        static_cast<uInt>(input.size())));
  EXPECT_EQ(le32(out.size() - 4), input.size());
}

TEST(GzipWriter, PrimingWithThePreviousBlockKeepsTheRatioOfOneDeflate) {
  // Repetitive text in blocks of 32 KiB: without the previous block as dictionary every block
  // would start from nothing and the output would be far larger than one deflate stream's.
  const std::string input = sample(2 * 1024 * 1024, 11);
  const std::size_t parallel = gzip(input, 4).size() - 18;
  const std::size_t single = zlib_level9_raw(input).size();
  EXPECT_LT(static_cast<double>(parallel), static_cast<double>(single) * 1.01);
}

TEST(GzipWriter, ASinkFailureReachesTheWriterAndTheWorkersStillJoin) {
  int calls = 0;
  GzipOptions options;
  options.threads = 4;
  options.block_size = kBlock;
  ParallelGzipWriter writer(
      [&calls](const char*, std::size_t) {
        if (++calls > 1) throw std::runtime_error("disk full");
      },
      options);
  const std::string input = sample(40 * kBlock);
  EXPECT_THROW(
      {
        writer.write(input.data(), input.size());
        writer.finish();
      },
      std::runtime_error);
}

}  // namespace
