// FATMergeProcessor: two FAT volumes as one copy source, the second volume's tree under a new folder of the first's
// root directory.
//
// Construction:
//  1. the second volume becomes a FATSecondProcessor;
//  2. cluster size = the smaller of the two; counts, flags and totals are
//     the sums, identity and boot-sector copy the first volume's;
//  3. the folder name is sanitised (no "/", "\", NUL, control units, reserved
//     device names; trailing spaces and dots dropped);
//  4. the first root's entries in the copy count the long-name and 8.3
//     entries the folder's entry may take, and the minimum cluster table
//     grows by the clusters both roots grow by.
// Numbering (FatMergeHandOut, under the plan FatMergeBlockPlanFor makes for
// a destination): the first volume's blocks, then the second's from
// B = max(first block count, 1); table indexes of the second after the
// first's table size. A destination with larger clusters than the common
// block size wraps a volume's hand-out in an adapter, so that every list
// holds ratio entries per destination cluster.
#include "fs/fat/fat_merge_processor.h"

#include <limits>
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/engine_errors.h"
#include "engine/upcase_table.h"
#include "fs/fat/fat_directory_copy.h"
#include "fs/fat/fat_merge_names.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

// Passed with a small number at each throw in this file; the numbers 1 to 9 are each used once
// here, so the pair pins down the throw. Give a new throw an unused number.
constexpr unsigned kSiteFile = 0x50100070;

// The count is widened before the multiplication: 70,000 blocks of 65,536 bytes are 4,587,520,000
// bytes, more than 32 bits hold.
uint64_t Scaled(uint64_t count, uint32_t ratio) { return count * ratio; }

}  // namespace

FATMergeProcessor::FATMergeProcessor(std::unique_ptr<FATProcessor>&& first, std::unique_ptr<FATProcessor>&& second,
                                     const uint16_t* name) {
  // These references name the processor objects, not the pointers, so they stay usable after the
  // pointers are moved.
  FATProcessor& a = *first;
  FATProcessor& b = *second;
  // 2. Figures.
  CopyFigures(a);
  // The floor of 1 keeps the divisions below defined if a volume reports a block size of 0.
  const uint32_t spc = std::max<uint32_t>(std::min(a.sectors_per_block(), b.sectors_per_block()), 1);
  sectors_per_block_ = spc;
  // FAT cluster sizes are powers of two, so the smaller divides the larger. With 8 and 32 sectors,
  // r1 is 1 and r2 is 4, and block counts of 1000 and 500 add up to 1000 + 2000 = 3000.
  const uint32_t r1 = a.sectors_per_block() / spc, r2 = b.sectors_per_block() / spc;
  auto sum = [&](uint64_t x, uint64_t y) {
    // The sum is formed in 64 bits and held at the 32-bit maximum instead of wrapping to a small
    // count.
    return static_cast<uint32_t>(std::min<uint64_t>(x * r1 + y * r2, std::numeric_limits<uint32_t>::max()));
  };
  block_count_ = sum(a.block_count(), b.block_count());
  free_blocks_ = sum(a.free_blocks(), b.free_blocks());
  bad_blocks_ = sum(a.bad_blocks(), b.bad_blocks());
  flags_ = a.flags() | b.flags();
  std::memcpy(volume_id_, a.volume_id(), kVolumeIdBytes);
  file_count_ = a.file_count() + b.file_count();
  directory_count_ = a.directory_count() + b.directory_count();
  file_bytes_ = a.file_bytes() + b.file_bytes();
  // 3. The folder name: the caller's, else the second volume's label.
  uint32_t given_length = 0;
  // Declared outside the branch because name may end up pointing into its storage, which must last
  // until the name has been sanitised.
  Common::Utf16String label;
  // The label has to be read here, before the FATSecondProcessor is built, because that
  // constructor makes the volume forget it.
  if (name == nullptr || name[0] == 0) {
    // With no name given, root entries are counted for the longest permitted name, not for the
    // label's actual length.
    given_length = fat::kMaxMergeNameUnits;
    // A FAT label field has 11 bytes, padded with spaces. Trimming the byte field gives the number
    // of wide units to take: "DATA" and seven spaces leave 4.
    uint32_t n = 11;
    const uint8_t* label8 = b.volume_label().field();
    const uint16_t* wide = b.label();
    while (n > 0 && (label8[n - 1] == ' ' || label8[n - 1] == 0)) --n;
    for (uint32_t i = 0; i < n && wide[i] != 0 && i < kLabelAreaUnits; ++i) label.push_back(wide[i]);
    label.push_back(0);
    name = reinterpret_cast<const uint16_t*>(label.c_str());
  } else {
    while (given_length < fat::kMaxMergeNameUnits && name[given_length] != 0) ++given_length;
  }
  Common::Utf16String sanitized = fat::SanitizeMergeName(reinterpret_cast<const unsigned short*>(name));
  // 4. Root entries and the minimum cluster table; the second view's figures.
  auto view = std::make_unique<FATSecondProcessor>(std::move(second));
  const uint32_t old_entries = a.RootEntriesInCopy();
  // The longer of the given and the sanitised length is used, so the entry count also covers a
  // name that sanitising shortened.
  const uint32_t grow = fat::MergeRootEntriesNeeded(std::max<uint32_t>(given_length, static_cast<uint32_t>(sanitized.size())),
                                                    old_entries);
  for (uint32_t j = 0; j < 8; ++j) {
    // Entry j is already expressed in clusters of 2^j sectors, so no block ratio applies here. The
    // view's table is used because it includes the growth for "." and "..".
    const uint64_t v = uint64_t{a.cluster_counts()[j]} + view->cluster_counts()[j];
    cluster_counts_[j] = static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
  }
  // Only a root that spills into another cluster adds to an entry. With 512-byte sectors, going
  // from 510 to 514 entries takes the root from 32 to 33 sectors: clusters of 32 sectors go from 1
  // to 2, while clusters of 64 sectors stay at 1.
  fat::GrowClusterTable(cluster_counts_, fat::RootSectorsFor(old_entries, sector_size_),
                        fat::RootSectorsFor(old_entries + grow, sector_size_));
  // From here on RootEntriesInCopy() includes these entries, and OpenHandOut passes that total to
  // the first volume's reader.
  folder_entries_ = grow;
  name_ = std::move(sanitized);
  second_ = std::move(view);
  first_ = std::move(first);
}

