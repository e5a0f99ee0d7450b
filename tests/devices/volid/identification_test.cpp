// Decoding of identify data, capacity answers, device names, partition tables and statistics lines.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "devices/volid/identification_parse.h"
#include "devices/volid/identity.h"

namespace {

// Stores the low byte first whatever the host's byte order: word 106 with the value 0x6003 puts
// 0x03 into byte 212 and 0x60 into byte 213. For the 512-byte buffers used here n must stay below
// 256.
void PutWord(std::vector<unsigned char>& id, size_t n, uint16_t w) {
  id[2 * n] = static_cast<unsigned char>(w);
  id[2 * n + 1] = static_cast<unsigned char>(w >> 8);
}

// An ATA string field as the drive stores it: two characters per word, swapped.
void PutAtaString(std::vector<unsigned char>& id, size_t begin, size_t end, const std::string& text) {
  // begin and end are byte offsets, twice the word numbers. The length of the field has to be
  // even, because the loop reads padded[i + 1]. Shorter text is filled up with blanks and longer
  // text is cut.
  std::string padded = text;
  padded.resize(end - begin, ' ');
  for (size_t i = 0; i < padded.size(); i += 2) {
    id[begin + i] = static_cast<unsigned char>(padded[i + 1]);
    id[begin + i + 1] = static_cast<unsigned char>(padded[i]);
  }
}

TEST(Identification, ModelFromInquiryData) {
  // Standard INQUIRY data as scsi_debug answers it: vendor at 8, product at
  // 16, revision at 32.
  unsigned char data[96] = {0x00, 0x00, 0x07, 0x02, 0x5b, 0x00, 0x00, 0x02};
  // The 28 bytes are 8 of vendor, 16 of product and 4 of revision. The result joins vendor and
  // product with the padding between them cut to one blank, and leaves the revision out.
  memcpy(data + 8, "Linux   scsi_debug      0191", 28);
  EXPECT_EQ(orvik::ModelFromInquiry(data), "Linux scsi_debug");
  memcpy(data + 8, "ATA     QEMU HARDDISK   2.5+", 28);
  EXPECT_EQ(orvik::ModelFromInquiry(data), "ATA QEMU HARDDISK");
}

TEST(Identification, CollapseBlanks) {
  // Blanks at both ends go, an inner run becomes one blank, and control characters count as
  // blanks: a, tab, b, 1, 2, c gives "a b c". That literal is split in two because a c right after
  // \x02 would be read as one more hex digit.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"  WDC  WD20EARS-00MVWB0   ", "WDC WD20EARS-00MVWB0"},
               {"", ""},
               {"   ", ""},
               {"a\tb\x01\x02" "c", "a b c"},
               {"x ", "x"}};
  for (const Case& c : cases) {
    EXPECT_EQ(orvik::CollapseBlanks(reinterpret_cast<const unsigned char*>(c.in), strlen(c.in)), c.out) << c.in;
  }
}

TEST(Identification, IdentifyTextFieldsAreCleaned) {
  std::vector<unsigned char> id(512, 0);
  PutAtaString(id, 54, 94, "  WDC WD20EARS-00MVWB0  ");
  PutAtaString(id, 46, 54, "51.0AB51");
  PutAtaString(id, 20, 40, "     WD-WCAZA1234567");
  // Works in place: the swapped pairs are put in order, outer blanks are dropped and the text
  // moves to the start of its field.
  orvik::CleanIdentifyData(id.data());
  EXPECT_STREQ(reinterpret_cast<char*>(&id[54]), "WDC WD20EARS-00MVWB0");
  // These 8 characters fill their field completely and leave no room for a terminating 0, so they
  // are compared by length. The model and the serial number shrink and can be compared as C
  // strings.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[46]), 8), "51.0AB51");
  EXPECT_STREQ(reinterpret_cast<char*>(&id[20]), "WD-WCAZA1234567");
  // The model comes down to 20 characters, so bytes 74 to 93 have to be zeroed rather than keep
  // left-over text.
  for (size_t i = 54 + strlen("WDC WD20EARS-00MVWB0"); i < 94; ++i) ASSERT_EQ(id[i], 0) << i;
}

