// Intrusive scapegoat search trees: node links, depth table, rebuild, removal and insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Common {

// The first two words of every tree node. The user's node type derives from it
// and adds its key and value.
struct TreeNode {
  TreeNode* left = nullptr;
  TreeNode* right = nullptr;
};

// A tree: its root link, its node count and the largest count since the last
// complete rebuild. The root sits where a node keeps its left link, so
// &header.root is the link of the whole tree. Trees are not synchronised: the
// caller serialises every operation on one tree.
struct TreeHeader {
  TreeNode* root = nullptr;
  size_t count = 0;
  size_t max_count = 0;
};

// The depth table of the balance factor 3/2: entry k = ceil(1.5^k).
constexpr unsigned kTreeDepthTableSize = 40;
extern const uint32_t kTreeDepthTable[kTreeDepthTableSize];

// ceil(1.5^depth) for any depth: the depth table, continued past its 40
// entries so that trees of more than 7,371,555 nodes keep the same rule;
// saturates at UINT64_MAX.
uint64_t TreeDepthBound(unsigned depth);

// The node reached by following left links from `root`; null for an empty subtree.
TreeNode* TreeLeftmost(TreeNode* root);

// The number of nodes of the subtree at `root` (an in-order walk with an
// explicit stack; the tree is left as it is).
size_t TreeFlatten(TreeNode* root);

// Rebuilds the subtree that `*link` points to, which holds exactly `n` nodes,
// into a balanced tree (Day-Stout-Warren, mirrored: the subtree is first turned
// into a vine of left links, then compressed in rounds of 2^k - 1 rotations).
void TreeRebalance(TreeNode** link, size_t n);

// Unlinks the node that `*link` points to (a link inside `header`'s tree) and
// counts it out; the node itself is not freed. When at least one node is left
// and at most half the largest count remains, the whole tree is rebuilt.
void TreeRemove(TreeHeader& header, TreeNode** link);

// A stack with room for the height of any balanced tree in place, growing on
// the heap only for deeper (unbalanced) trees.
template <class T>
class TreeStack {
 public:
  void Push(T value) {
    if (size_ < kInline) {
      inline_[size_] = value;
    } else {
      overflow_.push_back(value);
    }
    ++size_;
  }
  T Pop() {
    --size_;
    if (size_ < kInline) return inline_[size_];
    T value = overflow_.back();
    overflow_.pop_back();
    return value;
  }
  T& At(size_t i) { return i < kInline ? inline_[i] : overflow_[i - kInline]; }
  T& Back() { return At(size_ - 1); }
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Clear() {
    size_ = 0;
    overflow_.clear();
  }

 private:
  static constexpr size_t kInline = 128;
  T inline_[kInline];
  std::vector<T> overflow_;
  size_t size_ = 0;
};

// The links from the root down to an insertion point: entry 0 is &header.root,
// each further entry a link inside the node the previous one points to.
using TreePath = TreeStack<TreeNode**>;

// Attaches `node` at the null link that ends `path` (as a leaf: its links are
// cleared), counts it, raises the largest count, and restores the balance
// rule: when the new node's depth d (the nodes above it) gives
// count < ceil(1.5^d), the lowest ancestor at height i whose subtree holds
// fewer than ceil(1.5^i) nodes is rebuilt, or the whole tree when none does
// (the largest count then becomes the count).
void TreeAttach(TreeHeader& header, TreePath& path, TreeNode* node);

// The link that points to the node whose key `compare` matches, or the null
// link where such a node would be attached. `compare(node)` answers < 0 when
// the key sought is smaller than the node's key, > 0 when it is larger, 0 when
// equal. When `path` is given it receives every link from the root down.
template <class Compare>
TreeNode** TreeFindLink(TreeHeader& header, Compare compare, TreePath* path = nullptr) {
  TreeNode** link = &header.root;
  if (path != nullptr) path->Clear();
  for (;;) {
    if (path != nullptr) path->Push(link);
    TreeNode* node = *link;
    if (node == nullptr) return link;
    int order = compare(static_cast<const TreeNode*>(node));
    if (order == 0) return link;
    link = order < 0 ? &node->left : &node->right;
  }
}

// The node whose key `compare` matches (see TreeFindLink), or null.
template <class Compare>
TreeNode* TreeFind(TreeHeader& header, Compare compare) {
  return *TreeFindLink(header, compare);
}

// The insertion rule: walks down comparing `node`'s key with each node
// (`compare` as for TreeFindLink, asked with the node's key), attaches `node`
// as a leaf and rebalances (TreeAttach). Returns null when `node` was
// inserted, or the existing node with an equal key, in which case nothing is
// inserted.
template <class Compare>
TreeNode* TreeInsert(TreeHeader& header, TreeNode* node, Compare compare) {
  TreePath path;
  TreeNode** link = TreeFindLink(header, compare, &path);
  if (*link != nullptr) return *link;
  TreeAttach(header, path, node);
  return nullptr;
}

// Unlinks the node whose key `compare` matches (TreeRemove) and returns it, or
// null when there is none.
template <class Compare>
TreeNode* TreeRemoveKey(TreeHeader& header, Compare compare) {
  TreeNode** link = TreeFindLink(header, compare);
  TreeNode* node = *link;
  if (node != nullptr) TreeRemove(header, link);
  return node;
}

// Walks a subtree in key order: each Next() is the successor step, giving the
// next node or null at the end. The tree must not change during the walk.
class TreeWalker {
 public:
  explicit TreeWalker(TreeNode* root) { Descend(root); }
  TreeNode* Next() {
    if (stack_.Empty()) return nullptr;
    TreeNode* node = stack_.Pop();
    Descend(node->right);
    return node;
  }

 private:
  void Descend(TreeNode* node) {
    for (; node != nullptr; node = node->left) stack_.Push(node);
  }
  TreeStack<TreeNode*> stack_;
};

// Empties the tree, handing every node to `release(TreeNode*)` once (in key
// order, by right rotations, so no stack is needed at any depth).
template <class Release>
void TreeClear(TreeHeader& header, Release release) {
  TreeNode* node = header.root;
  header.root = nullptr;
  header.count = 0;
  header.max_count = 0;
  while (node != nullptr) {
    if (node->left != nullptr) {
      TreeNode* left = node->left;
      node->left = left->right;
      left->right = node;
      node = left;
    } else {
      TreeNode* next = node->right;
      release(node);
      node = next;
    }
  }
}

}  // namespace Common
