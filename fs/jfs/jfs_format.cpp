// JFS format: the new volume's layout and the writers of its log, aggregate and fileset inodes and maps, block map and superblocks.
#include "fs/jfs/jfs_format.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "engine/volume_label.h"
#include "foundation/common/random.h"
#include "fs/jfs/jfs_block_map_writer.h"
#include "fs/jfs/jfs_log.h"
#include "fs/jfs/jfs_structures.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

namespace resizer {
namespace jfs {

namespace {

// Plans a new JFS volume and writes it empty. PlanFormat carves the partition from its end: log
// last, fsck area before it, and the blocks left over form the aggregate that the maps describe.
// Writer turns that geometry into sectors, building pages in aligned memory first. Control runs
// from WriteFormat through the log, boot area, aggregate inodes, fileset and block map to the
// superblocks. The log goes first because formatting it creates the log id that the superblocks
// must repeat. The short free functions near the end run a single Writer step for callers that
// need only that piece.
constexpr unsigned kSiteFile = 0x90100009;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kFormatFlagsWord = 0x10200900;
constexpr uint32_t kLogFlags = 0x900;
// Offset in a log page just past its one sync record: the 8-byte page header plus a 36-byte
// record.
constexpr uint32_t kSyncRecordEnd = 44;

// Counts trailing zero bits, so it is a true logarithm only for powers of two, and the result is
// undefined for 0.
uint32_t Log2(uint32_t v) { return static_cast<uint32_t>(__builtin_ctz(v)); }

// The inode kinds InitInode lays out.
enum class Tree { kOneExtent, kEmptyXtree };

// One inode record of an extent image: the common fields, then the tree root.
void InitInode(uint8_t* image, const SuperblockGeometry& g, uint32_t fileset, uint32_t number, uint64_t data_byte,
               uint64_t extent_byte, uint64_t size, uint32_t mode, Tree tree, uint32_t stamp) {
  // An extent holds 32 inodes, so the low five bits of the number pick the record; inode 16 lands
  // halfway through the 16 KiB image.
  uint8_t* r = image + (number & 31) * kInodeSize;
  std::memset(r, 0, kInodeSize);
  PutLe32(r + ino::kStamp, stamp);
  PutLe32(r + ino::kFileset, fileset);
  PutLe32(r + ino::kNumber, number);
  PutLe32(r + ino::kGeneration, 1);
  // Every record carries the address of the extent it sits in, so the two aggregate table copies
  // differ here. Both byte offsets must be multiples of the block size, or the division loses the
  // remainder.
  PutPxd(r + ino::kExtent, kInodeExtentBytes / g.block_size, extent_byte / g.block_size);
  PutLe64(r + ino::kSize, size);
  PutLe64(r + ino::kBlocks, size / g.block_size);
  PutLe32(r + ino::kLinks, 1);
  PutLe32(r + ino::kMode, mode);
  for (size_t t : {56, 64, 72, 80}) PutLe32(r + t, stamp);  // access, change, modify, create seconds
  PutLe32(r + ino::kNextIndex, 2);
  uint8_t* root = r + ino::kTreeRoot;
  root[xt::kFlags] = kTreeRootFlag | kTreeLeafFlag | kXtreeIndexFlag;
  PutLe16(root + xt::kMaxEntries, xt::kRootEntries);
  // A next index equal to the first entry means an empty tree; the one-extent case below moves it
  // on by one.
  PutLe16(root + xt::kNextIndex, xt::kFirstEntry);
  if (tree == Tree::kOneExtent) {
    PutLe16(root + xt::kNextIndex, xt::kFirstEntry + 1);
    // The extent descriptor sits 8 bytes into the entry. The bytes before it stay zero from the
    // memset, which gives logical offset 0.
    PutPxd(root + xt::kEntries + 8, static_cast<uint32_t>(size / g.block_size), data_byte / g.block_size);
  }
}

// The root directory: two links and an empty dtree root whose eight slots
// are free and chained.
void MakeEmptyRootDirectory(uint8_t* image) {
  // Replaces the empty xtree root that InitInode left, so it must run after InitInode, whose
  // memset would wipe the directory again.
  uint8_t* r = image + kRootDirectoryInode * kInodeSize;
  PutLe32(r + ino::kLinks, 2);
  uint8_t* root = r + ino::kTreeRoot;
  std::memset(root, 0, ino::kTreeRootBytes);
  root[dt::kFlags] = kTreeRootFlag | kTreeLeafFlag | kXtreeIndexFlag;
  root[dt::kEntryCount] = 0;
  // Nine slots less the header slot 0.
  root[dt::kFreeCount] = 8;
  root[dt::kFirstFree] = 1;
  PutLe32(root + dt::kParent, kRootDirectoryInode);
  for (uint32_t s = 1; s < dt::kRootSlots; ++s) {
    uint8_t* slot = root + s * dt::kSlotSize;
    // Slots link 1 to 2 and so on up to 8, whose 0xFF ends the list.
    slot[dt::kSlotNext] = s + 1 < dt::kRootSlots ? static_cast<uint8_t>(s + 1) : 0xFF;
  }
}


// Holds references only, so the processor and the geometry must outlive it. It keeps no state
// between steps; the log id passes through the caller.
class Writer {
 public:
  Writer(FSProcessor& p, const SuperblockGeometry& g) : p_(p), g_(g) {}

