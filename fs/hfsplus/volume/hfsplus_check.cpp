// The HFS+ full metadata check: fork extents through exact overflow keys, bad blocks, the catalog and attributes walks, hard links and journal files, the allocation file and the bitmap comparison.
#include "fs/hfsplus/volume/hfsplus_check.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_names.h"
#include "fs/hfsplus/volume/hfsplus_check_hot_files.h"

#include <algorithm>
#include <cstring>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x70100060;

[[noreturn]] void Fail(unsigned site, const char* text) { ThrowInternalError(site, kSiteFile, text); }

constexpr const char* kExtentCorrupt = "Internal error: Extent is corrupted";
constexpr const char* kOverflowCorrupt = "Internal error: Extents overflow file is corrupted";
constexpr const char* kAllocationCorrupt = "Internal error: Allocation file is corrupted";
constexpr const char* kHeaderCorrupt = "Internal error: BTree header is corrupted";
constexpr const char* kInvalidKey = "Internal error: Invalid record key";
constexpr const char* kInvalidRecord = "Internal error: Invalid record";
constexpr const char* kInvalidNode = "Internal error: Invalid node number";
constexpr const char* kJournalCorrupt = "Internal error: Journal info block is corrupted";
constexpr const char* kUnpaired = "Internal error: Special file of the volume is corrupted";

// Catalog record types and the fields the check reads.
constexpr uint16_t kFolderRecord = 1, kFileRecord = 2, kFolderThread = 3, kFileThread = 4;
constexpr uint32_t kFileRecordBytes = 248, kFolderRecordBytes = 88, kThreadHeadBytes = 10;
constexpr size_t kRecordFlags = 2, kValence = 4, kRecordId = 8, kFileMode = 42, kSpecial = 44, kFileType = 48,
                 kCreator = 52, kDataForkRecord = 88, kResourceForkRecord = 168;
constexpr uint32_t kHardLinkType = 0x686C6E6B;  // "hlnk"
constexpr uint32_t kHardLinkCreator = 0x6866732B;  // "hfs+"
constexpr uint32_t kJournalType = 0x6A726E6C;  // "jrnl"
constexpr uint16_t kSparedBlocksAttribute = 0x200;
// Attributes records.
constexpr uint32_t kInlineData = 0x10, kForkData = 0x20, kExtentsData = 0x30;

// Extents of at most this many blocks are claimed bit by bit.
constexpr uint32_t kShortExtentBlocks = 16;

uint16_t ModeKind(const uint8_t* record) { return Common::Be16(record + kFileMode) & 0xF000; }

// A name as stored (big-endian 16-bit length, units) from ASCII.
std::string StoredName(const char* ascii) {
  const size_t n = std::strlen(ascii);
  std::string out(2 + 2 * n, '\0');
  Common::PutBe16(reinterpret_cast<uint8_t*>(&out[0]), static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) Common::PutBe16(reinterpret_cast<uint8_t*>(&out[2 + 2 * i]), uint8_t(ascii[i]));
  return out;
}

bool NameIs(const uint8_t* key, const char* ascii) {
  const std::string stored = StoredName(ascii);
  const auto* s = reinterpret_cast<const uint8_t*>(stored.data());
  return CompareNamesCaseInsensitive(key + 8, Common::Be16(key + 6), s + 2, Common::Be16(s)) == 0;
}
}  // namespace

MetadataCheck::MetadataCheck(BTreeReader& reader, CheckedVolume volume, Bitmap& used, CatalogVisitor* visitor)
    : reader_(reader), volume_(std::move(volume)), used_(used), visitor_(visitor) {}

MetadataCheck::KeptKey MetadataCheck::KeepKey(const uint8_t* key, uint32_t size) {
  if (keys_.size() + size > 0xFFFFFFFFu) ThrowNotEnoughMemory();
  const KeptKey k{static_cast<uint32_t>(keys_.size()), size};
  keys_.insert(keys_.end(), key, key + size);
  return k;
}

