// The processor base's services, the stored record, the chunk enumerators and the simple processors on in-memory disks.
#include "engine/chunk_enumerator.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "engine/nofs_processor.h"
#include "engine/operation.h"
#include "engine/simple_processors.h"
#include "plain_processor.h"
#include "support/fault_injecting_disk.h"
#include "support/memory_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace resizer;

using engine_test::PlainProcessor;

int InternalCode() { return kInternalError; }

TEST(ProcessorBaseTest, SectorServicesCheckBoundsAlignmentAndCancel) {
  // The partition takes sectors 10 to 59 of a 100-sector disk, so relative sector 50 is past its
  // end but still on the disk. The refusals below therefore come from the placement's bounds, not
  // from the disk.
  orvik_test::MemoryDisk disk(512, 100);
  PlainProcessor p;
  std::atomic<bool> cancel{false};
  p.SetPlacement(&disk, 0, 10, 50, &cancel, nullptr, nullptr, nullptr);
  AlignedBuffer buffer(512 * 4, 512);
  p.ReadSectors(50, 0, buffer.Get());  // 0 sectors at the end passes
  try {
    p.ReadSectors(50, 1, buffer.Get());
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), InternalCode());
  }
  // One sector more than the partition holds. The buffer has room for only four sectors, so the
  // request must be refused before any transfer starts.
  EXPECT_THROW(p.WriteSectors(0, 51, buffer.Get()), Common::Error);
  // UINT64_MAX + 2 wraps to 1, which a check on the plain sum would accept as lying inside the 50
  // sectors.
  EXPECT_THROW(p.ReadSectors(UINT64_MAX, 2, buffer.Get()), Common::Error);  // no overflow
  const uint64_t reads_before = disk.reads();
  // Both sector and count are valid here, so the odd address is the only reason to refuse. The
  // read counter taken just before shows that the check comes ahead of the disk call.
  EXPECT_THROW(p.ReadSectors(0, 1, buffer.Get() + 1), Common::Error);  // unaligned: no disk access
  EXPECT_EQ(disk.reads(), reads_before);
  // Writes land at start + sector and are counted; cancel raises after the transfer.
  std::memset(buffer.Get(), 0xAB, 512);
  p.WriteSectors(5, 1, buffer.Get());
  EXPECT_EQ(disk.SectorData(15)[0], 0xAB);
  cancel = true;
  // The sector is written even though the call throws, which is why the counter below is 2 and not
  // 1: sector 5 before the cancel and sector 6 with it.
  EXPECT_THROW(p.WriteSectors(6, 1, buffer.Get()), Canceled);
  EXPECT_EQ(p.sectors_written(), 2u);
  // The flag itself stays true. Only the processor stops looking at it, so the next write returns
  // normally and counts as the third sector.
  p.DisableCancel();
  p.WriteSectors(7, 1, buffer.Get());
  EXPECT_EQ(p.sectors_written(), 3u);
  // A read error carries the disk's error inside.
  orvik_test::FaultInjectingDisk faulty(disk);
  // Bad sectors are given as absolute numbers: start 10 plus relative sector 2 is 12. The new
  // placement below replaces the old one and passes no cancel flag, so the flag that is still true
  // plays no part in this read.
  faulty.AddBadSector(12);
  p.SetPlacement(&faulty, 0, 10, 50, nullptr, nullptr, nullptr, nullptr);
  try {
    p.ReadSectors(2, 1, buffer.Get());
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), kReadErrorCode);
    EXPECT_NE(e.Inner().GetCode(), 0);
  }
}

// Two processors sharing the operation's cancel state stop together and are
// turned off together, also through a const processor (the block mover's
// source); unsharing keeps the shared state's flag, null once turned off.
TEST(ProcessorBaseTest, ASharedCancelStateStopsAndTurnsOffBothSides) {
  orvik_test::MemoryDisk disk(512, 100);
  PlainProcessor source, destination;
  std::atomic<bool> cancel{false};
  source.SetPlacement(&disk, 0, 0, 50, &cancel, nullptr, nullptr, nullptr);
  destination.SetPlacement(&disk, 0, 50, 50, &cancel, nullptr, nullptr, nullptr);
  AlignedBuffer buffer(512, 512);
  for (const bool turn_off : {false, true}) {
    // The previous pass left the flag set. Without this reset the first read of the second pass
    // would throw.
    cancel = false;
    // The shared state lives for one pass only, and both processors are unshared before it goes
    // out of scope.
    OperationCancel shared(&cancel);
    source.ShareCancel(shared);
    destination.ShareCancel(shared);
    source.ReadSectors(0, 1, buffer.Get());
    cancel = true;
    // One flag stops both sides: the source on a read and the destination on a write.
    EXPECT_THROW(source.ReadSectors(0, 1, buffer.Get()), Canceled);
    EXPECT_THROW(destination.WriteSectors(0, 1, buffer.Get()), Canceled);
    if (turn_off) {
      const FSProcessor& read_only = source;
      // The state is reached through a const reference and can still be turned off, and the
      // destination sees it at once although only the source was asked.
      read_only.cancel_state().Disable();
      EXPECT_FALSE(destination.CancelEnabled());
      // The flag is still true at this point, so these two transfers return normally only because
      // cancelling was turned off.
      destination.WriteSectors(0, 1, buffer.Get());
      source.ReadSectors(0, 1, buffer.Get());
    }
    source.UnshareCancel();
    destination.UnshareCancel();
    EXPECT_EQ(source.CancelEnabled(), !turn_off);
    EXPECT_EQ(destination.CancelEnabled(), !turn_off);
    PartitionInformation record;
    destination.CopyPlacementTo(record);
    // The placement copy shows which flag the processor kept after unsharing: the address of the
    // original flag in the first pass, null after the pass that turned cancelling off.
    EXPECT_EQ(record.cancel, turn_off ? nullptr : &cancel);
  }
}

