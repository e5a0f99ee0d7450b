// The ext processors on images made by mke2fs: detection by type, geometry against dumpe2fs, damaged and foreign superblocks.
#include "fs/ext/ext4_processor.h"
#include "tests/fs/ext/ext_test_support.h"

#include "engine/engine_errors.h"
#include "fs/ext/ext_superblock_validator.h"
#include "engine/operation.h"
#include "support/build_paths.h"
#include "support/fault_injecting_disk.h"
#include "support/memory_disk.h"

#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <functional>

namespace {

using orvik_test::CodeOf;
using ext_test::MakeExt;
using ext_test::Place;
using orvik_test::ScratchDir;

// What one detection gave. Code 0 together with type 0 is a valid pair: detection ended without an
// error, yet no processor took the volume as its own.
struct Detected {
  int code;
  uint32_t type;
};

// The orvik program lies beside the test programs.
std::string Orvik() { return orvik_test::BuildPath("orvik"); }

// The type is returned even when DetectVolume fails, so a caller has to look at the code before it
// gives the type a meaning.
Detected Detect(const std::string& image) {
  orvik::VolumeSummary summary;
  Common::Error e = orvik::DetectVolume({image, 0, 0, 0}, summary);

  return {e.GetCode(), summary.type};
}

// The type follows the features found on the volume and not the name given to mke2fs: an ext4
// volume stripped of its ext4 features is expected to come back as kFSExt3. Features that no
// processor accepts must end in an error and not in type 0.
TEST(ExtDetection, EachFormatIsTakenByItsProcessor) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint32_t type;
    int code;
  };
  const std::string ext4_plain = ext_test::kExt4Features;
  const std::vector<Case> cases = {
      {"ext2 1k", {"-t", "ext2", "-b", "1024"}, resizer::kFSExt2, 0},
      {"ext2 4k", {"-t", "ext2", "-b", "4096"}, resizer::kFSExt2, 0},
      {"ext3", {"-t", "ext3", "-b", "1024"}, resizer::kFSExt3, 0},
      {"ext3 4k meta_bg", {"-t", "ext3", "-b", "4096", "-O", "^resize_inode,meta_bg"}, resizer::kFSExt3, 0},
      {"ext4", {"-t", "ext4", "-O", ext4_plain}, resizer::kFSExt4, 0},
      {"ext4 with only ext3 features",
       {"-t", "ext4", "-O", ext4_plain + ",^extent,^flex_bg,^huge_file,^dir_nlink,^extra_isize,^64bit"}, resizer::kFSExt3, 0},
      {"ext4 with metadata checksums", {"-t", "ext4", "-O", "metadata_csum,^orphan_file"}, 0, resizer::kUnsupportedFSVersionCode},
      // Quota files the library does not maintain: read-only compatible features it must refuse.
      {"ext4 with quota", {"-t", "ext4", "-O", ext4_plain + ",quota"}, 0, resizer::kUnsupportedFSVersionCode},
      {"ext4 with project quota", {"-t", "ext4", "-O", ext4_plain + ",project"}, 0, resizer::kUnsupportedFSVersionCode},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join("v.img");
    // Each case formats the same path again at 64 MiB, so nothing of the previous case's file
    // system may decide the result.
    MakeExt(image, 64 << 20, c.options);
    const Detected d = Detect(image);
    EXPECT_EQ(d.code, c.code);
    // The type is compared just for accepted volumes; the 0 in the refused rows fills the column
    // and is not checked.
    if (c.code == 0) {
      EXPECT_EQ(d.type, c.type);
    }
  }
}