void MetadataCheck::Claim(ExtentDescriptor e, Bitmap* also) {
  const HeaderGeometry& g = volume_.geometry;
  if (e.start_block <= g.header_block || uint64_t{e.start_block} + e.block_count > g.total_blocks)
    Fail(1, kExtentCorrupt);
  const uint32_t end = e.start_block + e.block_count;
  if (e.block_count <= kShortExtentBlocks && end <= used_.End()) {
    // Most extents are a few blocks: one mask over the 32-bit little-endian
    // word holding the first block and, when the extent crosses it, the next
    // (inside the map, which ends on a word); tested before anything is set.
    unsigned char* word = used_.Data() + e.start_block / 32 * 4;
    const uint32_t shift = e.start_block % 32;
    const bool crosses = shift + e.block_count > 32;
    uint64_t window = Common::Le32(word);
    if (crosses) window |= uint64_t{Common::Le32(word + 4)} << 32;
    const uint64_t mask = ((uint64_t{1} << e.block_count) - 1) << shift;
    if ((window & mask) != 0) throw CorruptBlockBitmap(2, kSiteFile);
    window |= mask;
    Common::PutLe32(word, static_cast<uint32_t>(window));
    if (crosses) Common::PutLe32(word + 4, static_cast<uint32_t>(window >> 32));
  } else {
    if (used_.CountSet(e.start_block, end) != 0) throw CorruptBlockBitmap(2, kSiteFile);
    used_.MarkRange(e.start_block, end, true);
  }
  if (also != nullptr) also->MarkRange(e.start_block, end, true);
}

void MetadataCheck::CheckVolume() {
  // The check only reads: its tree walks read their nodes ahead.
  const BTreeReader::ReadAhead ahead(reader_);
  const HeaderGeometry& g = volume_.geometry;
  totals_ = CheckTotals();
  hard_links_.clear();
  used_.Reset(g.total_blocks);
  // Boot blocks and header; alternate header and the last reserved bytes.
  const uint32_t head = static_cast<uint32_t>((kReservedStartBytes + g.block_size - 1) / g.block_size);
  const uint32_t tail = static_cast<uint32_t>((1024 + g.block_size - 1) / g.block_size);
  used_.MarkRange(0, std::min(head, g.total_blocks), true);
  used_.MarkRange(g.total_blocks - std::min(tail, g.total_blocks), g.total_blocks, true);

  CheckForkExtents(Fork(vh::kStartupFile), kStartupFileId, kDataFork, false);
  reader_.OpenTree(kExtentsFileId);
  CheckForkExtents(Fork(vh::kExtentsFile), kExtentsFileId, kDataFork, false);
  MarkBadBlocks();
  reader_.OpenTree(kCatalogFileId);
  CheckForkExtents(Fork(vh::kCatalogFile), kCatalogFileId, kDataFork, true);
  CheckCatalogFile();
  const EntryCounts& c = totals_.entries;
  totals_.files += static_cast<uint32_t>(c.extra_hard_links + c.symbolic_links + c.block_devices + c.char_devices +
                                         c.sockets + c.fifos);
  if (ForkRecordView(Fork(vh::kAttributesFile)).total_blocks() != 0) {
    reader_.OpenTree(kAttributesFileId);
    CheckForkExtents(Fork(vh::kAttributesFile), kAttributesFileId, kDataFork, true);
    CheckAttributesFile();
  }
  if (volume_.hot_files) HotFilesCheck(reader_, volume_.poll).Run();
  Bitmap allocation;
  ReadAllocationFile(allocation, true);
  CompareWithAllocationFile(allocation);
}

void MetadataCheck::CheckForkExtents(const uint8_t* fork, uint32_t file_id, uint8_t fork_type, bool btree_file) {
  if ((fork_type != kDataFork && fork_type != kResourceFork) || (btree_file && fork_type != kDataFork))
    Fail(3, "Internal error: Invalid fork type");
  const ForkRecordView f(fork);
  const uint32_t total = f.total_blocks();
  // An empty fork (most resource forks): nothing to claim or count.
  if (total == 0 && ExtentAt(f.extents(), 0).block_count == 0) return;
  const bool swap = visitor_ != nullptr && visitor_->IsSwapFile(file_id);
  const uint8_t* extents = f.extents();
  uint64_t counted = 0;
  for (;;) {
    bool ended = false;
    for (uint32_t i = 0; i < kExtentsPerRecord; ++i) {
      const ExtentDescriptor e = ExtentAt(extents, i);
      if (e.block_count == 0) {
        ended = true;
        break;
      }
      Claim(e);
      counted += e.block_count;
      if (counted > total) Fail(4, kExtentCorrupt);
      if (swap) visitor_->AddExtent(file_id, e);
    }
    if (counted == total) break;
    // The next extents lie in the overflow file under the exact key of the
    // fork's next block; a record of another file or fork is not found.
    if (ended || file_id == kExtentsFileId) Fail(5, kOverflowCorrupt);
    const ExtentsOverflowFileKey key(fork_type, file_id, static_cast<uint32_t>(counted));
    FoundRecord found;
    if (!reader_.FindRecord(kExtentsFileId, key.bytes(), found)) Fail(6, kOverflowCorrupt);
    extents = ExtentsNodeView(*found.block).GetRecordData(found.index);
  }
  if (file_id >= kFirstUserId && file_id != totals_.journal_info_file_id && file_id != totals_.journal_file_id)
    totals_.user_file_blocks += static_cast<uint32_t>(counted);
}

