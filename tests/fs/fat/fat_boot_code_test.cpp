// FAT boot code: the templates' layouts, WriteBootCode on real mkfs.fat volumes (checked by fsck.fat) and the kind
// DetectBootCode reads back, the CMLDR rewrite, the refused kinds, the non-system and continuation sectors.
#include "fs/fat/fat_boot_templates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/engine/error_text.h"
#include "tests/fs/fat/fat_test_support.h"

namespace {

using namespace resizer;
using orvik_test::ReadBytes;
using orvik_test::RunTool;
using orvik_test::ScratchDir;
using orvik_test::WriteBytes;

bool Has(const uint8_t* s, uint32_t at, const char* text) { return std::memcmp(s + at, text, std::strlen(text)) == 0; }

bool Contains(const uint8_t* s, const char* text) {
  const std::string all(reinterpret_cast<const char*>(s), fat::kBootTemplateBytes);
  return all.find(text) != std::string::npos;
}

std::unique_ptr<FATProcessor> Processor(bool fat32) {
  if (fat32) return std::make_unique<FAT32Processor>();
  return std::make_unique<FAT16Processor>();
}

// What each kind's template of each set carries: jump, OEM name, and fixed
// names and messages (offset 0: anywhere in the code area).
struct Expected {
  uint32_t kind;
  bool fat32;
  uint8_t jump1;
  const char* oem;
  std::vector<std::pair<uint32_t, const char*>> texts;
};

const char kMessage[] = "Non-system disk, press any key...";

const std::vector<Expected>& Table() {
  static const std::vector<Expected> table = {
      {8, false, 0x42, "LOADRIX0", {{442, kMessage}, {477, "LOADRIX SYS"}}},
      {7, false, 0x42, "LOADRIX0", {{442, kMessage}, {477, "LOADRIX SYS"}}},
      {6, false, 0x42, "LOADRIX0", {{440, "LOADRIX SYS"}, {452, kMessage}}},
      {1,
       false,
       0x3C,
       "MSWIN4.1",
       {{0, "Invalid system disk"},
        {0, "Disk I/O error"},
        {0, "Replace the disk, and then press any key"},
        {472, "IO      SYSMSDOS   SYS"}}},
      {3, false, 0x3C, "MSWIN4.1", {{417, "NTLDR      "}, {0, "NTLDR is missing"}, {0, "Disk error"},
                                    {0, "Press any key to restart"}}},
      {2, false, 0x3C, "MSWIN4.1", {{417, "CMLDR      "}, {0, "CMLDR is missing"}, {0, "Press any key to restart"}}},
      {4, false, 0x3C, "MSDOS5.0", {{417, "BOOTMGR    "}, {0, "BOOTMGR is missing"}, {0, "Disk error"},
                                    {0, "Press any key to restart"}}},
      {5, false, 0x42, "PTSDOS70", {{440, "PTSDOS  SYS"}, {452, kMessage}}},
      {8, true, 0x5E, "LOADRIX0", {{442, kMessage}, {477, "LOADRIX SYS"}}},
      {7, true, 0x5E, "LOADRIX0", {{442, kMessage}, {477, "LOADRIX SYS"}}},
      {6, true, 0x5E, "LOADRIX0", {{440, "LOADRIX SYS"}, {452, kMessage}}},
      {1,
       true,
       0x58,
       "MSWIN4.1",
       {{0, "Invalid system disk"},
        {0, "Disk I/O error"},
        {0, "Replace the disk, and then press any key"},
        {472, "IO      SYSMSDOS   SYS"},
        {497, "WINBOOT SYS"}}},
      {3, true, 0x58, "MSWIN4.1", {{368, "NTLDR      "}, {0, "NTLDR is missing"}, {0, "Disk error"},
                                   {0, "Press any key to restart"}}},
      {2, true, 0x58, "MSWIN4.1", {{368, "CMLDR      "}, {0, "CMLDR is missing"}, {0, "Press any key to restart"}}},
      {4, true, 0x58, "MSDOS5.0", {{361, "BOOTMGR    "}, {0, "BOOTMGR is missing"}, {0, "Disk error"},
                                   {0, "Press any key to restart"}}},
      {5, true, 0x5E, "PTSDOS70", {{440, "PTSDOS  SYS"}, {452, kMessage}}},
  };
  return table;
}

TEST(FatBootCode, TemplatesCarryTheirLayoutAndAreRecognised) {
  for (const Expected& e : Table()) {
    SCOPED_TRACE("kind " + std::to_string(e.kind) + (e.fat32 ? " FAT32" : " FAT16"));
    const uint32_t c = e.fat32 ? 90 : 62;
    std::vector<uint8_t> s(512, 0xCC);
    Processor(e.fat32)->variant().WriteBootCode(s.data(), static_cast<BootCodeKind>(e.kind));
    EXPECT_EQ(s[0], 0xEB);
    EXPECT_EQ(s[1], e.jump1);
    EXPECT_EQ(s[2], 0x90);
    // The jump lands on the code: right after the loader data when the
    // template has it, else at the code area start.
    const bool loader_data = e.jump1 == 0x42 || e.jump1 == 0x5E;
    EXPECT_EQ(2u + s[1], c + (loader_data ? 6u : 0u));
    if (loader_data) {
      const uint8_t data[6] = {0x10, 0x00, 0x01, 0x00, 0x00, 0x7E};
      EXPECT_EQ(std::memcmp(&s[c], data, 6), 0);
    }
    EXPECT_TRUE(Has(s.data(), 3, e.oem));
    for (uint32_t i = 11; i < c; ++i) ASSERT_EQ(s[i], 0) << "parameter block byte " << i;
    EXPECT_EQ(s[510], 0x55);
    EXPECT_EQ(s[511], 0xAA);
    for (const auto& [at, text] : e.texts) {
      if (at == 0) {
        EXPECT_TRUE(Contains(s.data(), text)) << text;
      } else {
        EXPECT_TRUE(Has(s.data(), at, text)) << text << " at " << at;
      }
    }
    if (e.kind == 2) {
      EXPECT_FALSE(Contains(s.data(), "NTLDR"));
    }
    EXPECT_EQ(static_cast<uint32_t>(Processor(e.fat32)->variant().DetectBootCode(s.data())), e.kind);
    // The other set never takes this template for a boot manager of its own.
    const uint32_t other = static_cast<uint32_t>(Processor(!e.fat32)->variant().DetectBootCode(s.data()));
    EXPECT_TRUE(other < 6) << other;
  }
}

TEST(FatBootCode, UnknownKindsAreInternalErrorsAndLeaveTheDestination) {
  for (bool fat32 : {false, true}) {
    for (uint32_t kind : {0u, 9u, 0xFFFFFFFFu}) {
      std::vector<uint8_t> s(512, 0xCC);
      engine_test::ExpectInternalError(
          [&] { Processor(fat32)->variant().WriteBootCode(s.data(), static_cast<BootCodeKind>(kind)); },
          fat32 ? "Internal error: unknown OS for FAT32" : "Internal error: unknown OS for FAT16");
      EXPECT_EQ(s, std::vector<uint8_t>(512, 0xCC));
    }
  }
}

// The boot file name is never compared: a boot manager configured for
// another file keeps its kind, and its name is read from 440 or 477.
TEST(FatBootCode, BootManagerWithAnotherBootFileKeepsKindAndName) {
  for (bool fat32 : {false, true}) {
    for (uint32_t kind : {6u, 7u, 8u}) {
      std::vector<uint8_t> s(512, 0);
      Processor(fat32)->variant().WriteBootCode(s.data(), static_cast<BootCodeKind>(kind));
      const uint32_t at = fat::BootFileNameOffset(kind);
      std::memcpy(&s[at], "OTHER   BIN", 11);
      EXPECT_EQ(static_cast<uint32_t>(Processor(fat32)->variant().DetectBootCode(s.data())), kind);
      // One changed code byte: no longer the template (and no loader name).
      s[fat32 ? 100 : 70] ^= 0xFF;
      EXPECT_EQ(static_cast<uint32_t>(Processor(fat32)->variant().DetectBootCode(s.data())), 0u) << kind;
    }
  }
}

TEST(FatBootCode, NonSystemAndContinuationSectors) {
  const uint8_t* n = fat::DefaultNonSystemSector();
  EXPECT_EQ(std::vector<uint8_t>(n, n + 3), (std::vector<uint8_t>{0xE9, 0xA9, 0x01}));
  EXPECT_TRUE(Has(n, 3, "LOADRIX0"));
  for (uint32_t i = 11; i < 90; ++i) ASSERT_EQ(n[i], 0) << i;
  EXPECT_TRUE(Has(n, 442, kMessage));
  EXPECT_TRUE(Has(n, 477, "LOADRIX SYS"));
  EXPECT_EQ(n[428], 0xE9);  // the entry at 0x1AC continues to the code at 90
  EXPECT_EQ(n[510], 0x55);
  EXPECT_EQ(n[511], 0xAA);
  EXPECT_EQ(static_cast<uint32_t>(FAT16Processor().variant().DetectBootCode(n)), 0u);
  EXPECT_EQ(static_cast<uint32_t>(FAT32Processor().variant().DetectBootCode(n)), 0u);

  struct Case {
    fat::ContinuationSector which;
    const char* name;
  };
  for (const Case& c : {Case{fat::ContinuationSector::IoSys, "IO      SYSMSDOS   SYS"},
                        Case{fat::ContinuationSector::Ntldr, "NTLDR      "},
                        Case{fat::ContinuationSector::Bootmgr, "BOOTMGR    "}}) {
    const uint8_t* s = fat::Fat32ContinuationSector(c.which);
    EXPECT_TRUE(Contains(s, c.name)) << c.name;
    EXPECT_EQ(s[510], 0x55);
    EXPECT_EQ(s[511], 0xAA);
  }
  // A kind-2 volume's NTLDR continuation gets the CMLDR names as well.
  std::vector<uint8_t> ntldr(fat::Fat32ContinuationSector(fat::ContinuationSector::Ntldr),
                             fat::Fat32ContinuationSector(fat::ContinuationSector::Ntldr) + 512);
  fat::PatchNtldrToCmldr(ntldr.data());
  EXPECT_FALSE(Contains(ntldr.data(), "NTLDR"));
  EXPECT_TRUE(Contains(ntldr.data(), "CMLDR      "));
  EXPECT_TRUE(Contains(ntldr.data(), "CMLDR is missing"));
}

// Every kind written over the boot sector of a real volume of each width,
// its parameter block kept: fsck.fat -n stays clean and ReadSuperblock reads
// the kind (and a boot manager's file name) back.
TEST(FatBootCode, WrittenKindsReadBackOnRealVolumes) {
  ScratchDir dir;
  struct Volume {
    int bits;
    uint64_t kib;
    const char* cluster;
  };
  for (const Volume& v : {Volume{12, 2000, "4"}, Volume{16, 20000, "2"}, Volume{32, 80000, "1"}}) {
    const bool fat32 = v.bits == 32;
    const std::string image = dir.Join("v" + std::to_string(v.bits) + ".img");
    fat_test::MakeVolume(image, v.kib, {"-F", std::to_string(v.bits), "-s", v.cluster}, "");
    const std::vector<uint8_t> original = ReadBytes(image, 0, 512);
    const uint32_t c = fat32 ? 90 : 62;
    for (uint32_t kind = 1; kind <= 8; ++kind) {
      SCOPED_TRACE("FAT" + std::to_string(v.bits) + " kind " + std::to_string(kind));
      std::vector<uint8_t> s(512, 0);
      Processor(fat32)->variant().WriteBootCode(s.data(), static_cast<BootCodeKind>(kind));
      std::memcpy(&s[11], &original[11], c - 11);
      const uint32_t name_at = fat::BootFileNameOffset(kind);
      if (name_at != 0) std::memcpy(&s[name_at], "MYBOOT  BIN", 11);
      WriteBytes(image, 0, s);
      if (fat32) WriteBytes(image, 6 * 512, s);  // the backup boot sector agrees
      const orvik_test::ToolResult r = RunTool({"fsck.fat", "-n", image});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      fat_test::OpenVolume o = fat_test::Open(image, 512, fat32);
      o.processor->ReadSuperblock();
      EXPECT_EQ(static_cast<uint32_t>(o.processor->boot().kind()), kind);
      const std::string name(reinterpret_cast<const char*>(o.processor->boot().file_name()), 11);
      EXPECT_EQ(name, name_at != 0 ? "MYBOOT  BIN" : "LOADRIX SYS");
    }
    // The shared non-system sector with the same parameter block: kind 0.
    std::vector<uint8_t> s(fat::DefaultNonSystemSector(), fat::DefaultNonSystemSector() + 512);
    std::memcpy(&s[11], &original[11], c - 11);
    WriteBytes(image, 0, s);
    if (fat32) WriteBytes(image, 6 * 512, s);
    EXPECT_EQ(RunTool({"fsck.fat", "-n", image}).status, 0);
    fat_test::OpenVolume o = fat_test::Open(image, 512, fat32);
    o.processor->ReadSuperblock();
    EXPECT_EQ(static_cast<uint32_t>(o.processor->boot().kind()), 0u);
  }
}

}  // namespace
