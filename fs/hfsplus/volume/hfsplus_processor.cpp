// The HFS+ processor: header read and validation, tree opening, the volume name, the allocation bitmap and the partition information.
#include "fs/hfsplus/volume/hfsplus_processor.h"

#include "engine/bitmap.h"
#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/partition_information.h"
#include "fs/hfsplus/volume/hfsplus_check.h"
#include "fs/hfsplus/volume/hfsplus_swap_excluder.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {
// Reads an HFS+ volume from its header up to a checked picture of its blocks, files and minimal
// size. ReadSuperblock has to run first, since geometry_ feeds the rest; it also drops the reader
// and the journal built from earlier geometry. Both are made again on first use, and OpenTrees
// loads the journal before the trees so that metadata is seen with pending transactions applied.
// CheckVolume then fills used_ and swap_blocks_, which GetBitmap serves while control_read_ is
// set; the quick path reads into a bitmap of its own.
constexpr unsigned kSiteFile = 0x70100020;

}  // namespace

HFSPlusProcessor::HFSPlusProcessor() = default;
HFSPlusProcessor::~HFSPlusProcessor() = default;

void HFSPlusProcessor::ReadSuperblock() {
  using namespace hfsplus;
  if (sector_size_ < kVolumeHeaderSize) throw InvalidFileSystem(1, kSiteFile);
  // The sector holding byte 1024, whatever the sector size.
  const uint64_t sector = kVolumeHeaderOffset / sector_size_;
  // With 512-byte sectors the header starts sector 2 at offset 0; with 4096-byte ones it lies in
  // sector 0 at offset 1024.
  const uint32_t within = static_cast<uint32_t>(kVolumeHeaderOffset % sector_size_);
  if (fs_size_ <= sector) throw InvalidFileSystem(2, kSiteFile);
  {
    AlignedBuffer buffer(sector_size_, sector_size_);
    ReadSectors(sector, 1, buffer.Get());
    std::memcpy(header_, buffer.Get() + within, kVolumeHeaderSize);
  }
  geometry_ = ValidateVolumeHeader(header_, sector_size_, partition_size_, Rules());
  const VolumeHeaderView h(header_);
  sectors_per_block_ = geometry_.sectors_per_block;
  block_count_ = geometry_.total_blocks;
  free_blocks_ = geometry_.free_blocks;
  fs_size_ = geometry_.fs_sectors;
  file_count_ = h.file_count();
  directory_count_ = h.folder_count() + 1;  // the root folder is not counted in the header
  std::memset(volume_id_, 0, sizeof volume_id_);
  // Storing word 7 first, and both words little-endian, reverses all eight bytes: words 6 and 7 of
  // 01020304 and 05060708 give 08 07 06 05 04 03 02 01.
  Common::PutLe32(volume_id_, h.finder_info(7));
  Common::PutLe32(volume_id_ + 4, h.finder_info(6));
  reader_.reset();
  trees_open_ = false;
  journal_.reset();
  journal_read_ = false;
  journal_blocks_ = 0;
  area_ = HfsPlusPartitionArea();
  FillArea();
}

hfsplus::BTreeReader& HFSPlusProcessor::reader() {
  if (reader_ == nullptr) {
    hfsplus::VolumeAccess access;
    // Tree reads go through ReadMetadata so that they see the journal's newer sectors.
    access.read = [this](uint64_t sector, uint32_t count, void* buffer) { ReadMetadata(sector, count, buffer); };
    access.sector_size = sector_size_;
    access.sectors_per_block = geometry_.sectors_per_block;
    access.total_blocks = geometry_.total_blocks;
    access.header_block = geometry_.header_block;
    reader_.reset(new hfsplus::BTreeReader(std::move(access), [this](uint32_t id) {
      return hfsplus::VolumeHeaderView(header_).special_fork(id);
    }));
  }
  return *reader_;
}

void HFSPlusProcessor::OpenTrees() {
  // This has to precede the flag test: a loaded journal reloads the header, which drops the reader
  // and clears trees_open_.
  OpenJournalForReading();
  if (trees_open_) return;
  if (geometry_.total_blocks == 0) ThrowInternalError(3, kSiteFile, "Internal error: volume is not open");
  // The extents tree comes first, because the catalog's fork may continue in it past its eight
  // extents.
  reader().OpenTree(hfsplus::kExtentsFileId);
  reader().OpenTree(hfsplus::kCatalogFileId);
  trees_open_ = true;
}

