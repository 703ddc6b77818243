/*
 * Keeps a tree of folder and file names as numbered nodes in nodes_, found through an
 * open-addressed hash table keyed by a seeded SipHash of the parent's number and the name. Lookups
 * and inserts share slot_of, which probes linearly to the matching node or the first empty slot,
 * and add grows the table as it fills. Removing a folder only turns its node into a file and bumps
 * removals_. PathNodes caches the folder nodes along a path and drops that cache whenever the
 * count changes.
 */
#include "quillo/native/name_tree.hpp"

#include <cstring>
#include <random>
#include <stdexcept>

namespace quillo::native {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t m = 0;
  for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
  return m;
}

// SipHash-1-3 of the parent's number (4 bytes) followed by the name's bytes.
std::uint64_t siphash13(const std::uint64_t key[2], std::uint32_t parent, std::string_view name) {
  // Each key word is mixed with a fixed constant, one per state word, to set up the four-word
  // state.
  SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
             key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  // The final word carries the total byte count in its top byte, and that count includes the 4
  // parent bytes. For example, a 10-byte name gives length 14.
  const std::size_t length = 4 + name.size();
  unsigned char block[8];
  std::size_t filled = 0;
  auto feed = [&](unsigned char byte) {
    block[filled++] = byte;
    if (filled == 8) {
      s.compress(load_le64(block));
      filled = 0;
    }
  };
  for (int i = 0; i < 4; ++i) feed(static_cast<unsigned char>(parent >> (8 * i)));
  std::size_t at = 0;
  // Whole blocks of the name straight from it, once the block in hand is full.
  while (at < name.size() && filled != 0) feed(static_cast<unsigned char>(name[at++]));
  // For a 14-byte name, bytes 0-3 finish the parent's block above, bytes 4-11 are compressed here
  // in one step, and bytes 12-13 are left for feed.
  for (; at + 8 <= name.size(); at += 8) {
    s.compress(load_le64(reinterpret_cast<const unsigned char*>(name.data()) + at));
  }
  while (at < name.size()) feed(static_cast<unsigned char>(name[at++]));
  std::uint64_t last = static_cast<std::uint64_t>(length & 0xff) << 56;
  // The leftover bytes, fewer than eight, fill the low end of the last word beneath the length
  // byte.
  for (std::size_t i = 0; i < filled; ++i) last |= static_cast<std::uint64_t>(block[i]) << (8 * i);
  s.compress(last);
  // This is the finalisation step: v2 is flipped, then three rounds follow, against one round per
  // compressed word before.
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

NameTree::NameTree() : table_(64, kNone) {
  std::random_device random;
  for (std::uint64_t& word : seed_) {
    // Each seed word combines two random_device draws, the first shifted into the high half, so
    // hashes differ from one tree to the next.
    word = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  }
  nodes_.push_back({0, kNone, kFolder});  // the root, never looked up by name
}

std::uint64_t NameTree::key_of(Node parent, std::string_view name) const {
  return siphash13(seed_, parent, name);
}

std::size_t NameTree::slot_of(Node parent, std::uint64_t key) const {
  // The table size starts at 64 and only ever doubles, so masking works in place of modulo.
  const std::size_t mask = table_.size() - 1;
  for (std::size_t slot = static_cast<std::size_t>(key) & mask;; slot = (slot + 1) & mask) {
    const Node at = table_[slot];
    // Nodes are matched by key and parent only, not by name, so two names with equal 64-bit keys
    // under one parent share a node.
    if (at == kNone || (nodes_[at].key == key && nodes_[at].parent == parent)) return slot;
  }
}

NameTree::Node NameTree::entry(Node parent, std::string_view name) const {
  return table_[slot_of(parent, key_of(parent, name))];
}

NameTree::Node NameTree::folder(Node parent, std::string_view name) const {
  const Node node = entry(parent, name);
  return node != kNone && nodes_[node].kind == kFolder ? node : kNone;
}

bool NameTree::is_file(Node parent, std::string_view name) const {
  const Node node = entry(parent, name);
  return node != kNone && nodes_[node].kind == kFile;
}

NameTree::Node NameTree::add(Node parent, std::uint64_t key, Kind kind, std::size_t slot) {
  if (nodes_.size() >= kNone) throw std::length_error("too many entries for one extraction");
  const Node node = static_cast<Node>(nodes_.size());
  nodes_.push_back({key, parent, kind});
  // Putting a node into an occupied slot adds no occupied slot, so only a fresh slot can trigger
  // growth. The replaced node stays in nodes_ but can no longer be found.
  const bool fresh = table_[slot] == kNone;
  table_[slot] = node;
  if (fresh && nodes_.size() * 2 > table_.size()) grow();
  return node;
}

void NameTree::grow() {
  // The new table holds no matches yet, so slot_of stops at the first empty slot for each rehashed
  // node.
  std::vector<Node> old(table_.size() * 2, kNone);
  old.swap(table_);
  // Only the nodes that a slot names are carried over: one a later node replaced is gone.
  for (const Node node : old) {
    if (node != kNone) table_[slot_of(nodes_[node].parent, nodes_[node].key)] = node;
  }
}

NameTree::Node NameTree::make_folder(Node parent, std::string_view name) {
  const std::uint64_t key = key_of(parent, name);
  const std::size_t slot = slot_of(parent, key);
  // An existing folder with this name is replaced by a new empty folder node. This counts as a
  // removal because the old folder's contents become unreachable.
  if (table_[slot] != kNone && nodes_[table_[slot]].kind == kFolder) ++removals_;
  return add(parent, key, kFolder, slot);
}

void NameTree::make_file(Node parent, std::string_view name) {
  const std::uint64_t key = key_of(parent, name);
  const std::size_t slot = slot_of(parent, key);
  // If the name already names a file, nothing changes.
  if (table_[slot] == kNone) {
    add(parent, key, kFile, slot);
  } else if (nodes_[table_[slot]].kind == kFolder) {
    // The node stays a file from now on: nothing is looked up below a file, and the name gets a
    // new node when it holds a folder again.
    nodes_[table_[slot]].kind = kFile;
    ++removals_;
  }
}

void NameTree::remove(Node parent, std::string_view name) {
  const Node node = entry(parent, name);
  if (node != kNone && nodes_[node].kind == kFolder) {
    nodes_[node].kind = kFile;
    ++removals_;
  }
}

std::size_t PathNodes::known(const NameTree& tree, const std::vector<std::string>& parts,
                             std::size_t depth) {
  if (tree.removals() != removals_) {  // a remembered folder may be gone
    names_.clear();
    nodes_.clear();
    removals_ = tree.removals();
  }
  // The cached prefix is kept up to the first part that differs. Each remaining folder is then
  // looked up one level at a time until a part is missing or depth is reached. The result is how
  // many leading parts are existing folders.
  const std::size_t common = shared(parts, depth);
  names_.resize(common);
  nodes_.resize(common);
  while (names_.size() < depth) {
    const NameTree::Node next = tree.folder(node(names_.size()), parts[names_.size()]);
    if (next == NameTree::kNone) break;
    add(next, parts[names_.size()]);
  }
  return names_.size();
}

std::size_t PathNodes::shared(const std::vector<std::string>& parts, std::size_t depth) const {
  std::size_t common = 0;
  while (common < names_.size() && common < depth && names_[common] == parts[common]) ++common;
  return common;
}

void PathNodes::add(NameTree::Node node, const std::string& name) {
  names_.push_back(name);
  nodes_.push_back(node);
}

}  // namespace quillo::native