void MetadataCheck::MarkBadBlocks() {
  if ((VolumeHeaderView(volume_.header).attributes() & kSparedBlocksAttribute) == 0) return;
  bad_blocks_.Reset(used_.End());
  // The bad-block file's records follow one another by start block; each
  // is searched from the root, so a record at a leaf's end needs no link.
  uint64_t blocks = 0;
  for (;;) {
    const ExtentsOverflowFileKey key(kDataFork, kBadBlocksFileId, static_cast<uint32_t>(blocks));
    FoundRecord found;
    if (!reader_.FindRecord(kExtentsFileId, key.bytes(), found)) return;
    const uint8_t* extents = ExtentsNodeView(*found.block).GetRecordData(found.index);
    for (uint32_t i = 0; i < kExtentsPerRecord; ++i) {
      const ExtentDescriptor e = ExtentAt(extents, i);
      if ((e.start_block == 0) != (e.block_count == 0)) Fail(7, kExtentCorrupt);
      if (e.block_count == 0) return;
      Claim(e, &bad_blocks_);
      blocks += e.block_count;
    }
    if (blocks > volume_.geometry.total_blocks) Fail(8, kExtentCorrupt);
  }
}

int64_t MetadataCheck::CompareCatalogKeys(const uint8_t* a, const uint8_t* b) const {
  return volume_.case_sensitive ? CompareCatalogKeysBinary(a, b) : CompareCatalogKeysCaseInsensitive(a, b);
}

void MetadataCheck::Visit(Bitmap& visited, uint32_t node) const {
  if (node >= visited.End() || visited.Test(node)) Fail(9, kInvalidNode);
  visited.Set(node);
}

void MetadataCheck::CheckCatalogFile() {
  const BTreeFileInfo& tree = reader_.tree(kCatalogFileId);
  if ((tree.attributes & kVariableIndexKeysAttribute) == 0) Fail(10, kHeaderCorrupt);
  records_awaiting_threads_.clear();
  threads_awaiting_records_.clear();
  keys_.clear();
  // Most records wait for a thread that follows them in key order: a slot
  // for each id below the header's next catalog id, up to twice the leaf
  // records the header counts and at most kDenseIds (both figures are hints
  // only: other ids go to the table's hashed part), and room for the keys of
  // half the leaf records, about 32 bytes each (bounded the same way).
  constexpr uint32_t kDenseIds = 1u << 18;
  const uint32_t leaf_records = BTreeHeaderView(tree.header_record).leaf_records();
  const uint32_t next_id = VolumeHeaderView(volume_.header).next_catalog_id();
  const uint32_t dense = std::min({next_id > kFirstUserId ? next_id - kFirstUserId : 0u,
                                   std::min<uint32_t>(leaf_records, kDenseIds / 2) * 2, kDenseIds});
  records_awaiting_threads_.SetDenseRange(kFirstUserId, dense);
  keys_.reserve(size_t{std::min<uint32_t>(leaf_records / 2, 1u << 16)} * 32);
  visited_.Reset(tree.total_nodes);
  PreviousKey previous;
  CheckCatalogNode(tree.root_node, tree.tree_depth, previous);
  // Records whose thread came first in key order wait in both maps: pair
  // them. Each map holds an id once, so equal sizes and every record's id
  // found among the threads with the same key pair them all.
  if (records_awaiting_threads_.size() != threads_awaiting_records_.size()) Fail(11, kUnpaired);
  records_awaiting_threads_.ForEach([this](uint32_t id, KeptKey record) {
    const KeptKey* t = threads_awaiting_records_.Find(id);
    if (t == nullptr || CompareCatalogKeys(KeyOf(record), KeyOf(*t)) != 0) Fail(12, kUnpaired);
  });
  records_awaiting_threads_.clear();
  threads_awaiting_records_.clear();
  keys_.clear();
  keys_.shrink_to_fit();
  CheckHardLinks();
}

