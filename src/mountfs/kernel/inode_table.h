#pragma once
// The kernel's inode numbers for the nodes it knows. A node keeps its number while
// the kernel holds a lookup on it, so find and du see one inode per node; the root
// is always number 1 and is never released.
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "frontend/log.h"
#include "frontend/mutex.h"

namespace mountfs {

template <class Node>
class InodeTable {
 public:
  static constexpr uint64_t kRoot = 1;

  explicit InodeTable(std::shared_ptr<Node> root) {
    Entry entry{std::move(root), 1};
    by_node_[entry.node.get()] = kRoot;
    by_number_.emplace(kRoot, std::move(entry));
  }

  // One entry reply sent to the kernel for `node`: its number, with one more lookup.
  uint64_t Remember(const std::shared_ptr<Node>& node) {
    frontend::MutexLock hold(mu_);
    auto known = by_node_.find(node.get());
    if (known != by_node_.end()) {
      ++by_number_.at(known->second).lookups;
      return known->second;
    }
    const uint64_t number = next_++;
    by_node_[node.get()] = number;
    by_number_.emplace(number, Entry{node, 1});
    return number;
  }

  // The node behind a number, or null when the kernel should not know it.
  std::shared_ptr<Node> Find(uint64_t number) const {
    frontend::MutexLock hold(mu_);
    auto it = by_number_.find(number);
    return it == by_number_.end() ? nullptr : it->second.node;
  }

  // The kernel dropped `count` lookups; the number is released at zero.
  void Forget(uint64_t number, uint64_t count) {
    if (number == kRoot) return;
    frontend::MutexLock hold(mu_);
    auto it = by_number_.find(number);
    if (it == by_number_.end()) {
      hold.Unlock();
      logging::Error("inode table: forget of unknown inode " + std::to_string(number));
      return;
    }
    if (it->second.lookups < count) {
      // A count below zero means an entry reply went uncounted; dropping the node is
      // the least harmful answer, and the log says which inode it was.
      const uint64_t had = it->second.lookups;
      release(it);
      hold.Unlock();
      logging::Error("inode table: forget of " + std::to_string(count) + " lookups on inode " +
                     std::to_string(number) + " which had " + std::to_string(had));
      return;
    }
    it->second.lookups -= count;
    if (it->second.lookups == 0) release(it);
  }

  // The node's number without counting a lookup; 0 when the kernel does not know it.
  uint64_t NumberOf(const std::shared_ptr<Node>& node) const {
    frontend::MutexLock hold(mu_);
    auto it = by_node_.find(node.get());
    return it == by_node_.end() ? 0 : it->second;
  }

  uint64_t Lookups(uint64_t number) const {
    frontend::MutexLock hold(mu_);
    auto it = by_number_.find(number);
    return it == by_number_.end() ? 0 : it->second.lookups;
  }

  size_t Size() const {
    frontend::MutexLock hold(mu_);
    return by_number_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<Node> node;
    uint64_t lookups = 0;
  };
  using Iter = typename std::unordered_map<uint64_t, Entry>::iterator;

  void release(Iter it) REQUIRES(mu_) {
    by_node_.erase(it->second.node.get());
    by_number_.erase(it);
  }

  // Lock order: a leaf. The table calls nothing on a node, so no node lock is ever
  // taken while it is held.
  mutable frontend::Mutex mu_;
  std::unordered_map<uint64_t, Entry> by_number_ GUARDED_BY(mu_);
  std::unordered_map<const Node*, uint64_t> by_node_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = kRoot + 1;
};

}  // namespace mountfs
