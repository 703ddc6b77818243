#include "quillo/native/removal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "quillo/native/errors.hpp"
#include "quillo/native/files.hpp"
#include "quillo/native/listing.hpp"
#include "quillo/native/tree.hpp"

namespace quillo::native {
namespace {

struct Job {
  UniqueFd parent;     // the folder that holds the entry (kRemove), or the folder itself (kEmpty)
  StagingClaim claim;  // the entry's name, claimed until the removal ended (kRemove)
  std::uint64_t gate = kNoGate;
  std::shared_ptr<EmptyingTicket> ticket;  // kEmpty
};

// The remover and the writers of this copy of the library. Never destroyed: the remover thread
// may still run while the process exits.
struct Remover {
  std::mutex mutex;
  std::condition_variable changed;  // a job came, a job ended, a writer ended
  std::deque<Job> jobs;
  bool busy = false;  // a job is being done
  bool started = false;

  std::uint64_t epoch = 1;
  std::map<std::uint64_t, int> writers_by_epoch;
  std::set<std::atomic<bool>*> writer_flags;

  bool writers_before(std::uint64_t gate) const {
    return !writers_by_epoch.empty() && writers_by_epoch.begin()->first < gate;
  }
};

Remover& remover() {
  static Remover* instance = new Remover;
  return *instance;
}

// Whether the folder open at `fd` holds no entry (one that cannot be listed counts as not empty).
bool holds_nothing(int fd) {
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  bool empty = true;
  try {
    const DirHandle dir = listing_of(own, ".");
    each_entry(dir.get(), ".", [&](const dirent&) { empty = false; });
  } catch (const OsError&) {
    return false;
  }
  return empty;
}

void do_job(Job& job) {
  if (job.ticket) {
    if (job.parent.valid()) empty_folder_at(job.parent.get());
    job.ticket->empty = job.parent.valid() && holds_nothing(job.parent.get());
    job.ticket->done.store(true);
  } else if (job.parent.valid() && job.claim.valid()) {
    remove_tree_at(job.parent.get(), job.claim.name());
  }
}

void run_remover() {
  Remover& r = remover();
  std::unique_lock<std::mutex> lock(r.mutex);
  for (;;) {
    r.changed.wait(lock, [&] { return !r.jobs.empty() && !r.writers_before(r.jobs.front().gate); });
    Job job = std::move(r.jobs.front());
    r.jobs.pop_front();
    r.busy = true;
    lock.unlock();
    try {
      do_job(job);
    } catch (...) {
      // A removal that fails leaves what it could not remove; the remover goes on.
    }
    job = Job();  // the descriptor closed and the claim released outside the lock's wait
    lock.lock();
    r.busy = false;
    r.changed.notify_all();
  }
}

void enqueue(Job job) {
  Remover& r = remover();
  {
    const std::lock_guard<std::mutex> lock(r.mutex);
    r.jobs.push_back(std::move(job));
    if (!r.started) {
      std::thread(run_remover).detach();
      r.started = true;
    }
  }
  r.changed.notify_all();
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

std::shared_ptr<EmptyingTicket> empty_in_background(const std::string& path, std::uint64_t gate) {
  Job job;
  job.parent.reset(::open(path.c_str(), kFolderFlags));
  job.gate = gate;
  job.ticket = std::make_shared<EmptyingTicket>();
  std::shared_ptr<EmptyingTicket> ticket = job.ticket;
  enqueue(std::move(job));
  return ticket;
}

bool wait_for_removals(std::optional<std::chrono::milliseconds> limit) {
  Remover& r = remover();
  std::unique_lock<std::mutex> lock(r.mutex);
  const auto idle = [&] { return r.jobs.empty() && !r.busy; };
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

}  // namespace quillo::native