void MetadataCheck::CheckHardLinks() {
  if (hard_links_.empty()) return;
  const uint8_t compare = reader_.tree(kCatalogFileId).key_compare_type;
  uint16_t units[21] = {};
  const char* tail = "HFS+ Private Data";
  for (int i = 0; i < 17; ++i) units[4 + i] = static_cast<uint8_t>(tail[i]);
  const CatalogFileKey folder_key = CatalogFileKey::FromUnits(kRootFolderId, units, 21, compare);
  FoundRecord found;
  if (!reader_.FindRecord(kCatalogFileId, folder_key.bytes(), found))
    Fail(13, "Internal error: Private directory is corrupted");
  const CatalogNodeView view(*found.block);
  if (view.GetRecordDataLength(found.index) < kFolderRecordBytes ||
      Common::Be16(view.GetRecordData(found.index)) != kFolderRecord)
    Fail(14, "Internal error: Private directory is corrupted");
  const uint32_t private_id = Common::Be32(view.GetRecordData(found.index) + kRecordId);
  for (const auto& link : hard_links_) {
    const std::string name = "iNode" + std::to_string(link.first);
    uint16_t n[32] = {};
    for (size_t i = 0; i < name.size(); ++i) n[i] = static_cast<uint8_t>(name[i]);
    const CatalogFileKey key = CatalogFileKey::FromUnits(private_id, n, static_cast<uint16_t>(name.size()), compare);
    if (!reader_.FindRecord(kCatalogFileId, key.bytes(), found)) Fail(15, "Internal error: Hardlink is corrupted");
  }
}

template <typename Leaf>
void MetadataCheck::WalkNode(const TreeWalk& walk, const Leaf& leaf, uint32_t node, uint32_t level,
                             PreviousKey& previous) {
  if (volume_.poll) volume_.poll();
  Visit(visited_, node);
  const NodeBlock& block = reader_.GetNode(walk.tree, node, level);
  const bool index = block.GetNodeDescriptor().kind() == kIndexNode;
  const uint16_t count = block.GetRecordCount();
  const uint32_t total_nodes = reader_.tree(walk.tree).total_nodes;
  const uint32_t node_size = block.node_size();
  const uint8_t* last_key = nullptr;  // of the leaf record before
  for (uint16_t i = 0; i < count; ++i) {
    // NOTE: GetNode validated the node: its offset table rises from the
    // descriptor's end to below the table, so record i is [offset i,
    // offset i + 1) and is read here without the per-call checks of
    // GetRecord. Its data follows its key, padded to even (as GetRecordData
    // and GetRecordDataLength find it).
    const uint8_t* buffer = block.GetBuffer();
    const uint32_t at = Common::Be16(buffer + node_size - 2 * (i + 1u));
    const uint32_t length = Common::Be16(buffer + node_size - 2 * (i + 2u)) - at;
    const uint8_t* key = buffer + at;
    const uint32_t key_bytes = PaddedKeySize(key);
    const uint8_t* data = key + key_bytes;
    const uint32_t padded = key_bytes - 2;
    if (padded < walk.min_key || padded > walk.max_key) Fail(16, kInvalidKey);
    // NOTE: in a leaf the key before record i > 0 is record i - 1's, still
    // in this node's buffer: it is compared there, and only the node's last
    // key is kept. A key within the bounds above fits whole in the kept
    // bytes, so the comparison is the same as with its copy.
    const uint8_t* before = index || i == 0 ? (previous.empty ? nullptr : previous.bytes) : last_key;
    if (before != nullptr && walk.compare(before, key) >= 0) Fail(17, kInvalidKey);
    if (index) {
      const uint32_t child = Common::Be32(data);
      if (child == 0 || child >= total_nodes) Fail(18, kInvalidNode);
      // The child's walk reads its nodes into the buffers of lower levels
      // only: this level's buffer still holds this node afterwards.
      WalkNode(walk, leaf, child, level - 1, previous);
      KeepPrevious(walk, key, previous);
    } else {
      leaf(key, data, length - key_bytes);
      last_key = key;
    }
  }
  if (last_key != nullptr) KeepPrevious(walk, last_key, previous);
}

