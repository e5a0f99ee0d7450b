// The NTFS formatter (NtfsFormatter): the system records 0 to 15, $AttrDef, the built-in security descriptors, the root's index block and the write of a new volume.
//
// Format writes, in this order, exactly the sectors it announces:
//   1. the boot area (the boot image with the geometry fields) at sector 0
//      and its first sector again at sector `total sectors` (the
//      partition's last sector; see BootTotalSectors);
//   2. the MFT bitmap cluster (records 0 .. 15 in use);
//   3. the whole MFT, then its first 4 records as $MFTMirr;
//   4. $UpCase, 5. $AttrDef;
//   6. $LogFile (all 0xFF) and $Bitmap as one stretch;
//   7. the root directory's index block.
// The volume is of the 1.2 kind: security descriptors live in each record's
// $SECURITY_DESCRIPTOR; the root's descriptor gives Everyone full control.
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "engine/upcase_table.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/ntfs_boot_image.h"
#include "fs/ntfs/ntfs_formatter.h"
#include "fs/ntfs/ntfs_record_check.h"
#include "fs/ntfs/ntfs_record_store.h"
#include "fs/ntfs/ntfs_volume_information.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x60100022;
constexpr uint32_t kSecurityDescriptor = 0x50;
constexpr uint32_t kAttrDefBytes = 36000;
const char* const kSystemNames[] = {"$MFT",     "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", ".",
                                    "$Bitmap",  "$Boot",    "$BadClus", "$Quota",  "$UpCase"};

uint32_t RoundUp8(uint32_t v) { return (v + 7) / 8 * 8; }
uint64_t ClusterSlack(uint64_t v, uint64_t m) { return v % m == 0 ? 0 : m - v % m; }

