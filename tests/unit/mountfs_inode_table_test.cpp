// Inode numbers the kernel sees: unique per node, stable while looked up, released at zero.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "mountfs/kernel/inode_table.h"

namespace mountfs {
namespace {

struct FakeNode {
  int id = 0;
};
using Table = InodeTable<FakeNode>;
std::shared_ptr<FakeNode> node(int id) { return std::make_shared<FakeNode>(FakeNode{id}); }

TEST(InodeTable, RootIsOneAndDistinctNodesGetDistinctStableNumbers) {
  auto root = node(0);
  Table table(root);
  EXPECT_EQ(table.Find(Table::kRoot), root);
  EXPECT_EQ(table.Remember(root), Table::kRoot);

  std::vector<std::shared_ptr<FakeNode>> nodes;
  std::set<uint64_t> numbers{Table::kRoot};
  for (int i = 1; i <= 50; ++i) {
    nodes.push_back(node(i));
    EXPECT_TRUE(numbers.insert(table.Remember(nodes.back())).second) << "number reused for node " << i;
  }
  // A second lookup of a known node answers the same number and counts it.
  const uint64_t first = table.Remember(nodes[0]);
  EXPECT_EQ(table.Remember(nodes[0]), first);
  EXPECT_EQ(table.Lookups(first), 3u);
  EXPECT_EQ(table.Find(first), nodes[0]);
}

TEST(InodeTable, ForgetReleasesOnlyAtZero) {
  struct Case {
    const char* name;
    int remembers;
    std::vector<uint64_t> forgets;
    bool still_known;
  };
  const Case cases[] = {
      {"one lookup forgotten", 1, {1}, false},
      {"two lookups, one forgotten", 2, {1}, true},
      {"three lookups forgotten in one batch", 3, {3}, false},
      {"three lookups forgotten in two", 3, {2, 1}, false},
      {"more forgotten than looked up", 1, {2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table table(node(0));
    auto n = node(1);
    uint64_t number = 0;
    for (int i = 0; i < c.remembers; ++i) number = table.Remember(n);
    for (uint64_t f : c.forgets) table.Forget(number, f);
    EXPECT_EQ(table.Find(number) != nullptr, c.still_known);
    EXPECT_EQ(table.Size(), c.still_known ? 2u : 1u);
    // Once released, the node is new to the kernel again and gets a fresh number.
    if (!c.still_known) {
      EXPECT_NE(table.Remember(n), number);
    }
  }
}

TEST(InodeTable, RootAndUnknownNumbersSurviveForget) {
  auto root = node(0);
  Table table(root);
  table.Forget(Table::kRoot, 100);
  table.Forget(777, 1);
  EXPECT_EQ(table.Find(Table::kRoot), root);
  EXPECT_EQ(table.Find(777), nullptr);
}

TEST(InodeTable, ConcurrentLookupsAndForgetsKeepCountsExact) {
  Table table(node(0));
  auto n = node(1);
  const uint64_t number = table.Remember(n);  // held by the test for the whole run
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(table.Remember(n), number);
        table.Forget(number, 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(table.Lookups(number), 1u);
}

}  // namespace
}  // namespace mountfs