TEST(ProcessorBaseTest, BlockListsAreCoalescedIntoRuns) {
  orvik_test::MemoryDisk disk(512, 256);
  PlainProcessor p;
  p.SetPlacement(&disk, 512, 0, 256, nullptr, nullptr, nullptr, nullptr);
  p.SetBlocks(2);
  // Blocks 7, 8 and 9 touch and form one run, while 20 stands alone, so four blocks need two disk
  // requests.
  const uint32_t blocks[] = {7, 8, 9, 20};
  AlignedBuffer data(4 * 1024, 512);
  // A block is 2 sectors of 512 bytes, so the data is laid out in steps of 1024 bytes, in list
  // order, each block filled with its own letter.
  for (int i = 0; i < 4; ++i) std::memset(data.Get() + i * 1024, 'a' + i, 1024);
  const uint64_t writes_before = disk.writes();
  p.WriteBlockList(blocks, 4, data.Get());
  EXPECT_EQ(disk.writes() - writes_before, 2u);
  // With 2 sectors per block and start 0, block 7 begins at sector 14, block 9 covers sectors 18
  // and 19, and block 20 begins at sector 40. Checking the last byte of sector 19 shows that the
  // run was written to its end.
  EXPECT_EQ(disk.SectorData(14)[0], 'a');
  EXPECT_EQ(disk.SectorData(19)[511], 'c');
  EXPECT_EQ(disk.SectorData(40)[0], 'd');
  AlignedBuffer back(4 * 1024, 512);
  p.ReadBlockList(blocks, 4, back.Get());
  EXPECT_EQ(0, memcmp(back.Get(), data.Get(), 4 * 1024));
}

// A disk of any size that keeps no data and records every request.
class RequestLog final : public Fdisk::SimpleDisk {
 public:
  explicit RequestLog(uint64_t sectors) {
    SetSectorSize(512);
    SetSectorCount(sectors);
  }
  // The buffer is never touched and success is always returned, so a volume of more than 2^32
  // sectors costs no memory beyond the list of requests.
  Common::Error Op(Fdisk::DiskOp, uint64_t sector, void*, uint64_t count) override {
    requests.push_back({sector, count});
    return Common::Error();
  }
  std::vector<std::pair<uint64_t, uint64_t>> requests;
};

TEST(ProcessorBaseTest, BlockListRunsNeverWrapAtTheTopOfTheBlockRange) {
  // Block 0xFFFFFFFF followed by block 0 is no run: the 32-bit sum wraps, but
  // the blocks lie 2^32 - 1 blocks apart.
  using Requests = std::vector<std::pair<uint64_t, uint64_t>>;
  // The first two rows put the wrap directly after the first block and in the middle of a list.
  // The last row uses 2 sectors per block, so block 0xFFFFFFFF starts at sector 0x1FFFFFFFE, a
  // product that needs more than 32 bits.
  const struct {
    std::vector<uint32_t> blocks;
    uint32_t spb;
    Requests expected;  // (absolute sector, sectors)
  } cases[] = {
      {{0xFFFFFFFFu, 0}, 1, {{0xFFFFFFFFull, 1}, {0, 1}}},
      {{0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}, 1, {{0xFFFFFFFEull, 2}, {0, 2}}},
      {{0xFFFFFFFFu, 0}, 2, {{0x1FFFFFFFEull, 2}, {0, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "spb " << c.spb << " first " << c.blocks[0]);
    // The volume covers every 32-bit block number and has 64 sectors to spare. A run wrongly
    // joined across the top would still fit inside it, so it would show up as a wrong request
    // rather than be hidden by a bounds error.
    const uint64_t size = (uint64_t{1} << 32) * c.spb + 64;
    RequestLog disk(size);
    PlainProcessor p;
    p.SetPlacement(&disk, 512, 0, size, nullptr, nullptr, nullptr, nullptr);
    p.SetBlocks(c.spb);
    AlignedBuffer data(c.blocks.size() * c.spb * 512, 512);
    p.WriteBlockList(c.blocks.data(), static_cast<uint32_t>(c.blocks.size()), data.Get());
    EXPECT_EQ(disk.requests, c.expected);
    // The write requests are dropped so that the reads are compared on their own. Both directions
    // must split the list at the same places.
    disk.requests.clear();
    p.ReadBlockList(c.blocks.data(), static_cast<uint32_t>(c.blocks.size()), data.Get());
    EXPECT_EQ(disk.requests, c.expected);
  }
}

TEST(ProcessorBaseTest, PlacementAndGenericRecord) {
  orvik_test::MemoryDisk disk(4096, 10);
  PlainProcessor p;
  // A null disk is refused when the sector size is passed as 0, since nothing then gives a size.
  // The swap planning test below places a processor with no disk by passing 4096.
  EXPECT_THROW(p.SetPlacement(nullptr, 0, 0, 1, nullptr, nullptr, nullptr, nullptr), Common::Error);
  // The size passed in contradicts the disk, which has 4096-byte sectors.
  EXPECT_THROW(p.SetPlacement(&disk, 512, 0, 1, nullptr, nullptr, nullptr, nullptr), Common::Error);
  PlainProcessor q;
  PartitionInformation a, b;
  // Neither processor has a successful placement here, so these values are the ones the generic
  // record starts with.
  p.GetPartitionInformation(a);
  q.GetPartitionInformation(b);
  EXPECT_EQ(a.directory_count, 1u);
  EXPECT_EQ(a.file_count, 0u);
  EXPECT_EQ(a.sectors_per_block, 1u);
  // Two fresh processors must report different volume ids.
  EXPECT_NE(0, memcmp(a.volume_id, b.volume_id, kVolumeIdBytes));

  PartitionInformation r;
  r.sector_size = 512;
  r.fs_size = 100;
  r.sectors_per_block = 1;
  // 2^32 is the first count that no longer fits in 32 bits. It has an exception type of its own,
  // apart from the internal error expected of the broken records below.
  r.block_count = 1ull << 32;
  EXPECT_THROW(p.SetPartitionInformation(r), LimitOf32Bit);
  r.block_count = 10;
  // Records the generic checks refuse: each differs from the accepted one in one field.
  const std::function<void(PartitionInformation&)> broken[] = {
      [](PartitionInformation& x) { x.sector_size = 0; },
      [](PartitionInformation& x) { x.fs_size = 0; },
      [](PartitionInformation& x) { x.block_count = 0; },
      [](PartitionInformation& x) { x.sectors_per_block = 0; },
      [](PartitionInformation& x) { x.bad_blocks = 11; },
      [](PartitionInformation& x) { x.bad_blocks = 2, x.free_blocks = 9; },
  };
  // Each change is made to a fresh copy, so the faults do not add up. The last two records test
  // the limit of 10 blocks: 11 bad blocks exceed it alone, while 2 bad and 9 free exceed it only
  // as a sum.
  for (const auto& breaking : broken) {
    PartitionInformation x = r;
    breaking(x);
    try {
      p.SetPartitionInformation(x);
      // This records the failure and lets the loop go on to the next record, where FAIL would
      // leave the test.
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), InternalCode());
    }
  }
  // 2 bad and 8 free blocks make exactly the 10 blocks of the volume, the largest sum that is
  // accepted.
  r.bad_blocks = 2;
  r.free_blocks = 8;
  r.file_count = 5;
  r.label[0] = 'L';
  p.SetPartitionInformation(r);
  PartitionInformation back;
  p.GetPartitionInformation(back);
  EXPECT_EQ(back.free_blocks, 8u);
  EXPECT_EQ(back.file_count, 5u);
  EXPECT_EQ(back.label[0], 'L');
  EXPECT_EQ(back.start, 0u);  // placement stays as it was
  EXPECT_EQ(back.fs_size, 100u);
}

