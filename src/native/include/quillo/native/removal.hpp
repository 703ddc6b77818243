#pragma once
// Removing cache trees off the caller's thread, and what a removal must wait for: the cache
// writers it cancels and the walks that may be inside the tree.
//
// Whatever removes a tree whose size a cache or an upload decides (a replaced cache folder, a
// cleared cache root, a pruned kernel's folder, an import's staging folder, the leftovers of
// imports that never ended) first takes it out of the way under a claimed staging name (a rename:
// constant time) and hands it to the remover, one background thread that removes the trees handed
// to it one after the other, never following a link (remove_tree_at). Its caller goes on at once.
// A name handed over stays claimed until its removal ended, so the sweeps of stale names never
// touch it; what a removal cannot remove (or what a process that ended meanwhile left) stays
// under its staging name and is stale from then on: the next start removes it.
//
// A cache writer (an import that writes into a staging folder) registers itself while it works.
// Clearing the cache root cancels every writer registered so far (a new epoch): each one stops at
// its next check, and a removal gated on that epoch starts only once all of them have ended, so
// nothing is written into a tree while it is removed. A server that stops cancels every writer,
// and every writer that registers afterwards begins cancelled.
//
// A walk of the cache (a size report) registers itself too (TreeWalk). A tree set aside while a
// walk runs is removed only once that walk has ended, so a walk that was inside the tree when it
// was set aside finds it whole. A walk leaves out the names that the server holds (claimed
// staging names: a folder being filled, a tree set aside) and, where a name it listed is gone
// because the server took it out of that folder meanwhile (name_taken_since), goes on without it.
//
// This state is process-wide: the native library is one shared library that every module loads.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillo/native/import_target.hpp"

namespace quillo::native {

// The epoch of a removal that waits for no writer.
inline constexpr std::uint64_t kNoGate = 0;

// Hands the entry `claim.name()` of the folder open at `parent_fd` (duplicated; the caller keeps
// its own) to the remover, which removes it with its tree and then releases the claim. With a
// gate, the removal waits until every writer registered before that epoch has ended.
void remove_in_background(int parent_fd, StagingClaim claim, std::uint64_t gate = kNoGate);

// Moves the entry `name` of the folder open at `parent_fd` aside to a claimed
// `.<owner>.old-<random>` in the folder open at `into_fd` (the same folder where they are one; the
// owner is `name` where `owner` is empty) and hands it to the remover. Returns 0 once it is out of
// the way, or the errno of the failed rename (nothing changed then; ENOENT: there was nothing;
// EXDEV: the two folders lie on different file systems).
int discard_entry(int parent_fd, const std::string& name, std::uint64_t gate = kNoGate);
int discard_entry_into(int parent_fd, const std::string& name, int into_fd,
                       const std::string& owner);

// What became of a folder emptied in the background.
struct EmptyingTicket {
  std::atomic<bool> done{false};
  bool empty = false;  // set before `done`: nothing of what the folder held is left in it
};

// Empties the folder `path` (itself never followed when it is a link), for a folder that cannot
// be moved aside (a mount point): at once, on a thread of its own, every entry that the server
// does not hold is moved into a claimed holding folder `.<owner>.old-<random>` inside it, which
// then goes to the remover. Only what the folder held when the moving began goes: an entry made
// there after that (a later import's commit) stays. While entries are being moved,
// emptying_in_progress() is true, and a cache import waits with its commit until it is false.
std::shared_ptr<EmptyingTicket> empty_in_background(const std::string& path,
                                                    const std::string& owner,
                                                    std::uint64_t gate = kNoGate);

// Whether an emptying in place is moving a folder's entries into its holding folder now.
bool emptying_in_progress();

// What a clear of a folder did.
struct Cleared {
  enum class How {
    kGone,      // it was there and is replaced by a new empty folder, or it was not there
    kLink,      // it is a link: neither followed nor removed
    kEmptying,  // it cannot be moved (a mount point): emptied in place, `ticket` says when done
  } how = How::kGone;
  std::shared_ptr<EmptyingTicket> ticket;
};

// Clears the folder `path`, which the cache writers write below: a new empty folder takes its
// place at once (an atomic exchange where the file system has one) and the old tree goes to the
// remover; then every writer registered so far is cancelled, and the removal waits until they
// have ended. A writer registering after the exchange finds the new folder; one that found the old
// one registered before it and is cancelled, so nothing it writes stays. A folder that cannot be
// moved is emptied in place (empty_in_background), the writers cancelled alike. Where nothing
// stands at `path`, it is made with its parents. Raises OsError where the new folder cannot be
// made (an entry that is no folder standing in its way).
Cleared clear_folder(const std::string& path);

// The prune's removal of the entry that `path` names, when it lies strictly inside the folder
// `root` (its parents resolved; its last component never followed): moved to a claimed
// `.<root's name>.old-<random>` in `root` and removed in the background; where it cannot be moved
// (a mount point, another file system), a folder is emptied in place. Nothing is done where it
// lies elsewhere, where it is a link, or where it or a folder on the way to it is a name the
// server holds (an import's staging folder, a tree set aside). Returns whether anything was handed
// to the removal.
bool discard_inside(const std::string& root, const std::string& path);

// Waits until the remover has nothing left to do, at most `limit` where one is given; returns
// whether it is idle.
bool wait_for_removals(std::optional<std::chrono::milliseconds> limit = std::nullopt);

// A writer of the cache, registered while it lives.
class CacheWriter {
 public:
  CacheWriter();
  ~CacheWriter();
  CacheWriter(const CacheWriter&) = delete;
  CacheWriter& operator=(const CacheWriter&) = delete;

  // Set once the cache root was cleared after this writer began, or the server stops: what it
  // writes is no longer wanted, and a removal waits for it.
  const std::atomic<bool>* cancel_flag() const noexcept { return &cancelled_; }
  bool cancelled() const noexcept { return cancelled_.load(); }

 private:
  std::uint64_t epoch_;
  std::atomic<bool> cancelled_{false};
};

// Cancels every writer registered now and returns the epoch that a removal waits on for them to
// end.
std::uint64_t cancel_writers();

// The server stops: every writer is cancelled now, and every one that registers later begins
// cancelled.
void stop_cache_work();
// Set once the server stops: what waits on other work (a child process, a turn) gives up.
const std::atomic<bool>* stop_flag();

// A walk of the cache tree, registered while it lives: a tree set aside meanwhile is removed only
// after it ended.
class TreeWalk {
 public:
  TreeWalk();
  ~TreeWalk();
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

 private:
  std::uint64_t start_;
};

// The server took a name out of the folder open at `folder_fd` (renamed it away or removed it).
void note_name_taken(int folder_fd);

// A mark to compare with later: name_taken_since(dev, ino, mark) tells whether the server took a
// name out of the folder (dev, ino) after the mark was made (also where it can no longer tell).
std::uint64_t name_mark();
bool name_taken_since(dev_t device, ino_t inode, std::uint64_t mark);

}  // namespace quillo::native