TEST(ExtDetection, GeometryAgreesWithDumpe2fs) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // Goes to Place to choose the processor and must come back in info.fs_type. The row with 4
    // also has to equal kFSExt4, because the descriptor size below is chosen by that comparison.
    uint32_t type;
  };
  const std::vector<Case> cases = {
      {"ext2 1k", {"-t", "ext2", "-b", "1024", "-N", "3000"}, 6},
      {"ext3 4k", {"-t", "ext3", "-b", "4096", "-g", "4096"}, 5},
      {"ext2 meta_bg", {"-t", "ext2", "-b", "1024", "-g", "1024", "-O", "^resize_inode,meta_bg"}, 6},
      {"ext4", {"-t", "ext4", "-b", "4096", "-O", ext_test::kExt4Features}, 4},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join("v.img");
    MakeExt(image, 96 << 20, c.options);
    auto fields = ext_test::DumpHeader(image);
    ext_test::Opened o = Place(image, c.type);
    // ReadSuperblock has to succeed first, since GetPartitionInformation reports what it loaded.
    // The assertion ends the test here, so that a failed read is not followed by a row of
    // misleading mismatches.
    ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
    resizer::PartitionInformation info;
    o.processor->GetPartitionInformation(info);
    // The cast widens the product to 64 bits before multiplying. With 512-byte sectors, 8 sectors
    // per block give 4096, the number dumpe2fs prints.
    const uint64_t block_size = uint64_t{info.sectors_per_block} * info.sector_size;
    EXPECT_EQ(std::to_string(block_size), fields["Block size"]);
    EXPECT_EQ(std::to_string(info.block_count), fields["Block count"]);
    EXPECT_EQ(std::to_string(info.free_blocks), fields["Free blocks"]);
    EXPECT_EQ(std::to_string(info.ext.inodes_per_group), fields["Inodes per group"]);
    EXPECT_EQ(std::to_string(info.ext.blocks_per_group), fields["Blocks per group"]);
    EXPECT_EQ(std::to_string(info.ext.first_data_block), fields["First block"]);
    EXPECT_EQ(std::to_string(info.ext.inode_count), fields["Inode count"]);
    EXPECT_EQ(std::to_string(info.ext.free_inode_count), fields["Free inodes"]);
    EXPECT_EQ(std::to_string(info.ext.inode_size), fields["Inode size"]);
    const uint64_t bpg = std::stoull(fields["Blocks per group"]);
    // Rounds up, so that a short last group counts as a group, and leaves out the blocks before
    // the first data block. For the meta_bg case, 96 MiB in 1024-byte blocks is 98304 blocks with
    // first block 1: (98304 - 1 - 1) / 1024 + 1 = 95 + 1 = 96 groups.
    const uint64_t groups = (std::stoull(fields["Block count"]) - std::stoull(fields["First block"]) - 1) / bpg + 1;
    EXPECT_EQ(info.ext.group_count, groups);
    // A volume without a journal has no such line in the dump, and journal_inode must then be 0.
    EXPECT_EQ(info.ext.journal_inode, fields.count("Journal inode") ? std::stoul(fields["Journal inode"]) : 0u);
    // With meta_bg the descriptors are spread over the meta groups, so descriptor_blocks is not
    // the size of the whole table. It must equal the first meta block group, taken as 0 when the
    // dump does not print it.
    if (fields["Filesystem features"].find("meta_bg") != std::string::npos) {
      const std::string kept = fields.count("First meta block group") ? fields["First meta block group"] : "0";
      EXPECT_EQ(std::to_string(info.ext.descriptor_blocks), kept);
    } else {
      // A descriptor takes 64 bytes in the ext4 case and 32 in the others. The ext3 case has 24576
      // blocks in groups of 4096, so 6 groups; a 4096-byte block holds 128 descriptors, and (6 -
      // 1) / 128 + 1 = 1 block.
      const uint32_t per_block = static_cast<uint32_t>(block_size / (c.type == resizer::kFSExt4 ? 64 : 32));
      EXPECT_EQ(info.ext.descriptor_blocks, (groups - 1) / per_block + 1);
    }
    EXPECT_EQ(info.fs_type, c.type);
    // fs_size counts sectors, not blocks or bytes.
    EXPECT_EQ(info.fs_size, info.block_count * info.sectors_per_block);

    // orvik info prints the same figures.
    const std::string out = orvik_test::RunTool({Orvik(), "info", image}).out;
    // The newlines on both sides force a match of a whole line. Without the leading one, "blocks:
    // " would also be found inside "descriptor blocks: ", and a wrong figure could pass.
    auto line = [&](const std::string& name, const std::string& value) {
      EXPECT_NE(out.find("\n" + name + ": " + value + "\n"), std::string::npos) << name << " in\n" << out;
    };
    line("block size", fields["Block size"] + " bytes");
    line("blocks", fields["Block count"] + " blocks");
    line("block groups", std::to_string(groups) + " groups");
    line("blocks per group", fields["Blocks per group"] + " blocks");
    line("inodes per group", fields["Inodes per group"] + " inodes");
    line("inodes", fields["Inode count"] + " inodes");
    line("inode size", fields["Inode size"] + " bytes");
    line("first data block", fields["First block"] + " (block number)");
    // Compared with info and not with the dump, because the dump has no field for it in the layout
    // without meta_bg; the value was checked above.
    line("descriptor blocks", std::to_string(info.ext.descriptor_blocks) + " blocks");
    line("journal inode", fields.count("Journal inode") ? fields["Journal inode"] + " (inode number)" : "none");
  }
}

