// FAT directory copy: FatDirectories' conversion of a directory's entries for a new layout (dead entries dropped, first
// clusters renumbered through the move's block map, the high cluster word for FAT32, the root's label re-created) and
// its reads of cluster sectors and the fixed root; FatBlockReader's reading of the blocks it handed out.
//
// Converting a directory (FatDirectories::Convert):
//  1. a directory other than the root must begin with "." and "..";
//  2. the live entries (long-name runs with their 8.3 entry) are copied in
//     order, towards the start only, so source and destination may share a
//     buffer; deleted entries, orphan long-name entries and the root's old
//     label entry are dropped, and so is a file the file filter leaves out;
//  3. each 8.3 entry gets its new first cluster: 0 for an empty file and for
//     entries that name the root, the mapped cluster number otherwise;
//  4. the root gets its label entry back at the end of its live entries;
//  5. the rest of the destination is zeroed.
#include "fs/fat/fat_directory_copy.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"
#include "fs/fat/fat_block_reader.h"
#include "fs/fat/fat_directories.h"
#include "fs/fat/fat_merge_names.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"
#include "fs/fat/fat_volume.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100041;

// The mask 0x18 keeps the directory and volume-label bits, so the entry must be a directory and
// not a label; other attributes such as hidden do not matter.
bool IsDotEntry(const uint8_t* e, const char* name11) {
  return std::memcmp(e, name11, 11) == 0 && (e[11] & 0x18) == fat::kAttrDirectory;
}

}  // namespace

namespace fat {

// tm_year counts from 1900, so 80 to 207 is 1980 to 2107, what seven bits of year can hold.
// 2024-03-15 10:30:20 gives the date 44 << 9 | 3 << 5 | 15 = 0x586F and the time 10 << 11 | 30 <<
// 5 | 10 = 0x53CA; seconds are kept in steps of two.
uint32_t CurrentDosTime() {
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr || local.tm_year < 80 || local.tm_year > 207) return (1u << 5 | 1u) << 16;
  const uint32_t date = static_cast<uint32_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  const uint32_t time = static_cast<uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  return date << 16 | time;
}

}  // namespace fat

