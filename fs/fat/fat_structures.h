// FAT on-disk structures: the boot sector's parameter block, 32-byte directory and long-name entries, DOS times and the
// FAT entry classes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/common/byte_order.h"

namespace resizer {
namespace fat {

constexpr uint32_t kDirEntrySize = 32;
constexpr uint32_t kBootSignature = 0xAA55;

// FAT12 has fewer than this many clusters; FAT16 from here on.
constexpr uint32_t kFat12ClusterLimit = 4085;
// The largest cluster counts a volume of each kind may have when it is read.
constexpr uint32_t kFat16MaxClusters = 65525;
constexpr uint32_t kFat32MaxClusters = 0x0FFFFFEE;

// Attribute bits (offset 11 of a directory entry).
enum : uint8_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolumeLabel = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrLongName = 0x0F,
};

// Case flags (offset 12): the base name or extension is shown in lower case.
enum : uint8_t { kCaseLowerBase = 0x08, kCaseLowerExtension = 0x10 };

// First byte of a directory entry.
enum : uint8_t { kEntryEnd = 0x00, kEntryDeleted = 0xE5, kEntryE5Escape = 0x05 };

// Table values of the in-memory FAT table besides the table indexes of next clusters.
enum : int32_t { kEndOfChain = -1, kBadCluster = -2, kInvalidCluster = -3 };

// The values of a FAT entry widened to 28 bits.
constexpr uint32_t kFat32BadValue = 0x0FFFFFF7;

// Turns the 28-bit raw value of an entry into its table class: a cluster index
// (v - 2) for 2 <= v < clusters + 2, kBadCluster, kEndOfChain (0x0FFFFFF8 to
// 0x0FFFFFFF) or kInvalidCluster for everything else.
inline int32_t ClassifyFatValue(uint32_t v, uint32_t clusters) {
  if (v >= 2 && v - 2 < clusters) return static_cast<int32_t>(v - 2);
  if (v == kFat32BadValue) return kBadCluster;
  if ((v | 7) == 0x0FFFFFFF) return kEndOfChain;
  return kInvalidCluster;
}

// The FSInfo next-free hint (offset 492) when no free cluster is known.
constexpr uint32_t kFsInfoNoHint = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// FatEntryCodec: the packing of the entries of one FAT copy. 12-bit entries
// lie two in three bytes (entry n at byte n * 3 / 2: the low 12 bits of the
// little-endian word there for even n, its high 12 bits for odd n); 16-bit
// entries in 2 bytes; 32-bit entries in 4 bytes of which the low 28 bits
// count. Entry 0 holds the media mark, entry 1 the end-of-chain mark.
// Stateless; safe for concurrent use.
// ---------------------------------------------------------------------------
class FatEntryCodec {
 public:
  // `bits`: 12, 16 or 32.
  explicit constexpr FatEntryCodec(uint32_t bits) : bits_(bits) {}
  constexpr uint32_t bits() const { return bits_; }
  // The value bits of an entry.
  constexpr uint32_t mask() const { return bits_ == 12 ? 0xFFFu : bits_ == 16 ? 0xFFFFu : 0x0FFFFFFFu; }
  constexpr uint32_t end_of_chain() const { return mask(); }
  constexpr uint32_t bad_cluster() const { return mask() - 8; }
  constexpr uint32_t media_mark() const { return mask() - 7; }
  // The byte at which entry n starts, and the entry in which byte `offset` lies.
  constexpr uint64_t ByteOf(uint64_t n) const { return bits_ == 12 ? n * 3 / 2 : n * (bits_ / 8); }
  constexpr uint64_t EntryAt(uint64_t offset) const { return bits_ == 12 ? offset * 2 / 3 : offset / (bits_ / 8); }
  // The entry n of a window of the copy that starts at byte `base` and holds
  // `size` bytes; the entry's bytes outside the window read as 0.
  uint32_t Get(const uint8_t* window, uint64_t base, uint64_t size, uint64_t n) const {
    const uint64_t at = ByteOf(n);
    uint32_t raw = 0;
    const uint32_t width = bits_ == 12 ? 2 : bits_ / 8;
    for (uint32_t k = 0; k < width; ++k)
      if (at + k >= base && at + k < base + size) raw |= uint32_t{window[at + k - base]} << (8 * k);
    if (bits_ == 12) return (n & 1) != 0 ? raw >> 4 : raw & 0xFFFu;
    return raw & mask();
  }
  // ORs value v of entry n into a window (zeroed by the caller) that starts
  // at byte `base` and holds `size` bytes; the bytes outside stay untouched.
  void Put(uint8_t* window, uint64_t base, uint64_t size, uint64_t n, uint32_t v) const {
    const uint64_t at = ByteOf(n);
    uint32_t part = v & mask();
    uint32_t width = bits_ / 8;
    if (bits_ == 12) {
      part = (n & 1) != 0 ? part << 4 : part;
      width = 2;
    }
    for (uint32_t k = 0; k < width; ++k)
      if (at + k >= base && at + k < base + size) window[at + k - base] |= static_cast<uint8_t>(part >> (8 * k));
  }
  // Entry n, read from `at` = the window's byte ByteOf(n): the caller
  // guarantees every byte of the entry lies in the window (a whole batch's
  // entries; Get checks each byte).
  uint32_t GetInside(const uint8_t* at, uint64_t n) const {
    if (bits_ == 32) return Common::Le32(at) & 0x0FFFFFFFu;
    const uint32_t raw = uint32_t{at[0]} | (uint32_t{at[1]} << 8);
    if (bits_ == 16) return raw;
    return (n & 1) != 0 ? raw >> 4 : raw & 0xFFFu;
  }
  // ORs value v of entry n into the window at `at` = its byte ByteOf(n),
  // every byte of the entry inside the window (Put checks each byte).
  void PutInside(uint8_t* at, uint64_t n, uint32_t v) const {
    const uint32_t part = v & mask();
    if (bits_ == 32) {
      at[0] = static_cast<uint8_t>(at[0] | part);
      at[1] = static_cast<uint8_t>(at[1] | (part >> 8));
      at[2] = static_cast<uint8_t>(at[2] | (part >> 16));
      at[3] = static_cast<uint8_t>(at[3] | (part >> 24));
      return;
    }
    const uint32_t shifted = bits_ == 12 && (n & 1) != 0 ? part << 4 : part;
    at[0] = static_cast<uint8_t>(at[0] | shifted);
    at[1] = static_cast<uint8_t>(at[1] | (shifted >> 8));
  }
  // A value read from the copy in its 28-bit form: the 12-bit and 16-bit
  // marks from 0xFF7 / 0xFFF7 on take the high bits of the FAT32 marks.
  constexpr uint32_t Widen(uint32_t v) const {
    if (bits_ == 12) return v >= 0xFF7u ? v | 0x0FFFF000u : v;
    if (bits_ == 16) return v >= 0xFFF7u ? v | 0x0FFF0000u : v;
    return v & 0x0FFFFFFFu;
  }