  // Offset and length must be whole sectors, since the divisions drop any remainder.
  void Write(uint64_t byte, const void* data, uint64_t bytes) {
    p_.WriteSectors(byte / g_.sector_size, static_cast<uint32_t>(bytes / g_.sector_size), data);
  }

  // An inode map (control page and IAG 0) at `map_byte` whose first inode
  // extent lies at `extent_byte` with `in_use` inodes (kind 1: the aggregate's
  // inodes 0-4 and 16; kind 16: the fileset's 0-3).
  void WriteInodeMap(uint32_t kind, uint64_t map_byte, uint64_t extent_byte, uint32_t in_use) {
    AlignedBuffer pages(2 * kPageSize, g_.sector_size);
    std::memset(pages.Get(), 0, 2 * kPageSize);
    uint8_t* control = pages.Get();
    // The map is tied to the allocation group its inode extent lies in: only that group's table
    // entry gets counts and list heads.
    const uint32_t extent_block = static_cast<uint32_t>(extent_byte / g_.block_size);
    const uint32_t group = extent_block / g_.ag_size;
    if (group >= imap::kMaxGroups) ThrowInternalError(1, kSiteFile, "Internal error: inode table location invalid");
    PutLe32(control + imap::kFirstFreeIag, kNone);
    PutLe32(control + imap::kNextIag, 1);
    PutLe32(control + imap::kBackedInodes, kInodesPerExtent);
    PutLe32(control + imap::kFreeInodes, kInodesPerExtent - in_use);
    PutLe32(control + imap::kBlocksPerExtent, kInodeExtentBytes / g_.block_size);
    PutLe32(control + imap::kLog2BlocksPerExtent, Log2(kInodeExtentBytes / g_.block_size));
    for (uint32_t ag = 0; ag < imap::kMaxGroups; ++ag) {
      uint8_t* e = control + imap::kGroupTable + ag * imap::kGroupEntryBytes;
      const bool mine = ag == group;
      // The four words are the first IAG with free inodes, the first IAG with free extents, the
      // inodes backed and the inodes free. The owning group names IAG 0 in both lists, the others
      // hold the empty mark.
      PutLe32(e + 0, mine ? 0 : kNone);
      PutLe32(e + 4, mine ? 0 : kNone);
      PutLe32(e + 8, mine ? kInodesPerExtent : 0);
      PutLe32(e + 12, mine ? kInodesPerExtent - in_use : 0);
    }
    uint8_t* iag = pages.At(kPageSize);
    // Rounds down to the group's first block: block 10000 with groups of 8192 gives 8192.
    PutLe64(iag + iag::kAgStart, uint64_t{extent_block} / g_.ag_size * g_.ag_size);
    PutLe32(iag + iag::kNumber, 0);
    for (size_t link : {12, 16, 20, 24, 28}) PutLe32(iag + link, kNone);
    PutLe32(iag + iag::kFreeInodes, kInodesPerExtent - in_use);
    PutLe32(iag + iag::kFreeExtents, iag::kExtentsPerIag - 1);
    // The highest bit stands for inode 0. 0xF8008000 marks 0-4 and 16, six inodes, and 0xF0000000
    // marks 0-3, four; `in_use` must equal the bits set or the free counts disagree with the map.
    const uint32_t word = kind == kAggregateFileset ? 0xF8008000u : 0xF0000000u;
    PutLe32(iag + iag::kWorkingMap, word);
    PutLe32(iag + iag::kPersistentMap, word);
    PutPxd(iag + iag::kExtents, kInodeExtentBytes / g_.block_size, extent_block);
    for (uint32_t e = 0; e < iag::kExtentsPerIag; ++e) {
      SetMapItem(iag + iag::kExtentSummary, e, e == 0);
      // A set bit here means no free inode to be had, which covers extents that do not exist yet.
      // Only extent 0 has room, so only its bit is clear.
      SetMapItem(iag + iag::kFreeInodeSummary, e, !(e == 0 && word != kNone));
    }
    Write(map_byte, pages.Get(), 2 * kPageSize);
    p_.UpdateProgress();
  }

