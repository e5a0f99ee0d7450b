// FAT structures: boot-sector view fields against minfo, the validator's single-field corruptions, long-name runs, DOS
// times, boot kinds, region boundaries and safe names.
#include "fs/fat/fat_structures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "engine/engine_errors.h"
#include "engine/entry_names.h"
#include "engine/number_array.h"
#include "fs/fat/fat_boot_sector.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using namespace resizer;
using orvik_test::ReadBytes;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

// Turns what minfo prints into a map from field name to its value as text. A line "heads: 64"
// gives "heads" and "64", and lines with neither separator are dropped.
std::map<std::string, std::string> Minfo(const std::string& image) {
  std::map<std::string, std::string> out;
  std::istringstream in(RunToolOk({"minfo", "-i", image, "::"}));
  std::string line;
  while (std::getline(in, line)) {
    // The colon form is tried first, so an equals sign inside a value does not split the line.
    // "name=value" is the fallback.
    size_t at = line.find(": ");
    if (at == std::string::npos) at = line.find('=');
    if (at == std::string::npos) continue;
    // The value starts one character after "=" but two after ": ", whose space must not end up in
    // it.
    const size_t value = line[at] == '=' ? at + 1 : at + 2;
    out[line.substr(0, at)] = line.substr(value);
  }
  return out;
}

// strtoul stops at the first character that is not a digit, so text after a number is ignored. A
// field minfo did not print is an empty string in the map and gives 0, so it fails against any
// nonzero field.
unsigned long Num(const std::string& s, int base = 10) { return std::strtoul(s.c_str(), nullptr, base); }

TEST(FatStructures, BootSectorViewFieldsEqualMinfo) {
  ScratchDir dir;
  for (int bits : {16, 32}) {
    const std::string image = dir.Join("v" + std::to_string(bits) + ".img");
    // 20,000 KiB is about 40,000 sectors and fits the 16-bit total. 80,000 KiB is about 160,000
    // and needs the 32-bit one, so the two volumes use different size fields.
    fat_test::MakeVolume(image, bits == 32 ? 80000 : 20000, {"-F", std::to_string(bits), "-s", "2", "-n", "LABEL1"},
                         "");
    const std::vector<uint8_t> sector = ReadBytes(image, 0, 512);
    const fat::BootSectorView bs(sector.data());
    std::map<std::string, std::string> m = Minfo(image);
    EXPECT_EQ(bs.bytes_per_sector(), Num(m["sector size"]));
    EXPECT_EQ(bs.sectors_per_cluster(), Num(m["cluster size"]));
    EXPECT_EQ(bs.reserved_sectors(), Num(m["reserved (boot) sectors"]));
    EXPECT_EQ(static_cast<unsigned long>(bs.fat_count()), Num(m["fats"]));
    EXPECT_EQ(bs.root_entries(), Num(m["max available root directory slots"]));
    EXPECT_EQ(bs.total_sectors16(), Num(m["small size"]));
    EXPECT_EQ(bs.media(), Num(m["media descriptor byte"], 16));
    EXPECT_EQ(bs.sectors_per_fat16(), Num(m["sectors per fat"]));
    EXPECT_EQ(bs.sectors_per_track(), Num(m["sectors per track"]));
    EXPECT_EQ(bs.heads(), Num(m["heads"]));
    EXPECT_EQ(bs.hidden_sectors(), Num(m["hidden sectors"]));
    // The longer FAT32 parameter block pushes serial and label to other offsets, hence a pair of
    // accessors for each.
    const uint32_t serial = bits == 32 ? bs.fat32_serial() : bs.fat16_serial();
    EXPECT_EQ(serial, Num(m["serial number"], 16));
    const uint8_t* label = bits == 32 ? bs.fat32_label() : bs.fat16_label();
    // The label field is 11 bytes padded with spaces and has no terminator, so the string is built
    // with an explicit length: six letters and five spaces.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(label), 11), "LABEL1     ");
    if (bits == 32) {
      EXPECT_EQ(bs.total_sectors32(), Num(m["big size"]));
      EXPECT_EQ(bs.sectors_per_fat32(), Num(m["Big fatlen"]));
      EXPECT_EQ(bs.extended_flags(), Num(m["Extended flags"], 16));
      EXPECT_EQ(bs.fs_version(), Num(m["FS version"], 16));
      EXPECT_EQ(bs.root_cluster(), Num(m["rootCluster"]));
      EXPECT_EQ(bs.fsinfo_sector(), Num(m["infoSector location"]));
      EXPECT_EQ(bs.backup_boot_sector(), Num(m["backup boot sector"]));
    }
    // The processor reads the label (through the root's label entry) and serial.
    fat_test::OpenVolume v = fat_test::Open(image, 512, bits == 32);
    v.processor->ReadSuperblock();
    v.processor->ReadControlStructures(0, nullptr);
    PartitionInformation info;
    v.processor->GetPartitionInformation(info);
    // Here the padding is gone: the processor hands out the label as terminated UTF-16, unlike the
    // raw field compared above.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.label)), u"LABEL1");
    EXPECT_EQ(Common::Le32(info.volume_id), serial);
    EXPECT_EQ(v.processor->boot().kind(), BootCodeKind::None);
  }
}