 private:
  uint32_t bits_;
};

// ---------------------------------------------------------------------------
// BootSectorView: sector 0 of a FAT volume. The common parameter block
// (offsets 11-35), the FAT12/FAT16 extended block (36-61) and the FAT32
// block (36-89). Reads only; the caller guarantees 512 bytes.
// ---------------------------------------------------------------------------
class BootSectorView {
 public:
  explicit BootSectorView(const uint8_t* bytes) : b_(bytes) {}
  const uint8_t* bytes() const { return b_; }

  uint8_t jump() const { return b_[0]; }
  uint16_t bytes_per_sector() const { return Common::Le16(b_ + 11); }
  uint8_t sectors_per_cluster() const { return b_[13]; }
  uint16_t reserved_sectors() const { return Common::Le16(b_ + 14); }
  int8_t fat_count() const { return static_cast<int8_t>(b_[16]); }
  uint16_t root_entries() const { return Common::Le16(b_ + 17); }
  uint16_t total_sectors16() const { return Common::Le16(b_ + 19); }
  uint8_t media() const { return b_[21]; }
  uint16_t sectors_per_fat16() const { return Common::Le16(b_ + 22); }
  uint16_t sectors_per_track() const { return Common::Le16(b_ + 24); }
  uint16_t heads() const { return Common::Le16(b_ + 26); }
  uint32_t hidden_sectors() const { return Common::Le32(b_ + 28); }
  uint32_t total_sectors32() const { return Common::Le32(b_ + 32); }
  uint16_t signature() const { return Common::Le16(b_ + 510); }

