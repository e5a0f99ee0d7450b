// The HFS+ copy onto other storage: the special files placed, every fork kept or given new blocks, the trees, bitmap, journal and headers written once each, with every write announced first.
#include "fs/hfsplus/volume/hfsplus_copy.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_allocation_file.h"
#include "fs/hfsplus/volume/hfsplus_attributes_file.h"
#include "fs/hfsplus/volume/hfsplus_block_numbering.h"
#include "fs/hfsplus/volume/hfsplus_catalog_file.h"
#include "fs/hfsplus/volume/hfsplus_extents_overflow_file.h"
#include "fs/hfsplus/volume/hfsplus_journal_format.h"
#include "fs/hfsplus/volume/hfsplus_journal_movers.h"
#include "fs/hfsplus/volume/hfsplus_manipulator.h"
#include "fs/hfsplus/volume/hfsplus_set_parameters.h"
#include "fs/hfsplus/volume/hfsplus_volume_bitmap_converter.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

// The copy, in order (source and destination share no sector, so both
// numberings are one and a block keeps its number wherever it may):
//  1. The manipulator over two volumes: the source read through its journal,
//     the destination written and counted.
//  2. The movers over the destination header (a copy of the source's): the
//     allocation file, the extents-overflow file, the catalog, the
//     attributes file, the startup file, and the journal pair when the source is journaled; every special
//     file's overflow extents loaded.
//  3. The bitmaps: the source's used blocks (nothing filtered out); the
//     destination's reserved start blocks and its last blocks (the alternate
//     header) marked.
//  4. The special files' source blocks released: they are copied to new
//     places, so their blocks may take other data.
//  5. On the source's own sectors at its own start (a resize in place),
//     each special file whose blocks lie inside the new volume's usable area
//     keeps them: the allocation file its first blocks up to its new size
//     (grown in place by blocks found free when the volume grows), the
//     journal when its one extent is no larger than the new journal, the
//     trees and the startup file whole. Then every other special file placed
//     on the destination, in the table's order (allocation file at its new
//     size, journal info block and journal in one extent each when the
//     destination keeps a journal, extents overflow in at most 8 extents of
//     whole nodes, catalog, attributes, startup). No room: ResizeImpossible,
//     nothing written.
//  6. The trees switched to their destination places: nodes not yet
//     written are read from the source; a tree that grows takes blocks on
//     the destination (GrowBTreeFile).
//  7. The bad-block file's records carried over (blocks inside the new
//     volume). On the source's own sectors at its start, when every special
//     file kept its place and no block is used past the new usable area,
//     every block the source uses for forks is kept as it is
//     (EveryForkStays). Else every fork of the catalog's file records, then
//     of the attributes file's fork and extents records, placed: kept where its
//     blocks lie inside the new volume (the kept-blocks bitmap), else given
//     new blocks whole, its copy deferred; the journal files take the new
//     journal's place, or become empty when the destination has none. The
//     journal's fork gets the new size (UpdateForkSize).
//  8. The special files' new extents into the header's fork records and,
//     past 8, into overflow records; the extents file's own last (inserting
//     records may have grown it). The trees flushed into their held nodes.
//  9. What is written of the special files, decided before the first
//     write (so every run of the writes is the same): a tree that kept its
//     place, only the sectors of its changed nodes whose bytes differ and
//     the blocks it grew by; an allocation file that kept its place, only
//     its sectors whose bits change; of the journal's header and info block
//     and of the two header areas on the source's own sectors, only the
//     sectors whose bytes change (and the header's own). Everything else is
//     written whole. The header's fields but its date. The progress total:
//     the kept and moved fork blocks and those special-file sectors.
// 10. The writes (PlannedCopy::Write, which may run more than once): kept
//     blocks onto their own numbers (CopyMarkedBlocks), the moved forks,
//     each tree node once (held or read from the source), the allocation
//     file, the startup file, the journal header (start = end = header size)
//     and info block, the leading area and the alternate header. Written
//     sectors must equal the announced total.
namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x701000A6;
constexpr uint32_t kMoveBufferBytes = 1u << 20;
constexpr uint32_t kAttrInconsistent = 0x800;
constexpr uint32_t kUnlimitedExtents = 0xFFFFFFFF;

[[noreturn]] void TooSmall(unsigned site) { throw ResizeImpossible(site, kSiteFile); }

// The node size a tree file's header node names (its first 512 bytes).
uint32_t NodeSizeOf(HFSPlusRawVolumeManipulator& m, const ExtentsDescriptorArray& source) {
  uint8_t head[512];
  m.ReadForkBytes(source, 0, sizeof head, head);
  const uint32_t n = BTreeHeaderView(head + 14).node_size();
  if (n < 512 || n > 32768 || (n & (n - 1)) != 0)
    ThrowInternalError(1, kSiteFile, "Internal error: BTree node descriptor is corrupted");
  return n;
}

// A fork record's first 8 extents, in source numbering.
ExtentsDescriptorArray FirstExtentsOf(const uint8_t* fork) {
  ExtentsDescriptorArray list;
  list.AddExtents(ForkRecordView(fork).extents(), kExtentsPerRecord);
  list.SetVolumeIndex(kSourceVolume);
  return list;
}

// Appends `more` after `to`'s extents in the file's order, the last extent
// growing where the new blocks follow it.
void AppendInFileOrder(ExtentsDescriptorArray& to, const ExtentsDescriptorArray& more) {
  for (uint32_t i = 0; i < more.GetCount(); ++i) {
    const ExtentDescriptor e = more.GetExtent(i);
    const uint32_t n = to.GetCount();
    const ExtentDescriptor last = n != 0 ? to.GetExtent(n - 1) : ExtentDescriptor{};
    if (n != 0 && uint64_t{last.start_block} + last.block_count == e.start_block) {
      to.SetExtent(n - 1, last.start_block, last.block_count + e.block_count);
    } else {
      to.AddExtent(e.start_block, e.block_count);
    }
  }
}

