#include "quillo/native/removal.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/listing.hpp"
#include "quillo/native/paths.hpp"
#include "quillo/native/tree.hpp"

namespace quillo::native {
namespace {

struct Job {
  UniqueFd parent;     // the folder that holds the entry
  StagingClaim claim;  // the entry's name, claimed until the removal ended
  std::uint64_t gate = kNoGate;
  std::uint64_t seq = 0;  // when it was handed over, on the walks' sequence
  // An emptying in place's holding folder: what to report, and whether everything the folder
  // held went into it.
  std::shared_ptr<EmptyingTicket> ticket;
  bool all_moved = true;
};

// The remover, the writers and the walks of the process. Never destroyed: the remover thread may
// still run while the process exits.
struct Remover {
  std::mutex mutex;
  std::condition_variable changed;  // a job came, a job ended, a writer or a walk ended
  std::deque<Job> jobs;
  bool busy = false;  // a job is being done
  bool started = false;

  std::uint64_t epoch = 1;
  std::map<std::uint64_t, int> writers_by_epoch;
  std::set<std::atomic<bool>*> writer_flags;
  std::atomic<bool> stopping{false};

  std::uint64_t seq = 0;              // counts walks begun and jobs handed over
  std::multiset<std::uint64_t> walks;  // the walks running, by when they began

  int emptying = 0;  // emptyings in place moving entries now

  // Whether a job may start: the writers it is gated on have ended, and so has every walk that
  // began before the tree was handed over.
  bool may_start(const Job& job) const {
    if (job.gate != kNoGate && !writers_by_epoch.empty() &&
        writers_by_epoch.begin()->first < job.gate) {
      return false;
    }
    return walks.empty() || *walks.begin() > job.seq;
  }

