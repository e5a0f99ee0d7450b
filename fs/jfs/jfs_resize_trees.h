// The tree rebuild of a JFS resize: every file's and long symlink's xtree rebuilt over its remapped blocks, directory index tables moved page by page, each in a counting pass before anything is written and in a writing pass that takes exactly the pages the counting pass reserved.
#pragma once

#include "engine/bitmap.h"
#include "engine/buffers.h"
#include "fs/jfs/jfs_resize_remap.h"
#include "fs/jfs/jfs_resize_views.h"
#include "fs/jfs/jfs_xtree_builder.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace resizer {
namespace jfs {

// Reads `count` source blocks from `block` into `buffer`.
using SourceReader = std::function<void(uint32_t block, uint32_t count, uint8_t* buffer)>;
// Writes `count` destination blocks at `block` from `buffer`.
using DestinationWriter = std::function<void(uint32_t block, uint32_t count, const uint8_t* buffer)>;

// What the rebuild reads of the source.
struct TreeSource {
  const ResizeLayout* layout = nullptr;
  const Bitmap* data = nullptr;    // file data, EA blocks and dtree pages
  const Bitmap* index = nullptr;   // xtree internal pages, index-table pages, dtree pages
  const BlockRemap* remap = nullptr;
  const ResizeViews* views = nullptr;
  uint32_t block_size = 4096;
  SourceReader read;
  // When set, the counting pass marks here every data block a tree maps
  // (source numbering), so the planning can prove each moved block has an
  // owner whose rebuilt tree takes its new place.
  Bitmap* owned = nullptr;
};

// The rebuild of one resize. The counting pass (writing not begun) counts
// the index pages the trees hold and the pages they need at a fresh place;
// BeginWriting then switches to the writing pass, which takes the old tree
// pages freed by the rebuild (the last freed first, in both passes alike)
// and then, counting down, the reserved runs after `new_page_area_start`.
// Every destination block the writing pass uses is taken in
// `destination_used` (clear before, else CorruptBlockBitmap). Source trees
// are bounded: pages inside the volume and of the right kind in the source
// bitmaps (CorruptBlockBitmap), nodes well formed (CorruptInode), at most
// five levels. Not safe for concurrent use.
class TreeRelocation {
 public:
  explicit TreeRelocation(const TreeSource& source);

  // `unmapped_pages`: the index pages that take a run after the remap region
  // (CountUnmappedPages over the whole source), which RemapPage is held to.
  void BeginWriting(uint32_t new_page_area_start, uint32_t unmapped_pages, Bitmap* destination_used,
                    DestinationWriter write);
  bool writing() const { return destination_used_ != nullptr; }

  // Rebuilds the xtree of the regular file or symlink `inode` (a 512-byte
  // record, rewritten in place when writing): its root at byte 224 and its
  // block count (tree pages, data blocks and its EA extent's blocks). A
  // symlink whose target lies in the inode is left alone.
  void RelocateFileTree(uint8_t* inode);
  // Moves the pages of the directory index table whose root is at byte 128
  // of `inode` (more than 14 entries): its leaf pages' slots rewritten for
  // the moved dtree pages, every page written at its new place.
  void RelocateDirIndexTable(uint8_t* inode);

  // A page for a tree built outside (the inode map's), from the same
  // reserve; 0 in the counting pass.
  std::optional<uint32_t> TakeNewPage() { return TakePage(); }
  // The pages the counting pass saw closed or moved: what the writing pass
  // writes, page by page.
  uint32_t planned_page_writes() const { return planned_page_writes_; }

  uint32_t index_page_count() const { return index_page_count_; }
  uint32_t pages_to_allocate() const { return pages_to_allocate_; }
  // Pages outside the trees (the inode map's, moved dtree pages) counted in.
  void ReservePages(uint32_t pages);
  void CountIndexPages(uint32_t pages) { index_page_count_ += pages; }

 private:
  void RelocateXtree(const uint8_t* node, uint16_t capacity, uint32_t depth, XtreeBuilder& builder, uint64_t& data);
  void RelocateIndexNode(uint8_t* node, uint16_t capacity, bool root, uint32_t next_index, uint32_t depth);
  uint32_t XtreeDepth(const uint8_t* root, uint16_t capacity);
  std::optional<uint32_t> TakePage();
  void TakeDestination(uint32_t block, uint32_t count);
  void RequireKind(uint32_t block, uint32_t count, bool index_page);
  uint8_t* Buffer(uint32_t level) { return buffers_.At(size_t{level} * 4096); }

  TreeSource source_;
  uint32_t bpp_;
  uint32_t index_page_count_ = 0, pages_to_allocate_ = 0, planned_page_writes_ = 0;
  uint32_t new_page_area_start_ = 0;
  uint32_t unmapped_pages_ = 0;
  Bitmap* destination_used_ = nullptr;
  DestinationWriter write_;
  std::vector<uint32_t> recycled_pages_;
  AlignedBuffer buffers_;  // one source page per level, and one for the depth walk
  AlignedBuffer out_;      // a page on its way to the destination
};

}  // namespace jfs
}  // namespace resizer
