// The scapegoat-tree toolkit: depth rule, rebuilds, removal and walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "foundation/common/intrusive_tree.h"

namespace {

using Common::TreeHeader;
using Common::TreeNode;

struct KeyNode : TreeNode {
  uint32_t key = 0;
};

uint32_t KeyOf(const TreeNode* node) { return static_cast<const KeyNode*>(node)->key; }

auto CompareKey(uint32_t key) {
  return [key](const TreeNode* node) {
    uint32_t other = KeyOf(node);
    return key < other ? -1 : (key > other ? 1 : 0);
  };
}

bool Insert(TreeHeader& tree, KeyNode* node) {
  return Common::TreeInsert(tree, node, CompareKey(node->key)) == nullptr;
}

// Height in nodes (0 for an empty tree); also checks the search order.
unsigned CheckedHeight(const TreeNode* node, int64_t low, int64_t high) {
  if (node == nullptr) return 0;
  const int64_t key = KeyOf(node);
  EXPECT_GT(key, low);
  EXPECT_LT(key, high);
  return 1 + std::max(CheckedHeight(node->left, low, key), CheckedHeight(node->right, key, high));
}

// The deepest node's depth (nodes above it) may not exceed the smallest d with
// ceil(1.5^d) above the largest count.
unsigned DepthLimit(size_t count) {
  unsigned d = 0;
  while (Common::TreeDepthBound(d) <= count) ++d;
  return d;
}

std::vector<uint32_t> InOrder(TreeNode* root) {
  std::vector<uint32_t> keys;
  Common::TreeWalker walker(root);
  while (TreeNode* node = walker.Next()) keys.push_back(KeyOf(node));
  return keys;
}

TEST(IntrusiveTree, DepthTableIsCeilingOfPowersOfOneAndAHalf) {
  const uint32_t start[] = {1, 2, 3, 4, 6, 8, 12, 18, 26, 39, 58, 87, 130};
  for (unsigned k = 0; k < sizeof(start) / sizeof(start[0]); ++k) {
    EXPECT_EQ(Common::kTreeDepthTable[k], start[k]) << k;
  }
  EXPECT_EQ(Common::kTreeDepthTable[39], 7371555u);
  for (unsigned k = 0; k < Common::kTreeDepthTableSize; ++k) {
    EXPECT_EQ(Common::TreeDepthBound(k), Common::kTreeDepthTable[k]);
  }
  // Past the table the rule goes on growing instead of running off its end.
  EXPECT_EQ(Common::TreeDepthBound(40), 11057333u);
  EXPECT_GT(Common::TreeDepthBound(60), Common::TreeDepthBound(59));
  EXPECT_EQ(Common::TreeDepthBound(500), UINT64_MAX);
}

TEST(IntrusiveTree, AscendingInsertsKeepTheDepthBound) {
  std::vector<KeyNode> nodes(100);
  TreeHeader tree;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    nodes[i].key = i + 1;
    ASSERT_TRUE(Insert(tree, &nodes[i]));
    ASSERT_EQ(tree.count, i + 1);
    const unsigned height = CheckedHeight(tree.root, 0, INT64_MAX);
    ASSERT_LE(height - 1, DepthLimit(tree.count)) << "after inserting " << i + 1;
  }
  std::vector<uint32_t> expected(100);
  for (uint32_t i = 0; i < 100; ++i) expected[i] = i + 1;
  EXPECT_EQ(InOrder(tree.root), expected);
  EXPECT_EQ(Common::TreeFlatten(tree.root), 100u);
  EXPECT_EQ(KeyOf(Common::TreeLeftmost(tree.root)), 1u);
}

TEST(IntrusiveTree, EqualKeyIsNotInserted) {
  KeyNode a, b;
  a.key = b.key = 7;
  TreeHeader tree;
  ASSERT_TRUE(Insert(tree, &a));
  EXPECT_EQ(Common::TreeInsert(tree, &b, CompareKey(7)), &a);
  EXPECT_EQ(tree.count, 1u);
  EXPECT_EQ(Common::TreeFind(tree, CompareKey(7)), &a);
  EXPECT_EQ(Common::TreeFind(tree, CompareKey(8)), nullptr);
}