void HFSPlusProcessor::ReadControlStructures(uint32_t mode, const PartitionInformation* known) {
  using namespace hfsplus;
  if ((mode & 1) != 0) {
    // Quick read: the tree headers and the allocation file.
    OpenTrees();
    const VolumeHeaderView h(header_);
    if (ForkRecordView(h.fork(vh::kAttributesFile)).total_blocks() != 0) reader().OpenTree(kAttributesFileId);
    ReadVolumeName();
    Bitmap used;
    MetadataCheck(reader(), CheckedVolumeOf(), used_, nullptr).ReadAllocationFile(used, false);
    const uint32_t set = used.CountSet(0, used.End());
    free_blocks_ = geometry_.total_blocks - set;
    uint64_t special = 0;
    for (size_t f : {vh::kAllocationFile, vh::kExtentsFile, vh::kCatalogFile, vh::kAttributesFile, vh::kStartupFile})
      special += ForkRecordView(h.fork(f)).total_blocks();
    area_.journal_blocks = journal_blocks_;
    // The metadata files and the journal are themselves allocated, so they cannot outnumber the
    // set bits; the test also keeps the next subtraction from wrapping. With 5000 set, 700 special
    // and 2048 journal blocks, 2252 are left to user files.
    if (special + area_.journal_blocks > set) throw InvalidFileSystem(7, kSiteFile);
    area_.user_file_blocks = static_cast<uint32_t>(set - special - area_.journal_blocks);
    minimal_size_ = uint64_t{used.EstimateMinimalSize()} * sectors_per_block_;
    FillArea();
    minimal_size_ = PlannedMinimalSectors(used);
    return;
  }
  if (known != nullptr) {
    // Taken over from a record of an earlier run: nothing is read.
    auto checked = [](uint64_t v) {
      if (static_cast<uint32_t>(v) == 0xFFFFFFFFu) throw InvalidFileSystem(8, kSiteFile);
      return static_cast<uint32_t>(v);
    };
    free_blocks_ = checked(known->free_blocks);
    file_count_ = checked(known->file_count);
    directory_count_ = checked(known->directory_count);
    file_bytes_ = known->file_bytes;
    const EntryCounts& e = known->hfsplus.entries;
    for (uint64_t v : {e.extra_hard_links, e.symbolic_links, e.char_devices, e.block_devices, e.fifos, e.sockets})
      checked(v);
    area_.entries = e;
    minimal_size_ = known->minimal_size;
    return;
  }
  try {
    CheckVolume();
  } catch (const Canceled&) {
    // A cancel must leave as it is, and it is caught first so that the handler below cannot turn
    // it into a verdict of damage.
    throw;
  } catch (const Common::Error& e) {
    // The check's own texts name the damage; a verdict needs its class.
    if (e.GetCode() != kInternalError) throw;
    Common::Utf16String units;
    e.GetText(units);
    std::string text;
    for (unsigned short u : units) text += static_cast<char>(u);  // an internal text is 8-bit
    ThrowAt<CorruptNode>(9, kSiteFile, text);
  }
}

// The functions in the result hold this, so it must not outlive the processor.
hfsplus::CheckedVolume HFSPlusProcessor::CheckedVolumeOf() {
  hfsplus::CheckedVolume v;
  v.header = header_;
  v.geometry = geometry_;
  v.case_sensitive = IsCaseSensitive();
  v.hot_files = ChecksHotFiles();
  // Metadata as the journal leaves it, when the volume has one.
  v.read = [this](uint64_t sector, uint32_t count, void* buffer) { ReadMetadata(sector, count, buffer); };
  v.poll = [this] { CheckCancel(); };
  if (geometry_.journal_info_block != 0) v.journal_info = GetJournal().GetJournalInfoBlock();
  return v;
}

void HFSPlusProcessor::CheckVolume() {
  using namespace hfsplus;
  // Cleared at the start and set on the last line: if the check throws halfway, GetBitmap does not
  // serve a half-filled used_.
  control_read_ = false;
  findings_.Clear();
  OpenTrees();
  std::unique_ptr<SwapFileExcluder> excluder;
  if (exclude_swap_) {
    ReadVolumeName();
    uint16_t n = 0;
    while (n < kLabelAreaUnits && label_[n] != 0) ++n;
    excluder.reset(new SwapFileExcluder(label_, n));
  }
  MetadataCheck check(reader(), CheckedVolumeOf(), used_, excluder.get());
  check.CheckVolume();
  const CheckTotals& t = check.totals();
  file_count_ = t.files;
  directory_count_ = t.folders + 1;
  file_bytes_ = 0;
  area_.entries = t.entries;
  area_.user_file_blocks = t.user_file_blocks;
  std::memcpy(label_, t.root_name, sizeof label_);
  // The header's free count stays the volume's figure; one that the
  // allocation file does not bear out is a finding (a peer checker rejects it).
  const uint32_t free = geometry_.total_blocks - used_.CountSet(0, used_.End());
  // With 10000 blocks and 6000 marked, 4000 are free; a header that says 3990 yields a finding,
  // not an exception, and the check goes on.
  if (free != free_blocks_)
    findings_.Add(kCorruptBlockBitmapCode, "volume header",
                  "free block count " + std::to_string(free_blocks_) + " but the allocation file leaves " +
                      std::to_string(free) + " blocks free");
  minimal_size_ = uint64_t{used_.EstimateMinimalSize()} * sectors_per_block_;
  minimal_size_ = PlannedMinimalSectors(used_);
  // Reset even without an excluder, so that swap blocks of an earlier check do not linger.
  swap_blocks_.Reset(used_.End());
  if (excluder != nullptr)
    for (uint32_t i = 0; i < excluder->GetExtents().GetCount(); ++i) {
      // MarkRange excludes its end: start 50 with 10 blocks marks 50 to 59.
      const ExtentDescriptor e = excluder->GetExtents().GetExtent(i);
      if (e.start_block != 0 && e.block_count != 0) swap_blocks_.MarkRange(e.start_block, e.start_block + e.block_count, true);
    }
  FillArea();
  control_read_ = true;
}

