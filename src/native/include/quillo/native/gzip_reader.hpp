#pragma once
// Our own gzip reader for data held in memory.
//
// Accepts gzip data only (RFC 1952): one or more members in a row, as Python's gzip module
// reads them, each member's CRC-32 and length checked against its trailer; zero bytes after the
// last member are padding. Anything else (another format, a reserved header flag, a truncated
// or corrupt stream, other bytes after the last member) raises GzipError. The deflate data is
// decoded by ISA-L's inflate where the build has it, by zlib's otherwise, behind one interface.
//
// InflatePipe runs a reader on a thread of its own and hands its output on in blocks through a
// bounded queue, so decoding overlaps with whatever consumes the blocks.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillo::native {

class GzipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class InflateBackend {
  kBest,  // ISA-L where built in, zlib otherwise
  kZlib,
  kIsal,  // GzipError where the build lacks it
};

// Whether this build carries ISA-L's inflate.
bool isal_available() noexcept;

// The body of one gzip member: its deflate data, then the trailer that follows it (CRC-32 and
// length of the output), which is checked.
class Inflater {
 public:
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    // The member's trailer has been read and matched; `consumed` stops right after it.
    bool end = false;
  };
  virtual ~Inflater() = default;
  // Starts a new member body.
  virtual void reset() = 0;
  // Decodes from `in` into `out`; raises GzipError on corrupt data or a trailer that does not
  // match the output.
  virtual Step inflate(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                       std::size_t out_len) = 0;
  virtual const char* name() const noexcept = 0;
};

std::unique_ptr<Inflater> make_inflater(InflateBackend backend);

class GzipReader {
 public:
  GzipReader(const std::uint8_t* data, std::size_t size,
             InflateBackend backend = InflateBackend::kBest);
  // Decodes up to `cap` bytes into `out`; 0 only at the end of the data, after every member's
  // trailer has been checked. Raises GzipError.
  std::size_t read(std::uint8_t* out, std::size_t cap);
  std::uint64_t total_out() const noexcept { return total_out_; }
  std::size_t members() const noexcept { return members_; }
  const char* backend_name() const noexcept { return inflater_->name(); }

 private:
  enum class State { kHeader, kBody, kDone };
  void read_header();
  // After a member: padding, the next member's header, or the end.
  void after_member();
  std::size_t remaining() const noexcept { return size_ - pos_; }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::unique_ptr<Inflater> inflater_;
  State state_ = State::kHeader;
  std::uint64_t total_out_ = 0;
  std::size_t members_ = 0;
};

class InflatePipe {
 public:
  struct Block {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };

  InflatePipe(const std::uint8_t* data, std::size_t size,
              InflateBackend backend = InflateBackend::kBest,
              std::size_t block_size = std::size_t{1} << 20, std::size_t depth = 4);
  ~InflatePipe();  // stops the decoding thread and joins it
  InflatePipe(const InflatePipe&) = delete;
  InflatePipe& operator=(const InflatePipe&) = delete;

  // The next block of decoded bytes, valid until the following call; an empty block at the end.
  // The reader's error is raised here once the blocks decoded before it have been handed on.
  Block next();
  // Reads whatever is left, so that the trailers of the remaining members are checked, but no
  // more than `limit` bytes of it: false, with the reading stopped there, where more is left.
  bool drain(std::uint64_t limit = UINT64_MAX);

 private:
  void produce(const std::uint8_t* data, std::size_t size, InflateBackend backend);

  std::size_t block_size_;
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> free_;
  std::deque<std::pair<std::size_t, std::size_t>> ready_;  // buffer index, size
  long held_ = -1;                                         // the buffer handed out last
  bool finished_ = false;
  bool cancelled_ = false;
  std::exception_ptr error_;
  std::thread worker_;
};

}  // namespace quillo::native