// A FAT16 boot sector of 20,000 sectors: 4 sectors per cluster, 1 reserved,
// 2 FATs of 20 sectors, 512 root entries.
std::vector<uint8_t> Fat16Sector() {
  // The root directory takes 512 * 32 / 512 = 32 sectors, so data starts at 1 + 2 * 20 + 32 = 73
  // and (20000 - 73) / 4 gives 4981 clusters. That is above the FAT12 limit of 4084, and their
  // 4983 entries of two bytes fit in 20 sectors.
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  Common::PutLe16(&s[11], 512);
  s[13] = 4;
  Common::PutLe16(&s[14], 1);
  s[16] = 2;
  Common::PutLe16(&s[17], 512);
  Common::PutLe16(&s[19], 20000);
  Common::PutLe16(&s[22], 20);
  // Stored low byte first, so byte 510 is 0x55 and byte 511 is 0xAA.
  Common::PutLe16(&s[510], 0xAA55);
  return s;
}

// A FAT32 boot sector of 100,000 sectors: 1 sector per cluster, 32 reserved, 2 FATs of 800
// sectors, root at cluster 2. Data starts at 32 + 2 * 800 = 1632, which leaves 98,368 clusters,
// and each FAT has room for 800 * 128 = 102,400 entries. The 16-bit sizes and the root entry count
// stay 0, as FAT32 requires.
std::vector<uint8_t> Fat32Sector() {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  Common::PutLe16(&s[11], 512);
  s[13] = 1;
  Common::PutLe16(&s[14], 32);
  s[16] = 2;
  Common::PutLe32(&s[32], 100000);
  Common::PutLe32(&s[36], 800);
  Common::PutLe32(&s[44], 2);
  Common::PutLe16(&s[510], 0xAA55);
  return s;
}