// Each entry's fields are read and its new cluster worked out before the entry is moved, since the
// move may overwrite the bytes `e` and `d` point at. A throw can leave the destination, and with
// it a shared source, partly converted.
void FatDirectories::Convert(const uint8_t* source, uint32_t source_count, uint8_t* destination, uint32_t capacity,
                             const FatBlockPlaces* map, uint32_t map_offset, bool root,
                             const std::vector<uint32_t>* chain, const FatBlockReader* numbering,
                             uint32_t root_cluster) const {
  const FatVolume& volume = volume_;
  using fat::kDirEntrySize;
  const FatBlockReader& blocks = numbering != nullptr ? *numbering : volume.block_reader();
  if (!root && (source_count < 2 || !IsDotEntry(source, ".          ") ||
                !IsDotEntry(source + kDirEntrySize, "..         ")))
    ThrowInternalError(3, kSiteFile, "Internal error: attempt to copy non-directory as directory");
  // An other_type of 0 names no second variant; the volume's own type then stands for both sides.
  const uint32_t other = blocks.ratios().other_type != 0 ? blocks.ratios().other_type : volume.type();
  // When neither side is FAT32 the high word keeps the source's bytes.
  const bool write_high = volume.type() == kFSFAT32 || other == kFSFAT32;
  // The bound on mapped cluster indexes follows the other side's variant; FAT12 shares the FAT16
  // bound.
  const uint32_t limit = other == kFSFAT32 ? fat::kFat32MaxClusters : fat::kFat16MaxClusters;
  uint32_t out = 0;
  // NOTE: the destination may be the source: entries move only down, over
  // entries the reader has handed out.
  fat::DirectoryEntries reader(source, source_count);
  for (fat::DirectoryEntry r; reader.Next(r);) {
    if (r.orphan) continue;
    const uint8_t* e = source + uint64_t{r.first} * kDirEntrySize;
    const uint32_t n = r.long_entries;
    // The root's old label: a new one is made below.
    if (root && n == 0 && (e[11] & fat::kAttrVolumeLabel) != 0) continue;
    const uint8_t* entry = e + uint64_t{n} * kDirEntrySize;
    const fat::DirEntryView d(entry);
    uint32_t value = 0;
    bool verbatim = false;
    // A label entry that gets here, for instance one outside the root, is copied with its cluster
    // field untouched.
    if ((d.attributes() & fat::kAttrVolumeLabel) != 0) {
      verbatim = true;
    } else if (!d.is_directory() && d.size() == 0) {
      // An empty file has no cluster the filter could test, so the selection decides by the
      // entry's place: its directory's chain and its index in it. A directory also has size 0,
      // hence the test for one above.
      if (volume.selection().active() &&
          !volume.selection().KeepsEmptyEntry(FatVolumeWalk::EntrySlots(volume), chain, r.index(), volume.walks().DirectoryRanks()))
        continue;
      value = 0;
    } else {
      // The result is a cluster index or one of the special codes compared below, so the codes
      // must be ruled out before it is used as an index.
      const int32_t c = volume.FirstCluster(entry);
      if (c == fat::kEntryNoCluster) {
        value = 0;
      } else if (c == volume.geometry().root.EntryCode() || c == fat::kEntryRootCluster) {
        // Typically the ".." of a directory directly under the root, which has to name the root's
        // new place.
        value = root_cluster;
      } else {
        bool keep;
        // An error from the check is turned into this function's internal error, so a caller meets
        // one kind of failure for a directory that cannot be converted.
        try {
          keep = volume.selection().CheckEntryCluster(volume.table(), volume.clusters(), static_cast<uint32_t>(c));
        } catch (const Common::Error&) {
          ThrowInternalError(4, kSiteFile, "Internal error: FAT directory became corrupted");
        }
        if (!keep) continue;
        value = static_cast<uint32_t>(c) + 2;
        if (map != nullptr) {
          // The map is indexed by destination blocks: with split 2, first block 10 and map_offset
          // 3 the entry is looked up at 2 * 10 + 3 = 23. The product is 64 bits wide, so the range
          // test below sees the true value before it is narrowed.
          const uint64_t index =
              uint64_t{blocks.ratios().split} * blocks.FirstBlockIndex(volume.table().IndexOf(static_cast<uint32_t>(c))) + map_offset;
          if (index >= map->Count()) ThrowInternalError(5, kSiteFile, "Internal error: invalid value in block map");
          const std::optional<uint32_t> mapped = map->Cluster(static_cast<uint32_t>(index));
          // A block without a place, or one past the variant's last cluster, must not reach the
          // disk as a first cluster.
          if (!mapped.has_value() || *mapped > limit)
            ThrowInternalError(6, kSiteFile, "Internal error: invalid value in block map");
          value = *mapped + 2;
        }
      }
    }
    // The n long-name entries and the 8.3 entry need n + 1 places: with capacity 16 and out 14, n
    // = 1 fits and n = 2 throws. `out` never exceeds `capacity`, so the subtraction does not wrap.
    if (n >= capacity - out || out >= capacity)
      ThrowInternalError(7, kSiteFile, "Internal error: not enough space to convert directory");
    uint8_t* to = destination + uint64_t{out} * kDirEntrySize;
    // In a shared buffer the two ranges can overlap, which memmove allows; until the first entry
    // is dropped they are the same and nothing moves.
    if (to != e) std::memmove(to, e, (uint64_t{n} + 1) * kDirEntrySize);
    uint8_t* short_entry = to + uint64_t{n} * kDirEntrySize;
    if (!verbatim) {
      const fat::MutableDirEntryView d(short_entry);
      d.set_cluster_low(static_cast<uint16_t>(value));
      if (write_high) d.set_cluster_high(static_cast<uint16_t>(value >> 16));
    }
    out += n + 1;
  }
  static const uint8_t kBlankLabel[11] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  const uint8_t* copy_label = blocks.copy_label();
  // A copy label of eleven spaces means no label, and the root then gets no label entry.
  if (root && std::memcmp(copy_label, kBlankLabel, 11) != 0) {
    if (out >= capacity) ThrowInternalError(8, kSiteFile, "Internal error: not enough space to place volume label");
    uint8_t* label = destination + uint64_t{out} * kDirEntrySize;
    fat::StampNewEntry(label, fat::CurrentDosTime());
    // Name and attribute are written after the stamp, so they stand whatever the stamp puts in
    // those bytes.
    std::memcpy(label, copy_label, 11);
    label[11] = fat::kAttrVolumeLabel;
    ++out;
  }
  // A zero first byte marks the directory's end. In a shared buffer this also wipes the old
  // entries left behind the last one written.
  if (out < capacity) std::memset(destination + uint64_t{out} * kDirEntrySize, 0, uint64_t{capacity - out} * kDirEntrySize);
}

}  // namespace resizer

