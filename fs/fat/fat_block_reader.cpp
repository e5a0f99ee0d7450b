// FatBlockReader's range states and pass (the hand-out of one volume's blocks in chain order, one chain segment at a
// time, sized in destination clusters) and its reading of the handed-out blocks.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/fat/fat_block_reader.h"

#include "engine/engine_errors.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x50100042;

constexpr uint32_t kFiller = FatListEntry::Filler().word();
constexpr uint32_t kFixedRootStart = FatListEntry::FixedRoot().word();
constexpr uint32_t kRangeUsed = FATSourceProcessor::kRangeUsed;
constexpr uint32_t kRangeUnplaced = FATSourceProcessor::kRangeUnplaced;
constexpr uint32_t kRangeBad = FATSourceProcessor::kRangeBad;
constexpr uint32_t kRangeExact = FATSourceProcessor::kRangeExact;
constexpr uint32_t kRangeFree = FATSourceProcessor::kRangeFree;

// IsGetBlocksError compares against this text as well as the code, so both sides must keep using
// the one constant.
constexpr char kGetBlocksText[] = "Internal error: error during second pass";

// Nothing could be handed out: the planning pass turns it into NotEnoughMemory.
Common::Error GetBlocksError(unsigned site) { return Common::Error(site, kSiteFile, 0x70001, kGetBlocksText); }

}  // namespace

// An error counts only when code and full text both match, so another error with the same code is
// not taken for a failed hand-out. The end pointer leaves out the terminating zero that sizeof
// counts.
bool IsGetBlocksError(const Common::Error& e) {
  if (e.GetCode() != 0x70001) return false;
  Common::Utf16String text;
  e.GetText(text);
  return text == Common::Utf16String(kGetBlocksText, kGetBlocksText + sizeof kGetBlocksText - 1);
}

FatBlockReader::FatBlockReader(FATProcessor& volume, const FatBlockRatios& ratios) : volume_(volume), ratios_(ratios) {
  TakeFigures();
}

FatBlockReader::FatBlockReader(FATProcessor& volume, const FatBlockRatios& ratios, uint32_t root_entries,
                               const uint8_t* copy_label)
    : volume_(volume), ratios_(ratios), root_entries_(root_entries) {
  // The 11 bytes are copied, so the caller's label buffer need not outlive the reader. They carry
  // no terminator.
  if (copy_label != nullptr) {
    std::array<uint8_t, 11> label;
    std::memcpy(label.data(), copy_label, label.size());
    copy_label_ = label;
  }
  TakeFigures();
}

uint32_t FatBlockReader::root_entries() const { return root_entries_.value_or(volume_.volume().root_entries_in_use()); }

const uint8_t* FatBlockReader::copy_label() const {
  return copy_label_.has_value() ? copy_label_->data() : volume_.volume().volume_label();
}

uint32_t FatBlockReader::RootBlockCount() const {
  return FatRootBlockCount(ratios_, root_entries(), volume_.sectors_per_block(), volume_.sector_size());
}

FSProcessor& FatBlockReader::source_processor() const { return volume_; }
Fdisk::SimpleDisk* FatBlockReader::disk() const { return volume_.disk(); }
uint32_t FatBlockReader::sectors_per_block() const { return volume_.sectors_per_block(); }
uint32_t FatBlockReader::used_blocks() const { return BlockCount(); }
// Every used cluster counts s pieces, including bad clusters and pieces past a file's last used
// sector. With a group ratio this is still the number of clusters, not of grouped blocks.
uint32_t FatBlockReader::BlockCount() const { return ratios_.split * volume_.table().used_count(); }
// A cluster with table index i owns blocks i * s to i * s + s - 1, so with s = 4 a root at index 5
// starts at block 20.
std::optional<uint32_t> FatBlockReader::RootFirstBlock() const {
  const std::optional<uint32_t> root = volume_.geometry().root.cluster();
  if (!root.has_value()) return std::nullopt;
  return volume_.table().IndexOf(*root) * ratios_.split;
}
void FatBlockReader::ReadBootArea(uint32_t count, uint8_t* buffer) { ReadFatReservedSectors(volume_.volume(), count, buffer); }