TEST(Identification, AdvancedFormatModels) {
  // Neighbouring rows mark the limits of the match: the leading WDC may be missing, WD1EARS and
  // WDEARS have too few digits, and the maker's name may be in capitals. A blank after the ST2000
  // name spoils the match, so a model has to be cleaned before it is tested.
  struct Case {
    const char* model;
    bool af;
  } cases[] = {
      {"WDC WD20EARS-00MVWB0", true}, {"WDC WD10EALX-009BA0", true}, {"WDC WD20EADS-00R6B0", false},
      {"WD20EARS-00MVWB0", true}, {"WD1EARS-00", false},    {"WDEARS-00", false},          {"Hitachi HDS5C3020ALA632E", false},
      {"Hitachi HTS545050B9SA02E", false}, {"Hitachi HTS54505012E0", true}, {"HITACHI HTS54505012E", true}, {"Hitachi HTS5450501E", false},
      {"ST2000DL003-9VT166", true},   {"ST2000DL003-9VT166 ", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(orvik::IsAdvancedFormatModel(c.model), c.af) << c.model;
}

TEST(Identification, SectorSizesFromIdentifyData) {
  // Word 106 counts when bit 14 is set and bit 15 clear. In 0x6003 bit 13 announces larger
  // physical sectors and the low digit 3 means 2^3 = 8 logical ones: 8 * 512 = 4096. In 0x5000 bit
  // 12 points to words 117 and 118, which give the logical size in 16-bit words: 2048 * 2 = 4096
  // bytes. Word 209 is judged by the same two top bits and holds the alignment.
  struct Case {
    uint16_t w106, w117, w118, w209, w217;
    uint32_t logical, physical, alignment;
  } cases[] = {
      {0x0000, 0, 0, 0, 0, 512, 512, 0},
      {0x6003, 0, 0, 0, 0, 512, 4096, 0},
      {0x6003, 0, 0, 0x4001, 0, 512, 4096, 1},
      {0x5000, 2048, 0, 0, 0, 4096, 4096, 0},
      {0x0000, 0, 0, 0, 1, 512, 4096, 0},      // non-rotating
      {0xC003, 0, 0, 0, 0, 512, 512, 0},       // word 106 not valid
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> id(512, 0);
    PutWord(id, 106, c.w106);
    PutWord(id, 117, c.w117);
    PutWord(id, 118, c.w118);
    PutWord(id, 209, c.w209);
    PutWord(id, 217, c.w217);
    const orvik::SectorSizes s = orvik::SectorSizesFromIdentify(id.data());
    EXPECT_EQ(s.logical, c.logical) << std::hex << c.w106;
    EXPECT_EQ(s.physical, c.physical) << std::hex << c.w106;
    EXPECT_EQ(s.alignment, c.alignment) << std::hex << c.w106;
  }
}

TEST(Identification, SectorSizesFromReadCapacity) {
  unsigned char answer[32] = {0};
  // The block length is stored with its high byte first in bytes 8 to 11, so 0x02 in byte 10 is
  // 0x0200.
  answer[10] = 0x02;  // 512
  answer[13] = 3;     // 8 logical per physical
  answer[15] = 1;     // lowest aligned block 1
  auto s = orvik::SectorSizesFromReadCapacity(answer);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->logical, 512u);
  EXPECT_EQ(s->physical, 4096u);
  // The answer names the first aligned block, while the result tells how far sector 0 lies into
  // its physical sector: 8 - 1 = 7.
  EXPECT_EQ(s->alignment, 7u);
  memset(answer, 0, sizeof answer);
  // An answer of zeros has a block length of 0 and gives no result, which spares the caller
  // sectors of size 0.
  EXPECT_FALSE(orvik::SectorSizesFromReadCapacity(answer));
}

TEST(Identification, AtaUnitsBehindTheScsiLayer) {
  std::vector<unsigned char> id(512, 0);
  // Word 80 has one bit for each ATA version; 0x00FE sets bits 1 to 7. Together with a word 93 of
  // 0 this gives 11. A word 93 that is in use gives 3, and so does 0x001E, which ends at bit 4.
  PutWord(id, 80, 0x00FE);
  EXPECT_EQ(orvik::AtaInterfaceFromIdentify(id.data()), 11);
  PutWord(id, 93, 0x4001);
  EXPECT_EQ(orvik::AtaInterfaceFromIdentify(id.data()), 3);
  PutWord(id, 93, 0);
  PutWord(id, 80, 0x001E);  // ATA-4
  EXPECT_EQ(orvik::AtaInterfaceFromIdentify(id.data()), 3);
  // All ones in word 80 carry no version information, so there is no answer instead of one drawn
  // from the highest bit.
  PutWord(id, 80, 0xFFFF);
  EXPECT_FALSE(orvik::AtaInterfaceFromIdentify(id.data()));
}

TEST(Identification, DevfsAddressesAndIdeIndexes) {
  // When a path has fewer than four numbers they fill the end of the address: 1/2/3 become bus,
  // target and lun, and c0d1 becomes target 0 and lun 1, with the rest at 0. A number after the
  // lun, as in part3, is not counted.
  struct Case {
    const char* path;
    int count, host, bus, target, lun;
  } cases[] = {
      {"/dev/ide/host0/bus1/target0/lun0/disc", 4, 0, 1, 0, 0},
      {"/dev/scsi/host2/bus0/target5/lun1/part3", 4, 2, 0, 5, 1},
      {"/dev/md/d0", 1, 0, 0, 0, 0},
      {"/dev/rd/c0d1", 2, 0, 0, 0, 1},
      {"/dev/x/1/2/3", 3, 0, 1, 2, 3},
      {"/dev/sda", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A new address for each row, because rows with few numbers expect 0 in the other fields and a
    // shared object could still hold those of the row before.
    orvik::ControllerAddress a;
    EXPECT_EQ(orvik::ParseDevfsAddress(c.path, a), c.count) << c.path;
    EXPECT_EQ(a.host, c.host) << c.path;
    EXPECT_EQ(a.bus, c.bus) << c.path;
    EXPECT_EQ(a.target, c.target) << c.path;
    EXPECT_EQ(a.lun, c.lun) << c.path;
  }
  EXPECT_EQ(orvik::IdeDriveIndex(3, 0), 0u);
  EXPECT_EQ(orvik::IdeDriveIndex(3, 64), 1u);
  // An IDE major serves two drives of 64 minors each. 22 is the second such major, so 22:64 gives
  // 1 * 2 + 64 / 64 = 3. Major 8 is not an IDE one and adds nothing, which leaves 128 / 64 = 2.
  EXPECT_EQ(orvik::IdeDriveIndex(22, 64), 3u);
  EXPECT_EQ(orvik::IdeDriveIndex(91, 0), 18u);
  EXPECT_EQ(orvik::IdeDriveIndex(8, 128), 2u);
}

std::vector<unsigned char> Mbr(std::initializer_list<std::vector<unsigned char>> entries) {
  std::vector<unsigned char> s(512, 0);
  // The partition table starts at byte 446 and has room for four entries of 16 bytes, up to 510; a
  // fifth would be written past the sector. The two signature bytes behind it stay 0, and a
  // geometry is still expected from such a sector.
  size_t at = 446;
  for (const auto& e : entries) {
    std::copy(e.begin(), e.end(), s.begin() + at);
    at += 16;
  }
  return s;
}

std::vector<unsigned char> Entry(unsigned type, unsigned h1, unsigned s1, unsigned c1, unsigned h2, unsigned s2,
                                 unsigned c2, uint32_t lba, uint32_t size) {
  // A cylinder has 10 bits: the low 8 have a byte of their own and the upper 2 sit on top of the
  // sector byte. For 1023 and sector 63 that is (1023 >> 2) & 0xC0 = 0xC0, joined with 63 to 0xFF.
  return {0,
          static_cast<unsigned char>(h1),
          static_cast<unsigned char>((s1 & 0x3F) | ((c1 >> 2) & 0xC0)),
          static_cast<unsigned char>(c1),
          static_cast<unsigned char>(type),
          static_cast<unsigned char>(h2),
          static_cast<unsigned char>((s2 & 0x3F) | ((c2 >> 2) & 0xC0)),
          static_cast<unsigned char>(c2),
          static_cast<unsigned char>(lba), static_cast<unsigned char>(lba >> 8), static_cast<unsigned char>(lba >> 16),
          static_cast<unsigned char>(lba >> 24), static_cast<unsigned char>(size),
          static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size >> 16),
          static_cast<unsigned char>(size >> 24)};
}

TEST(Identification, GeometryImpliedByThePartitionTable) {
  // An entry at LBA 63 capped at CHS (1023,254,63): D does not divide N, the
  // end CHS gives 255 heads and 63 sectors.
  auto capped = Mbr({Entry(0x07, 1, 1, 0, 254, 63, 1023, 63, 200000000)});
  auto g = orvik::GeometryFromMbr(capped.data());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->heads, 255u);
  EXPECT_EQ(g->sectors, 63u);
  // A small table in 16 heads x 32 sectors: C/H/S (0,1,1) .. (9,15,32).
  auto small = Mbr({Entry(0x83, 1, 1, 0, 15, 32, 9, 32, 10 * 16 * 32 - 32)});
  g = orvik::GeometryFromMbr(small.data());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->heads, 16u);
  EXPECT_EQ(g->sectors, 32u);
  // Entries that disagree, and an empty table.
  auto mixed = Mbr({Entry(0x83, 1, 1, 0, 15, 32, 9, 32, 10 * 16 * 32 - 32), Entry(0x07, 1, 1, 0, 254, 63, 1023, 63, 200000000)});
  EXPECT_FALSE(orvik::GeometryFromMbr(mixed.data()));
  auto empty = Mbr({});
  EXPECT_FALSE(orvik::GeometryFromMbr(empty.data()));
}

