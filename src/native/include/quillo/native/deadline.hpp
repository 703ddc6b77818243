#pragma once
// A deadline for an exchange with a peer over sockets, whatever the exchange waits in.
//
// Time-outs on a socket bound each wait on it, not the exchange: a peer that sends one byte now
// and then resets them at every byte. A SocketDeadline watches the sockets of one exchange from a
// thread of its own and shuts them down (both ways) when its time has passed, which ends every
// wait on them at once; the exchange then fails on its own and its owner asks `finish` whether
// the deadline was the cause.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "quillo/native/files.hpp"

namespace quillo::native {

class SocketDeadline {
 public:
  // Starts the clock: the deadline is `within` from now.
  explicit SocketDeadline(std::chrono::steady_clock::duration within);
  // Finishes the watch (see finish).
  ~SocketDeadline();
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // Watches the socket `fd` until the watch finishes. A duplicate of the descriptor is kept, so
  // the caller may close its own at any time and the deadline never acts on a descriptor number
  // that has been reused meanwhile. Shut down at once when the deadline has already passed. A
  // descriptor that cannot be duplicated raises OsError.
  void watch(int fd);

  // Ends the watch: no socket is shut down after it returns, and the duplicates are closed.
  // Returns whether the deadline passed while a socket was watched. Safe to call more than once.
  bool finish();

 private:
  void wait_for_deadline(std::chrono::steady_clock::time_point deadline);

  std::mutex mutex_;
  std::condition_variable finished_cv_;
  std::vector<UniqueFd> sockets_;
  bool finished_ = false;
  bool passed_ = false;
  bool ended_ = false;  // the result of the first finish
  std::thread thread_;
};

}  // namespace quillo::native