// Flags start as exact and lose that bit as soon as one condition fails, while the other bits
// accumulate over the clusters touched. The answer depends on the pass: kRangeUnplaced appears
// only once Start has run, because placed_ describes nothing before that.
uint32_t FatBlockReader::RangeState(uint64_t start, uint32_t count) const {
  uint32_t flags = kRangeExact;
  const FatTable& table = volume_.table();
  const uint64_t data = volume_.start() + volume_.geometry().data_start;
  uint64_t n = count;
  // NOTE: the fixed root directory is read from disk when it is handed out
  // (the first batch without a destination): until then a range over it
  // holds source data that must not be overwritten.
  // The data part of the range still adds its flags (a bad cluster there).
  uint32_t root_flags = 0;
  // The fixed root occupies the root_sectors sectors just before the data area. With data at 1000
  // and 32 root sectors, 8 sectors from 960 end at 968 and miss it, while 9 sectors touch it. In
  // the unconstrained phase the root has already been handed out, so it adds nothing.
  if (volume_.geometry().root.fixed() && volume_.geometry().root_sectors != 0 && start < data && start + n > data - volume_.geometry().root_sectors) {
    if (pass_ == Pass::Started) root_flags = kRangeUsed | kRangeUnplaced;
    if (pass_ == Pass::Idle) root_flags = kRangeUsed;
  }
  // Sectors ahead of the data area other than the fixed root give no flags. A range that straddles
  // the border is cut to its data part and can't be exact, since no block starts at its first
  // sector.
  if (start < data) {
    if (start + n <= data) return root_flags;
    n -= data - start;
    start = data;
    flags &= ~kRangeExact;
  }
  const uint32_t spc = volume_.sectors_per_block();
  const uint64_t rel = start - data;
  const uint64_t data_sectors = uint64_t{volume_.block_count()} * spc;
  // Sectors behind the last cluster belong to no block. The test for n == 0 also keeps rel + n - 1
  // below from wrapping.
  if (rel >= data_sectors || n == 0) return root_flags;
  n = std::min(n, data_sectors - rel);
  // Both cluster numbers are inclusive: with 8 sectors per cluster, rel 12 and n 10 cover sectors
  // 12 to 21, so c0 = 1 and c1 = 2.
  const uint32_t c0 = static_cast<uint32_t>(rel / spc), c1 = static_cast<uint32_t>((rel + n - 1) / spc);
  // Without a ranked table no table index is available, so only the used bits count: one free
  // cluster makes the whole range free, otherwise it is used. Exact, bad and unplaced are not
  // reported here.
  if (table.used_count() == 0 || !table.ranked()) {
    for (uint32_t c = c0; c <= c1; ++c)
      if (!table.IsUsed(c)) return root_flags | kRangeFree;
    return root_flags | kRangeUsed;
  }
  const uint32_t s = ratios_.split, g = ratios_.group, b = spc / s;
  // t follows c through the range as a table index. It advances only past used clusters, because
  // free ones have no index.
  uint32_t t = table.IndexOf(c0);
  // Exact test.
  bool exact = rel % b == 0 && table.IsUsed(c0) && !volume_.walks().directory_clusters().Test(t) && table.Value(t) != fat::kInvalidCluster;
  // A grouped block is exact only if it lies on disk in one run: each next member must have both
  // the next table index and the next cluster number. For a head at index 10 in cluster 50, the
  // second member must be index 11 in cluster 51. A chain that ends before g members is still
  // exact, but the used sectors of all members must fit in n.
  if (exact && g > 1) {
    exact = block_heads_.Test(t);
    uint64_t total = 0;
    uint32_t cur = t;
    for (uint32_t k = 0; exact && k < g; ++k) {
      total += spc == 1 ? 1 : volume_.walks().ClusterFill(cur) + 1;
      if (total > n) exact = false;
      const FatTable::Link link = table.LinkOf(cur);
      if (link.ends_chain() || k + 1 == g) break;
      const std::optional<uint32_t> v = link.next();
      if (!v || *v != t + k + 1 || c0 + k + 1 >= volume_.block_count() || !table.IsUsed(c0 + k + 1)) {
        exact = false;
        break;
      }
      cur = *v;
    }
  } else if (exact && spc > 1) {
    // ClusterFill is the zero-based last used sector, so e is one past the used data. With 8
    // sectors per cluster, b = 4, c0 = 3 and fill 5, e is 30. A range from 28 then needs only 2
    // sectors to be exact, and one from 24 needs 4.
    const uint64_t e = uint64_t{c0} * spc + volume_.walks().ClusterFill(t) + 1;
    exact = rel < e && std::min<uint64_t>(e - rel, b) <= n;
  }
  if (!exact) flags &= ~kRangeExact;
  for (uint32_t c = c0; c <= c1; ++c) {
    if (!table.IsUsed(c)) {
      flags |= kRangeFree;
      continue;
    }
    const int32_t v = table.Value(t);
    // An invalid entry reads as free space although its cluster has a table index, so t still
    // advances below.
    if (v == fat::kInvalidCluster) {
      flags |= kRangeFree;
    } else if (v == fat::kBadCluster) {
      flags |= kRangeBad;
      // Directories count as used over the whole cluster, whatever their fill. Their pieces are
      // placed together in NextBlocks, so testing the first piece answers for all of them.
      flags &= ~kRangeExact;
    } else if (volume_.walks().directory_clusters().Test(t) || spc == 1) {
      flags |= kRangeUsed;
      if (pass_ != Pass::Idle && (flags & kRangeUnplaced) == 0) {
        std::optional<uint64_t> block = uint64_t{s} * t;
        // With a group ratio, placed_ is indexed by block number and not by table index, so the
        // map has to translate. A cluster without a number counts as unplaced.
        if (g != 1) block = BlockMapValue(t);
        if (!block || !IsPlaced(*block)) flags |= kRangeUnplaced;
      }
    } else {
      const uint32_t first = c == c0 ? static_cast<uint32_t>(rel % spc) : 0;
      const uint32_t last = c == c1 ? static_cast<uint32_t>((rel + n - 1) % spc) : spc - 1;
      // Only sectors up to the fill hold data. If the range touches nothing but the slack behind
      // it, the cluster adds no flag at all, neither used nor free.
      const uint32_t limit = std::min(last, volume_.walks().ClusterFill(t));
      if (first <= limit) {
        flags |= kRangeUsed;
        if (pass_ != Pass::Idle && (flags & kRangeUnplaced) == 0) {
          if (g == 1) {
            // Only the pieces the range touches are tested. With 8 sectors per cluster, s = 4, b =
            // 2 and t = 5, sectors 3 to 6 touch blocks 21 to 23.
            for (uint64_t k = uint64_t{t} * s + first / b; k <= uint64_t{t} * s + limit / b; ++k)
              if (!IsPlaced(k)) flags |= kRangeUnplaced;
          } else if (const std::optional<uint32_t> block = BlockMapValue(t); !block || !IsPlaced(*block)) {
            flags |= kRangeUnplaced;
          }
        }
      }
    }
    ++t;
  }
  return flags | root_flags;
}

