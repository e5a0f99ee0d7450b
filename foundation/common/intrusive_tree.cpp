// Scapegoat-tree toolkit: depth table, counting walk, DSW rebuild, removal and the insertion rule.
#include "foundation/common/intrusive_tree.h"

#include <cmath>

namespace Common {

const uint32_t kTreeDepthTable[kTreeDepthTableSize] = {
    1,      2,      3,      4,      6,      8,       12,      18,       //
    26,     39,     58,     87,     130,    195,     292,     438,      //
    657,    986,    1478,   2217,   3326,   4988,    7482,    11223,    //
    16835,  25252,  37877,  56816,  85223,  127835,  191752,  287627,   //
    431440, 647160, 970740, 1456110, 2184165, 3276247, 4914370, 7371555,
};

uint64_t TreeDepthBound(unsigned depth) {
  if (depth < kTreeDepthTableSize) return kTreeDepthTable[depth];
  // 1.5^110 no longer fits in 64 bits.
  if (depth >= 110) return UINT64_MAX;
  long double value = std::ceil(std::pow(1.5L, static_cast<long double>(depth)));
  if (value >= 18446744073709551615.0L) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

TreeNode* TreeLeftmost(TreeNode* root) {
  if (root == nullptr) return nullptr;
  while (root->left != nullptr) root = root->left;
  return root;
}

size_t TreeFlatten(TreeNode* root) {
  size_t count = 0;
  TreeStack<TreeNode*> stack;
  TreeNode* node = root;
  while (node != nullptr || !stack.Empty()) {
    for (; node != nullptr; node = node->left) stack.Push(node);
    node = stack.Pop();
    ++count;
    node = node->right;
  }
  return count;
}

namespace {

// One compression pass over the vine of left links at `*link`: `rotations`
// times, the next vine node's left child becomes its parent and takes the
// node as its right child, the child's right subtree moving under the node.
void CompressVine(TreeNode** link, size_t rotations) {
  TreeNode** scan = link;
  for (size_t i = 0; i < rotations; ++i) {
    TreeNode* node = *scan;
    if (node == nullptr || node->left == nullptr) return;
    TreeNode* child = node->left;
    node->left = child->right;
    child->right = node;
    *scan = child;
    scan = &child->left;
  }
}

}  // namespace

void TreeRebalance(TreeNode** link, size_t n) {
  // Turn the subtree into a vine of left links: rotate every right child up.
  TreeNode** cursor = link;
  while (*cursor != nullptr) {
    TreeNode* node = *cursor;
    if (node->right != nullptr) {
      TreeNode* right = node->right;
      node->right = right->left;
      right->left = node;
      *cursor = right;
    } else {
      cursor = &node->left;
    }
  }
  if (n < 2) return;
  // m = 2^floor(log2(n + 1)) - 1: the nodes of the largest complete tree that fits.
  size_t m = 1;
  while (m <= (n + 1) / 2) m *= 2;
  m -= 1;
  CompressVine(link, n - m);
  while (m > 1) {
    m /= 2;
    CompressVine(link, m);
  }
}

void TreeRemove(TreeHeader& header, TreeNode** link) {
  TreeNode* node = *link;
  if (node == nullptr) return;
  if (node->right != nullptr) {
    TreeNode* right = node->right;
    if (right->left != nullptr) {
      TreeNode* parent = right;
      TreeNode* leftmost = right->left;
      while (leftmost->left != nullptr) {
        parent = leftmost;
        leftmost = leftmost->left;
      }
      parent->left = leftmost->right;
      leftmost->left = node->left;
      leftmost->right = node->right;
      *link = leftmost;
    } else {
      right->left = node->left;
      *link = right;
    }
  } else {
    *link = node->left;
  }
  node->left = nullptr;
  node->right = nullptr;
  if (header.count > 0) --header.count;
  if (header.count != 0 && header.count <= header.max_count / 2) {
    TreeRebalance(&header.root, header.count);
    header.max_count = header.count;
  }
}

void TreeAttach(TreeHeader& header, TreePath& path, TreeNode* node) {
  node->left = nullptr;
  node->right = nullptr;
  *path.Back() = node;
  ++header.count;
  if (header.count > header.max_count) header.max_count = header.count;

  // The path holds the root link and one link per node above the new one.
  const size_t depth = path.Size() - 1;
  if (header.count >= TreeDepthBound(static_cast<unsigned>(depth > 200 ? 200 : depth))) return;

  // Find the scapegoat: walk up from the new node, sizing each subtree passed.
  size_t size = 1;
  TreeNode* child = node;
  for (size_t height = 1; height <= depth; ++height) {
    TreeNode** parent_link = path.At(depth - height);
    TreeNode* parent = *parent_link;
    TreeNode* sibling = parent->left == child ? parent->right : parent->left;
    size += TreeFlatten(sibling) + 1;
    if (TreeDepthBound(static_cast<unsigned>(height)) > size) {
      TreeRebalance(parent_link, size);
      return;
    }
    child = parent;
  }
  TreeRebalance(&header.root, header.count);
  header.max_count = header.count;
}

}  // namespace Common