  // FAT12/FAT16 extended block.
  uint8_t fat16_drive() const { return b_[36]; }
  uint8_t fat16_flags() const { return b_[37]; }
  uint32_t fat16_serial() const { return Common::Le32(b_ + 39); }
  const uint8_t* fat16_label() const { return b_ + 43; }

  // FAT32 block.
  uint32_t sectors_per_fat32() const { return Common::Le32(b_ + 36); }
  uint16_t extended_flags() const { return Common::Le16(b_ + 40); }
  uint16_t fs_version() const { return Common::Le16(b_ + 42); }
  uint32_t root_cluster() const { return Common::Le32(b_ + 44); }
  uint16_t fsinfo_sector() const { return Common::Le16(b_ + 48); }
  uint16_t backup_boot_sector() const { return Common::Le16(b_ + 50); }
  uint8_t fat32_flags() const { return b_[65]; }
  uint32_t fat32_serial() const { return Common::Le32(b_ + 67); }
  const uint8_t* fat32_label() const { return b_ + 71; }

 private:
  const uint8_t* b_;
};

// ---------------------------------------------------------------------------
// MutableBootSectorView: the writable face of sector 0, a setter for every
// field a formatter or resizer writes (offsets as in BootSectorView; the
// 32-bit words at 24 hold sectors per track and heads together). The caller
// guarantees 512 bytes.
// ---------------------------------------------------------------------------
class MutableBootSectorView : public BootSectorView {
 public:
  explicit MutableBootSectorView(uint8_t* bytes) : BootSectorView(bytes), w_(bytes) {}
  uint8_t* bytes() const { return w_; }

  void set_bytes_per_sector(uint16_t v) const { Common::PutLe16(w_ + 11, v); }
  void set_sectors_per_cluster(uint8_t v) const { w_[13] = v; }
  void set_reserved_sectors(uint16_t v) const { Common::PutLe16(w_ + 14, v); }
  void set_fat_count(uint8_t v) const { w_[16] = v; }
  void set_root_entries(uint16_t v) const { Common::PutLe16(w_ + 17, v); }
  void set_total_sectors16(uint16_t v) const { Common::PutLe16(w_ + 19, v); }
  void set_media(uint8_t v) const { w_[21] = v; }
  void set_sectors_per_fat16(uint16_t v) const { Common::PutLe16(w_ + 22, v); }
  void set_disk_geometry(uint32_t v) const { Common::PutLe32(w_ + 24, v); }
  void set_hidden_sectors(uint32_t v) const { Common::PutLe32(w_ + 28, v); }
  void set_total_sectors32(uint32_t v) const { Common::PutLe32(w_ + 32, v); }
  void set_signature(uint16_t v) const { Common::PutLe16(w_ + 510, v); }

  // FAT12/FAT16 extended block.
  void set_fat16_drive(uint8_t v) const { w_[36] = v; }
  void set_fat16_flags(uint8_t v) const { w_[37] = v; }
  void set_fat16_extended_signature(uint8_t v) const { w_[38] = v; }
  void set_fat16_serial(uint32_t v) const { Common::PutLe32(w_ + 39, v); }
  uint8_t* fat16_label() const { return w_ + 43; }
  uint8_t* fat16_type_name() const { return w_ + 54; }

  // FAT32 block.
  void set_sectors_per_fat32(uint32_t v) const { Common::PutLe32(w_ + 36, v); }
  void set_extended_flags(uint16_t v) const { Common::PutLe16(w_ + 40, v); }
  void set_fs_version(uint16_t v) const { Common::PutLe16(w_ + 42, v); }
  void set_root_cluster(uint32_t v) const { Common::PutLe32(w_ + 44, v); }
  void set_fsinfo_sector(uint16_t v) const { Common::PutLe16(w_ + 48, v); }
  void set_backup_boot_sector(uint16_t v) const { Common::PutLe16(w_ + 50, v); }
  void set_fat32_drive(uint8_t v) const { w_[64] = v; }
  void set_fat32_flags(uint8_t v) const { w_[65] = v; }
  void set_fat32_extended_signature(uint8_t v) const { w_[66] = v; }
  void set_fat32_serial(uint32_t v) const { Common::PutLe32(w_ + 67, v); }
  uint8_t* fat32_label() const { return w_ + 71; }
  uint8_t* fat32_type_name() const { return w_ + 82; }