  void WriteAggregateInodes(uint32_t stamp) {
    // Everything around this point is placed relative to it: the secondary map 24576 bytes before
    // (8 KiB of map, then 16 KiB of table), the secondary table 16 KiB before, the fileset's first
    // inode extent at it and the fileset's map 16 KiB after.
    const uint64_t e_byte = uint64_t{g_.fixed_metadata_end} * g_.block_size;
    // Six in use matches the six InitInode calls below; adding an inode means changing this count
    // and the bitmap word together.
    WriteInodeMap(kAggregateFileset, kAggregateInodeMapOffset, kAggregateInodeTableOffset, 6);
    WriteInodeMap(kAggregateFileset, e_byte - 24576, e_byte - kInodeExtentBytes, 6);
    AlignedBuffer image(kInodeExtentBytes, g_.sector_size);
    for (int copy = 0; copy < 2; ++copy) {
      std::memset(image.Get(), 0, kInodeExtentBytes);
      const uint64_t extent = copy == 0 ? kAggregateInodeTableOffset : e_byte - kInodeExtentBytes;
      // Each table copy describes its own map, so the secondary pair can be followed without
      // reading the primary one.
      const uint64_t map = copy == 0 ? kAggregateInodeMapOffset : e_byte - 24576;
      uint8_t* b = image.Get();
      InitInode(b, g_, kAggregateFileset, kAggregateInodeMapInode, map, extent, kInodeMapBytes, kModeMapFile,
                Tree::kOneExtent, stamp);
      InitInode(b, g_, kAggregateFileset, kBlockMapInode, kBlockMapOffset, extent,
                uint64_t{BlockMapPages(g_.blocks)} * kPageSize, kModeMapFile, Tree::kOneExtent, stamp);
      InitInode(b, g_, kAggregateFileset, kLogInode, 0, extent, 0, kModeMapFile, Tree::kEmptyXtree, stamp);
      InitInode(b, g_, kAggregateFileset, kBadBlockInode, 0, extent, 0, 0x38000, Tree::kEmptyXtree, stamp);
      // Unlike the aggregate's own map, the fileset's map exists once, and both table copies point
      // to it.
      InitInode(b, g_, kAggregateFileset, kFilesetInodeMapInode, e_byte + kInodeExtentBytes, extent, kInodeMapBytes,
                kModeMapFile, Tree::kOneExtent, stamp);
      for (uint32_t n : {kAggregateInodeMapInode, kFilesetInodeMapInode}) PutLe32(b + n * kInodeSize + 132, 1);
      InitInode(b, g_, kAggregateFileset, kAggregateReservedInode, 0, extent, 0, kModeMapFile, Tree::kEmptyXtree, stamp);
      Write(extent, b, kInodeExtentBytes);
    }
    p_.UpdateProgress();
  }

  void WriteFileset(uint32_t stamp) {
    const uint64_t e_byte = uint64_t{g_.fixed_metadata_end} * g_.block_size;
    AlignedBuffer image(kInodeExtentBytes, g_.sector_size);
    uint8_t* b = image.Get();
    std::memset(b, 0, kInodeExtentBytes);
    for (uint32_t n : {0u, 1u, 3u}) InitInode(b, g_, kFileset, n, 0, e_byte, 0, kModeMapFile, Tree::kEmptyXtree, stamp);
    InitInode(b, g_, kFileset, kRootDirectoryInode, 0, e_byte, 256, 0x141ED, Tree::kEmptyXtree, stamp);
    PutLe64(b + kRootDirectoryInode * kInodeSize + ino::kBlocks, 0);
    // Comes after the root directory's InitInode and before the write, as it edits the image in
    // place.
    MakeEmptyRootDirectory(b);
    Write(e_byte, b, kInodeExtentBytes);
    WriteInodeMap(kFileset, e_byte + kInodeExtentBytes, e_byte, 4);
  }

