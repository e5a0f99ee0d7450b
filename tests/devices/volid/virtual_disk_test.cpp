// The virtual-disk configuration sector, map-name checks and the number parser.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <fstream>

#include "devices/volid/virtual_disk.h"
#include "support/scratch.h"

namespace {

std::vector<unsigned char> Sector(uint32_t offset, uint32_t stride, uint32_t count, size_t size = 512) {
  std::vector<unsigned char> s(size, 0);
  memcpy(s.data(), orvik::kVirtualDiskSignature, 16);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put(20, offset);
  put(24, stride);
  put(28, count);
  for (uint64_t i = 0; i < count && offset + i * stride + 32 <= size; ++i) {
    s[offset + i * stride] = static_cast<unsigned char>(0x40 + i);
  }
  return s;
}

TEST(VirtualDiskHeader, ParsesOnlyTablesThatFit) {
  struct Case {
    uint32_t offset, stride, count;
    bool ok;
  } cases[] = {
      {80, 32, 3, true},   {80, 40, 10, true},  {80, 32, 13, true},   {80, 32, 14, false},
      {0, 32, 1, false},   {80, 0, 1, false},   {80, 32, 0, false},   {500, 16, 1, false},
      {80, 0xFFFFFFFF, 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    auto s = Sector(c.offset, c.stride, c.count);
    orvik::VirtualDiskHeader header;
    std::vector<orvik::VirtualDiskEntry> entries;
    EXPECT_EQ(orvik::ParseVirtualDiskHeader(s.data(), s.size(), header, entries), c.ok)
        << c.offset << "/" << c.stride << "/" << c.count;
    if (c.ok) {
      ASSERT_EQ(entries.size(), c.count);
      EXPECT_EQ(entries.back()[0], 0x40 + c.count - 1);
      EXPECT_EQ(header.EntryCount(), c.count);
    } else {
      EXPECT_TRUE(entries.empty());
    }
  }
  auto bad = Sector(80, 32, 1);
  bad[15] ^= 1;
  orvik::VirtualDiskHeader header;
  std::vector<orvik::VirtualDiskEntry> entries;
  EXPECT_FALSE(orvik::ParseVirtualDiskHeader(bad.data(), bad.size(), header, entries));
  EXPECT_FALSE(orvik::ParseVirtualDiskHeader(bad.data(), 79, header, entries));
}

TEST(VirtualDiskNumbers, ParseNumber) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"12", true, 12},   {"12H", true, 18},   {"12h", true, 18}, {"0x12", true, 18}, {" 7 ", true, 7},
      {"1 2", false, 0},  {"x12", false, 0},   {"", false, 0},    {"   ", false, 0},  {"0x", false, 0},
      {"18446744073709551616", false, 0},      {"18446744073709551615", true, ~uint64_t{0}},
      {"12a", false, 0},  {"-1", false, 0},    {"1H2", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t v = 12345;
    EXPECT_EQ(orvik::ParseNumber(v, c.text, 10), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(VirtualDiskMaps, NamesOfVirtualDisks) {
  orvik_test::ScratchDir dir;
  const std::string table = dir.Join("partitions");
  std::ofstream(table) << "major minor  #blocks  name\n\n   8        0   1000 sdb\n 252        0   1000 datadisk\n";
  const dev_t on_data = makedev(252, 0);
  struct Case {
    const char* node;
    dev_t underlying;
    bool any, first;
  } cases[] = {
      {"/dev/mapper/data_zdk2", on_data, true, false},
      {"/dev/mapper/data_zdk1", on_data, true, true},
      {"/dev/mapper/data_zdk1p1", on_data, false, false},
      {"/dev/mapper/data_zdk1", makedev(8, 0), false, false},  // not on a device named like data
      {"/dev/mapper/data_vol1", on_data, false, false},
      {"/dev/mapper/datazdk1", on_data, false, false},
      {"data_zdk1", on_data, false, false},
  };
  for (const Case& c : cases) {
    orvik::LinearMap map{makedev(253, 1), c.node, c.underlying};
    EXPECT_EQ(orvik::CheckVirtualDiskMap(map, false, table).GetCode() == 0, c.any) << c.node;
    EXPECT_EQ(orvik::CheckVirtualDiskMap(map, true, table).GetCode() == 0, c.first) << c.node;
    if (!c.any) {
      EXPECT_EQ(orvik::CheckVirtualDiskMap(map, false, table).GetCode(), 0x5900C8) << c.node;
    }
  }
  // Without the device-mapper tables nothing is a linear map.
  EXPECT_EQ(orvik::IsVirtualDiskDevice(makedev(253, 1)).GetCode(), 0x590005);
  EXPECT_EQ(orvik::IsVirtualDiskPath("/nonexistent-node").GetCode(), 0x590005);
}

TEST(VirtualDiskMaps, PartitionsByName) {
  orvik_test::ScratchDir dir;
  const std::string table = dir.Join("partitions");
  std::ofstream(table) << "major minor  #blocks  name\n\n   8        0   1000 sdb\n   8        1   100 sdb1\n   8   16 5 sdc\n";
  const auto found = orvik::ListPartitionsByName("sdb", table);
  EXPECT_EQ(found, (std::set<dev_t>{makedev(8, 0), makedev(8, 1)}));
  EXPECT_TRUE(orvik::ListPartitionsByName("sdb", dir.Join("missing")).empty());
}

}  // namespace
