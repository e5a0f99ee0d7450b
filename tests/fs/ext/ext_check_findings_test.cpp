// The ext check against e2fsck: a table of damage made with debugfs (and a few byte patches), each with the error class or finding the check gives; and random damage held against e2fsck -fn.
#include "tests/fs/ext/ext_test_support.h"

#include "engine/engine_errors.h"
#include "support/damage_runs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;

// /big (2 MiB), /d with small files, a fast and a slow link and a one-letter
// name, /d/e/holes (ten pieces: an extent tree of depth 1 on ext4) and /many
// (a directory of three or more blocks).
void MakeSource(const std::string& dir) {
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/d").c_str(), 0755);
  mkdir((dir + "/d/e").c_str(), 0755);
  mkdir((dir + "/many").c_str(), 0755);
  for (uint32_t i = 0; i < 8; ++i)
    orvik_test::WriteFile(dir + "/d/f" + std::to_string(i), orvik_test::RandomBytes(size_t{i} * 3000 + 10, 70 + i));
  orvik_test::WriteFile(dir + "/d/x", orvik_test::RandomBytes(100, 9));
  orvik_test::WriteFile(dir + "/big", orvik_test::RandomBytes(2u << 20, 3));
  orvik_test::WriteFile(dir + "/d/e/holes", {});
  for (uint32_t k = 0; k < 10; ++k) orvik_test::WriteBytes(dir + "/d/e/holes", k * 40960, orvik_test::RandomBytes(2048, 60 + k));
  for (uint32_t i = 0; i < 60; ++i)
    orvik_test::WriteFile(dir + "/many/a_rather_long_file_name_to_fill_blocks_" + std::to_string(i), {});
  symlink("f1", (dir + "/d/fast").c_str());
  symlink(std::string(300, 'z').c_str(), (dir + "/d/slow").c_str());
}

uint32_t InodeOf(const std::string& image, const std::string& path) {
  const std::string out = RunToolOk({"debugfs", "-R", "stat " + path, image});
  const size_t at = out.find("Inode: ");
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(out.substr(at + 7)));
}

uint32_t BlockOf(const std::string& image, const std::string& path, uint32_t n) {
  return static_cast<uint32_t>(std::stoul(RunToolOk({"debugfs", "-R", "bmap " + path + " " + std::to_string(n), image})));
}

// Renames entry `from` of directory `dir` (in its first block) to `to`, of
// the same length: a byte patch of the name.
std::function<void(const std::string&)> Rename(std::string dir, std::string from, std::string to) {
  return [dir, from, to](const std::string& image) {
    const uint32_t block = BlockOf(image, dir, 0);
    std::vector<uint8_t> b = ext_test::Block(image, block, 1024);
    for (size_t at = 6; at + 2 + from.size() < b.size(); ++at) {
      if (b[at] == from.size() && std::memcmp(&b[at + 2], from.data(), from.size()) == 0) {
        orvik_test::WriteBytes(image, uint64_t{block} * 1024 + at + 2, std::vector<uint8_t>(to.begin(), to.end()));
        return;
      }
    }
    ADD_FAILURE() << "no entry " << from << " in " << dir;
  };
}

// Sets the file type byte of entry `name` of directory `dir` (first block).
std::function<void(const std::string&)> SetEntryType(std::string dir, std::string name, uint8_t type) {
  return [dir, name, type](const std::string& image) {
    const uint32_t block = BlockOf(image, dir, 0);
    std::vector<uint8_t> b = ext_test::Block(image, block, 1024);
    for (size_t at = 0; at + 8 + name.size() <= b.size();) {
      const uint32_t length = b[at + 4] | (b[at + 5] << 8);
      if (b[at + 6] == name.size() && std::memcmp(&b[at + 8], name.data(), name.size()) == 0) {
        orvik_test::WriteBytes(image, uint64_t{block} * 1024 + at + 7, {type});
        return;
      }
      if (length == 0) break;
      at += length;
    }
    ADD_FAILURE() << "no entry " << name << " in " << dir;
  };
}

struct Row {
  const char* name;
  bool ext4;  // the ext4 base (extents, journal) or the ext2 one
  // The damage, on the image, by debugfs or a byte patch.
  std::function<void(const std::string&)> damage;
  int error;             // the error class expected (0: none is required)
  uint32_t finding;      // the finding's code expected (~0u: none is required)
  const char* mention;   // a part of the finding's or the error's text
};

std::function<void(const std::string&)> Debugfs(std::string commands) {
  return [commands](const std::string& image) { ext_test::Debugfs(image, commands); };
}

constexpr uint32_t kNone = ~0u;