void MetadataCheck::KeepPrevious(const TreeWalk& walk, const uint8_t* key, PreviousKey& previous) {
  // The comparisons read a key within its length field (the node validator
  // saw to that), so the bytes past it need no clearing.
  const uint32_t size = std::min<uint32_t>(Common::Be16(key) + 2u, walk.kept_key_bytes);
  std::memcpy(previous.bytes, key, size);
  previous.empty = false;
}

void MetadataCheck::CheckCatalogNode(uint32_t node, uint32_t level, PreviousKey& previous) {
  TreeWalk walk;
  walk.tree = kCatalogFileId;
  walk.min_key = 6;
  walk.max_key = 516;
  walk.kept_key_bytes = kMaxKeyBytes;
  walk.compare = volume_.case_sensitive ? CompareCatalogKeysBinary : CompareCatalogKeysCaseInsensitive;
  const auto leaf = [this](const uint8_t* key, const uint8_t* data, uint32_t length) {
    CheckCatalogLeafRecord(key, data, length);
  };
  WalkNode(walk, leaf, node, level, previous);
}

void MetadataCheck::CheckCatalogLeafRecord(const uint8_t* key, const uint8_t* data, uint32_t length) {
  if (length < 2) Fail(19, kInvalidRecord);
  const uint16_t type = Common::Be16(data);
  if (Common::Be16(key + 6) != 0) {
    uint32_t id = 0;
    if (type == kFileRecord) {
      if (length < kFileRecordBytes) Fail(20, kInvalidRecord);
      id = Common::Be32(data + kRecordId);
      CheckFileRecord(key, data, length);
    } else if (type == kFolderRecord) {
      if (length < kFolderRecordBytes) Fail(21, kInvalidRecord);
      id = Common::Be32(data + kRecordId);
      if (id != kRootFolderId && id < kFirstUserId) Fail(22, kInvalidRecord);
      if ((Common::Be16(data + kRecordFlags) & 0x0300) != 0) Fail(23, kInvalidRecord);
      if (id != kRootFolderId) {
        if (ModeKind(data) != 0x4000) Fail(24, kInvalidRecord);
        ++totals_.folders;
      }
      if (visitor_ != nullptr) visitor_->ProcessFolderRecord(key, data);
    } else {
      Fail(25, kInvalidRecord);
    }
    // A thread met earlier stays in its map; the two are paired at the end.
    if (!records_awaiting_threads_.Insert(id, KeepKey(key, Common::Be16(key) + 2u))) Fail(26, kInvalidKey);
    return;
  }
  // A thread: the key names the record's own id, the data its parent and name.
  if (type != kFolderThread && type != kFileThread) Fail(27, kInvalidRecord);
  if (length < kThreadHeadBytes) Fail(28, kInvalidRecord);
  const uint16_t units = Common::Be16(data + 8);
  if (units > kMaxNameUnits || kThreadHeadBytes + 2u * units > length) Fail(29, kInvalidRecord);
  const uint32_t id = Common::Be32(key + 2);
  // The key the thread names: its parent and name (units bounded above).
  uint8_t built[8 + 2 * kMaxNameUnits];
  Common::PutBe16(built, static_cast<uint16_t>(6 + 2 * units));
  std::memcpy(built + 2, data + 4, 4);
  std::memcpy(built + 6, data + 8, 2 + 2u * units);
  KeptKey record;
  if (records_awaiting_threads_.Take(id, record)) {
    // Keys of the same bytes are equal in either order (most pairs are).
    const uint8_t* kept = KeyOf(record);
    const bool same = record.size == 8 + 2u * units && std::memcmp(kept, built, record.size) == 0;
    if (!same && CompareCatalogKeys(kept, built) != 0) Fail(30, kInvalidKey);
  } else if (threads_awaiting_records_.Contains(id)) {
    Fail(31, kInvalidKey);
  } else {
    threads_awaiting_records_.Insert(id, KeepKey(built, 8 + 2u * units));
  }
  // Every key kept was paired: their bytes are not needed any more.
  if (records_awaiting_threads_.empty() && threads_awaiting_records_.empty()) keys_.clear();
  if (id == kRootFolderId) {
    std::memset(totals_.root_name, 0, sizeof totals_.root_name);
    const uint32_t n = std::min<uint32_t>(units, kLabelAreaUnits - 1);
    for (uint32_t i = 0; i < n; ++i) totals_.root_name[i] = Common::Be16(data + kThreadHeadBytes + 2 * i);
  }
}

