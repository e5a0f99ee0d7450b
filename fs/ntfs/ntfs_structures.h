// NTFS on-disk structures: byte views of the boot sector, FILE records, attributes, attribute-list entries and index nodes, the update-sequence fix-up and the name and size helpers.
#pragma once

#include "engine/typed_index.h"
#include "foundation/common/byte_order.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace resizer {
namespace ntfs {

using Common::Le16;
using Common::Le32;
using Common::Le64;
using Common::PutLe16;
using Common::PutLe32;
using Common::PutLe64;

// ---- constants -------------------------------------------------------------

constexpr uint32_t kNone = kNoBlock32;  // "no position" and the LCN of a sparse run
constexpr uint32_t kUpdateStride = 512;          // the fix-up works in 512-byte strides
constexpr uint32_t kFileArrayMinimum = 42;       // least update-sequence array offset of a FILE record
constexpr uint32_t kIndxArrayMinimum = 40;       // ... of an INDX block
constexpr uint32_t kMaxAttributeListBytes = 0x40000;  // 256 KiB: the format's attribute-list limit
constexpr uint32_t kSystemRecords = 16;          // records 0 to 15 are reserved
constexpr uint32_t kMaxClusterBytes = 65536;

// System records.
enum : uint32_t {
  kRecordMft = 0,
  kRecordMftMirr = 1,
  kRecordLogFile = 2,
  kRecordVolume = 3,
  kRecordRoot = 5,
  kRecordBitmap = 6,
  kRecordBoot = 7,
  kRecordBadClus = 8,
  kRecordExtend = 11,
};

// Attribute types.
enum : uint32_t {
  kAttrStandardInformation = 0x10,
  kAttrAttributeList = 0x20,
  kAttrFileName = 0x30,
  kAttrVolumeName = 0x60,
  kAttrVolumeInformation = 0x70,
  kAttrData = 0x80,
  kAttrIndexRoot = 0x90,
  kAttrIndexAllocation = 0xA0,
  kAttrBitmap = 0xB0,
  kAttrEnd = 0xFFFFFFFFu,
};

// FILE record flags.
enum : uint16_t { kRecordInUse = 0x0001, kRecordDirectory = 0x0002 };
// Attribute flags.
enum : uint16_t { kAttrCompressionMask = 0x00FF, kAttrSparse = 0x8000 };
// Index entry and node flags.
enum : uint32_t { kEntrySubnode = 1, kEntryLast = 2, kNodeHasSubnodes = 1 };

// ---- boot sector (sector 0) -------------------------------------------------

class BootSectorView {
 public:
  static constexpr uint32_t kSize = 512;
  explicit BootSectorView(const uint8_t* p) : p_(p) {}
  const uint8_t* oem_id() const { return p_ + 3; }  // 8 bytes, "NTFS    "
  uint16_t bytes_per_sector() const { return Le16(p_ + 11); }
  uint8_t sectors_per_cluster() const { return p_[13]; }
  uint16_t sectors_per_track() const { return Le16(p_ + 24); }
  uint16_t heads() const { return Le16(p_ + 26); }
  uint32_t hidden_sectors() const { return Le32(p_ + 28); }
  uint64_t total_sectors() const { return Le64(p_ + 40); }
  uint64_t mft_cluster() const { return Le64(p_ + 48); }
  uint64_t mft_mirror_cluster() const { return Le64(p_ + 56); }
  int8_t clusters_per_record() const { return static_cast<int8_t>(p_[64]); }
  int8_t clusters_per_index_block() const { return static_cast<int8_t>(p_[68]); }
  const uint8_t* serial_number() const { return p_ + 72; }  // 8 bytes
  uint16_t signature() const { return Le16(p_ + 510); }

 private:
  const uint8_t* p_;
};

class MutableBootSectorView : public BootSectorView {
 public:
  explicit MutableBootSectorView(uint8_t* p) : BootSectorView(p), w_(p) {}
  void set_geometry_word(uint32_t v) { PutLe32(w_ + 24, v); }  // sectors per track low, heads high
  void set_hidden_sectors(uint32_t v) { PutLe32(w_ + 28, v); }
  void set_total_sectors(uint64_t v) { PutLe64(w_ + 40, v); }