// Marking the block placed makes NextBlocks pass over it later in the same pass. An exact range
// starts in the data area, so the subtraction below can't wrap.
std::optional<uint32_t> FatBlockReader::PlaceExactBlock(uint64_t sector) {
  const uint32_t b = volume_.sectors_per_block() / ratios_.split;
  if ((RangeState(sector, ratios_.group * b) & kRangeExact) == 0) return std::nullopt;
  const uint64_t p = (sector - volume_.start() - volume_.geometry().data_start) / b;
  const uint64_t c = p / ratios_.split;
  if (c >= volume_.block_count() || !volume_.table().IsUsed(static_cast<uint32_t>(c)))
    ThrowInternalError(1, kSiteFile, "Internal error: exact block can't be free");
  const uint32_t t = volume_.table().IndexOf(static_cast<uint32_t>(c));
  if (ratios_.group > 1) {
    if (!block_heads_.Test(t)) ThrowInternalError(2, kSiteFile, "Internal error: exact block should be first");
    // Two numberings meet here: placed_ takes the block's rank among the heads, while the list
    // entry returned is the head's table index, as NextBlocks writes it.
    placed_.Set(block_view_->CountSet(0, t), true);
    return t;
  }
  // With s = 4 and b = 2, data sector 26 is piece 13, the second piece of cluster 3. If that
  // cluster has table index 2, the block is 2 * 4 + 1 = 9.
  const uint64_t block = uint64_t{ratios_.split} * t + p % ratios_.split;
  placed_.Set(static_cast<uint32_t>(block), true);
  return static_cast<uint32_t>(block);
}

