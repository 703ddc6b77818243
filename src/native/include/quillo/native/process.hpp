#pragma once
// The one way this project runs a child process.
//
// An argument list, never a shell; the program is looked up on the program path (PATH) of the
// current environment unless it names a path; standard input is /dev/null, or bytes given in
// full beforehand, so a child that asks for input gets end-of-file instead of waiting for ever; no descriptor of the server except the
// three standard ones reaches the child; both outputs are read together, so a child that fills
// one pipe while the other is being read cannot deadlock; an optional time limit after which the
// child is killed and reaped.
//
// The core knows nothing of Python: callers build the options while they hold the interpreter
// lock (the environment is read by `spawn`) and may release it around `wait`.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillo::native {

enum class Output {
  kCapture,  // read into the result
  kDiscard,  // /dev/null
  kInherit,  // the server's own descriptor
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program
  // Entries put into (or replacing those of) the current environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::optional<std::string> cwd;
  // What the child reads on its standard input, from an anonymous file in memory written before
  // the child starts (so no pipe can fill while the child writes); /dev/null when unset.
  std::optional<std::string> input;
  Output stdout_mode = Output::kCapture;
  Output stderr_mode = Output::kCapture;
};

struct RunResult {
  bool timed_out = false;
  // How the child ended: its exit status, or minus the signal that ended it (as Python's
  // returncode). After a time-out, the status of the killed child.
  int returncode = 0;
  std::string out;
  std::string err;
};

// How often a wait looks at its cancel flag.
inline constexpr std::chrono::milliseconds kCancelPoll{100};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // a child never waited for is killed and reaped

  pid_t pid() const noexcept { return pid_; }

  // Reads the captured outputs until both close, then reaps the child. With a limit, a child
  // still running when it passes is killed (SIGKILL), its pipes are let go (a grandchild may hold
  // them) and it is reaped; so is one still running when `cancel`, where given, is set (looked at
  // every kCancelPoll), which counts as running out of time. Needs no interpreter lock.
  RunResult wait(std::optional<std::chrono::milliseconds> limit = std::nullopt,
                 const std::atomic<bool>* cancel = nullptr);

 private:
  friend Child spawn(const SpawnOptions& options);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Starts the child. A program that cannot be found or started raises OsError with its errno and
// the program's name (ENOENT for a missing program, as Python's subprocess raises
// FileNotFoundError).
Child spawn(const SpawnOptions& options);

// spawn, then wait.
RunResult run(const SpawnOptions& options,
              std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace quillo::native