struct AttrDefEntry {
  const char* name;
  uint32_t type, flags;
  uint64_t minimum, maximum;
};
constexpr uint64_t kAny = ~uint64_t{0};
const AttrDefEntry kAttrDefs[] = {
    {"$STANDARD_INFORMATION", 0x10, 0x40, 48, 48}, {"$ATTRIBUTE_LIST", 0x20, 0x80, 0, kAny},
    {"$FILE_NAME", 0x30, 0x42, 68, 578},           {"$VOLUME_VERSION", 0x40, 0x40, 8, 8},
    {"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, kAny}, {"$VOLUME_NAME", 0x60, 0x40, 2, 256},
    {"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},   {"$DATA", 0x80, 0x00, 0, kAny},
    {"$INDEX_ROOT", 0x90, 0x40, 0, kAny},          {"$INDEX_ALLOCATION", 0xA0, 0x80, 0, kAny},
    {"$BITMAP", 0xB0, 0x80, 0, kAny},              {"$SYMBOLIC_LINK", 0xC0, 0x80, 0, kAny},
    {"$EA_INFORMATION", 0xD0, 0x40, 8, 8},         {"$EA", 0xE0, 0x00, 0, 65536},
};

// Security identifiers: revision 1, sub-authority count, authority, sub-authorities.
void PutSid(std::vector<uint8_t>& out, uint8_t authority, std::initializer_list<uint32_t> subs) {
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(subs.size()));
  for (int i = 0; i < 5; ++i) out.push_back(0);
  out.push_back(authority);
  for (uint32_t v : subs)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutAdministrators(std::vector<uint8_t>& out) { PutSid(out, 5, {32, 544}); }
void PutSystem(std::vector<uint8_t>& out) { PutSid(out, 5, {18}); }
void PutEveryone(std::vector<uint8_t>& out) { PutSid(out, 1, {0}); }

// One ACCESS_ALLOWED entry: type 0, flags, size, mask, the SID `put` writes.
template <class F>
void PutAce(std::vector<uint8_t>& out, uint8_t flags, uint32_t mask, F put) {
  const size_t at = out.size();
  out.insert(out.end(), {0, flags, 0, 0});
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(mask >> (8 * i)));
  put(out);
  PutLe16(out.data() + at + 2, static_cast<uint16_t>(out.size() - at));
}

// A self-relative descriptor: header (revision 1, control 0x8004), the
// DACL (revision 2) at 20, then owner and group, both the Administrators.
// kind 0: system read, 1: root, 2: system write.
std::vector<uint8_t> SecurityDescriptor(int kind) {
  std::vector<uint8_t> d(20, 0);
  d[0] = 1;
  PutLe16(d.data() + 2, 0x8004);
  const size_t acl = d.size();
  d.insert(d.end(), {2, 0, 0, 0, 0, 0, 0, 0});
  uint16_t count = 0;
  if (kind == 1) {
    PutAce(d, 0x03, 0x001F01FF, PutEveryone);
    count = 1;
  } else {
    const uint32_t mask = kind == 0 ? 0x00120089u : 0x0012019Fu;
    PutAce(d, 0, mask, PutSystem);
    PutAce(d, 0, mask, PutAdministrators);
    count = 2;
  }
  PutLe16(d.data() + acl + 2, static_cast<uint16_t>(d.size() - acl));
  PutLe16(d.data() + acl + 4, count);
  const size_t owner = d.size();
  PutAdministrators(d);
  const size_t group = d.size();
  PutAdministrators(d);
  PutLe32(d.data() + 4, static_cast<uint32_t>(owner));
  PutLe32(d.data() + 8, static_cast<uint32_t>(group));
  PutLe32(d.data() + 16, static_cast<uint32_t>(acl));
  return d;
}

uint16_t TakeAttributeId(FileRecord& record) {
  MutableFileRecordHeaderView h(record.Header());
  const uint16_t id = h.next_attribute_id();
  h.set_next_attribute_id(static_cast<uint16_t>(id + 1));
  return id;
}

// A resident attribute at `at` (name "$I30" when `i30`); returns the position after it.
uint8_t* AddResident(FileRecord& record, uint8_t* at, uint32_t type, bool i30, const uint8_t* value,
                     uint32_t length, bool indexed = false) {
  const uint32_t value_offset = i30 ? 32 : 24;
  const uint32_t size = RoundUp8(value_offset + length);
  at = record.InsertAttr(at, size);
  MutableAttributeView w(at);
  w.set_type(type);
  w.set_length(size);
  w.set_name_length(i30 ? 4 : 0);
  w.set_name_offset(AttributeView::kResidentHeader);
  w.set_attribute_id(TakeAttributeId(record));
  w.set_value_length(length);
  w.set_value_offset(static_cast<uint16_t>(value_offset));
  w.set_resident_flags(indexed ? 1 : 0);
  if (i30)
    for (int i = 0; i < 4; ++i) PutLe16(at + 24 + 2 * i, static_cast<uint8_t>("$I30"[i]));
  if (length != 0) std::memcpy(at + value_offset, value, length);
  return at + size;
}

}  // namespace

uint32_t NtfsFormatter::FileFirstBlock(uint32_t n) const {
  const uint32_t c = v_.records.sectors_per_cluster(), s = v_.records.sector_size();
  switch (n) {
    case kRecordMft:
      return v_.geometry.mft_cluster;
    case 1:
      return v_.geometry.mft_mirror_cluster;
    case 2:
      return v_.tally.req_blocks[0] + 1;
    case 4:
      return v_.geometry.mft_cluster + v_.records.record_count() * v_.geometry.sectors_per_record / c +
             (0x1FFFF / c) / s + 1;
    case kRecordBitmap:
      return v_.tally.req_blocks[0] + v_.geometry.logfile_clusters + 1;
    case 7:
      return 0;
    case 10:
      return v_.geometry.mft_cluster + v_.records.record_count() * v_.geometry.sectors_per_record / c;
    default:
      ThrowInternalError(5, kSiteFile, "Internal error: invalid FILE record number in FileFirstBlock");
  }
}

