/*
 * Decodes gzip data held in memory, including several concatenated members and zero padding
 * between them. GzipReader parses each member header itself and hands the deflate body and the
 * trailer to an Inflater, which is reset for every member: either zlib's raw inflate with its own
 * CRC and length check, or ISA-L's. read fills the caller's buffer, moving between header, body
 * and done states. InflatePipe runs a GzipReader on a worker thread that fills a fixed ring of
 * buffers, then lends those buffers one at a time to the consumer through next, under one mutex
 * and condition variable.
 */
#include "quillo/native/gzip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#ifdef QUILLO_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace quillo::native {
namespace {

// Both libraries count input and output in 32 bits; larger spans are fed in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

// These are bits of the gzip FLG byte; a member with any of the three top bits set is rejected.
constexpr std::uint8_t kFlagHcrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kFlagReserved = 0xe0;

// Little-endian 32-bit read, the byte order of the gzip trailer.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

[[noreturn]] void truncated() { throw GzipError("the gzip data ends before its last member does"); }

// zlib's raw inflate, with the CRC-32 and length of the output checked against the trailer.
class ZlibInflater final : public Inflater {
 public:
  ZlibInflater() {
    // Negative window bits select raw deflate: zlib parses no header or trailer, so GzipReader and
    // this class handle them.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw GzipError("cannot start zlib's inflate");
  }
  ~ZlibInflater() override { inflateEnd(&stream_); }

  void reset() override {
    inflateReset(&stream_);
    in_trailer_ = false;
    trailer_have_ = 0;
    crc_ = 0;
    length_ = 0;
  }

  Step inflate(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
               std::size_t out_len) override {
    Step step;
    if (!in_trailer_) {
      stream_.next_in = const_cast<Bytef*>(in);
      // Slices are capped at 1 GiB so the casts to uInt cannot truncate; the caller calls again
      // for the rest.
      stream_.avail_in = static_cast<uInt>(std::min(in_len, kMaxSlice));
      stream_.next_out = out;
      stream_.avail_out = static_cast<uInt>(std::min(out_len, kMaxSlice));
      const uInt in_before = stream_.avail_in;
      const uInt out_before = stream_.avail_out;
      const int rc = ::inflate(&stream_, Z_NO_FLUSH);
      step.consumed = in_before - stream_.avail_in;
      step.produced = out_before - stream_.avail_out;
      if (step.produced > 0) {
        crc_ = ::crc32_z(crc_, out, step.produced);
        // The length wraps modulo 2^32, matching the trailer's size field for members of 4 GiB or
        // more.
        length_ += static_cast<std::uint32_t>(step.produced);
      }
      if (rc == Z_STREAM_END) {
        in_trailer_ = true;
      } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
        throw GzipError(std::string("corrupt deflate data in the gzip stream (") +
                        (stream_.msg != nullptr ? stream_.msg : "invalid data") + ")");
      } else if (rc == Z_MEM_ERROR) {
        throw std::bad_alloc();
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw GzipError("zlib's inflate failed");
      }
      if (!in_trailer_) return step;
    }
    // The 8 bytes of the trailer, possibly over several calls.
    const std::size_t take = std::min(in_len - step.consumed, std::size_t{8} - trailer_have_);
    std::memcpy(trailer_ + trailer_have_, in + step.consumed, take);
    trailer_have_ += take;
    step.consumed += take;
    if (trailer_have_ < 8) return step;
    if (le32(trailer_) != crc_) throw GzipError("gzip member fails its CRC-32 check");
    if (le32(trailer_ + 4) != length_) throw GzipError("gzip member fails its length check");
    step.end = true;
    return step;
  }

  const char* name() const noexcept override { return "zlib"; }

 private:
  z_stream stream_{};
  bool in_trailer_ = false;
  std::uint8_t trailer_[8] = {};
  std::size_t trailer_have_ = 0;
  std::uint32_t crc_ = 0;
  std::uint32_t length_ = 0;
};

#ifdef QUILLO_HAVE_ISAL
// ISA-L's inflate in the mode that checks the trailer itself; it then stops exactly after it.
class IsalInflater final : public Inflater {
 public:
  IsalInflater() : state_(std::make_unique<inflate_state>()) { reset(); }

  void reset() override {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP_NO_HDR_VER;
  }