// Whether `to` holds `from`'s blocks first, in the same order (what follows
// in `to` being added blocks).
bool StartsWith(const ExtentsDescriptorArray& to, const ExtentsDescriptorArray& from) {
  if (to.GetCount() < from.GetCount()) return false;
  for (uint32_t i = 0; i < from.GetCount(); ++i) {
    const ExtentDescriptor a = from.GetExtent(i), b = to.GetExtent(i);
    const bool last = i + 1 == from.GetCount();
    if (a.start_block != b.start_block || (last ? b.block_count < a.block_count : b.block_count != a.block_count))
      return false;
  }
  return true;
}

// One flag per sector of a fork (true: the copy writes it), 64 to a word,
// so the runs and the count skip the sectors left alone a word at a time.
class SectorFlags {
 public:
  SectorFlags() = default;
  SectorFlags(uint64_t count, bool value) { Assign(count, value); }
  void Assign(uint64_t count, bool value) {
    count_ = count;
    words_.assign((count + 63) / 64, value ? ~uint64_t{0} : 0);
    if (value && count % 64 != 0) words_.back() = (uint64_t{1} << (count % 64)) - 1;
  }
  uint64_t size() const { return count_; }
  bool Test(uint64_t i) const { return (words_[i / 64] >> (i % 64) & 1) != 0; }
  void Set(uint64_t i, bool value) {
    const uint64_t bit = uint64_t{1} << (i % 64);
    words_[i / 64] = value ? words_[i / 64] | bit : words_[i / 64] & ~bit;
  }
  // Clears [0, to).
  void ClearBefore(uint64_t to) {
    for (uint64_t i = 0; i < to;) {
      if (i % 64 == 0 && to - i >= 64) {
        words_[i / 64] = 0;
        i += 64;
      } else {
        Set(i++, false);
      }
    }
  }
  uint64_t Count() const {
    uint64_t n = 0;
    for (uint64_t w : words_) n += static_cast<uint64_t>(__builtin_popcountll(w));
    return n;
  }
  // The first entry from `from` on that is `value`, or size().
  uint64_t Next(uint64_t from, bool value) const {
    while (from < count_) {
      const uint64_t w = (value ? words_[from / 64] : ~words_[from / 64]) >> (from % 64);
      if (w != 0) return std::min<uint64_t>(count_, from + static_cast<uint64_t>(__builtin_ctzll(w)));
      from = (from / 64 + 1) * 64;
    }
    return count_;
  }

 private:
  uint64_t count_ = 0;
  std::vector<uint64_t> words_;
};

// Runs of set entries [b, e) of at most `most` entries each, in order.
template <typename F>
void ForEachRun(const SectorFlags& set, uint64_t most, F&& f) {
  for (uint64_t b = set.Next(0, true); b < set.size(); b = set.Next(b, true)) {
    const uint64_t e = std::min(set.Next(b, false), b + most);
    f(b, e);
    b = e;
  }
}

void ThrowIfMissing(const SpecialFile& f, unsigned site) {
  if (f.GetExtents().GetBlockCount() != ForkRecordView(f.GetForkRecord()).total_blocks())
    ThrowInternalError(site, kSiteFile, "Internal error: Special file of the volume is corrupted");
}

}  // namespace

class Copier {
 public:
  Copier(const CopyVolumes& volumes, const uint8_t* source_header, const Bitmap& used, const ResizePlan& plan);
  void Plan();
  CopyReport Write();

 private:
  void BuildMovers();
  void ReleaseSpecialFiles();
  void RelocateSpecialFile(SpecialFile& f, uint32_t count, uint32_t unit, uint32_t max_extents);
  bool KeepInPlace(SpecialFile& f, uint32_t count);
  bool InPlace(const SpecialFile& f) const;
  void PlaceSpecialFiles();
  void SwitchTree(SpecialFileWithBTree& f);
  bool EveryForkStays() const;
  // The blocks of a volume's last 1024 bytes (its alternate header).
  uint32_t TailBlocks() const { return (1024 + block_size_ - 1) / block_size_; }
  void StoreExtents();
  void OverlayHeldNodes(SpecialFileWithBTree& f, uint64_t at, uint32_t n, uint8_t* buffer) const;
  SectorFlags TreeSectorsToWrite(SpecialFileWithBTree& f);
  void FillAllocationBytes(uint64_t at, uint32_t n, uint8_t* buffer) const;
  void PlanAllocationWrite();
  SectorFlags ChangedSectors(const ExtentsDescriptorArray& kept, const std::vector<uint8_t>& bytes);
  void PrepareJournal();
  void PrepareHeader();
  uint64_t ProgressTotal() const;
  void CopyMarkedBlocks();
  void WriteTree(SpecialFileWithBTree& f, const SectorFlags& sectors);
  void WriteAllocationFile();
  void WriteFlaggedSectors(const ExtentsDescriptorArray& to, const SectorFlags& sectors, const uint8_t* bytes);
  void WriteJournal();
  void WriteHeaders();

  const CopyVolumes& volumes_;
  const Bitmap& used_;
  const ResizePlan& plan_;
  uint8_t header_[kVolumeHeaderSize];
  uint32_t block_size_;
  BlockNumbering numbering_;
  std::unique_ptr<HFSPlusRawVolumeManipulator> m_;
  std::unique_ptr<VolumeBitmapConverter> bitmaps_;
  std::unique_ptr<AllocationFile> allocation_;
  std::unique_ptr<ExtentsOverflowFile> extents_;
  std::unique_ptr<CatalogFile> catalog_;
  std::unique_ptr<AttributesFile> attributes_;
  std::unique_ptr<StartupFile> startup_;
  JournalFileIds journal_ids_;
  uint8_t info_fork_[kForkRecordSize] = {}, journal_fork_[kForkRecordSize] = {};
  std::unique_ptr<JournalSpecialFile> journal_;
  SpecialFileConvertor::ForkMoves moves_;
  // The special files that kept their blocks (step 5).
  std::vector<const SpecialFile*> in_place_;
  // Step 9, one flag per sector of each fork from its start: the sectors
  // of the trees (extents, catalog, attributes) and of the allocation file
  // to write; the journal's header and info block as they will be written,
  // and which of their sectors are; the header areas' sectors.
  SectorFlags tree_writes_[3];
  SectorFlags allocation_writes_;
  std::vector<uint8_t> journal_header_, journal_info_;
  SectorFlags journal_header_writes_, journal_info_writes_;
  HeaderSectors header_writes_;
  bool planned_ = false;
  uint64_t announced_sectors_ = 0;
  uint32_t moved_blocks_ = 0;
  uint32_t kept_blocks_ = 0;
};