TEST(Identification, FallbackLocusWhenTheKernelGivesNoGeometry) {
  const uint64_t count = 10 * 255 * 63 + 100;
  // Zero heads and sectors select 255 and 63. 160750 / 16065 rounds down to 10 cylinders, and head
  // is stored as the highest number, 254.
  Fdisk::Locus l = orvik::LocusFromGeometry(0, 0, count);
  EXPECT_EQ(l.sector, 63);
  EXPECT_EQ(l.head, 254);
  EXPECT_EQ(l.cylinder, 10u);
  l = orvik::LocusFromGeometry(16, 32, 16 * 32 * 7);
  EXPECT_EQ(l.sector, 32);
  EXPECT_EQ(l.head, 15);
  EXPECT_EQ(l.cylinder, 7u);
}

TEST(Identification, WritesCompletedFromStatisticsLines) {
  const char* line = "   7       0 loop0 120 3 4000 55 987 0 7896 12 0 60 67 0 0 0 0\n";
  // The write count is the fifth number after the name; the four before it describe reads.
  EXPECT_EQ(orvik::WriteCountFromStatsLine(line, 7, 0), 987u);
  EXPECT_FALSE(orvik::WriteCountFromStatsLine(line, 7, 1));
  EXPECT_FALSE(orvik::WriteCountFromStatsLine("   0       0 ram0 1 2 3 4 5\n", 0, 0));
  // A line laid out as in /proc/partitions ends with the name and has no counts to offer.
  EXPECT_FALSE(orvik::WriteCountFromStatsLine("   8       0   16384 sda\n", 8, 0));
  // The count may be written in hexadecimal: 0x10 is 16.
  EXPECT_EQ(orvik::WriteCountFromStatsLine(" 259       3 nvme0n1p1 1 2 3 4 0x10 6\n", 259, 3), 16u);
}

}  // namespace

namespace {

TEST(Identification, MountsFieldEscapes) {
  // A backslash starts an escape when three octal digits follow: \040 is 4 * 8 = 32, a blank. \04
  // at the end is too short and 8 and 9 are not octal digits, so those fields stay as they are.
  // \000 stays too, since a 0 byte would cut the path short in C calls.
  const struct {
    std::string field, path;
  } cases[] = {
      {"/mnt/plain", "/mnt/plain"},
      {"/mnt/a\\040b", "/mnt/a b"},
      {"/mnt/t\\011x\\012y\\134z", "/mnt/t\tx\ny\\z"},
      {"/mnt/short\\04", "/mnt/short\\04"},  // not three octal digits: kept
      {"/mnt/nine\\089", "/mnt/nine\\089"},
      {"/mnt/zero\\000", "/mnt/zero\\000"},  // never a 0 byte
      {"\\", "\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(orvik::DecodeMountsField(c.field), c.path) << c.field;
}

}  // namespace