 private:
  uint8_t* w_;
};

// ---------------------------------------------------------------------------
// DirEntryView: one 32-byte directory entry (8.3 form).
// ---------------------------------------------------------------------------
class DirEntryView {
 public:
  explicit DirEntryView(const uint8_t* bytes) : b_(bytes) {}
  const uint8_t* bytes() const { return b_; }

  const uint8_t* name() const { return b_; }           // 8 bytes, space padded
  const uint8_t* extension() const { return b_ + 8; }  // 3 bytes
  uint8_t first_byte() const { return b_[0]; }
  uint8_t attributes() const { return b_[11]; }
  uint8_t case_flags() const { return b_[12]; }
  uint8_t creation_fine() const { return b_[13]; }
  uint16_t creation_time() const { return Common::Le16(b_ + 14); }
  uint16_t creation_date() const { return Common::Le16(b_ + 16); }
  uint16_t access_date() const { return Common::Le16(b_ + 18); }
  uint16_t cluster_high() const { return Common::Le16(b_ + 20); }
  uint16_t write_time() const { return Common::Le16(b_ + 22); }
  uint16_t write_date() const { return Common::Le16(b_ + 24); }
  uint16_t cluster_low() const { return Common::Le16(b_ + 26); }
  uint32_t size() const { return Common::Le32(b_ + 28); }

  bool is_long_name() const { return attributes() == kAttrLongName; }
  bool is_volume_label() const { return !is_long_name() && (attributes() & kAttrVolumeLabel) != 0; }
  bool is_directory() const { return (attributes() & kAttrDirectory) != 0; }
  // True when the 11 name bytes equal `name11`.
  bool NameIs(const char* name11) const;

 private:
  const uint8_t* b_;
};

// ---------------------------------------------------------------------------
// MutableDirEntryView: the writable face of a 32-byte short directory entry,
// with a setter for every field a writer fills (offsets as in DirEntryView).
// The caller guarantees 32 bytes.
// ---------------------------------------------------------------------------
class MutableDirEntryView : public DirEntryView {
 public:
  explicit MutableDirEntryView(uint8_t* bytes) : DirEntryView(bytes), w_(bytes) {}
  uint8_t* bytes() const { return w_; }

  void set_attributes(uint8_t v) const { w_[11] = v; }
  void set_creation_time(uint16_t v) const { Common::PutLe16(w_ + 14, v); }
  void set_creation_date(uint16_t v) const { Common::PutLe16(w_ + 16, v); }
  void set_access_date(uint16_t v) const { Common::PutLe16(w_ + 18, v); }
  void set_cluster_high(uint16_t v) const { Common::PutLe16(w_ + 20, v); }
  void set_write_time(uint16_t v) const { Common::PutLe16(w_ + 22, v); }
  void set_write_date(uint16_t v) const { Common::PutLe16(w_ + 24, v); }
  void set_cluster_low(uint16_t v) const { Common::PutLe16(w_ + 26, v); }
  void set_size(uint32_t v) const { Common::PutLe32(w_ + 28, v); }
  // Both halves of the first cluster number (FAT32; FAT12/16 keep the high half 0).
  void set_first_cluster(uint32_t v) const {
    set_cluster_low(static_cast<uint16_t>(v));
    set_cluster_high(static_cast<uint16_t>(v >> 16));
  }
  // Creation, access and write stamps from a packed DOS time (time in the
  // low half, date in the high half).
  void set_stamps(uint32_t dos_time) const {
    const uint16_t time = static_cast<uint16_t>(dos_time), date = static_cast<uint16_t>(dos_time >> 16);
    set_creation_time(time);
    set_creation_date(date);
    set_access_date(date);
    set_write_time(time);
    set_write_date(date);
  }