 private:
  uint8_t* w_;
};

// ---- FILE record header ------------------------------------------------------

class FileRecordHeaderView {
 public:
  explicit FileRecordHeaderView(const uint8_t* p) : p_(p) {}
  bool has_magic() const { return p_[0] == 'F' && p_[1] == 'I' && p_[2] == 'L' && p_[3] == 'E'; }
  uint16_t usa_offset() const { return Le16(p_ + 0x04); }
  uint16_t usa_count() const { return Le16(p_ + 0x06); }
  uint16_t sequence_number() const { return Le16(p_ + 0x10); }
  uint16_t link_count() const { return Le16(p_ + 0x12); }
  uint16_t first_attribute_offset() const { return Le16(p_ + 0x14); }
  uint16_t flags() const { return Le16(p_ + 0x16); }
  bool in_use() const { return (flags() & kRecordInUse) != 0; }
  bool is_directory() const { return (flags() & kRecordDirectory) != 0; }
  uint32_t bytes_in_use() const { return Le32(p_ + 0x18); }
  uint32_t bytes_allocated() const { return Le32(p_ + 0x1C); }
  uint64_t base_reference() const { return Le64(p_ + 0x20); }
  uint16_t next_attribute_id() const { return Le16(p_ + 0x28); }
  uint32_t own_record_number() const { return Le32(p_ + 0x2C); }

 private:
  const uint8_t* p_;
};

class MutableFileRecordHeaderView : public FileRecordHeaderView {
 public:
  explicit MutableFileRecordHeaderView(uint8_t* p) : FileRecordHeaderView(p), w_(p) {}
  void set_magic() { w_[0] = 'F', w_[1] = 'I', w_[2] = 'L', w_[3] = 'E'; }
  void set_usa_offset(uint16_t v) { PutLe16(w_ + 0x04, v); }
  void set_usa_count(uint16_t v) { PutLe16(w_ + 0x06, v); }
  void set_sequence_number(uint16_t v) { PutLe16(w_ + 0x10, v); }
  void set_link_count(uint16_t v) { PutLe16(w_ + 0x12, v); }
  void set_first_attribute_offset(uint16_t v) { PutLe16(w_ + 0x14, v); }
  void set_flags(uint16_t v) { PutLe16(w_ + 0x16, v); }
  void set_bytes_in_use(uint32_t v) { PutLe32(w_ + 0x18, v); }
  void set_bytes_allocated(uint32_t v) { PutLe32(w_ + 0x1C, v); }
  void set_base_reference(uint64_t v) { PutLe64(w_ + 0x20, v); }
  void set_next_attribute_id(uint16_t v) { PutLe16(w_ + 0x28, v); }
  void set_own_record_number(uint32_t v) { PutLe32(w_ + 0x2C, v); }

 private:
  uint8_t* w_;
};

// ---- attribute header (resident and non-resident forms) -------------------------

class AttributeView {
 public:
  static constexpr uint32_t kResidentHeader = 24;
  static constexpr uint32_t kNonResidentHeader = 64;
  static constexpr uint32_t kCompressedHeader = 72;
  explicit AttributeView(const uint8_t* p) : p_(p) {}
  const uint8_t* data() const { return p_; }
  uint32_t type() const { return Le32(p_ + 0); }
  uint32_t length() const { return Le32(p_ + 4); }
  bool non_resident() const { return p_[8] != 0; }
  uint8_t name_length() const { return p_[9]; }
  uint16_t name_offset() const { return Le16(p_ + 10); }
  uint16_t flags() const { return Le16(p_ + 12); }
  uint16_t attribute_id() const { return Le16(p_ + 14); }
  const uint8_t* name() const { return p_ + name_offset(); }
  // resident
  uint32_t value_length() const { return Le32(p_ + 16); }
  uint16_t value_offset() const { return Le16(p_ + 20); }
  uint8_t resident_flags() const { return p_[22]; }  // bit 0: indexed
  const uint8_t* value() const { return p_ + value_offset(); }
  // non-resident
  uint64_t lowest_vcn() const { return non_resident() ? Le64(p_ + 16) : 0; }
  uint64_t highest_vcn() const { return Le64(p_ + 24); }
  uint16_t mapping_pairs_offset() const { return Le16(p_ + 32); }
  uint8_t compression_unit() const { return p_[34]; }
  uint64_t allocated_size() const { return Le64(p_ + 40); }
  uint64_t data_size() const { return Le64(p_ + 48); }
  uint64_t initialized_size() const { return Le64(p_ + 56); }
  uint64_t compressed_size() const { return Le64(p_ + 64); }
  const uint8_t* mapping_pairs() const { return p_ + mapping_pairs_offset(); }
  // An unnamed $ATTRIBUTE_LIST.
  bool is_attribute_list() const { return type() == kAttrAttributeList && name_length() == 0; }