void MetadataCheck::CheckFileRecord(const uint8_t* key, const uint8_t* data, uint32_t) {
  const uint32_t id = Common::Be32(data + kRecordId);
  if (id < kFirstUserId) Fail(32, kInvalidRecord);
  EntryCounts& c = totals_.entries;
  // NOTE: a hard link is told by its type and creator: the Linux driver
  // writes link records with a mode of 0, so the mode alone would refuse a
  // sound volume.
  const bool hard_link =
      Common::Be32(data + kFileType) == kHardLinkType && Common::Be32(data + kCreator) == kHardLinkCreator;
  const uint16_t kind = ModeKind(data);
  switch (hard_link && kind == 0 ? 0x8000 : kind) {
    case 0x8000: {
      if (visitor_ != nullptr) visitor_->ProcessFileRecord(key, data);
      if (hard_link) {
        ++hard_links_[Common::Be32(data + kSpecial)];
        ++c.extra_hard_links;
        return;
      }
      if (Common::Be32(data + kFileType) == kJournalType && volume_.geometry.journal_info_block != 0)
        CheckJournalFile(key, data, id);
      CheckForkExtents(data + kDataForkRecord, id, kDataFork, false);
      CheckForkExtents(data + kResourceForkRecord, id, kResourceFork, false);
      ++totals_.files;
      return;
    }
    case 0xA000:
      CheckForkExtents(data + kDataForkRecord, id, kDataFork, false);
      ++c.symbolic_links;
      return;
    case 0x2000: ++c.char_devices; return;
    case 0x6000: ++c.block_devices; return;
    case 0xC000: ++c.sockets; return;
    case 0x1000: ++c.fifos; return;
    default: Fail(33, kInvalidRecord);
  }
}

void MetadataCheck::CheckJournalFile(const uint8_t* key, const uint8_t* data, uint32_t id) {
  const HeaderGeometry& g = volume_.geometry;
  if (!journal_read_) {
    // The journal info block: the journal's byte offset at 36 and size at 44.
    AlignedBuffer block(g.block_size, g.block_size / g.sectors_per_block);
    const uint8_t* info = volume_.journal_info;
    if (info == nullptr) {
      volume_.read(uint64_t{g.journal_info_block} * g.sectors_per_block, g.sectors_per_block, block.Get());
      info = block.Get();
    }
    journal_offset_ = Common::Be64(info + 36);
    journal_size_ = Common::Be64(info + 44);
    journal_read_ = true;
  }
  const ForkRecordView fork(data + kDataForkRecord);
  const ExtentDescriptor first = fork.extent(0);
  if (NameIs(key, ".journal_info_block")) {
    totals_.journal_info_file_id = id;
    if (first.start_block != g.journal_info_block || first.block_count != 1) Fail(34, kJournalCorrupt);
  } else if (NameIs(key, ".journal")) {
    totals_.journal_file_id = id;
    if (uint64_t{first.start_block} * g.block_size != journal_offset_ ||
        uint64_t{first.block_count} * g.block_size != journal_size_)
      Fail(35, kJournalCorrupt);
  }
}

void MetadataCheck::CheckAttributesFile() {
  const BTreeFileInfo& tree = reader_.tree(kAttributesFileId);
  if ((tree.attributes & kVariableIndexKeysAttribute) == 0) Fail(36, kHeaderCorrupt);
  if (tree.root_node == 0) return;
  visited_.Reset(tree.total_nodes);
  PreviousKey previous;
  CheckAttributesNode(tree.root_node, tree.tree_depth, previous);
}

