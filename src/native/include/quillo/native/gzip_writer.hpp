#pragma once
// A gzip writer that compresses on several threads, the way pigz does, into one gzip member.
//
// The input stream is cut into blocks of a fixed size; each block is deflated on a worker at the
// chosen level, primed with the last 32 KiB of the block before it as its dictionary, so the
// compression ratio stays close to a single-threaded deflate. Every block but the last ends with a
// sync flush (so the raw deflate streams join at byte boundaries), the last one finishes the
// stream, and the block CRCs are combined in order. Block boundaries depend only on the stream
// position and the header is fixed (no name, time 0), so the output is the same bytes for any
// number of threads. At most a bounded number of blocks are in flight, so memory stays flat
// whatever the size of the input.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillo::native {

// Where compressed bytes go. It must take all of them or throw.
using ByteSink = std::function<void(const char* data, std::size_t size)>;

// Appends everything to an open file descriptor, retrying short writes; throws OsError.
ByteSink fd_sink(int fd, std::string path_for_errors);

// The number of CPUs this process may run on.
unsigned available_cpus();

struct GzipOptions {
  unsigned threads = 0;                 // compressing workers; 0: one per available CPU
  std::size_t block_size = 128 * 1024;  // input bytes per block (fixed: part of the output)
  int level = 9;                        // zlib compression level
  std::size_t max_in_flight = 0;        // blocks queued or compressing; 0: twice the workers
};

class ParallelGzipWriter {
 public:
  // Writes the gzip header to `sink` at once. With one thread the blocks are compressed on the
  // calling thread and no worker is started.
  ParallelGzipWriter(ByteSink sink, GzipOptions options = {});
  // Stops and joins the workers. Data not finished is dropped: call finish() for a whole stream.
  ~ParallelGzipWriter();
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  void write(const void* data, std::size_t size);
  // Compresses what is left as the last block and writes the trailer (CRC-32 and length).
  void finish();

  unsigned threads() const noexcept { return static_cast<unsigned>(workers_.size()); }

 private:
  struct Job {
    std::string input;
    std::string dictionary;
    bool last = false;
    std::string output;
    std::uint32_t crc = 0;
    std::string error;
    bool done = false;
  };
  class Deflater;

  void submit(bool last);
  void write_out(Job& job);
  void drain(bool all);
  void worker_loop();

  ByteSink sink_;
  GzipOptions options_;
  std::string block_;
  std::string tail_;  // the last 32 KiB of the previous block
  std::uint32_t crc_ = 0;
  std::uint64_t length_ = 0;
  bool finished_ = false;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<std::shared_ptr<Job>> queue_;     // waiting for a worker
  std::deque<std::shared_ptr<Job>> in_order_;  // every job not yet written, in stream order
  bool stopping_ = false;
  std::unique_ptr<Deflater> inline_deflater_;
  std::vector<std::thread> workers_;
};

}  // namespace quillo::native
