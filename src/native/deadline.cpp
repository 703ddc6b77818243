/*
 * Cuts off watched sockets at a time limit. The constructor starts a thread that waits until the
 * deadline or until finish, and if the deadline comes first it shuts down every socket watched so
 * far, as watch does for later ones. finish wakes and joins that thread and is called again by the
 * destructor harmlessly.
 */
#include "quillo/native/deadline.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "quillo/native/errors.hpp"

namespace quillo::native {

SocketDeadline::SocketDeadline(std::chrono::steady_clock::duration within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  thread_ = std::thread([this, deadline] { wait_for_deadline(deadline); });
}

SocketDeadline::~SocketDeadline() { finish(); }

void SocketDeadline::wait_for_deadline(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True when finish came before the deadline; the sockets are then left untouched.
  if (finished_cv_.wait_until(lock, deadline, [this] { return finished_; })) return;
  passed_ = true;
  for (const UniqueFd& socket : sockets_) ::shutdown(socket.get(), SHUT_RDWR);
}

void SocketDeadline::watch(int fd) {
  // A duplicate is kept, so the shutdown still reaches the socket after the caller closes its own
  // descriptor.
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) throw OsError(errno, "socket");
  const std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  if (passed_) ::shutdown(copy.get(), SHUT_RDWR);
  sockets_.push_back(std::move(copy));
}

bool SocketDeadline::finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return ended_;
    finished_ = true;
    // True only if the limit passed while at least one socket was watched.
    ended_ = passed_ && !sockets_.empty();
  }
  finished_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  sockets_.clear();  // the thread is gone: nothing else touches them
  return ended_;
}

}  // namespace quillo::native