TEST(PartitionInformationTest, StoredFormKeepsItsByteOffsets) {
  PartitionInformation r;
  r.sector_size = 0x200;
  r.fs_type = kFSHFSPlus;
  r.sectors_per_block = 0x11223344;
  // Where the width allows, the bytes of a value differ from one another, so a wrong byte order or
  // an offset that is off by one changes what is read back.
  r.block_count = 0x0102030405060708ull;
  r.free_blocks = 0x1112131415161718ull;
  r.label[0] = 0x4142;
  r.volume_id[0] = 0x99;
  r.minimal_size = 0x2122232425262728ull;
  r.file_bytes = 0x3132333435363738ull;
  r.bad_blocks = 0x4142434445464748ull;
  r.file_count = 7;
  r.directory_count = 8;
  r.hfsplus.entries.extra_hard_links = 9;
  r.hfsplus.journal_blocks = 10;
  r.hfsplus.journal_info_block = 0xCAFE;
  r.valid = true;
  uint8_t s[kStoredPartitionInformationBytes];
  EncodePartitionInformation(r, s);
  // Reads n bytes as a little-endian number, starting from the highest byte. For the sector size
  // at offset 4 the bytes are 00 02 00 00, and v goes 0, 0, 2, 0x200.
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | s[at + i];
    return v;
  };
  const struct {
    size_t offset;
    int width;
    uint64_t value;
  } fields[] = {{4, 4, 0x200},     {60, 4, kFSHFSPlus}, {92, 4, 0x11223344}, {96, 8, 0x0102030405060708ull},
                {104, 8, 0x1112131415161718ull}, {152, 2, 0x4142}, {664, 1, 0x99},
                {688, 8, 0x2122232425262728ull}, {696, 1, 1}, {700, 8, 0x3132333435363738ull},
                {708, 8, 0x4142434445464748ull}, {724, 8, 7}, {732, 8, 8}, {740, 8, 9}, {788, 8, 10},
                {840, 4, 0xCAFE}};
  for (const auto& f : fields) EXPECT_EQ(le(f.offset, f.width), f.value) << f.offset;
  // Encoding the decoded record again must give the same bytes. This catches a field that is
  // written but not read back, which the offset checks above cannot see.
  PartitionInformation d = DecodePartitionInformation(s);
  uint8_t again[kStoredPartitionInformationBytes];
  EncodePartitionInformation(d, again);
  EXPECT_EQ(0, memcmp(s, again, sizeof(s)));
  EXPECT_EQ(d.hfsplus.journal_info_block, 0xCAFEu);
}