 private:
  uint8_t* w_;
};

// ---------------------------------------------------------------------------
// LongNameEntryView: one long-name entry (attribute 0x0F). Sequence number at
// 0 (0x40 on the entry stored first), characters 1-5 at 1, checksum at 13,
// characters 6-11 at 14, a zero word at 26, characters 12-13 at 28.
// ---------------------------------------------------------------------------
class LongNameEntryView {
 public:
  static constexpr uint32_t kUnitsPerEntry = 13;
  explicit LongNameEntryView(const uint8_t* bytes) : b_(bytes) {}
  uint8_t sequence() const { return b_[0]; }
  uint8_t checksum() const { return b_[13]; }
  uint16_t zero_word() const { return Common::Le16(b_ + 26); }
  // Name unit k (0 to 12) of this entry.
  uint16_t unit(uint32_t k) const {
    static constexpr uint8_t kOffsets[kUnitsPerEntry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    return Common::Le16(b_ + kOffsets[k]);
  }

 private:
  const uint8_t* b_;
};

// True when byte 0 is 0xEB or 0xE9 and the word at 510 is 0xAA55.
bool IsFATBootSector(const uint8_t* sector);
// 512, 1024, 2048 and 4096.
bool IsValidFATSectorSize(uint32_t bytes);
// 1, 2, 4, ... 128.
bool IsValidFATClusterSize(uint32_t sectors);

// The checksum of an 11-byte 8.3 name that its long-name entries carry.
uint8_t ShortNameChecksum(const uint8_t* name11);

// The number n (1 to 20) of long-name entries that form a valid run starting
// at `entry`, followed by the 8.3 entry they name, or 0. `remaining` counts
// the entries from `entry` to the end of the directory buffer.
uint32_t CheckLongNameEntries(const uint8_t* entry, uint32_t remaining);

// One live entry of a directory as DirectoryEntries hands it out: an 8.3
// entry with the valid long-name run before it (entries [first, index()]),
// or an orphan: a long-name entry that starts no valid run (alone, at first).
struct DirectoryEntry {
  uint32_t first = 0;
  uint32_t long_entries = 0;
  bool orphan = false;
  // The 8.3 entry's index (an orphan's own).
  uint32_t index() const { return first + long_entries; }
};

// ---------------------------------------------------------------------------
// DirectoryEntries: the one reader of a directory's 32-byte entries, for
// every walk over a directory buffer (the walker, the directory copy, the
// image's entries, the relabelling, the merge's names). From entry `from`
// up to the end marker (0x00) or `count`, deleted entries (0xE5) skipped,
// each live entry is handed out once. Label and dot entries are handed out
// like any 8.3 entry: what they mean is the caller's. Reads each entry only
// when Next reaches it, so the caller may rewrite the entries already handed
// out. The caller guarantees `count` entries.
// ---------------------------------------------------------------------------
class DirectoryEntries {
 public:
  DirectoryEntries(const uint8_t* entries, uint32_t count, uint32_t from = 0)
      : entries_(entries), count_(count), next_(from) {}
  // The next live entry; none at the end marker or past the last entry.
  bool Next(DirectoryEntry& out);
  // Once Next gave none: the end marker's index, or count when none.
  uint32_t end() const { return next_; }

 private:
  const uint8_t* entries_;
  uint32_t count_;
  uint32_t next_;
};

// Milliseconds since 1970 UTC of a DOS date, time and 10-ms count, read as
// local time of the process's time zone; date and time 0 give 0.
int64_t DosTimeToMilliseconds(uint16_t date, uint16_t time, uint8_t centiseconds);

// The first occurrence of `pattern` in [begin, begin + length), or null.
const uint8_t* FindBytes(const uint8_t* begin, size_t length, const char* pattern, size_t pattern_length);
// The boot-code kind (1 to 5) of the first boot-loader name found in the
// range, in the order "IO      SYSMSDOS   SYS", "CMLDR      ", "NTLDR      ",
// "BOOTMGR    ", "PTSDOS  SYS"; 0 when none is there.
uint32_t FindBootLoaderName(const uint8_t* begin, size_t length);

}  // namespace fat
}  // namespace resizer