// Gives the code of the error the validator throws, or 0 when it accepts the sector. The default
// partition is exactly as long as the volume of Fat32Sector, so that volume fits with no sector to
// spare.
int Validate(const std::vector<uint8_t>& s, bool fat32, uint32_t sector_size = 512, uint64_t partition = 100000) {
  try {
    (void)fat::ValidateBootSector(s.data(), sector_size, partition, fat32);
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

TEST(FatStructures, SingleFieldCorruptionsGiveTheirErrors) {
  const int invalid = kInvalidFileSystemCode;
  struct Case {
    const char* name;
    bool fat32;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*patch)(std::vector<uint8_t>&);
    int code;
  };
  // Several values sit at an edge. 128 is the largest power of two a byte can hold, while 3 and
  // 255 are not powers of two. 17 root entries take 544 bytes, which is not a whole number of
  // sectors. Cluster numbers start at 2, so root cluster 1 is out of range. In 0x82 the low bits
  // name FAT copy 2, but two copies are numbered 0 and 1.
  const Case cases[] = {
      {"sound FAT16", false, [](std::vector<uint8_t>&) {}, 0},
      {"sound FAT32", true, [](std::vector<uint8_t>&) {}, 0},
      {"jump E9", false, [](std::vector<uint8_t>& s) { s[0] = 0xE9; }, 0},
      {"jump 00", false, [](std::vector<uint8_t>& s) { s[0] = 0; }, invalid},
      {"no signature", false, [](std::vector<uint8_t>& s) { s[510] = 0; }, invalid},
      {"bytes per sector 0 read as 512", false, [](std::vector<uint8_t>& s) { Common::PutLe16(&s[11], 0); }, 0},
      {"bytes per sector 1024", false, [](std::vector<uint8_t>& s) { Common::PutLe16(&s[11], 1024); }, invalid},
      {"sectors per cluster 0", false, [](std::vector<uint8_t>& s) { s[13] = 0; }, invalid},
      {"sectors per cluster 3", false, [](std::vector<uint8_t>& s) { s[13] = 3; }, invalid},
      {"sectors per cluster 255", false, [](std::vector<uint8_t>& s) { s[13] = 255; }, invalid},
      {"sectors per cluster 128", false, [](std::vector<uint8_t>& s) { s[13] = 128; }, 0},
      {"reserved 0", false, [](std::vector<uint8_t>& s) { Common::PutLe16(&s[14], 0); }, invalid},
      {"FATs 0", false, [](std::vector<uint8_t>& s) { s[16] = 0; }, invalid},
      {"FATs 128", false, [](std::vector<uint8_t>& s) { s[16] = 128; }, invalid},
      {"root entries 0", false, [](std::vector<uint8_t>& s) { Common::PutLe16(&s[17], 0); }, invalid},
      {"root entries 17", false, [](std::vector<uint8_t>& s) { Common::PutLe16(&s[17], 17); }, invalid},
      {"sectors per FAT 0", false, [](std::vector<uint8_t>& s) { Common::PutLe16(&s[22], 0); }, invalid},
      {"FATs larger than the volume", false, [](std::vector<uint8_t>& s) { Common::PutLe16(&s[22], 0xFFFF); }, invalid},
      {"FAT too short for FAT16", false, [](std::vector<uint8_t>& s) { Common::PutLe16(&s[22], 2); }, invalid},
      {"too many clusters", false,
       [](std::vector<uint8_t>& s) {
         // The 32-bit total counts when the 16-bit one is 0, so the latter is cleared first. Data
         // starts at 1 + 2 * 256 + 32 = 545, which leaves 98,455 one-sector clusters, more than
         // 16-bit entries can number.
         Common::PutLe16(&s[19], 0);
         Common::PutLe32(&s[32], 99000);
         s[13] = 1;
         Common::PutLe16(&s[22], 256);
       },
       invalid},
      {"volume beyond the partition", false,
       [](std::vector<uint8_t>& s) {
         // The FATs grow along with the volume so that nothing but its length is at fault: 200
         // sectors hold 51,200 entries, enough for (200000 - 433) / 4 = 49,891 clusters. The
         // partition has 100,000 sectors, and this case has its own code.
         Common::PutLe16(&s[19], 0);
         Common::PutLe32(&s[32], 200000);
         Common::PutLe16(&s[22], 200);
       },
       0x70006},
      {"FAT32 with 16-bit FAT size", true, [](std::vector<uint8_t>& s) { Common::PutLe16(&s[22], 1); }, invalid},
      {"FAT32 root cluster 1", true, [](std::vector<uint8_t>& s) { Common::PutLe32(&s[44], 1); }, invalid},
      {"FAT32 root cluster past the end", true, [](std::vector<uint8_t>& s) { Common::PutLe32(&s[44], 0x0FFFFFF0); },
       invalid},
      {"FAT32 copy in use 2 of 2", true, [](std::vector<uint8_t>& s) { Common::PutLe16(&s[40], 0x82); }, invalid},
      {"FAT32 version 1", true, [](std::vector<uint8_t>& s) { Common::PutLe16(&s[42], 1); }, 0x7000A},
      {"FAT32 FAT larger than the volume", true, [](std::vector<uint8_t>& s) { Common::PutLe32(&s[36], 60000); },
       invalid},
  };
  for (const Case& c : cases) {
    // Each case patches a fresh sector, so no corruption carries over into the next one.
    std::vector<uint8_t> s = c.fat32 ? Fat32Sector() : Fat16Sector();
    c.patch(s);
    EXPECT_EQ(Validate(s, c.fat32), c.code) << c.name;
  }
  // A sector size the format does not know is refused before any field.
  EXPECT_EQ(Validate(Fat16Sector(), false, 8192), invalid);
  // Bytes per sector 0 on a 4096-byte-sector partition is refused.
  std::vector<uint8_t> zero = Fat16Sector();
  // The table above accepts the same 0 because it is read as 512. That value cannot match a sector
  // size of 4096.
  Common::PutLe16(&zero[11], 0);
  EXPECT_EQ(Validate(zero, false, 4096), invalid);
}

// The cluster counts at both ends of the fixed-root kinds. Neither mkfs.fat
// nor the library's layout makes 65,525 clusters, so the sectors are crafted:
// 1 sector per cluster, 1 reserved, 2 FATs of 256 sectors (room for 65,534
// 16-bit entries), 512 root entries; data from sector 545.
TEST(FatStructures, ClusterCountBoundsOfTheFixedRootKinds) {
  struct Case {
    uint32_t clusters;
    int code;      // 0: accepted
    uint32_t bits;  // the FAT width of an accepted volume
  };
  // 4084 is the last count taken as FAT12 and 4085 the first taken as FAT16. 65,525 is the highest
  // count accepted, and one more is refused.
  const Case cases[] = {{4084, 0, 12}, {4085, 0, 16}, {65524, 0, 16}, {65525, 0, 16},
                        {65526, kInvalidFileSystemCode, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clusters);
    std::vector<uint8_t> s = Fat16Sector();
    s[13] = 1;
    Common::PutLe16(&s[22], 256);
    Common::PutLe16(&s[19], 0);
    // With one sector per cluster, each sector past 545 (1 + 2 * 256 + 32) is one cluster, so the
    // total sets the count exactly.
    Common::PutLe32(&s[32], 545 + c.clusters);
    EXPECT_EQ(Validate(s, false), c.code);
    // A refused sector has no geometry, and the direct call below would throw out of the test.
    if (c.code != 0) continue;
    const fat::FatGeometry g = fat::ValidateBootSector(s.data(), 512, 100000, false);
    EXPECT_EQ(g.data_start, 545u);
    EXPECT_EQ(g.clusters, c.clusters);
    EXPECT_EQ(g.fat12 ? 12u : 16u, c.bits);
    // No flag is set because the FAT is long enough even at the top: 65,525 clusters need 65,527
    // entries and 256 sectors hold 65,536.
    EXPECT_EQ(g.flags, 0u);
  }
}

// A FAT too short for the volume's clusters is not refused here: the count drops to what the FAT
// can describe, and flag 0x40 records it.
TEST(FatStructures, ShortFatLowersTheClusterCount) {
  std::vector<uint8_t> s = Fat16Sector();
  // 4,993 clusters need 40 sectors of FAT16 (20 per copy): give 19.
  Common::PutLe16(&s[22], 19);
  const fat::FatGeometry g = fat::ValidateBootSector(s.data(), 512, 100000, false);
  EXPECT_EQ(g.flags & 0x40, 0x40u);
  // A sector holds 256 two-byte entries and the first two entries stand for no cluster, so 19
  // sectors describe 4862 clusters.
  EXPECT_EQ(g.clusters, 19u * 256 - 2);
  // The volume's length shrinks with the count: data starts at 1 + 38 + 32 = 71, so it ends at 71
  // + 4862 * 4 = 19,519 instead of 20,000.
  EXPECT_EQ(g.volume_sectors, g.data_start + uint64_t{g.clusters} * 4);
  const fat::FatGeometry sound = fat::ValidateBootSector(Fat16Sector().data(), 512, 100000, false);
  EXPECT_EQ(sound.flags, 0u);
  EXPECT_FALSE(sound.fat12);
}

// With 100 clusters the valid numbers are 2 to 101, returned as indexes 0 to 99. 102 is the first
// number past the end, and 0x0FFFFFF0 is out of range too, though it lies close to the bad-cluster
// and end marks.
TEST(FatStructures, ClassesOfFatValues) {
  EXPECT_EQ(fat::ClassifyFatValue(0x0FFFFFF7, 100), fat::kBadCluster);
  EXPECT_EQ(fat::ClassifyFatValue(0x0FFFFFF8, 100), fat::kEndOfChain);
  EXPECT_EQ(fat::ClassifyFatValue(0x0FFFFFFF, 100), fat::kEndOfChain);
  EXPECT_EQ(fat::ClassifyFatValue(1, 100), fat::kInvalidCluster);
  EXPECT_EQ(fat::ClassifyFatValue(102, 100), fat::kInvalidCluster);
  EXPECT_EQ(fat::ClassifyFatValue(0x0FFFFFF0, 100), fat::kInvalidCluster);
  EXPECT_EQ(fat::ClassifyFatValue(101, 100), 99);
  EXPECT_EQ(fat::ClassifyFatValue(2, 100), 0);
}

// The codec's unchecked reads and writes of an entry inside a window give
// what its checked ones give, for every width and both 12-bit halves.
TEST(FatStructures, EntryCodecInsideEqualsChecked) {
  for (uint32_t bits : {12u, 16u, 32u}) {
    const resizer::fat::FatEntryCodec codec(bits);
    std::vector<uint8_t> window(96);
    // 37 is odd, so the 96 bytes all differ, and a read at a wrong offset shows up as a wrong
    // value.
    for (size_t i = 0; i < window.size(); ++i) window[i] = static_cast<uint8_t>(i * 37 + 11);
    // The last four bytes are held back so that the unchecked accesses have room for a full 32-bit
    // entry and stay inside the window.
    const uint64_t entries = codec.EntryAt(window.size() - 4);
    std::vector<uint8_t> put_checked(window.size()), put_inside(window.size());
    for (uint64_t n = 0; n < entries; ++n) {
      // The unchecked calls take a pointer to the entry's first byte. They still need n, because
      // an odd or even number decides which half of a shared byte a 12-bit entry owns.
      const uint8_t* at = window.data() + codec.ByteOf(n);
      EXPECT_EQ(codec.GetInside(at, n), codec.Get(window.data(), 0, window.size(), n)) << bits << " " << n;
      // The value soon has more bits than a 12-bit or 16-bit entry holds, so both ways of writing
      // must also treat the excess alike.
      const uint32_t v = static_cast<uint32_t>(n * 0x01234567u + 5);
      codec.Put(put_checked.data(), 0, put_checked.size(), n, v);
      codec.PutInside(put_inside.data() + codec.ByteOf(n), n, v);
    }
    // The whole buffers are compared after all the writes, so damage to a neighbouring entry is
    // caught as well.
    EXPECT_EQ(put_inside, put_checked) << bits;
  }
}

TEST(FatStructures, LongNameRuns) {
  const uint8_t name[11] = {'L', 'O', 'N', 'G', '~', '1', ' ', ' ', 'T', 'X', 'T'};
  // Builds four 32-byte entries: two long-name entries (attribute 0x0F, checksum at byte 13), the
  // short entry they belong to, and a zeroed one. The first long-name entry carries the sequence
  // number, 0x42 being number 2 with the 0x40 mark of the entry that starts a run.
  auto run = [&](uint8_t first_sequence, uint8_t checksum) {
    std::vector<uint8_t> d(4 * 32, 0);
    d[0] = first_sequence, d[11] = 0x0F, d[13] = checksum;
    d[32] = 1, d[32 + 11] = 0x0F, d[32 + 13] = checksum;
    std::memcpy(&d[64], name, 11);
    d[64 + 11] = 0x20;
    return d;
  };
  const uint8_t sum = fat::ShortNameChecksum(name);
  // The result is the number of long-name entries before the short one, and 0 means they form no
  // valid run.
  EXPECT_EQ(fat::CheckLongNameEntries(run(0x42, sum).data(), 4), 2u);
  EXPECT_EQ(fat::CheckLongNameEntries(run(0x02, sum).data(), 4), 0u);       // no 0x40
  EXPECT_EQ(fat::CheckLongNameEntries(run(0x42, sum + 1).data(), 4), 0u);   // checksum
  EXPECT_EQ(fat::CheckLongNameEntries(run(0x42, sum).data(), 2), 0u);       // run reaches the end
  EXPECT_EQ(fat::CheckLongNameEntries(run(0x40 | 21, sum).data(), 4), 0u);  // beyond 20
  std::vector<uint8_t> deleted = run(0x42, sum);
  // 0xE5 in the first byte marks the short entry as deleted, which leaves the run without an
  // owner.
  deleted[64] = 0xE5;
  EXPECT_EQ(fat::CheckLongNameEntries(deleted.data(), 4), 0u);
}

// The one directory-entry reader: each live entry once, with its long-name
// run; deleted entries skipped; an orphan long-name entry alone; the end
// marker or the buffer's end stops it, and `from` skips the first entries.
TEST(FatStructures, DirectoryEntriesHandsOutEachLiveEntryOnce) {
  const uint8_t name[11] = {'L', 'O', 'N', 'G', '~', '1', ' ', ' ', 'T', 'X', 'T'};
  const uint8_t sum = fat::ShortNameChecksum(name);
  // Kinds of 32-byte entries: 'S' short, 'D' deleted, 'L' a two-entry run
  // (0x42, 0x01) before the short entry it names, 'O' an orphan long-name
  // entry, 'E' the end marker.
  auto build = [&](const std::string& kinds) {
    std::vector<uint8_t> d;
    for (char k : kinds) {
      const size_t at = d.size();
      if (k == 'L') {
        // One 'L' adds three entries, which shifts the indexes after it: in "SLS" the run is at 1
        // and 2, its short entry at 3, and the last file at 4.
        d.resize(at + 96, 0);
        d[at] = 0x42, d[at + 11] = 0x0F, d[at + 13] = sum;
        d[at + 32] = 0x01, d[at + 32 + 11] = 0x0F, d[at + 32 + 13] = sum;
        std::memcpy(&d[at + 64], name, 11);
        d[at + 64 + 11] = 0x20;
        continue;
      }
      // 'E' needs nothing more than the zeroed entry, since a first byte of 0 is the end marker.
      d.resize(at + 32, 0);
      if (k == 'S') std::memcpy(&d[at], "FILE    BIN", 11), d[at + 11] = 0x20;
      if (k == 'D') d[at] = 0xE5, d[at + 11] = 0x20;
      // The checksum is off by one on purpose, so this entry cannot belong to a short entry that
      // follows.
      if (k == 'O') d[at] = 0x41, d[at + 11] = 0x0F, d[at + 13] = static_cast<uint8_t>(sum + 1);
    }
    return d;
  };
  struct Case {
    const char* kinds;
    uint32_t from;
    const char* expected;  // first:long_entries[o] per entry
    uint32_t end;
  };
  // The last column is the index where reading stopped: the marker's own index, as 1 in "SESS", or
  // the number of entries when there is no marker, as 3 in "DDD".
  const Case cases[] = {
      {"SS", 0, "0:0 1:0", 2},
      {"SDS", 0, "0:0 2:0", 3},
      {"SLS", 0, "0:0 1:2 4:0", 5},
      {"OS", 0, "0:0o 1:0", 2},
      {"SESS", 0, "0:0", 1},
      {"ESS", 0, "", 0},
      {"SSLS", 2, "2:2 5:0", 6},
      {"DDD", 0, "", 3},
      {"", 0, "", 0},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> d = build(c.kinds);
    fat::DirectoryEntries reader(d.data(), static_cast<uint32_t>(d.size() / 32), c.from);
    std::string got;
    for (fat::DirectoryEntry r; reader.Next(r);) {
      if (!got.empty()) got += ' ';
      got += std::to_string(r.first) + ":" + std::to_string(r.long_entries) + (r.orphan ? "o" : "");
      // index() is the entry that carries the file itself, just after its long-name entries. For
      // an orphan the count is 0, so it is the orphan.
      EXPECT_EQ(r.index(), r.first + r.long_entries) << c.kinds;
    }
    EXPECT_EQ(got, c.expected) << c.kinds;
    EXPECT_EQ(reader.end(), c.end) << c.kinds;
  }
}

TEST(FatStructures, DosTimesAreLocal) {
  // The conversion uses the process's time zone, and tzset makes the C library take up the changed
  // variable.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  EXPECT_EQ(fat::DosTimeToMilliseconds(0, 0, 0), 0);
  // 2021-07-04 13:14:16 JST = 04:14:16 UTC, plus 150 centiseconds.
  const uint16_t date = static_cast<uint16_t>((41 << 9) | (7 << 5) | 4);
  // DOS time counts seconds in steps of two, so 8 means 16 seconds. In the date above, 41 is the
  // number of years since 1980.
  const uint16_t time = static_cast<uint16_t>((13 << 11) | (14 << 5) | 8);
  EXPECT_EQ(fat::DosTimeToMilliseconds(date, time, 150), int64_t{1625372056} * 1000 + 1500);
  // Another zone for the same fields; summer and winter offsets.
  setenv("TZ", "UTC", 1);
  tzset();
  // Tokyo is nine hours ahead, so the same fields read as UTC give a moment 32,400 seconds later
  // than before.
  EXPECT_EQ(fat::DosTimeToMilliseconds(date, time, 0), int64_t{1625404456} * 1000);
  setenv("TZ", "America/New_York", 1);
  tzset();
  // In July New York is on summer time, four hours behind UTC. The January date below needs five.
  EXPECT_EQ(fat::DosTimeToMilliseconds(date, time, 0), int64_t{1625404456 + 4 * 3600} * 1000);
  // 2021-01-04 13:14:16 EST = 18:14:16 UTC.
  const uint16_t winter = static_cast<uint16_t>((41 << 9) | (1 << 5) | 4);
  // Subtracting midnight of the same day cancels the zone offset, so this checks the time fields
  // alone.
  EXPECT_EQ(fat::DosTimeToMilliseconds(winter, time, 0) - fat::DosTimeToMilliseconds(winter, 0, 0),
            int64_t{13 * 3600 + 14 * 60 + 16} * 1000);
  EXPECT_EQ(fat::DosTimeToMilliseconds(winter, time, 0), int64_t{1609784056} * 1000);
  // The zone is shared by the whole process, so it is cleared before other tests run.
  unsetenv("TZ");
  tzset();
}

TEST(FatStructures, BootLoaderNamesGiveTheirKinds) {
  struct Case {
    const char* name;
    uint32_t kind;
  };
  // The names are padded to the 11 bytes of a directory entry's name field. Kind 1 is two such
  // names in a row, 22 bytes.
  const Case cases[] = {
      {"IO      SYSMSDOS   SYS", 1}, {"CMLDR      ", 2}, {"NTLDR      ", 3}, {"BOOTMGR    ", 4}, {"PTSDOS  SYS", 5}};
  for (bool fat32 : {false, true}) {
    for (const Case& c : cases) {
      // Test-authored sectors: the name at the last place of the code area it fits.
      for (uint32_t at : {fat32 ? 90u : 62u, 300u, 510u - static_cast<uint32_t>(std::strlen(c.name))}) {
        // The code area runs from byte 62 (FAT16) or 90 (FAT32) up to the signature at 510. An
        // 11-byte name therefore fits last at 499 and the 22-byte one at 488.
        std::vector<uint8_t> s = fat32 ? Fat32Sector() : Fat16Sector();
        std::memcpy(&s[at], c.name, std::strlen(c.name));
        FAT16Processor p16;
        FAT32Processor p32;
        const BootCodeKind kind = fat32 ? p32.variant().DetectBootCode(s.data()) : p16.variant().DetectBootCode(s.data());
        EXPECT_EQ(static_cast<uint32_t>(kind), c.kind) << c.name << " at " << at;
      }
    }
  }
  // Before the code area a name does not count; NTLDR before BOOTMGR wins;
  // CMLDR and NTLDR together are kind 2.
  std::vector<uint8_t> s = Fat16Sector();
  std::memcpy(&s[40], "NTLDR      ", 11);
  EXPECT_EQ(static_cast<uint32_t>(FAT16Processor().variant().DetectBootCode(s.data())), 0u);
  // The same sector collects names from here on. BOOTMGR lies at a lower offset than NTLDR and
  // still loses, so rank decides and not position.
  std::memcpy(&s[100], "BOOTMGR    ", 11);
  std::memcpy(&s[200], "NTLDR      ", 11);
  EXPECT_EQ(static_cast<uint32_t>(FAT16Processor().variant().DetectBootCode(s.data())), 3u);
  std::memcpy(&s[300], "CMLDR      ", 11);
  EXPECT_EQ(static_cast<uint32_t>(FAT16Processor().variant().DetectBootCode(s.data())), 2u);
}

// An empty region has no start: a boundary equal to the one before removes
// that one too (the data area start is then simply not added).
TEST(FatStructures, RegionBoundariesOfBothKinds) {
  ScratchDir dir;
  struct Case {
    int bits;
    std::vector<std::string> options;
    uint16_t extended_flags;  // FAT32 offset 40, written into the image
    int expected;             // which list below
  };
  // 0x0081 sets bit 7, which turns FAT mirroring off, and names copy 1 as the one in use. It is
  // the same volume layout as the first case, yet the expected list gains a boundary.
  const Case cases[] = {{32, {"-F", "32", "-R", "32", "-f", "2"}, 0x0000, 0},
                        {32, {"-F", "32", "-R", "32", "-f", "2"}, 0x0081, 1},
                        {16, {"-F", "16", "-R", "4", "-f", "2"}, 0, 2},
                        {16, {"-F", "16", "-R", "4", "-f", "1"}, 0, 3}};
  for (const Case& c : cases) {
    const std::string image = dir.Join("r.img");
    fat_test::MakeVolume(image, c.bits == 32 ? 80000 : 20000, c.options, "");
    if (c.bits == 32) {
      std::vector<uint8_t> flags(2);
      Common::PutLe16(flags.data(), c.extended_flags);
      // The flags are patched into the image before it is opened, because the processor takes them
      // from the boot sector.
      orvik_test::WriteBytes(image, 40, flags);
    }
    fat_test::OpenVolume v = fat_test::Open(image, 512, c.bits == 32);
    v.processor->ReadSuperblock();
    NumberArray numbers;
    v.processor->GetRegionBoundaries(numbers);
    // mkfs.fat picks the FAT size, so the expected boundaries are worked out from the geometry
    // that ReadSuperblock filled in.
    const fat::FatGeometry& g = v.processor->geometry();
    const uint32_t r = g.reserved_sectors, spf = g.sectors_per_fat, data = static_cast<uint32_t>(g.data_start);
    // On FAT32 the data follows the FATs directly, so no separate data boundary appears. On FAT16
    // the fixed root directory lies between them. With one FAT, the second copy's region is empty:
    // its start and end are both r + spf, both drop out, and 0 and the data start remain.
    const std::vector<std::vector<uint32_t>> lists = {
        {0, r + spf, r + 2 * spf}, {0, r, r + spf, r + 2 * spf}, {0, r + spf, r + 2 * spf, data}, {0, data}};
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < numbers.Count(); ++i) got.push_back(numbers.Get(i));
    EXPECT_EQ(got, lists[c.expected]) << c.expected;
  }
}