// Fixtures changed with debugfs set_super_value (or raw bytes where it has no
// field): the class of the answer is whatever the Parts say the first failing
// rule gives, and detection tries ext4, ext3 and ext2 in that order.
TEST(ExtDetection, DamagedSuperblocksGiveTheirErrors) {
  struct Case {
    // An empty string leaves the volume as it was made, the word "magic" overwrites the magic
    // number directly, and anything else is sent to debugfs as commands, one per line.
    const char* change;
    int code;       // of detection
    uint32_t type;  // when detection succeeds
  };
  // The numbers are chosen against the base volume of 16384 blocks of 1024 bytes, 2 groups and
  // 4096 inodes. A log_block_size of 2 means 4096-byte blocks, so the volume would need 64 MiB of
  // a 16 MiB partition. 4097 inodes no longer match 2 groups of 2048. 16384 free blocks exceed the
  // 16383 that follow the first data block. Rows with code 0 and type 0 are volumes that nobody
  // claims.
  const std::vector<Case> cases = {
      {"", 0, resizer::kFSExt2},
      {"magic", 0, 0},
      {"ssv log_block_size 2", resizer::kInvalidPartitionSizeCode, 0},
      {"ssv first_data_block 0", resizer::kUnsupportedFSVersionCode, 0},
      {"ssv creator_os 1", resizer::kUnsupportedFSVersionCode, 0},
      {"ssv rev_level 2", resizer::kUnsupportedFSVersionCode, 0},
      {"ssv log_cluster_size 1", resizer::kUnsupportedFSVersionCode, 0},
      {"ssv inodes_count 4097", 0, 0},
      {"ssv blocks_per_group 0", 0, 0},
      {"ssv inodes_per_group 3", 0, 0},
      {"ssv free_blocks_count 16384", 0, 0},
      {"ssv feature_compat 0x2", resizer::kUnsupportedFSVersionCode, 0},     // refused by all three; ext4 says so first
      {"ssv feature_incompat 0x6", 0, 0},         // needs recovery without a journal
      {"ssv feature_incompat 0x42", 0, resizer::kFSExt4},        // extents: ext4
      {"ssv feature_ro_compat 0x4", resizer::kUnsupportedFSVersionCode, 0},  // unknown to ext2/3, not ext4's either
      {"ssv feature_compat 0x4\nssv journal_inum 0", 0, 0},
      {"ssv feature_compat 0x4\nssv journal_inum 8", 0, resizer::kFSExt3},
      // 64-bit descriptors must be at least 64 bytes long.
      {"ssv feature_incompat 0x82\nssv desc_size 32", 0, 0},
  };
  ScratchDir dir;
  const std::string base = dir.Join("base.img");
  MakeExt(base, 16 << 20, {"-t", "ext2", "-b", "1024", "-O", "^resize_inode,^dir_index", "-N", "4096"});
  // The volume is formatted once and kept in memory; writing it back before each case undoes the
  // previous change, so every row starts from the same bytes.
  const std::vector<uint8_t> original = orvik_test::ReadBytes(base, 0, 16 << 20);
  const std::string image = dir.Join("v.img");
  orvik_test::MakeImage(image, 16 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    orvik_test::WriteBytes(image, 0, original);
    const std::string change = c.change;
    // The superblock starts at byte 1024 and its magic is a little-endian 16-bit number at offset
    // 56, so these bytes store 0x1234 in place of 0xEF53.
    if (change == "magic")
      orvik_test::WriteBytes(image, 1024 + 56, {0x34, 0x12});
    else if (!change.empty())
      ext_test::Debugfs(image, change + "\n");
    const Detected d = Detect(image);
    EXPECT_EQ(d.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(d.type, c.type);
    }
  }
}

