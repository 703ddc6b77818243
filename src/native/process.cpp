/*
 * Runs external programs through posix_spawn and collects their output. spawn builds the child's
 * environment and finds the program on PATH. It opens a pipe for each captured stream and feeds
 * standard input from an in-memory file or /dev/null. It returns a Child that owns the pid and the
 * pipes' read ends. Child::wait reads both pipes with poll until they close, a deadline passes or
 * the cancel flag is set. It then reaps the child, killing it first when time ran out. A Child
 * that is destroyed unreaped is killed and reaped; run is spawn followed by wait.
 */
#include "quillo/native/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"

extern char** environ;

namespace quillo::native {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    // Resetting to -1 keeps a later call, or the destructor, from closing a number the system has
    // since handed out again.
    fd = -1;
  }
}

// The environment of the child: the current one with the extra entries put in place.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  std::map<std::string, std::size_t> index;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text = *entry;
    const auto eq = text.find('=');
    const std::string key = eq == std::string::npos ? text : text.substr(0, eq);
    // When environ holds a key twice, the first entry wins: "A=1", "A=2" keeps "A=1". An entry
    // without '=' is keyed by its whole text.
    if (index.count(key) != 0) continue;
    index[key] = env.size();
    env.push_back(std::move(text));
  }
  for (const auto& [key, value] : extra) {
    std::string text = key + "=" + value;
    auto found = index.find(key);
    if (found != index.end()) {
      // An extra entry replaces the inherited one in its place; a key repeated in extra ends with
      // its last value.
      env[found->second] = std::move(text);
    } else {
      index[key] = env.size();
      env.push_back(std::move(text));
    }
  }
  return env;
}

// The program's path: a name with a slash as it is, otherwise the first executable regular file of
// that name on the server's own program path (PATH; the C library's default path when unset).
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* own = ::getenv("PATH");
  const std::string path_value = own != nullptr ? own : "/bin:/usr/bin";
  // ENOENT is reported unless some directory held a non-executable regular file of that name; then
  // EACCES, even if later directories have no match.
  int first_error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const auto colon = path_value.find(':', start);
    std::string dir = path_value.substr(start, colon == std::string::npos ? std::string::npos
                                                                          : colon - start);
    // An empty element (a leading, trailing or doubled colon) stands for the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      first_error = EACCES;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  throw OsError(first_error, name);
}

// The actions are initialised and destroyed with the object, so each return or throw in spawn
// releases them.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// target is 1 or 2. pipe_write is used only for kCapture; with kInherit the child keeps the
// server's stream.
void set_output(FileActions& actions, Output mode, int target, int pipe_write) {
  switch (mode) {
    case Output::kCapture:
      posix_spawn_file_actions_adddup2(actions.get(), pipe_write, target);
      break;
    case Output::kDiscard:
      posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
      break;
    case Output::kInherit:
      break;
  }
}

// An anonymous in-memory file holding `bytes`, positioned at its start, closed on exec (the
// child gets it through a duplicate as its standard input).
UniqueFd input_file(const std::string& bytes, const std::string& program) {
  UniqueFd fd(::memfd_create("quillo-input", MFD_CLOEXEC));
  if (!fd.valid()) throw OsError(errno, program);
  write_all(fd.get(), bytes.data(), bytes.size(), program);
  // Writing left the offset at the end; rewinding lets the child read from the first byte.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw OsError(errno, program);
  return fd;
}

}  // namespace

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Swapping leaves other with this object's previous pid and descriptors, which other's
    // destructor then kills and closes.
    std::swap(pid_, other.pid_);
    std::swap(out_fd_, other.out_fd_);
    std::swap(err_fd_, other.err_fd_);
  }
  return *this;
}

