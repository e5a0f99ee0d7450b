// The JFS resize driver: planning every place before the first write, then inodes, data, fresh metadata and superblocks.
#include "fs/jfs/jfs_resize.h"

#include "engine/block_mover.h"
#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/refusal_reason.h"
#include "engine/translation_table.h"
#include "fs/jfs/jfs_block_map_writer.h"
#include "fs/jfs/jfs_format.h"
#include "fs/jfs/jfs_inode_map_writer.h"
#include "fs/jfs/jfs_processor.h"
#include "fs/jfs/jfs_resize_inode_map_plan.h"
#include "fs/jfs/jfs_resize_inode_remap.h"
#include "fs/jfs/jfs_resize_inode_rescue.h"
#include "fs/jfs/jfs_resize_numbering.h"
#include "fs/jfs/jfs_resize_page_pieces.h"
#include "fs/jfs/jfs_resize_plan.h"
#include "fs/jfs/jfs_resize_trees.h"
#include "fs/jfs/jfs_structures.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace resizer {
namespace jfs {
namespace {

constexpr unsigned kSiteFile = 0x90100014;
constexpr const char* kDefragText = "Internal error: Resize canceled: try JFS defragfs tool first";

class VolumeResize {
 public:
  VolumeResize(JFSProcessor& source, JFSProcessor& destination)
      : s_(source), d_(destination), sg_(source.geometry()), dg_(destination.geometry()), c_(source.collections()) {}

  void Run() {
    Plan();
    Write();
  }
  PlannedBlockPlaces PlanOnly() {
    Plan();
    PlannedBlockPlaces p{sl_, dl_, s_used_, {}};
    for (uint32_t b = s_used_.FindNextSet(1, sg_.blocks); b < sg_.blocks; b = s_used_.FindNextSet(b + 1, sg_.blocks))
      p.blocks.emplace_back(b, remap_->RemapBlock(b));
    return p;
  }

 private:
  uint32_t spb() const { return sg_.sectors_per_block; }
  // Source blocks lie `shift_` sectors from their place once the source has
  // been shifted onto the destination's block grid (ShiftSource).
  uint64_t SourceSector(uint32_t block) const {
    return static_cast<uint64_t>(int64_t{block} * spb() + (shifted_ ? source_shift_ : 0));
  }
  void ReadSource(uint32_t block, uint32_t count, uint8_t* buffer) {
    s_.ReadSectors(SourceSector(block), count * spb(), buffer);
  }
  void WriteDestination(uint32_t block, uint32_t count, const uint8_t* buffer) {
    d_.WriteSectors(uint64_t{block} * spb(), count * spb(), buffer);
  }
  // A rescued inode block's copy, on the source's own sectors.
  void WriteSource(uint32_t block, uint32_t count, const uint8_t* buffer) {
    s_.WriteSectors(SourceSector(block), count * spb(), buffer);
  }
  void TakeDestination(uint32_t block, uint32_t count) {
    if (uint64_t{block} + count > d_used_.End() || d_used_.CountSet(block, block + count) != 0)
      throw CorruptBlockBitmap(1, kSiteFile);
    d_used_.MarkRange(block, block + count, true);
  }
  // Every source inode in use, in number order, with its record.
  void ForEachSourceInode(const std::function<void(uint32_t number, const uint8_t* record)>& visit);
  void Plan();
  void PlaceOnOneNumbering();
  void PlanDirectoryPages();
  void Write();
  void ShiftSource();
  void CopyInodes(bool writing);
  void RewriteInode(uint8_t* record, uint32_t number);
  void MoveData();
  void RewriteDtreePage(uint8_t* page);
  void RewriteInPlaceDirectoryPages();
  void WriteInodeMapInodes();