FatMergeBlockPlan FatMergeBlockPlanFor(const FATProcessor& first, const FATProcessor& second,
                                       uint32_t sectors_per_block, const FatCopyTarget& target) {
  FatMergeBlockPlan plan;
  // If only the first volume lies on the destination's disk, the fallback yields that same disk.
  plan.disk = target.disk != nullptr && second.disk() == target.disk ? second.disk() : first.disk();
  const uint32_t theirs = target.sectors_per_cluster;
  const uint32_t s = std::min(sectors_per_block, theirs);
  // A destination cluster must hold a whole number of common blocks. The test for 0 comes first
  // because it guards the remainder.
  if (s == 0 || theirs % s != 0) throw ResizeImpossible(1, kSiteFile);
  plan.block_bytes = first.sector_size() * s;
  plan.ratio = theirs / s;
  // A volume whose blocks toward the destination are larger than the common
  // block is presented in common blocks.
  plan.first_adapter = std::max<uint32_t>(std::min(first.sectors_per_block() / s, plan.ratio), 1);
  // Take volumes of 8 and 32 sectors per cluster and a destination of 64: s is 8 and the ratio 8,
  // so the first adapter is 1 and the second 4. With a destination of 8 the ratio is 1, and
  // neither volume needs an adapter.
  plan.second_adapter = std::max<uint32_t>(std::min(second.sectors_per_block() / s, plan.ratio), 1);
  plan.first = FatBlockRatiosFor(first.sectors_per_block(), first.table().used_count(), theirs, target.type);
  // An offset of 0 would make every block number, even 0, test as the second volume's.
  plan.second_offset = std::max<uint32_t>(plan.first.split * first.table().used_count(), 1);
  return plan;
}

