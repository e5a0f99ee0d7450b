// Tests of the partition-table capture: tables made by sfdisk on images, and hostile hand-made tables.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "devices/probe/partition_tables.h"
#include "support/scratch.h"

namespace {

using orvik::PartitionTableStatus;
using orvik::SectorRun;

// Feeds partition tables to the capture through an in-memory disk and checks the returned status
// and the sector runs. Well-formed tables are made by sfdisk on a scratch image and loaded into
// memory, while damaged ones are written byte by byte with the Put and Entry helpers. A hand-made
// GPT header must be sealed with its CRC after its last edit, or it is refused for the checksum
// alone. The disk counts the sectors it hands out, so the tests can also show that a bad header is
// refused before a large read.
constexpr uint64_t kSectors = 16384;  // an 8 MiB disk

// A disk in memory; counts the sectors read.
struct MemoryDisk {
  // The size should be a multiple of 512, since every bound below is counted in whole sectors.
  std::vector<unsigned char> bytes;
  uint64_t sectors_read = 0;
  // The returned reader holds a pointer to this object, so the disk must outlive it and must not
  // be moved while it is in use.
  orvik::SectorReader Reader() {
    return [this](uint64_t sector, uint64_t count, unsigned char* out) {
      // The bound is tested by subtraction because sector + count could wrap around. The first
      // comparison keeps the subtraction from going below zero: on 16384 sectors, sector 16384
      // with count 1 gives 1 > 0 and fails.
      if (sector > bytes.size() / 512 || count > bytes.size() / 512 - sector) return false;
      // Only successful reads are counted; a request outside the disk leaves the count as it was.
      sectors_read += count;
      memcpy(out, bytes.data() + sector * 512, count * 512);
      return true;
    };
  }
  uint64_t Sectors() const { return bytes.size() / 512; }
};

MemoryDisk DiskFromSfdisk(const std::string& script) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("disk.img");
  orvik_test::MakeImage(image, kSectors * 512);
  orvik_test::RunToolOk({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", image}, script);
  MemoryDisk disk;
  // The bytes are copied into memory before the scratch folder goes out of scope, so the returned
  // disk does not depend on the image file.
  disk.bytes = orvik_test::ReadBytes(image, 0, kSectors * 512);
  return disk;
}

// Writes the value in little-endian order, as both MBR and GPT fields need: 0x00010000 becomes the
// bytes 00 00 01 00.
void Put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put64(std::vector<unsigned char>& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
void Entry(std::vector<unsigned char>& b, size_t sector, int i, unsigned char type, uint32_t start, uint32_t count) {
  // The four 16-byte entries of a boot record begin at byte 446. Entry 1 of sector 100 is at 51200
  // + 446 + 16 = 51662, with its type at 51666.
  const size_t at = sector * 512 + 446 + i * 16;
  b[at + 4] = type;
  Put32(b, at + 8, start);
  Put32(b, at + 12, count);
  // Each call writes the boot signature again, so a test that wants a record without one must
  // clear these two bytes after its last entry.
  b[sector * 512 + 510] = 0x55;
  b[sector * 512 + 511] = 0xAA;
}

std::vector<uint64_t> Starts(const std::vector<SectorRun>& runs) {
  std::vector<uint64_t> s;
  for (const SectorRun& r : runs) s.push_back(r.sector);
  return s;
}

TEST(PartitionTables, ARecordWithoutSignatureEndsItsChain) {
  // The record at 100 names a next record at 150, but carries no boot
  // signature: like the kernel, the capture does not follow it.
  MemoryDisk disk;
  disk.bytes.assign(kSectors * 512, 0);
  Entry(disk.bytes, 0, 0, 0x05, 100, 1000);
  Entry(disk.bytes, 100, 0, 0x83, 1, 10);
  Entry(disk.bytes, 100, 1, 0x05, 50, 100);
  disk.bytes[100 * 512 + 510] = 0;
  disk.bytes[100 * 512 + 511] = 0;
  // Sector 150 holds a valid record, so a capture that followed the link would return {0, 100,
  // 150}. The unsigned record at 100 is itself still saved.
  Entry(disk.bytes, 150, 0, 0x83, 1, 10);
  std::vector<SectorRun> runs;
  EXPECT_EQ(orvik::ReadPartitionTables(disk.Sectors(), 512, disk.Reader(), runs), PartitionTableStatus::kOk);
  EXPECT_EQ(Starts(runs), (std::vector<uint64_t>{0, 100}));
}

TEST(PartitionTables, ExtendedChainFromSfdisk) {
  MemoryDisk disk = DiskFromSfdisk("label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=10000, type=5\n"
                                   "start=6144, size=1024, type=83\nstart=10240, size=1024, type=83\n");
  std::vector<SectorRun> runs;
  ASSERT_EQ(orvik::ReadPartitionTables(disk.Sectors(), 512, disk.Reader(), runs), PartitionTableStatus::kOk);
  // Sector 0, then the two extended boot records at the start of each logical
  // partition's area (sfdisk puts them 2048 sectors before the data).
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].sector, 0u);
  EXPECT_EQ(runs[1].sector, 4096u);
  EXPECT_GT(runs[2].sector, runs[1].sector);
  // Comparing whole vectors checks the length too: each run here must be exactly one sector long.
  for (const SectorRun& run : runs)
    EXPECT_EQ(run.bytes, std::vector<unsigned char>(disk.bytes.begin() + run.sector * 512,
                                                    disk.bytes.begin() + run.sector * 512 + 512));
}

TEST(PartitionTables, GptAreasFromSfdisk) {
  MemoryDisk disk = DiskFromSfdisk("label: gpt\nstart=2048, size=4096\n");
  std::vector<SectorRun> runs;
  ASSERT_EQ(orvik::ReadPartitionTables(disk.Sectors(), 512, disk.Reader(), runs), PartitionTableStatus::kOk);
  ASSERT_EQ(runs.size(), 4u);
  // The runs are the protective MBR, the header, the primary entries and the area at the end. The
  // last one starts at 16384 - 33 = 16351, which leaves 32 sectors of entries and one header.
  EXPECT_EQ(Starts(runs), (std::vector<uint64_t>{0, 1, 2, kSectors - 33}));
  EXPECT_EQ(runs[2].bytes.size(), (2048u - 2) * 512);  // sector 2 up to the first usable sector
  EXPECT_EQ(runs[3].bytes.size(), 33u * 512);           // entries copy and the alternate header
}

// A protective MBR and a GPT header whose fields the test then spoils.
MemoryDisk HandMadeGpt() {
  MemoryDisk disk;
  disk.bytes.assign(kSectors * 512, 0);
  // The protective entry covers the disk from sector 1 to its end, here 16383 sectors.
  Entry(disk.bytes, 0, 0, 0xEE, 1, kSectors - 1);
  std::vector<unsigned char>& b = disk.bytes;
  memcpy(&b[512], "EFI PART", 8);
  Put32(b, 512 + 8, 0x00010000);
  Put32(b, 512 + 12, 92);
  Put64(b, 512 + 24, 1);
  Put64(b, 512 + 32, kSectors - 1);
  // 128 entries of 128 bytes fill 32 sectors from sector 2, so 34 is the first sector free for
  // data. The last usable sector, 16350, mirrors this at the end of the disk.
  Put64(b, 512 + 40, 34);
  Put64(b, 512 + 48, kSectors - 34);
  Put64(b, 512 + 72, 2);
  Put32(b, 512 + 80, 128);
  Put32(b, 512 + 84, 128);
  // The header CRC is still zero here, so the result is valid only after SealHeader. The CRC of
  // the entry array also stays zero, and the sound case passes with it.
  return disk;
}

void SealHeader(MemoryDisk& disk) {
  // The checksum is defined over the header with its own CRC field set to zero, so the field must
  // be cleared before the sum is taken.
  Put32(disk.bytes, 512 + 16, 0);
  Put32(disk.bytes, 512 + 16, static_cast<uint32_t>(crc32(0L, disk.bytes.data() + 512, 92)));
}

TEST(PartitionTables, HostileGptHeadersAreRefusedBeforeAnyLargeRead) {
  const struct {
    const char* what;
    // Offset 0 means that no field is changed; it marks the one case that must be accepted.
    size_t offset;
    uint64_t value;
    bool wide;
    // Changed headers are sealed again so that a refusal comes from the field and not from an
    // outdated checksum. The bad CRC case skips this on purpose.
    bool seal;
  } cases[] = {
      {"sound header", 0, 0, false, true},
      {"bad CRC", 512 + 40, 35, true, false},
      {"2^32-1 entries", 512 + 80, 0xFFFFFFFF, false, true},
      {"huge entries", 512 + 84, 0x80000000, false, true},
      {"first usable below 2", 512 + 40, 1, true, true},
      {"first usable near 2^64", 512 + 40, UINT64_MAX - 5, true, true},
      {"last usable past the disk", 512 + 48, uint64_t{1} << 40, true, true},
      {"alternate below last usable", 512 + 32, 100, true, true},
      {"alternate past the disk", 512 + 32, uint64_t{1} << 40, true, true},
      {"header size past the sector", 512 + 12, 600, false, true},
  };
  for (const auto& c : cases) {
    MemoryDisk disk = HandMadeGpt();
    if (c.offset) {
      if (c.wide) Put64(disk.bytes, c.offset, c.value);
      else Put32(disk.bytes, c.offset, static_cast<uint32_t>(c.value));
    }
    if (c.seal) SealHeader(disk);
    std::vector<SectorRun> runs;
    const PartitionTableStatus status = orvik::ReadPartitionTables(disk.Sectors(), 512, disk.Reader(), runs);
    if (c.offset == 0) {
      EXPECT_EQ(status, PartitionTableStatus::kOk) << c.what;
    } else {
      EXPECT_EQ(status, PartitionTableStatus::kBadGpt) << c.what;
      // Two sectors are enough for the MBR and the header. More would mean that the sizes in the
      // header were used before they were checked.
      EXPECT_LE(disk.sectors_read, 2u) << c.what;
    }
  }
  // A GPT area larger than the bound is refused even when it fits the disk.
  MemoryDisk big;
  big.bytes.assign(uint64_t{40000} * 512, 0);
  const uint64_t sectors = big.Sectors();
  MemoryDisk shape = HandMadeGpt();
  // Copies only sector 0 and the header; the fields that depend on the disk size are then
  // rewritten for 40000 sectors.
  memcpy(big.bytes.data(), shape.bytes.data(), 1024);
  Entry(big.bytes, 0, 0, 0xEE, 1, static_cast<uint32_t>(sectors - 1));
  Put64(big.bytes, 512 + 32, sectors - 1);
  // The area from sector 2 up to 20000 is 19998 sectors long. It fits the disk, so only the size
  // bound can refuse it.
  Put64(big.bytes, 512 + 40, 20000);
  Put64(big.bytes, 512 + 48, 20001);
  Put32(big.bytes, 512 + 16, 0);
  // The header was edited after the copy, so its CRC is computed again; otherwise the refusal
  // would prove nothing about the size.
  Put32(big.bytes, 512 + 16, static_cast<uint32_t>(crc32(0L, big.bytes.data() + 512, 92)));
  std::vector<SectorRun> runs;
  EXPECT_EQ(orvik::ReadPartitionTables(sectors, 512, big.Reader(), runs), PartitionTableStatus::kBadGpt);
}

TEST(PartitionTables, ExtendedChainsThatLoopOrRunAwayEnd) {
  {
    // The second record points back at the first.
    MemoryDisk disk;
    disk.bytes.assign(kSectors * 512, 0);
    Entry(disk.bytes, 0, 0, 0x05, 1000, 5000);
    Entry(disk.bytes, 1000, 0, 0x83, 1, 100);
    // Links count from the start of the extended partition, not from the record that holds them:
    // 1000 + 200 gives the record at 1200.
    Entry(disk.bytes, 1000, 1, 0x05, 200, 300);
    Entry(disk.bytes, 1200, 0, 0x83, 1, 100);
    Entry(disk.bytes, 1200, 1, 0x05, 0, 300);  // relative 0: the first record again
    std::vector<SectorRun> runs;
    EXPECT_EQ(orvik::ReadPartitionTables(disk.Sectors(), 512, disk.Reader(), runs), PartitionTableStatus::kChainLoop);
    // The record met a second time ends the walk and is not saved again.
    EXPECT_EQ(Starts(runs), (std::vector<uint64_t>{0, 1000, 1200}));
  }
  {
    // A chain of records, each pointing at the next, longer than any disk has.
    MemoryDisk disk;
    disk.bytes.assign(kSectors * 512, 0);
    Entry(disk.bytes, 0, 0, 0x0F, 100, 10000);
    // Places records at 100, 102, 104 and so on up to 898, each linking to the next: for i = 0 the
    // link is 100 + 2 = 102. No sector repeats, so only the limit on the chain's length can stop
    // the walk.
    for (uint32_t i = 0; i < 400; ++i) Entry(disk.bytes, 100 + i * 2, 1, 0x05, (i + 1) * 2, 2);
    std::vector<SectorRun> runs;
    EXPECT_EQ(orvik::ReadPartitionTables(disk.Sectors(), 512, disk.Reader(), runs),
              PartitionTableStatus::kChainTooLong);
    // The extra run is sector 0, which is not an extended record.
    EXPECT_LE(runs.size(), orvik::kMaxExtendedRecords + 1);
  }
  {
    // Records pointing past the disk, and an insane sector 0.
    MemoryDisk disk;
    disk.bytes.assign(kSectors * 512, 0);
    Entry(disk.bytes, 0, 0, 0x05, 1000, 100);
    // The target is 1000 + 0xFFFFFF00 = 4294968040. A sum kept in 32 bits would wrap to 744, which
    // lies on the disk, so the range check needs a wider type.
    Entry(disk.bytes, 1000, 1, 0x05, 0xFFFFFF00, 1);
    std::vector<SectorRun> runs;
    EXPECT_EQ(orvik::ReadPartitionTables(disk.Sectors(), 512, disk.Reader(), runs), PartitionTableStatus::kOutOfDisk);
    // An extended partition from 1000 with 16384 sectors ends past the disk. Sector 0 then fails
    // as a whole, and not even that sector is saved.
    Entry(disk.bytes, 0, 0, 0x05, 1000, kSectors);
    runs.clear();
    EXPECT_EQ(orvik::ReadPartitionTables(disk.Sectors(), 512, disk.Reader(), runs), PartitionTableStatus::kNotSane);
    EXPECT_TRUE(runs.empty());
  }
}

TEST(PartitionTables, MbrFitsDiskAtTheLastSector) {
  std::vector<unsigned char> b(512, 0);
  // Start 16383 with one sector ends exactly at 16384, the size of the disk, and is allowed; a
  // count of 2 ends one sector too far.
  Entry(b, 0, 0, 0x83, kSectors - 1, 1);
  EXPECT_TRUE(orvik::MbrFitsDisk(b.data(), kSectors));
  Entry(b, 0, 0, 0x83, kSectors - 1, 2);
  EXPECT_FALSE(orvik::MbrFitsDisk(b.data(), kSectors));
  b[510] = 0;
  EXPECT_FALSE(orvik::MbrFitsDisk(b.data(), kSectors));
}

}  // namespace