namespace {

VolumePlacement PlacementOf(uint32_t sector_size, uint32_t blocks) {
  VolumePlacement p;
  p.sector_size = sector_size;
  p.block_count = blocks;
  return p;
}

}  // namespace

Copier::Copier(const CopyVolumes& volumes, const uint8_t* source_header, const Bitmap& used, const ResizePlan& plan)
    : volumes_(volumes), used_(used), plan_(plan), block_size_(volumes.sector_size * volumes.sectors_per_block),
      numbering_(PlacementOf(volumes.sector_size, volumes.source_blocks),
                 PlacementOf(volumes.sector_size, plan.total_blocks), volumes.sectors_per_block) {
  std::memcpy(header_, source_header, kVolumeHeaderSize);
  if (plan.sectors_per_block != volumes.sectors_per_block || plan.total_blocks == 0 ||
      plan.fs_sectors != uint64_t{plan.total_blocks} * plan.sectors_per_block)
    ThrowInternalError(2, kSiteFile, "Internal error: HFS+ parameters are incorrectly calculated");
}

// Steps 1 and 2.
void Copier::BuildMovers() {
  ManipulatedVolume source;
  source.read = volumes_.read_source;
  source.sector_size = volumes_.sector_size;
  source.sectors_per_block = volumes_.sectors_per_block;
  source.total_blocks = volumes_.source_blocks;
  source.volume_sectors = volumes_.source_sectors;
  ManipulatedVolume destination;
  destination.read = volumes_.read_destination;
  destination.write = volumes_.write_destination;
  destination.sector_size = volumes_.sector_size;
  destination.sectors_per_block = volumes_.sectors_per_block;
  destination.total_blocks = plan_.total_blocks;
  destination.volume_sectors = plan_.fs_sectors;
  destination.copy_from_source = volumes_.copy_from_source;
  m_.reset(new HFSPlusRawVolumeManipulator(std::move(source), std::move(destination), numbering_));
  bitmaps_.reset(new VolumeBitmapConverter(m_->numbering(), nullptr));

  const VolumeHeaderView h(header_);
  allocation_.reset(new AllocationFile(*m_, header_ + vh::kAllocationFile));
  const uint32_t extents_node_size = NodeSizeOf(*m_, FirstExtentsOf(header_ + vh::kExtentsFile));
  extents_.reset(new ExtentsOverflowFile(*m_, header_ + vh::kExtentsFile, extents_node_size, nullptr, bitmaps_.get()));
  extents_->LoadSpecialFileExtents(*allocation_);
  ThrowIfMissing(*allocation_, 4);
  const uint32_t catalog_node_size = NodeSizeOf(*m_, FirstExtentsOf(header_ + vh::kCatalogFile));
  catalog_.reset(
      new CatalogFile(*m_, nullptr, *extents_, header_ + vh::kCatalogFile, catalog_node_size, bitmaps_.get()));
  const bool has_attributes = ForkRecordView(h.fork(vh::kAttributesFile)).total_blocks() != 0;
  const uint32_t attributes_node_size =
      has_attributes ? NodeSizeOf(*m_, FirstExtentsOf(header_ + vh::kAttributesFile)) : 0;
  attributes_.reset(new AttributesFile(*m_, nullptr, *extents_, header_ + vh::kAttributesFile, attributes_node_size,
                                       bitmaps_.get()));
  startup_.reset(new StartupFile(*m_, *allocation_, header_ + vh::kStartupFile));
  extents_->LoadSpecialFileExtents(*startup_);
  ThrowIfMissing(*startup_, 5);

  // The journal files are the root folder's ".journal_info_block" and ".journal".
  if (h.journal_info_block() != 0) {
    uint32_t info_id = 0, journal_id = 0;
    if (!catalog_->FindFile(kRootFolderId, ".journal_info_block", info_id, info_fork_) ||
        !catalog_->FindFile(kRootFolderId, ".journal", journal_id, journal_fork_) || info_id == journal_id)
      ThrowInternalError(6, kSiteFile, "Internal error: Journal info block is corrupted");
    journal_.reset(new JournalSpecialFile(info_id, info_fork_, journal_id, journal_fork_, *m_, *allocation_,
                                          journal_ids_));
    extents_->LoadSpecialFileExtents(journal_->info_block());
    extents_->LoadSpecialFileExtents(journal_->journal_file());
    if (!plan_.journaled()) journal_->SetDropped();
    catalog_->SetJournal(journal_.get());
  }
}

// Steps 3 and 4.
void Copier::ReleaseSpecialFiles() {
  bitmaps_->LoadSourceBitmap(used_);
  const uint32_t reserved = numbering_.GetHeaderBlockCount();
  const uint32_t tail = TailBlocks();
  if (plan_.total_blocks <= reserved + tail) TooSmall(7);
  bitmaps_->MarkDestination(0, reserved, true);
  bitmaps_->MarkDestination(plan_.total_blocks - tail, tail, true);
  std::vector<SpecialFile*> files = {allocation_.get(), extents_.get(), catalog_.get(), attributes_.get(),
                                     startup_.get()};
  if (journal_ != nullptr) {
    files.push_back(&journal_->info_block());
    files.push_back(&journal_->journal_file());
  }
  for (SpecialFile* f : files) {
    const ExtentsDescriptorArray& list = f->GetExtents();
    for (uint32_t i = 0; i < list.GetCount(); ++i) {
      const ExtentDescriptor e = list.GetExtent(i);
      if (e.block_count == 0) continue;
      if (uint64_t{e.start_block} + e.block_count > volumes_.source_blocks)
        ThrowInternalError(8, kSiteFile, "Internal error: Extent is corrupted");
      bitmaps_->MarkSource(e.start_block, e.block_count, false);
    }
  }
}