// Every family's area of the stored form, field by field: each field gets a
// value of its own width and must land at its offset, and decoding gives the
// same bytes back.
TEST(PartitionInformationTest, EveryFamilysAreaKeepsItsByteOffsets) {
  // The setter takes 64 bits for every width, which lets one loop fill all fields. The values are
  // masked to the field's width beforehand, so the narrowing casts in the macros lose nothing.
  struct Field {
    size_t offset;
    int width;
    std::function<void(PartitionInformation&, uint64_t)> set;
  };
  struct Family {
    const char* name;
    uint32_t type;
    std::vector<Field> fields;
  };
#define F8(off, member) {off, 1, [](PartitionInformation& r, uint64_t v) { r.member = static_cast<uint8_t>(v); }}
#define F32(off, member) {off, 4, [](PartitionInformation& r, uint64_t v) { r.member = static_cast<uint32_t>(v); }}
#define F64(off, member) {off, 8, [](PartitionInformation& r, uint64_t v) { r.member = v; }}
// Six counters of 8 bytes fill offsets 740 to 787, which is why the next field of the families
// using them can start at 788. NTFS does not use this block and has its own values from 740 on.
#define ENTRIES(area)                                                                                    \
  F64(740, area.entries.extra_hard_links), F64(748, area.entries.symbolic_links),                         \
      F64(756, area.entries.block_devices), F64(764, area.entries.char_devices), F64(772, area.entries.sockets), \
      F64(780, area.entries.fifos)
  // The families share the same byte range: offset 788 is the journal size for one and the log
  // length for another. Only the type in the record tells them apart, so a new field needs a row
  // in its own family, and the row must not overlap another one there.
  const Family families[] = {
      {"ext",
       kFSExt4,
       {F32(112, ext.feature_word), F32(116, ext.inode_size), F64(120, ext.inode_count),
        F32(128, ext.bytes_per_inode), F64(132, ext.free_inode_count), ENTRIES(ext),
        F64(788, ext.journal_data_blocks), F64(796, ext.first_free_sector), F64(804, ext.used_data_blocks),
        F32(812, ext.journal_total_blocks), F8(816, ext.large_file), F8(817, ext.large_block_count)}},
      {"fat",
       kFSFAT16,
       {F64(112, fat.total_sectors), F32(120, fat.reserved_sectors), F32(124, fat.sectors_per_fat),
        F8(128, fat.fat_count), F32(132, fat.root_entries_in_use), F8(136, fat.fat_copy_in_use),
        F32(140, fat.root_directory_size), F32(144, fat.fat_flags), F32(804, fat.cluster_counts[0]),
        F32(832, fat.cluster_counts[7])}},
      {"ntfs",
       kFSNTFS,
       {F64(112, ntfs.volume_sectors), F64(120, ntfs.boot_total_sectors), F32(128, ntfs.record_size),
        F64(132, ntfs.mft_record_count), F64(140, ntfs.free_record_count), F32(148, ntfs.boot_area_sectors),
        F64(716, ntfs.additional_name_count), F64(740, ntfs.required_clusters[0]),
        F64(796, ntfs.required_clusters[7]), F64(804, ntfs.index_block_sectors[0]),
        F64(852, ntfs.index_block_sectors[6]), F64(860, ntfs.logfile_clusters), F8(868, ntfs.middle_backup)}},
      {"hfs+",
       kFSHFSX,
       {ENTRIES(hfsplus), F64(788, hfsplus.journal_blocks), F32(804, hfsplus.user_file_blocks),
        F32(808, hfsplus.extents_node_size), F32(812, hfsplus.extents_total_nodes),
        F32(816, hfsplus.catalog_node_size), F32(820, hfsplus.catalog_total_nodes),
        F32(824, hfsplus.attributes_node_size), F32(828, hfsplus.attributes_total_nodes),
        F32(832, hfsplus.startup_total_blocks), F32(836, hfsplus.volume_attributes),
        F32(840, hfsplus.journal_info_block)}},
      {"jfs",
       kFSJFS,
       {F32(116, jfs.sectors_per_512), F64(120, jfs.inode_count), F32(128, jfs.inode_size),
        F64(132, jfs.free_inode_count), ENTRIES(jfs), F64(788, jfs.log_length), F64(804, jfs.data_block_count),
        F64(812, jfs.directory_page_count)}},
      {"reiserfs", kFSReiserFS, {ENTRIES(reiser), F64(788, reiser.journal_size), F64(796, reiser.used_area_end)}},
      // Reiser4's carried word travels at ReiserFS's journal-size position.
      {"reiser4", kFSReiser4, {ENTRIES(reiser), F64(788, reiser.journal_size)}},
      {"xfs", kFSXFS, {ENTRIES(reiser), F64(788, reiser.journal_size), F64(796, reiser.used_area_end)}},
  };
#undef ENTRIES
#undef F64
#undef F32
#undef F8
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    PartitionInformation r;
    // The type must be set before encoding, since it decides which family's fields are stored.
    r.fs_type = family.type;
    uint64_t seed = 0x0102030405060708ull;
    std::vector<uint64_t> values;
    for (const Field& f : family.fields) {
      // A multiply-and-add step, wrapping modulo 2^64, gives the fields varied values that are the
      // same on every run, so a failure can be repeated.
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // Narrow fields keep only their low bytes: width 4 masks with 2^32 - 1. Width 8 takes the
      // other branch because shifting a 64-bit value by 64 is undefined.
      const uint64_t v = f.width == 8 ? seed : seed & ((uint64_t{1} << (8 * f.width)) - 1);
      values.push_back(v);
      f.set(r, v);
    }
    uint8_t s[kStoredPartitionInformationBytes];
    EncodePartitionInformation(r, s);
    // One mark per stored byte. It serves twice: to find two table rows that overlap, and
    // afterwards to know which bytes must still be zero.
    std::vector<bool> claimed(sizeof(s), false);
    for (size_t i = 0; i < family.fields.size(); ++i) {
      const Field& f = family.fields[i];
      uint64_t v = 0;
      for (int k = f.width - 1; k >= 0; --k) v = (v << 8) | s[f.offset + k];
      EXPECT_EQ(v, values[i]) << f.offset;
      for (int k = 0; k < f.width; ++k) {
        EXPECT_FALSE(claimed[f.offset + k]) << "two fields at " << f.offset + k;
        claimed[f.offset + k] = true;
      }
    }
    // Nothing else of the family areas is written.
    for (size_t at = 112; at < sizeof(s); ++at) {
      // These are the fields common to all families: label, volume id, sizes and bad blocks up to
      // 715, then the file and directory counts at 724 to 739. The gap from 716 to 723 is left out
      // because NTFS keeps its additional name count there.
      const bool generic = (at >= 152 && at < 716) || (at >= 724 && at < 740);
      if (!claimed[at] && !generic) {
        EXPECT_EQ(s[at], 0) << at;
      }
    }
    PartitionInformation d = DecodePartitionInformation(s);
    uint8_t again[kStoredPartitionInformationBytes];
    EncodePartitionInformation(d, again);
    EXPECT_EQ(0, memcmp(s, again, sizeof(s)));
  }
}

// The wishes FAT reads beside the common ones: a 16-bit root directory size,
// the strict-sizes byte and the small-FAT32 byte, all "choose" by default.
static_assert(std::is_same<decltype(VolumeParameters::root_directory_sectors), uint16_t>::value,
              "the requested root directory size is 16-bit");
TEST(VolumeParametersTest, FatWishesDefaultToChoose) {
  const VolumeParameters v;
  // In these numeric wishes zero stands for "no wish", so a caller sets only the fields it cares
  // about.
  EXPECT_EQ(v.root_directory_sectors, 0u);
  EXPECT_FALSE(v.strict_sizes);
  EXPECT_FALSE(v.allow_small_fat32);
  EXPECT_EQ(v.sectors_per_block, 0u);
  EXPECT_EQ(v.fat_count, 0u);
}