void FatBlockReader::TakeFigures() {
  f_.spc = volume_.sectors_per_block();
  f_.s = ratios_.split;
  f_.g = ratios_.group;
  f_.b = f_.s == 0 ? 0 : f_.spc / f_.s;
  f_.table = &volume_.table();
  f_.directories = &volume_.walks().directory_clusters();
}

// Whichever member t is, a grouped block or a directory gives the same start, and NextBlocks
// relies on this to recognise a unit it has already placed. Needs the numbering, except for a file
// cluster with group ratio 1.
FatBlockReader::BlockSpan FatBlockReader::GetBlockSpan(uint32_t t) const {
  BlockSpan span;
  const uint32_t spc = f_.spc, g = f_.g;
  if (!f_.directories->Test(t)) {
    if (g == 1) {
      span.single = true;
      span.clusters = 1;
      span.sectors = spc == 1 ? 1 : volume_.walks().ClusterFill(t) + 1;
      span.start = t;
      return span;
    }
    uint32_t cur = BlockHead(NumberedBlock(t));
    span.start = cur;
    for (uint32_t k = 0; k < g; ++k) {
      ++span.clusters;
      span.sectors += spc == 1 ? 1 : volume_.walks().ClusterFill(cur) + 1;
      if (k + 1 == g) break;
      const std::optional<uint32_t> v = f_.table->Next(cur);
      if (!v) break;
      cur = *v;
    }
    return span;
  }
  uint32_t start;
  // With group ratio 1 the map works in directory ranks: t becomes its rank, the map gives the
  // rank of the chain's first cluster, and FindNthSet turns that back into a table index. If
  // indexes 3, 7 and 9 are directories and 9 continues the chain of 3, rank 2 maps to rank 0 and
  // so to index 3.
  if (g == 1)
    start = block_view_->FindNthSet(0, NumberedBlock(block_view_->CountSet(0, t)), f_.table->used_count());
  else
    start = BlockHead(NumberedBlock(t));
  span.start = start;
  span.sectors = volume_.walks().DirectoryUsedSectors(volume_.volume(), start, span.clusters, root_entries());
  return span;
}

