// The 928-byte stored form of PartitionInformation: explicit little-endian fields at fixed offsets, one family area by type.
#include "engine/partition_information.h"
#include "engine/fs_registry.h"
#include "foundation/common/byte_order.h"

#include <cstring>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x31000002;

void Put8(uint8_t* p, size_t at, uint8_t v) { p[at] = v; }
void Put32(uint8_t* p, size_t at, uint32_t v) { Common::PutLe32(p + at, v); }
void Put64(uint8_t* p, size_t at, uint64_t v) { Common::PutLe64(p + at, v); }
uint8_t Get8(const uint8_t* p, size_t at) { return p[at]; }
uint32_t Get32(const uint8_t* p, size_t at) { return Common::Le32(p + at); }
uint64_t Get64(const uint8_t* p, size_t at) { return Common::Le64(p + at); }

// Byte offsets of the generic part.
enum : size_t {
  kOffDisk = 0,
  kOffSectorSize = 4,
  kOffStart = 8,
  kOffPartitionSize = 16,
  kOffSpecial = 24,
  kOffCancel = 56,
  kOffType = 60,
  kOffCandidates = 64,
  kOffError = 68,
  kOffFlags = 72,
  kOffFsSize = 76,
  kOffFsSize2 = 84,
  kOffSectorsPerBlock = 92,
  kOffBlockCount = 96,
  kOffFreeBlocks = 104,
  kOffArea1 = 112,  // 40 bytes
  kOffLabel = 152,
  kOffVolumeId = 664,
  kOffCallerValue = 680,
  kOffMinimalSize = 688,
  kOffValid = 696,
  kOffFileBytes = 700,
  kOffBadBlocks = 708,
  kOffArea2 = 716,  // 8 bytes
  kOffFileCount = 724,
  kOffDirectoryCount = 732,
  kOffEntries = 740,  // area 3 (64 bytes), then area 4 (124 bytes) from 804
  kOffJournal = 788,
  kOffUsedEnd = 796,
  kOffArea4 = 804,
};
static_assert(kOffArea4 + 31 * 4 == kStoredPartitionInformationBytes, "stored record is 928 bytes");

// One routine per family serves both directions: `Field` visits every field
// with its offset, so the encode and decode tables cannot drift apart.
struct Writer {
  uint8_t* p;
  void operator()(size_t at, const uint8_t& v) const { Put8(p, at, v); }
  void operator()(size_t at, const uint32_t& v) const { Put32(p, at, v); }
  void operator()(size_t at, const uint64_t& v) const { Put64(p, at, v); }
};
struct Reader {
  const uint8_t* p;
  void operator()(size_t at, uint8_t& v) const { v = Get8(p, at); }
  void operator()(size_t at, uint32_t& v) const { v = Get32(p, at); }
  void operator()(size_t at, uint64_t& v) const { v = Get64(p, at); }
};

template <class Visit, class Entries>
void VisitEntries(Visit& f, Entries& e) {
  f(kOffEntries + 0, e.extra_hard_links);
  f(kOffEntries + 8, e.symbolic_links);
  f(kOffEntries + 16, e.block_devices);
  f(kOffEntries + 24, e.char_devices);
  f(kOffEntries + 32, e.sockets);
  f(kOffEntries + 40, e.fifos);
}

// The family area is the one the type's capability record names.
template <class Visit, class Info>
void VisitFamily(Visit& f, Info& info) {
  switch (CapabilitiesOf(info.fs_type).record_area) {
    case RecordArea::kExt: {
      auto& a = info.ext;
      f(112, a.feature_word);
      f(116, a.inode_size);
      f(120, a.inode_count);
      f(128, a.bytes_per_inode);
      f(132, a.free_inode_count);
      VisitEntries(f, a.entries);
      f(kOffJournal, a.journal_data_blocks);
      f(kOffUsedEnd, a.first_free_sector);
      f(804, a.used_data_blocks);
      f(812, a.journal_total_blocks);
      f(816, a.large_file);
      f(817, a.large_block_count);
      break;
    }
    case RecordArea::kFat: {
      auto& a = info.fat;
      f(112, a.total_sectors);
      f(120, a.reserved_sectors);
      f(124, a.sectors_per_fat);
      f(128, a.fat_count);
      f(132, a.root_entries_in_use);
      f(136, a.fat_copy_in_use);
      f(140, a.root_directory_size);
      f(144, a.fat_flags);
      for (size_t i = 0; i < 8; ++i) f(804 + 4 * i, a.cluster_counts[i]);
      break;
    }
    case RecordArea::kNtfs: {
      auto& a = info.ntfs;
      f(112, a.volume_sectors);
      f(120, a.boot_total_sectors);
      f(128, a.record_size);
      f(132, a.mft_record_count);
      f(140, a.free_record_count);
      f(148, a.boot_area_sectors);
      f(kOffArea2, a.additional_name_count);
      for (size_t i = 0; i < 8; ++i) f(kOffEntries + 8 * i, a.required_clusters[i]);
      for (size_t i = 0; i < 7; ++i) f(804 + 8 * i, a.index_block_sectors[i]);
      f(860, a.logfile_clusters);
      f(868, a.middle_backup);
      break;
    }
    case RecordArea::kHfsPlus: {
      auto& a = info.hfsplus;
      VisitEntries(f, a.entries);
      f(kOffJournal, a.journal_blocks);
      f(804, a.user_file_blocks);
      f(808, a.extents_node_size);
      f(812, a.extents_total_nodes);
      f(816, a.catalog_node_size);
      f(820, a.catalog_total_nodes);
      f(824, a.attributes_node_size);
      f(828, a.attributes_total_nodes);
      f(832, a.startup_total_blocks);
      f(836, a.volume_attributes);
      f(840, a.journal_info_block);
      break;
    }
    case RecordArea::kJfs: {
      auto& a = info.jfs;
      f(116, a.sectors_per_512);
      f(120, a.inode_count);
      f(128, a.inode_size);
      f(132, a.free_inode_count);
      VisitEntries(f, a.entries);
      f(kOffJournal, a.log_length);
      f(804, a.data_block_count);
      f(812, a.directory_page_count);
      break;
    }
    case RecordArea::kReiser: {
      auto& a = info.reiser;
      VisitEntries(f, a.entries);
      f(kOffJournal, a.journal_size);
      f(kOffUsedEnd, a.used_area_end);
      break;
    }
    case RecordArea::kNone:
      break;
  }
}

}  // namespace