std::unique_ptr<FatBlockHandOut> FATMergeProcessor::OpenHandOut(const FatCopyTarget& target) {
  const FatMergeBlockPlan plan = FatMergeBlockPlanFor(*first_, second_->volume(), sectors_per_block_, target);
  std::unique_ptr<FatBlockHandOut> first =
      std::make_unique<FatBlockReader>(*first_, plan.first, RootEntriesInCopy(), target.label);
  // The second view works out its block size from its own clusters, not the merge's, which is why
  // it may need the adapter below.
  std::unique_ptr<FatBlockHandOut> second = second_->OpenHandOut(target);
  if (plan.first_adapter > 1) first = std::make_unique<FatAdapterHandOut>(std::move(first), plan.first_adapter);
  if (plan.second_adapter > 1) second = std::make_unique<FatAdapterHandOut>(std::move(second), plan.second_adapter);
  // The hand-out keeps references to this processor, both volumes and the folder name, so it must
  // not outlive the processor.
  return std::make_unique<FatMergeHandOut>(*this, plan, std::move(first), std::move(second), *first_, second_->volume(),
                                           name_);
}

// The second volume's values follow directly after the first's, so out needs room for both counts
// together.
uint32_t FATMergeProcessor::GetDataAlignment(uint32_t* out, uint32_t unit) const {
  const uint32_t n = first_->GetDataAlignment(out, unit);
  return n + second_->GetDataAlignment(out + n, unit);
}

// Number() must run before index lookups and reads, since T1 is 0 until then, and Start() must run
// before NextBlocks().
FatMergeHandOut::FatMergeHandOut(FSProcessor& source, const FatMergeBlockPlan& plan, std::unique_ptr<FatBlockHandOut> first,
                                 std::unique_ptr<FatBlockHandOut> second, const FATProcessor& first_volume,
                                 const FATProcessor& second_volume, const Common::Utf16String& name)
    : source_(source),
      plan_(plan),
      first_(std::move(first)),
      second_(std::move(second)),
      first_volume_(first_volume),
      second_volume_(second_volume),
      name_(name) {}

FatBlockHandOut* FatMergeHandOut::FirstToCopy() const {
  if (OnDisk(*second_) && (!OnDisk(*first_) || second_volume_.start() < first_volume_.start())) return second_.get();
  return first_.get();
}

// A part on another disk gets a null destination even while the pass itself is constrained.
const FATProcessor* FatMergeHandOut::DestinationFor(const FatBlockHandOut& part, const FATProcessor* destination) const {
  return destination != nullptr && part.disk() == destination->disk() ? destination : nullptr;
}

void FatMergeHandOut::Number() {
  first_->Number();
  second_->Number();
  // Added in 64 bits so that a total beyond the limit is caught instead of wrapping.
  const uint64_t total = uint64_t{first_->numbered_blocks()} + second_->numbered_blocks();
  if (total > 0xFFFFFFFCu) throw ResizeImpossible(2, kSiteFile);
  numbered_ = static_cast<uint32_t>(total);
  first_numbered_ = first_->numbered_blocks();
}

// Block numbers shift by B but table indexes by T1, and the two differ once several blocks share
// an index. With B = 1000 and T1 = 250, block 1008 is the second part's block 8; if that part
// gives it index 2, the result is 252. BlockHead reverses the steps.
uint32_t FatMergeHandOut::FirstBlockIndex(uint32_t block) const {
  if (block >= plan_.second_offset)
    return second_->FirstBlockIndex(block - plan_.second_offset) + first_numbered_;
  return first_->FirstBlockIndex(block);
}

uint32_t FatMergeHandOut::BlockHead(uint32_t table_index) const {
  const uint32_t t1 = first_numbered_;
  if (table_index >= t1) return second_->BlockHead(table_index - t1) + plan_.second_offset;
  return first_->BlockHead(table_index);
}

// Each part follows only its own chains, so the end of a chain in the first volume does not run on
// into the second.
std::optional<uint32_t> FatMergeHandOut::NextBlock(uint32_t block) const {
  if (block < plan_.second_offset) return first_->NextBlock(block);
  const std::optional<uint32_t> next = second_->NextBlock(block - plan_.second_offset);
  return next.has_value() ? std::optional<uint32_t>(*next + plan_.second_offset) : std::nullopt;
}

