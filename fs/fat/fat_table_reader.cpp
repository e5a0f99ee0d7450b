// The FAT table reader: the copy in use read through the entry codec into the volume's FatTable, the other copies
// compared entry by entry, and the check of the copies' heads.
#include "fs/fat/fat_table_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "engine/buffers.h"
#include "engine/engine_errors.h"

namespace resizer {

namespace {

// Reads a volume's FAT copies in batches of sectors and turns each non-zero entry into a used bit
// and a class value. ReadCopy serves two passes: Record stores what it is given while recording_
// is set and otherwise checks it against the stored copy. first_copy_ holds the classes in cluster
// order from ReadCopyInUse until SetValues converts them and frees the list. The caller must run
// Rank on the table after ReadCopyInUse, because CompareCopies and SetValues depend on the used
// count and the ranks.
constexpr unsigned kSiteFile = 0x50100004;

// A compared copy differs from the copy in use; caught inside the reader.
class DifferentFATCopies : public Common::Error {
 public:
  DifferentFATCopies() : Common::Error(1, kSiteFile, 0x70001, "Internal error: different FAT copies") {}
};

}  // namespace

FatTableReader::FatTableReader(FatTable& table, const fat::FatGeometry& geometry, const FatTableShape& shape,
                               uint32_t clusters, uint32_t sector_size, FatSectorReader read, uint32_t& flags)
    : table_(table),
      geometry_(geometry),
      shape_(shape),
      clusters_(clusters),
      sector_size_(sector_size),
      read_(std::move(read)),
      flags_(flags) {}

void FatTableReader::ReadCopyInUse() {
  table_.Clear(clusters_);
  first_copy_.clear();
  entry_counter_ = 0;
  recording_ = true;
  ReadCopy(geometry_.fat_copy_in_use);
}

std::optional<FatCopyDifference> FatTableReader::CompareCopies() {
  recording_ = false;
  uint32_t copy = 0;
  try {
    for (; copy < geometry_.fat_count; ++copy) {
      if (copy == geometry_.fat_copy_in_use) continue;
      entry_counter_ = 0;
      compare_next_ = 0;
      ReadCopy(copy);
      // Record throws on a wrong or extra entry but cannot notice missing ones at the tail. With
      // clusters 0, 1 and 5 in use, a copy lacking 5 passes two records and is caught here as 2
      // against 3.
      if (entry_counter_ != table_.used_count()) throw DifferentFATCopies();
    }
  } catch (const DifferentFATCopies&) {
    recording_ = true;
    // compare_next_ is one past the last matching cluster, so the next used cluster is where the
    // match broke. An extra entry in a gap is therefore reported at the used cluster after it.
    const uint32_t at = table_.used().FindNextSet(compare_next_, table_.used().End());
    return FatCopyDifference{copy, at == kBitNotFound ? compare_next_ : at};
  }
  recording_ = true;
  return std::nullopt;
}

void FatTableReader::SetValues() {
  table_.InitValues(table_.used_count());
  for (uint32_t t = 0; t < table_.used_count(); ++t) {
    int32_t v = first_copy_[t];
    // Negative classes pass through unchanged. A cluster index becomes its rank: with clusters 0,
    // 4 and 7 in use, a link to 7 is stored as 2, and a link to a free cluster becomes invalid.
    if (v >= 0)
      v = table_.IsUsed(static_cast<uint32_t>(v)) ? static_cast<int32_t>(table_.IndexOf(static_cast<uint32_t>(v)))
                                                 : fat::kInvalidCluster;
    table_.SetValue(t, v);
  }
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<int32_t>().swap(first_copy_);
}

// Reads the copy's sectors in batches. Entries 0 and 1 that are not the media
// and end marks set the repaired flag (0x1).
void FatTableReader::ReadCopy(uint32_t copy) {
  const fat::FatEntryCodec codec(shape_.bits);
  const uint32_t bits = shape_.bits;
  const uint32_t width = bits == 12 ? 2 : bits / 8;  // bytes an entry touches
  const uint32_t sectors = shape_.fat_sectors;
  const uint32_t batch_sectors = shape_.batch_sectors;
  const uint64_t first = geometry_.reserved_sectors + uint64_t{geometry_.sectors_per_fat} * copy;
  const uint32_t last_entry = clusters_ + 1;
  AlignedBuffer buffer(size_t{batch_sectors} * sector_size_, sector_size_);
  uint32_t entry = 0;
  for (uint32_t done = 0; done < sectors;) {
    const uint32_t n = std::min(batch_sectors, sectors - done);
    read_(first + done, n, buffer.Get());
    const uint8_t* b = buffer.Get();
    const uint64_t bytes = uint64_t{n} * sector_size_;
    const uint64_t base = uint64_t{done} * sector_size_;
    if (done == 0) {
      // The low four bits of entry 0 are ignored, so on FAT16 both 0xFFF0 and 0xFFF8 pass; entry 1
      // must have every value bit set.
      const uint32_t high = codec.mask() & ~0xFu;
      if ((codec.Get(b, 0, bytes, 0) & high) != high || codec.Get(b, 0, bytes, 1) != codec.mask()) flags_ |= 0x1;
    }
    // Every entry whose bytes lie in this batch (a batch holds whole pairs
    // of 12-bit entries), with the width fixed for the loop.
    const auto entries = [&](auto width_bits) {
      // The width arrives as a type, so the codec is a compile-time constant inside the loop.
      constexpr fat::FatEntryCodec fixed(decltype(width_bits)::value);
      for (; entry <= last_entry; ++entry) {
        const uint64_t at = fixed.ByteOf(entry);
        // entry keeps its value for the next batch. In a 1536-byte FAT12 batch, entry 1023 ends at
        // the last byte and entry 1024 stops the loop.
        if (at + width > base + bytes) break;
        if (entry < 2) continue;
        const uint32_t raw = at >= base ? fixed.GetInside(b + (at - base), entry) : fixed.Get(b, base, bytes, entry);
        const uint32_t v = fixed.Widen(raw);
        if (v != 0) Record(entry, v);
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

void FatTableReader::Record(uint32_t cluster_number, uint32_t value) {
  if (cluster_number < 2 || cluster_number - 2 >= clusters_) return;
  const uint32_t cluster = cluster_number - 2;
  const int32_t classified = fat::ClassifyFatValue(value, clusters_);
  if (recording_) {
    table_.SetUsed(cluster, true);
    // Entries arrive in ascending cluster order, so the position here equals the rank the cluster
    // gets later.
    first_copy_.push_back(classified);
    ++entry_counter_;
    return;
  }
  // Compare: the cluster must be the next used one, with the same class.
  if (entry_counter_ >= first_copy_.size()) throw DifferentFATCopies();
  const uint32_t expected = table_.used().FindNextSet(compare_next_, table_.used().End());
  // Classes are compared, not raw values: FAT16 end marks 0xFFF8 and 0xFFFF count as equal.
  if (expected != cluster || first_copy_[entry_counter_] != classified) throw DifferentFATCopies();
  compare_next_ = cluster + 1;
  ++entry_counter_;
}

void CheckFatCopyHeads(const FatSectorReader& read, const fat::FatGeometry& geometry, bool fat32, uint32_t sector_size,
                       CheckFindings& findings) {
  if (sector_size < 512) return;
  AlignedBuffer boot(sector_size, sector_size), copy(sector_size, sector_size);
  read(0, 1, boot.Get());
  if (fat32) {
    const uint32_t at = uint32_t{boot.Get()[0x32]} | (uint32_t{boot.Get()[0x33]} << 8);
    // 0 and 0xFFFF are taken as no backup, and a sector outside the reserved area is not read.
    if (at != 0 && at != 0xFFFF && at < geometry.reserved_sectors) {
      read(at, 1, copy.Get());
      if (std::memcmp(boot.Get(), copy.Get(), 90) != 0)
        findings.Add(0, "sector " + std::to_string(at), "the backup boot sector differs from the boot sector", true, 0);
    }
  }
  if (!geometry.fats_mirrored || geometry.fat_count < 2) return;
  read(geometry.reserved_sectors, 1, boot.Get());
  for (uint32_t k = 1; k < geometry.fat_count; ++k) {
    read(geometry.reserved_sectors + uint64_t{k} * geometry.sectors_per_fat, 1, copy.Get());
    // The bytes that entries 0 and 1 occupy: two of 4 bytes, two of 12 bits, or two of 2 bytes.
    const size_t n = fat32 ? 8 : (geometry.fat12 ? 3 : 4);
    if (std::memcmp(boot.Get(), copy.Get(), n) != 0) {
      findings.Add(0, "FAT copy " + std::to_string(k + 1) + ", entries 0 and 1", "the FAT copies differ (copy 1 is used)", true, 0x2);
      break;
    }
  }
}

}  // namespace resizer