// The peer's verdict on each row's image is in its comment (e2fsck -fn 1.47).
const Row kRows[] = {
    // "Inode 12, i_size is 1, should be 2097152."
    {"size_below_blocks", true, Debugfs("sif /big size 1\n"), 0, resizer::kInvalidFileSizeCode, "i_size below"},
    // "Symlink /d/slow (inode #25) is invalid."
    {"slow_link_size", true, Debugfs("sif /d/slow size 200\n"), 0, 0, "symbolic link"},
    // "Free inodes count wrong for group #0 (3, counted=169)."
    {"group_free_inodes", false, Debugfs("set_bg 0 free_inodes_count 3\n"), 0, resizer::kCorruptGroupDescriptorCode, "free inode count"},
    // "Free blocks count wrong for group #0 (5, counted=5902)."
    {"group_free_blocks", false, Debugfs("set_bg 0 free_blocks_count 5\n"), 0, resizer::kCorruptGroupDescriptorCode, "free block count"},
    // "Directories count wrong for group #0 (9, counted=5)."
    {"group_directories", false, Debugfs("set_bg 0 used_dirs_count 9\n"), 0, resizer::kCorruptGroupDescriptorCode, "directory count"},
    // "Superblock has an invalid journal (inode 8)."
    {"journal_fields_without_journal", false, Debugfs("ssv journal_inum 8\n"), 0, resizer::kCorruptGroupDescriptorCode, "journal fields"},
    // "Duplicate entry 'f1' found." / "Entry 'f1' in /d (13) has a non-unique filename."
    {"duplicate_entry", false, Rename("/d", "f2", "f1"), 0, resizer::kCorruptDirectoryCode, "duplicate entry 'f1'"},
    // "Entry '.' in /d (N) is duplicate '.' entry."
    {"duplicate_dot", false, Rename("/d", "x", "."), 0, resizer::kCorruptDirectoryCode, "duplicate '.'"},
    // "Directory inode 27 has an unallocated block #1."
    {"directory_hole", false,
     [](const std::string& image) {
       const uint32_t b = BlockOf(image, "/many", 1);
       ext_test::Debugfs(image, "sif /many block[1] 0\nfreeb " + std::to_string(b) + "\nsif /many blocks " +
                                    std::to_string(std::stoul(RunToolOk({"debugfs", "-R", "stat /many", image})
                                                                  .substr(RunToolOk({"debugfs", "-R", "stat /many", image}).find("Blockcount: ") + 12)) - 2) + "\n");
     },
     0, resizer::kInvalidFileSizeCode, "directory with a hole"},
    // "Interior extent node level 0 of inode 15: Logical start 5 does not match logical start 0 at next level."
    {"extent_index_start", true, Debugfs("sif /d/e/holes block[3] 5\n"), 0, resizer::kCorruptInodeCode, "extent index start"},
    // "Inode 13 has corrupt extent header."
    {"directory_extent_header", true, Debugfs("sif /d block[1] 1\n"), 0, resizer::kCorruptInodeCode, "extent node header"},
    // "Fast symlink 24 has EXTENT_FL set."
    {"fast_link_extents_flag", true, Debugfs("sif /d/fast flags 0x80000\n"), 0, resizer::kCorruptInodeCode, "extents flag"},
    // "Deleted inode 21 has zero dtime." / "Block bitmap differences: -(2314--2328)"
    {"orphan_extents", true,
     [](const std::string& image) {
       const uint32_t ino = InodeOf(image, "/d/f5");
       ext_test::Debugfs(image, "unlink /d/f5\nsif <" + std::to_string(ino) + "> links_count 0\nssv last_orphan " +
                                    std::to_string(ino) + "\nsif <" + std::to_string(ino) + "> block[3] 7\n");
     },
     0, kNone, "inode"},
    // "Extended attribute block for inode 20 (/d/f4) is invalid (99999999)."
    {"attribute_block_above_volume", false, Debugfs("sif /d/f4 file_acl 99999999\n"), resizer::kInvalidBlockListCode, kNone, "inode"},
    // "i_file_acl_hi for inode 20 (/d/f4) is 1, should be zero."
    {"attribute_block_high_word", false, Debugfs("sif /d/f4 file_acl 0x100000000\n"), 0, resizer::kCorruptInodeCode, "above 32 bits"},
    // "Entry 'x' in /d (13) has an incorrect filetype (was 2, should be 1)."
    {"entry_file_type", false, SetEntryType("/d", "x", 2), 0, resizer::kCorruptDirectoryCode, "has file type 2"},
    // "Entry 'x' in /d (13) has an incorrect filetype (was 200, should be 1)."
    {"entry_file_type_beyond_every_type", false, SetEntryType("/d", "x", 200), 0, resizer::kCorruptDirectoryCode,
     "has file type 200, which names no file type"},
    // "Inode 21, i_size is 4398046511204, should be 1024." (the high size word set)
    {"size_above_largest", false, Debugfs("sif /d/x size 0x40000000064\n"), 0, resizer::kInvalidFileSizeCode, "above the largest file size"},
    // "Inode 21 has imagic flag set."
    {"imagic_flag", false, Debugfs("sif /d/x flags 0x2000\n"), 0, resizer::kCorruptInodeCode, "imagic flag"},
    // "Symlink /d/fast (inode #24) is invalid." (the high size word set)
    {"link_size_high_word", false, Debugfs("sif /d/fast size 0x100000002\n"), 0, 0, "symbolic link"},
    // "Corruption found in superblock.  (desc_size = 58368)."
    {"descriptor_size", false, Debugfs("ssv desc_size 58368\n"), 0, resizer::kCorruptGroupDescriptorCode, "descriptor size"},
    // "Superblock has an invalid journal (inode 8)."
    {"journal_size_one", true, Debugfs("sif <8> size 1\n"), 0, resizer::kInvalidFileSizeCode, "journal size"},
};