  void WriteBlockMap() {
    const uint32_t pages = BlockMapPages(g_.blocks);
    AlignedBuffer image(size_t{pages} * kPageSize, g_.sector_size);
    std::memset(image.Get(), 0, size_t{pages} * kPageSize);
    // The map covers only the aggregate's blocks. The fsck area and the log lie beyond g_.blocks
    // and do not appear in it.
    Bitmap used(g_.blocks);
    // Everything below the first data block is metadata and starts as allocated; the rest starts
    // free.
    used.MarkRange(0, g_.first_data_block, true);
    BuildBlockMapImage(g_, used, image.Get());
    Write(kBlockMapOffset, image.Get(), size_t{pages} * kPageSize);
    p_.UpdateProgress();
  }

  // Fills `log_id` (16 bytes) for the caller, who must hand the same bytes to WriteSuperblocks.
  // Page 0 of the log is left alone.
  void FormatLog(uint32_t pages, const uint16_t* label, uint8_t* log_id) {
    const uint64_t log_byte = uint64_t{g_.log_start} * g_.block_size;
    AlignedBuffer page(kPageSize, g_.sector_size);
    uint8_t* p = page.Get();
    std::memset(p, 0, kPageSize);
    PutLe32(p + logsb::kMagic, kLogMagic);
    PutLe32(p + logsb::kVersion, 1);
    PutLe32(p + logsb::kSize, pages);
    PutLe32(p + 16, g_.block_size);
    PutLe32(p + 20, Log2(g_.block_size));
    PutLe32(p + 24, kLogFlags);
    PutLe32(p + logsb::kState, kLogStateRedone);
    // Byte 8236 of the log, the end of the sync record on page 2, so it must agree with that
    // page's header below.
    PutLe32(p + logsb::kEnd, 2 * kPageSize + kSyncRecordEnd);
    Common::GetRandomBytes(log_id, 16, false);
    std::memcpy(p + 36, log_id, 16);
    LabelToUtf8(p + 52, label, 16);
    Write(log_byte + kPageSize, p, kPageSize);
    // Page 2: the sync point the next mount starts from.
    std::memset(p, 0, kPageSize);
    // Sequence and end-of-record offset are stored at both ends of the page and must match.
    const auto header = [&](uint8_t* q, uint32_t sequence, uint16_t eor) {
      PutLe32(q + logpage::kHeaderPage, sequence);
      PutLe16(q + logpage::kHeaderEor, eor);
      PutLe32(q + logpage::kTrailerPage, sequence);
      PutLe16(q + logpage::kTrailerEor, eor);
    };
    // Page 2 gets the highest sequence number and so counts as the newest page. With 256 pages it
    // gets 253, while pages 3 to 255 get 0 to 252.
    header(p, pages - 3, kSyncRecordEnd);
    // Skips the 8-byte page header, then 8 bytes into the record to its type.
    PutLe16(p + 8 + 8, kLogSyncPoint);
    Write(log_byte + 2 * kPageSize, p, kPageSize);
    // Pages 3 onward hold no records, in batches.
    constexpr uint32_t kBatch = 64;
    // Zeroed once only: later batches rewrite the same four header and trailer fields and touch
    // nothing else.
    AlignedBuffer batch(size_t{kBatch} * kPageSize, g_.sector_size);
    std::memset(batch.Get(), 0, size_t{kBatch} * kPageSize);
    for (uint32_t first = 3; first < pages; first += kBatch) {
      // The last batch may be short: with 256 pages, batches start at 3, 67, 131 and 195, and the
      // last has 61 pages.
      const uint32_t n = std::min(kBatch, pages - first);
      for (uint32_t i = 0; i < n; ++i) header(batch.At(size_t{i} * kPageSize), first + i - 3, logpage::kDataStart);
      Write(log_byte + uint64_t{first} * kPageSize, batch.Get(), size_t{n} * kPageSize);
      p_.UpdateProgress();
    }
  }