uint64_t NtfsFormatter::SystemFileSize(uint32_t n) const {
  const uint64_t cluster = uint64_t{v_.records.sectors_per_cluster()} * v_.records.sector_size();
  switch (n) {
    case kRecordMft:
      return uint64_t{v_.records.record_count()} * v_.geometry.sectors_per_record * v_.records.sector_size();
    case 1:
      return uint64_t{4} * v_.geometry.sectors_per_record * v_.records.sector_size();
    case 2:
      return uint64_t{v_.geometry.logfile_clusters} * cluster;
    case 4:
      return 36000;
    case kRecordBitmap:
      return (uint64_t{v_.records.cluster_count()} + 63) / 64 * 8;
    case 7:
      return uint64_t{v_.geometry.boot_clusters} * cluster;
    case 10:
      return 0x20000;
    default:
      return 0;
  }
}

uint64_t NtfsFormatter::FormatTime() {
  if (format_time_ == 0)
    format_time_ = static_cast<uint64_t>(std::time(nullptr)) * 10000000ull + 116444736000000000ull;
  return format_time_;
}

uint32_t NtfsFormatter::GetFileNameStream(uint32_t n, uint8_t* v) {
  if (n > 10) ThrowInternalError(6, kSiteFile, "Internal error: invalid FILE record number in GetFileNameStream");
  const char* name = kSystemNames[n];
  const uint32_t length = static_cast<uint32_t>(std::strlen(name));
  const uint32_t bytes = (length + 33) * 2;
  if (v == nullptr) return bytes;
  std::memset(v, 0, bytes);
  PutLe64(v + 0, FileReference(kRecordRoot, kRecordRoot).value);
  const uint64_t now = FormatTime();
  for (uint32_t at = 8; at <= 32; at += 8) PutLe64(v + at, now);
  const uint64_t size = SystemFileSize(n);
  const uint64_t cluster = uint64_t{v_.records.sectors_per_cluster()} * v_.records.sector_size();
  PutLe64(v + 48, size);
  if (size != 0) PutLe64(v + 40, (size + cluster - 1) / cluster * cluster);
  PutLe32(v + 56, n == kRecordRoot ? 0x10000006u : 0x6u);
  v[64] = static_cast<uint8_t>(length);
  v[65] = 3;
  for (uint32_t i = 0; i < length; ++i) PutLe16(v + 66 + 2 * i, static_cast<uint8_t>(name[i]));
  return bytes;
}

uint8_t* NtfsFormatter::AddNonResidentAttribute(FileRecord& record, uint8_t* position, uint32_t type,
                                                const char* name, uint32_t first_cluster, uint64_t size) {
  if (size == 0) ThrowInternalError(1, kSiteFile, "Internal error: non-resident attribute can't have zero size");
  const uint32_t name_length = name != nullptr ? static_cast<uint32_t>(std::strlen(name)) : 0;
  const uint32_t name_bytes = RoundUp8(2 * name_length);
  const uint64_t cluster = uint64_t{v_.records.sectors_per_cluster()} * v_.records.sector_size();
  const uint64_t last_vcn = (size - 1) / cluster;
  RunlistEncoder runs;
  runs.Init(std::numeric_limits<uint32_t>::max());
  runs.AddRun(first_cluster, static_cast<uint32_t>(last_vcn + 1));
  const uint32_t m = runs.Flush();
  const uint32_t length = RoundUp8(64 + name_bytes + m);
  uint8_t* a = record.InsertAttr(position, length);
  MutableAttributeView w(a);
  w.set_type(type);
  w.set_length(length);
  w.set_non_resident(true);
  w.set_name_length(static_cast<uint8_t>(name_length));
  w.set_name_offset(AttributeView::kNonResidentHeader);
  w.set_attribute_id(TakeAttributeId(record));
  w.set_highest_vcn(last_vcn);
  w.set_mapping_pairs_offset(static_cast<uint16_t>(AttributeView::kNonResidentHeader + name_bytes));
  w.set_allocated_size((last_vcn + 1) * cluster);
  w.set_data_size(size);
  w.set_initialized_size(size);
  for (uint32_t i = 0; i < name_length; ++i) PutLe16(a + 64 + 2 * i, static_cast<uint8_t>(name[i]));
  std::memcpy(a + 64 + name_bytes, runs.Data(), m);
  return a + length;
}