TEST(EntryNames, UnsafeNamesAreNamed) {
  // The arrays have no terminator, and the length passed to the check sets where a name ends. That
  // is how a zero inside a name can be found.
  const uint16_t slash[] = {'a', '/', 'b'}, nul[] = {'a', 0, 'b'}, dot[] = {'.'}, dotdot[] = {'.', '.'},
                 dots[] = {'.', '.', '.'}, hidden[] = {'.', 'x'};
  EXPECT_EQ(CheckEntryName(slash, 3), EntryNameProblem::kSlash);
  EXPECT_EQ(CheckEntryName(nul, 3), EntryNameProblem::kNul);
  EXPECT_EQ(CheckEntryName(dot, 1), EntryNameProblem::kDotName);
  EXPECT_EQ(CheckEntryName(dotdot, 2), EntryNameProblem::kDotName);
  // Length 0 makes the name empty, whatever the array holds.
  EXPECT_EQ(CheckEntryName(dot, 0), EntryNameProblem::kEmpty);
  // Just the exact names "." and ".." are special: three dots, or a dot before other characters,
  // make an ordinary name.
  EXPECT_TRUE(IsSafeEntryName(dots, 3));
  EXPECT_TRUE(IsSafeEntryName(hidden, 2));
  EXPECT_FALSE(IsSafeEntryName("..", 2));
  EXPECT_TRUE(IsSafeEntryName("a.b", 3));
}

}  // namespace
