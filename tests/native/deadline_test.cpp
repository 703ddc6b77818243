/*
 * Checks SocketDeadline over a connected Unix socket pair. Once the time passes, a watched socket
 * is shut, so a blocked read returns 0. finish reports whether the deadline cut a watched socket
 * and gives the same answer when asked again. A deadline finished in time leaves the socket
 * usable, and one that passed with nothing watched reports false.
 */
#include "quillo/native/deadline.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "quillo/native/files.hpp"

namespace qn = quillo::native;
using namespace std::chrono_literals;

namespace {

// Both ends are owned by UniqueFd; a failed socketpair is recorded as a test failure and is not
// thrown.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours.reset(fds[0]);
    peer.reset(fds[1]);
  }
  qn::UniqueFd ours;
  qn::UniqueFd peer;
};

TEST(SocketDeadline, EndsAWaitThatThePeerNeverEnds) {
  SocketPair pair;
  qn::SocketDeadline deadline(50ms);
  deadline.watch(pair.ours.get());
  char byte = 0;
  // The peer stays open and silent: only the deadline ends this read.
  EXPECT_EQ(::read(pair.ours.get(), &byte, 1), 0);
  EXPECT_TRUE(deadline.finish());
  EXPECT_TRUE(deadline.finish());  // asked again, the same answer
}

TEST(SocketDeadline, AFinishedWatchLeavesTheSocketsAlone) {
  SocketPair pair;
  {
    qn::SocketDeadline deadline(1h);
    deadline.watch(pair.ours.get());
    // Finishing before the hour has passed returns false, and the write and read after the scope
    // show the socket was left working.
    EXPECT_FALSE(deadline.finish());
  }
  ASSERT_EQ(::write(pair.peer.get(), "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(::read(pair.ours.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
}

TEST(SocketDeadline, OnlyADeadlineThatCutASocketCounts) {
  qn::SocketDeadline deadline(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(deadline.finish());  // passed, but nothing was watched
}

TEST(SocketDeadline, ASocketWatchedAfterTheDeadlineIsShutAtOnce) {
  SocketPair pair;
  qn::SocketDeadline deadline(1ms);
  std::this_thread::sleep_for(20ms);
  // Watching after the time has passed shuts the socket immediately, so the read returns 0 without
  // waiting.
  deadline.watch(pair.ours.get());
  char byte = 0;
  EXPECT_EQ(::read(pair.ours.get(), &byte, 1), 0);
  EXPECT_TRUE(deadline.finish());
}

}  // namespace