void NtfsFormatter::InitSystemRecord(FileRecord& record) {
  const uint32_t n = record.Number();
  MutableFileRecordHeaderView h(record.Header());
  if (!h.in_use() || h.base_reference() != 0 || Le32(record.Atributes()) != kAttrEnd)
    ThrowInternalError(2, kSiteFile, "Internal error: record not initialized");
  uint8_t* at = record.Atributes();
  // $STANDARD_INFORMATION: the four times and the hidden and system flags.
  uint8_t info[48] = {};
  const uint64_t now = FormatTime();
  for (uint32_t t = 0; t < 32; t += 8) PutLe64(info + t, now);
  PutLe32(info + 32, n == kRecordRoot ? 0x10000006u : 0x6u);
  at = AddResident(record, at, kAttrStandardInformation, false, info, sizeof(info));
  if (n >= kSystemRecords) {
    h.set_flags(static_cast<uint16_t>(h.flags() & ~kRecordInUse));
    return;
  }
  if (n <= 10) {
    MutableFileRecordHeaderView(record.Header()).set_link_count(1);
    uint8_t name[(8 + 33) * 2];
    const uint32_t length = GetFileNameStream(n, name);
    at = AddResident(record, at, kAttrFileName, false, name, length, true);
  }
  const int kind = n == kRecordRoot ? 1 : (n == 3 || n == 9 || n >= 11) ? 2 : 0;
  const std::vector<uint8_t> descriptor = SecurityDescriptor(kind);
  at = AddResident(record, at, kSecurityDescriptor, false, descriptor.data(), static_cast<uint32_t>(descriptor.size()));
  if (n == kRecordVolume) {
    const uint32_t bytes = LabelLength(v_.volume.label());
    uint8_t label[64] = {};
    for (uint32_t i = 0; i < bytes / 2; ++i) PutLe16(label + 2 * i, v_.volume.label()[i]);
    at = AddResident(record, at, kAttrVolumeName, false, label, bytes);
    uint8_t version[12] = {};
    version[8] = 1;
    version[9] = 2;
    PutLe16(version + 10, v_.volume_information.dirty() ? 1 : 0);
    at = AddResident(record, at, kAttrVolumeInformation, false, version, sizeof(version));
  }
  switch (n) {
    case kRecordMft:
    case 1:
    case 2:
    case 4:
    case kRecordBitmap:
    case 7:
    case 10:
      at = AddNonResidentAttribute(record, at, kAttrData, nullptr, FileFirstBlock(n), SystemFileSize(n));
      break;
    case kRecordRoot:
      break;
    default:
      at = AddResident(record, at, kAttrData, false, nullptr, 0);
  }
  const uint64_t cluster = uint64_t{v_.records.sectors_per_cluster()} * v_.records.sector_size();
  if (n == kRecordBadClus) {
    // "$Bad": one sparse run over the whole volume, nothing initialized.
    RunlistEncoder runs;
    runs.Init(std::numeric_limits<uint32_t>::max());
    runs.AddRun(kNone, v_.records.cluster_count());
    const uint32_t m = runs.Flush();
    const uint32_t length = RoundUp8(72 + m);
    uint8_t* a = record.InsertAttr(at, length);
    MutableAttributeView w(a);
    w.set_type(kAttrData);
    w.set_length(length);
    w.set_non_resident(true);
    w.set_name_length(4);
    w.set_name_offset(AttributeView::kNonResidentHeader);
    w.set_attribute_id(TakeAttributeId(record));
    w.set_highest_vcn(uint64_t{v_.records.cluster_count()} - 1);
    w.set_mapping_pairs_offset(AttributeView::kNonResidentHeader + 8);
    w.set_allocated_size(uint64_t{v_.records.cluster_count()} * cluster);
    w.set_data_size(uint64_t{v_.records.cluster_count()} * cluster);
    for (int i = 0; i < 4; ++i) PutLe16(a + 64 + 2 * i, static_cast<uint8_t>("$Bad"[i]));
    std::memcpy(a + 72, runs.Data(), m);
    at = a + length;
  }
  if (n == kRecordRoot) {
    const uint32_t x = v_.geometry.sectors_per_index_block, block = x * v_.records.sector_size();
    uint8_t root[56] = {};
    PutLe32(root + 0, kAttrFileName);
    PutLe32(root + 4, 1);
    PutLe32(root + 8, block);
    root[12] = static_cast<uint8_t>(IndexVcnUnit(block, static_cast<uint32_t>(cluster)));
    PutLe32(root + 16, 16);
    PutLe32(root + 20, 40);
    PutLe32(root + 24, 40);
    PutLe32(root + 28, kNodeHasSubnodes);
    PutLe16(root + 32 + 8, 24);
    PutLe32(root + 32 + 12, kEntryLast | kEntrySubnode);
    at = AddResident(record, at, kAttrIndexRoot, true, root, sizeof(root));
    at = AddNonResidentAttribute(record, at, kAttrIndexAllocation, "$I30",
                                 v_.geometry.mft_mirror_cluster - (x - 1) / v_.records.sectors_per_cluster() - 1, block);
    const uint8_t bitmap[8] = {1};
    at = AddResident(record, at, kAttrBitmap, true, bitmap, sizeof(bitmap));
    h.set_flags(static_cast<uint16_t>(h.flags() | kRecordDirectory));
  }
  if (n == kRecordMft)
    at = AddNonResidentAttribute(record, at, kAttrBitmap, nullptr, v_.geometry.mft_cluster - 1,
                                 (uint64_t{v_.records.record_count()} + 63) / 64 * 8);
}

