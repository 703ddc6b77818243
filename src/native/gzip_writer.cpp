/*
 * Compresses a byte stream into one gzip member using several threads. write cuts the input into
 * blocks, and submit turns each block into a Job whose preset dictionary is the preceding 32 KiB.
 * Workers compress each job into raw deflate ending in a sync flush, so the pieces join into one
 * deflate stream. drain writes finished jobs to the sink in submission order and folds their CRCs
 * and lengths together. Only finish writes the last block and the trailer; destruction alone just
 * stops the workers.
 */
#include "quillo/native/gzip_writer.hpp"

#include <errno.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"

namespace quillo::native {
namespace {

constexpr std::size_t kWindow = 32 * 1024;

// ID1 ID2, deflate, no flags, time 0, XFL 2 (best compression), OS 3 (Unix).
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};

void put_le32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

ByteSink fd_sink(int fd, std::string path_for_errors) {
  return [fd, path = std::move(path_for_errors)](const char* data, std::size_t size) {
    write_all(fd, data, size, path);
  };
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the CPUs this process may run on; failing that, the hardware
  // count is used, with a floor of 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

// One raw deflate stream, reset for each block, so a worker allocates zlib's state once.
class ParallelGzipWriter::Deflater {
 public:
  explicit Deflater(int level) {
    std::memset(&stream_, 0, sizeof(stream_));
    // -15 selects raw deflate with a 32 KiB window; the writer itself emits the gzip header and
    // trailer.
    if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("cannot start the deflate compressor");
    }
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void compress(Job& job) {
    job.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(job.input.data()),
                                               static_cast<uInt>(job.input.size())));
    if (deflateReset(&stream_) != Z_OK) throw std::runtime_error("cannot reset the compressor");
    if (!job.dictionary.empty() &&
        deflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(job.dictionary.data()),
                             static_cast<uInt>(job.dictionary.size())) != Z_OK) {
      throw std::runtime_error("cannot set the compression dictionary");
    }
    job.output.resize(deflateBound(&stream_, job.input.size()) + 16);
    stream_.next_in = reinterpret_cast<Bytef*>(job.input.data());
    stream_.avail_in = static_cast<uInt>(job.input.size());
    std::size_t produced = 0;
    // Only the last block ends the deflate stream. The others end with a sync flush on a byte
    // boundary, so the next piece can follow directly.
    const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      // The buffer doubles if the bound plus 16 spare bytes proves short; Z_BUF_ERROR is then just
      // a call that had no room.
      if (produced == job.output.size()) job.output.resize(job.output.size() * 2);
      stream_.next_out = reinterpret_cast<Bytef*>(job.output.data() + produced);
      stream_.avail_out = static_cast<uInt>(job.output.size() - produced);
      const int rc = deflate(&stream_, flush);
      produced = job.output.size() - stream_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
      // A sync flush is complete once deflate returns with room left and no input pending.
      if (!job.last && stream_.avail_in == 0 && stream_.avail_out != 0) break;
    }
    job.output.resize(produced);
  }

 private:
  z_stream stream_;
};

ParallelGzipWriter::ParallelGzipWriter(ByteSink sink, GzipOptions options)
    : sink_(std::move(sink)), options_(options) {
  // With blocks of at least 32 KiB, every full block supplies a whole window as the next
  // dictionary on its own.
  if (options_.block_size < kWindow) options_.block_size = kWindow;
  unsigned threads = options_.threads == 0 ? available_cpus() : options_.threads;
  // By default, twice as many jobs as threads may be pending before submit waits.
  if (options_.max_in_flight == 0) options_.max_in_flight = 2 * static_cast<std::size_t>(threads);
  block_.reserve(options_.block_size);
  sink_(reinterpret_cast<const char*>(kHeader), sizeof(kHeader));
  if (threads <= 1) {
    inline_deflater_ = std::make_unique<Deflater>(options_.level);
    return;
  }
  try {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    throw;
  }
}

