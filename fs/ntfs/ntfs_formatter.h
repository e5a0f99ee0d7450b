// The NTFS formatter: the system records 0 to 15 and the write of a new volume planned on a processor, over the members of its volume it reads and writes, with the time stamp the records carry.
#pragma once

#include <cstdint>

namespace resizer {

class FSProcessor;
class FileRecord;
class NtfsRecordStore;
class NtfsVolumeInformation;
struct NtfsCheckTally;
struct NtfsGeometry;

// What the formatter reads and writes of one volume, built by the processor
// over its own members. `records`: the record count and place (Format sets
// the MFT's one run), the cluster size, cluster count and sector size (the
// engine's). `geometry`: the volume's own, the places of the plan (Format
// sets total_sectors). `tally`: the plan's or the last check's figures (the
// end of the fixed area, ReqBlocks 0). `volume_information`: the dirty byte
// of $Volume. `volume`: the engine's view of the same volume: the label, the
// serial number, the partition size, the free clusters, the disk geometry
// word, the sector writes (which poll the cancel state) and the progress
// (StartProgress, UpdateProgress after each step, CheckCopiedSectorCount).
struct NtfsFormattedVolume {
  NtfsRecordStore& records;
  NtfsGeometry& geometry;
  const NtfsCheckTally& tally;
  const NtfsVolumeInformation& volume_information;
  FSProcessor& volume;
};

// ---------------------------------------------------------------------------
// NtfsFormatter
//
// Held by each NTFS processor (NTFSProcessor::formatter()). Writes the new
// volume a processor's plan describes (PlanNewVolume, ntfs_layout.h): Format
// writes exactly the sectors it announces (ntfs_format.cpp lists them) and
// sets the volume's geometry's total sectors and its record store's MFT run.
// InitSystemRecord also serves the resize, which rebuilds system records of a
// destination. Every record it makes carries one time stamp, taken when the
// first is made. Reads the plan and writes the volume through an
// NtfsFormattedVolume. Not safe for concurrent use.
// ---------------------------------------------------------------------------
class NtfsFormatter {
 public:
  explicit NtfsFormatter(const NtfsFormattedVolume& volume) : v_(volume) {}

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
  // The time stamp (100 ns units since 1601), taken once.
  uint64_t FormatTime();

  NtfsFormattedVolume v_;
  uint64_t format_time_ = 0;
};

}  // namespace resizer