// Every refusal of a feature or layout names what was refused, in the inner
// record of the resizer::kUnsupportedFSVersionCode error (its text and its "token"), and orvik shows it.
TEST(ExtDetection, UnsupportedFeaturesAreNamed) {
  struct Case {
    std::vector<std::string> options;
    // May be empty, in which case debugfs is not run at all.
    const char* change;  // debugfs commands after mke2fs
    const char* name;
  };
  const std::string plain = ext_test::kExt4Features;
  // The names are compared exactly with the token, so they fix its format too: two refused
  // features are joined by a comma and a space, and a refused creator is given by its number.
  const std::vector<Case> cases = {
      {{"-t", "ext4", "-O", "metadata_csum,^orphan_file"}, "", "metadata_csum"},
      {{"-t", "ext4", "-O", plain + ",inline_data"}, "", "inline_data"},
      {{"-t", "ext4", "-O", plain + ",ea_inode"}, "", "ea_inode"},
      {{"-t", "ext4", "-O", plain + ",quota"}, "", "quota"},
      {{"-t", "ext4", "-O", plain + ",project"}, "", "project"},
      {{"-t", "ext4", "-O", plain + ",verity"}, "", "verity"},
      {{"-t", "ext4", "-O", plain + ",bigalloc"}, "", "bigalloc"},
      {{"-t", "ext4", "-O", plain}, "feature shared_blocks", "shared_blocks"},
      {{"-t", "ext4", "-O", plain + ",quota,verity"}, "", "quota, verity"},
      {{"-t", "ext2"}, "ssv creator_os 3", "creator OS 3"},
  };
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeExt(image, 64 << 20, c.options);
    if (*c.change != 0) ext_test::Debugfs(image, std::string(c.change) + "\n");
    orvik::VolumeSummary summary;
    const Common::Error e = orvik::DetectVolume({image, 0, 0, 0}, summary);
    // An assertion and not an expectation, because the steps below read the inner record that
    // belongs to this error.
    ASSERT_EQ(e.GetCode(), resizer::kUnsupportedFSVersionCode);
    const Common::Error inner = e.Inner();
    // The token is a zero-terminated string of 16-bit units. Each unit is narrowed to a char for
    // the comparison, which loses nothing as long as the names are plain ASCII.
    const unsigned short* token = inner.GetWideString("token");
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(std::string(token, token + std::char_traits<unsigned short>::length(token)), c.name);
    Common::Utf16String text;
    inner.GetText(text);
    // The text may carry other words around the name, so it is searched, while the token must
    // match in full.
    EXPECT_NE(std::string(text.begin(), text.end()).find(c.name), std::string::npos);
    // On the command line the refusal must show twice: as a non-zero exit status and as the name
    // in the error output.
    const orvik_test::ToolResult r = orvik_test::RunTool({Orvik(), "detect", image});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
  }
}