  JFSProcessor& s_;
  JFSProcessor& d_;
  const SuperblockGeometry& sg_;
  const SuperblockGeometry& dg_;
  const VolumeCollections& c_;
  uint32_t bpp_ = 1, bpe_ = 4, ipb_ = 8, used_inodes_ = 0, unmapped_ = 0, new_page_area_ = 0;
  ResizeLayout sl_, dl_;
  Bitmap s_used_, d_used_;
  std::unique_ptr<ResizeViews> views_;
  std::unique_ptr<BlockRemap> remap_;
  std::unique_ptr<InodeRemap> inodes_;
  std::unique_ptr<TreeRelocation> trees_;
  InodeMapPlan plan_;
  uint32_t map_tree_pages_ = 0;
  uint64_t announced_ = 0;
  // Where the placements overlap on one disk: what a destination block
  // number becomes on the source's numbering.
  bool overlap_ = false;
  std::optional<int64_t> destination_to_source_;
  // A move over its own sectors by part of a block: the sectors (signed,
  // toward the destination, less than a block) the source's blocks are
  // shifted by first, so that both sides share whole blocks; `shifted_` once
  // they have been.
  int64_t source_shift_ = 0;
  bool shifted_ = false;
  Bitmap owned_;                            // source data blocks some tree or EA maps
  std::vector<uint32_t> in_place_pages_;    // dtree pages that stay on their sectors
  std::set<uint32_t> deferred_extents_;     // destination extents over source tree pages
};

void VolumeResize::ForEachSourceInode(const std::function<void(uint32_t, const uint8_t*)>& visit) {
  AlignedBuffer extent(kInodeExtentBytes, 4096);
  for (const auto& [first, block] : c_.extent_by_inode) {
    const uint32_t rank = c_.extent_rank.at(first >> 5);
    ReadSource(block, bpe_, extent.Get());
    for (uint32_t i = 0; i < kInodesPerExtent; ++i) {
      if (!c_.used_inodes.Test(rank * kInodesPerExtent + i)) continue;
      const uint8_t* record = extent.At(size_t{i} * kInodeSize);
      if (Le32(record + ino::kNumber) != first + i) throw CorruptInode(2, kSiteFile);
      visit(first + i, record);
    }
  }
}

void VolumeResize::Plan() {
  if (sg_.block_size != dg_.block_size || s_.sector_size() != d_.sector_size()) throw ResizeImpossible(3, kSiteFile);
  bpp_ = kPageSize / sg_.block_size;
  bpe_ = kInodeExtentBytes / sg_.block_size;
  ipb_ = sg_.block_size / kInodeSize;
  used_inodes_ = c_.used_inodes.CountSet(0, c_.used_inodes.End());
  if (c_.imap_pages.size() < 2 || c_.data.End() != sg_.blocks || c_.index.End() != sg_.blocks)
    throw CorruptInodeBitmap(4, kSiteFile);

  // 1. Common numbering: one position for the blocks on the same sectors.
  sl_.blocks = sg_.blocks;
  sl_.first_data_block = sg_.first_data_block;
  sl_.blocks_per_page = bpp_;
  sl_.blocks_per_extent = bpe_;
  sl_.imap_pages = c_.imap_pages;
  std::sort(sl_.imap_pages.begin(), sl_.imap_pages.end());
  sl_.inode_by_extent = c_.inode_by_extent;
  dl_.blocks = dg_.blocks;
  dl_.first_data_block = dg_.first_data_block;
  dl_.blocks_per_page = bpp_;
  dl_.blocks_per_extent = bpe_;
  PlaceOnOneNumbering();
  // 2. The used blocks the views move: data, EA, tree and directory pages.
  s_used_ = c_.data;
  for (uint32_t b = c_.index.FindNextSet(0, sg_.blocks); b < sg_.blocks; b = c_.index.FindNextSet(b + 1, sg_.blocks))
    s_used_.Set(b);
  // 3, 5. The destination's fixed pages and first extent.
  PrepareDestination(dl_, dg_.fixed_metadata_end, d_used_);
  // 4, 6, 7. Views, inode extents and map pages, the displaced region.
  views_ = std::make_unique<ResizeViews>(&sl_, &s_used_, &c_.data, &dl_);
  plan_ = PlanInodeMap(*views_, sl_, dl_, used_inodes_, dg_.ag_size, d_used_);
  views_->Count();
  SetDisplacedRegion(*views_);
  remap_ = std::make_unique<BlockRemap>(views_.get(), &sl_, &dl_, &s_used_, &c_.index);
  inodes_ = std::make_unique<InodeRemap>(&c_.extent_rank, &c_.used_inodes, plan_.extent_by_inode);
  // 8. The planning pass over every tree.
  owned_.Reset(sg_.blocks);
  trees_ = std::make_unique<TreeRelocation>(TreeSource{
      &sl_, &c_.data, &c_.index, remap_.get(), views_.get(), sg_.block_size,
      [this](uint32_t b, uint32_t n, uint8_t* out) { ReadSource(b, n, out); }, &owned_});
  std::vector<uint8_t> record(kInodeSize);
  ForEachSourceInode([&](uint32_t number, const uint8_t* source) {
    if (number < 4 && number != kRootDirectoryInode) return;
    std::memcpy(record.data(), source, kInodeSize);
    const InodeView inode{record.data()};
    if (inode.type() == kModeDirectory) trees_->RelocateDirIndexTable(record.data());
    if (inode.type() == kModeRegular || inode.type() == kModeSymlink) trees_->RelocateFileTree(record.data());
    // An EA extent moves as one piece: it must stay consecutive.
    if ((inode.ea_flags() & kEaInExtent) != 0 && inode.ea_extent().length() != 0) {
      const uint32_t ea = inode.ea_extent().address(), n = inode.ea_extent().length();
      if (!remap_->IsRemappedExtent(ea, n)) ThrowInternalError(5, kSiteFile, kDefragText);
      owned_.MarkRange(ea, ea + n, true);
    }
    // Leaf roots name inodes that must have new numbers.
    const uint8_t* root = record.data() + ino::kTreeRoot;
    if (inode.type() == kModeDirectory) (void)inodes_->RemapInode(Le32(root + dt::kParent));
  });
  // The inode map's tree, once in each aggregate inode table.
  map_tree_pages_ = 2 * InodeMapTreePages(static_cast<uint32_t>(dl_.imap_pages.size() - 1));
  trees_->ReservePages(map_tree_pages_);
  // Dtree pages that do not stay consecutive take a run of their own; an
  // incomplete one is refused here, and so is a page that would be cut.
  PlanDirectoryPages();
  // 9, 10. Every page run the writing takes: moved index pages first, then
  // the new tree pages, all after the displaced region.
  unmapped_ = remap_->CountUnmappedPages(sg_.blocks, 0xFFFFFFFFu);
  const uint64_t runs = uint64_t{unmapped_} + trees_->pages_to_allocate();
  if (runs > 0xFFFFFFFFu) ThrowInternalError(6, kSiteFile, kDefragText);
  RequirePageRuns(*views_, static_cast<uint32_t>(runs), bpp_);
  new_page_area_ = views_->FindFreePageRun(views_->remap_region_end(), bpp_, unmapped_).value_or(0);
  // 15's precondition: the last extent's tail is free.
  (void)ExtentTail(plan_.extent_by_inode.rbegin()->second, used_inodes_, ipb_, bpe_, d_used_);
  // Every moved data block has an owner whose rebuilt tree or EA takes its
  // new place (the data move goes before the inode copy).
  const uint32_t data_end = c_.data.End();
  for (uint32_t b = c_.data.FindNextSet(0, data_end); b < data_end; b = c_.data.FindNextSet(b + 1, data_end)) {
    if (!c_.index.Test(b) && !owned_.Test(b) && views_->displaced_data_map().Test(b + sl_.common_offset))
      throw CorruptBlockBitmap(16, kSiteFile);
  }
  // 13's overlap: destination extents on source tree pages (read while the
  // inodes are copied) are written after every inode; then the inode copy
  // runs once without I/O, so a rescue pool that would run dry is refused
  // before anything is written.
  if (overlap_) {
    for (const auto& [first, block] : plan_.extent_by_inode) {
      (void)first;
      for (uint32_t i = 0; i < bpe_; ++i) {
        const int64_t x = int64_t{block} + i + *destination_to_source_;
        if (x >= 0 && x < int64_t{sg_.blocks} && c_.index.Test(static_cast<uint32_t>(x)) &&
            !c_.data.Test(static_cast<uint32_t>(x)))
          deferred_extents_.insert(block);
      }
    }
  }
  CopyInodes(false);
  // 12. What the writing announces, in sectors.
  const uint64_t spp = kPageSize / d_.sector_size();
  announced_ = uint64_t{plan_.extent_by_inode.size()} * bpe_ * spb() +
               (uint64_t{trees_->planned_page_writes()} + map_tree_pages_) * bpp_ * spb() +
               uint64_t{views_->displaced_data_count()} * spb() + uint64_t{LogPages(dg_) - 1} * spp +
               (4 * uint64_t{kPageSize} + 2 * uint64_t{kInodeExtentBytes}) / d_.sector_size() +
               2 * ((kInodeSize + d_.sector_size() - 1) / d_.sector_size()) + uint64_t{dl_.imap_pages.size()} * spp +
               uint64_t{BlockMapPages(dg_.blocks)} * spp + 2 * spp +
               uint64_t{in_place_pages_.size()} * bpp_ * spb();
  // A resize in place with the same start leaves the boot area untouched.
  if (!(overlap_ && s_.start() == d_.start())) announced_ += kBootAreaBytes / d_.sector_size();
}

void VolumeResize::PlaceOnOneNumbering() {
  const auto placement = [](const JFSProcessor& p, const SuperblockGeometry& g) {
    return ResizePlacement{p.start(), g.fs_sectors, g.blocks, g.blocks + g.fsck_length + g.log_length,
                           g.first_data_block};
  };
  overlap_ = PartitionsOverlap(s_, d_);
  ResizePlacement source = placement(s_, sg_);
  if (overlap_) {
    // NOTE: the remainder keeps the sign of the distance: the shift goes
    // toward the destination, by less than a block. Forward, the last block
    // still ends inside the source (its log follows its blocks); backward,
    // block 0 (read before) is the only one that would leave it.
    source_shift_ = (int64_t(d_.start()) - int64_t(s_.start())) % int64_t{spb()};
    source.start = static_cast<uint64_t>(int64_t(source.start) + source_shift_);
    if (source_shift_ > 0 && sg_.log_length + sg_.fsck_length == 0) throw ResizeImpossible(19, kSiteFile);
  }
  const CommonNumbering n = PlaceOnCommonNumbering(source, placement(d_, dg_), overlap_, spb());
  sl_.common_offset = n.source_offset;
  sl_.common_start = n.source_common_start;
  sl_.common_end = n.source_common_end;
  dl_.common_offset = n.destination_offset;
  dl_.common_start = n.destination_common_start;
  dl_.common_end = n.destination_common_end;
  if (overlap_) destination_to_source_ = int64_t{dl_.common_offset} - int64_t{sl_.common_offset};
}

// Phase 11: every dtree page either stays whole on ordinary destination
// positions (rewritten in place, phase 17) or moves whole; a page of which
// only some blocks would move is refused before anything is written.
void VolumeResize::PlanDirectoryPages() {
  const uint32_t counted = CountInPlaceDirectoryPages(*views_, sl_, c_.index, c_.data);
  const auto& displaced = views_->displaced_data_map();
  for (uint32_t p = c_.index.FindNextSet(0, sg_.blocks); p < sg_.blocks; p = c_.index.FindNextSet(p + bpp_, sg_.blocks)) {
    if (uint64_t{p} + bpp_ > sg_.blocks) break;
    if (c_.data.CountSet(p, p + bpp_) == bpp_) {
      const uint32_t at = p + sl_.common_offset;
      if (CountSetInView(views_->ordinary_target(), at, at + bpp_) == bpp_)
        in_place_pages_.push_back(p);
      else if (displaced.CountSet(at, at + bpp_) != bpp_)
        ThrowInternalError(17, kSiteFile, "Internal error: incomplete dir page found");
      if (!remap_->IsRemappedExtent(p, bpp_)) trees_->ReservePages(1);
    }
  }
  if (counted != in_place_pages_.size()) ThrowInternalError(18, kSiteFile, "Internal error: incomplete dir page found");
}

void VolumeResize::RewriteInode(uint8_t* record, uint32_t number) {
  const InodeView inode{record};
  if (number >= 4 || number == kRootDirectoryInode) {
    if (inode.type() == kModeDirectory) {
      const int32_t next = static_cast<int32_t>(inode.next_index());
      if (next > 14)
        trees_->RelocateDirIndexTable(record);
      else if (next > 2)
        remap_->RemapDirTableSlots(record + ino::kIndexRoot, kInlineDirIndexSlots, static_cast<uint32_t>(next), 2,
                                   c_.data, unmapped_);
      uint8_t* root = record + ino::kTreeRoot;
      inodes_->RemapDtreeRoot(root, *remap_, unmapped_);
      PutLe32(root + dt::kParent, inodes_->RemapInode(Le32(root + dt::kParent)));
    } else if (inode.type() == kModeRegular || inode.type() == kModeSymlink) {
      trees_->RelocateFileTree(record);
    }
    // Every extent EA moves, whatever the inode's size or type.
    if ((inode.ea_flags() & kEaInExtent) != 0 && inode.ea_extent().length() != 0) {
      const uint32_t n = inode.ea_extent().length();
      const uint32_t d = remap_->RemapBlock(inode.ea_extent().address());
      TakeDestination(d, n);
      uint8_t* ea = record + ino::kEaExtent;
      ea[3] = 0;
      PutLe32(ea + 4, d);
    }
  }
}

// The inode copy, source extents in inode order: each read whole (from the
// rescue's copies where its blocks were saved), its inodes rewritten and
// packed into the destination's extents, each written once it is full (the
// rescue's copies made first). Without `writing` only the sequence runs, no
// I/O: the planning's proof that the rescue pool never runs dry.
void VolumeResize::CopyInodes(bool writing) {
  InodeBlockRescue rescue(&c_.inode_by_extent, bpe_, destination_to_source_, sg_.blocks);
  AlignedBuffer source_extent(kInodeExtentBytes, 4096), extent(kInodeExtentBytes, 4096), block(sg_.block_size, 4096);
  std::map<uint32_t, AlignedBuffer> held;  // deferred extents, by block
  std::set<uint32_t> done;
  const auto write_extent = [&](uint32_t at, const uint8_t* bytes) {
    for (const InodeBlockRescue::Copy& c : rescue.BeforeWrite(at, bpe_)) {
      if (!writing) continue;
      ReadSource(c.from, 1, block.Get());
      WriteSource(c.to, 1, block.Get());
    }
    done.insert(at);
    if (!writing) return;
    TakeDestination(at, bpe_);
    WriteDestination(at, bpe_, bytes);
    d_.UpdateProgress();
  };
  const auto place = [&](uint32_t at, const uint8_t* bytes) {
    if (deferred_extents_.count(at) == 0) return write_extent(at, bytes);
    AlignedBuffer copy(kInodeExtentBytes, 4096);
    if (writing) std::memcpy(copy.Get(), bytes, kInodeExtentBytes);
    held.emplace(at, std::move(copy));
    done.insert(at);
  };
  std::optional<uint32_t> current;  // first inode of the destination extent being filled
  const auto flush = [&] {
    if (current) place(plan_.extent_by_inode.at(*current), extent.Get());
  };
  std::vector<uint8_t> record(kInodeSize);
  for (const auto& [first, at] : c_.extent_by_inode) {
    const uint32_t rank = c_.extent_rank.at(first >> 5);
    const std::vector<uint32_t> places = rescue.ReadExtent(at);
    if (writing) {
      for (uint32_t i = 0; i < bpe_;) {
        uint32_t n = 1;
        while (i + n < bpe_ && places[i + n] == places[i] + n) ++n;
        ReadSource(places[i], n, source_extent.At(size_t{i} * sg_.block_size));
        i += n;
      }
    }
    for (uint32_t i = 0; i < kInodesPerExtent; ++i) {
      if (!c_.used_inodes.Test(rank * kInodesPerExtent + i)) continue;
      const uint32_t number = first + i;
      const uint32_t dst = inodes_->RemapInode(number);
      const uint32_t extent_first = dst & ~31u;
      if (!current || *current != extent_first) {
        flush();
        current = extent_first;
        std::memset(extent.Get(), 0, kInodeExtentBytes);
      }
      if (!writing) continue;
      const uint8_t* source = source_extent.At(size_t{i} * kInodeSize);
      if (Le32(source + ino::kNumber) != number) throw CorruptInode(2, kSiteFile);
      std::memcpy(record.data(), source, kInodeSize);
      RewriteInode(record.data(), number);
      PutLe32(record.data() + ino::kNumber, dst);
      uint8_t* x = record.data() + ino::kExtent;
      x[3] = 0;
      PutLe32(x + 4, plan_.extent_by_inode.at(extent_first));
      std::memcpy(extent.At(size_t{dst & 31} * kInodeSize), record.data(), kInodeSize);
    }
  }
  flush();
  // Extents no inode reached (none with dense numbering) are written empty.
  std::memset(extent.Get(), 0, kInodeExtentBytes);
  for (const auto& [first, at] : plan_.extent_by_inode) {
    (void)first;
    if (done.count(at) == 0) place(at, extent.Get());
  }
  // Extents over source tree pages go last, once every tree is read.
  for (const auto& [at, bytes] : held) write_extent(at, bytes.Get());
}

void VolumeResize::RewriteDtreePage(uint8_t* page) {
  for (const size_t link : {size_t{0}, size_t{8}}) {
    const uint32_t low = Le32(page + link);
    if (Le64(page + link) != 0) PutLe64(page + link, remap_->RemapPage(low, unmapped_));
  }
  const DtreeView d{page, false};
  const uint64_t bytes = uint64_t{d.self().length()} * sg_.block_size;
  if (bytes < 512 || bytes > kPageSize) throw CorruptDirectory(7, kSiteFile);
  const uint32_t slots = static_cast<uint32_t>(bytes / dt::kSlotSize);
  if (d.table_slot() == 0 || d.table_slot() >= slots || d.entry_count() > (slots - d.table_slot()) * dt::kSlotSize)
    throw CorruptDirectory(8, kSiteFile);
  const bool leaf = d.is_leaf();
  for (uint32_t e = 0; e < d.entry_count(); ++e) {
    const int8_t s = d.table()[e];
    if (s <= 0 || static_cast<uint32_t>(s) >= slots) throw CorruptDirectory(9, kSiteFile);
    uint8_t* slot = page + size_t{static_cast<uint32_t>(s)} * dt::kSlotSize;
    if (leaf) {
      PutLe32(slot + dt::kLeafInode, inodes_->RemapInode(Le32(slot + dt::kLeafInode)));
    } else {
      const uint32_t child = Le32(slot + dt::kInternalChild + 4);
      slot[dt::kInternalChild + 3] = 0;
      PutLe32(slot + dt::kInternalChild + 4, remap_->RemapPage(child, unmapped_));
    }
  }
}

void VolumeResize::MoveData() {
  // The table of every displaced block, source to destination numbering; a
  // dtree page goes whole to its own place, every other block to RemapBlock's.
  const auto& displaced = views_->displaced_data_map();
  TranslationTable table;
  // Each dtree page is rewritten for the new numbers and pages as it passes.
  PagePieces pages(
      sg_.block_size, bpp_,
      [this](uint8_t* page, uint32_t destination) {
        RewriteDtreePage(page);
        uint8_t* self = page + dt::kSelf;
        self[3] = 0;
        PutLe32(self + 4, destination);
      },
      [this](uint32_t first, uint32_t count, uint8_t* out) { ReadSource(first, count, out); });
  std::vector<std::pair<uint64_t, uint64_t>> page_runs;  // the blocks the rewrite changes
  uint32_t pos = 0;
  for (uint32_t left = views_->displaced_data_count(); left > 0;) {
    const uint32_t at = displaced.FindNthSet(pos, 0, kBitNotFound);
    if (at == kBitNotFound || at < sl_.common_offset) ThrowInternalError(10, kSiteFile, "Internal error: BU.Find() failed");
    const uint32_t b = at - sl_.common_offset;
    uint32_t d = 0, n = 1;
    if (c_.index.Test(b)) {
      if (uint64_t{b} + bpp_ > sg_.blocks || c_.index.CountSet(b, b + bpp_) != bpp_ ||
          displaced.CountSet(at, at + bpp_) != bpp_)
        ThrowInternalError(11, kSiteFile, "Internal error: incomplete dir page found");
      d = remap_->RemapPage(b, unmapped_);
      TakeDestination(d, bpp_);
      pages.Add(b, d);
      page_runs.emplace_back(b, uint64_t{b} + bpp_);
      n = bpp_;
    } else {
      // Its owner's tree takes the place when the inodes are copied (the
      // planning proved there is one).
      d = remap_->RemapBlock(b);
    }
    if (n > left) ThrowInternalError(15, kSiteFile, "Internal error: BU.Find() failed");
    table.AppendSorted(BlockIndex(b), BlockIndex(d), n);
    left -= n;
    pos = at + n;
  }
  // The engine's mover copies the runs in batches (file data between image
  // files inside the kernel), with the progress and the count of written
  // sectors checked against the table's.
  if (shifted_) {
    // The mover reads the source where it lies, not where it was shifted:
    // the runs (onto blocks the source does not use, in any order) go here.
    const uint32_t chunk = std::max<uint32_t>(bpp_, (1u << 20) / sg_.block_size / bpp_ * bpp_);
    AlignedBuffer buffer(size_t{chunk} * sg_.block_size, 4096);
    for (const TranslationRun& run : table.Runs()) {
      for (uint64_t done = 0; done < run.length;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, run.length - done));
        const uint32_t from = static_cast<uint32_t>(run.old_first.value() + done);
        ReadSource(from, n, buffer.Get());
        pages.Filter(from, n, buffer.Get());
        WriteDestination(static_cast<uint32_t>(run.new_first.value() + done), n, buffer.Get());
        done += n;
      }
      d_.UpdateProgress();
    }
    return;
  }
  BlockMover mover(s_, d_, sg_.block_size);
  mover.SetFilter([&pages](BlockIndex old_first, BlockIndex, uint32_t count, uint8_t* data) {
    pages.Filter(static_cast<uint32_t>(old_first.value()), count, data);
  });
  mover.SetFilterBlocks(std::move(page_runs));
  mover.Move(table);
}