// Sector numbers mean something only on the plan's disk, so a part lying elsewhere is not asked.
uint32_t FatMergeHandOut::RangeState(uint64_t start, uint32_t count) const {
  uint32_t flags = 0;
  if (OnDisk(*first_)) flags |= first_->RangeState(start, count);
  if (OnDisk(*second_)) flags |= second_->RangeState(start, count);
  return flags;
}

std::optional<uint32_t> FatMergeHandOut::PlaceExactBlock(uint64_t sector) {
  if (OnDisk(*first_)) {
    // The first volume's answer ends the search and needs no shift; the second's must be moved up
    // by B.
    if (const std::optional<uint32_t> e = first_->PlaceExactBlock(sector)) return *e;
  }
  if (!OnDisk(*second_)) return std::nullopt;
  const std::optional<uint32_t> e = second_->PlaceExactBlock(sector);
  return e.has_value() ? std::optional<uint32_t>(*e + plan_.second_offset) : std::nullopt;
}

void FatMergeHandOut::Start(const FATProcessor* destination) {
  // Both parts are started, including one on another disk, because NextBlocks later switches to it
  // without starting it.
  first_->Start(DestinationFor(*first_, destination));
  second_->Start(DestinationFor(*second_, destination));
  copy_state_ = CopyState::Started;
  current_ = FirstToCopy();
  switched_ = false;
}

uint32_t FatMergeHandOut::NextBlocks(const FATProcessor* destination, uint32_t* list, uint32_t capacity,
                                       std::optional<uint32_t>& root_position) {
  if (copy_state_ == CopyState::Idle) ThrowInternalError(3, kSiteFile, "Internal error: coping not started during merge");
  if (copy_state_ == CopyState::Unconstrained && destination != nullptr)
    ThrowInternalError(4, kSiteFile, "Internal error: coping not restarted during merge");
  // Both parts get a fresh turn in the phase without a destination, but they are not started
  // again, so they carry on from the state the constrained phase left.
  if (copy_state_ == CopyState::Started && destination == nullptr) {
    copy_state_ = CopyState::Unconstrained;
    current_ = FirstToCopy();
    switched_ = false;
  }
  std::optional<uint32_t> root;
  uint32_t n = current_->NextBlocks(DestinationFor(*current_, destination), list, capacity, root);
  // A part that runs dry hands over once per phase, so 0 is returned only after the other part has
  // also been asked. One call's list never mixes the volumes.
  if (n == 0 && !switched_) {
    switched_ = true;
    current_ = current_ == first_.get() ? second_.get() : first_.get();
    n = current_->NextBlocks(DestinationFor(*current_, destination), list, capacity, root);
  }
  if (current_ == second_.get()) {
    for (uint32_t k = 0; k < n; ++k) {
      // Fillers are markers, not block numbers, and must keep their value.
      if (FatListEntry::Of(list[k]).is_filler()) continue;
      const uint64_t renumbered = uint64_t{list[k]} + plan_.second_offset;
      // A fixed-root marker is refused too: FatSecondHandOut should already have replaced it with
      // a block number. The sum is checked in 64 bits before the 32-bit addition below.
      if (!FatListEntry::Of(list[k]).is_block() || renumbered >= FATSourceProcessor::kListNone)
        ThrowInternalError(5, kSiteFile, "Internal error: invalid block number during merge");
      list[k] += plan_.second_offset;
    }
    // The second volume's root is placed through its own blocks.
    root.reset();
  }
  root_position = root;
  return n;
}

uint64_t FatMergeHandOut::CopyPosition() const {
  if (current_ == nullptr) ThrowInternalError(6, kSiteFile, "Internal error: source sector is undefined");
  return current_->CopyPosition();
}

