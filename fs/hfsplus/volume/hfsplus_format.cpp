// HFS+ format: the layout of a new volume and its writing (boot blocks and header, allocation file, extents and catalog trees, alternate header).
#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_node_block.h"
#include "fs/hfsplus/volume/hfsplus_format_layout.h"
#include "fs/hfsplus/volume/hfsplus_journal_format.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

namespace resizer {

namespace hfsplus {

namespace {

// Tree clump sizes in MiB by volume size (catalog, extents overflow).
constexpr uint16_t kCatalogClumpMiB[15] = {4, 6, 8, 11, 14, 19, 25, 34, 45, 60, 80, 107, 144, 192, 256};
constexpr uint16_t kExtentsClumpMiB[15] = {4, 4, 4, 5, 5, 6, 7, 8, 9, 11, 14, 16, 20, 25, 32};

bool IsPowerOfTwo(uint32_t x) { return x != 0 && (x & (x - 1)) == 0; }

uint32_t CeilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// "untitled" as host-order units.
constexpr uint16_t kUntitled[] = {'u', 'n', 't', 'i', 't', 'l', 'e', 'd'};

}  // namespace

uint32_t TreeClumpBytes(uint64_t volume_bytes, uint32_t node_size, uint32_t block_size, bool catalog) {
  const uint32_t unit = std::max(node_size, block_size);
  const uint64_t sectors = volume_bytes / 512;  // the rule counts 512-byte sectors
  uint64_t bytes;
  if (sectors > 0x1FFFFF) {
    uint32_t i = 0;
    for (uint64_t v = sectors >> 22; v != 0; v >>= 1) ++i;
    i = std::min<uint32_t>(i, 14);
    bytes = uint64_t{catalog ? kCatalogClumpMiB[i] : kExtentsClumpMiB[i]} << 20;
  } else {
    bytes = std::max<uint64_t>(sectors * 4, uint64_t{node_size} * 8);
  }
  // A new tree's node map is the header node's map record alone.
  bytes = std::min<uint64_t>(bytes, uint64_t{node_size - 256} * 8 * node_size);
  bytes = bytes / unit * unit;
  return static_cast<uint32_t>(bytes == 0 ? unit : bytes);
}

uint64_t JournalBytesFor(uint64_t volume_bytes) {
  return std::min<uint64_t>((volume_bytes / 0x1900000000ull + 1) * 0x800000, 0x20000000);
}

uint64_t FormatLayout::WrittenSectors() const {
  return uint64_t{lead_sectors} + uint64_t{allocation_blocks} * sectors_per_block +
         (journaled() ? sectors_per_block : 0) + extents_node_size / sector_size +
         2ull * catalog_node_size / sector_size + tail_sectors;
}

bool PlanFormat(uint32_t sector_size, uint64_t partition_sectors, uint32_t block_size, FormatLayout& out,
                const std::function<void(FormatLayout&)>& sizes) {
  FormatLayout l;
  if (!IsPowerOfTwo(sector_size) || sector_size < 512 || sector_size > kExtentsNodeSize) return false;
  if (!IsPowerOfTwo(block_size) || block_size < 512 || block_size > 65536 || block_size < sector_size) return false;
  l.sector_size = sector_size;
  l.block_size = block_size;
  l.sectors_per_block = block_size / sector_size;
  const uint64_t blocks = partition_sectors / l.sectors_per_block;
  if (blocks > 0xFFFFFFFFu || blocks == 0) return false;
  l.total_blocks = static_cast<uint32_t>(blocks);
  const uint64_t volume_bytes = blocks * block_size;
  l.header_block = 1024 / block_size;
  l.allocation_start = l.header_block + 1;
  l.allocation_blocks = CeilDiv(CeilDiv(blocks, 8), block_size);
  l.catalog_node_size = volume_bytes > 0x3FFFFFFF ? 8192 : 4096;
  l.extents_blocks = TreeClumpBytes(volume_bytes, l.extents_node_size, block_size, false) / block_size;
  l.catalog_blocks = TreeClumpBytes(volume_bytes, l.catalog_node_size, block_size, true) / block_size;
  if (volume_bytes >= kJournaledVolumeBytes)
    l.journal_blocks = static_cast<uint32_t>(JournalBytesFor(volume_bytes) / block_size);
  l.tail_blocks = (block_size + 1023) / block_size;
  if (sizes) sizes(l);
  l.extents_start = l.allocation_start + l.allocation_blocks;
  if (l.journal_blocks != 0) {
    l.journal_info_block = l.extents_start;
    l.extents_start = l.journal_info_block + 1 + l.journal_blocks;
  }
  l.catalog_start = l.extents_start + l.extents_blocks;
  const uint64_t used = uint64_t{l.catalog_start} + l.catalog_blocks + l.tail_blocks;
  if (used > blocks) return false;
  if (l.zone_last != 0 && (l.zone_last < l.catalog_start + l.catalog_blocks - 1 || l.zone_last >= blocks - l.tail_blocks))
    return false;
  l.free_blocks = static_cast<uint32_t>(blocks - used);
  l.lead_sectors = CeilDiv(kReservedStartBytes, sector_size);
  l.tail_sectors = CeilDiv(1024, sector_size);
  out = l;
  return true;
}

}  // namespace hfsplus

namespace {
constexpr unsigned kSiteFile = 0x70100030;
}  // namespace

void HFSPlusProcessor::CalculateParameters(const VolumeParameters* parameters, FSProcessor* source) {
  using namespace hfsplus;
  if (source != nullptr) {
    auto* hfs = dynamic_cast<HFSPlusProcessor*>(source);
    if (hfs == nullptr || source->GetFSType() != GetFSType()) throw ResizeImpossible(1, kSiteFile);
    PlanCopy(parameters, *hfs);
    return;
  }
  VolumeParameters defaults;
  const VolumeParameters& p = parameters != nullptr ? *parameters : defaults;
  if (sector_size_ == 0) throw FormatImpossible(2, kSiteFile);
  const uint64_t block_size =
      p.sectors_per_block != 0 ? uint64_t{p.sectors_per_block} * sector_size_ : std::max<uint32_t>(4096, sector_size_);
  if (block_size > 0xFFFFFFFFu ||
      !PlanFormat(sector_size_, partition_size_, static_cast<uint32_t>(block_size), plan_,
                  [this](FormatLayout& l) { CalculateSpecialFilesSizes(l); }))
    throw FormatImpossible(3, kSiteFile);
  // The root folder's name: the label (at most 255 units) or "untitled".
  format_name_units_ = 0;
  if (p.label_present) {
    while (format_name_units_ < kLabelAreaUnits && p.label[format_name_units_] != 0) ++format_name_units_;
    if (format_name_units_ > kMaxNameUnitsInFormat) throw FormatImpossible(4, kSiteFile);
    std::copy(p.label, p.label + format_name_units_, format_name_);
  }
  if (format_name_units_ == 0) {
    format_name_units_ = sizeof kUntitled / sizeof kUntitled[0];
    std::copy(std::begin(kUntitled), std::end(kUntitled), format_name_);
  }
  sectors_per_block_ = plan_.sectors_per_block;
  block_count_ = plan_.total_blocks;
  free_blocks_ = plan_.free_blocks;
  fs_size_ = plan_.fs_sectors();
  file_count_ = plan_.journaled() ? 2 : 0;
  directory_count_ = 1;
  std::memset(label_, 0, sizeof label_);
  std::copy(format_name_, format_name_ + format_name_units_, label_);
  planned_ = true;
}

namespace {

// The 512-byte header of a new volume.
void LayoutVolumeHeader(const hfsplus::FormatLayout& l, uint16_t signature, uint16_t version, uint32_t now,
                        uint8_t* out) {
  using namespace hfsplus;
  std::memset(out, 0, kVolumeHeaderSize);
  MutableVolumeHeaderView h(out);
  h.set16(vh::kSignature, signature);
  h.set16(vh::kVersion, version);
  h.set32(vh::kAttributes, kAttrUnmounted);
  h.set32(vh::kLastMountedVersion, kLastMountedFormat);
  h.set32(vh::kCreateDate, now);
  h.set32(vh::kModifyDate, now);
  h.set32(vh::kCheckedDate, now);
  h.set32(vh::kBlockSize, l.block_size);
  h.set32(vh::kTotalBlocks, l.total_blocks);
  h.set32(vh::kFreeBlocks, l.free_blocks);
  h.set32(vh::kNextAllocation, l.next_allocation());
  h.set32(vh::kResourceClumpSize, l.block_size * 16);
  h.set32(vh::kDataClumpSize, l.block_size * 16);
  h.set32(vh::kNextCatalogId, kFirstUserId);
  h.set64(vh::kEncodingsBitmap, 1);
  if (l.journaled()) {
    // The two journal files take catalog ids 16 and 17.
    h.set32(vh::kFileCount, 2);
    h.set32(vh::kAttributes, kAttrUnmounted | kAttrJournaled);
    h.set32(vh::kNextCatalogId, kFirstUserId + 2);
    h.set32(vh::kJournalInfoBlock, l.journal_info_block);
  }
  const struct {
    size_t at;
    uint32_t start, blocks;
  } forks[] = {{vh::kAllocationFile, l.allocation_start, l.allocation_blocks},
               {vh::kExtentsFile, l.extents_start, l.extents_blocks},
               {vh::kCatalogFile, l.catalog_start, l.catalog_blocks}};
  for (const auto& f : forks) {
    MutableForkRecordView fork = h.fork_mut(f.at);
    const uint64_t bytes = uint64_t{f.blocks} * l.block_size;
    fork.set_logical_size(bytes);
    fork.set_clump_size(static_cast<uint32_t>(bytes));
    fork.set_total_blocks(f.blocks);
    fork.set_extent(0, {f.start, f.blocks});
  }
}

// Node 0 of a new tree: header record, zero user record, node map.
void LayoutHeaderNode(uint8_t* node, uint32_t node_size, uint32_t total_nodes, uint32_t used_nodes, uint16_t depth,
                      uint32_t root, uint32_t leaf_records, uint16_t max_key_length, uint32_t clump, uint8_t compare,
                      uint32_t attributes) {
  using namespace hfsplus;
  std::memset(node, 0, node_size);
  node[8] = static_cast<uint8_t>(kHeaderNode);
  Common::PutBe16(node + 10, 3);
  uint8_t* r = node + kHeaderRecordOffset;
  Common::PutBe16(r + bth::kTreeDepth, depth);
  Common::PutBe32(r + bth::kRootNode, root);
  Common::PutBe32(r + bth::kLeafRecords, leaf_records);
  Common::PutBe32(r + bth::kFirstLeafNode, root);
  Common::PutBe32(r + bth::kLastLeafNode, root);
  Common::PutBe16(r + bth::kNodeSize, static_cast<uint16_t>(node_size));
  Common::PutBe16(r + bth::kMaxKeyLength, max_key_length);
  Common::PutBe32(r + bth::kTotalNodes, total_nodes);
  Common::PutBe32(r + bth::kFreeNodes, total_nodes - used_nodes);
  Common::PutBe32(r + bth::kClumpSize, clump);
  r[bth::kKeyCompareType] = compare;
  Common::PutBe32(r + bth::kAttributes, attributes);
  for (uint32_t n = 0; n < used_nodes; ++n) node[kMapRecordOffset + n / 8] |= static_cast<uint8_t>(0x80u >> (n % 8));
  const uint16_t offsets[] = {kHeaderRecordOffset, kUserRecordOffset, kMapRecordOffset,
                              static_cast<uint16_t>(node_size - 8)};
  for (uint32_t i = 0; i < 4; ++i) Common::PutBe16(node + node_size - 2 * (i + 1), offsets[i]);
}

constexpr uint32_t kJournalFileId = hfsplus::kFirstUserId, kJournalInfoFileId = hfsplus::kFirstUserId + 1;
constexpr uint16_t kJournalName[] = {'.', 'j', 'o', 'u', 'r', 'n', 'a', 'l'};
constexpr uint16_t kJournalInfoName[] = {'.', 'j', 'o', 'u', 'r', 'n', 'a', 'l', '_', 'i',
                                         'n', 'f', 'o', '_', 'b', 'l', 'o', 'c', 'k'};

// The 248-byte file record of a journal file: a locked, invisible system file
// whose data fork is one extent.
void LayoutJournalFileRecord(uint8_t* r, uint32_t id, uint32_t now, uint32_t start, uint32_t blocks,
                             uint32_t block_size) {
  std::memset(r, 0, 248);
  Common::PutBe16(r, 2);            // file record
  Common::PutBe16(r + 2, 2);        // its thread exists
  Common::PutBe32(r + 8, id);
  Common::PutBe32(r + 12, now + 1);  // create date
  Common::PutBe32(r + 16, now + 1);  // content-modify date
  r[41] = 1;                         // owner flags
  Common::PutBe16(r + 42, 0x8000);   // regular file
  Common::PutBe32(r + 48, 0x6A726E6C);  // file type "jrnl"
  Common::PutBe32(r + 52, 0x6866732B);  // creator "hfs+"
  Common::PutBe16(r + 56, 0x5000);      // invisible, name locked
  hfsplus::MutableForkRecordView fork(r + 88);
  fork.set_logical_size(uint64_t{blocks} * block_size);
  fork.set_total_blocks(blocks);
  fork.set_extent(0, {start, blocks});
}

// Node 1 of a new catalog: the root folder record and its thread, and on a
// journaled volume the two journal files and their threads, in key order.
void LayoutCatalogLeaf(uint8_t* node, uint32_t node_size, const uint16_t* name, uint16_t units, uint8_t compare,
                       uint16_t root_flags, uint32_t now, const hfsplus::FormatLayout& l) {
  using namespace hfsplus;
  NodeBlock block(node_size);
  block.SetBuffer(node);
  block.InitDescriptor(kLeafNode, 0, 0, 1);
  uint8_t record[kMaxKeyBytes + 600];
  // The root folder under parent 1, named after the volume.
  const CatalogFileKey folder_key = CatalogFileKey::FromUnits(kRootParentId, name, units, compare);
  uint8_t folder[88] = {};
  Common::PutBe16(folder, 1);  // folder record
  Common::PutBe16(folder + 2, root_flags);
  if (l.journaled()) Common::PutBe32(folder + 4, 2);  // valence: the two journal files
  Common::PutBe32(folder + 8, kRootFolderId);
  Common::PutBe32(folder + 12, now);
  Common::PutBe32(folder + 16, now);
  uint16_t size = CalcRecordSize(folder_key.size(), sizeof folder);
  BuildRecord(record, size, folder_key.bytes(), folder_key.size(), folder, sizeof folder);
  if (!block.AppendRecord(record, size)) ThrowInternalError(10, kSiteFile, "Internal error: Cannot add record into BTree");
  // Its thread under the folder's own id with an empty name.
  const CatalogFileKey thread_key = CatalogFileKey::FromUnits(kRootFolderId, nullptr, 0, compare);
  uint8_t thread[10 + 2 * kMaxNameUnits] = {};
  Common::PutBe16(thread, 3);  // folder thread record
  Common::PutBe32(thread + 4, kRootParentId);
  Common::PutBe16(thread + 8, units);
  for (uint16_t i = 0; i < units; ++i) Common::PutBe16(thread + 10 + 2 * i, name[i]);
  const uint32_t thread_size = 10u + 2u * units;
  size = CalcRecordSize(thread_key.size(), thread_size);
  BuildRecord(record, size, thread_key.bytes(), thread_key.size(), thread, thread_size);
  if (!block.AppendRecord(record, size)) ThrowInternalError(11, kSiteFile, "Internal error: Cannot add record into BTree");
  if (l.journaled()) {
    const struct {
      uint32_t id;
      const uint16_t* name;
      uint16_t units;
      uint32_t start, blocks;
    } files[] = {{kJournalFileId, kJournalName, sizeof kJournalName / 2, l.journal_info_block + 1, l.journal_blocks},
                 {kJournalInfoFileId, kJournalInfoName, sizeof kJournalInfoName / 2, l.journal_info_block, 1}};
    for (const auto& f : files) {
      const CatalogFileKey key = CatalogFileKey::FromUnits(kRootFolderId, f.name, f.units, compare);
      uint8_t file[248];
      LayoutJournalFileRecord(file, f.id, now, f.start, f.blocks, l.block_size);
      size = CalcRecordSize(key.size(), sizeof file);
      BuildRecord(record, size, key.bytes(), key.size(), file, sizeof file);
      if (!block.AppendRecord(record, size))
        ThrowInternalError(12, kSiteFile, "Internal error: Cannot add record into BTree");
    }
    for (const auto& f : files) {
      const CatalogFileKey key = CatalogFileKey::FromUnits(f.id, nullptr, 0, compare);
      uint8_t file_thread[10 + 2 * 19] = {};
      Common::PutBe16(file_thread, 4);  // file thread record
      Common::PutBe32(file_thread + 4, kRootFolderId);
      Common::PutBe16(file_thread + 8, f.units);
      for (uint16_t i = 0; i < f.units; ++i) Common::PutBe16(file_thread + 10 + 2 * i, f.name[i]);
      const uint32_t bytes = 10u + 2u * f.units;
      size = CalcRecordSize(key.size(), bytes);
      BuildRecord(record, size, key.bytes(), key.size(), file_thread, bytes);
      if (!block.AppendRecord(record, size))
        ThrowInternalError(13, kSiteFile, "Internal error: Cannot add record into BTree");
    }
  }
  // The caller writes the bytes; detaching would clear them.
  std::vector<uint8_t> keep(node, node + node_size);
  block.ReleaseBuffer();
  std::memcpy(node, keep.data(), node_size);
}

}  // namespace

void HFSPlusProcessor::Format() {
  if (!planned_) ThrowInternalError(20, kSiteFile, "Internal error: format parameters not calculated");
  WriteFormat(plan_);
}

void HFSPlusProcessor::WriteFormat(const hfsplus::FormatLayout& l) {
  using namespace hfsplus;
  const uint32_t ss = l.sector_size;
  const uint32_t now = HfsTimeFromUnix(static_cast<uint64_t>(std::time(nullptr)));
  const HeaderRules rules = Rules();
  uint8_t header[kVolumeHeaderSize];
  LayoutVolumeHeader(l, rules.signature, rules.version, now, header);

  StartProgress(l.WrittenSectors());

  // The journal info block: 180 bytes (flags "in this file system, needs
  // initialisation", offset and size of the journal), then 0xDB to the
  // block's end. The journal area itself is left to the first mounter.
  if (l.journaled()) {
    AlignedBuffer block(l.block_size, ss);
    std::memset(block.Get(), kJournalInfoFill, l.block_size);
    std::memset(block.Get(), 0, kJournalInfoBlockSize);
    MutableJournalInfoBlockView info(block.Get());
    info.set_flags(kJournalInFileSystem | kJournalNeedsInit);
    info.set_offset(uint64_t{l.journal_info_block + 1} * l.block_size);
    info.set_size(uint64_t{l.journal_blocks} * l.block_size);
    WriteSectors(uint64_t{l.journal_info_block} * l.sectors_per_block, l.sectors_per_block, block.Get());
    UpdateProgress();
  }

  // The allocation file: every block up to the catalog's end and the tail blocks in use.
  {
    const uint32_t used_end = l.catalog_start + l.catalog_blocks;
    const uint32_t piece_blocks = std::max<uint32_t>(1, (1u << 20) / l.block_size);
    AlignedBuffer piece(size_t{piece_blocks} * l.block_size, ss);
    const uint64_t bits_per_block = uint64_t{l.block_size} * 8;
    for (uint32_t b = 0; b < l.allocation_blocks; b += piece_blocks) {
      const uint32_t n = std::min(piece_blocks, l.allocation_blocks - b);
      uint8_t* bytes = piece.Get();
      std::memset(bytes, 0, size_t{n} * l.block_size);
      const uint64_t first = b * bits_per_block, end = first + n * bits_per_block;
      auto mark = [&](uint64_t from, uint64_t to) {
        for (uint64_t bit = std::max(from, first); bit < std::min(to, end); ++bit)
          bytes[(bit - first) / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
      };
      mark(0, used_end);
      mark(uint64_t{l.total_blocks} - l.tail_blocks, l.total_blocks);
      WriteSectors(uint64_t{l.allocation_start + b} * l.sectors_per_block, n * l.sectors_per_block, bytes);
      UpdateProgress();
      CheckCancel();
    }
  }

  // The extents overflow tree: its header node only.
  {
    AlignedBuffer node(l.extents_node_size, ss);
    const uint32_t bytes = l.extents_blocks * l.block_size;
    LayoutHeaderNode(node.Get(), l.extents_node_size, bytes / l.extents_node_size, 1, 0, 0, 0, kExtentsKeyLength,
                     bytes, 0, kBigKeysAttribute);
    WriteSectors(uint64_t{l.extents_start} * l.sectors_per_block, l.extents_node_size / ss, node.Get());
    UpdateProgress();
  }

  // The catalog: header node and the leaf with the root folder.
  {
    AlignedBuffer nodes(size_t{2} * l.catalog_node_size, ss);
    const uint32_t bytes = l.catalog_blocks * l.block_size;
    LayoutHeaderNode(nodes.Get(), l.catalog_node_size, bytes / l.catalog_node_size, 2, 1, 1, l.journaled() ? 6 : 2,
                     kMaxCatalogKeyLength, bytes, KeyCompareType(), kBigKeysAttribute | kVariableIndexKeysAttribute);
    LayoutCatalogLeaf(nodes.Get() + l.catalog_node_size, l.catalog_node_size, format_name_, format_name_units_,
                      KeyCompareType(), RootFolderFlags(), now, l);
    WriteSectors(uint64_t{l.catalog_start} * l.sectors_per_block, 2 * l.catalog_node_size / ss, nodes.Get());
    UpdateProgress();
  }

  // The leading 1536 bytes as one piece (boot blocks zeroed, the header at
  // byte 1024), then the last 1024 bytes of the volume with the alternate
  // header at their start.
  {
    AlignedBuffer lead(size_t{l.lead_sectors} * ss, ss);
    std::memset(lead.Get(), 0, lead.Size());
    std::memcpy(lead.Get() + kVolumeHeaderOffset, header, kVolumeHeaderSize);
    WriteSectors(0, l.lead_sectors, lead.Get());
    AlignedBuffer tail(size_t{l.tail_sectors} * ss, ss);
    std::memset(tail.Get(), 0, tail.Size());
    std::memcpy(tail.Get() + tail.Size() - 1024, header, kVolumeHeaderSize);
    WriteSectors(l.fs_sectors() - l.tail_sectors, l.tail_sectors, tail.Get());
    UpdateProgress();
  }
  CheckCopiedSectorCount();
  std::memcpy(header_, header, kVolumeHeaderSize);
  area_ = HfsPlusPartitionArea();
  area_.volume_attributes = VolumeHeaderView(header_).attributes();
  area_.extents_node_size = l.extents_node_size;
  area_.extents_total_nodes = l.extents_blocks * l.block_size / l.extents_node_size;
  area_.catalog_node_size = l.catalog_node_size;
  area_.catalog_total_nodes = l.catalog_blocks * l.block_size / l.catalog_node_size;
}

}  // namespace resizer
