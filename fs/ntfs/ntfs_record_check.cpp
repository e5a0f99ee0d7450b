// The NTFS record checks: $FILE_NAME checks and counts, data sizes, extension records' base references and the marking of an extent's runs, for the full and the snapshot-order check alike; the boot sector's and the head of $MFT's copies.
#include "fs/ntfs/ntfs_record_check.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "fs/ntfs/ntfs_boot.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x60100011;

[[noreturn]] void CorruptAt(unsigned site, uint32_t record, const char* what) {
  ThrowAt<CorruptFileRecord>(site, kSiteFile, "FILE record " + std::to_string(record) + ", " + what);
}

// Whether two copies of one FILE record agree over the bytes in use, the
// update sequence number and its copies at the end of each sector left out
// (a copy written later may carry the next sequence number). The rest of the
// update sequence array holds what the sector tails hold once the record is
// read, so it is compared.
bool SameRecord(const uint8_t* a, const uint8_t* b, uint32_t bytes, uint32_t sector) {
  const uint32_t usa = Le16(a + 4);
  const uint32_t in_use = std::min<uint32_t>(std::max(Le32(a + 0x18), Le32(b + 0x18)), bytes);
  for (uint32_t i = 0; i < in_use; ++i) {
    if (i >= usa && i < usa + 2u) continue;
    if (sector >= 2 && i % sector >= sector - 2) continue;
    if (a[i] != b[i]) return false;
  }
  return true;
}

// What is wrong with a FILE record's header and attribute sequence (null
// when nothing is): its allocated size, its size in use, the end marker.
const char* RecordHeaderProblem(const uint8_t* r, uint32_t bytes) {
  if (std::memcmp(r, "FILE", 4) != 0) return "no FILE signature";
  if (Le32(r + 0x1C) != bytes) return "wrong allocated size";
  const uint32_t in_use = Le32(r + 0x18);
  if (in_use > bytes || in_use < 0x38) return "wrong size in use";
  uint32_t at = Le16(r + 0x14);
  for (;;) {
    if (at + 4 > in_use) return "bad end of record";
    if (Le32(r + at) == kAttrEnd) return nullptr;
    const uint32_t length = Le32(r + at + 4);
    if (length < 16 || length % 8 != 0 || at + length > in_use) return "bad end of record";
    at += length;
  }
}

}  // namespace

uint32_t CompressionUnitClusters(AttributeView a, uint32_t sectors_per_cluster) {
  if (a.lowest_vcn() != 0) ThrowInternalError(7, kSiteFile, "Internal error: non-zero vcn in CompressionUnitClusters");
  const uint32_t method = a.flags() & kAttrCompressionMask;
  if (method == 0) return 1;
  if (method != 1) return 0;
  const uint32_t u = a.compression_unit();
  if (u > 7) return 0;
  const uint32_t sectors = sectors_per_cluster << u;
  return sectors >= 16 && sectors <= 128 ? 1u << u : 0;
}

void NtfsRecordCheck::CountFileName(AttributeView a, uint32_t record) {
  if (a.type() != kAttrFileName) ThrowInternalError(1, kSiteFile, "Internal error: not filename attribute");
  if (a.non_resident() || a.value_length() < 66) CorruptAt(2, record, "bad $FILE_NAME");
  const uint8_t* v = a.value();
  const uint32_t name_length = v[64];
  if (a.value_length() < 2 * (name_length + 33)) CorruptAt(3, record, "bad $FILE_NAME");
  const FileReference parent(Le64(v));
  if (parent.high() != 0 || parent.low() >= records_.record_count()) throw InvalidFileReference(4, kSiteFile);
  const uint32_t p = parent.low();
  if ((p == kRecordRoot || p >= kSystemRecords) && v[65] != 2) ++tally_.names;
  if (p == kRecordExtend) {
    if (NameEquals(v + 66, name_length, "$ObjId")) tally_.objid_record = record;
    if (NameEquals(v + 66, name_length, "$Reparse")) tally_.reparse_record = record;
  }
}

void NtfsRecordCheck::AddDataSize(AttributeView a) {
  if (a.type() != kAttrData) ThrowInternalError(5, kSiteFile, "Internal error: not data attribute");
  if (!a.non_resident())
    tally_.file_bytes += a.value_length();
  else if (a.lowest_vcn() == 0)
    tally_.file_bytes += a.data_size();
}

uint32_t NtfsRecordCheck::ExtensionBase(uint32_t n, uint64_t base_reference) const {
  const FileReference reference(base_reference);
  if (reference.high() != 0 || reference.low() >= records_.record_count() || reference.low() == n)
    throw InvalidFileReference(6, kSiteFile);
  return reference.low();
}

void NtfsRecordCheck::MarkExtent(AttributeView a, CountingRunlist& runs, Bitmap& bitmap) {
  if (a.lowest_vcn() == 0 && CompressionUnitClusters(a, records_.sectors_per_cluster()) == 0)
    tally_.unsupported_compression = true;
  MarkRuns(runs, a, bitmap);
}

void CheckCopiesAndSystemRecords(const NtfsRecordStore& records, uint64_t partition_size, uint64_t fs_size,
                                 CheckFindings& findings) {
  // The backup boot sector: in the sector after the volume's last.
  const uint32_t ss = records.sector_size();
  AlignedBuffer boot(ss, ss), backup(ss, ss);
  records.ReadSectors(0, 1, boot.Get());
  const uint64_t total = BootSectorView(boot.Get()).total_sectors();
  if (!records.geometry().middle_backup) {
    if (total >= partition_size) {
      findings.Add(0, "sector " + std::to_string(total), "the volume's place ends before its backup boot sector", true);
    } else if (total < fs_size) {
      records.ReadSectors(total, 1, backup.Get());
      if (std::memcmp(boot.Get(), backup.Get(), ss) != 0)
        findings.Add(0, "sector " + std::to_string(total), "the backup boot sector differs from the boot sector", true);
    }
  }
  // $MFTMirr against the head of $MFT, and the system records' headers.
  const uint32_t rb = records.record_bytes();
  const uint32_t n = std::min(records.mirrored_records(), records.head_records());
  if (n == 0 || rb == 0) return;
  AlignedBuffer mft(size_t{n} * rb, ss), mirror(size_t{n} * rb, ss);
  records.ReadSectors(uint64_t{records.geometry().mft_cluster} * records.sectors_per_cluster(),
                     n * records.geometry().sectors_per_record, mft.Get());
  records.ReadSectors(uint64_t{records.geometry().mft_mirror_cluster} * records.sectors_per_cluster(),
                     n * records.geometry().sectors_per_record, mirror.Get());
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t* a = mft.Get() + size_t{k} * rb;
    const uint8_t* b = mirror.Get() + size_t{k} * rb;
    if (!SameRecord(a, b, rb, ss))
      findings.Add(kCorruptFileRecordCode, "$MFTMirr, FILE record " + std::to_string(k), "differs from $MFT", true);
    if (const char* problem = RecordHeaderProblem(a, rb))
      findings.Add(kCorruptFileRecordCode, "FILE record " + std::to_string(k), problem, true);
    else if (const char* mirrored = RecordHeaderProblem(b, rb))
      findings.Add(kCorruptFileRecordCode, "$MFTMirr, FILE record " + std::to_string(k), mirrored, true);
  }
}


}  // namespace resizer
