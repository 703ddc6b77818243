#pragma once
// What an extraction has made below its target folder, kept small: one node per folder (and, for
// the extraction itself, per regular file), found by its parent's node and its name.
//
// A node holds its parent's node and a keyed 64-bit hash of (parent node, name), never the name
// or the path: memory per entry stays the same however long the names and paths are. The hash is
// SipHash-1-3 under a key drawn at random for each tree, so an archive cannot choose names that
// collide; two names that still did (about one pair in 2^64 / entries^2) would count as one
// folder, one member less than the archive makes.
//
// A folder that a file takes the place of goes with its whole tree, and a folder made again at
// that name gets a new node: nothing is looked up below a node that is gone, so its tree is gone
// too without being visited.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::native {

class NameTree {
 public:
  using Node = std::uint32_t;
  static constexpr Node kRoot = 0;  // the target folder itself
  static constexpr Node kNone = UINT32_MAX;

  NameTree();

  // The folder `name` of the folder `parent`; kNone where that name holds no folder.
  Node folder(Node parent, std::string_view name) const;
  // Whether the name `name` of the folder `parent` holds a file recorded by make_file.
  bool is_file(Node parent, std::string_view name) const;

  // `name` of `parent` now holds a new folder (what held the name before is gone); its node.
  Node make_folder(Node parent, std::string_view name);
  // `name` of `parent` now holds a file: a folder there is gone with its tree.
  void make_file(Node parent, std::string_view name);
  // The entry `name` of `parent` is gone, and no folder stands in its place: a folder there goes
  // with its tree. For a tree that records no files, where a file takes whatever held the name;
  // a file that make_file recorded there stays recorded.
  void remove(Node parent, std::string_view name);

  // Counts the folders that went (with their trees) since the tree was made: the nodes below them
  // are no longer reached, so what remembers nodes must look them up again once it changes.
  std::uint64_t removals() const noexcept { return removals_; }

 private:
  enum Kind : std::uint8_t { kFolder, kFile };
  struct Entry {
    std::uint64_t key;  // hash of (parent, name)
    Node parent;
    Kind kind;
  };

  std::uint64_t key_of(Node parent, std::string_view name) const;
  // The slot of the table that holds (parent, key), or the empty slot where it would go.
  std::size_t slot_of(Node parent, std::uint64_t key) const;
  Node entry(Node parent, std::string_view name) const;
  Node add(Node parent, std::uint64_t key, Kind kind, std::size_t slot);
  void grow();

  std::uint64_t seed_[2];
  std::vector<Entry> nodes_;
  std::vector<Node> table_;  // open addressing, linear probing; kNone where empty
  std::uint64_t removals_ = 0;
};

// The folders of the last path looked up, kept so that the next member, which in an archive
// written depth first mostly shares them, looks up only the names that differ. Any order of
// members stays correct: what differs is looked up in the tree.
class PathNodes {
 public:
  // How many of the folders parts[0..depth) the tree holds, counted from the top, up to the first
  // it lacks; their nodes are node(1) .. node(count). The last path becomes parts[0..count).
  std::size_t known(const NameTree& tree, const std::vector<std::string>& parts,
                    std::size_t depth);
  // How many folders, counted from the top, parts[0..depth) shares with the last path by name:
  // those of the last path below them are the ones that the path parts[0..depth) leaves.
  std::size_t shared(const std::vector<std::string>& parts, std::size_t depth) const;
  // The folders of the last path: names()[level - 1] is the name of node(level), for levels 1 to
  // size().
  std::size_t size() const noexcept { return names_.size(); }
  const std::vector<std::string>& names() const noexcept { return names_; }
  // The node of parts[level - 1]; the tree's root for level 0.
  NameTree::Node node(std::size_t level) const {
    return level == 0 ? NameTree::kRoot : nodes_[level - 1];
  }
  // parts[count] was just made as `node`, count being what known() or the last add() left.
  void add(NameTree::Node node, const std::string& name);

 private:
  std::vector<std::string> names_;
  std::vector<NameTree::Node> nodes_;
  std::uint64_t removals_ = 0;
};

}  // namespace quillo::native