void Copier::RelocateSpecialFile(SpecialFile& f, uint32_t count, uint32_t unit, uint32_t max_extents) {
  ExtentsDescriptorArray& to = f.GetSecondExtents();
  to.Clear();
  to.SetVolumeIndex(kDestinationVolume);
  if (count == 0) return;
  if (!bitmaps_->AllocateForSpecialFile(count, unit, max_extents, to)) TooSmall(9);
  f.SetDataMoved();
}

// The file's first `count` blocks stay where they are when the copy lies on
// its source's sectors at the source's start and they lie inside the new
// volume's usable area: they become its destination extents, marked used.
bool Copier::KeepInPlace(SpecialFile& f, uint32_t count) {
  if (!volumes_.kept_blocks_in_place || count == 0) return false;
  const ExtentsDescriptorArray& from = f.GetExtents();
  ExtentsDescriptorArray kept;
  kept.SetVolumeIndex(kDestinationVolume);
  uint32_t left = count;
  for (uint32_t i = 0; i < from.GetCount() && left != 0; ++i) {
    ExtentDescriptor e = from.GetExtent(i);
    e.block_count = std::min(e.block_count, left);
    if (e.block_count == 0) continue;
    if (!bitmaps_->IsExtentInUsableArea(e)) return false;
    kept.AddExtent(e.start_block, e.block_count);
    left -= e.block_count;
  }
  if (left != 0) return false;
  bitmaps_->MarkDestinationList(kept, true);
  f.GetSecondExtents() = kept;
  f.SetDataMoved();
  in_place_.push_back(&f);
  return true;
}

bool Copier::InPlace(const SpecialFile& f) const {
  return std::find(in_place_.begin(), in_place_.end(), &f) != in_place_.end();
}

// Step 5. NOTE: every file that keeps its blocks is marked first, so no
// file placed anew is given them.
void Copier::PlaceSpecialFiles() {
  const bool journaled = journal_ != nullptr && plan_.journaled();
  const uint32_t allocation_now = allocation_->GetExtents().GetBlockCount();
  const bool allocation_kept = KeepInPlace(*allocation_, std::min(allocation_now, plan_.allocation_blocks));
  bool info_kept = false, journal_kept = false;
  if (journaled) {
    const ExtentsDescriptorArray& info = journal_->info_block().GetExtents();
    const ExtentsDescriptorArray& journal = journal_->journal_file().GetExtents();
    info_kept = info.GetCount() == 1 && info.GetBlockCount() == 1 && KeepInPlace(journal_->info_block(), 1);
    journal_kept = journal.GetCount() == 1 && journal.GetBlockCount() <= plan_.journal_blocks &&
                   KeepInPlace(journal_->journal_file(), journal.GetBlockCount());
  }
  std::vector<bool> tree_kept;
  for (SpecialFileWithBTree* f : {static_cast<SpecialFileWithBTree*>(extents_.get()),
                                  static_cast<SpecialFileWithBTree*>(catalog_.get()),
                                  static_cast<SpecialFileWithBTree*>(attributes_.get())})
    tree_kept.push_back(KeepInPlace(*f, f->GetExtents().GetBlockCount()));
  const bool startup_kept = KeepInPlace(*startup_, startup_->GetExtents().GetBlockCount());

  if (!allocation_kept) {
    RelocateSpecialFile(*allocation_, plan_.allocation_blocks, 1, kUnlimitedExtents);
  } else if (plan_.allocation_blocks > allocation_now) {
    // A grown volume's bitmap grows in place: its further blocks follow.
    ExtentsDescriptorArray more;
    more.SetVolumeIndex(kDestinationVolume);
    if (!bitmaps_->AllocateForSpecialFile(plan_.allocation_blocks - allocation_now, 1, kUnlimitedExtents, more))
      TooSmall(14);
    AppendInFileOrder(allocation_->GetSecondExtents(), more);
  }
  if (journaled) {
    if (!info_kept) RelocateSpecialFile(journal_->info_block(), 1, 1, 1);
    if (!journal_kept) RelocateSpecialFile(journal_->journal_file(), plan_.journal_blocks, 1, 1);
    journal_->info_block().GetThirdExtents() = journal_->info_block().GetSecondExtents();
    journal_->journal_file().GetThirdExtents() = journal_->journal_file().GetSecondExtents();
  }
  auto tree = [this](SpecialFileWithBTree& f, bool kept, uint32_t max_extents) {
    if (!kept) RelocateSpecialFile(f, f.GetExtents().GetBlockCount(), f.GetNodeBlockCount(), max_extents);
  };
  tree(*extents_, tree_kept[0], kExtentsPerRecord);
  tree(*catalog_, tree_kept[1], kUnlimitedExtents);
  tree(*attributes_, tree_kept[2], kUnlimitedExtents);
  if (!startup_kept)
    RelocateSpecialFile(*startup_, startup_->GetExtents().GetBlockCount(), 1, kUnlimitedExtents);
}

// Step 6.
void Copier::SwitchTree(SpecialFileWithBTree& f) {
  const uint32_t nodes = f.tree().GetNodeCount();
  f.node_io().ReadUnwrittenFrom([&f]() -> ExtentsDescriptorArray& { return f.GetExtents(); }, nodes);
  f.SetGrowth([this](SpecialFileWithBTree& tree, uint32_t blocks) { GrowBTreeFile(tree, *bitmaps_, blocks); });
  f.SetDeferredMoves(&moves_);
}