TEST(ProcessorBaseTest, SetPartitionInformationTakesThePlacementOfTheRecord) {
  orvik_test::MemoryDisk disk(512, 100);
  PartitionInformation r;
  // The record names a disk on purpose: the check on p.disk() further down shows that this pointer
  // is not taken over, unlike the start and the sizes.
  r.disk = &disk;
  r.sector_size = 512;
  r.start = 63;
  r.partition_size = 900;
  r.special_sectors[1] = 77;
  // 110 blocks of 8 sectors make 880, which leaves 20 sectors of the partition unused by the file
  // system.
  r.fs_size = 880;
  r.sectors_per_block = 8;
  r.block_count = 110;
  // A processor opened from a stored record has no placement of its own.
  PlainProcessor p;
  p.SetPartitionInformation(r);
  EXPECT_EQ(p.start(), 63u);
  EXPECT_EQ(p.partition_size(), 900u);
  EXPECT_EQ(p.special_sectors()[1], 77u);
  EXPECT_EQ(p.fs_size(), 880u);
  EXPECT_EQ(p.disk(), nullptr);  // the disk and the cancel flag stay as the placement left them
  // A record that does not state its partition size keeps the placement's.
  PlainProcessor q;
  q.SetPlacement(&disk, 0, 10, 1000, nullptr, nullptr, nullptr, nullptr);
  PartitionInformation unstated = r;
  // Zero means that the size is not stated. The start is still taken from the record, so q ends
  // with start 63 beside its own 1000 sectors.
  unstated.partition_size = 0;
  q.SetPartitionInformation(unstated);
  EXPECT_EQ(q.partition_size(), 1000u);
  EXPECT_EQ(q.start(), 63u);
  EXPECT_EQ(q.disk(), &disk);
  // A file system larger than the partition it states is refused.
  PartitionInformation larger = r;
  // One sector less than the file system's 880, the nearest size that must be refused.
  larger.partition_size = 879;
  PlainProcessor x;
  try {
    x.SetPartitionInformation(larger);
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), InternalCode());
  }
}

TEST(ChunkEnumeratorTest, DefaultEnumeratorWalksUsedChunks) {
  // With chunks of 4 blocks the volume falls into 0 to 3, which is empty, 4 to 7 with blocks 5 and
  // 6, and 8 to 11 with block 9. The empty first chunk is skipped, so the walk starts at 4.
  Bitmap used(12);
  for (uint32_t b : {5u, 6u, 9u}) used.Set(b, true);
  auto e = MakeDefaultChunkEnumerator(512, 1, 4, used);
  // GetRuns fills an array owned by the caller, and MaxRuns gives the size that is enough for any
  // chunk.
  std::vector<ChunkRun> runs(e->MaxRuns());
  EXPECT_EQ(e->GetPosition(), 4u);
  // Block 4 becomes a hole of one sector and blocks 5 and 6 a data run. The free block 7 at the
  // end of the chunk gets no run, so there are two runs and not three.
  ASSERT_EQ(e->GetRuns(runs.data()), 2u);
  EXPECT_EQ(runs[0].first_sector, kHoleSector);
  EXPECT_EQ(runs[0].sector_count, 1u);
  EXPECT_EQ(runs[1].first_sector, 5u);
  EXPECT_EQ(runs[1].sector_count, 2u);
  // This counts the three used blocks of the whole volume, not the two of the current chunk.
  EXPECT_EQ(e->GetUsedBytes(), 3u * 512);
  ASSERT_TRUE(e->Next());
  EXPECT_EQ(e->GetPosition(), 8u);
  ASSERT_EQ(e->GetRuns(runs.data()), 2u);
  EXPECT_EQ(runs[1].first_sector, 9u);
  EXPECT_FALSE(e->Next());
  e->Seek(8);  // first block of a chunk with data
  // Block 10 lies inside the chunk that starts at 8, and only the start of a chunk can be sought.
  EXPECT_THROW(e->Seek(10), Common::Error);
  // A bitmap with no used block leaves no chunk to stand on, so creating the enumerator fails.
  EXPECT_THROW(MakeDefaultChunkEnumerator(512, 1, 4, Bitmap(8)), Common::Error);

  auto raw = MakeNoFSChunkEnumerator(512, 4, 10);
  // The enumerator already stands on its first chunk when it is made, so that position is taken
  // before the first call of Next.
  std::vector<uint64_t> positions{raw->GetPosition()};
  while (raw->Next()) positions.push_back(raw->GetPosition());
  EXPECT_EQ(positions, (std::vector<uint64_t>{0, 4, 8}));
  // Raw space has no holes, so a chunk is a single run. The last one starts at 8 and is cut to the
  // 2 sectors left of 10.
  ASSERT_EQ(raw->GetRuns(runs.data()), 1u);
  EXPECT_EQ(runs[0].sector_count, 2u);
}

