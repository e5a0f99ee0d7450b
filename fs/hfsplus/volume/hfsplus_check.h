// The full metadata check of an HFS+ or HFSX volume: every tree walked, every fork's extents claimed once, the used-block bitmap rebuilt and compared with the allocation file.
#pragma once

#include "engine/bitmap.h"
#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_btree_reader.h"
#include "fs/hfsplus/volume/hfsplus_catalog_id_table.h"
#include "fs/hfsplus/volume/hfsplus_header_validator.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace resizer {
namespace hfsplus {

// What a catalog walk hands to an onlooker (the swap-file excluder): the
// folder and regular-file records in key order, and the extents of the forks
// of the files it claims.
class CatalogVisitor {
 public:
  virtual ~CatalogVisitor() = default;
  virtual void ProcessFolderRecord(const uint8_t* key, const uint8_t* record) = 0;
  virtual void ProcessFileRecord(const uint8_t* key, const uint8_t* record) = 0;
  virtual bool IsSwapFile(uint32_t file_id) const = 0;
  virtual void AddExtent(uint32_t file_id, ExtentDescriptor extent) = 0;
};

// What the full check counted.
struct CheckTotals {
  uint32_t files = 0;    // regular files that are not hard links, plus the special entries below
  uint32_t folders = 0;  // folders other than the root
  EntryCounts entries;   // hard-link files, symbolic links, devices, sockets, FIFOs
  uint32_t user_file_blocks = 0;
  uint32_t journal_info_file_id = 0;
  uint32_t journal_file_id = 0;
  uint16_t root_name[kLabelAreaUnits] = {};  // the root folder thread's name, host order
};

// The volume as the check sees it.
struct CheckedVolume {
  const uint8_t* header = nullptr;  // the 512-byte volume header
  HeaderGeometry geometry;
  bool case_sensitive = false;      // binary catalog order (HFSX with compare type 0xBC)
  bool hot_files = false;           // the hot-files tree is checked too (HFSX)
  // Reads `count` sectors (relative to the volume) into a sector-aligned buffer.
  std::function<void(uint64_t sector, uint32_t count, void* buffer)> read;
  // The journal's copy of the journal info block (its offset at byte 36,
  // its size at 44), or null: the block is then read from the volume.
  const uint8_t* journal_info = nullptr;
  // Called once per node and chunk read; raises Canceled when asked to stop.
  std::function<void()> poll;
};

// The check of one volume. It throws at the first damage, repairs nothing,
// and keeps what it found until then. Not safe for concurrent use.
//
// The full check (CheckVolume):
//  1. clear the used-block bitmap; mark the blocks holding the first 1536
//     and the last 1024 bytes of the volume;
//  2. the startup file's extents;
//  3. the extents overflow tree's header and extents, then the bad-block
//     file's extents (when the volume has spared blocks);
//  4. the catalog tree's header and extents, then its walk: keys in order,
//     records and threads paired, forks of every file claimed, hard links
//     resolved in the private folder, the journal files where the journal
//     info block says;
//  5. the attributes tree's header, extents and walk (when it has blocks);
//     on HFSX the hot-files tree (hfsplus_check_hot_files.h);
//  6. the allocation file read with its own extents claimed;
//  7. the rebuilt bitmap compared with the allocation file, run by run.
// Every failure is the internal error 0x70001 with the texts in the source,
// except a block claimed twice (CorruptBlockBitmap). The whole check reads
// the trees' nodes ahead (BTreeReader::ReadAhead), and drops what it read
// ahead when it ends.
class MetadataCheck {
 public:
  MetadataCheck(BTreeReader& reader, CheckedVolume volume, Bitmap& used, CatalogVisitor* visitor);

  void CheckVolume();
  // Reads the allocation file into `out` (one bit per block); with `mark`
  // also claims its own extents in the used-block bitmap.
  void ReadAllocationFile(Bitmap& out, bool mark);
  void CheckForkExtents(const uint8_t* fork, uint32_t file_id, uint8_t fork_type, bool btree_file);
  void MarkBadBlocks();
  void CheckCatalogFile();
  void CheckAttributesFile();

  const CheckTotals& totals() const { return totals_; }
  const Bitmap& bad_blocks() const { return bad_blocks_; }

 private:
  struct PreviousKey {
    uint8_t bytes[kMaxKeyBytes] = {};
    bool empty = true;
  };
  // What differs between the walks of the catalog and the attributes tree
  // (the leaf records' check is the walk's `Leaf` argument).
  struct TreeWalk {
    uint32_t tree = 0;
    uint32_t min_key = 0, max_key = 0;  // the key length field, rounded up to even
    uint32_t kept_key_bytes = 0;        // of the previous key
    int64_t (*compare)(const uint8_t*, const uint8_t*) = nullptr;
  };
  // The one walk of an index or leaf node and, depth first, of its children:
  // each node once, at the level its parent says; keys in range and rising
  // across the whole tree; child numbers within the tree; leaf records to
  // `leaf(key, data, length)`. Called per record, so the leaf check is a
  // template argument, not a std::function.
  template <typename Leaf>
  void WalkNode(const TreeWalk& walk, const Leaf& leaf, uint32_t node, uint32_t level, PreviousKey& previous);
  static void KeepPrevious(const TreeWalk& walk, const uint8_t* key, PreviousKey& previous);
  void CheckCatalogNode(uint32_t node, uint32_t level, PreviousKey& previous);
  void CheckAttributesNode(uint32_t node, uint32_t level, PreviousKey& previous);
  void CheckCatalogLeafRecord(const uint8_t* key, const uint8_t* data, uint32_t length);
  void CheckFileRecord(const uint8_t* key, const uint8_t* data, uint32_t length);
  void CheckJournalFile(const uint8_t* key, const uint8_t* data, uint32_t id);
  void CheckHardLinks();
  // Checks an extent against the volume, refuses a block already claimed, claims it.
  void Claim(ExtentDescriptor e, Bitmap* also = nullptr);
  void CompareWithAllocationFile(const Bitmap& allocation) const;
  // The visited-node guard of a walk: a node met twice is "Invalid node number".
  void Visit(Bitmap& visited, uint32_t node) const;
  int64_t CompareCatalogKeys(const uint8_t* a, const uint8_t* b) const;
  const uint8_t* Fork(size_t offset) const { return VolumeHeaderView(volume_.header).fork(offset); }

  BTreeReader& reader_;
  CheckedVolume volume_;
  Bitmap& used_;
  CatalogVisitor* visitor_;
  Bitmap bad_blocks_;
  Bitmap visited_;
  CheckTotals totals_;
  // A key kept in keys_: its offset and its length (length field included).
  struct KeptKey {
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  const uint8_t* KeyOf(KeptKey k) const { return keys_.data() + k.offset; }
  KeptKey KeepKey(const uint8_t* key, uint32_t size);
  CatalogIdTable<KeptKey> records_awaiting_threads_;  // catalog id -> its record's key
  CatalogIdTable<KeptKey> threads_awaiting_records_;  // catalog id -> the key its thread names
  std::vector<uint8_t> keys_;  // the bytes of the kept keys, back to back
  std::map<uint32_t, uint32_t> hard_links_;                   // inode number -> links met
  uint64_t journal_offset_ = 0, journal_size_ = 0;
  bool journal_read_ = false;
};

}  // namespace hfsplus
}  // namespace resizer