  std::deque<Job>::iterator next_job() {
    for (auto it = jobs.begin(); it != jobs.end(); ++it) {
      if (may_start(*it)) return it;
    }
    return jobs.end();
  }
};

Remover& remover() {
  static Remover* instance = new Remover;
  return *instance;
}

// ---- the names the server took out of folders -------------------------------------------------

// The latest takings, each with the folder it took a name out of; older ones are forgotten, and a
// question about a time before the oldest kept one cannot be answered "no".
constexpr std::size_t kNamesKept = 4096;

struct NameLog {
  std::mutex mutex;
  std::uint64_t seq = 0;
  std::uint64_t forgotten = 0;  // the latest taking no longer kept
  std::deque<std::tuple<dev_t, ino_t, std::uint64_t>> recent;
};

NameLog& name_log() {
  static NameLog* instance = new NameLog;
  return *instance;
}

// ---- the work of the remover ------------------------------------------------------------------

void do_job(Job& job) {
  const RemoveResult result = remove_tree_at(job.parent.get(), job.claim.name());
  note_name_taken(job.parent.get());
  if (job.ticket) {
    job.ticket->empty = job.all_moved && result.removed && result.first_error == 0;
    job.ticket->done.store(true);
  }
}

void run_remover() {
  Remover& r = remover();
  std::unique_lock<std::mutex> lock(r.mutex);
  for (;;) {
    auto it = r.jobs.end();
    r.changed.wait(lock, [&] { return (it = r.next_job()) != r.jobs.end(); });
    Job job = std::move(*it);
    r.jobs.erase(it);
    r.busy = true;
    lock.unlock();
    try {
      do_job(job);
    } catch (...) {
      // A removal that fails leaves what it could not remove; the remover goes on.
      if (job.ticket) job.ticket->done.store(true);
    }
    job = Job();  // the descriptor closed and the claim released outside the lock
    lock.lock();
    r.busy = false;
    r.changed.notify_all();
  }
}

// Hands `job` to the remover, where there is one, and ends `emptyings` emptyings in place, in one
// step: nothing waiting for the remover sees it idle between the two.
void enqueue(std::optional<Job> job, int emptyings = 0) {
  Remover& r = remover();
  {
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.emptying -= emptyings;
    if (job) {
      job->seq = ++r.seq;
      r.jobs.push_back(std::move(*job));
      if (!r.started) {
        std::thread(run_remover).detach();
        r.started = true;
      }
    }
  }
  r.changed.notify_all();
}

bool exchange_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Makes the folder `name` of `parent_fd` where it is missing; one that stands there already (made
// meanwhile by an import, which makes its parents) is as good. Raises OsError naming `shown`.
void make_folder_at(int parent_fd, const std::string& name, const std::string& shown) {
  if (::mkdirat(parent_fd, name.c_str(), 0777) == 0) return;
  const int error = errno;
  struct stat info;
  if (error == EEXIST && ::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(info.st_mode)) {
    return;
  }
  throw OsError(error, shown);
}

// Moves every entry of the folder open at `fd` that the server does not hold into the claimed
// holding folder `holding` of it; returns whether all of them went.
bool move_into(int fd, const std::string& holding) {
  const UniqueFd into(::openat(fd, holding.c_str(), kFolderFlags));
  if (!into.valid()) return false;
  std::vector<std::string> names;
  try {
    collect_names(fd, ".", names, [](std::string_view) { return true; });
  } catch (const OsError&) {
    return false;
  }
  bool all = true;
  for (const std::string& name : names) {
    if (name == holding || StagingClaim::held(fd, name)) continue;
    if (::renameat(fd, name.c_str(), into.get(), name.c_str()) != 0 && errno != ENOENT) {
      all = false;
    }
  }
  note_name_taken(fd);
  return all;
}

}  // namespace

void remove_in_background(int parent_fd, StagingClaim claim, std::uint64_t gate) {
  Job job;
  job.parent.reset(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
  if (!job.parent.valid()) throw OsError(errno, claim.name());
  job.claim = std::move(claim);
  job.gate = gate;
  enqueue(std::move(job));
}

int discard_entry(int parent_fd, const std::string& name, std::uint64_t gate) {
  int error = 0;
  StagingClaim aside = move_aside(parent_fd, name, error);
  if (!aside.valid()) return error;
  remove_in_background(parent_fd, std::move(aside), gate);
  return 0;
}

int discard_entry_into(int parent_fd, const std::string& name, int into_fd,
                       const std::string& owner) {
  int error = 0;
  StagingClaim aside = move_aside_into(parent_fd, name, into_fd, owner, error);
  if (!aside.valid()) return error;
  remove_in_background(into_fd, std::move(aside));
  return 0;
}

std::shared_ptr<EmptyingTicket> empty_in_background(const std::string& path,
                                                    const std::string& owner,
                                                    std::uint64_t gate) {
  auto ticket = std::make_shared<EmptyingTicket>();
  UniqueFd folder(::open(path.c_str(), kFolderFlags));
  if (!folder.valid()) {
    ticket->done.store(true);  // a link, or nothing there: nothing is emptied
    return ticket;
  }
  Remover& r = remover();
  {
    // From now on, until the entries are moved, imports hold their commits back.
    const std::lock_guard<std::mutex> lock(r.mutex);
    ++r.emptying;
  }
  try {
    std::thread([folder = std::move(folder), owner, gate, ticket]() mutable {
      Job job;
      try {
        job.claim = make_staging_folder(folder.get(), owner, ".", kOldTag);
        job.all_moved = move_into(folder.get(), job.claim.name());
      } catch (...) {
        job.claim = StagingClaim();
      }
      if (!job.claim.valid()) {
        ticket->done.store(true);  // no holding folder could be made: nothing was moved
        enqueue(std::nullopt, 1);
        return;
      }
      job.parent = std::move(folder);
      job.gate = gate;
      job.ticket = ticket;
      enqueue(std::move(job), 1);
    }).detach();
  } catch (...) {
    ticket->done.store(true);
    enqueue(std::nullopt, 1);
  }
  return ticket;
}

bool emptying_in_progress() {
  Remover& r = remover();
  const std::lock_guard<std::mutex> lock(r.mutex);
  return r.emptying > 0;
}

Cleared clear_folder(const std::string& path) {
  Cleared cleared;
  const SplitPath split = split_path(path);
  const UniqueFd parent(::open(split.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info;
  if (!parent.valid() || split.name.empty() || split.name == "." || split.name == "..") {
    make_folders(path);
    cancel_writers();
    return cleared;
  }
  const int at = parent.get();
  const std::string& leaf = split.name;
  if (::fstatat(at, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    make_folder_at(at, leaf, path);
    cancel_writers();
    return cleared;
  }
  if (S_ISLNK(info.st_mode)) {
    cleared.how = Cleared::How::kLink;
    return cleared;
  }

  // A new empty folder takes the old one's place in one step, so the folder is never missing. It
  // is made under the name that the old tree then carries, as a tree set aside.
  int error = 0;
  try {
    StagingClaim fresh = make_staging_folder(at, leaf, path, kOldTag, 0777);
    if (::renameat2(at, fresh.name().c_str(), at, leaf.c_str(), RENAME_EXCHANGE) == 0) {
      const std::uint64_t gate = cancel_writers();
      remove_in_background(at, std::move(fresh), gate);  // the old tree is under its name now
      return cleared;
    }
    error = errno;
    ::unlinkat(at, fresh.name().c_str(), AT_REMOVEDIR);
  } catch (const OsError& e) {
    error = e.error_number();
  }
  if (exchange_unsupported(error)) {
    int moved = 0;
    StagingClaim aside = move_aside(at, leaf, moved);
    if (aside.valid()) {
      make_folder_at(at, leaf, path);
      const std::uint64_t gate = cancel_writers();
      remove_in_background(at, std::move(aside), gate);
      return cleared;
    }
    if (moved == ENOENT) {
      make_folder_at(at, leaf, path);
      cancel_writers();
      return cleared;
    }
  }
  // It cannot be moved (a mount point): emptied where it stands. The writers' staging folders in
  // it are theirs, left to them; they stop at their next check.
  cancel_writers();
  cleared.how = Cleared::How::kEmptying;
  cleared.ticket = empty_in_background(path, leaf);
  return cleared;
}

bool discard_inside(const std::string& root_path, const std::string& named) {
  const std::optional<std::string> inside = resolve_parents_inside(root_path, named);
  char* real = inside ? ::realpath(root_path.c_str(), nullptr) : nullptr;
  if (real == nullptr) return false;
  const std::string root(real);
  ::free(real);
  const std::string& path = *inside;
  if (!strictly_below(root, path)) return false;
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return false;
  // Down from the root, one name at a time, without following a link: a name that the server
  // holds (an import's staging folder, a tree set aside) is left with all that lies below it.
  const std::string rest = path.substr(root.size() + (root.back() == '/' ? 0 : 1));
  UniqueFd folder(::fcntl(root_fd.get(), F_DUPFD_CLOEXEC, 0));
  std::string name;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = rest.find('/', at);
    name = rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (name.empty() || name == "." || name == "..") return false;
    if (!folder.valid() || StagingClaim::held(folder.get(), name)) return false;
    if (slash == std::string::npos || rest.find_first_not_of('/', slash) == std::string::npos) {
      break;
    }
    folder.reset(::openat(folder.get(), name.c_str(), kFolderFlags));
    at = rest.find_first_not_of('/', slash);
  }
  struct stat info;
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISLNK(info.st_mode)) {
    return false;
  }
  const int error =
      discard_entry_into(folder.get(), name, root_fd.get(), split_path(root).name);
  if (error == 0) return true;
  if (error == ENOENT || !S_ISDIR(info.st_mode)) return false;
  // It cannot be moved (a mount point, another file system): what it holds goes.
  empty_in_background(path, name);
  return true;
}

bool wait_for_removals(std::optional<std::chrono::milliseconds> limit) {
  Remover& r = remover();
  std::unique_lock<std::mutex> lock(r.mutex);
  const auto idle = [&] { return r.jobs.empty() && !r.busy && r.emptying == 0; };
  if (!limit) {
    r.changed.wait(lock, idle);
    return true;
  }
  return r.changed.wait_for(lock, *limit, idle);
}

CacheWriter::CacheWriter() {
  Remover& r = remover();
  const std::lock_guard<std::mutex> lock(r.mutex);
  epoch_ = r.epoch;
  ++r.writers_by_epoch[epoch_];
  r.writer_flags.insert(&cancelled_);
  if (r.stopping.load()) cancelled_.store(true);
}

CacheWriter::~CacheWriter() {
  Remover& r = remover();
  {
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.writer_flags.erase(&cancelled_);
    const auto it = r.writers_by_epoch.find(epoch_);
    if (it != r.writers_by_epoch.end() && --it->second == 0) r.writers_by_epoch.erase(it);
  }
  r.changed.notify_all();
}

std::uint64_t cancel_writers() {
  Remover& r = remover();
  const std::lock_guard<std::mutex> lock(r.mutex);
  for (std::atomic<bool>* flag : r.writer_flags) flag->store(true);
  return ++r.epoch;
}

void stop_cache_work() {
  Remover& r = remover();
  const std::lock_guard<std::mutex> lock(r.mutex);
  r.stopping.store(true);
  for (std::atomic<bool>* flag : r.writer_flags) flag->store(true);
  ++r.epoch;
}

const std::atomic<bool>* stop_flag() { return &remover().stopping; }

TreeWalk::TreeWalk() {
  Remover& r = remover();
  const std::lock_guard<std::mutex> lock(r.mutex);
  start_ = ++r.seq;
  r.walks.insert(start_);
}

TreeWalk::~TreeWalk() {
  Remover& r = remover();
  {
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.walks.erase(r.walks.find(start_));
  }
  r.changed.notify_all();
}

void note_name_taken(int folder_fd) {
  struct stat info;
  if (::fstat(folder_fd, &info) != 0) return;
  NameLog& log = name_log();
  const std::lock_guard<std::mutex> lock(log.mutex);
  log.recent.emplace_back(info.st_dev, info.st_ino, ++log.seq);
  if (log.recent.size() > kNamesKept) {
    log.forgotten = std::get<2>(log.recent.front());
    log.recent.pop_front();
  }
}

std::uint64_t name_mark() {
  NameLog& log = name_log();
  const std::lock_guard<std::mutex> lock(log.mutex);
  return log.seq;
}

bool name_taken_since(dev_t device, ino_t inode, std::uint64_t mark) {
  NameLog& log = name_log();
  const std::lock_guard<std::mutex> lock(log.mutex);
  if (log.forgotten > mark) return true;
  for (auto it = log.recent.rbegin(); it != log.recent.rend(); ++it) {
    const auto& [dev, ino, seq] = *it;
    if (seq <= mark) break;
    if (dev == device && ino == inode) return true;
  }
  return false;
}

}  // namespace quillo::native