// Shifts every source block the writing reads (data, EA, tree and
// directory pages, inode extents) by `source_shift_` sectors, the last
// block first when forward, the first first when backward, so that no block
// is written over before it is read; a block the shift spills into is
// either moved already or unused.
void VolumeResize::ShiftSource() {
  Bitmap moving = s_used_;
  for (const auto& [block, first] : c_.inode_by_extent) {
    (void)first;
    moving.MarkRange(block, block + bpe_, true);
  }
  if (moving.Test(0)) ThrowInternalError(20, kSiteFile, "Internal error: JFS source block 0 in use");
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // [first, end)
  const uint32_t end = moving.End();
  for (uint32_t b = moving.FindNextSet(0, end); b < end;) {
    uint32_t e = moving.FindNthClear(b, 0, end);
    if (e == kBitNotFound || e > end) e = end;
    runs.emplace_back(b, e);
    b = e < end ? moving.FindNextSet(e, end) : end;
  }
  const bool forward = source_shift_ > 0;
  if (forward) std::reverse(runs.begin(), runs.end());
  const uint32_t chunk = std::max<uint32_t>(1, (1u << 20) / sg_.block_size);
  AlignedBuffer buffer(size_t{chunk} * sg_.block_size, 4096);
  for (const auto& [first, last] : runs) {
    for (uint32_t done = 0; done < last - first;) {
      const uint32_t n = std::min(chunk, last - first - done);
      const uint32_t at = forward ? last - done - n : first + done;
      ReadSource(at, n, buffer.Get());
      s_.WriteSectors(static_cast<uint64_t>(int64_t{at} * spb() + source_shift_), n * spb(), buffer.Get());
      done += n;
    }
  }
  shifted_ = true;
}