  Step inflate(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
               std::size_t out_len) override {
    Step step;
    inflate_state& s = *state_;
    s.next_in = const_cast<std::uint8_t*>(in);
    s.avail_in = static_cast<std::uint32_t>(std::min(in_len, kMaxSlice));
    s.next_out = out;
    s.avail_out = static_cast<std::uint32_t>(std::min(out_len, kMaxSlice));
    const std::uint32_t in_before = s.avail_in;
    const std::uint32_t out_before = s.avail_out;
    const int rc = isal_inflate(&s);
    step.consumed = in_before - s.avail_in;
    step.produced = out_before - s.avail_out;
    if (rc == ISAL_INCORRECT_CHECKSUM) {
      throw GzipError("gzip member fails its CRC-32 or length check");
    }
    // Negative codes are ISA-L errors, and a request for a dictionary cannot be met from gzip
    // data.
    if (rc < 0 || rc == ISAL_NEED_DICT) {
      throw GzipError("corrupt deflate data in the gzip stream (ISA-L error " + std::to_string(rc) +
                      ")");
    }
    step.end = s.block_state == ISAL_BLOCK_FINISH;
    return step;
  }

  const char* name() const noexcept override { return "isa-l"; }

 private:
  std::unique_ptr<inflate_state> state_;  // large (tens of KiB): kept off the stack
};
#endif

}  // namespace

bool isal_available() noexcept {
#ifdef QUILLO_HAVE_ISAL
  return true;
#else
  return false;
#endif
}

std::unique_ptr<Inflater> make_inflater(InflateBackend backend) {
#ifdef QUILLO_HAVE_ISAL
  // With ISA-L built in, every backend other than kZlib gets ISA-L. Without it, only an explicit
  // kIsal fails, and anything else falls back to zlib.
  if (backend != InflateBackend::kZlib) return std::make_unique<IsalInflater>();
#else
  if (backend == InflateBackend::kIsal) throw GzipError("this build has no ISA-L inflate");
#endif
  return std::make_unique<ZlibInflater>();
}

// ---- GzipReader ---------------------------------------------------------------------------------

GzipReader::GzipReader(const std::uint8_t* data, std::size_t size, InflateBackend backend)
    : data_(data), size_(size), inflater_(make_inflater(backend)) {
  // Only the magic bytes are checked here; the rest of each header is checked by read_header.
  if (size_ == 0) throw GzipError("the file is empty, not gzip data");
  if (size_ < 2 || data_[0] != 0x1f || data_[1] != 0x8b) throw GzipError("not gzip data");
}

void GzipReader::read_header() {
  const std::size_t start = pos_;
  // The fixed part is magic, CM (8 is deflate), FLG, then MTIME, XFL and OS, which are skipped.
  if (remaining() < 10) truncated();
  const std::uint8_t* h = data_ + pos_;
  if (h[0] != 0x1f || h[1] != 0x8b) throw GzipError("not gzip data");
  if (h[2] != 8) throw GzipError("gzip member with an unknown compression method");
  const std::uint8_t flags = h[3];
  if ((flags & kFlagReserved) != 0) throw GzipError("gzip member with reserved header flags set");
  pos_ += 10;
  if ((flags & kFlagExtra) != 0) {
    if (remaining() < 2) truncated();
    // XLEN is little-endian; for example, bytes 0x06 0x00 skip six bytes of extra fields.
    const std::size_t xlen = std::size_t{data_[pos_]} | std::size_t{data_[pos_ + 1]} << 8;
    pos_ += 2;
    if (remaining() < xlen) truncated();
    pos_ += xlen;
  }
  // FNAME comes before FCOMMENT, and each ends in a zero byte; for example, a name "a.gz" at
  // offset 10 moves pos_ to 15.
  for (const std::uint8_t flag : {kFlagName, kFlagComment}) {
    if ((flags & flag) == 0) continue;
    const void* nul = std::memchr(data_ + pos_, 0, remaining());
    if (nul == nullptr) truncated();
    pos_ = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data_) + 1;
  }
  if ((flags & kFlagHcrc) != 0) {
    if (remaining() < 2) truncated();
    // FHCRC holds the low 16 bits of the CRC-32 of every header byte before it.
    const std::uint32_t crc = ::crc32_z(0, data_ + start, pos_ - start) & 0xffffu;
    const std::uint32_t stored = std::uint32_t{data_[pos_]} | std::uint32_t{data_[pos_ + 1]} << 8;
    if (crc != stored) throw GzipError("gzip member fails its header check");
    pos_ += 2;
  }
  // Each member starts a fresh inflater, including its CRC and length totals.
  inflater_->reset();
  ++members_;
  state_ = State::kBody;
}