// With a group ratio the numbering must exist, since the number of blocks is the number of heads
// in block_view_.
void FatBlockReader::Start(const FATProcessor* destination) {
  TakeFigures();
  const uint32_t blocks = ratios_.group > 1 ? (volume_.table().used_count() == 0 ? 0 : block_view_->CountSet(0, volume_.table().used_count()))
                                           : BlockCount();
  placed_.Reset(blocks);
  pass_ = Pass::Started;
  block_cursor_ = 0;
  over_free_.Reset(0);
  if (destination == nullptr || ratios_.split == 1) return;
  if (destination->disk() != volume_.disk())
    ThrowInternalError(3, kSiteFile, "Internal error: invalid dest drive in StartCoping");
  over_free_.Reset(BlockCount());
  const uint32_t b = volume_.sectors_per_block() / ratios_.split;
  for (uint32_t t = 0; t < volume_.table().used_count(); ++t) {
    const BlockSpan span = GetBlockSpan(t);
    if (!span.single) continue;
    // Rounds up to the pieces that hold data: 5 used sectors at b = 2 give 3, so the fourth piece
    // of a cluster split in four is never noted.
    uint64_t u = (span.sectors + uint64_t{ratios_.group} * b - 1) / (uint64_t{ratios_.group} * b);
    for (uint32_t k = t * ratios_.split; u > 0 && k < (t + 1) * ratios_.split; ++k, --u) {
      const uint64_t piece = volume_.start() + volume_.geometry().data_start + uint64_t{volume_.table().ClusterOf(t)} * volume_.sectors_per_block() + uint64_t{k - t * ratios_.split} * b;
      if ((destination->block_reader().RangeState(piece, b) & kRangeFree) != 0) over_free_.Set(k, true);
    }
  }
}