// Dtree pages that stay on their sectors: rewritten where they are for the
// new inode numbers and the moved pages they link to.
void VolumeResize::RewriteInPlaceDirectoryPages() {
  AlignedBuffer page(kPageSize, 4096);
  for (const uint32_t p : in_place_pages_) {
    const uint32_t d = static_cast<uint32_t>(int64_t{p} - *destination_to_source_);
    ReadSource(p, bpp_, page.Get());
    RewriteDtreePage(page.Get());
    uint8_t* self = page.Get() + dt::kSelf;
    self[3] = 0;
    PutLe32(self + 4, d);
    TakeDestination(d, bpp_);
    WriteDestination(d, bpp_, page.Get());
    d_.UpdateProgress();
  }
}

// The fileset inode-map inode of each aggregate inode table gets a tree over
// the destination's map pages, each copy on tree pages of its own (as the
// format and the kernel keep them; fsck.jfs holds a shared page against the
// secondary copy).
void VolumeResize::WriteInodeMapInodes() {
  const uint32_t ss = d_.sector_size();
  const uint32_t sectors = static_cast<uint32_t>((kInodeSize + ss - 1) / ss);
  const uint64_t tables[2] = {kAggregateInodeTableOffset,
                              uint64_t{dg_.fixed_metadata_end} * dg_.block_size - kInodeExtentBytes};
  AlignedBuffer buffer(size_t{sectors} * ss, 4096), page(kPageSize, 4096);
  for (const uint64_t table : tables) {
    const uint64_t byte = table + uint64_t{kFilesetInodeMapInode} * kInodeSize;
    const uint64_t sector = byte / ss;
    uint8_t* record = buffer.At(byte - sector * ss);
    d_.ReadSectors(sector, sectors, buffer.Get());
    XtreeBuilder::Pages pages{[this] { return trees_->TakeNewPage(); },
                              [this, &page](uint32_t block, uint8_t* p) {
                                TakeDestination(block, bpp_);
                                std::memcpy(page.Get(), p, kPageSize);
                                WriteDestination(block, bpp_, page.Get());
                              }};
    BuildInodeMapTree(dl_.imap_pages, bpp_, static_cast<uint32_t>(table / sg_.block_size), record, std::move(pages));
    d_.WriteSectors(sector, sectors, buffer.Get());
  }
}