// Step 7: on the source's own sectors at its start, with every special file
// kept where it was and no block used past the new volume's usable area (but
// the source's alternate header blocks), every fork keeps every block: the
// forks' placement would only mark each block kept and change no record.
bool Copier::EveryForkStays() const {
  if (!volumes_.kept_blocks_in_place || volumes_.source_blocks <= TailBlocks()) return false;
  for (const SpecialFile* f : std::initializer_list<const SpecialFile*>{allocation_.get(), extents_.get(), catalog_.get(),
                                                                       attributes_.get(), startup_.get()})
    if (f->GetExtents().GetBlockCount() != 0 && !InPlace(*f)) return false;
  if (journal_ != nullptr &&
      (!plan_.journaled() || !InPlace(journal_->info_block()) || !InPlace(journal_->journal_file())))
    return false;
  const BlockArea u = bitmaps_->GetUsableArea();
  return !u.IsEmpty() && !bitmaps_->IsAnySourceUsed(u.last + 1, volumes_.source_blocks - TailBlocks());
}

// Step 8.
void Copier::StoreExtents() {
  const uint32_t clump = VolumeHeaderView(header_).data_clump_size();
  for (SpecialFile* f :
       std::initializer_list<SpecialFile*>{allocation_.get(), catalog_.get(), attributes_.get(), startup_.get()}) {
    f->GetThirdExtents() = f->GetCurrentExtents();
    f->GetThirdExtents().SetVolumeIndex(kDestinationVolume);
    if (f->GetThirdExtents().GetCount() == 0) {
      // An empty fork (no startup file) stays empty.
      std::memset(f->GetForkRecord(), 0, kForkRecordSize);
      continue;
    }
    extents_->StoreSpecialFileExtents(*f, clump);
  }
  catalog_->tree().FlushNodes();
  if (attributes_->IsOpen()) attributes_->tree().FlushNodes();
  // Storing records may grow the extents file: its own extents go last.
  extents_->tree().FlushNodes();
  extents_->GetThirdExtents() = extents_->GetCurrentExtents();
  extents_->StoreSpecialFileExtents(*extents_, clump);
}

// The bytes [at, at + n) of a tree's fork as the copy writes them: `buffer`
// holds the source's bytes there (zeros past the source's nodes), over which
// every held node that overlaps the range is laid, the first perhaps begun
// before it.
void Copier::OverlayHeldNodes(SpecialFileWithBTree& f, uint64_t at, uint32_t n, uint8_t* buffer) const {
  const uint32_t node_size = f.GetNodeSize();
  const auto& held = f.node_io().pending();
  for (auto it = held.lower_bound(static_cast<uint32_t>(at / node_size));
       it != held.end() && uint64_t{it->first} * node_size < at + n; ++it) {
    const uint64_t from = std::max<uint64_t>(uint64_t{it->first} * node_size, at);
    const uint64_t end = std::min<uint64_t>(uint64_t{it->first + 1} * node_size, at + n);
    std::memcpy(buffer + (from - at), it->second.data() + (from - uint64_t{it->first} * node_size), end - from);
  }
}

// Step 9: a tree's fork sectors the copy writes (destination fork order).
// A tree that kept its place writes only the sectors of its held nodes
// whose bytes differ from what its blocks hold now, and the blocks it grew
// by; any other tree is written whole.
SectorFlags Copier::TreeSectorsToWrite(SpecialFileWithBTree& f) {
  const uint32_t s = volumes_.sector_size;
  const ExtentsDescriptorArray& to = f.GetCurrentExtents();
  SectorFlags writes(uint64_t{to.GetBlockCount()} * volumes_.sectors_per_block, true);
  if (!InPlace(f) || !StartsWith(to, f.GetExtents())) return writes;
  const uint32_t node_size = f.GetNodeSize();
  const uint64_t kept = uint64_t{std::min(f.GetExtents().GetBlockCount(), to.GetBlockCount())} * block_size_;
  writes.ClearBefore(kept / s);
  std::vector<uint8_t> old, now;
  for (const auto& node : f.node_io().pending()) {
    // The whole sectors the node touches inside the kept blocks.
    const uint64_t at = uint64_t{node.first} * node_size / s * s;
    const uint64_t end = std::min(kept, (uint64_t{node.first + 1} * node_size + s - 1) / s * s);
    if (at >= end) continue;
    const uint32_t n = static_cast<uint32_t>(end - at);
    old.resize(n);
    m_->ReadForkBytes(f.GetExtents(), at, n, old.data());
    now = old;
    OverlayHeldNodes(f, at, n, now.data());
    for (uint32_t k = 0; k < n / s; ++k)
      if (std::memcmp(old.data() + uint64_t{k} * s, now.data() + uint64_t{k} * s, s) != 0) writes.Set(at / s + k, true);
  }
  return writes;
}

// The destination bitmap's bytes [at, at + n) of the allocation file, most
// significant bit first, zero past the last block.
void Copier::FillAllocationBytes(uint64_t at, uint32_t n, uint8_t* buffer) const {
  std::memset(buffer, 0, n);
  const uint64_t end = std::min<uint64_t>((at + n) * 8, plan_.total_blocks);
  if (at * 8 < end) bitmaps_->FillAllocationBits(static_cast<uint32_t>(at * 8), static_cast<uint32_t>(end), buffer);
}