ParallelGzipWriter::~ParallelGzipWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ParallelGzipWriter::worker_loop() {
  std::unique_ptr<Deflater> deflater;
  std::string start_error;
  try {
    // A failed start does not end the worker: each job it takes carries the error, and write_out
    // raises it on the writing thread.
    deflater = std::make_unique<Deflater>(options_.level);
  } catch (const std::exception& e) {
    start_error = e.what();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping takes priority, so jobs still queued at destruction are abandoned.
    if (stopping_) return;
    std::shared_ptr<Job> job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    if (deflater) {
      try {
        deflater->compress(*job);
      } catch (const std::exception& e) {
        job->error = e.what();
      }
    } else {
      job->error = start_error;
    }
    lock.lock();
    job->done = true;
    job_done_.notify_all();
  }
}

void ParallelGzipWriter::write(const void* data, std::size_t size) {
  if (finished_) throw std::logic_error("write after the gzip stream was finished");
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const std::size_t room = options_.block_size - block_.size();
    const std::size_t take = std::min(room, size);
    block_.append(bytes, take);
    bytes += take;
    size -= take;
    // Full blocks go out at once; a partial block waits for more input or for finish.
    if (block_.size() == options_.block_size) submit(false);
  }
}

void ParallelGzipWriter::finish() {
  if (finished_) return;
  // The last block may be empty, for example when the input is an exact multiple of block_size; it
  // still carries the deflate end marker.
  submit(true);
  drain(true);
  finished_ = true;
  std::string trailer;
  put_le32(trailer, crc_);
  // The trailer stores the length modulo 2^32; for example, 5 GiB of input records 1 GiB.
  put_le32(trailer, static_cast<std::uint32_t>(length_ & 0xffffffffu));
  sink_(trailer.data(), trailer.size());
}

void ParallelGzipWriter::submit(bool last) {
  auto job = std::make_shared<Job>();
  job->dictionary = std::move(tail_);
  job->last = last;
  // The next block's dictionary: the last 32 KiB of this one, or of this one and the dictionary
  // it had when it is shorter than the window.
  if (block_.size() >= kWindow) {
    tail_.assign(block_, block_.size() - kWindow, kWindow);
  } else {
    tail_ = job->dictionary + block_;
    if (tail_.size() > kWindow) tail_.erase(0, tail_.size() - kWindow);
  }
  job->input.swap(block_);
  block_.clear();
  block_.reserve(options_.block_size);

  if (inline_deflater_) {
    inline_deflater_->compress(*job);
    write_out(*job);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_order_.push_back(job);
    queue_.push_back(job);
  }
  work_ready_.notify_one();
  // Writes whatever is finished, and waits once max_in_flight jobs are pending, which bounds
  // memory.
  drain(false);
}

void ParallelGzipWriter::write_out(Job& job) {
  if (!job.error.empty()) throw std::runtime_error("gzip compression failed: " + job.error);
  sink_(job.output.data(), job.output.size());
  // crc32_combine folds this block's CRC onto the running one, which needs the blocks in stream
  // order; drain keeps that order.
  crc_ = static_cast<std::uint32_t>(
      crc32_combine(crc_, job.crc, static_cast<z_off_t>(job.input.size())));
  length_ += job.input.size();
}

// Writes the finished jobs at the front, in order. Waits for the oldest one while too many are in
// flight, or until every job is written when `all`.
void ParallelGzipWriter::drain(bool all) {
  for (;;) {
    std::shared_ptr<Job> front;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (in_order_.empty()) return;
      const bool must_wait = all || in_order_.size() >= options_.max_in_flight;
      if (!in_order_.front()->done) {
        if (!must_wait) return;
        job_done_.wait(lock, [this] { return in_order_.front()->done; });
      }
      front = in_order_.front();
      in_order_.pop_front();
    }
    // Writing happens outside the lock, so workers keep compressing while the sink is slow.
    write_out(*front);
  }
}

}  // namespace quillo::native