namespace resizer {

// `cluster` only fixes the start: `count` may run past that cluster's end, which ReadBlocksAt uses
// to read adjacent clusters in one request. With data_start 100, 8 sectors per cluster, cluster 5
// and offset 3 the read starts at sector 143.
void FatDirectories::ReadClusterSectors(uint32_t cluster, uint32_t offset, uint32_t count, void* buffer) {
  if (count == 0) return;
  const uint64_t first = volume_.geometry().data_start + uint64_t{volume_.cluster_sectors()} * cluster;
  volume_.ReadDataSectors(first + offset, count, buffer);
}

// The whole root is read into a buffer of its own, so `destination` may be smaller than the region
// as long as the live entries fit. 32 sectors of 512 bytes give 512 source entries.
void FatDirectories::ReadFixedRoot(uint8_t* destination, uint32_t capacity, const FatBlockPlaces* map,
                                   uint32_t map_offset, const FatBlockReader* numbering, uint32_t root_cluster) {
  const fat::FatGeometry& g = volume_.geometry();
  const uint32_t sector_size = volume_.sector_size();
  if (!g.root.fixed() || g.root_sectors == 0)
    ThrowInternalError(9, kSiteFile, "Internal error: no fixed root directory to read");
  AlignedBuffer root(size_t{g.root_sectors} * sector_size, sector_size);
  volume_.ReadDataSectors(g.data_start - g.root_sectors, g.root_sectors, root.Get());
  Convert(static_cast<const uint8_t*>(root.Get()),
          static_cast<uint32_t>(uint64_t{g.root_sectors} * sector_size / fat::kDirEntrySize), destination, capacity,
          map, map_offset, true, nullptr, numbering, root_cluster);
}

// Each round of the loop takes `c` list entries starting at i, fills c blocks of `buffer` and
// moves on by both. What the entry at i is decides the round: a directory's first block, a run of
// file blocks, the fixed root or filler. `buffer` must hold `count` blocks.
void FatBlockReader::ReadBlocksAt(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t block_offset,
                                  const FatBlockPlaces* map, uint32_t map_offset, uint32_t root_cluster) {
  TakeFigures();
  const uint32_t spc = f_.spc, s = f_.s, g = f_.g, b = f_.b;
  const FatTable& table = *f_.table;
  const Bitmap& directories = *f_.directories;
  const uint64_t unit = uint64_t{g} * b;
  const uint64_t block_bytes = uint64_t{b} * volume_.sector_size();
  const uint64_t nb = BlockCount();
  // Left empty, it compares unequal to every table index, so no directory is then taken for the
  // root.
  std::optional<uint32_t> root_table;  // none: the root is not in clusters
  if (volume_.geometry().root.cluster().has_value()) root_table = table.IndexOf(*volume_.geometry().root.cluster());
  uint32_t i = 0;
  while (i < count) {
    uint32_t x = list[i];
    uint32_t c = 1;
    if (FatListEntry::Of(x).is_block() && x < nb + block_offset) {
      if (x < block_offset) ThrowInternalError(10, kSiteFile, "Internal error: block number is less then offset");
      x -= block_offset;
      // Dividing a block number by `s` gives the table index of its cluster, and the remainder the
      // block's place in that cluster: with s = 4, block 10 is block 2 of table index 2.
      const uint32_t t = x / s;
      if (t >= table.used_count()) ThrowInternalError(11, kSiteFile, "Internal error: invalid number of block to be read");
      if (directories.Test(t)) {
        // The whole chain from t, then its live entries converted into c list entries.
        std::vector<uint32_t> chain;
        for (uint32_t cur = t;;) {
          chain.push_back(cur);
          const FatTable::Link link = table.LinkOf(cur);
          if (link.ends_chain()) break;
          const std::optional<uint32_t> v = link.next();
          // A chain longer than the number of used clusters must loop, so the length test ends the
          // walk on a cyclic chain.
          if (!v || *v >= table.used_count() || chain.size() > table.used_count())
            ThrowInternalError(12, kSiteFile, "Internal error: invalid directory FAT chain");
          cur = *v;
        }
        const bool root = root_table == t;
        uint32_t chain_clusters = 0;
        const uint64_t used = volume_.walks().DirectoryUsedSectors(volume_.volume(), t, chain_clusters, root_entries());
        // The used sectors are rounded up to whole units: with g = 2 and b = 4 a unit is 8
        // sectors, so 9 used sectors take 2 units, that is 4 list entries.
        const uint64_t entries = uint64_t{g} * ((used + unit - 1) / unit);
        // The directory fills the next `c` places of the list, which must be there; what those
        // places hold is not looked at.
        if (entries > count - i) ThrowInternalError(13, kSiteFile, "Internal error: not enough space to read directory");
        c = static_cast<uint32_t>(entries);
        const uint64_t chain_bytes = uint64_t{chain.size()} * spc * volume_.sector_size();
        // The full chain is read aside because it can be longer than the room the converted
        // entries get in `buffer`.
        AlignedBuffer data(chain_bytes, volume_.sector_size());
        uint8_t* p = static_cast<uint8_t*>(data.Get());
        for (size_t k = 0; k < chain.size();) {
          size_t run = 1;
          const uint32_t first = table.ClusterOf(chain[k]);
          // Neighbouring table indexes can have free clusters between them on disk, so the cluster
          // numbers must be consecutive too before one request covers them.
          while (k + run < chain.size() && chain[k + run] == chain[k] + run && table.ClusterOf(chain[k + run]) == first + run)
            ++run;
          volume_.directories().ReadClusterSectors(first, 0, static_cast<uint32_t>(run * spc), p + k * spc * volume_.sector_size());
          k += run;
        }
        volume_.directories().Convert(p, static_cast<uint32_t>(chain_bytes / fat::kDirEntrySize), buffer,
                         static_cast<uint32_t>(c * block_bytes / fat::kDirEntrySize), map, map_offset, root, &chain, this, root_cluster);
      } else {
        // A run of file blocks, consecutive on disk, with holes (fillers) between them.
        uint32_t holes = 0, last = x;
        uint32_t j = i + 1;
        for (; j < count; ++j) {
          const uint32_t y = list[j];
          if (FatListEntry::Of(y).is_filler()) {
            ++holes;
            continue;
          }
          if (!FatListEntry::Of(y).is_block() || y < block_offset || y - block_offset != last + 1) break;
          const uint32_t next = y - block_offset;
          // Going on into the next cluster needs one that exists, holds no directory and lies
          // directly behind on disk; otherwise a single read could not cover the run.
          if (next / s != last / s) {
            const uint32_t nt = next / s;
            if (nt >= table.used_count() || directories.Test(nt) || table.ClusterOf(nt) != table.ClusterOf(last / s) + 1) break;
          }
          last = next;
        }
        // Trailing fillers belong to the run too; data blocks = c - holes.
        c = j - i;
        const uint32_t data_blocks = c - holes;
        // The data is read into the end of the run's space and spread forwards. Block d never
        // moves past its own place, so no unmoved block is overwritten. For the list A, filler, B
        // the read fills slots 1 and 2; A moves to slot 0, slot 1 is zeroed, B stays.
        uint8_t* tail = buffer + uint64_t{holes} * block_bytes;
        volume_.directories().ReadClusterSectors(table.ClusterOf(t), (x % s) * b, static_cast<uint32_t>(uint64_t{data_blocks} * b), tail);
        uint32_t d = 0;
        for (uint32_t k = 0; k < c; ++k) {
          uint8_t* slot = buffer + uint64_t{k} * block_bytes;
          if (FatListEntry::Of(list[i + k]).is_filler()) {
            std::memset(slot, 0, block_bytes);
          } else {
            uint8_t* from = tail + uint64_t{d} * block_bytes;
            if (from != slot) std::memmove(slot, from, block_bytes);
            ++d;
          }
        }
      }
    } else if (FatListEntry::Of(x).is_fixed_root()) {
      while (i + c < count && FatListEntry::Of(list[i + c]).is_filler()) ++c;
      // The fillers behind the root's entry are the room its converted entries may use.
      volume_.directories().ReadFixedRoot(buffer, static_cast<uint32_t>(c * block_bytes / fat::kDirEntrySize), map, map_offset, this, root_cluster);
    } else if (FatListEntry::Of(x).is_filler()) {
      while (i + c < count && FatListEntry::Of(list[i + c]).is_filler()) ++c;
      std::memset(buffer, 0, c * block_bytes);
    } else {
      // With a non-zero offset, the first number past the last block also names the fixed root;
      // the numbers counting up from it and the fillers after them are its room.
      if (block_offset == 0 || x != nb + block_offset)
        ThrowInternalError(14, kSiteFile, "Internal error: invalid number of block to be read");
      while (i + c < count && list[i + c] == x + c) ++c;
      while (i + c < count && FatListEntry::Of(list[i + c]).is_filler()) ++c;
      volume_.directories().ReadFixedRoot(buffer, static_cast<uint32_t>(c * block_bytes / fat::kDirEntrySize), map, map_offset, this, root_cluster);
    }
    buffer += uint64_t{c} * block_bytes;
    i += c;
  }
}

}  // namespace resizer
