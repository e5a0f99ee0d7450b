// The HFS+ processor: header read and validation, tree opening, the volume name, the allocation bitmap and the partition information.
#include "fs/hfsplus/volume/hfsplus_processor.h"

#include "engine/bitmap.h"
#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/partition_information.h"

#include <algorithm>
#include <cstring>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x70100020;

// The byte order of one byte reversed: on disk block 0 is bit 7, in a Bitmap bit 0.
uint8_t Reverse(uint8_t b) {
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}
}  // namespace

HFSPlusProcessor::HFSPlusProcessor() = default;
HFSPlusProcessor::~HFSPlusProcessor() = default;

void HFSPlusProcessor::ReadSuperblock() {
  using namespace hfsplus;
  if (sector_size_ < kVolumeHeaderSize) throw InvalidFileSystem(1, kSiteFile);
  // The sector holding byte 1024, whatever the sector size.
  const uint64_t sector = kVolumeHeaderOffset / sector_size_;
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
  OpenJournalForReading();
  if (trees_open_) return;
  if (geometry_.total_blocks == 0) ThrowInternalError(3, kSiteFile, "Internal error: volume is not open");
  reader().OpenTree(hfsplus::kExtentsFileId);
  reader().OpenTree(hfsplus::kCatalogFileId);
  trees_open_ = true;
}

void HFSPlusProcessor::ReadControlStructures(uint32_t, const PartitionInformation*) {
  OpenTrees();
  ReadVolumeName();
  Bitmap used;
  GetBitmap(used);
  uint32_t last = used.End();
  while (last > 0 && !used.Test(last - 1)) --last;
  minimal_size_ = uint64_t{last} * sectors_per_block_;
  FillArea();
}

void HFSPlusProcessor::ReadVolumeName() {
  using namespace hfsplus;
  std::memset(label_, 0, sizeof label_);
  OpenTrees();
  const BTreeFileInfo& catalog = reader().tree(kCatalogFileId);
  if (catalog.tree_depth == 0) return;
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
  OpenTrees();
  const uint32_t blocks = geometry_.total_blocks;
  const uint8_t* fork = VolumeHeaderView(header_).special_fork(kAllocationFileId);
  const uint64_t bytes = (uint64_t{blocks} + 7) / 8;
  if (ForkRecordView(fork).logical_size() < bytes ||
      uint64_t{ForkRecordView(fork).total_blocks()} * geometry_.block_size < bytes)
    ThrowInternalError(4, kSiteFile, "Internal error: Extent is corrupted");
  bitmap.Reset(blocks);
  uint8_t* data = bitmap.Data();
  constexpr uint32_t kPiece = 1 << 20;
  for (uint64_t at = 0; at < bytes; at += kPiece) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, bytes - at));
    reader().ReadForkBytes(fork, kAllocationFileId, kDataFork, at, n, data + at);
    CheckCancel();
  }
  for (uint64_t i = 0; i < bytes; ++i) data[i] = Reverse(data[i]);
  // Bits past the last block stay clear.
  if ((blocks & 7) != 0) data[bytes - 1] = static_cast<uint8_t>(data[bytes - 1] & ((1u << (blocks & 7)) - 1));
}

void HFSPlusProcessor::FillArea() {
  const hfsplus::VolumeHeaderView h(header_);
  area_.volume_attributes = h.attributes();
  area_.journal_info_block = geometry_.journal_info_block;
  area_.startup_total_blocks = hfsplus::ForkRecordView(h.fork(hfsplus::vh::kStartupFile)).total_blocks();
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

void HFSPlusProcessor::Resize(FSProcessor&) { throw ResizeImpossible(5, kSiteFile); }

// ---- journal hooks ----

hfsplus::HFSPlusJournal& HFSPlusProcessor::GetJournal() {
  if (geometry_.total_blocks == 0) ThrowInternalError(7, kSiteFile, "Internal error: volume is not open");
  if (journal_ == nullptr) {
    hfsplus::JournalVolume volume;
    volume.read = [this](uint64_t sector, uint32_t count, void* buffer) { ReadSectors(sector, count, buffer); };
    volume.write = [this](uint64_t sector, uint32_t count, const void* buffer) { WriteSectors(sector, count, buffer); };
    volume.sector_size = sector_size_;
    volume.sectors_per_block = geometry_.sectors_per_block;
    volume.total_blocks = geometry_.total_blocks;
    volume.attributes = hfsplus::VolumeHeaderView(header_).attributes();
    volume.journal_info_block = geometry_.journal_info_block;
    journal_.reset(new hfsplus::HFSPlusJournal(std::move(volume)));
  }
  return *journal_;
}

void HFSPlusProcessor::ReadMetadata(uint64_t sector, uint32_t count, void* buffer) {
  if (journal_ != nullptr && journal_->HasReplayItems())
    journal_->ReadThrough(sector, count, buffer);
  else
    ReadSectors(sector, count, buffer);
}

void HFSPlusProcessor::OpenJournalForReading() {
  if (journal_read_ || geometry_.journal_info_block == 0) return;
  journal_read_ = true;
  const bool loaded = GetJournal().BuildReplayMap();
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
  reader_.reset();
  trees_open_ = false;
  FillArea();
}

void HFSPlusProcessor::ReplayJournal(const VolumeParameters*) {
  if (geometry_.journal_info_block == 0) return;
  const bool replayed = GetJournal().Replay();
  if (replayed) ReadSuperblock();
}

}  // namespace resizer