 private:
  const uint8_t* p_;
};

class MutableAttributeView : public AttributeView {
 public:
  explicit MutableAttributeView(uint8_t* p) : AttributeView(p), w_(p) {}
  uint8_t* data() const { return w_; }
  uint8_t* value() const { return w_ + value_offset(); }
  void set_type(uint32_t v) { PutLe32(w_ + 0, v); }
  void set_length(uint32_t v) { PutLe32(w_ + 4, v); }
  void set_non_resident(bool v) { w_[8] = v ? 1 : 0; }
  void set_name_length(uint8_t v) { w_[9] = v; }
  void set_name_offset(uint16_t v) { PutLe16(w_ + 10, v); }
  void set_flags(uint16_t v) { PutLe16(w_ + 12, v); }
  void set_attribute_id(uint16_t v) { PutLe16(w_ + 14, v); }
  // resident
  void set_value_length(uint32_t v) { PutLe32(w_ + 16, v); }
  void set_value_offset(uint16_t v) { PutLe16(w_ + 20, v); }
  void set_resident_flags(uint8_t v) { w_[22] = v; }
  // non-resident
  void set_lowest_vcn(uint64_t v) { PutLe64(w_ + 16, v); }
  void set_highest_vcn(uint64_t v) { PutLe64(w_ + 24, v); }
  void set_mapping_pairs_offset(uint16_t v) { PutLe16(w_ + 32, v); }
  void set_compression_unit(uint8_t v) { w_[34] = v; }
  void set_allocated_size(uint64_t v) { PutLe64(w_ + 40, v); }
  void set_data_size(uint64_t v) { PutLe64(w_ + 48, v); }
  void set_initialized_size(uint64_t v) { PutLe64(w_ + 56, v); }
  void set_compressed_size(uint64_t v) { PutLe64(w_ + 64, v); }

 private:
  uint8_t* w_;
};

// The attributes of a record in record order, from its first attribute up
// to the end marker, each handed out as its view (a MutableAttributeView over
// writable bytes): for (const AttributeView a : record.EachAttribute()) ...
// NOTE: each step trusts the attribute's length field, so a range is made
// only over a record whose attribute chain was checked (a loaded FileRecord).
template <typename Byte>
class AttributeRangeOf {
 public:
  using View = std::conditional_t<std::is_const<Byte>::value, AttributeView, MutableAttributeView>;
  struct End {};
  class Iterator {
   public:
    explicit Iterator(Byte* attr) : attr_(attr) {}
    View operator*() const { return View(attr_); }
    Iterator& operator++() {
      attr_ += View(attr_).length();
      return *this;
    }
    bool operator!=(End) const { return View(attr_).type() != kAttrEnd; }

   private:
    Byte* attr_;
  };
  explicit AttributeRangeOf(Byte* first) : first_(first) {}
  Iterator begin() const { return Iterator(first_); }
  End end() const { return End(); }