TEST(ExtDetection, AVolumeWithoutLostAndFoundIsStillExt2) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeExt(image, 16 << 20, {"-t", "ext2", "-b", "1024"});
  ext_test::Debugfs(image, "rmdir lost+found\n");
  auto fields = ext_test::DumpHeader(image);
  // Checks the fixture itself. Ten inodes are reserved and lost+found held inode 11, so once it is
  // removed all the non-reserved inodes are free. This is the highest free count a volume can
  // have, and it must still be accepted.
  ASSERT_EQ(std::stoul(fields["Free inodes"]), std::stoul(fields["Inode count"]) - 10);
  const Detected d = Detect(image);
  EXPECT_EQ(d.code, 0);
  EXPECT_EQ(d.type, resizer::kFSExt2);
  // One inode more than the non-reserved ones cannot be free.
  const uint32_t too_many = static_cast<uint32_t>(std::stoul(fields["Free inodes"]) + 1);
  // The free inode count is a little-endian 32-bit field at offset 16 of the superblock. Just the
  // two low bytes are taken from the number and the upper two are written as 0, so the fixture
  // must keep its inode count within 16 bits.
  orvik_test::WriteBytes(image, 1024 + 16,
                         {static_cast<uint8_t>(too_many & 0xFF), static_cast<uint8_t>(too_many >> 8), 0, 0});
  EXPECT_EQ(Detect(image).type, 0u);
}

// The validator works on the superblock's bytes alone: the geometry it
// derives agrees with dumpe2fs, and each member's rules give their answer.
TEST(ExtSuperblock, TheValidatorDerivesTheGeometryFromTheBytesAlone) {
  using namespace resizer::ext;
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeExt(image, 24 << 20, {"-t", "ext3", "-b", "2048", "-N", "6144"});
  auto fields = ext_test::DumpHeader(image);
  const std::vector<uint8_t> bytes = orvik_test::ReadBytes(image, kSuperblockOffset, kSuperblockSize);
  // 24 MiB is 49152 sectors of 512 bytes. The file system fills the partition exactly, 12288
  // blocks of 4 sectors, which is why taking away a single sector below is enough to be refused.
  const uint64_t sectors = (24 << 20) / 512;
  const ExtGeometry g = ValidateSuperblock(bytes.data(), 512, sectors, kExt3Rules);
  EXPECT_EQ(std::to_string(g.block_size), fields["Block size"]);
  EXPECT_EQ(std::to_string(g.blocks), fields["Block count"]);
  EXPECT_EQ(std::to_string(g.inodes_count), fields["Inode count"]);
  EXPECT_EQ(std::to_string(g.free_blocks), fields["Free blocks"]);
  EXPECT_EQ(std::to_string(g.blocks_per_group), fields["Blocks per group"]);
  EXPECT_EQ(g.sectors_per_block, 4u);
  EXPECT_EQ(g.fs_sectors, sectors);
  ASSERT_TRUE(g.journal_inode.has_value());
  EXPECT_EQ(std::to_string(g.journal_inode->number().value), fields["Journal inode"]);
  // Inodes 1 to 10 are reserved, so the first one for ordinary use is 11.
  EXPECT_EQ(g.first_inode.number().value, 11u);
  // The same bytes under the other members' rules, and in a partition one sector short.
  EXPECT_EQ(CodeOf([&] { (void)ValidateSuperblock(bytes.data(), 512, sectors, kExt2Rules); }), resizer::kInvalidFileSystemCode);
  // A volume that belongs to another member answers with kInvalidFileSystemCode, not with the
  // unsupported version code.
  EXPECT_EQ(CodeOf([&] { (void)ValidateSuperblock(bytes.data(), 512, sectors, kExt4Rules); }), resizer::kInvalidFileSystemCode);
  EXPECT_EQ(CodeOf([&] { (void)ValidateSuperblock(bytes.data(), 512, sectors - 1, kExt3Rules); }), resizer::kInvalidPartitionSizeCode);
  // A 2048-byte block cannot be made of whole 4096-byte sectors, and a sector size of 0, tried
  // next, gives no sectors per block at all. Both must end in an error code and not in a wrong
  // quotient or a division by zero.
  EXPECT_EQ(CodeOf([&] { (void)ValidateSuperblock(bytes.data(), 4096, sectors, kExt3Rules); }), resizer::kInvalidFileSystemCode);
  EXPECT_EQ(CodeOf([&] { (void)ValidateSuperblock(bytes.data(), 0, sectors, kExt3Rules); }), resizer::kInvalidFileSystemCode);
}