void NtfsFormatter::Format() {
  const uint32_t c = v_.records.sectors_per_cluster(), s = v_.records.sector_size(), r = v_.geometry.sectors_per_record;
  const uint32_t x = v_.geometry.sectors_per_index_block;
  if (c == 0 || r == 0 || x == 0 || v_.records.cluster_count() == 0 || v_.records.cluster_count() < v_.volume.free_blocks())
    ThrowInternalError(3, kSiteFile, "Internal error: format without a layout");
  const uint32_t cluster = c * s;
  // 1. The work: every used cluster, less what the MFT mirror, $UpCase and
  // the index block leave of their last clusters, plus the backup boot sector.
  const uint64_t used = uint64_t{c} * (v_.records.cluster_count() - v_.volume.free_blocks());
  const uint64_t total = used - ClusterSlack(4 * r, c) - ClusterSlack(0x20000 / s, c) - ClusterSlack(x, c) + 1;
  v_.volume.StartProgress(total);
  const uint64_t total_sectors = BootTotalSectors(v_.records.cluster_count(), c, v_.volume.partition_size());
  // 2. The MFT's one run; the volume takes both as its own.
  const uint32_t mft_clusters = v_.records.record_count() * r / c;
  StoredRunlist mft_runs;
  mft_runs.Add(0, v_.geometry.mft_cluster, mft_clusters);
  v_.geometry.total_sectors = total_sectors;
  v_.records.place().runlist = std::move(mft_runs);
  // 3. The boot area.
  {
    const BootImage image = LoaderBootImage();
    AlignedBuffer area(size_t{v_.geometry.boot_clusters} * cluster, s);
    std::memset(area.Get(), 0, area.Size());
    std::memcpy(area.Get(), image.bytes, std::min<size_t>(image.length, area.Size()));
    uint8_t* b = area.Get();
    PutLe16(b + 11, static_cast<uint16_t>(s));
    b[13] = static_cast<uint8_t>(c);
    PutLe32(b + 24, v_.volume.GetDiskGeometry());
    PutLe32(b + 28, v_.geometry.hidden_sectors);
    PutLe64(b + 40, total_sectors);
    PutLe64(b + 48, v_.geometry.mft_cluster);
    PutLe64(b + 56, v_.geometry.mft_mirror_cluster);
    b[64] = static_cast<uint8_t>(BootSizeByte(r, c, s));
    b[68] = static_cast<uint8_t>(BootSizeByte(x, c, s));
    std::memcpy(b + 72, v_.volume.volume_id(), 8);
    v_.volume.WriteSectors(0, v_.geometry.boot_clusters * c, b);
    v_.volume.WriteSectors(total_sectors, 1, b);
    v_.volume.UpdateProgress();
  }
  AlignedBuffer chunk(std::max<size_t>(cluster, std::min<size_t>(GetMaxIoBufferSize(), size_t{cluster} * 64)), s);
  // 4. The MFT bitmap: records 0 .. 15 in use.
  std::memset(chunk.Get(), 0, cluster);
  PutLe32(chunk.Get(), 0xFFFF);
  v_.volume.WriteSectors(uint64_t{v_.geometry.mft_cluster - 1} * c, c, chunk.Get());
  // 5. The MFT and its mirror.
  {
    const uint32_t record_bytes = r * s;
    AlignedBuffer mft(size_t{v_.records.record_count()} * record_bytes, s);
    FileRecord record(v_.records, false);
    for (uint32_t n = 0; n < v_.records.record_count(); ++n) {
      record.Create(n, nullptr);
      InitSystemRecord(record);
      record.Save(mft.Get() + size_t{n} * record_bytes);
    }
    v_.volume.WriteSectors(uint64_t{v_.geometry.mft_cluster} * c, v_.records.record_count() * r, mft.Get());
    v_.volume.WriteSectors(uint64_t{v_.geometry.mft_mirror_cluster} * c, 4 * r, mft.Get());
    v_.volume.UpdateProgress();
  }
  // 6. $UpCase.
  {
    AlignedBuffer upcase(0x20000, s);
    std::vector<uint16_t> table(kUpcaseTableEntries);
    BuildUpcaseTable(table.data());
    for (uint32_t i = 0; i < kUpcaseTableEntries; ++i) PutLe16(upcase.Get() + 2 * i, table[i]);
    v_.volume.WriteSectors(uint64_t{FileFirstBlock(10)} * c, 0x20000 / s, upcase.Get());
    v_.volume.UpdateProgress();
  }
  // 7. $AttrDef.
  {
    const uint32_t sectors = c * ((35999 / c) / s + 1);
    AlignedBuffer table(size_t{sectors} * s, s);
    std::memset(table.Get(), 0, table.Size());
    uint8_t* e = table.Get();
    for (const AttrDefEntry& d : kAttrDefs) {
      for (size_t i = 0; d.name[i] != 0; ++i) PutLe16(e + 2 * i, static_cast<uint8_t>(d.name[i]));
      PutLe32(e + 0x80, d.type);
      PutLe32(e + 0x8C, d.flags);
      PutLe64(e + 0x90, d.minimum);
      PutLe64(e + 0x98, d.maximum);
      e += 160;
    }
    static_assert(sizeof(kAttrDefs) / sizeof(kAttrDefs[0]) * 160 <= kAttrDefBytes, "table fits");
    v_.volume.WriteSectors(uint64_t{FileFirstBlock(4)} * c, sectors, table.Get());
    v_.volume.UpdateProgress();
  }
  // 8. $LogFile and $Bitmap: all ones, except the bitmap bits of the free
  // clusters F .. clusters - 1.
  {
    const uint32_t log = v_.geometry.logfile_clusters;
    const uint32_t bitmap = (v_.records.cluster_count() - 1) / (8 * cluster) + 1;
    const uint64_t first_free = uint64_t{v_.tally.req_blocks[0]} + log + bitmap + 1;
    const uint64_t stretch = uint64_t{log} + bitmap;
    const uint64_t per_chunk = std::min<uint64_t>(stretch, chunk.Size() / cluster);
    for (uint64_t done = 0; done < stretch;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(per_chunk, stretch - done));
      uint8_t* p = chunk.Get();
      std::memset(p, 0xFF, size_t{n} * cluster);
      // Bits of the bitmap part held by this chunk: [lo, hi).
      const uint64_t chunk_first = done, chunk_end = done + n;
      if (chunk_end > log) {
        const uint64_t part_first = std::max<uint64_t>(chunk_first, log) - log;  // bitmap cluster index
        const uint64_t bit_lo = part_first * 8 * cluster, bit_hi = (chunk_end - log) * 8 * cluster;
        uint8_t* base = p + (std::max<uint64_t>(chunk_first, log) - chunk_first) * cluster;
        const uint64_t from = std::max(bit_lo, first_free), to = std::min<uint64_t>(bit_hi, v_.records.cluster_count());
        for (uint64_t bit = from; bit < to;) {
          const uint64_t local = bit - bit_lo;
          if (local % 8 == 0 && to - bit >= 8) {
            const uint64_t bytes = (to - bit) / 8;
            std::memset(base + local / 8, 0, bytes);
            bit += bytes * 8;
          } else {
            base[local / 8] = static_cast<uint8_t>(base[local / 8] & ~(1u << (local % 8)));
            ++bit;
          }
        }
      }
      v_.volume.WriteSectors((uint64_t{v_.tally.req_blocks[0]} + 1 + done) * c, n * c, p);
      v_.volume.UpdateProgress();
      done += n;
    }
  }
  // 9. The root's index block: the 11 named system files in index order.
  {
    const uint32_t block = x * s;
    AlignedBuffer indx(block, s);
    uint8_t* b = indx.Get();
    std::memset(b, 0, block);
    const uint32_t count = block / kUpdateStride + 1;
    std::memcpy(b, "INDX", 4);
    PutLe16(b + 4, 40);
    PutLe16(b + 6, static_cast<uint16_t>(count));
    PutLe16(b + 40, 1);
    const uint32_t first = RoundUp8(2 * (count + 20));
    PutLe32(b + 24, first - 24);
    PutLe32(b + 32, block - 24);
    uint32_t at = first;
    for (uint32_t n : {4u, 8u, 6u, 7u, 2u, 0u, 1u, 9u, 10u, 3u, 5u}) {
      const uint32_t key = GetFileNameStream(n, nullptr);
      const uint32_t length = RoundUp8(key + 16);
      if (at + length + 16 > block) ThrowInternalError(4, kSiteFile, "Internal error: root directory overflowed");
      PutLe64(b + at, FileReference(n, static_cast<uint16_t>(n == 0 ? 1 : n)).value);
      PutLe16(b + at + 8, static_cast<uint16_t>(length));
      PutLe16(b + at + 10, static_cast<uint16_t>(key));
      GetFileNameStream(n, b + at + 16);
      at += length;
    }
    PutLe16(b + at + 8, 16);
    PutLe32(b + at + 12, kEntryLast);
    at += 16;
    PutLe32(b + 28, at - 24);
    PatchRecord(b);
    v_.volume.WriteSectors(uint64_t{v_.geometry.mft_mirror_cluster - (x - 1) / c - 1} * c, x, b);
    v_.volume.UpdateProgress();
  }
  v_.volume.CheckCopiedSectorCount();
}

}  // namespace resizer