// Step 9: an allocation file that kept its place writes only the sectors
// whose bits differ from what its blocks hold now, and those it grew by.
void Copier::PlanAllocationWrite() {
  const uint32_t s = volumes_.sector_size;
  const ExtentsDescriptorArray& to = allocation_->GetCurrentExtents();
  if (uint64_t{to.GetBlockCount()} * block_size_ * 8 < plan_.total_blocks)
    ThrowInternalError(12, kSiteFile, "Internal error: Special file of the volume is corrupted");
  allocation_writes_.Assign(uint64_t{to.GetBlockCount()} * volumes_.sectors_per_block, true);
  if (!InPlace(*allocation_) ||
      (!StartsWith(to, allocation_->GetExtents()) && !StartsWith(allocation_->GetExtents(), to)))
    return;
  const uint32_t kept = std::min(allocation_->GetExtents().GetBlockCount(), to.GetBlockCount());
  const uint32_t most = std::max<uint32_t>(1, std::min(kept, kMoveBufferBytes / block_size_));
  std::vector<uint8_t> now(uint64_t{most} * block_size_), then(now.size());
  for (uint32_t b = 0; b < kept; b += most) {
    const uint32_t blocks = std::min(most, kept - b);
    const uint64_t at = uint64_t{b} * block_size_;
    const uint32_t n = blocks * block_size_;
    m_->ReadForkBytes(allocation_->GetExtents(), at, n, now.data());
    FillAllocationBytes(at, n, then.data());
    for (uint32_t k = 0; k < n / s; ++k)
      allocation_writes_.Set(at / s + k, std::memcmp(now.data() + uint64_t{k} * s, then.data() + uint64_t{k} * s, s) != 0);
  }
}

// The sectors of a one-block file (the journal's header or info block)
// whose planned `bytes` differ from what its kept block holds now; every
// sector when it does not keep its place.
SectorFlags Copier::ChangedSectors(const ExtentsDescriptorArray& kept, const std::vector<uint8_t>& bytes) {
  const uint32_t s = volumes_.sector_size;
  SectorFlags writes(volumes_.sectors_per_block, true);
  if (kept.GetCount() == 0) return writes;
  std::vector<uint8_t> old(block_size_);
  m_->ReadForkBytes(kept, 0, block_size_, old.data());
  for (uint32_t k = 0; k < volumes_.sectors_per_block; ++k)
    writes.Set(k, std::memcmp(old.data() + uint64_t{k} * s, bytes.data() + uint64_t{k} * s, s) != 0);
  return writes;
}

// Step 9: the empty journal at its new place, the header's start and end at
// its own size and the info block naming the journal's offset and size;
// where they kept their place, only their sectors whose bytes change are
// written.
void Copier::PrepareJournal() {
  if (journal_ == nullptr || !plan_.journaled()) return;
  const ExtentsDescriptorArray& journal = journal_->journal_file().GetThirdExtents();
  const uint64_t size = uint64_t{journal.GetBlockCount()} * block_size_;
  const uint64_t offset = uint64_t{journal.GetExtent(0).start_block} * block_size_;
  // The source's block list size when its header is sound, else the smallest.
  std::vector<uint8_t> old(block_size_, 0);
  uint32_t blhdr = kMinBlockListSize;
  const ExtentsDescriptorArray& source = journal_->journal_file().GetExtents();
  if (source.GetBlockCount() != 0) {
    m_->ReadForkBytes(source, 0, block_size_, old.data());
    const JournalHeaderView h(old.data());
    if (h.magic() == kJournalMagic && h.endian() == kJournalEndian && h.blhdr_size() >= kMinBlockListSize &&
        h.blhdr_size() <= kMaxBlockListSize && h.blhdr_size() % volumes_.sector_size == 0)
      blhdr = h.blhdr_size();
  }
  journal_header_.assign(block_size_, 0);
  MutableJournalHeaderView h(journal_header_.data());
  h.set_magic(kJournalMagic);
  h.set_endian(kJournalEndian);
  h.set_jhdr_size(volumes_.sector_size);
  h.set_start(volumes_.sector_size);
  h.set_end(volumes_.sector_size);
  h.set_size(size);
  h.set_blhdr_size(blhdr);
  h.UpdateChecksum();
  const ExtentsDescriptorArray none;
  journal_header_writes_ = ChangedSectors(InPlace(journal_->journal_file()) ? source : none, journal_header_);

  // An info block that keeps its place keeps its other bytes (a sound
  // source's: its check passed); a new one is filled as our format fills it.
  const bool info_in_place = InPlace(journal_->info_block());
  if (info_in_place) {
    m_->ReadForkBytes(journal_->info_block().GetExtents(), 0, block_size_, old.data());
    journal_info_ = old;
  } else {
    journal_info_.assign(block_size_, kJournalInfoFill);
    std::fill(journal_info_.begin(), journal_info_.begin() + kJournalInfoBlockSize, 0);
  }
  MutableJournalInfoBlockView i(journal_info_.data());
  i.set_flags(kJournalInFileSystem);
  i.set_offset(offset);
  i.set_size(size);
  journal_info_writes_ = ChangedSectors(info_in_place ? journal_->info_block().GetExtents() : none, journal_info_);
}

// Step 9: every field of the header but its modification date, and which
// sectors of the two header areas are written: on the source's own sectors
// at its start, those holding the header and those whose bytes change;
// elsewhere all.
void Copier::PrepareHeader() {
  MutableVolumeHeaderView h(header_);
  uint32_t attributes = h.attributes();
  attributes |= kAttrUnmounted;
  attributes &= ~kAttrInconsistent;
  if (!plan_.journaled() || journal_ == nullptr) {
    // NOTE: a journaled source copied below 8.5 MiB has no journal left: a
    // header that still said so would send the next mounter to a journal
    // that is not there.
    attributes &= ~kAttrJournaled;
    h.set32(vh::kJournalInfoBlock, 0);
  } else {
    h.set32(vh::kJournalInfoBlock, journal_->info_block().GetThirdExtents().GetExtent(0).start_block);
  }
  h.set32(vh::kAttributes, attributes);
  if (volumes_.new_identifier != nullptr) {
    h.set32(vh::kFinderInfo + 4 * 7, Common::Le32(volumes_.new_identifier));
    h.set32(vh::kFinderInfo + 4 * 6, Common::Le32(volumes_.new_identifier + 4));
  }
  h.set32(vh::kTotalBlocks, plan_.total_blocks);
  uint32_t next = plan_.total_blocks;
  const uint32_t used = bitmaps_->CountUsedOrKept(plan_.total_blocks, next);
  h.set32(vh::kFreeBlocks, plan_.total_blocks - used);
  h.set32(vh::kNextAllocation, next < plan_.total_blocks ? next : 0);
  if (volumes_.kept_blocks_in_place) {
    header_writes_ = PlanVolumeHeaderWrites(*m_, header_);
  } else {
    header_writes_.leading.assign(uint64_t{numbering_.GetHeaderBlockCount()} * volumes_.sectors_per_block, true);
    header_writes_.alternate.assign((kVolumeHeaderOffset + volumes_.sector_size - 1) / volumes_.sector_size, true);
  }
}

