// The volume's FAT read into its FatTable (fat_table.h): the FAT copy in use, the other copies compared, used and free
// clusters.
//
// Reading, in order:
//  1. the used-cluster bitmap is reset; every non-zero entry of the copy in
//     use sets its bit and appends its classified value;
//  2. the counted view gives every used cluster its table index;
//  3. with `compare` and mirrored FATs, every other copy must hold the same
//     non-zero entries with the same classified values; the first difference
//     sets flag 0x2 and ends the comparison (the copy in use wins);
//  4. the table gets one value per table index: a next cluster becomes its
//     table index, or -3 when that cluster is free;
//  5. bad clusters are counted (a walk takes them as reached: no chain may
//     hold one).
#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "fs/fat/fat_processor.h"
#include "fs/fat/fat_structures.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

namespace resizer {

// Reads CalculateFATSize sectors of the copy in batches and hands every
// non-zero entry of clusters 2 .. count + 1 to the table builder in its
// 28-bit form. Entries 0 and 1 that are not the media and end marks set the
// repaired flag (0x1).
void FATProcessor::ReadFATCopy(uint32_t copy, uint32_t bits, uint32_t batch_sectors) {
  const fat::FatEntryCodec codec(bits);
  const uint32_t width = bits == 12 ? 2 : bits / 8;  // bytes an entry touches
  const uint32_t sectors = CalculateFATSize();
  const uint64_t first = geometry_.reserved_sectors + uint64_t{geometry_.sectors_per_fat} * copy;
  const uint32_t last_entry = block_count_ + 1;
  AlignedBuffer buffer(size_t{batch_sectors} * sector_size_, sector_size_);
  uint32_t entry = 0;
  for (uint32_t done = 0; done < sectors;) {
    const uint32_t n = std::min(batch_sectors, sectors - done);
    ReadDataSectors(first + done, n, buffer.Get());
    const uint8_t* b = buffer.Get();
    const uint64_t bytes = uint64_t{n} * sector_size_;
    const uint64_t base = uint64_t{done} * sector_size_;
    if (done == 0) {
      const uint32_t high = codec.mask() & ~0xFu;
      if ((codec.Get(b, 0, bytes, 0) & high) != high || codec.Get(b, 0, bytes, 1) != codec.mask()) flags_ |= 0x1;
    }
    // Every entry whose bytes lie in this batch (a batch holds whole pairs
    // of 12-bit entries), with the width fixed for the loop.
    const auto entries = [&](auto width_bits) {
      constexpr fat::FatEntryCodec fixed(decltype(width_bits)::value);
      for (; entry <= last_entry; ++entry) {
        const uint64_t at = fixed.ByteOf(entry);
        if (at + width > base + bytes) break;
        if (entry < 2) continue;
        const uint32_t raw = at >= base ? fixed.GetInside(b + (at - base), entry) : fixed.Get(b, base, bytes, entry);
        const uint32_t v = fixed.Widen(raw);
        if (v != 0) RecordFATEntry(entry, v);
      }
    };
    if (bits == 12)
      entries(std::integral_constant<uint32_t, 12>());
    else if (bits == 16)
      entries(std::integral_constant<uint32_t, 16>());
    else
      entries(std::integral_constant<uint32_t, 32>());
    done += n;
  }
}

namespace {

constexpr unsigned kSiteFile = 0x50100004;

// A compared copy differs from the copy in use; caught inside the reader.
class DifferentFATCopies : public Common::Error {
 public:
  DifferentFATCopies() : Common::Error(1, kSiteFile, 0x70001, "Internal error: different FAT copies") {}
};

}  // namespace

void FATProcessor::RecordFATEntry(uint32_t cluster_number, uint32_t value) {
  if (cluster_number < 2 || cluster_number - 2 >= block_count_) return;
  const uint32_t cluster = cluster_number - 2;
  const int32_t classified = fat::ClassifyFatValue(value, block_count_);
  if (recording_) {
    table_.SetUsed(cluster, true);
    first_copy_.push_back(classified);
    ++fat_entry_counter_;
    return;
  }
  // Compare: the cluster must be the next used one, with the same class.
  if (fat_entry_counter_ >= first_copy_.size()) throw DifferentFATCopies();
  const uint32_t expected = table_.used().FindNextSet(compare_next_, table_.used().End());
  if (expected != cluster || first_copy_[fat_entry_counter_] != classified) throw DifferentFATCopies();
  compare_next_ = cluster + 1;
  ++fat_entry_counter_;
}

// Findings a checker reports that the tables themselves do not show: a
// FAT32 backup boot sector whose parameter block (the first 90 bytes: jump,
// name, parameters, extended parameters) differs from the boot sector's, and
// FAT copies whose first two entries (media byte and end-of-chain marks) differ.
void FATProcessor::CompareCopyHeads() {
  if (sector_size_ < 512) return;
  AlignedBuffer boot(sector_size_, sector_size_), copy(sector_size_, sector_size_);
  ReadSectors(0, 1, boot.Get());
  if (GetFSType() == kFSFAT32) {
    const uint32_t at = uint32_t{boot.Get()[0x32]} | (uint32_t{boot.Get()[0x33]} << 8);
    if (at != 0 && at != 0xFFFF && at < geometry_.reserved_sectors) {
      ReadSectors(at, 1, copy.Get());
      if (std::memcmp(boot.Get(), copy.Get(), 90) != 0)
        findings_.Add(0, "sector " + std::to_string(at), "the backup boot sector differs from the boot sector", true, 0);
    }
  }
  if (!geometry_.fats_mirrored || geometry_.fat_count < 2) return;
  ReadSectors(geometry_.reserved_sectors, 1, boot.Get());
  for (uint32_t k = 1; k < geometry_.fat_count; ++k) {
    ReadSectors(geometry_.reserved_sectors + uint64_t{k} * geometry_.sectors_per_fat, 1, copy.Get());
    const size_t n = GetFSType() == kFSFAT32 ? 8 : (geometry_.fat12 ? 3 : 4);
    if (std::memcmp(boot.Get(), copy.Get(), n) != 0) {
      findings_.Add(0, "FAT copy " + std::to_string(k + 1) + ", entries 0 and 1", "the FAT copies differ (copy 1 is used)", true, 0x2);
      break;
    }
  }
}

void FATProcessor::ReadFATs(bool compare, bool touch_bad) {
  if (compare) {
    findings_.Clear();
    // Any count up to 127 is read; the common tools make and accept 1 or 2.
    if (geometry_.fat_count > 2)
      findings_.Add(0, "boot sector, byte 16", "FAT count " + std::to_string(geometry_.fat_count) + " (1 or 2 are usual)", true, 0);
    CompareCopyHeads();
  }
  blocks_->Forget();
  table_.Clear(block_count_);
  first_copy_.clear();
  fat_entry_counter_ = 0;
  recording_ = true;
  ReadFAT(geometry_.fat_copy_in_use);
  // NOTE: every entry recorded set one used bit: the rank count is the entry count.
  table_.Rank();
  free_blocks_ = block_count_ - table_.used_count();
  if (compare && geometry_.fats_mirrored) {
    recording_ = false;
    try {
      for (uint32_t copy = 0; copy < geometry_.fat_count; ++copy) {
        if (copy == geometry_.fat_copy_in_use) continue;
        compare_copy_ = copy;
        fat_entry_counter_ = 0;
        compare_next_ = 0;
        ReadFAT(copy);
        if (fat_entry_counter_ != table_.used_count()) throw DifferentFATCopies();
      }
    } catch (const DifferentFATCopies&) {
      flags_ |= 0x2;
      const uint32_t at = table_.used().FindNextSet(compare_next_, table_.used().End());
      findings_.Add(0, "FAT copy " + std::to_string(compare_copy_ + 1) + ", near cluster " + std::to_string((at == kBitNotFound ? compare_next_ : at) + 2),
                    "the FAT copies differ (copy " + std::to_string(geometry_.fat_copy_in_use + 1) + " is used)", true, 0x2);
    }
    recording_ = true;
  }
  table_.InitValues(table_.used_count());
  for (uint32_t t = 0; t < table_.used_count(); ++t) {
    int32_t v = first_copy_[t];
    if (v >= 0)
      v = table_.IsUsed(static_cast<uint32_t>(v)) ? static_cast<int32_t>(TableIndexOf(static_cast<uint32_t>(v)))
                                               : fat::kInvalidCluster;
    SetTableValue(t, v);
  }
  std::vector<int32_t>().swap(first_copy_);
  bad_blocks_ = 0;
  for (uint32_t t = 0; t < table_.used_count(); ++t)
    if (TableValue(t) == fat::kBadCluster) ++bad_blocks_;
  if (touch_bad && bad_blocks_ != 0) {
    uint32_t t = 0;
    while (t < table_.used_count()) {
      if (TableValue(t) != fat::kBadCluster) {
        ++t;
        continue;
      }
      const uint32_t first = ClusterOf(t);
      uint32_t n = 1;
      while (t + n < table_.used_count() && TableValue(t + n) == fat::kBadCluster && ClusterOf(t + n) == first + n) ++n;
      ReadSectors(geometry_.data_start + uint64_t{first} * sectors_per_block_, n * sectors_per_block_, nullptr);
      t += n;
    }
  }
}

}  // namespace resizer