// The superblock fills bytes 1024 to 2047, which are sectors 2 and 3 of 512 bytes, so a partition
// needs at least 4 sectors. The disk itself has 64, so reading would work: the refusal has to come
// from the placement's size, and the read count of 0 proves that it comes first.
TEST(ExtSuperblock, ASmallPartitionIsRefusedBeforeAnyRead) {
  for (uint32_t sectors : {1u, 3u}) {
    orvik_test::MemoryDisk memory(512, 64);
    orvik_test::FaultInjectingDisk disk(memory);
    resizer::Ext2fsProcessor p;
    p.SetPlacement(&disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(CodeOf([&] { p.ReadSuperblock(); }), resizer::kInvalidFileSystemCode);
    EXPECT_EQ(disk.reads(), 0u);
  }
}

TEST(ExtSuperblock, SectorSizesReadTheFirst2048Bytes) {
  // A 4096-byte-sector device reads one sector, a 512-byte one four.
  for (uint32_t sector_size : {512u, 4096u}) {
    SCOPED_TRACE(sector_size);
    ScratchDir dir;
    const std::string image = dir.Join("v.img");
    // 4096-byte blocks suit both sector sizes, as a block may not be smaller than a sector.
    MakeExt(image, 32 << 20, {"-t", "ext2", "-b", "4096"});
    orvik_test::MemoryDisk memory(sector_size, (32 << 20) / sector_size);
    memory.bytes() = orvik_test::ReadBytes(image, 0, 32 << 20);
    orvik_test::FaultInjectingDisk disk(memory);
    resizer::Ext2fsProcessor p;
    p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(CodeOf([&] { p.ReadSuperblock(); }), 0);
    // reads() counts requests and not sectors: the four small sectors must be fetched in a single
    // request.
    EXPECT_EQ(disk.reads(), 1u);
    // 4096 / 512 = 8 sectors per block on the first device and 4096 / 4096 = 1 on the second.
    EXPECT_EQ(p.sectors_per_block(), 4096 / sector_size);
    EXPECT_TRUE(disk.writes().empty());
  }
}

TEST(ExtSuperblock, AFileSystemLargerThanItsPartitionIsDamaged) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeExt(image, 16 << 20, {"-t", "ext2", "-b", "1024"});
  ext_test::Opened o = Place(image, 6);
  // Replaces the placement that Place made by one a sector shorter, 32767 sectors for a file
  // system of 16384 * 2 = 32768. The disk stays owned by o, and the processor gets a plain pointer
  // to it.
  o.processor->SetPlacement(o.disk.get(), 0, 0, (16 << 20) / 512 - 1, nullptr, nullptr, nullptr, nullptr);
  // Caught by hand and not through CodeOf, because the class of the exception is part of the
  // check: an exception of another class leaves the test and fails it.
  try {
    o.processor->ReadSuperblock();
    FAIL() << "accepted";
  } catch (const resizer::ErrorInSuperblock& e) {
    EXPECT_EQ(e.GetCode(), resizer::kInvalidPartitionSizeCode);
  }
}

}  // namespace

