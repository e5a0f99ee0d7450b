// The tree rebuild of a JFS resize: file and symlink xtrees over their remapped blocks, directory index tables moved, in a counting and a writing pass.
#include "fs/jfs/jfs_resize_trees.h"

#include "engine/engine_errors.h"
#include "fs/jfs/jfs_structures.h"

#include <cstring>

namespace resizer {
namespace jfs {
namespace {

constexpr unsigned kSiteFile = 0x90100013;
constexpr uint32_t kMaxDepth = 5;
constexpr uint64_t kFastSymlinkBytes = 256;

}  // namespace

TreeRelocation::TreeRelocation(const TreeSource& source)
    : source_(source),
      bpp_(source.layout->blocks_per_page),
      buffers_((kMaxDepth + 2) * size_t{4096}, 4096),
      out_(4096, 4096) {}

void TreeRelocation::BeginWriting(uint32_t new_page_area_start, uint32_t unmapped_pages, Bitmap* destination_used,
                                  DestinationWriter write) {
  new_page_area_start_ = new_page_area_start;
  unmapped_pages_ = unmapped_pages;
  destination_used_ = destination_used;
  write_ = std::move(write);
  // Both passes start from no freed page, so that they choose alike.
  recycled_pages_.clear();
}

void TreeRelocation::ReservePages(uint32_t pages) {
  if (uint64_t{pages_to_allocate_} + pages > 0xFFFFFFFFu || uint64_t{index_page_count_} + pages > 0xFFFFFFFFu)
    ThrowInternalError(1, kSiteFile, "Internal error: Resize canceled: try JFS defragfs tool first");
  pages_to_allocate_ += pages;
  index_page_count_ += pages;
}

void TreeRelocation::RequireKind(uint32_t block, uint32_t count, bool index_page) {
  const Bitmap& same = index_page ? *source_.index : *source_.data;
  const Bitmap& other = index_page ? *source_.data : *source_.index;
  if (block < source_.layout->first_data_block || uint64_t{block} + count > source_.layout->blocks ||
      same.CountSet(block, block + count) != count || other.CountSet(block, block + count) != 0)
    throw CorruptBlockBitmap(2, kSiteFile);
}

void TreeRelocation::TakeDestination(uint32_t block, uint32_t count) {
  Bitmap& used = *destination_used_;
  if (uint64_t{block} + count > used.End() || used.CountSet(block, block + count) != 0)
    throw CorruptBlockBitmap(3, kSiteFile);
  used.MarkRange(block, block + count, true);
}

std::optional<uint32_t> TreeRelocation::TakePage() {
  if (!writing()) ++planned_page_writes_;
  if (!recycled_pages_.empty()) {
    const uint32_t old = recycled_pages_.back();
    recycled_pages_.pop_back();
    // NOTE: the counting pass needs no block, and RemapPage's bound holds
    // only once every page is counted.
    return writing() ? source_.remap->RemapPage(old, unmapped_pages_) : 0;
  }
  if (!writing()) {
    ReservePages(1);
    return 0;
  }
  if (pages_to_allocate_ == 0) return std::nullopt;
  --pages_to_allocate_;
  return source_.views->FindFreePageRun(new_page_area_start_, bpp_, pages_to_allocate_);
}

uint32_t TreeRelocation::XtreeDepth(const uint8_t* root, uint16_t capacity) {
  XtreeView x{root, capacity};
  uint8_t* page = Buffer(kMaxDepth + 1);
  uint32_t depth = 0;
  while (!x.is_leaf()) {
    if (!x.is_internal() || !x.entries_in_bounds() || x.next_index() == xt::kFirstEntry) throw CorruptInode(4, kSiteFile);
    const XadView first = x.entry(xt::kFirstEntry);
    if (first.length() != bpp_) throw CorruptInode(5, kSiteFile);
    if (++depth >= kMaxDepth) throw CorruptInode(6, kSiteFile);
    RequireKind(first.address(), bpp_, true);
    source_.read(first.address(), bpp_, page);
    x = XtreeView{page, xt::kPageEntries};
  }
  return depth;
}

void TreeRelocation::RelocateXtree(const uint8_t* node, uint16_t capacity, uint32_t depth, XtreeBuilder& builder,
                                   uint64_t& data) {
  const XtreeView x{node, capacity};
  if (!x.entries_in_bounds()) throw CorruptInode(7, kSiteFile);
  if (!x.is_leaf()) {
    if (!x.is_internal() || depth == 0) throw CorruptInode(8, kSiteFile);
    for (uint16_t i = xt::kFirstEntry; i < x.next_index(); ++i) {
      const XadView xad = x.entry(i);
      if (xad.length() != bpp_) throw CorruptInode(9, kSiteFile);
      RequireKind(xad.address(), bpp_, true);
      uint8_t* child = Buffer(depth - 1);
      source_.read(xad.address(), bpp_, child);
      recycled_pages_.push_back(xad.address());
      RelocateXtree(child, xt::kPageEntries, depth - 1, builder, data);
    }
    return;
  }
  if (depth != 0) throw CorruptInode(10, kSiteFile);
  for (uint16_t i = xt::kFirstEntry; i < x.next_index(); ++i) {
    const uint8_t* e = node + size_t{i} * kXadSize;
    const XadView xad{e};
    const uint32_t length = xad.length();
    if (length == 0) continue;
    RequireKind(xad.address(), length, false);
    if (!writing() && source_.owned != nullptr) source_.owned->MarkRange(xad.address(), xad.address() + length, true);
    const uint64_t offset = XadOffset(e);
    for (uint32_t b = 0; b < length; ++b) {
      const uint32_t d = source_.remap->RemapBlock(xad.address() + b);
      if (writing()) TakeDestination(d, 1);
      if (!builder.ExtendLast(offset + b, d)) builder.AddExtent(xad.flags(), offset + b, 1, d);
    }
    data += length;
  }
}

void TreeRelocation::RelocateFileTree(uint8_t* inode) {
  const InodeView view{inode};
  // NOTE: a regular file of size 0 may still hold blocks, which the data
  // move expects its tree to have taken: every file's tree is rebuilt.
  // A symlink whose target and its 0 fit the inode's 256 bytes after the
  // root header keeps it there (the kernel's fast symlink): no tree.
  if (view.type() == kModeSymlink && view.size() < kFastSymlinkBytes) return;
  uint8_t root[ino::kTreeRootBytes];
  std::memcpy(root, inode + ino::kTreeRoot, sizeof(root));
  std::memset(root + xt::kNext, 0, 8);
  if (!XtreeView{root, xt::kRootEntries}.is_root()) throw CorruptInode(11, kSiteFile);
  // NOTE: the root keeps its capacity: 10 slots leave the inode's last 128
  // bytes to its inline extended attributes, which stay as they are.
  const uint16_t capacity = Le16(root + xt::kMaxEntries);
  if (capacity < 3 || capacity > xt::kRootEntries) throw CorruptInode(19, kSiteFile);
  const uint32_t depth = XtreeDepth(root, capacity);
  XtreeBuilder::Pages pages;
  pages.take_page = [this] { return TakePage(); };
  if (writing()) {
    pages.write_page = [this](uint32_t block, uint8_t* page) {
      TakeDestination(block, bpp_);
      std::memcpy(out_.Get(), page, 4096);
      write_(block, bpp_, out_.Get());
    };
  }
  XtreeBuilder builder(capacity, depth, bpp_, std::move(pages));
  builder.SetRootHeader(root);
  uint64_t data = 0;
  RelocateXtree(root, capacity, depth, builder, data);
  if (!writing()) {
    if (!builder.empty()) builder.Finish();
    return;
  }
  const uint64_t ea = (view.ea_flags() & kEaInExtent) != 0 ? view.ea_extent().length() : 0;
  uint8_t* new_root = inode + ino::kTreeRoot;
  if (builder.empty()) {
    // A file all hole: an empty leaf root.
    std::memset(new_root, 0, size_t{capacity} * kXadSize);
    std::memcpy(new_root, root, 32);
    new_root[xt::kFlags] = static_cast<uint8_t>(kXtreeIndexFlag | kTreeLeafFlag | kTreeRootFlag);
    PutLe16(new_root + xt::kNextIndex, xt::kFirstEntry);
    PutLe16(new_root + xt::kMaxEntries, capacity);
    PutLe64(inode + ino::kBlocks, ea);
    return;
  }
  builder.Finish();
  std::memset(new_root, 0, size_t{capacity} * kXadSize);
  std::memcpy(new_root, builder.root(), (size_t{builder.root_entries()} + 2) * kXadSize);
  // NOTE: the block count holds the EA extent too, as the check requires.
  PutLe64(inode + ino::kBlocks, builder.block_counter() + ea);
}

void TreeRelocation::RelocateIndexNode(uint8_t* node, uint16_t capacity, bool root, uint32_t next_index,
                                       uint32_t depth) {
  if (depth >= kMaxDepth) throw CorruptInode(12, kSiteFile);
  const XtreeView x{node, capacity};
  if (!x.entries_in_bounds()) throw CorruptInode(13, kSiteFile);
  (void)root;
  const bool leaf = x.is_leaf();
  if (!leaf && !x.is_internal()) throw CorruptInode(14, kSiteFile);
  for (uint16_t i = xt::kFirstEntry; i < x.next_index(); ++i) {
    uint8_t* e = node + size_t{i} * kXadSize;
    const XadView xad{e};
    const uint32_t a = xad.address(), length = xad.length();
    uint8_t* page = Buffer(depth);
    if (!leaf) {
      if (length != bpp_) throw CorruptInode(15, kSiteFile);
      RequireKind(a, length, true);
      source_.read(a, length, page);
      // Its sibling links move with the pages: they must name index pages.
      for (const size_t link : {size_t{xt::kNext}, size_t{xt::kNext + 8}}) {
        const uint64_t sibling = Le64(page + link);
        if (sibling > 0xFFFFFFFFu) throw CorruptInode(20, kSiteFile);
        if (sibling != 0) RequireKind(static_cast<uint32_t>(sibling), bpp_, true);
      }
      RelocateIndexNode(page, xt::kPageEntries, false, next_index, depth + 1);
    } else {
      if (length == 0 || length > bpp_) throw CorruptDirectory(16, kSiteFile);
      RequireKind(a, length, true);
    }
    if (!writing()) {
      ++planned_page_writes_;
      // Every page of the table is an index page; one that does not stay
      // consecutive takes a run of its own.
      CountIndexPages(1);
      if (!source_.remap->IsRemappedExtent(a, length)) {
        if (pages_to_allocate_ == 0xFFFFFFFFu)
          ThrowInternalError(18, kSiteFile, "Internal error: Resize canceled: try JFS defragfs tool first");
        ++pages_to_allocate_;
      }
      continue;
    }
    if (leaf) {
      std::memset(page, 0, 4096);
      source_.read(a, length, page);
      const uint64_t first_entry = XadOffset(e) * source_.block_size / kDirIndexSlotSize;
      if (first_entry > 0xFFFFFFFFu) throw CorruptDirectory(17, kSiteFile);
      source_.remap->RemapDirTableSlots(page, length * source_.block_size / kDirIndexSlotSize, next_index,
                                        static_cast<uint32_t>(first_entry), *source_.data, unmapped_pages_);
    }
    const uint32_t d = source_.remap->RemapPage(a, unmapped_pages_);
    TakeDestination(d, length);
    if (!leaf) {
      PutPxd(page + xt::kSelf, length, d);
      // Its siblings on the level move too.
      for (const size_t link : {size_t{xt::kNext}, size_t{xt::kNext + 8}}) {
        if (Le64(page + link) != 0) PutLe64(page + link, source_.remap->RemapPage(Le32(page + link), unmapped_pages_));
      }
    }
    write_(d, length, page);
    e[11] = 0;
    PutLe32(e + 12, d);
  }
}

void TreeRelocation::RelocateDirIndexTable(uint8_t* inode) {
  const int32_t next_index = static_cast<int32_t>(Le32(inode + ino::kNextIndex));
  if (next_index <= 14) return;
  uint8_t root[xt::kIndexRootEntries * kXadSize];
  std::memcpy(root, inode + ino::kIndexRoot, sizeof(root));
  std::memset(root + xt::kNext, 0, 8);
  RelocateIndexNode(root, xt::kIndexRootEntries, true, static_cast<uint32_t>(next_index), 0);
  if (writing()) std::memcpy(inode + ino::kIndexRoot, root, sizeof(root));
}

}  // namespace jfs
}  // namespace resizer
