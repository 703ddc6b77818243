#pragma once
// Removing cache trees off the caller's thread, and the writers that a removal must wait for.
//
// Whatever removes a tree whose size a cache or an upload decides (a replaced cache folder, a
// cleared cache root, a pruned kernel's folder, an import's staging folder, the leftovers of
// imports that never ended) first takes it out of the way under a claimed staging name (a rename:
// constant time) and hands it to the remover, one background thread that removes the trees handed
// to it one after the other, never following a link (remove_tree_at). Its caller goes on at once.
// A name handed over stays claimed until its removal ended, so the sweeps of stale names never
// touch it; what a removal cannot remove (or what a process that ended meanwhile left) stays
// under its staging name and is stale from then on.
//
// A cache writer (an import that writes into a staging folder) registers itself while it works.
// Clearing the cache root cancels every writer registered so far (a new epoch): each one stops at
// its next check, and a removal gated on that epoch starts only once all of them have ended, so
// nothing is written into a tree while it is removed.
//
// All of this belongs to the copy of the native library that a module links, like the staging
// registry (import_target.hpp): every user must go through the same module.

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
// `.<name>.old-<random>` in the same folder and hands it to the remover. Returns 0 once it is out
// of the way, or the errno of the failed rename (nothing changed then; ENOENT: there was nothing).
int discard_entry(int parent_fd, const std::string& name, std::uint64_t gate = kNoGate);

// What became of a folder emptied in the background.
struct EmptyingTicket {
  std::atomic<bool> done{false};
  bool empty = false;  // set before `done`: nothing was left in the folder
};

// Empties the folder `path` (itself never followed when it is a link) in the background: its
// entries are removed, the folder stays. For a folder that cannot be moved aside (a mount point).
std::shared_ptr<EmptyingTicket> empty_in_background(const std::string& path,
                                                    std::uint64_t gate = kNoGate);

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

  // Set once the cache root was cleared after this writer began: what it writes is no longer
  // wanted, and a removal waits for it.
  const std::atomic<bool>* cancel_flag() const noexcept { return &cancelled_; }
  bool cancelled() const noexcept { return cancelled_.load(); }

 private:
  std::uint64_t epoch_;
  std::atomic<bool> cancelled_{false};
};

// Cancels every writer registered now and returns the epoch that a removal waits on for them to
// end.
std::uint64_t cancel_writers();

}  // namespace quillo::native