TEST(IntrusiveTree, RebalanceBuildsAMinimalHeightTree) {
  for (size_t n = 1; n <= 70; ++n) {
    // A worst case: a vine of right links (ascending keys, each the right child).
    std::vector<KeyNode> nodes(n);
    for (size_t i = 0; i < n; ++i) {
      nodes[i].key = static_cast<uint32_t>(i + 1);
      nodes[i].right = i + 1 < n ? &nodes[i + 1] : nullptr;
    }
    TreeNode* root = &nodes[0];
    Common::TreeRebalance(&root, n);
    unsigned minimal = 0;
    while ((size_t{1} << minimal) - 1 < n) ++minimal;
    EXPECT_EQ(CheckedHeight(root, 0, INT64_MAX), minimal) << n;
    EXPECT_EQ(Common::TreeFlatten(root), n);
    EXPECT_EQ(InOrder(root).size(), n);
  }
}

TEST(IntrusiveTree, RemovalKeepsOrderAndRebuildsBelowHalf) {
  std::vector<KeyNode> nodes(64);
  TreeHeader tree;
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    nodes[i].key = i * 2;
    ASSERT_TRUE(Insert(tree, &nodes[i]));
  }
  ASSERT_EQ(tree.max_count, 64u);
  // Remove the root repeatedly: it exercises the three shapes of removal.
  std::set<uint32_t> expected;
  for (const KeyNode& node : nodes) expected.insert(node.key);
  while (tree.count > 33) {
    const uint32_t key = KeyOf(tree.root);
    Common::TreeRemove(tree, &tree.root);
    expected.erase(key);
    ASSERT_EQ(InOrder(tree.root), std::vector<uint32_t>(expected.begin(), expected.end()));
    EXPECT_EQ(tree.max_count, 64u);
  }
  // The 32nd removal leaves half the largest count: the whole tree is rebuilt.
  Common::TreeNode* removed = Common::TreeRemoveKey(tree, CompareKey(*expected.begin()));
  ASSERT_NE(removed, nullptr);
  expected.erase(expected.begin());
  EXPECT_EQ(tree.count, 32u);
  EXPECT_EQ(tree.max_count, 32u);
  EXPECT_EQ(CheckedHeight(tree.root, -1, INT64_MAX), 6u);
  EXPECT_EQ(InOrder(tree.root), std::vector<uint32_t>(expected.begin(), expected.end()));
  EXPECT_EQ(Common::TreeRemoveKey(tree, CompareKey(1)), nullptr);  // odd keys were never there
}

TEST(IntrusiveTree, RandomMixMatchesASet) {
  std::mt19937 random(1234);
  std::vector<KeyNode> pool(2000);
  std::vector<KeyNode*> free_nodes;
  for (KeyNode& node : pool) free_nodes.push_back(&node);
  std::set<uint32_t> reference;
  TreeHeader tree;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t key = random() % 3000;
    if (random() % 3 != 0 && !free_nodes.empty()) {
      KeyNode* node = free_nodes.back();
      node->key = key;
      const bool inserted = Insert(tree, node);
      ASSERT_EQ(inserted, reference.insert(key).second);
      if (inserted) free_nodes.pop_back();
    } else {
      TreeNode* removed = Common::TreeRemoveKey(tree, CompareKey(key));
      ASSERT_EQ(removed != nullptr, reference.erase(key) == 1);
      if (removed != nullptr) free_nodes.push_back(static_cast<KeyNode*>(removed));
    }
    ASSERT_EQ(tree.count, reference.size());
    if (step % 500 == 0) {
      const unsigned height = CheckedHeight(tree.root, -1, INT64_MAX);
      if (height > 0) {
        ASSERT_LE(height - 1, DepthLimit(tree.max_count));
      }
    }
  }
  EXPECT_EQ(InOrder(tree.root), std::vector<uint32_t>(reference.begin(), reference.end()));

  size_t released = 0;
  uint32_t previous = 0;
  Common::TreeClear(tree, [&](TreeNode* node) {
    if (released > 0) {
      EXPECT_GT(KeyOf(node), previous);
    }
    previous = KeyOf(node);
    ++released;
  });
  EXPECT_EQ(released, reference.size());
  EXPECT_EQ(tree.root, nullptr);
  EXPECT_EQ(tree.count, 0u);
}

TEST(IntrusiveTree, EmptyTreeQueries) {
  TreeHeader tree;
  EXPECT_EQ(Common::TreeLeftmost(tree.root), nullptr);
  EXPECT_EQ(Common::TreeFlatten(tree.root), 0u);
  Common::TreeWalker walker(tree.root);
  EXPECT_EQ(walker.Next(), nullptr);
}

}  // namespace