  void WriteSuperblocks(uint32_t stamp, const uint16_t* label, const uint8_t* volume_id, const uint8_t* log_id) {
    AlignedBuffer page(kPageSize, g_.sector_size);
    uint8_t* s = page.Get();
    std::memset(s, 0, kPageSize);
    const uint64_t e_byte = uint64_t{g_.fixed_metadata_end} * g_.block_size;
    std::memcpy(s + sb::kMagic, kSuperblockMagic, 4);
    PutLe32(s + sb::kVersion, 1);
    // Counted in sectors, and without the fsck area and the log, which have their own extents
    // below.
    PutLe64(s + sb::kSize, uint64_t{g_.blocks} * g_.sectors_per_block);
    PutLe32(s + sb::kBlockSize, g_.block_size);
    PutLe16(s + sb::kLog2BlockSize, static_cast<uint16_t>(Log2(g_.block_size)));
    PutLe16(s + sb::kLog2BlockFactor, static_cast<uint16_t>(Log2(g_.sectors_per_block)));
    PutLe32(s + sb::kSectorSize, g_.sector_size);
    PutLe16(s + sb::kLog2SectorSize, static_cast<uint16_t>(Log2(g_.sector_size)));
    PutLe32(s + sb::kAgSize, g_.ag_size);
    PutLe32(s + sb::kFlags, kFormatFlagsWord);
    PutLe32(s + sb::kState, 0);
    // These two extents must name the places WriteAggregateInodes used for its second copy.
    PutPxd(s + sb::kSecondaryInodeTable, kInodeExtentBytes / g_.block_size, (e_byte - kInodeExtentBytes) / g_.block_size);
    PutPxd(s + sb::kSecondaryInodeMap, kInodeMapBytes / g_.block_size, (e_byte - 24576) / g_.block_size);
    PutPxd(s + sb::kLogExtent, g_.log_length, g_.log_start);
    PutPxd(s + sb::kFsckExtent, g_.fsck_length, g_.fsck_start);
    PutLe32(s + sb::kTimeSeconds, stamp);
    PutLe32(s + sb::kFsckLogLength, 204800 / g_.block_size);
    LabelToUtf8(s + sb::kVolumeName, label, sb::kVolumeNameBytes);
    std::memcpy(s + sb::kVolumeId, volume_id, 16);
    LabelToUtf8(s + sb::kLabel, label, sb::kLabelBytes);
    std::memcpy(s + sb::kLogId, log_id, 16);
    // Both copies are the same page, byte for byte.
    Write(kPrimarySuperblockOffset, s, kPageSize);
    Write(kSecondarySuperblockOffset, s, kPageSize);
  }