namespace {

// Every group's bitmaps and inode table as dumpe2fs lists them, "B I T" per group.
std::vector<std::string> GroupsOfDumpe2fs(const std::string& image) {
  // Scans the text for one block bitmap after another. The inode bitmap and the inode table are
  // searched from that position on, so they belong to the same group, and the order of the result
  // is the order of the groups.
  const std::string out = orvik_test::RunTool({"dumpe2fs", image}).out;
  std::vector<std::string> groups;
  std::string b, i;
  size_t pos = 0;
  while ((pos = out.find("Block bitmap at ", pos)) != std::string::npos) {
    // Steps over the 16 characters of the label, which also keeps the next search from finding the
    // same group again.
    pos += 16;
    b = out.substr(pos, out.find_first_of(" \n", pos) - pos);
    size_t ip = out.find("Inode bitmap at ", pos) + 16;
    i = out.substr(ip, out.find_first_of(" \n", ip) - ip);
    // The table is printed as a range of blocks, first-last, so the number ends at the dash and
    // not at a space like the bitmaps.
    size_t tp = out.find("Inode table at ", pos) + 15;
    groups.push_back(b + " " + i + " " + out.substr(tp, out.find('-', tp) - tp));
  }
  return groups;
}

TEST(ExtSuperblock, DescriptorsOfEveryLayoutAgreeWithDumpe2fs) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint32_t type;
  };
  const std::vector<Case> cases = {
      {"meta_bg, 80 groups", {"-t", "ext2", "-b", "1024", "-g", "1024", "-O", "^resize_inode,meta_bg"}, 6},
      {"ext3 several descriptor blocks", {"-t", "ext3", "-b", "1024", "-g", "1024"}, 5},
      {"ext4 flex groups", {"-t", "ext4", "-b", "1024", "-g", "1024", "-O", ext_test::kExt4Features}, 4},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join("v.img");
    // 80 MiB in 1024-byte blocks with 1024 blocks per group gives (81920 - 1 - 1) / 1024 + 1 = 80
    // groups. A block holds 32 descriptors of 32 bytes or 16 of 64 bytes, so each layout needs
    // several descriptor blocks.
    MakeExt(image, 80 << 20, c.options);
    const std::vector<std::string> expected = GroupsOfDumpe2fs(image);
    ext_test::Opened o = Place(image, c.type);
    auto& p = static_cast<resizer::Ext2fsProcessor&>(*o.processor);
    // The order matters: the superblock supplies the geometry by which the descriptors are located
    // and counted.
    ASSERT_EQ(CodeOf([&] {
                p.ReadSuperblock();
                p.volume().ReadGroupDescriptors();
              }),
              0);
    // Must hold before the loop, which uses the group number as an index into expected.
    ASSERT_EQ(p.volume().geometry().groups, expected.size());
    EXPECT_GT(p.volume().geometry().groups, 32u);
    for (uint32_t g = 0; g < p.volume().geometry().groups; ++g)
      EXPECT_EQ(std::to_string(p.volume().GetGroupBlockBitmapBlock(g)) + " " +
                    std::to_string(p.volume().GetGroupInodeBitmapBlock(g)) + " " +
                    std::to_string(p.volume().GetGroupInodeTableBlock(g)),
                expected[g])
          << "group " << g;
    // Groups are numbered from 0, so the group count is the first invalid number; it must raise an
    // error and not read past the descriptors.
    EXPECT_EQ(CodeOf([&] { p.volume().GetGroupBlockBitmapBlock(p.volume().geometry().groups); }),
              resizer::kCorruptGroupDescriptorCode);
    // The metadata count is the placement's copies plus two bitmaps and the inode table per group.
    uint64_t metadata = p.volume().geometry().first_data_block;
    // Blocks of one group's inode table; widened first so that the product cannot overflow 32
    // bits.
    const uint64_t table = uint64_t{p.volume().geometry().inodes_per_group} * p.volume().geometry().inode_size /
                           p.volume().geometry().block_size;
    for (uint32_t g = 0; g < p.volume().geometry().groups; ++g)
      metadata += p.volume().GetGroupBackupBlockCount(g) + 2 + table;
    EXPECT_EQ(p.volume().CountMetadataBlocks(), metadata);
    // The backup block counts of the meta groups: a descriptor copy in the
    // first, second and last group of each meta group of 32.
    if ((p.volume().geometry().feature_word & resizer::ext::kFeatMetaBg) != 0) {
      // {group, superblock copy + descriptor copy}
      const uint32_t counts[][2] = {{1, 2}, {25, 1}, {27, 1}, {32, 1}, {33, 1}, {34, 0}, {63, 1}, {64, 1}};
      for (const auto& gc : counts) EXPECT_EQ(p.volume().GetGroupBackupBlockCount(gc[0]), gc[1]) << "group " << gc[0];
    }
  }
}

}  // namespace

