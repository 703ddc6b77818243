/*
 * Tests run, which spawns argv from SpawnOptions without a shell and returns the output, exit
 * status and time-out flag. It can feed input, capture or discard stdout and stderr, set the
 * working folder and extra environment entries, and enforce a time limit. Tests that need shell
 * features pass a script through the sh helper. The time-limit tests also check that run returns
 * within seconds. The spawn-failure test checks that run throws OsError carrying errno and the
 * program name.
 */
#include "quillo/native/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "quillo/native/errors.hpp"

using namespace std::chrono_literals;
using quillo::native::OsError;
using quillo::native::Output;
using quillo::native::run;
using quillo::native::SpawnOptions;

namespace {

// sh -c takes the whole script as one argument, so quoting, redirections and exit codes work
// inside it.
SpawnOptions sh(const std::string& script) {
  SpawnOptions options;
  options.argv = {"sh", "-c", script};
  return options;
}

TEST(Process, CapturesBothOutputsAndTheExitStatus) {
  auto result = run(sh("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(result.out, "out");
  EXPECT_EQ(result.err, "err");
  EXPECT_EQ(result.returncode, 3);
  EXPECT_FALSE(result.timed_out);
}

TEST(Process, ArgumentsReachTheChildUnchangedWithoutAShell) {
  SpawnOptions options;
  options.argv = {"printf", "%s|", "a b", "$HOME", ";ls", "*"};
  // printf repeats "%s|" for each argument. Seeing $HOME, ";ls" and "*" verbatim shows that
  // nothing expanded them.
  EXPECT_EQ(run(options).out, "a b|$HOME|;ls|*|");
}

TEST(Process, StandardInputIsEmpty) {
  // cat ends at once only if stdin is empty, so "done" arrives well inside the five-second limit.
  auto result = run(sh("cat; echo done"), 5000ms);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.out, "done\n");
}

TEST(Process, GivenInputIsReadWholeThenEndOfFile) {
  // More than a pipe holds, so a child that reads slowly or writes first cannot block the parent.
  std::string input(1 << 20, 'x');
  input += "end\n";
  auto options = sh("wc -c; cat >/dev/null; echo done");
  options.input = input;
  auto result = run(options, 20000ms);
  EXPECT_FALSE(result.timed_out);
  // wc -c must count all 1048580 bytes (1 << 20 plus four for "end\n").
  EXPECT_EQ(result.out, std::to_string(input.size()) + "\ndone\n");
}

TEST(Process, OutputWrittenBeforeTheTimeLimitIsKept) {
  // The sleep outlasts the 300 ms limit, yet the "first\n" already written must still be returned.
  auto result = run(sh("echo first; sleep 30"), 300ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.out, "first\n");
}

TEST(Process, BothPipesDrainTogether) {
  // 1 MiB to stderr before anything to stdout: reading one pipe only would deadlock.
  auto result = run(sh("head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"), 20000ms);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.err.size(), 1048576u);
  EXPECT_EQ(result.out.size(), 1048576u);
}

TEST(Process, ExtraEnvironmentEntriesAddAndReplace) {
  setenv("QUILLO_TEST_KEEP", "kept", 1);
  setenv("QUILLO_TEST_REPLACE", "old", 1);
  auto options = sh("printf '%s %s %s' \"$QUILLO_TEST_KEEP\" \"$QUILLO_TEST_REPLACE\" \"$QUILLO_NEW\"");
  options.extra_env = {{"QUILLO_TEST_REPLACE", "new"}, {"QUILLO_NEW", "x=y"}};
  EXPECT_EQ(run(options).out, "kept new x=y");
}

TEST(Process, NoDescriptorOfTheParentIsInherited) {
  const int fd = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(fd, 3);
  // If the descriptor had reached the child, /proc/self/fd/<fd> would exist there and the script
  // would print "leaked".
  auto result = run(sh("test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked"));
  ::close(fd);
  EXPECT_EQ(result.out, "");
}

TEST(Process, TimeLimitKillsAndReaps) {
  auto start = std::chrono::steady_clock::now();
  auto result = run(sh("sleep 30"), 200ms);
  EXPECT_TRUE(result.timed_out);
  // A child ended by a signal reports the negated signal number: 9 here, from the kill at the time
  // limit.
  EXPECT_EQ(result.returncode, -9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, TimeLimitHoldsWhenAGrandchildKeepsThePipes) {
  auto start = std::chrono::steady_clock::now();
  // The backgrounded sleep keeps the pipes' write ends open after the shell dies, so run cannot
  // wait for end-of-file on them.
  auto result = run(sh("sleep 30 & sleep 30"), 200ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, DiscardedOutputIsNotRead) {
  auto options = sh("echo hidden; echo also >&2");
  options.stdout_mode = Output::kDiscard;
  options.stderr_mode = Output::kDiscard;
  auto result = run(options);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.returncode, 0);
}

TEST(Process, MissingProgramRaisesENOENT) {
  SpawnOptions options;
  options.argv = {"quillo-no-such-program"};
  try {
    run(options);
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    // The error names the program as its path.
    EXPECT_EQ(e.path(), "quillo-no-such-program");
  }
}

TEST(Process, SignalEndsAsNegativeReturnCode) {
  // The shell kills itself with SIGTERM (15), which reads back as -15.
  EXPECT_EQ(run(sh("kill -TERM $$")).returncode, -15);
}

TEST(Process, WorkingFolderIsSet) {
  auto options = sh("pwd");
  options.cwd = "/tmp";
  EXPECT_EQ(run(options).out, "/tmp\n");
}

}  // namespace