void FatMergeHandOut::ResolveFolderCluster(const FatBlockPlaces& map) {
  // Resolved once and then kept; later maps are not consulted.
  if (folder_cluster_ != 0) return;
  const std::optional<uint32_t> root = second_->RootFirstBlock();
  // A missing root yields map.Count(), which the next check rejects, so one throw covers both
  // cases.
  const uint64_t index = root.has_value()
                             ? uint64_t{second_->FirstBlockIndex(*root)} + first_numbered_
                             : uint64_t{map.Count()};
  if (index >= map.Count()) ThrowInternalError(7, kSiteFile, "Internal error: invalid value in block map");
  const std::optional<uint32_t> cluster = map.Cluster(static_cast<uint32_t>(index));
  if (!cluster.has_value() || *cluster > fat::kFat32MaxClusters)
    ThrowInternalError(8, kSiteFile, "Internal error: invalid value in block map");
  // FAT numbers data clusters from 2, so map cluster 0 becomes 2. The result is thus never 0,
  // which stands for unresolved.
  folder_cluster_ = *cluster + 2;
}

void FatMergeHandOut::ReadBlocksAt(uint8_t* buffer, const uint32_t* list, uint32_t count, uint32_t block_offset,
                                     const FatBlockPlaces* map, uint32_t map_offset, uint32_t root_cluster) {
  if (block_offset != 0 || map_offset != 0) ThrowInternalError(9, kSiteFile, "Internal error: offset is not zero");
  // Must precede the reads, which write the folder's cluster into directory entries of both
  // volumes.
  if (map != nullptr) ResolveFolderCluster(*map);
  const uint32_t t1 = first_numbered_;
  // The list entry that starts the first volume's root (its first block, or the fixed root's start).
  const std::optional<uint32_t> root_block = first_->RootFirstBlock();
  const uint32_t root = root_block ? FatListEntry::Block(*root_block).word() : FatListEntry::FixedRoot().word();
  // At least 1, so that the loops stepping by q advance.
  const uint32_t q = std::max<uint32_t>(plan_.ratio, 1);
  // The block test is needed because a marker word could compare as greater than B.
  auto is_second = [&](uint32_t x) { return FatListEntry::Of(x).is_block() && x >= plan_.second_offset; };
  uint32_t i = 0;
  while (i < count) {
    // A run of whole destination clusters of one volume; fillers join it.
    const bool second = is_second(list[i]);
    uint32_t j = i;
    // Only the head of each destination cluster is examined, so the list must start on a cluster
    // boundary. With q = 4 and B = 1000, heads of 10, filler and 1000 give a first-volume run of 8
    // entries, then a second-volume run of 4. The j == i test guarantees progress.
    while (j < count && (j == i || FatListEntry::Of(list[j]).is_filler() || is_second(list[j]) == second))
      j = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{j} + q, count));
    const uint32_t run = j - i;
    if (second) {
      // The list keeps its merged numbers; B and T1 tell the part how far blocks and map indexes
      // are shifted. The folder's cluster takes the place of the root cluster, so it ends up in
      // the "." entry.
      second_->ReadBlocksAt(buffer, list + i, run, plan_.second_offset, map, t1, folder_cluster_);
    } else {
      first_->ReadBlocksAt(buffer, list + i, run, 0, map, 0, root_cluster);
      // The entry is inserted after the read, into directory data already in the buffer. Stepping
      // by q is enough because the root starts at the head of a destination cluster.
      for (uint32_t k = i; k < j; k += q) {
        if (list[k] != root) continue;
        const uint64_t blocks = std::min<uint64_t>(first_->RootBlockCount(), j - k);
        std::vector<uint16_t> upcase(kUpcaseTableEntries);
        BuildUpcaseTable(upcase.data());
        // The capacity is limited to the part of the root inside this run: 4 blocks of 4096 bytes
        // hold 512 entries of 32 bytes.
        fat::InsertMergedDirectoryEntry(buffer + Scaled(k - i, plan_.block_bytes),
                                        static_cast<uint32_t>(blocks * plan_.block_bytes / fat::kDirEntrySize), name_,
                                        folder_cluster_, fat::CurrentDosTime(),
                                        upcase.data());
        break;
      }
    }
    // Fillers count as well, so every list entry keeps its fixed place in the buffer.
    buffer += Scaled(run, plan_.block_bytes);
    i = j;
  }
}

}  // namespace resizer