void EncodePartitionInformation(const PartitionInformation& info, uint8_t* out) {
  std::memset(out, 0, kStoredPartitionInformationBytes);
  Put32(out, kOffDisk, 0);
  Put32(out, kOffSectorSize, info.sector_size);
  Put64(out, kOffStart, info.start);
  Put64(out, kOffPartitionSize, info.partition_size);
  for (size_t i = 0; i < kSpecialSectorCount; ++i) Put64(out, kOffSpecial + 8 * i, info.special_sectors[i]);
  Put32(out, kOffCancel, 0);
  Put32(out, kOffType, info.fs_type);
  Put32(out, kOffCandidates, info.candidate_types);
  Put32(out, kOffError, static_cast<uint32_t>(info.error.GetCode()));
  Put32(out, kOffFlags, info.flags);
  Put64(out, kOffFsSize, info.fs_size);
  Put64(out, kOffFsSize2, info.fs_size2);
  Put32(out, kOffSectorsPerBlock, info.sectors_per_block);
  Put64(out, kOffBlockCount, info.block_count);
  Put64(out, kOffFreeBlocks, info.free_blocks);
  for (size_t i = 0; i < kLabelAreaUnits; ++i) {
    out[kOffLabel + 2 * i] = static_cast<uint8_t>(info.label[i]);
    out[kOffLabel + 2 * i + 1] = static_cast<uint8_t>(info.label[i] >> 8);
  }
  std::memcpy(out + kOffVolumeId, info.volume_id, kVolumeIdBytes);
  Put64(out, kOffCallerValue, info.caller_value);
  Put64(out, kOffMinimalSize, info.minimal_size);
  Put8(out, kOffValid, info.valid ? 1 : 0);
  Put64(out, kOffFileBytes, info.file_bytes);
  Put64(out, kOffBadBlocks, info.bad_blocks);
  Put64(out, kOffFileCount, info.file_count);
  Put64(out, kOffDirectoryCount, info.directory_count);
  Writer writer{out};
  VisitFamily(writer, info);
}

PartitionInformation DecodePartitionInformation(const uint8_t* in) {
  PartitionInformation info;
  info.sector_size = Get32(in, kOffSectorSize);
  info.start = Get64(in, kOffStart);
  info.partition_size = Get64(in, kOffPartitionSize);
  for (size_t i = 0; i < kSpecialSectorCount; ++i) info.special_sectors[i] = Get64(in, kOffSpecial + 8 * i);
  info.fs_type = Get32(in, kOffType);
  info.candidate_types = Get32(in, kOffCandidates);
  const uint32_t code = Get32(in, kOffError);
  if (code != 0) info.error = Common::Error(1, kSiteFile, static_cast<int>(code));
  info.flags = Get32(in, kOffFlags);
  info.fs_size = Get64(in, kOffFsSize);
  info.fs_size2 = Get64(in, kOffFsSize2);
  info.sectors_per_block = Get32(in, kOffSectorsPerBlock);
  info.block_count = Get64(in, kOffBlockCount);
  info.free_blocks = Get64(in, kOffFreeBlocks);
  for (size_t i = 0; i < kLabelAreaUnits; ++i)
    info.label[i] = static_cast<uint16_t>(in[kOffLabel + 2 * i] | (in[kOffLabel + 2 * i + 1] << 8));
  info.label[kLabelAreaUnits - 1] = 0;
  std::memcpy(info.volume_id, in + kOffVolumeId, kVolumeIdBytes);
  info.caller_value = Get64(in, kOffCallerValue);
  info.minimal_size = Get64(in, kOffMinimalSize);
  info.valid = Get8(in, kOffValid) != 0;
  info.file_bytes = Get64(in, kOffFileBytes);
  info.bad_blocks = Get64(in, kOffBadBlocks);
  info.file_count = Get64(in, kOffFileCount);
  info.directory_count = Get64(in, kOffDirectoryCount);
  Reader reader{in};
  VisitFamily(reader, info);
  return info;
}

}  // namespace resizer