// The cursor moves on only when a table index is finished, so a batch that runs out of room
// resumes at the same index. Whatever is already in placed_ is skipped, including blocks taken by
// PlaceExactBlock.
uint32_t FatBlockReader::NextBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity,
                                    std::optional<uint32_t>& root_position) {
  TakeFigures();
  const uint32_t s = f_.s, g = f_.g, b = f_.b;
  const uint64_t unit = uint64_t{g} * b;
  const FatTable& table = *f_.table;
  const uint32_t used = table.used_count();
  root_position.reset();
  uint32_t n = 0;
  if (pass_ == Pass::Started && destination == nullptr) {
    if (volume_.geometry().root.fixed()) {
      const uint32_t r = RootBlockCount();
      // The fixed root can't be divided between batches, so the first unconstrained list must hold
      // all of it.
      if (r > capacity) throw GetBlocksError(4);
      if (r > 0) {
        list[0] = kFixedRootStart;
        for (uint32_t i = 1; i < r; ++i) list[i] = kFiller;
        root_position = 0;
      }
      n = r;
      capacity -= r;
    }
    pass_ = Pass::Unconstrained;
    // The constrained phase passes over pieces whose destination isn't free, so the walk restarts
    // at 0 to collect them. Returning to a destination afterwards needs a new Start.
    block_cursor_ = 0;
  } else if (pass_ == Pass::Unconstrained && destination != nullptr) {
    ThrowInternalError(5, kSiteFile, "Internal error: coping not restarted during resize");
  } else if (pass_ == Pass::Idle) {
    ThrowInternalError(6, kSiteFile, "Internal error: coping not started during resize");
  }
  std::optional<uint32_t> root_table;  // none: the root is not in clusters
  if (volume_.geometry().root.cluster().has_value()) root_table = volume_.table().IndexOf(*volume_.geometry().root.cluster());
  while (block_cursor_ < used) {
    const uint32_t t = block_cursor_;
    const int32_t v = table.Value(t);
    if (v == fat::kBadCluster || v == fat::kInvalidCluster) {
      ++block_cursor_;
      continue;
    }
    BlockSpan span;
    if (g == 1) {
      bool all = true;
      for (uint32_t k = 0; k < s && all; ++k) all = IsPlaced(uint64_t{t} * s + k);
      if (all) {
        ++block_cursor_;
        continue;
      }
      span = GetBlockSpan(t);
      // An unsplit cluster has no pieces to choose between, so it takes the unit path below.
      if (s == 1) span.single = false;
    } else {
      span = GetBlockSpan(t);
      if (IsPlaced(block_view_->CountSet(0, span.start))) {
        ++block_cursor_;
        continue;
      }
    }
    // Destination clusters needed, rounded up. A directory of 5 clusters of 8 sectors with g = 4
    // has 40 sectors in units of 32, so u = 2 and its 8 entries are 5 blocks and 3 fillers.
    const uint64_t u = (span.sectors + unit - 1) / unit;
    if (capacity == 0) {
      if (n > 0) return n;
      throw GetBlocksError(7);
    }
    if (!span.single) {
      const uint64_t e = u * g;
      // A unit goes out whole or not at all, and the cursor stays on it for the next batch.
      // Dividing capacity by s avoids a product that could overflow.
      if (capacity / s < span.clusters || e > capacity) break;
      if (span.start == root_table) root_position = n;
      uint32_t written = 0;
      if (g == 1) {
        uint32_t cur = span.start;
        for (uint32_t m = 0; m < span.clusters; ++m) {
          if (cur >= used) ThrowInternalError(8, kSiteFile, "Internal error: invalid block number in GetBlocks #1");
          for (uint32_t k = 0; k < s; ++k) {
            if (written < e) list[n + written++] = cur * s + k;
            // Every piece is marked, even those beyond e that are not listed, or the unit would be
            // found unfinished at its next cluster.
            placed_.Set(cur * s + k, true);
          }
          if (m + 1 == span.clusters) break;
          const std::optional<uint32_t> next = table.Next(cur);
          if (!next) break;
          cur = *next;
        }
      } else {
        placed_.Set(block_view_->CountSet(0, span.start), true);
        uint32_t cur = span.start;
        for (uint32_t m = 0; m < span.clusters; ++m) {
          if (cur >= used) ThrowInternalError(9, kSiteFile, "Internal error: invalid block number in GetBlocks #2");
          if (written < e) list[n + written++] = cur;
          if (m + 1 == span.clusters) break;
          const std::optional<uint32_t> next = table.Next(cur);
          if (!next) break;
          cur = *next;
        }
      }
      while (written < e) list[n + written++] = kFiller;
      capacity -= static_cast<uint32_t>(e);
      n += static_cast<uint32_t>(e);
    } else {
      uint64_t left = u;
      for (uint32_t k = t * s; k < (t + 1) * s; ++k) {
        if (left == 0) {
          // Pieces behind the data are marked without being listed. With s = 4, u = 3 and t = 5,
          // blocks 20 to 22 can be listed and 23 is only marked.
          placed_.Set(k, true);
          continue;
        }
        // Counted before the piece is tested, because left follows the position in the cluster. A
        // piece placed earlier still uses up its share.
        --left;
        const bool qualifies = !IsPlaced(k) && (destination == nullptr || over_free_.Test(k));
        if (!qualifies) continue;
        if (capacity == 0) {
          if (n > 0) return n;
          throw GetBlocksError(10);
        }
        list[n++] = k;
        --capacity;
        placed_.Set(k, true);
      }
    }
    ++block_cursor_;
  }
  // An empty batch means the end to the caller, so a unit too large for an empty list has to be an
  // error instead of 0.
  if (block_cursor_ < used && n == 0) throw GetBlocksError(11);
  return n;
}

// Once the cursor has passed the last table index, this gives the first sector behind the volume.
uint64_t FatBlockReader::CopyPosition() const {
  if (block_cursor_ < volume_.table().used_count())
    return volume_.start() + volume_.geometry().data_start + uint64_t{volume_.table().ClusterOf(block_cursor_)} * volume_.sectors_per_block();
  return volume_.start() + volume_.geometry().volume_sectors;
}

std::unique_ptr<FatBlockHandOut> OpenBlockHandOut(FATSourceProcessor& source, const FatCopyTarget& target) {
  return source.OpenHandOut(target);
}

// The reader comes back without a numbering, so Number has to run before a pass that needs one.
std::unique_ptr<FatBlockReader> OpenVolumeReader(FATProcessor& volume, const FatCopyTarget& target,
                                                 uint32_t root_entries) {
  const FatBlockRatios ratios = FatBlockRatiosFor(volume.sectors_per_block(), volume.table().used_count(),
                                                  target.sectors_per_cluster, target.type);
  return std::make_unique<FatBlockReader>(volume, ratios, root_entries, target.label);
}

}  // namespace resizer