void VolumeResize::Write() {
  // What the destination keeps of the source: its boot area, label, id and
  // time, read before anything is written.
  AlignedBuffer boot(kBootAreaBytes, 4096), super(kPageSize, 4096);
  s_.ReadSectors(0, kBootAreaBytes / s_.sector_size(), boot.Get());
  s_.ReadSectors(kPrimarySuperblockOffset / s_.sector_size(), kPageSize / s_.sector_size(), super.Get());
  const uint32_t stamp = Le32(super.Get() + sb::kTimeSeconds);
  uint16_t label[kLabelAreaUnits];
  std::memcpy(label, s_.label(), sizeof(label));
  uint8_t volume_id[kVolumeIdBytes];
  std::memcpy(volume_id, s_.volume_id(), sizeof(volume_id));

  d_.StartProgress(announced_);
  // NOTE: a move over its own sectors is never stopped half-way: a stop
  // asked for now is the last one heeded, before anything is written.
  if (overlap_) {
    s_.PollCancel();
    d_.PollCancel();
    s_.DisableCancel();
    d_.DisableCancel();
  }
  if (source_shift_ != 0) ShiftSource();
  trees_->BeginWriting(new_page_area_, unmapped_, &d_used_,
                       [this](uint32_t b, uint32_t n, const uint8_t* p) { WriteDestination(b, n, p); });
  // Overlap-safe order: the displaced blocks go first, onto positions the
  // source does not use, which frees their sectors for the destination's
  // inode extents; directory pages that stay are rewritten where they are;
  // then the inodes, whose extents lie on what the source no longer needs
  // (source inode blocks not yet read are rescued, extents over source tree
  // pages wait until every tree is read).
  MoveData();
  RewriteInPlaceDirectoryPages();
  CopyInodes(true);
  uint8_t log_id[16];
  WriteFreshLog(d_, dg_, label, log_id);
  WriteAggregateInodeTables(d_, dg_, stamp);
  WriteInodeMapInodes();
  {
    InodeMapShape shape{&plan_.extent_by_inode, static_cast<uint32_t>(dl_.imap_pages.size()), used_inodes_,
                        dg_.ag_size, bpe_};
    AlignedBuffer image(size_t{shape.pages} * kPageSize, 4096);
    BuildInodeMapImage(shape, image.Get());
    for (uint32_t k = 0; k < shape.pages; ++k) WriteDestination(dl_.imap_pages[k], bpp_, image.At(size_t{k} * kPageSize));
    d_.UpdateProgress();
  }
  {
    const uint32_t pages = BlockMapPages(dg_.blocks);
    AlignedBuffer image(size_t{pages} * kPageSize, 4096);
    std::memset(image.Get(), 0, size_t{pages} * kPageSize);
    BuildBlockMapImage(dg_, d_used_, image.Get());
    d_.WriteSectors(kBlockMapOffset / d_.sector_size(), static_cast<uint32_t>(uint64_t{pages} * kPageSize / d_.sector_size()),
                    image.Get());
    d_.UpdateProgress();
  }
  if (!(overlap_ && s_.start() == d_.start())) d_.WriteSectors(0, kBootAreaBytes / d_.sector_size(), boot.Get());
  WriteBothSuperblocks(d_, dg_, stamp, label, volume_id, log_id);
  d_.UpdateProgress();
  d_.CheckCopiedSectorCount();
}

}  // namespace

void ResizeVolume(JFSProcessor& source, JFSProcessor& destination) { VolumeResize(source, destination).Run(); }

PlannedBlockPlaces PlanBlockPlaces(JFSProcessor& source, JFSProcessor& destination) {
  return VolumeResize(source, destination).PlanOnly();
}

}  // namespace jfs
}  // namespace resizer