class ExtCheckFindings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new orvik_test::ScratchDir;
    MakeSource(dir_->Join("src"));
    ext_test::MakeExt(dir_->Join("ext2.img"), 8u << 20,
                      {"-t", "ext2", "-b", "1024", "-N", "256", "-d", dir_->Join("src")});
    ext_test::MakeExt(dir_->Join("ext4.img"), 16u << 20,
                      {"-t", "ext4", "-b", "1024", "-N", "256", "-O", ext_test::kExt4Features, "-d", dir_->Join("src")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static orvik_test::ScratchDir* dir_;
};

orvik_test::ScratchDir* ExtCheckFindings::dir_ = nullptr;

TEST_F(ExtCheckFindings, CleanBasesAreSound) {
  for (const char* base : {"ext2.img", "ext4.img"}) {
    EXPECT_EQ(RunTool({"e2fsck", "-fn", dir_->Join(base)}).status, 0) << base;
    const orvik_test::CheckVerdict v = orvik_test::CheckImage(dir_->Join(base), std::strcmp(base, "ext2.img") == 0 ? resizer::kFSExt2 : resizer::kFSExt4);
    EXPECT_TRUE(v.sound()) << base << ": " << v.Describe();
  }
}

TEST_F(ExtCheckFindings, EachDamageIsFoundWhereE2fsckFindsIt) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string image = dir_->Join(std::string(row.name) + ".img");
    RunToolOk({"cp", "--sparse=always", dir_->Join(row.ext4 ? "ext4.img" : "ext2.img"), image});
    row.damage(image);
    const orvik_test::ToolResult peer = RunTool({"e2fsck", "-fn", image});
    EXPECT_NE(peer.status, 0) << "e2fsck accepts the damage: " << peer.out;
    const orvik_test::CheckVerdict v = orvik_test::CheckImage(image, row.ext4 ? resizer::kFSExt4 : resizer::kFSExt2);
    orvik_test::ExpectFound(v, row.error, row.finding, false, row.mention);
    unlink(image.c_str());
  }
}

// The metadata of a base worth damaging: superblock, descriptors, the first
// inode-table blocks, directory blocks, the extent node of /d/e/holes.
std::vector<orvik_test::DamageRegion> MetadataRegions(const std::string& image) {
  std::vector<orvik_test::DamageRegion> regions = {{"superblock", 1024, 1024}, {"descriptors", 2048, 1024}};
  const std::string dump = RunToolOk({"dumpe2fs", image});
  const size_t at = dump.find("Inode table at ");
  regions.push_back({"inode table", std::stoull(dump.substr(at + 15)) * 1024, 8 * 1024});
  const size_t bitmap = dump.find("Block bitmap at ");
  regions.push_back({"block bitmap", std::stoull(dump.substr(bitmap + 16)) * 1024, 1024});
  for (const char* d : {"/", "/d", "/many", "/d/e"}) regions.push_back({std::string("directory ") + d, uint64_t{BlockOf(image, d, 0)} * 1024, 1024});
  const std::string stat = RunToolOk({"debugfs", "-R", "stat /d/e/holes", image});
  const size_t node = stat.find("(ETB0):");
  if (node != std::string::npos) regions.push_back({"extent node", std::stoull(stat.substr(node + 7)) * 1024, 1024});
  return regions;
}

// No randomly damaged image that e2fsck -fn rejects is called sound. The
// suite runs a bounded count; ORVIK_DAMAGE_IMAGES=300 runs more by hand.
TEST_F(ExtCheckFindings, RandomDamageThatE2fsckRejectsIsNeverSound) {
  for (const char* base : {"ext2.img", "ext4.img"}) {
    const std::string image = dir_->Join(base);
    const std::vector<uint8_t> clean = orvik_test::ReadBytes(image, 0, std::strcmp(base, "ext2.img") == 0 ? 8u << 20 : 16u << 20);
    const orvik_test::DamageCounts counts = orvik_test::RunRandomDamage(
        clean, MetadataRegions(image), std::strcmp(base, "ext2.img") == 0 ? resizer::kFSExt2 : resizer::kFSExt4, 35, 60, 25.0,
        [](const std::string& damaged) { return RunTool({"e2fsck", "-fn", damaged}).status != 0; }, dir_->Join("damaged.img"));
    RecordProperty(base, counts.Summary());
    std::printf("%s: %s\n", base, counts.Summary().c_str());
    EXPECT_GT(counts.peer_rejects, 0u) << base;
    EXPECT_EQ(counts.sound_of_rejected, 0u) << base << ": " << counts.Summary();
  }
}

}  // namespace