namespace {

TEST(ExtSuperblock, Ext4DescriptorSettersKeepTheirLimitsAndChecksums) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeExt(image, 64 << 20,
          {"-t", "ext4", "-b", "4096", "-g", "4096", "-O", std::string(ext_test::kExt4Features) + ",uninit_bg"});
  ext_test::Opened o = Place(image, resizer::kFSExt4);
  auto& p = static_cast<resizer::Ext4fsProcessor&>(*o.processor);
  ASSERT_EQ(CodeOf([&] {
              p.ReadSuperblock();
              p.volume().ReadGroupDescriptors();
            }),
            0);
  const uint32_t dirs = p.volume().GetGroupUsedDirsCount(1);
  // The setter changes the descriptor but leaves its checksum as it was. Code that uses the
  // setters must call UpdateGroupChecksums afterwards, or verification fails as it does next.
  ASSERT_EQ(CodeOf([&] { p.volume().SetGroupUsedDirsCount(1, dirs + 1); }), 0);
  EXPECT_EQ(p.volume().GetGroupUsedDirsCount(1), dirs + 1);
  EXPECT_EQ(CodeOf([&] { p.volume().VerifyGroupDescriptors(); }),
            resizer::kInternalError);  // checksum recalc was not done
  ASSERT_EQ(CodeOf([&] { p.volume().UpdateGroupChecksums(); }), 0);
  EXPECT_EQ(CodeOf([&] { p.volume().VerifyGroupDescriptors(); }), 0);
  // The last group is never marked as having an uninitialised block bitmap.
  EXPECT_FALSE(p.volume().IsGroupBlocksUninit(p.volume().geometry().groups - 1));
  // Group 0 holds the reserved inodes, the root directory among them, so its inode bitmap is
  // always in use.
  EXPECT_FALSE(p.volume().IsGroupInodesUninit(0));
  // Each value lies one above its limit: blocks are numbered from 0, so block_count() is the first
  // number outside the volume, and no group can have more free blocks, free inodes, directories or
  // unused table entries than it has blocks or inodes.
  const struct {
    const char* name;
    std::function<void()> set;
  } refused[] = {
      {"block beyond the volume", [&] { p.volume().SetGroupInodeBitmapBlock(0, p.block_count()); }},
      {"free blocks above a group",
       [&] { p.volume().SetGroupFreeBlocksCount(0, p.volume().geometry().blocks_per_group + 1); }},
      {"free inodes above a group",
       [&] { p.volume().SetGroupFreeInodesCount(0, p.volume().geometry().inodes_per_group + 1); }},
      {"directories above a group",
       [&] { p.volume().SetGroupUsedDirsCount(0, p.volume().geometry().inodes_per_group + 1); }},
      {"inode table tail above a group",
       [&] { p.volume().SetGroupInodeTableTail(0, p.volume().geometry().inodes_per_group + 1); }},
  };
  for (const auto& r : refused) EXPECT_EQ(CodeOf(r.set), resizer::kInternalError) << r.name;
}

}  // namespace