uint64_t Copier::ProgressTotal() const {
  uint64_t blocks = (volumes_.kept_blocks_in_place ? 0 : uint64_t{kept_blocks_}) + moved_blocks_;
  if (startup_->IsDataMoved() && !InPlace(*startup_)) blocks += startup_->GetCurrentExtents().GetBlockCount();
  uint64_t sectors = blocks * volumes_.sectors_per_block;
  for (const SectorFlags& tree : tree_writes_) sectors += tree.Count();
  sectors += allocation_writes_.Count();
  sectors += journal_header_writes_.Count() + journal_info_writes_.Count();
  return sectors + header_writes_.Count();
}

// Step 10: the kept blocks, in runs of at most one work buffer.
void Copier::CopyMarkedBlocks() {
  const uint32_t most = std::max<uint32_t>(1, kMoveBufferBytes / block_size_);
  const uint32_t limit = std::min(volumes_.source_blocks, plan_.total_blocks);
  if (volumes_.kept_blocks_in_place) return;
  if (volumes_.kept_blocks_downward) {
    for (uint32_t e = limit; e > 0;) {
      if (!bitmaps_->IsKept(e - 1)) {
        --e;
        continue;
      }
      uint32_t b = e;
      while (b > 0 && bitmaps_->IsKept(b - 1) && e - b < most) --b;
      m_->CopyArea(BlockAreaPair(BlockArea(b, e - 1), BlockArea(b, e - 1)));
      e = b;
    }
    return;
  }
  for (uint32_t b = 0; b < limit;) {
    if (!bitmaps_->IsKept(b)) {
      ++b;
      continue;
    }
    uint32_t e = b;
    while (e < limit && bitmaps_->IsKept(e) && e - b < most) ++e;
    m_->CopyArea(BlockAreaPair(BlockArea(b, e - 1), BlockArea(b, e - 1)));
    b = e;
  }
}

// Each node once, in the runs of `sectors`: held in memory when the copy
// changed it, else the source's bytes, zeros past the source's nodes.
void Copier::WriteTree(SpecialFileWithBTree& f, const SectorFlags& sectors) {
  const uint32_t s = volumes_.sector_size;
  const ExtentsDescriptorArray& to = f.GetCurrentExtents();
  const uint64_t source_bytes = uint64_t{f.GetExtents().GetBlockCount()} * block_size_;
  const uint32_t chunk = std::max({kMoveBufferBytes, block_size_, f.GetNodeSize()});
  // Sector-aligned, so whole sectors are read and written in place; held
  // only while a run is written.
  AlignedBuffer buffer;
  ForEachRun(sectors, chunk / s, [&](uint64_t b, uint64_t e) {
    const uint64_t at = uint64_t{b} * s;
    const uint32_t n = static_cast<uint32_t>((e - b) * s);
    if (buffer.Size() < n) buffer.Reset(n, s);
    uint32_t from_source = 0;
    if (at < source_bytes) {
      from_source = static_cast<uint32_t>(std::min<uint64_t>(n, source_bytes - at));
      m_->ReadForkBytes(f.GetExtents(), at, from_source, buffer.Get());
    }
    std::memset(buffer.Get() + from_source, 0, n - from_source);
    OverlayHeldNodes(f, at, n, buffer.Get());
    m_->WriteForkBytes(to, at, n, buffer.Get());
  });
}

// The destination bitmap, most significant bit first, as the allocation
// file holds it: the sectors PlanAllocationWrite chose.
void Copier::WriteAllocationFile() {
  const uint32_t s = volumes_.sector_size;
  const ExtentsDescriptorArray& to = allocation_->GetCurrentExtents();
  const uint32_t chunk = std::max(kMoveBufferBytes, block_size_);
  AlignedBuffer buffer;
  ForEachRun(allocation_writes_, chunk / s, [&](uint64_t b, uint64_t e) {
    const uint64_t at = uint64_t{b} * s;
    const uint32_t n = static_cast<uint32_t>((e - b) * s);
    if (buffer.Size() < n) buffer.Reset(n, s);
    FillAllocationBytes(at, n, buffer.Get());
    m_->WriteForkBytes(to, at, n, buffer.Get());
  });
}

// The flagged sectors of `bytes` onto the fork `to`, from its start.
void Copier::WriteFlaggedSectors(const ExtentsDescriptorArray& to, const SectorFlags& sectors,
                                 const uint8_t* bytes) {
  const uint32_t s = volumes_.sector_size;
  ForEachRun(sectors, sectors.size(), [&](uint64_t b, uint64_t e) {
    m_->WriteForkBytes(to, b * s, static_cast<uint32_t>((e - b) * s), bytes + b * s);
  });
}

// The journal's header and info block PrepareJournal made.
void Copier::WriteJournal() {
  if (journal_ == nullptr || !plan_.journaled()) return;
  WriteFlaggedSectors(journal_->journal_file().GetThirdExtents(), journal_header_writes_, journal_header_.data());
  WriteFlaggedSectors(journal_->info_block().GetThirdExtents(), journal_info_writes_, journal_info_.data());
}

void Copier::WriteHeaders() {
  MutableVolumeHeaderView(header_).set32(vh::kModifyDate, HfsTimeFromUnix(static_cast<uint64_t>(std::time(nullptr))));
  WriteVolumeHeaders(*m_, header_, &header_writes_);
}