 private:
  Byte* first_;
};
using AttributeRange = AttributeRangeOf<uint8_t>;
using ConstAttributeRange = AttributeRangeOf<const uint8_t>;

// ---- attribute-list entry -------------------------------------------------------

class AttrListEntryView {
 public:
  static constexpr uint32_t kHeader = 26;
  explicit AttrListEntryView(const uint8_t* p) : p_(p) {}
  const uint8_t* data() const { return p_; }
  uint32_t type() const { return Le32(p_ + 0); }
  uint16_t length() const { return Le16(p_ + 4); }
  uint8_t name_length() const { return p_[6]; }
  uint8_t name_offset() const { return p_[7]; }
  const uint8_t* name() const { return p_ + name_offset(); }
  uint64_t lowest_vcn() const { return Le64(p_ + 8); }
  uint64_t reference() const { return Le64(p_ + 16); }
  uint16_t attribute_id() const { return Le16(p_ + 24); }

 private:
  const uint8_t* p_;
};

class MutableAttrListEntryView : public AttrListEntryView {
 public:
  explicit MutableAttrListEntryView(uint8_t* p) : AttrListEntryView(p), w_(p) {}
  uint8_t* data() const { return w_; }
  void set_type(uint32_t v) { PutLe32(w_ + 0, v); }
  void set_length(uint16_t v) { PutLe16(w_ + 4, v); }
  void set_name_length(uint8_t v) { w_[6] = v; }
  void set_name_offset(uint8_t v) { w_[7] = v; }
  void set_lowest_vcn(uint64_t v) { PutLe64(w_ + 8, v); }
  void set_reference(uint64_t v) { PutLe64(w_ + 16, v); }
  void set_attribute_id(uint16_t v) { PutLe16(w_ + 24, v); }

 private:
  uint8_t* w_;
};

// ---- $FILE_NAME value -------------------------------------------------------------

class FileNameView {
 public:
  static constexpr uint32_t kHeader = 66;  // the name follows
  explicit FileNameView(const uint8_t* p) : p_(p) {}
  uint64_t parent_reference() const { return Le64(p_ + 0); }
  uint64_t allocated_size() const { return Le64(p_ + 40); }
  uint64_t data_size() const { return Le64(p_ + 48); }
  uint8_t name_length() const { return p_[64]; }
  uint8_t name_space() const { return p_[65]; }
  const uint8_t* name() const { return p_ + kHeader; }

 private:
  const uint8_t* p_;
};

class MutableFileNameView : public FileNameView {
 public:
  explicit MutableFileNameView(uint8_t* p) : FileNameView(p), w_(p) {}
  void set_parent_reference(uint64_t v) { PutLe64(w_ + 0, v); }
  void set_allocated_size(uint64_t v) { PutLe64(w_ + 40, v); }
  void set_data_size(uint64_t v) { PutLe64(w_ + 48, v); }
  void set_name_length(uint8_t v) { w_[64] = v; }
  void set_name_space(uint8_t v) { w_[65] = v; }

 private:
  uint8_t* w_;
};

// ---- file references -----------------------------------------------------------

// 48-bit record number and 16-bit sequence number, as on disk.
struct FileReference {
  uint64_t value = 0;
  FileReference() = default;
  explicit FileReference(uint64_t raw) : value(raw) {}
  FileReference(uint32_t record, uint16_t sequence) : value(uint64_t{record} | (uint64_t{sequence} << 48)) {}
  uint32_t low() const { return static_cast<uint32_t>(value); }
  uint16_t high() const { return static_cast<uint16_t>(value >> 32); }
  uint16_t sequence() const { return static_cast<uint16_t>(value >> 48); }
  // The record number; InvalidFileReference when the high part is not zero.
  uint32_t RecordNumber() const;
};

// ---- index structures --------------------------------------------------------------

// $INDEX_ROOT value: indexed type, collation, block size, VCNs per block, node header at 16.
class IndexRootView {
 public:
  static constexpr uint32_t kNodeHeaderOffset = 16;
  explicit IndexRootView(const uint8_t* p) : p_(p) {}
  uint32_t indexed_type() const { return Le32(p_ + 0); }
  uint32_t collation_rule() const { return Le32(p_ + 4); }
  uint32_t block_size() const { return Le32(p_ + 8); }
  uint8_t vcns_per_block() const { return p_[12]; }
  const uint8_t* node_header() const { return p_ + kNodeHeaderOffset; }