// A version-1 swap header of `pages` pages with the given bad pages.
void WriteSwapHeader(orvik_test::MemoryDisk& disk, uint32_t version, uint32_t pages, std::vector<uint32_t> bad) {
  uint8_t* p = disk.SectorData(0);
  // A page is 4096 bytes and spans several sectors of a 512-byte disk. Clearing all of it removes
  // the header of the previous case, including its list of bad pages.
  std::memset(p, 0, 4096);
  auto put = [](uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(p + 1024, version);
  // The header stores the number of the last page, not the count: 8 pages are stored as 7.
  put(p + 1028, pages - 1);
  put(p + 1032, static_cast<uint32_t>(bad.size()));
  for (size_t i = 0; i < bad.size() && i < 700; ++i) put(p + 1536 + 4 * i, bad[i]);
  std::memcpy(p + 1052, "lbl", 3);
  // The signature goes in last. A list of 638 bad pages runs from 1536 to 4087 and would otherwise
  // overwrite its first two bytes, and the header would then be refused for a different reason.
  std::memcpy(p + 4086, "SWAPSPACE2", 10);
}

std::unique_ptr<FSProcessor> PlaceSwap(orvik_test::MemoryDisk& disk) {
  // Each call gives a new processor over the whole disk, so nothing read by an earlier one can
  // influence the result. The disk stays with the caller and has to outlive the processor.
  std::unique_ptr<FSProcessor> p(new LinuxSwapProcessor());
  p->SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  return p;
}

TEST(LinuxSwapTest, HeaderChecks) {
  // 64 sectors of 512 bytes are exactly 8 pages. A header of 8 pages fits, and one of 9 is too
  // large for the area.
  orvik_test::MemoryDisk disk(512, 64);
  const struct {
    const char* name;
    uint32_t version, pages;
    std::vector<uint32_t> bad;
    // 637 entries of 4 bytes fit between offset 1536 and the signature at 4086, so 638 is the
    // first count that cannot be valid.
    int code;  // 0: accepted
  } cases[] = {
      {"two pages", 1, 2, {}, 0},
      {"version 2", 2, 8, {}, kUnsupportedFSVersionCode},
      {"version 0", 0, 8, {}, kInvalidFileSystemCode},
      {"one page", 1, 1, {}, kInvalidFileSystemCode},
      {"638 bad pages", 1, 8, std::vector<uint32_t>(638, 1), kInvalidFileSystemCode},
      {"bad page 0", 1, 8, {0}, kInvalidFileSystemCode},
      {"bad page = count", 1, 8, {8}, kInvalidFileSystemCode},
      {"repeated bad page", 1, 8, {3, 3}, kInvalidFileSystemCode},
      {"larger than the area", 1, 9, {}, kInvalidPartitionSizeCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSwapHeader(disk, c.version, c.pages, c.bad);
    auto p = PlaceSwap(disk);
    int code = 0;
    try {
      p->ReadSuperblock();
    } catch (const Common::Error& e) {
      code = e.GetCode();
    }
    EXPECT_EQ(code, c.code);
    // The one accepted row has two pages, so the numbers below are fixed. Page 0 holds the header,
    // which leaves one free page.
    if (c.code == 0) {
      PartitionInformation info;
      p->GetPartitionInformation(info);
      EXPECT_EQ(info.block_count, 2u);
      EXPECT_EQ(info.free_blocks, 1u);
      EXPECT_EQ(info.minimal_size, 8u);  // one page
      EXPECT_EQ(info.label[0], 'l');
    }
  }
}

TEST(LinuxSwapTest, OldHeaderCountsBadPagesBelowTheLastUsablePage) {
  orvik_test::MemoryDisk disk(512, 8 * 20);
  uint8_t* p = disk.SectorData(0);
  std::memset(p, 0, 4096);
  // The old header is a bitmap with one bit per page, where a set bit means usable. Page 0 stays
  // clear because it is the header, and pages 4 and 7 are the bad ones.
  for (uint32_t i = 1; i < 20; ++i)
    if (i != 4 && i != 7) p[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  std::memcpy(p + 4086, "SWAP-SPACE", 10);
  auto s = PlaceSwap(disk);
  s->ReadSuperblock();
  PartitionInformation info;
  s->GetPartitionInformation(info);
  // The last set bit is page 19, which gives 20 pages. Clear bits above it are not counted as bad.
  // Free pages are 20 less the header and the 2 bad ones, so 17.
  EXPECT_EQ(info.block_count, 20u);
  EXPECT_EQ(info.bad_blocks, 2u);
  EXPECT_EQ(info.free_blocks, 17u);
  // 8192-byte sectors do not divide a page.
  orvik_test::MemoryDisk big(8192, 16);
  // The signature is in its place, so a missing one cannot be the reason for the refusal.
  std::memcpy(big.SectorData(0) + 4086, "SWAPSPACE2", 10);
  EXPECT_THROW(PlaceSwap(big)->ReadSuperblock(), InvalidFileSystem);
}

TEST(LinuxSwapTest, PlanningAndRelabelKeepPagesAndId) {
  orvik_test::MemoryDisk disk(512, 8 * 100);
  LinuxSwapProcessor planned;
  planned.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  VolumeParameters smallest;
  smallest.smallest = true;
  planned.CalculateParameters(&smallest, nullptr);
  // Two pages is also the smallest count that the header checks accept: one for the header and one
  // for data.
  EXPECT_EQ(planned.block_count(), 2u);
  LinuxSwapProcessor huge;
  // Planning works without a disk as long as the sector size is given. Here a sector is one page,
  // so the area offers 2^26 + 1 pages, far more than the planned count of 2^24 - 1.
  huge.SetPlacement(nullptr, 4096, 0, (1ull << 26) + 1, nullptr, nullptr, nullptr, nullptr);
  huge.CalculateParameters(nullptr, nullptr);
  EXPECT_EQ(huge.block_count(), 16777215u);

  WriteSwapHeader(disk, 1, 100, {5, 6});
  auto s = PlaceSwap(disk);
  s->ReadSuperblock();
  PartitionInformation before;
  s->GetPartitionInformation(before);
  VolumeParameters label;
  label.label_present = true;
  label.label[0] = 'n';
  label.label[1] = 'e';
  label.label[2] = 'w';
  s->SetParameters(&label);
  // A new processor reads the header back from the disk, so the checks see what was written and
  // not what the first one remembers.
  auto again = PlaceSwap(disk);
  again->ReadSuperblock();
  PartitionInformation after;
  again->GetPartitionInformation(after);
  EXPECT_EQ(after.block_count, 100u);
  // The two bad pages listed in the old header are not carried over, while the page count and the
  // volume id are.
  EXPECT_EQ(after.bad_blocks, 0u);
  EXPECT_EQ(0, memcmp(before.volume_id, after.volume_id, kVolumeIdBytes));
  // The fourth byte is compared too, so the label must also be followed by a zero.
  EXPECT_EQ(0, memcmp(disk.SectorData(0) + 1052, "new\0", 4));
}

TEST(SimpleProcessorsTest, Gfs2MagicOn2048ByteSectorsAndTinyDevices) {
  orvik_test::MemoryDisk disk(2048, 64);
  const uint8_t magic[4] = {0x01, 0x16, 0x19, 0x70};
  // Sector 32 of 2048 bytes begins at byte 65536. The position is fixed in bytes, so its sector
  // number depends on the sector size.
  std::memcpy(disk.SectorData(32), magic, 4);
  GFS2Processor g;
  g.SetPlacement(&disk, 0, 0, 64, nullptr, nullptr, nullptr, nullptr);
  g.ReadSuperblock();
  // Finding the magic is enough for ReadSuperblock. The rest of the superblock is only judged
  // here, which is why the two steps fail at different points and with different exceptions.
  EXPECT_THROW(g.ReadControlStructures(0, nullptr), ErrorInSuperblock);
  orvik_test::MemoryDisk tiny(512, 16);
  GFS2Processor t;
  t.SetPlacement(&tiny, 0, 0, 16, nullptr, nullptr, nullptr, nullptr);
  // 16 sectors of 512 bytes end at 8 KiB, long before the superblock's position, so this has to
  // come out as "not this file system".
  EXPECT_THROW(t.ReadSuperblock(), InvalidFileSystem);
  HPFSProcessor h;
  orvik_test::MemoryDisk sectors4k(4096, 64);
  h.SetPlacement(&sectors4k, 0, 0, 64, nullptr, nullptr, nullptr, nullptr);
  EXPECT_THROW(h.ReadSuperblock(), InvalidFileSystem);
}

TEST(NoFSTest, FormatWipesHeadAndTail) {
  const struct {
    uint64_t sectors;
    std::vector<uint64_t> zeroed_last;  // sectors expected zero
    uint64_t untouched;                 // a sector that keeps its bytes (0: none)
  } cases[] = {{100, {0, 99}, 0}, {1000, {0, 135, 999}, 136}};
  for (const auto& c : cases) {
    orvik_test::MemoryDisk disk(512, c.sectors);
    // The disk starts with a non-zero pattern, so a zero found later must have been written by the
    // format.
    std::memset(disk.bytes().data(), 0xEE, disk.bytes().size());
    VolumeParameters parameters;
    PartitionInformation output;
    output.disk = &disk;
    output.sector_size = 512;
    output.partition_size = c.sectors;
    ASSERT_EQ(RunOperationGuarded(kOptDestination | kOptFormat, &parameters, nullptr, nullptr, &output, nullptr)
                  .GetCode(),
              0);
    for (uint64_t s : c.zeroed_last) EXPECT_EQ(disk.SectorData(s)[17], 0) << s;
    if (c.untouched != 0) {
      EXPECT_EQ(disk.SectorData(c.untouched)[0], 0xEE);
    }
  }
}

// Copies `from` (whole disk) into `to` as raw space through the driver.
Common::Error RawCopy(orvik_test::MemoryDisk& from, uint64_t from_start, uint64_t from_size,
                      Fdisk::SimpleDisk& to, uint64_t to_start, uint64_t to_size) {
  // Raw space is described as a file system with blocks of one sector, so the size, the block
  // count and the partition size are all the same number.
  PartitionInformation source;
  source.disk = &from;
  source.sector_size = from.GetSectorSize();
  source.start = from_start;
  source.partition_size = from_size;
  source.fs_size = from_size;
  source.block_count = from_size;
  source.sectors_per_block = 1;
  source.candidate_types = 0;
  VolumeParameters parameters;  // type 0: raw
  PartitionInformation output;
  output.disk = &to;
  output.sector_size = to.GetSectorSize();
  output.start = to_start;
  output.partition_size = to_size;
  bool modified = false;
  // Errors come back as the return value, not as exceptions, and the tests look at its code.
  return RunOperationGuarded(kOptOpenFromDisk | kOptDestination | kOptResize, &parameters, &source, nullptr, &output,
                             &modified);
}

void Fill(orvik_test::MemoryDisk& disk, uint32_t seed) {
  // Byte i is taken from i * 131 + seed without its low three bits. For seed 1, byte 8 is 1049 >>
  // 3 = 131.
  for (size_t i = 0; i < disk.bytes().size(); ++i) disk.bytes()[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
}

TEST(NoFSTest, RawCopyBetweenSectorSizesPadsTheLastSector) {
  // 2403 sectors fill 300 target sectors and the first 1536 bytes of sector 300, so 301 sectors
  // are written in all.
  orvik_test::MemoryDisk from(512, 8 * 300 + 3);  // not a whole number of 4096-byte sectors
  Fill(from, 1);
  orvik_test::MemoryDisk to(4096, 400);
  std::memset(to.bytes().data(), 0xEE, to.bytes().size());
  ASSERT_EQ(RawCopy(from, 0, from.GetSectorCount(), to, 0, 400).GetCode(), 0);
  EXPECT_EQ(0, memcmp(to.bytes().data(), from.bytes().data(), from.bytes().size()));
  const uint8_t* last = to.SectorData(300);
  // The rest of the last sector must be zeros. The 0xEE filling of the target shows that they were
  // written and were not there before.
  for (size_t i = 3 * 512; i < 4096; ++i) ASSERT_EQ(last[i], 0) << i;
  EXPECT_EQ(to.SectorData(301)[0], 0xEE);  // nothing beyond
}

TEST(NoFSTest, OverlappingMoveUpEqualsACopyToAnotherDisk) {
  orvik_test::MemoryDisk disk(512, 30000);
  Fill(disk, 7);
  // The move changes the disk in place, so the expected content has to be saved first.
  std::vector<uint8_t> original(disk.bytes());
  // Move 20000 sectors from 0 up by 3000 (overlapping), in place.
  ASSERT_EQ(RawCopy(disk, 0, 20000, disk, 3000, 27000).GetCode(), 0);
  EXPECT_EQ(0, memcmp(disk.SectorData(3000), original.data(), 20000 * 512));
  EXPECT_EQ(0, memcmp(disk.SectorData(0), original.data(), 3000 * 512));  // below: untouched
}

TEST(NoFSTest, ConcurrentCopyBetweenTwoDisksIsExactAndAWriteErrorComesBack) {
  // Two disks: the copy reads on this thread while a worker writes earlier parts.
  orvik_test::MemoryDisk from(512, 40000);
  Fill(from, 9);
  {
    orvik_test::MemoryDisk to(512, 40000);
    ASSERT_EQ(RawCopy(from, 0, 40000, to, 0, 40000).GetCode(), 0);
    EXPECT_EQ(to.bytes(), from.bytes());
  }
  // The failure is placed on the first write, the second and a later one. Each time the caller
  // must get the write error itself, wherever in the copy it happened.
  for (uint64_t failing : {1u, 2u, 5u}) {
    SCOPED_TRACE(failing);
    orvik_test::MemoryDisk to(512, 40000);
    orvik_test::FaultInjectingDisk faulty(to);
    faulty.FailWriteNumber(failing);
    EXPECT_EQ(RawCopy(from, 0, 40000, faulty, 0, 40000).GetCode(), kWriteErrorCode);
  }
}

TEST(NoFSTest, BootSectorFixupAfterCopy) {
  NoFSProcessor p;
  orvik_test::MemoryDisk disk(512, 10);
  p.SetPlacement(&disk, 0, 0, 10, nullptr, nullptr, nullptr, nullptr);
  uint8_t sector[512] = {};
  sector[0] = 0xEB;
  sector[510] = 0x55;
  sector[511] = 0xAA;
  // A jump opcode 0xEB in the first byte and 55 AA at the end make this a boot sector to be fixed.
  EXPECT_TRUE(p.FixBootSector(sector, 0x1234));
  // The new start is stored little-endian from byte 28 on: 0x34 first, then 0x12.
  EXPECT_EQ(sector[28] | sector[29] << 8, 0x1234);
  EXPECT_EQ(sector[24], 63);     // sectors per track of the disk's locus
  EXPECT_EQ(sector[26], 16);     // heads
  uint8_t other[512] = {};
  other[0] = 0x90;
  other[510] = 0x55;
  other[511] = 0xAA;
  // The end mark is the same as before, so the first byte alone decides. A refused sector must be
  // left as it was.
  EXPECT_FALSE(p.FixBootSector(other, 1));
  EXPECT_EQ(other[28], 0);
}

}  // namespace

namespace {

TEST(ProcessorBaseTest, SnapshotRequestsAndGeometry) {
  orvik_test::MemoryDisk disk(512, 64), other(512, 64);
  resizer::LinuxSwapProcessor p;
  p.SetPlacement(&disk, 0, 0, 64, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(p.GetSnapshotPosition(), UINT64_MAX);  // no snapshot: all ones
  disk.SetSnapshotPosition(&disk, 1234);
  EXPECT_EQ(p.GetSnapshotPosition(), 1234u);
  // The position is now recorded for a different disk than the one the processor is placed on, so
  // it must not be returned.
  disk.SetSnapshotPosition(&other, 5);
  EXPECT_THROW(p.GetSnapshotPosition(), resizer::SnapshotError);
  disk.SetSnapshotData({7, 8, 9});
  EXPECT_EQ(p.GetSnapshotData(), (std::vector<uint64_t>{7, 8, 9}));
  // A disk without a snapshot service refuses the layout, with its error inside.
  try {
    p.DeclareSnapshotLayout(true, 0, 8, 8, nullptr);
    FAIL();
  } catch (const resizer::SnapshotError& e) {
    EXPECT_EQ(e.GetCode(), resizer::kSnapshotErrorCode);
    EXPECT_NE(e.Inner().GetCode(), 0);
  }
  disk.GetLocus().sector = 32;
  disk.GetLocus().head = 63;
  // Sectors per track are in the low 16 bits and the number of heads in the high ones. The locus
  // holds the highest head number, so 63 gives 64 heads.
  EXPECT_EQ(p.GetDiskGeometry(), 32u | (64u << 16));
}

}  // namespace

namespace {

// A snapshot disk that records the runs read into it without a buffer.
class SnapshotRecorder final : public Fdisk::SimpleDisk {
 public:
  SnapshotRecorder() {
    SetSectorSize(512);
    SetSectorCount(1000);
  }
  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override {
    // A read without a buffer is how data is pulled into the snapshot. Other requests succeed and
    // leave no trace in the list.
    if (op == Fdisk::DiskOp::Read && buffer == nullptr) runs.emplace_back(sector, count);
    return Common::Error();
  }
  Common::Error PrepareSnapshot(uint32_t value) override {
    prepared = value;
    return Common::Error();
  }
  Common::Error DeclareSnapshotLayout(uint32_t first, uint32_t spb, uint64_t blocks, const uint8_t*) override {
    declared = {first, spb, blocks};
    return Common::Error();
  }
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  uint32_t prepared = 0;
  std::vector<uint64_t> declared;
};

class BitmapVolume final : public resizer::FSProcessor {
 public:
  uint32_t GetFSType() const override { return 3; }
  void ReadSuperblock() override {}
  void ReadControlStructures(uint32_t mode, const resizer::PartitionInformation* known) override {
    // One number records both arguments: the mode, plus 100 if a known record was passed. A plain
    // 0 in the tests thus means mode 0 and no record.
    control_reads.push_back(mode + (known ? 100 : 0));
  }
  void CalculateParameters(const resizer::VolumeParameters*, FSProcessor*) override {}
  void Resize(FSProcessor&) override {}
  void Format() override {}
  void GetBitmap(Bitmap& b) override {
    b.Reset(20);
    for (uint32_t i : {1u, 2u, 3u, 10u}) b.Set(i, true);
  }
  void Place(Fdisk::SimpleDisk* disk) {
    // 20 blocks of 8 sectors fill the 160 sectors exactly. The start at 100 makes it visible
    // whether a request was shifted to an absolute sector.
    SetPlacement(disk, 0, 100, 160, nullptr, nullptr, nullptr, nullptr);
    sectors_per_block_ = 8;
    block_count_ = 20;
  }
  std::vector<uint32_t> control_reads;
};

TEST(ProcessorBaseTest, CopyReadsUsedRunsIntoTheSnapshotThenTheControlStructures) {
  SnapshotRecorder disk;
  BitmapVolume v;
  v.Place(&disk);
  v.Copy();
  EXPECT_EQ(disk.prepared, 64u);
  // The layout is declared as first sector 0, 8 sectors per block and 20 blocks. The 0 stays
  // although the partition starts at sector 100.
  EXPECT_EQ(disk.declared, (std::vector<uint64_t>{0, 8, 20}));
  using Run = std::pair<uint64_t, uint64_t>;
  // Blocks 1 to 3 are one run: 100 + 1 * 8 = 108, with 3 * 8 = 24 sectors. Block 10 starts at 100
  // + 80 = 180. Free blocks are not read at all.
  EXPECT_EQ(disk.runs, (std::vector<Run>{{108, 24}, {180, 8}}));
  EXPECT_EQ(v.control_reads, (std::vector<uint32_t>{0}));
  // 24 + 8 sectors. The amount announced beforehand and the amount done must agree.
  EXPECT_EQ(v.sectors_written(), 32u);  // the copied sectors, as announced
  EXPECT_EQ(v.counted_sectors(), 32u);
  // PrepareSnapshot is the snapshot copy: the base runs Copy.
  SnapshotRecorder other;
  BitmapVolume w;
  w.Place(&other);
  w.PrepareSnapshot();
  EXPECT_EQ(other.prepared, 64u);
  EXPECT_EQ(other.declared, (std::vector<uint64_t>{0, 8, 20}));
  // A second disk and volume are used, so equal lists mean that both entry points take the same
  // path.
  EXPECT_EQ(other.runs, disk.runs);
  EXPECT_EQ(w.control_reads, (std::vector<uint32_t>{0}));
}

}  // namespace