bool HFSPlusProcessor::SetExcludeSwapFiles(bool exclude) {
  // The flag itself changes no bitmap: swap blocks are found only by a CheckVolume run with it
  // set, so it has to be set before that.
  exclude_swap_ = exclude;
  return exclude;
}

void HFSPlusProcessor::ReadVolumeName() {
  using namespace hfsplus;
  // Cleared first, so that each early return leaves an empty name and not an old one.
  std::memset(label_, 0, sizeof label_);
  OpenTrees();
  const BTreeFileInfo& catalog = reader().tree(kCatalogFileId);
  if (catalog.tree_depth == 0) return;
  // The first key of the root node is the smallest in the tree at any depth, and in the catalog
  // that is the root folder's: its parent id is kRootParentId and its name is the volume's. So no
  // descent to a leaf is needed.
  const NodeBlock& root = reader().GetNode(kCatalogFileId, catalog.root_node, catalog.tree_depth);
  if (root.GetRecordCount() == 0) return;
  // The node passed ValidateNode: the key lies in its record and the name in its key.
  const CatalogFileKey key(root.GetRecord(0), catalog.key_compare_type);
  if (key.parent_id() != kRootParentId) return;
  const uint16_t n = std::min<uint16_t>(key.name_length(), kMaxNameUnits);
  for (uint16_t i = 0; i < n; ++i) label_[i] = Common::Be16(key.name() + 2 * i);
}

void HFSPlusProcessor::GetBitmap(Bitmap& bitmap) {
  using namespace hfsplus;
  if (control_read_) {
    // A copy: the processor keeps the whole bitmap for a later resize, and
    // only the copy handed out leaves the swap files out.
    bitmap.Assign(used_);
    if (exclude_swap_)
      for (uint32_t b = swap_blocks_.FindNextSet(0, swap_blocks_.End()); b != kBitNotFound;) {
        // A run at the end of the bitmap has no clear bit after it, hence the min. For swap blocks
        // 50 to 59, bits 50 up to but not including 60 are cleared and the search goes on at 60.
        const uint32_t end = std::min(swap_blocks_.FindNthClear(b, 0), swap_blocks_.End());
        bitmap.MarkRange(b, end, false);
        b = swap_blocks_.FindNextSet(end, swap_blocks_.End());
      }
    return;
  }
  // Without a finished check the allocation file is read afresh, and swap files stay marked as
  // used.
  OpenTrees();
  MetadataCheck(reader(), CheckedVolumeOf(), used_, nullptr).ReadAllocationFile(bitmap, false);
}

void HFSPlusProcessor::FillArea() {
  const hfsplus::VolumeHeaderView h(header_);
  area_.volume_attributes = h.attributes();
  area_.journal_info_block = geometry_.journal_info_block;
  area_.startup_total_blocks = hfsplus::ForkRecordView(h.fork(hfsplus::vh::kStartupFile)).total_blocks();
  // The tree figures can be had only once the trees are open, so callers run this again after
  // opening them; until then those fields keep their values.
  if (reader_ != nullptr && reader_->IsOpen(hfsplus::kExtentsFileId)) {
    area_.extents_node_size = reader_->tree(hfsplus::kExtentsFileId).node_size;
    area_.extents_total_nodes = reader_->tree(hfsplus::kExtentsFileId).total_nodes;
  }
  if (reader_ != nullptr && reader_->IsOpen(hfsplus::kCatalogFileId)) {
    area_.catalog_node_size = reader_->tree(hfsplus::kCatalogFileId).node_size;
    area_.catalog_total_nodes = reader_->tree(hfsplus::kCatalogFileId).total_nodes;
  }
}

