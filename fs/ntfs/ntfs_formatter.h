// The NTFS formatter: the system records 0 to 15 and the write of a new volume planned on a processor.
#pragma once

#include "fs/ntfs/ntfs_processor.h"

#include <cstdint>

namespace resizer {

class FileRecord;

// ---------------------------------------------------------------------------
// NtfsFormatter
//
// Writes the new volume a processor's plan describes (CalculateLayout and
// PlanNewVolume, ntfs_layout.cpp): Format writes exactly the sectors it
// announces (ntfs_format.cpp lists them) and hands the volume its total
// sector count and the MFT's run. InitSystemRecord also serves the resize,
// which rebuilds system records of a destination.
// Reads the plan through the processor's accessors; writes through its
// sector services. Not safe for concurrent use.
// ---------------------------------------------------------------------------
class NtfsFormatter {
 public:
  explicit NtfsFormatter(NTFSProcessor& volume) : v_(volume) {}

  void Format();
  // Fills a record just made by FileRecord::Create with the attributes of
  // system record n (0 .. 15; from 16 on a free record).
  void InitSystemRecord(FileRecord& record);
  // The first cluster and the data size in bytes of system file n of the
  // plan; InternalError for a record without fixed data.
  uint32_t FileFirstBlock(uint32_t n) const;
  uint64_t SystemFileSize(uint32_t n) const;
  // The $FILE_NAME value of system record n (0 .. 10) into `value` when not
  // null; its length.
  uint32_t GetFileNameStream(uint32_t n, uint8_t* value);

 private:
  // Inserts at `position` a non-resident attribute of one run of `size`
  // bytes from `first_cluster`; returns the position after it.
  uint8_t* AddNonResidentAttribute(FileRecord& record, uint8_t* position, uint32_t type, const char* name,
                                   uint32_t first_cluster, uint64_t size);

  NTFSProcessor& v_;
};

}  // namespace resizer