void GzipReader::after_member() {
  // Zero bytes after a member are padding, as Python's gzip module reads them.
  while (pos_ < size_ && data_[pos_] == 0) ++pos_;
  if (pos_ == size_) {
    state_ = State::kDone;
    return;
  }
  // Anything else must begin another member; a lone trailing byte counts as not gzip.
  if (remaining() < 2 || data_[pos_] != 0x1f || data_[pos_ + 1] != 0x8b) {
    throw GzipError("bytes after the last gzip member that are not gzip data");
  }
  state_ = State::kHeader;
}

std::size_t GzipReader::read(std::uint8_t* out, std::size_t cap) {
  std::size_t produced = 0;
  // Stops when the buffer is full or every member is read, so a return of 0 with cap above 0 means
  // the end. A header costs no output.
  while (produced < cap && state_ != State::kDone) {
    if (state_ == State::kHeader) {
      read_header();
      continue;
    }
    const Inflater::Step step =
        inflater_->inflate(data_ + pos_, remaining(), out + produced, cap - produced);
    pos_ += step.consumed;
    produced += step.produced;
    total_out_ += step.produced;
    if (step.end) {
      after_member();
    } else if (step.consumed == 0 && step.produced == 0) {
      // No progress with the input used up means the data stops inside a member.
      if (remaining() == 0) truncated();
      // Neither side moved though both have room: the decoder is stuck on bad data.
      if (produced < cap) throw GzipError("corrupt deflate data in the gzip stream");
    }
  }
  return produced;
}

// ---- InflatePipe --------------------------------------------------------------------------------

InflatePipe::InflatePipe(const std::uint8_t* data, std::size_t size, InflateBackend backend,
                         std::size_t block_size, std::size_t depth)
    : block_size_(std::max<std::size_t>(block_size, 4096)) {
  // At least two buffers, so the worker can fill one while the consumer holds another; blocks are
  // at least 4 KiB.
  depth = std::max<std::size_t>(depth, 2);
  buffers_.resize(depth);
  for (std::size_t i = 0; i < depth; ++i) free_.push_back(i);
  // The worker reads from data for its whole life, so those bytes must outlive the pipe.
  worker_ = std::thread([this, data, size, backend] { produce(data, size, backend); });
}

InflatePipe::~InflatePipe() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The worker sees this flag only while it waits for a free buffer, so a read already under way
    // finishes before join returns.
    cancelled_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void InflatePipe::produce(const std::uint8_t* data, std::size_t size, InflateBackend backend) {
  try {
    GzipReader reader(data, size, backend);
    for (;;) {
      std::size_t index;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return cancelled_ || !free_.empty(); });
        if (cancelled_) return;
        index = free_.front();
        free_.pop_front();
      }
      std::vector<std::uint8_t>& buffer = buffers_[index];
      if (buffer.size() != block_size_) buffer.resize(block_size_);
      // read returns 0 only at the end of the data, which ends the worker after the stream is
      // marked finished.
      const std::size_t n = reader.read(buffer.data(), buffer.size());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (n == 0) {
          free_.push_back(index);
          finished_ = true;
        } else {
          ready_.emplace_back(index, n);
        }
      }
      changed_.notify_all();
      if (n == 0) return;
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Any exception, including one from the reader's constructor, is kept for next to rethrow on
      // the consumer's thread.
      error_ = std::current_exception();
      finished_ = true;
    }
    changed_.notify_all();
  }
}

InflatePipe::Block InflatePipe::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The block returned by the previous call goes back to the free list, so its pointer is invalid
  // once this call is made.
  if (held_ >= 0) {
    free_.push_back(static_cast<std::size_t>(held_));
    held_ = -1;
    changed_.notify_all();
  }
  changed_.wait(lock, [this] { return !ready_.empty() || finished_; });
  // Blocks produced before an error are still delivered. The error, or an empty Block at the end,
  // comes only after them, and every later call repeats it.
  if (!ready_.empty()) {
    const auto [index, size] = ready_.front();
    ready_.pop_front();
    held_ = static_cast<long>(index);
    return Block{buffers_[index].data(), size};
  }
  if (error_) std::rethrow_exception(error_);
  return Block{};
}

// Reads every block, returning false as soon as the total passes limit and true if the data ends
// within it. For example, limit 10 with blocks of 6 and 5 gives false.
bool InflatePipe::drain(std::uint64_t limit) {
  std::uint64_t left = limit;
  for (;;) {
    const std::size_t size = next().size;
    if (size == 0) return true;
    if (size > left) return false;
    left -= size;
  }
}

}  // namespace quillo::native