 private:
  FSProcessor& p_;
  const SuperblockGeometry& g_;
};

}  // namespace

uint32_t GetAgSizeLog2(uint32_t blocks) {
  if (blocks < (1u << 20)) return 13;
  // The shift is done in 64 bits because counts above 2^31 need l = 32.
  uint32_t l = 0;
  while ((uint64_t{1} << l) < blocks) ++l;
  // 2^20 blocks give 13, the same as the branch above; one block more gives 14, which is 65
  // groups.
  return l - 7;
}

SuperblockGeometry PlanFormat(uint32_t sector_size, uint64_t partition_sectors, uint32_t sectors_per_block) {
  SuperblockGeometry g;
  if (sector_size != 512 && sector_size != 1024 && sector_size != 2048 && sector_size != 4096)
    throw FormatImpossible(2, kSiteFile);
  g.sector_size = sector_size;
  g.sectors_per_page = kPageSize / sector_size;
  g.sectors_per_block = sectors_per_block != 0 ? sectors_per_block : g.sectors_per_page;
  // Multiplied in 64 bits so that a huge sectors_per_block cannot wrap round to an accepted size.
  const uint64_t bs = uint64_t{g.sectors_per_block} * sector_size;
  if (bs != 512 && bs != 1024 && bs != 2048 && bs != 4096) throw FormatImpossible(3, kSiteFile);
  g.block_size = static_cast<uint32_t>(bs);
  if (partition_sectors < (16u << 20) / sector_size) throw FormatImpossible(4, kSiteFile);
  uint32_t B = static_cast<uint32_t>(std::min<uint64_t>(partition_sectors / g.sectors_per_block, 0xFFFFFFFFu));
  // Kept before the log and fsck area are taken off, because fs_sectors covers them too.
  const uint32_t total = B;
  const uint32_t M = (1u << 20) / g.block_size;
  // With 262144 blocks of 4096 bytes, 1/256 is 1024 blocks, already 4 whole MiB.
  g.log_length = std::min<uint32_t>(((B >> 8) + M - 1) / M * M, 32 * M);
  if (g.log_length >= B / 10) throw FormatImpossible(5, kSiteFile);
  g.log_start = B - g.log_length;
  B -= g.log_length;
  const uint64_t rounded = (uint64_t{B} + 8191) / 8192 * 8192;
  // Pages are converted to blocks at the end. Continuing the example, 261120 blocks round up to
  // 262144, which needs 8 map pages; with 51 more that is 59 blocks.
  g.fsck_length = static_cast<uint32_t>(((rounded + 32767) / 32768 + 51) * g.sectors_per_page / g.sectors_per_block);
  g.fsck_start = B - g.fsck_length;
  B -= g.fsck_length;
  g.blocks = B;
  // Both limits depend on the final block count, so they come after the two areas are removed.
  g.fixed_metadata_end = FixedMetadataEnd(B, g.block_size);
  g.first_data_block = FirstDataBlock(B, g.block_size);
  if (uint64_t{g.first_data_block} * g.block_size <= 0x21FFF || g.first_data_block >= B)
    throw FormatImpossible(6, kSiteFile);
  g.ag_size = 1u << GetAgSizeLog2(B);
  g.fs_sectors = uint64_t{total} * g.sectors_per_block;
  return g;
}

// PlanFormat's logs are whole MiB, 256 pages each, so rounding down to a multiple of four changes
// nothing for them; it matters only for other geometries.
uint32_t LogPages(const SuperblockGeometry& g) {
  return static_cast<uint32_t>(uint64_t{g.log_length} * g.sectors_per_block / g.sectors_per_page) / 4 * 4;
}

// `log_id` is an output of 16 bytes, to be passed on to WriteBothSuperblocks.
void WriteFreshLog(FSProcessor& p, const SuperblockGeometry& g, const uint16_t* label, uint8_t* log_id) {
  Writer(p, g).FormatLog(LogPages(g), label, log_id);
}

void WriteAggregateInodeTables(FSProcessor& p, const SuperblockGeometry& g, uint32_t stamp) {
  Writer(p, g).WriteAggregateInodes(stamp);
}

void WriteBothSuperblocks(FSProcessor& p, const SuperblockGeometry& g, uint32_t stamp, const uint16_t* label,
                          const uint8_t* volume_id, const uint8_t* log_id) {
  Writer(p, g).WriteSuperblocks(stamp, label, volume_id, log_id);
}

void WriteFormat(FSProcessor& p, const SuperblockGeometry& g, const uint16_t* label, const uint8_t* volume_id) {
  Writer w(p, g);
  // Log pages: the log's length in whole pages, a multiple of four.
  const uint32_t pages = LogPages(g);
  AlignedBuffer first(g.sector_size, g.sector_size);
  p.ReadSectors(0, 1, first.Get());
  const bool keep_boot = std::memcmp(first.Get() + 36, "JFS     ", 8) == 0;
  const uint64_t boot_sectors = kBootAreaBytes / g.sector_size;
  // Must equal the sectors the steps below write: all blocks under the first data block, less a
  // kept boot area, plus the log without its page 0. Change this sum with any change to what is
  // written.
  p.StartProgress(uint64_t{g.first_data_block} * g.sectors_per_block + uint64_t{pages - 1} * g.sectors_per_page -
                  (keep_boot ? boot_sectors : 0));
  uint8_t log_id[16];
  w.FormatLog(pages, label, log_id);
  if (!keep_boot) {
    AlignedBuffer zeros(kBootAreaBytes, g.sector_size);
    std::memset(zeros.Get(), 0, kBootAreaBytes);
    w.Write(0, zeros.Get(), kBootAreaBytes);
  }
  // Taken once, so inodes and superblocks carry the same stamp.
  const uint32_t stamp = static_cast<uint32_t>(std::time(nullptr));
  w.WriteAggregateInodes(stamp);
  w.WriteFileset(stamp);
  w.WriteBlockMap();
  // Last, so the new superblocks appear only after the structures they point to.
  w.WriteSuperblocks(stamp, label, volume_id, log_id);
  p.UpdateProgress();
  p.CheckCopiedSectorCount();
}

}  // namespace jfs
}  // namespace resizer