Child::~Child() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  // An unwaited child is killed and reaped so it does not stay a zombie; waitpid is retried when a
  // signal interrupts it.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Child spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw OsError(EINVAL, "");
  const std::vector<std::string> env = child_environment(options.extra_env);
  const std::string program = find_program(options.argv[0]);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // close_fd skips -1, so this closes exactly the ends that were opened.
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };
  // Pipes are made only for captured streams. Close-on-exec keeps them from other children; this
  // child gets them through dup2.
  if ((options.stdout_mode == Output::kCapture && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.stderr_mode == Output::kCapture && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    // errno is saved first because closing descriptors may change it.
    const int error = errno;
    close_all();
    throw OsError(error, options.argv[0]);
  }

  UniqueFd input;
  if (options.input) {
    try {
      input = input_file(*options.input, options.argv[0]);
    } catch (...) {
      close_all();
      throw;
    }
  }

  FileActions actions;
  if (input.valid()) {
    posix_spawn_file_actions_adddup2(actions.get(), input.get(), 0);
  } else {
    // Without input the child reads /dev/null, never the server's own standard input.
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  set_output(actions, options.stdout_mode, 1, out_pipe[1]);
  set_output(actions, options.stderr_mode, 2, err_pipe[1]);
  // Everything above the standard three is closed in the child, whatever its close-on-exec flag.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str());

  // The child starts with default signal handling and an empty mask, whatever the server set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // posix_spawn takes char* arrays but does not change them; the strings stay alive until the call
  // returns.
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so rc is what gets reported.
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // The parent drops its write ends at once; otherwise the read ends would never reach end of file
  // and wait would not finish reading.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_all();
    throw OsError(rc, options.argv[0]);
  }
  Child child;
  child.pid_ = pid;
  // Streams that were not captured leave -1 here, and wait skips them.
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  return child;
}

RunResult Child::wait(std::optional<std::chrono::milliseconds> limit,
                      const std::atomic<bool>* cancel) {
  using Clock = std::chrono::steady_clock;
  RunResult result;
  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  char buffer[65536];
  // With no captured stream the loop is skipped and the child is reaped directly.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[2];
    int count = 0;
    for (int fd : {out_fd_, err_fd_}) {
      if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
    }
    int wait_ms = -1;
    if (cancel != nullptr && cancel->load()) {
      result.timed_out = true;
      break;
    }
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      // The wait is clamped to 2^30 ms so a very long limit cannot overflow the int.
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    // With a cancel flag, poll wakes at least every kCancelPoll, so a raised flag is seen within
    // that time.
    if (cancel != nullptr && (wait_ms < 0 || wait_ms > kCancelPoll.count())) {
      wait_ms = static_cast<int>(kCancelPoll.count());
    }
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, "poll");
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
      std::string& sink = &fd == &out_fd_ ? result.out : result.err;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    }
  }
  close_fd(out_fd_);
  close_fd(err_fd_);

  // The outputs are closed; the child may still run (it closed them itself, or it ran out of
  // time). Wait for it within what is left of the limit.
  int status = 0;
  for (;;) {
    // With a deadline or cancel flag the child is polled every 2 ms, so the limit also covers its
    // exit. Once timed_out is set, the loop falls through to the kill.
    if (!result.timed_out && (deadline || cancel != nullptr)) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0 && errno != EINTR) throw OsError(errno, "waitpid");
      if ((deadline && Clock::now() >= *deadline) || (cancel != nullptr && cancel->load())) {
        result.timed_out = true;
        continue;
      }
      ::usleep(2000);
      continue;
    }
    if (result.timed_out) ::kill(pid_, SIGKILL);
    const pid_t done = ::waitpid(pid_, &status, 0);
    if (done == pid_) break;
    if (done < 0 && errno == EINTR) continue;
    const int error = errno;
    // pid_ is cleared before throwing so the destructor does not kill or wait on it again.
    pid_ = -1;
    throw OsError(error, "waitpid");
  }
  pid_ = -1;
  if (WIFEXITED(status)) {
    result.returncode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A signal death is reported as its negative number: SIGKILL gives -9.
    result.returncode = -WTERMSIG(status);
  }
  return result;
}

RunResult run(const SpawnOptions& options, std::optional<std::chrono::milliseconds> limit) {
  Child child = spawn(options);
  // No cancel flag is passed; the limit bounds both reading the output and the exit.
  return child.wait(limit);
}

}  // namespace quillo::native