 private:
  const uint8_t* p_;
};

// Node header, in the root and at byte 24 of an INDX block.
class IndexNodeHeaderView {
 public:
  static constexpr uint32_t kSize = 16;
  explicit IndexNodeHeaderView(const uint8_t* p) : p_(p) {}
  uint32_t first_entry_offset() const { return Le32(p_ + 0); }
  uint32_t bytes_in_use() const { return Le32(p_ + 4); }
  uint32_t bytes_allocated() const { return Le32(p_ + 8); }
  uint32_t flags() const { return Le32(p_ + 12); }

 private:
  const uint8_t* p_;
};

class IndexEntryView {
 public:
  static constexpr uint32_t kHeader = 16;
  explicit IndexEntryView(const uint8_t* p) : p_(p) {}
  uint64_t reference() const { return Le64(p_ + 0); }
  uint16_t length() const { return Le16(p_ + 8); }
  uint16_t key_length() const { return Le16(p_ + 10); }
  uint32_t flags() const { return Le32(p_ + 12); }
  // Only with kEntrySubnode, and only after the length was checked.
  uint64_t subnode_vcn() const { return Le64(p_ + length() - 8); }

 private:
  const uint8_t* p_;
};

// INDX block: magic, update sequence as in FILE records, own VCN at 16, node header at 24.
class IndxBlockView {
 public:
  static constexpr uint32_t kNodeHeaderOffset = 24;
  explicit IndxBlockView(const uint8_t* p) : p_(p) {}
  bool has_magic() const { return p_[0] == 'I' && p_[1] == 'N' && p_[2] == 'D' && p_[3] == 'X'; }
  uint16_t usa_offset() const { return Le16(p_ + 4); }
  uint16_t usa_count() const { return Le16(p_ + 6); }
  uint64_t vcn() const { return Le64(p_ + 16); }
  const uint8_t* node_header() const { return p_ + kNodeHeaderOffset; }

 private:
  const uint8_t* p_;
};

// ---- fix-up, checks and helpers ----------------------------------------------------

// Removes the update sequence of a record or block of `size` bytes read from
// disk: the array count must be size/512 + 1, its offset at least `minimum`
// and the array inside the first 510 bytes, the sequence number not 0, and
// every stride must end with it. False on any failed test.
bool UnpatchRecord(uint8_t* buffer, uint32_t minimum, uint32_t size);
// Applies the update sequence before a write: the number advances (0 is
// skipped) and each stride's last word is saved into the array. The caller
// has checked the array (it came from a successful UnpatchRecord or Create).
void PatchRecord(uint8_t* buffer);

// True when an attribute header is consistent within its own length.
bool CheckAttributeHeader(const uint8_t* attr);

// Names compared as the processor does: equal lengths, units equal or
// differing only in bit 0x20 of an ASCII letter.
bool CompareNames(const uint8_t* a, uint32_t length_a, const uint8_t* b, uint32_t length_b);
// The same against an 8-bit ASCII name.
bool NameEquals(const uint8_t* utf16, uint32_t length, const char* ascii);

// The n bytes at p (1 .. 8) as an n-byte two's-complement integer;
// CorruptRunList for any other n.
int64_t ReadSignedLE(const uint8_t* p, uint32_t n);
// Stores v little-endian in out (8 bytes of room) and returns the fewest bytes
// that hold it as a signed integer.
uint32_t SignedByteCount(uint8_t* out, int64_t v);

// 1, 2, 4 ... 128 only.
constexpr bool IsPowerOfTwo(uint32_t v) { return v != 0 && v <= 128 && (v & (v - 1)) == 0; }

// An NTFS time (100 ns units since 1601) as signed seconds since 1970 (times
// before 1970 stay negative; rounded toward minus infinity).
int64_t NtfsTimeToUnixSeconds(uint64_t ntfs_time);

// Checks one index node (a root's or a block's header with `size` bytes from
// the header on) and returns the number of entries with a subnode;
// CorruptIndex for any malformed entry or header.
uint32_t CheckIndexNode(const uint8_t* header, uint32_t size, uint32_t vcn_unit);

}  // namespace ntfs
}  // namespace resizer