void MetadataCheck::CheckAttributesNode(uint32_t node, uint32_t level, PreviousKey& previous) {
  TreeWalk walk;
  walk.tree = kAttributesFileId;
  walk.min_key = 16;
  walk.max_key = 266;
  walk.kept_key_bytes = 268;
  walk.compare = CompareAttributesKeys;
  const auto leaf = [this](const uint8_t*, const uint8_t* data, uint32_t length) {
    if (length < 4) Fail(40, kInvalidRecord);
    const uint32_t type = Common::Be32(data);
    const uint8_t* extents = nullptr;
    if (type == kForkData && length >= 8 + kForkRecordSize)
      extents = data + 24;
    else if (type == kExtentsData && length >= 8 + kExtentRecordSize)
      extents = data + 8;
    else if (type != kInlineData)
      Fail(41, kInvalidRecord);
    // Checked against the volume like every fork's extents (Claim).
    for (uint32_t e = 0; extents != nullptr && e < kExtentsPerRecord; ++e) {
      const ExtentDescriptor d = ExtentAt(extents, e);
      if (d.block_count != 0) Claim(d);
    }
  };
  WalkNode(walk, leaf, node, level, previous);
}

void MetadataCheck::ReadAllocationFile(Bitmap& out, bool mark) {
  const HeaderGeometry& g = volume_.geometry;
  const uint32_t total = g.total_blocks;
  out.Reset(total);
  const uint32_t block_bytes = g.block_size;
  const uint32_t chunk_blocks = std::max<uint32_t>(1, static_cast<uint32_t>(((uint64_t{total} + 7) / 1024) / block_bytes));
  AlignedBuffer buffer(uint64_t{chunk_blocks} * block_bytes, g.block_size / g.sectors_per_block);
  uint8_t* bits = out.Data();
  const uint8_t* extents = ForkRecordView(Fork(vh::kAllocationFile)).extents();
  uint64_t filled = 0, counted = 0;
  for (;;) {
    const uint64_t before = counted;
    for (uint32_t i = 0; i < kExtentsPerRecord && filled < total; ++i) {
      ExtentDescriptor e = ExtentAt(extents, i);
      if (e.block_count == 0) break;
      counted += e.block_count;
      if (e.start_block <= g.header_block || uint64_t{e.start_block} + e.block_count > total) Fail(42, kExtentCorrupt);
      if (mark) Claim(e);
      while (e.block_count > 0 && filled < total) {
        const uint32_t n = std::min(e.block_count, chunk_blocks);
        volume_.read(uint64_t{e.start_block} * g.sectors_per_block, n * g.sectors_per_block, buffer.Get());
        const uint64_t bytes = std::min<uint64_t>(uint64_t{n} * block_bytes, (total - filled + 7) / 8);
        std::memcpy(bits + filled / 8, buffer.Get(), bytes);
        filled += std::min<uint64_t>(uint64_t{n} * block_bytes * 8, total - filled);
        e.start_block += n;
        e.block_count -= n;
        if (volume_.poll) volume_.poll();
      }
    }
    if (filled >= total) break;
    // No progress through a record, or more blocks than the volume: the next record cannot help.
    if (counted == before || counted > total) Fail(43, kAllocationCorrupt);
    const ExtentsOverflowFileKey key(kDataFork, kAllocationFileId, static_cast<uint32_t>(counted));
    FoundRecord found;
    if (!reader_.FindRecord(kExtentsFileId, key.bytes(), found)) Fail(44, kAllocationCorrupt);
    extents = ExtentsNodeView(*found.block).GetRecordData(found.index);
  }
  // On disk block 0 is bit 7 of byte 0; in a Bitmap it is bit 0.
  const uint64_t bytes = (uint64_t{total} + 7) / 8;
  for (uint64_t i = 0; i < bytes; ++i) bits[i] = ReverseBits(bits[i]);
  if ((total & 7) != 0) bits[bytes - 1] = static_cast<uint8_t>(bits[bytes - 1] & ((1u << (total & 7)) - 1));
}

void MetadataCheck::CompareWithAllocationFile(const Bitmap& allocation) const {
  constexpr const char* kDiffers = "Internal error: Bitmap formed by check differs from original";
  const uint32_t total = volume_.geometry.total_blocks;
  uint32_t p = 0;
  for (;;) {
    const uint32_t a = used_.FindNextSet(p, total), b = allocation.FindNextSet(p, total);
    if (a == kBitNotFound && b == kBitNotFound) return;
    if (a != b) Fail(45, kDiffers);
    const uint32_t ca = used_.FindNthClear(a, 0, total), cb = allocation.FindNthClear(a, 0, total);
    if (ca == kBitNotFound && cb == kBitNotFound) return;
    if (ca != cb) Fail(46, kDiffers);
    p = ca;
  }
}

}  // namespace hfsplus
}  // namespace resizer