// Steps 1 to 9.
void Copier::Plan() {
  BuildMovers();
  ReleaseSpecialFiles();
  PlaceSpecialFiles();
  SwitchTree(*extents_);
  SwitchTree(*catalog_);
  if (attributes_->IsOpen()) SwitchTree(*attributes_);
  // A journal that kept its place keeps its size.
  if (journal_ != nullptr && plan_.journaled() && !InPlace(journal_->journal_file()))
    journal_->UpdateForkSize(plan_.journal_blocks);
  try {
    extents_->RebuildBadBlockRecords();
    if (EveryForkStays()) {
      // Every block the source uses for a fork keeps its number: past its
      // special files, its header blocks and its alternate header's, the
      // blocks it uses are its forks' (its full check claimed each once).
      bitmaps_->KeepSourceBlocks(0, std::min(volumes_.source_blocks - TailBlocks(), plan_.total_blocks));
    } else {
      catalog_->ConvertForkRecords();
      attributes_->ConvertForkRecords();
    }
    StoreExtents();
  } catch (const Common::Error& e) {
    // No room found while placing: nothing has been written yet.
    Common::Utf16String units;
    e.GetText(units);
    const std::string low = "Internal error: Destination volume is too low";
    if (e.GetCode() == kInternalError && units == Common::Utf16String(low.begin(), low.end())) TooSmall(13);
    throw;
  }
  kept_blocks_ += bitmaps_->CountKept(std::min(volumes_.source_blocks, plan_.total_blocks));
  for (const auto& move : moves_) moved_blocks_ += move.first.GetBlockCount();
  tree_writes_[0] = TreeSectorsToWrite(*extents_);
  tree_writes_[1] = TreeSectorsToWrite(*catalog_);
  if (attributes_->IsOpen()) tree_writes_[2] = TreeSectorsToWrite(*attributes_);
  PlanAllocationWrite();
  PrepareJournal();
  PrepareHeader();
  announced_sectors_ = ProgressTotal();
  planned_ = true;
}

// Step 10. NOTE: nothing here changes what the plan holds (the held nodes
// stay held), so every run makes the same reads and writes.
CopyReport Copier::Write() {
  if (!planned_) ThrowInternalError(15, kSiteFile, "Internal error: HFS+ parameters are incorrectly calculated");
  CopyReport report;
  report.announced_sectors = announced_sectors_;
  const uint64_t written_before = m_->GetProgress();
  volumes_.start_progress(report.announced_sectors);
  CopyMarkedBlocks();
  for (const auto& move : moves_) m_->MoveForkData(move.first, move.second);
  WriteTree(*catalog_, tree_writes_[1]);
  WriteTree(*extents_, tree_writes_[0]);
  if (attributes_->IsOpen()) WriteTree(*attributes_, tree_writes_[2]);
  WriteAllocationFile();
  if (startup_->IsDataMoved() && !InPlace(*startup_))
    m_->MoveForkData(startup_->GetExtents(), startup_->GetCurrentExtents());
  WriteJournal();
  WriteHeaders();
  report.written_sectors = m_->GetProgress() - written_before;
  report.kept_blocks = kept_blocks_;
  report.moved_blocks = moved_blocks_;
  report.extents_blocks = extents_->GetCurrentExtents().GetBlockCount();
  report.free_blocks = VolumeHeaderView(header_).free_blocks();
  report.journal_info_block = VolumeHeaderView(header_).journal_info_block();
  return report;
}

PlannedCopy::PlannedCopy(const CopyVolumes& volumes, const uint8_t* source_header, const Bitmap& used,
                         const ResizePlan& plan)
    : copier_(new Copier(volumes, source_header, used, plan)) {
  copier_->Plan();
}

PlannedCopy::~PlannedCopy() = default;

CopyReport PlannedCopy::Write() { return copier_->Write(); }

void GrowBTreeFile(SpecialFileWithBTree& f, VolumeBitmapConverter& bitmaps, uint32_t blocks) {
  const uint32_t unit = f.GetNodeBlockCount();
  blocks = (blocks + unit - 1) / unit * unit;
  ExtentsDescriptorArray& now = f.GetCurrentExtents();
  if (now.GetVolumeIndex() != kDestinationVolume)
    ThrowInternalError(10, kSiteFile, "Internal error: Cannot move file on a new location");
  const uint32_t max_extents = f.GetFileID() == kExtentsFileId ? kExtentsPerRecord : kUnlimitedExtents;
  ExtentsDescriptorArray more;
  more.SetVolumeIndex(kDestinationVolume);
  if (bitmaps.AllocateForSpecialFile(blocks, unit, kUnlimitedExtents, more)) {
    // The new blocks follow the present ones in the file's order.
    ExtentsDescriptorArray ordered = now;
    AppendInFileOrder(ordered, more);
    if (ordered.GetCount() <= max_extents) {
      now = ordered;
      now.SetVolumeIndex(kDestinationVolume);
      return;
    }
    bitmaps.MarkDestinationList(more, false);
  }
  // NOTE: the whole grown tree is placed anew while its present blocks stay
  // marked, so the new place never covers them; nothing of the tree is on
  // the destination yet (every node is written once at the end), so only
  // the list changes, and the present blocks are freed after.
  ExtentsDescriptorArray whole;
  whole.SetVolumeIndex(kDestinationVolume);
  if (!bitmaps.AllocateForSpecialFile(now.GetBlockCount() + blocks, unit, max_extents, whole))
    ThrowInternalError(11, kSiteFile, "Internal error: Destination volume is too low");
  bitmaps.MarkDestinationList(now, false);
  now = whole;
  now.SetVolumeIndex(kDestinationVolume);
}

CopyReport CopyVolume(const CopyVolumes& volumes, const uint8_t* source_header, const Bitmap& used,
                      const ResizePlan& plan) {
  return PlannedCopy(volumes, source_header, used, plan).Write();
}

}  // namespace hfsplus
}  // namespace resizer