void HFSPlusProcessor::GetPartitionInformation(PartitionInformation& record) {
  FSProcessor::GetPartitionInformation(record);
  record.hfsplus = area_;
}

void HFSPlusProcessor::SetPartitionInformation(const PartitionInformation& record) {
  FSProcessor::SetPartitionInformation(record);
  area_ = record.hfsplus;
}

bool HFSPlusProcessor::SetFileTraversal(FileTraversalCallback* callback, uint64_t, bool deferred) {
  if (callback != nullptr) ThrowInternalError(6, kSiteFile, "Internal error: file listing not supported");
  return deferred;
}


// ---- journal hooks ----

hfsplus::HFSPlusJournal& HFSPlusProcessor::GetJournal() {
  if (geometry_.total_blocks == 0) ThrowInternalError(7, kSiteFile, "Internal error: volume is not open");
  if (journal_ == nullptr) {
    hfsplus::JournalVolume volume;
    // The journal works on the plain sectors. ReadMetadata here would send its reads back into
    // ReadThrough.
    volume.read = [this](uint64_t sector, uint32_t count, void* buffer) { ReadSectors(sector, count, buffer); };
    volume.write = [this](uint64_t sector, uint32_t count, const void* buffer) { WriteSectors(sector, count, buffer); };
    volume.sector_size = sector_size_;
    volume.sectors_per_block = geometry_.sectors_per_block;
    volume.total_blocks = geometry_.total_blocks;
    volume.attributes = hfsplus::VolumeHeaderView(header_).attributes();
    volume.journal_info_block = geometry_.journal_info_block;
    volume.reads_concurrently = ReadsConcurrently();
    journal_.reset(new hfsplus::HFSPlusJournal(std::move(volume)));
  }
  return *journal_;
}

void HFSPlusProcessor::ReadMetadata(uint64_t sector, uint32_t count, void* buffer) {
  // Until BuildReplayMap has found something to replay, there is nothing to lay over the disk and
  // the plain read will do.
  if (journal_ != nullptr && journal_->HasReplayItems())
    journal_->ReadThrough(sector, count, buffer);
  else
    ReadSectors(sector, count, buffer);
}

void HFSPlusProcessor::OpenJournalForReading() {
  if (journal_read_ || geometry_.journal_info_block == 0) return;
  journal_read_ = true;
  const bool loaded = GetJournal().BuildReplayMap();
  // A journal of 8 MiB on 4096-byte blocks counts as 2048 blocks.
  journal_blocks_ = static_cast<uint32_t>(GetJournal().GetJournalSize() / geometry_.block_size);
  if (loaded) ReloadVolumeHeader();
}

// The header as the journal leaves it: read through the journal from the
// sector that holds byte 1024 (sector 0 on sectors above 1024 bytes), checked
// like the one on disk, and of the same volume (block size, total blocks and
// journal info block unchanged, still journaled).
void HFSPlusProcessor::ReloadVolumeHeader() {
  using namespace hfsplus;
  AlignedBuffer buffer(sector_size_, sector_size_);
  GetJournal().ReadThrough(kVolumeHeaderOffset / sector_size_, 1, buffer.Get());
  // A local copy, so that header_ and geometry_ change only after all tests have passed.
  uint8_t header[kVolumeHeaderSize];
  std::memcpy(header, buffer.Get() + kVolumeHeaderOffset % sector_size_, kVolumeHeaderSize);
  const HeaderGeometry g = ValidateVolumeHeader(header, sector_size_, partition_size_, Rules());
  if (g.block_size != geometry_.block_size || g.total_blocks != geometry_.total_blocks ||
      g.journal_info_block != geometry_.journal_info_block || (VolumeHeaderView(header).attributes() & kAttrJournaled) == 0)
    throw InvalidFileSystem(8, kSiteFile);
  std::memcpy(header_, header, kVolumeHeaderSize);
  geometry_ = g;
  const VolumeHeaderView h(header_);
  free_blocks_ = g.free_blocks;
  file_count_ = h.file_count();
  directory_count_ = h.folder_count() + 1;
  // The reader was built on the old header and goes; the journal object stays, since later
  // metadata reads still need its map.
  reader_.reset();
  trees_open_ = false;
  FillArea();
}

void HFSPlusProcessor::ReplayJournal(const VolumeParameters*) {
  if (geometry_.journal_info_block == 0) return;
  const bool replayed = GetJournal().Replay();
  // Replay has changed sectors on disk, perhaps the header among them, so the state is read anew
  // and the journal object is dropped with its map.
  if (replayed) ReadSuperblock();
}

}  // namespace resizer
