// The NTFS record checks: $FILE_NAME checks and counts, data sizes, extension records' base references and the marking of an extent's runs, for the full and the snapshot-order check alike.
#include "fs/ntfs/ntfs_record_check.h"

#include "engine/engine_errors.h"
#include "fs/ntfs/ntfs_processor.h"

#include <string>

namespace resizer {

using namespace ntfs;

namespace {

constexpr unsigned kSiteFile = 0x60100011;

[[noreturn]] void CorruptAt(unsigned site, uint32_t record, const char* what) {
  ThrowAt<CorruptFileRecord>(site, kSiteFile, "FILE record " + std::to_string(record) + ", " + what);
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
  if (parent.high() != 0 || parent.low() >= volume_.record_count()) throw InvalidFileReference(4, kSiteFile);
  const uint32_t p = parent.low();
  if ((p == kRecordRoot || p >= kSystemRecords) && v[65] != 2) ++tally_.names;
  if (p == kRecordExtend) {
    if (NameEquals(v + 66, name_length, "$ObjId")) volume_.SetExtensionIndexFiles(record, volume_.reparse_record());
    if (NameEquals(v + 66, name_length, "$Reparse")) volume_.SetExtensionIndexFiles(volume_.objid_record(), record);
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
  if (reference.high() != 0 || reference.low() >= volume_.record_count() || reference.low() == n)
    throw InvalidFileReference(6, kSiteFile);
  return reference.low();
}

void NtfsRecordCheck::MarkExtent(AttributeView a, CountingRunlist& runs, Bitmap& bitmap) {
  if (a.lowest_vcn() == 0 && CompressionUnitClusters(a, volume_.sectors_per_block()) == 0) tally_.unsupported_compression = true;
  MarkRuns(runs, a, bitmap);
}

}  // namespace resizer
