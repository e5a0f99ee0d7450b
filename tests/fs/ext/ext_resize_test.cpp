// Tests of the Ext resize and copy: populated volumes made by mke2fs and the kernel, shrunk, grown, moved and copied, then checked by e2fsck and compared file by file.
#include "engine/engine_errors.h"
#include "engine/operation.h"
#include "engine/partition_information.h"
#include "ext_test_support.h"
#include "support/tree_manifest.h"
#include "fs/ext/ext2_processor.h"
#include "fs/ext/ext2_remap.h"
#include "fs/ext/ext_structures.h"

#include <orvik/progress_sink.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

constexpr uint64_t kMiB = 1u << 20;

// ---- fixtures ----

void Write(const std::string& path, const std::vector<uint8_t>& bytes) { orvik_test::WriteFile(path, bytes); }

void SetXattr(const std::string& path, const std::string& name, const std::vector<uint8_t>& value) {
  ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << path << " " << name;
}

// Fills a mounted volume with fixed content from `seed`: many small files in
// one directory, a tree, large and sparse files, two files written in
// interleaved pieces, symbolic links of both kinds, hard links, device
// nodes, a fifo, and extended attributes in the inode and in shared blocks.
void Populate(const std::string& m, uint32_t seed, uint32_t small_files) {
  ASSERT_EQ(mkdir((m + "/many").c_str(), 0755), 0);
  for (uint32_t i = 0; i < small_files; ++i)
    orvik_test::WriteSeededFile(m + "/many/file-with-a-longer-name-" + std::to_string(i),
                                (i * 2654435761u + seed) % 3000, seed + i);
  ASSERT_EQ(mkdir((m + "/tree").c_str(), 0750), 0);
  for (uint32_t d = 0; d < 30; ++d) {
    const std::string dir = m + "/tree/d" + std::to_string(d);
    ASSERT_EQ(mkdir(dir.c_str(), 0700 + d % 8), 0);
    for (uint32_t f = 0; f < 12; ++f)
      orvik_test::WriteSeededFile(dir + "/f" + std::to_string(f), (d * 977 + f * 131) % 20000, seed * 31 + d * 12 + f);
    ASSERT_EQ(chown(dir.c_str(), 1000 + d, 2000 + d), 0);
  }
  orvik_test::WriteSeededFile(m + "/big", 5 * kMiB + 123, seed + 7);
  {
    const int fd = open((m + "/sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> piece = orvik_test::RandomBytes(9000, seed + 8);
    for (off_t at : {off_t{0}, off_t{3 * kMiB}, off_t{9 * kMiB + 17}})
      ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), at), static_cast<ssize_t>(piece.size()));
    close(fd);
  }
  {
    // Interleaved appends leave both files in many pieces.
    const int a = open((m + "/frag-a").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    const int b = open((m + "/frag-b").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (uint32_t i = 0; i < 200; ++i) {
      const std::vector<uint8_t> piece = orvik_test::RandomBytes(4096, seed * 1000 + i);
      ASSERT_EQ(write(i % 2 ? a : b, piece.data(), piece.size()), 4096);
      fsync(i % 2 ? a : b);
    }
    close(a);
    close(b);
  }
  ASSERT_EQ(symlink("big", (m + "/fast-link").c_str()), 0);
  ASSERT_EQ(symlink(std::string(300, 'x').c_str(), (m + "/slow-link").c_str()), 0);
  ASSERT_EQ(link((m + "/big").c_str(), (m + "/tree/d3/big-again").c_str()), 0);
  ASSERT_EQ(link((m + "/tree/d1/f1").c_str(), (m + "/many/hard").c_str()), 0);
  ASSERT_EQ(mknod((m + "/char").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  ASSERT_EQ(mknod((m + "/block").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
  ASSERT_EQ(mkfifo((m + "/fifo").c_str(), 0644), 0);
  for (uint32_t f = 0; f < 6; ++f) {
    const std::string p = m + "/tree/d2/f" + std::to_string(f);
    SetXattr(p, "user.small", {uint8_t('a' + f)});
    SetXattr(p, "user.shared", std::vector<uint8_t>(400, 0x5A));  // one shared attribute block
  }
  SetXattr(m + "/big", "user.own", orvik_test::RandomBytes(600, seed + 9));
  for (uint32_t f = 0; f < 12; f += 3) {
    const struct timespec times[2] = {{1000000000 + f, 5}, {1200000000 + f, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, (m + "/tree/d5/f" + std::to_string(f)).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
}

void MakeSource(const std::string& image, uint64_t bytes, const std::vector<std::string>& mkfs, uint32_t seed,
                uint32_t small_files, const std::string& mount_point) {
  ext_test::MakeExt(image, bytes, mkfs);
  orvik_test::LoopDevice loop(image);
  ASSERT_TRUE(loop.ok());
  mkdir(mount_point.c_str(), 0700);
  orvik_test::Mount mount(loop.path(), mount_point);
  ASSERT_TRUE(mount.ok());
  Populate(mount_point, seed, small_files);
}

// ---- the manifest: every file's kind, mode, owner, links, times, contents and attributes ----

// The volume at [start, start + sectors) of `image` (512-byte sectors),
// mounted read-only by the kernel.
std::map<std::string, std::string> Manifest(const std::string& image, const std::string& mount_point,
                                            uint64_t start = 0, uint64_t sectors = 0) {
  std::map<std::string, std::string> out;
  std::string path = image;
  if (start != 0 || sectors != 0) {
    path = image + ".part";
    RunToolOk({"dd", "if=" + image, "of=" + path, "bs=512", "skip=" + std::to_string(start),
               "count=" + std::to_string(sectors), "status=none"});
  }
  orvik_test::LoopDevice::Options options;
  options.read_only = true;
  orvik_test::LoopDevice loop(path, options);
  EXPECT_TRUE(loop.ok());
  if (!loop.ok()) return out;
  mkdir(mount_point.c_str(), 0700);
  orvik_test::Mount mount(loop.path(), mount_point, "", "ro");
  EXPECT_TRUE(mount.ok()) << path;
  if (!mount.ok()) return out;
  out = orvik_test::TreeLines(mount_point, orvik_test::kManifestEverything & ~orvik_test::kManifestKind);
  out.erase("/lost+found");
  return out;
}

// e2fsck -fn of the volume at [start, start + sectors) of `image`.
int Check(const std::string& image, uint64_t start = 0, uint64_t sectors = 0, std::string* log = nullptr) {
  std::string path = image;
  if (start != 0 || sectors != 0) {
    path = image + ".part";
    RunToolOk({"dd", "if=" + image, "of=" + path, "bs=512", "skip=" + std::to_string(start),
               "count=" + std::to_string(sectors), "status=none"});
  }
  const orvik_test::ToolResult r = RunTool({"e2fsck", "-fn", path});
  if (log != nullptr) *log = r.out + r.err;
  return r.status;
}

void ExpectSameFiles(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.size(), after.size());
  for (const auto& [path, line] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      ADD_FAILURE() << "missing " << path;
      continue;
    }
    EXPECT_EQ(line, it->second) << path;
  }
}

// ---- running the engine's copy ----

struct Plan {
  uint32_t type = resizer::kFSExt2;  // the destination's
  uint64_t start = 0, size = 0;      // the destination's placement in sectors
  bool smallest = false;
  uint32_t feature_values = 0, feature_mask = 0;
  resizer::ProgressSink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
};

// Copies the volume at [from, from + sectors) of `source` into `destination`
// (the same file: one disk) as the driver of a copy or resize does.
Common::Error Copy(const std::string& source, uint64_t from, uint64_t sectors, const std::string& destination,
                   const Plan& run, resizer::PartitionInformation* result = nullptr) {
  Common::Error error;
  std::unique_ptr<resizer::FileDisk> src(resizer::FileDisk::Open(source, true, 512, error));
  EXPECT_NE(src, nullptr);
  std::unique_ptr<resizer::FileDisk> other;
  resizer::FileDisk* dst = src.get();
  if (destination != source) {
    other.reset(resizer::FileDisk::Open(destination, true, 512, error));
    EXPECT_NE(other, nullptr);
    dst = other.get();
  }
  resizer::PartitionInformation in;
  in.disk = src.get();
  in.sector_size = 512;
  in.start = from;
  in.partition_size = in.fs_size = sectors;
  in.candidate_types = 0xFFFFFFFFu;
  in.cancel = run.cancel;
  resizer::PartitionInformation out;
  out.disk = dst;
  out.sector_size = 512;
  out.start = run.start;
  out.partition_size = out.fs_size = run.size;
  out.cancel = run.cancel;
  resizer::VolumeParameters p;
  p.fs_type = run.type;
  p.smallest = run.smallest;
  p.ext_feature_values = run.feature_values;
  p.ext_feature_mask = run.feature_mask;
  p.progress_sink = run.sink;
  const Common::Error e = resizer::RunOperationGuarded(
      resizer::kOptOpenFromDisk | resizer::kOptReadControl | resizer::kOptDestination | resizer::kOptResize, &p, &in,
      nullptr, &out, nullptr);
  if (result != nullptr) *result = out;
  return e;
}

uint64_t Sectors(const std::string& image) {
  struct stat st;
  return stat(image.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) / 512 : 0;
}

// ---- placements ----

// Blocks per group x inode size / inode-table blocks per group, by dumpe2fs.
uint64_t BytesPerInode(const std::string& image) {
  auto h = ext_test::DumpHeader(image);
  return std::stoull(h["Blocks per group"]) * std::stoull(h["Inode size"]) / std::stoull(h["Inode blocks per group"]);
}

enum class Move { kShrink60, kShrinkMin, kGrow2, kForwardPartGroup, kBackwardWholeGroup, kLargerDisk, kSmallerDisk };

struct Case {
  const char* name;
  uint32_t type;
  std::vector<std::string> mkfs;
  uint64_t bytes;
  uint32_t small_files;
  Move move;
};

std::string Name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

class ExtResizeTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExtResizeTest, CheckerAcceptsAndEveryFileIsKept) {
  const Case c = GetParam();
  ScratchDir dir;
  const std::string made = dir.Join("made.img"), mnt = dir.Join("mnt");
  MakeSource(made, c.bytes, c.mkfs, 11, c.small_files, mnt);
  ASSERT_EQ(Check(made), 0);
  const auto before = Manifest(made, mnt);
  const uint64_t n = c.bytes / 512;
  const uint32_t block = static_cast<uint32_t>(std::stoul(ext_test::DumpHeader(made)["Block size"]));
  const uint64_t group = uint64_t{8} * block * (block / 512);  // sectors per group
  const uint64_t source_ratio = BytesPerInode(made);

  std::string image = made, target = made;
  uint64_t from = 0;
  Plan run;
  run.type = c.type;
  switch (c.move) {
    case Move::kShrink60: run.size = n * 6 / 10; break;
    case Move::kShrinkMin:
      run.size = n;
      run.smallest = true;
      break;
    case Move::kGrow2: {
      // Stale bytes where the new groups' inode tables go: they must read as zeros afterwards.
      const int fd = open(made.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const std::vector<uint8_t> stale(kMiB, 0xA5);
      for (uint64_t at = c.bytes; at < 2 * c.bytes; at += kMiB)
        ASSERT_EQ(pwrite(fd, stale.data(), stale.size(), static_cast<off_t>(at)), static_cast<ssize_t>(kMiB));
      close(fd);
      run.size = 2 * n;
      break;
    }
    case Move::kForwardPartGroup:
      ASSERT_EQ(truncate(made.c_str(), static_cast<off_t>(2 * c.bytes)), 0);
      run.start = group / 2 + 2 * (block / 512);
      run.size = n;
      break;
    case Move::kBackwardWholeGroup: {
      image = target = dir.Join("shifted.img");
      orvik_test::MakeImage(image, c.bytes + group * 512);
      RunToolOk({"dd", "if=" + made, "of=" + image, "bs=512", "seek=" + std::to_string(group), "conv=notrunc,sparse",
                 "status=none"});
      from = group;
      run.size = n;
      break;
    }
    case Move::kLargerDisk:
      target = dir.Join("larger.img");
      orvik_test::MakeImage(target, c.bytes * 3 / 2);
      run.size = Sectors(target);
      break;
    case Move::kSmallerDisk:
      target = dir.Join("smaller.img");
      orvik_test::MakeImage(target, c.bytes * 3 / 4);
      run.size = Sectors(target);
      break;
  }
  const std::string peer = dir.Join("peer.img");
  if (c.move == Move::kShrinkMin) {
    RunToolOk({"cp", "--sparse=always", made, peer});
    RunToolOk({"resize2fs", "-f", "-M", peer});
  }
  resizer::PartitionInformation out;
  const Common::Error e = Copy(image, from, n, target, run, &out);
  ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode() << " at " << e.SiteHigh() << ":" << std::dec << e.SiteLow();
  const uint64_t placed = out.fs_size;
  ASSERT_GT(placed, 0u);
  std::string log;
  EXPECT_EQ(Check(target, run.start, placed, &log), 0) << log;
  ExpectSameFiles(before, Manifest(target, mnt, run.start, placed));
  // The destination keeps the source's bytes per inode.
  if (c.move != Move::kShrinkMin) {
    // (within the rounding of a single group's table to whole blocks)
    EXPECT_NEAR(static_cast<double>(BytesPerInode(target + ".part")), static_cast<double>(source_ratio),
                source_ratio / 100.0);
  }
  // Huge-file counts and directory link counts keep their features: the
  // copied inodes are read under them.
  if (c.type == resizer::kFSExt4) {
    const std::string had = ext_test::DumpHeader(made)["Filesystem features"];
    const std::string has = ext_test::DumpHeader(target + ".part")["Filesystem features"];
    for (const char* f : {"huge_file", "dir_nlink"}) {
      if (had.find(f) != std::string::npos) {
        EXPECT_NE(has.find(f), std::string::npos) << f << " in " << has;
      }
    }
  }
  if (c.move == Move::kShrinkMin) {
    // No larger than resize2fs -M reaches on a copy of the source, plus one group.
    const uint64_t peer_blocks = std::stoull(ext_test::DumpHeader(peer)["Block count"]);
    EXPECT_LE(placed / (block / 512), peer_blocks + 8 * block);
  }
}

const std::vector<std::string> kExt2Small = {"-t", "ext2", "-b", "1024"};
const std::vector<std::string> kExt3Large = {"-t", "ext3", "-b", "4096", "-g", "8192", "-J", "size=4"};
const std::vector<std::string> kExt4 = {"-t", "ext4", "-O", ext_test::kExt4Features, "-b", "1024", "-J", "size=2"};

INSTANTIATE_TEST_SUITE_P(
    Placements, ExtResizeTest,
    ::testing::Values(Case{"Ext2Shrink60", resizer::kFSExt2, kExt2Small, 48 * kMiB, 2500, Move::kShrink60},
                      Case{"Ext2ShrinkToMinimum", resizer::kFSExt2, kExt2Small, 48 * kMiB, 2500, Move::kShrinkMin},
                      Case{"Ext2Grow", resizer::kFSExt2, kExt2Small, 48 * kMiB, 2500, Move::kGrow2},
                      Case{"Ext2ForwardByPartOfAGroup", resizer::kFSExt2, kExt2Small, 48 * kMiB, 2500,
                           Move::kForwardPartGroup},
                      Case{"Ext2BackwardByAGroup", resizer::kFSExt2, kExt2Small, 48 * kMiB, 2500,
                           Move::kBackwardWholeGroup},
                      Case{"Ext2ToLargerDisk", resizer::kFSExt2, kExt2Small, 48 * kMiB, 2500, Move::kLargerDisk},
                      Case{"Ext2ToSmallerDisk", resizer::kFSExt2, kExt2Small, 48 * kMiB, 2500, Move::kSmallerDisk},
                      Case{"Ext3Shrink60", resizer::kFSExt3, kExt3Large, 96 * kMiB, 2000, Move::kShrink60},
                      Case{"Ext3ShrinkToMinimum", resizer::kFSExt3, kExt3Large, 96 * kMiB, 2000, Move::kShrinkMin},
                      Case{"Ext3Grow", resizer::kFSExt3, kExt3Large, 96 * kMiB, 2000, Move::kGrow2},
                      Case{"Ext3ForwardByPartOfAGroup", resizer::kFSExt3, kExt3Large, 96 * kMiB, 2000,
                           Move::kForwardPartGroup},
                      Case{"Ext3BackwardByAGroup", resizer::kFSExt3, kExt3Large, 96 * kMiB, 2000,
                           Move::kBackwardWholeGroup},
                      Case{"Ext3ToLargerDisk", resizer::kFSExt3, kExt3Large, 96 * kMiB, 2000, Move::kLargerDisk},
                      Case{"Ext3ToSmallerDisk", resizer::kFSExt3, kExt3Large, 96 * kMiB, 2000, Move::kSmallerDisk},
                      Case{"Ext4Shrink60", resizer::kFSExt4, kExt4, 64 * kMiB, 2000, Move::kShrink60},
                      Case{"Ext4ShrinkToMinimum", resizer::kFSExt4, kExt4, 64 * kMiB, 2000, Move::kShrinkMin},
                      Case{"Ext4Grow", resizer::kFSExt4, kExt4, 64 * kMiB, 2000, Move::kGrow2},
                      Case{"Ext4ForwardByPartOfAGroup", resizer::kFSExt4, kExt4, 64 * kMiB, 2000,
                           Move::kForwardPartGroup},
                      Case{"Ext4BackwardByAGroup", resizer::kFSExt4, kExt4, 64 * kMiB, 2000, Move::kBackwardWholeGroup},
                      Case{"Ext4ToSmallerDisk", resizer::kFSExt4, kExt4, 64 * kMiB, 2000, Move::kSmallerDisk}),
    Name);

// ---- changes of kind and features ----

struct Conversion {
  const char* name;
  uint32_t source_type;
  std::vector<std::string> mkfs;
  uint32_t type;  // the destination's
  uint32_t feature_values, feature_mask;
  bool in_place;  // shrink in place, else copy to a disk of the same size
  const char* feature;  // dumpe2fs feature expected on the result ("!x": absent)
};

std::string ConversionName(const ::testing::TestParamInfo<Conversion>& info) { return info.param.name; }

class ExtResizeConversionTest : public ::testing::TestWithParam<Conversion> {};

TEST_P(ExtResizeConversionTest, CheckerAcceptsAndEveryFileIsKept) {
  const Conversion c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("s.img"), mnt = dir.Join("mnt");
  constexpr uint64_t kBytes = 40 * kMiB;
  MakeSource(image, kBytes, c.mkfs, 5, 800, mnt);
  ASSERT_EQ(Check(image), 0);
  const auto before = Manifest(image, mnt);
  Plan run;
  run.type = c.type;
  run.feature_values = c.feature_values;
  run.feature_mask = c.feature_mask;
  std::string target = image;
  if (c.in_place) {
    run.size = kBytes / 512 * 7 / 10;
  } else {
    target = dir.Join("t.img");
    orvik_test::MakeImage(target, kBytes);
    run.size = kBytes / 512;
  }
  resizer::PartitionInformation out;
  const Common::Error e = Copy(image, 0, kBytes / 512, target, run, &out);
  ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode() << " at " << e.SiteHigh() << ":" << std::dec << e.SiteLow();
  const std::string result = dir.Join("r.img");
  RunToolOk({"dd", "if=" + target, "of=" + result, "bs=512", "count=" + std::to_string(out.fs_size), "status=none"});
  std::string log;
  EXPECT_EQ(Check(result, 0, 0, &log), 0) << log;
  const std::string features = ext_test::DumpHeader(result)["Filesystem features"];
  const std::string wanted = c.feature[0] == '!' ? c.feature + 1 : c.feature;
  EXPECT_EQ(features.find(wanted) != std::string::npos, c.feature[0] != '!') << features;
  ExpectSameFiles(before, Manifest(result, mnt));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ExtResizeConversionTest,
    ::testing::Values(
        Conversion{"Ext3ToExt2DropsTheJournal", resizer::kFSExt3, {"-t", "ext3", "-b", "1024"}, resizer::kFSExt2, 0, 0,
                   false, "!has_journal"},
        Conversion{"Ext3ToExt2InPlace", resizer::kFSExt3, {"-t", "ext3", "-b", "2048"}, resizer::kFSExt2, 0, 0, true,
                   "!has_journal"},
        Conversion{"Ext2ToExt3GetsAJournal", resizer::kFSExt2, {"-t", "ext2", "-b", "1024"}, resizer::kFSExt3, 0, 0,
                   false, "has_journal"},
        Conversion{"Ext2ToExt3InPlace", resizer::kFSExt2, {"-t", "ext2", "-b", "4096"}, resizer::kFSExt3, 0, 0, true,
                   "has_journal"},
        Conversion{"FileTypeOff", resizer::kFSExt2, {"-t", "ext2", "-b", "1024"}, resizer::kFSExt2, 0, 0x4, false,
                   "!filetype"},
        Conversion{"FileTypeOnInPlace", resizer::kFSExt2, {"-t", "ext2", "-b", "1024", "-O", "^filetype"},
                   resizer::kFSExt2, 0x4, 0x4, true, "filetype"},
        Conversion{"FileTypeOnToExt3", resizer::kFSExt2, {"-t", "ext2", "-b", "4096", "-O", "^filetype"},
                   resizer::kFSExt3, 0x4, 0x4, false, "filetype"},
        Conversion{"DirectoryIndexOff", resizer::kFSExt3, {"-t", "ext3", "-b", "1024"}, resizer::kFSExt3, 0, 0x40, true,
                   "!dir_index"}),
    ConversionName);

// ---- a source whose journal needs recovery ----

// "located at block B, offset 0xO" of debugfs imap.
std::pair<uint64_t, uint32_t> InodePlace(const std::string& image, const std::string& path) {
  const std::string out = RunTool({"debugfs", "-R", "imap " + path, image}).out;
  const size_t at = out.find("located at block ");
  const size_t off = out.find("offset 0x");
  if (at == std::string::npos || off == std::string::npos) return {0, 0};
  return {std::stoull(out.substr(at + 17)), static_cast<uint32_t>(std::stoul(out.substr(off + 9), nullptr, 16))};
}

struct Recovery {
  const char* name;
  bool other_disk;  // else grown in place (the journal's blocks are written home first)
  uint32_t type;
};

class ExtResizeRecoveryTest : public ::testing::TestWithParam<Recovery> {};

TEST_P(ExtResizeRecoveryTest, CopyHoldsTheReplayedData) {
  const Recovery c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("s.img"), mnt = dir.Join("mnt");
  constexpr uint64_t kBytes = 40 * kMiB;
  constexpr uint32_t kBlock = 1024;
  MakeSource(image, kBytes, {"-t", "ext3", "-b", "1024"}, 3, 300, mnt);
  // One committed transaction: new contents for the first block of /big and
  // a new modification time for /tree/d4/f4 in its inode-table block.
  const uint32_t data_block = static_cast<uint32_t>(std::stoul(RunToolOk({"debugfs", "-R", "bmap /big 0", image})));
  const auto [table_block, offset] = InodePlace(image, "/tree/d4/f4");
  ASSERT_NE(table_block, 0u);
  std::vector<uint8_t> table = orvik_test::ReadBytes(image, table_block * kBlock, kBlock);
  resizer::ext::PutLe32(table.data() + offset + 16, 1111111111);
  Write(dir.Join("T"), table);
  Write(dir.Join("D"), orvik_test::RandomBytes(kBlock, 77));
  ext_test::Debugfs(image, "jo\njw -b " + std::to_string(data_block) + " " + dir.Join("D") + "\njw -b " +
                               std::to_string(table_block) + " " + dir.Join("T") + "\njc\n");
  ASSERT_NE(ext_test::DumpHeader(image)["Filesystem features"].find("needs_recovery"), std::string::npos);
  const std::string reference = dir.Join("ref.img");
  RunToolOk({"cp", "--sparse=always", image, reference});
  ASSERT_EQ(RunTool({"e2fsck", "-E", "journal_only", "-y", reference}).status, 0);
  const auto replayed = Manifest(reference, mnt);
  ASSERT_EQ(replayed.at("/tree/d4/f4").find(" m1111111111."), replayed.at("/tree/d4/f4").find(" m"));

  Plan run;
  run.type = c.type;
  std::string target = image;
  if (c.other_disk) {
    target = dir.Join("t.img");
    orvik_test::MakeImage(target, kBytes * 2);
  } else {
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(2 * kBytes)), 0);
  }
  run.size = 2 * kBytes / 512;
  resizer::PartitionInformation out;
  const Common::Error e = Copy(image, 0, kBytes / 512, target, run, &out);
  ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode() << " at " << e.SiteHigh() << ":" << std::dec << e.SiteLow();
  std::string log;
  EXPECT_EQ(Check(target, 0, out.fs_size, &log), 0) << log;
  const auto fields = ext_test::DumpHeader(target);
  EXPECT_EQ(fields.at("Filesystem features").find("needs_recovery"), std::string::npos);
  if (c.type == resizer::kFSExt3) {
    EXPECT_EQ(fields.at("Journal start"), "0");
  }
  ExpectSameFiles(replayed, Manifest(target, mnt, 0, out.fs_size));
}

INSTANTIATE_TEST_SUITE_P(Placements, ExtResizeRecoveryTest,
                         ::testing::Values(Recovery{"OtherDisk", true, resizer::kFSExt3},
                                           Recovery{"OtherDiskWithoutJournal", true, resizer::kFSExt2},
                                           Recovery{"GrownInPlace", false, resizer::kFSExt3}),
                         [](const ::testing::TestParamInfo<Recovery>& info) { return std::string(info.param.name); });

// ---- progress and cancel ----

// Records the reports; raises the cancel flag at the first one that counts
// written bytes when asked (a move in place stops before its first write,
// and only then).
class Recorder : public resizer::ProgressSink {
 public:
  explicit Recorder(std::atomic<bool>* cancel) : cancel_(cancel) {}
  void Report(uint32_t step, uint32_t scale, uint64_t bytes, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancel_ != nullptr && bytes != 0) cancel_->store(true);
    last_step_ = step;
    last_scale_ = scale;
    last_bytes_ = bytes;
    ++reports_;
  }
  uint32_t reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  uint32_t last_step() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_scale_ == 0 ? 0 : last_step_ * 1000 / last_scale_;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool>* cancel_;
  uint32_t last_step_ = 0, last_scale_ = 0, reports_ = 0;
  uint64_t last_bytes_ = 0;
};

struct CancelCase {
  const char* name;
  bool overlapping;  // a move within one image: cancel is refused once it starts
};

class ExtResizeProgressTest : public ::testing::TestWithParam<CancelCase> {};

TEST_P(ExtResizeProgressTest, CancelAtTheFirstReport) {
  const CancelCase c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("s.img"), mnt = dir.Join("mnt");
  constexpr uint64_t kBytes = 40 * kMiB;
  MakeSource(image, kBytes, {"-t", "ext3", "-b", "1024"}, 9, 800, mnt);
  const auto before = Manifest(image, mnt);
  std::atomic<bool> cancel{false};
  Recorder recorder(&cancel);
  Plan run;
  run.type = resizer::kFSExt3;
  run.sink = &recorder;
  run.cancel = &cancel;
  std::string target = image;
  if (c.overlapping) {
    ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(2 * kBytes)), 0);
    run.start = 4096 + 6;
  } else {
    target = dir.Join("t.img");
    orvik_test::MakeImage(target, kBytes);
  }
  run.size = kBytes / 512;
  resizer::PartitionInformation out;
  const Common::Error e = Copy(image, 0, kBytes / 512, target, run, &out);
  EXPECT_GT(recorder.reports(), 0u);
  if (c.overlapping) {
    ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode();
    EXPECT_EQ(recorder.last_step(), 1000u);
    EXPECT_EQ(Check(image, run.start, out.fs_size), 0);
    ExpectSameFiles(before, Manifest(image, mnt, run.start, out.fs_size));
  } else {
    EXPECT_EQ(e.GetCode(), resizer::kCanceledCode);
    EXPECT_EQ(Check(image), 0);
    ExpectSameFiles(before, Manifest(image, mnt));
  }
}

INSTANTIATE_TEST_SUITE_P(Placements, ExtResizeProgressTest,
                         ::testing::Values(CancelCase{"OtherDisk", false}, CancelCase{"OverlappingMove", true}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

TEST(ExtResizeProgress, EveryAnnouncedSectorIsWritten) {
  ScratchDir dir;
  const std::string image = dir.Join("s.img"), target = dir.Join("t.img"), mnt = dir.Join("mnt");
  constexpr uint64_t kBytes = 40 * kMiB;
  MakeSource(image, kBytes, {"-t", "ext2", "-b", "4096"}, 4, 500, mnt);
  orvik_test::MakeImage(target, kBytes);
  Recorder recorder(nullptr);
  Plan run;
  run.type = resizer::kFSExt3;
  run.sink = &recorder;
  run.size = kBytes / 512;
  // The driver's own check fails the copy when the sectors written differ from the announced total.
  const Common::Error e = Copy(image, 0, kBytes / 512, target, run);
  ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode() << " at " << e.SiteHigh() << ":" << std::dec << e.SiteLow();
  EXPECT_EQ(recorder.last_step(), 1000u);
}

// ---- what an in-place resize writes ----

// The bytes this process has handed to write calls so far.
uint64_t BytesWritten() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

// A grow in place moves no inode: the inode-table, directory and mapping
// blocks keep their bytes and are not written again (the grow writes fewer
// bytes than the used inodes fill). The result checks clean, keeps every
// file, and the kernel fills the new groups.
TEST(ExtResizeWrites, GrowInPlaceLeavesUnchangedBlocksAlone) {
  ScratchDir dir;
  const std::string image = dir.Join("s.img"), mnt = dir.Join("mnt");
  constexpr uint64_t kBytes = 48 * kMiB;
  MakeSource(image, kBytes, {"-t", "ext4", "-O", ext_test::kExt4Features, "-b", "1024"}, 5, 3000, mnt);
  ASSERT_EQ(Check(image), 0);
  const auto before = Manifest(image, mnt);
  auto h = ext_test::DumpHeader(image);
  const uint64_t used_inodes = std::stoull(h["Inode count"]) - std::stoull(h["Free inodes"]);
  const uint64_t inode_bytes = used_inodes * std::stoull(h["Inode size"]);
  ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(2 * kBytes)), 0);
  Plan run;
  run.type = resizer::kFSExt4;
  run.size = 2 * kBytes / 512;
  const uint64_t written = BytesWritten();
  const Common::Error e = Copy(image, 0, kBytes / 512, image, run);
  ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode() << " at " << e.SiteHigh() << ":" << std::dec << e.SiteLow();
  EXPECT_LT(BytesWritten() - written, inode_bytes);
  std::string log;
  ASSERT_EQ(Check(image, 0, 0, &log), 0) << log;
  ExpectSameFiles(before, Manifest(image, mnt));
  EXPECT_EQ(std::stoull(ext_test::DumpHeader(image)["Block count"]), 2 * kBytes / 1024);
  {
    orvik_test::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    orvik_test::Mount mount(loop.path(), mnt);
    ASSERT_TRUE(mount.ok());
    // More than the old volume could hold: it lands in the new groups.
    Write(mnt + "/after", orvik_test::RandomBytes(kBytes, 77));
  }
  ASSERT_EQ(Check(image, 0, 0, &log), 0) << log;
  auto after = Manifest(image, mnt);
  ASSERT_EQ(after.count("/after"), 1u);
  EXPECT_NE(after["/after"].find(" s" + std::to_string(kBytes) + " "), std::string::npos);
  after.erase("/after");
  ExpectSameFiles(before, after);
}

// A grow in place keeps every old group's bitmaps and inode table where the
// source has them (the source's reserved descriptor blocks, which the
// destination drops, no longer shift them), places the new groups' tables
// around the blocks in use, and so writes a small part of the inodes' bytes
// instead of every table. Flex groups and plain groups.
struct GrowCase {
  const char* name;
  uint32_t type;
  std::vector<std::string> mkfs;
};

// Each group's "Block bitmap at", "Inode bitmap at" and "Inode table at"
// blocks as dumpe2fs gives them, one line per group.
std::vector<std::string> GroupPlaces(const std::string& image) {
  std::istringstream in(RunToolOk({"dumpe2fs", image}));
  std::vector<std::string> groups;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Group ", 0) == 0 && line.size() > 6 && std::isdigit(static_cast<unsigned char>(line[6])))
      groups.emplace_back();
    for (const char* key : {"Block bitmap at ", "Inode bitmap at ", "Inode table at "}) {
      const size_t at = line.find(key);
      if (at == std::string::npos || groups.empty()) continue;
      const std::string rest = line.substr(at + std::strlen(key));
      groups.back() += rest.substr(0, rest.find(' ')) + " ";
    }
  }
  return groups;
}

class ExtGrowWritesTest : public ::testing::TestWithParam<GrowCase> {};

TEST_P(ExtGrowWritesTest, OldGroupsKeepTheirTablesAndTheWritesStaySmall) {
  const GrowCase c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("s.img"), mnt = dir.Join("mnt");
  constexpr uint64_t kBytes = 48 * kMiB;
  MakeSource(image, kBytes, c.mkfs, 9, 3000, mnt);
  ASSERT_EQ(Check(image), 0);
  const auto before = Manifest(image, mnt);
  auto h = ext_test::DumpHeader(image);
  ASSERT_NE(std::stoull(h["Reserved GDT blocks"]), 0u) << "the fixture has no reserved descriptor blocks";
  const uint64_t used_inodes = std::stoull(h["Inode count"]) - std::stoull(h["Free inodes"]);
  const uint64_t inode_bytes = used_inodes * std::stoull(h["Inode size"]);
  const std::vector<std::string> places = GroupPlaces(image);
  ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(2 * kBytes)), 0);
  Plan run;
  run.type = c.type;
  run.size = 2 * kBytes / 512;
  const uint64_t written = BytesWritten();
  const Common::Error e = Copy(image, 0, kBytes / 512, image, run);
  ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode() << " at " << e.SiteHigh() << ":" << std::dec << e.SiteLow();
  EXPECT_LT(BytesWritten() - written, inode_bytes / 4);
  std::string log;
  ASSERT_EQ(Check(image, 0, 0, &log), 0) << log;
  ExpectSameFiles(before, Manifest(image, mnt));
  const std::vector<std::string> now = GroupPlaces(image);
  ASSERT_GT(now.size(), places.size());
  for (size_t g = 0; g < places.size(); ++g) EXPECT_EQ(now[g], places[g]) << "group " << g;
}

// The image bytes of inode `number`'s slot, found by debugfs.
std::string InodeSlot(const std::string& image, uint64_t number) {
  const std::string out = RunToolOk({"debugfs", "-R", "imap <" + std::to_string(number) + ">", image});
  const size_t at = out.find("located at block ");
  const size_t off = out.find("offset 0x");
  if (at == std::string::npos || off == std::string::npos) return "";
  auto h = ext_test::DumpHeader(image);
  const uint64_t block = std::stoull(out.substr(at + 17)), offset = std::stoull(out.substr(off + 9), nullptr, 16);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(block * std::stoull(h["Block size"]) + offset));
  std::string slot(std::stoull(h["Inode size"]), '\0');
  in.read(slot.data(), static_cast<std::streamsize>(slot.size()));
  return in ? slot : "";
}

// The same grow over inode tables a repacking changes, next to the blocks it
// leaves alone: a deleted file's slot beside an inode in use comes out
// empty, a file whose holes give it a mapping tree (an index root with
// extents) keeps its bytes, and every group's directory count is what the
// checker finds.
TEST_P(ExtGrowWritesTest, ChangedTableBlocksAreRebuiltBesideTheKeptOnes) {
  const GrowCase c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("s.img"), mnt = dir.Join("mnt");
  constexpr uint64_t kBytes = 48 * kMiB;
  MakeSource(image, kBytes, c.mkfs, 13, 2000, mnt);
  uint64_t gone = 0, kept = 0;
  {
    orvik_test::LoopDevice loop(image);
    ASSERT_TRUE(loop.ok());
    orvik_test::Mount mount(loop.path(), mnt);
    ASSERT_TRUE(mount.ok());
    Write(mnt + "/gone", orvik_test::RandomBytes(3000, 32));
    Write(mnt + "/kept", orvik_test::RandomBytes(3000, 33));
    // Files enough to put the next inode in another table block.
    for (uint32_t k = 0; k < 16; ++k) Write(mnt + "/fill" + std::to_string(k), orvik_test::RandomBytes(100, 40 + k));
    Write(mnt + "/holes", orvik_test::RandomBytes(1 << 20, 31));
    for (uint32_t k = 0; k < 64; ++k)
      RunToolOk({"fallocate", "-p", "-o", std::to_string(k * 16384), "-l", "8192", mnt + "/holes"});
    ASSERT_EQ(mkdir((mnt + "/late").c_str(), 0755), 0);
    struct stat st {};
    ASSERT_EQ(stat((mnt + "/gone").c_str(), &st), 0);
    gone = st.st_ino;
    ASSERT_EQ(stat((mnt + "/kept").c_str(), &st), 0);
    kept = st.st_ino;
    ASSERT_EQ(unlink((mnt + "/gone").c_str()), 0);
  }
  ASSERT_EQ(Check(image), 0);
  auto h = ext_test::DumpHeader(image);
  const uint64_t per_block = std::stoull(h["Block size"]) / std::stoull(h["Inode size"]);
  ASSERT_EQ((gone - 1) / per_block, (kept - 1) / per_block) << "the fixture's deleted inode shares no block";
  ASSERT_NE(InodeSlot(image, gone), std::string(std::stoull(h["Inode size"]), '\0'));
  const auto before = Manifest(image, mnt);
  ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(2 * kBytes)), 0);
  Plan run;
  run.type = c.type;
  run.size = 2 * kBytes / 512;
  const Common::Error e = Copy(image, 0, kBytes / 512, image, run);
  ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode() << " at " << e.SiteHigh() << ":" << std::dec << e.SiteLow();
  std::string log;
  ASSERT_EQ(Check(image, 0, 0, &log), 0) << log;
  ExpectSameFiles(before, Manifest(image, mnt));
  EXPECT_EQ(InodeSlot(image, gone), std::string(std::stoull(h["Inode size"]), '\0'));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ExtGrowWritesTest,
    ::testing::Values(GrowCase{"Ext4FlexGroups", resizer::kFSExt4, {"-t", "ext4", "-O", ext_test::kExt4Features, "-b", "1024"}},
                      GrowCase{"Ext2Groups", resizer::kFSExt2, {"-t", "ext2", "-b", "1024"}},
                      GrowCase{"Ext3Groups", resizer::kFSExt3, {"-t", "ext3", "-b", "1024"}}),
    [](const ::testing::TestParamInfo<GrowCase>& info) { return std::string(info.param.name); });

// The walk takes the in-place notes only when the volume is read as a
// resize's source: a plain read leaves them empty and not ready; read for a
// resize, the same empty ext2 volume notes the root and lost+found as
// directories in use with links, and every inode in use as block-mapped.
TEST(ExtInPlaceNotes, TakenOnlyWhenReadForAResize) {
  ScratchDir dir;
  const std::string image = dir.Join("s.img");
  ext_test::MakeExt(image, 16 * kMiB, {"-t", "ext2", "-b", "1024"});
  ext_test::Opened o = ext_test::Place(image, resizer::kFSExt2);
  auto& p = static_cast<resizer::Ext2fsProcessor&>(*o.processor);
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  EXPECT_FALSE(p.in_place_notes().ready());
  EXPECT_TRUE(p.in_place_notes().linked_directories().empty());
  EXPECT_TRUE(p.in_place_notes().block_mapped().empty());
  p.SetReadForResize(true);
  p.ReadControlStructures(0, nullptr);
  ASSERT_TRUE(p.in_place_notes().ready());
  EXPECT_EQ(p.in_place_notes().linked_directories(), (std::vector<uint32_t>{1, 10}));
  const uint32_t used = p.allocation().inodes().CountSet(0, p.volume().geometry().inodes_count);
  EXPECT_EQ(p.in_place_notes().block_mapped().size(), used);
  EXPECT_TRUE(p.in_place_notes().HoldFor(used));
  EXPECT_FALSE(p.in_place_notes().HoldFor(used + 1));
}

// ---- which empty inode-table blocks a resize must zero ----

// A nearly full volume whose inode tables are all in use, moved on its own
// disk by less than a table: the data under the new tables outnumbers the
// free blocks, so most of it exchanges places with old inode-table blocks
// that lie on the new data (each pair read whole before either is written).
TEST(ExtResizeTables, DataOnTheNewTablesExchangesPlacesWithOldTableBlocks) {
  ScratchDir dir;
  const std::string image = dir.Join("s.img"), tree = dir.Join("tree"), mnt = dir.Join("mnt");
  constexpr uint64_t kBytes = 64ull << 20, kShift = 240;  // 120 blocks; a table is 128
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  for (uint32_t d = 0; d < 8; ++d) {
    const std::string sub = tree + "/d" + std::to_string(d);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (uint32_t f = 0; f < 1000; ++f)
      orvik_test::WriteSeededFile(sub + "/f" + std::to_string(f), 1000 + (d * 7919 + f * 613) % 8000, d * 1000 + f);
  }
  const std::vector<std::string> mkfs = {"-t", "ext2", "-b", "1024", "-I", "128", "-N", "8192", "-m", "0",
                                         "-O", "^resize_inode", "-d", tree};
  ext_test::MakeExt(image, kBytes, mkfs);
  // A pad file leaves about 140 blocks free (its own mapping blocks counted).
  const uint64_t free_blocks = std::stoull(ext_test::DumpHeader(image).at("Free blocks"));
  ASSERT_GT(free_blocks, 400u);
  const uint64_t pad = free_blocks - 140;
  orvik_test::WriteSeededFile(tree + "/pad", (pad - pad / 256 - 3) * 1024, 77);
  ext_test::MakeExt(image, kBytes, mkfs);
  const uint64_t left = std::stoull(ext_test::DumpHeader(image).at("Free blocks"));
  ASSERT_LT(left, 300u) << "the fixture must be nearly full";
  ASSERT_EQ(Check(image), 0);
  const auto before = Manifest(image, mnt);
  ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(kBytes + kShift * 512)), 0);
  Plan run;
  run.type = resizer::kFSExt2;
  run.start = kShift;
  run.size = kBytes / 512;
  const Common::Error e = Copy(image, 0, kBytes / 512, image, run);
  ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode();
  std::string log;
  EXPECT_EQ(Check(image, kShift, kBytes / 512, &log), 0) << log;
  ExpectSameFiles(before, Manifest(image, mnt, kShift, kBytes / 512));
}

// With flex groups every table lies in group 0; a table of a group whose
// inodes are uninitialised may hold anything and must be zeroed wherever a
// destination needs zeros there, whatever group it lies in.
TEST(ExtResizeTables, UninitialisedTablesAreZeroedWhereTheyLie) {
  ScratchDir dir;
  const std::string image = dir.Join("s.img");
  ext_test::MakeExt(image, 64 * kMiB,
                    {"-t", "ext4", "-O", std::string(ext_test::kExt4Features) + ",uninit_bg", "-b", "1024"});
  ext_test::Opened o = ext_test::Place(image, resizer::kFSExt4);
  auto& p = static_cast<resizer::Ext2fsProcessor&>(*o.processor);
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  const uint32_t last = p.volume().geometry().groups - 1;
  ASSERT_GT(last, 0u);
  ASSERT_TRUE(p.volume().IsGroupInodesUninit(last));
  ASSERT_FALSE(p.volume().IsGroupInodesUninit(0));
  const uint32_t table = p.volume().GetGroupInodeTableBlock(last);
  ASSERT_LT(table, p.volume().GetGroupFirstBlock(1)) << "the fixture's tables do not lie in group 0";
  const uint32_t reserved = p.volume().geometry().inode_size * 11 / p.volume().geometry().block_size + 1;
  const resizer::Ext2UsedInodeTableView view(&p, reserved);
  EXPECT_TRUE(view.IsBlockNeeded(table));
  EXPECT_TRUE(view.IsBlockNeeded(table + p.volume().geometry().table_blocks_per_group - 1));
  // A table of group 1 (initialised only when used): as its group says.
  EXPECT_EQ(view.IsBlockNeeded(p.volume().GetGroupInodeTableBlock(1)), p.volume().IsGroupInodesUninit(1));
}

// ---- ext4: files of many extents moved into scattered free space ----

struct Fragmented {
  const char* name;
  uint32_t block;
  uint32_t small_files;
  const char* journal;  // mke2fs -J
  bool journal_moves;   // the journal lies beyond the new end, below the file
};

class ExtResizeFragmentedTest : public ::testing::TestWithParam<Fragmented> {};

// One file's extent tree as debugfs `ex` prints it: its data blocks (the
// leaf entries' lengths) and its tree blocks (one per entry above the leaves).
struct Tree {
  uint64_t data = 0, nodes = 0, extents = 0;
};

Tree TreeOf(const std::string& image, const std::string& file) {
  std::istringstream lines(RunToolOk({"debugfs", "-R", "ex " + file, image}));
  Tree t;
  std::string line;
  while (std::getline(lines, line)) {
    unsigned level = 0, depth = 0;
    if (std::sscanf(line.c_str(), " %u/ %u", &level, &depth) != 2) continue;
    if (level < depth) {
      ++t.nodes;
      continue;
    }
    // "level/depth entry/entries logical - logical physical - physical length [flags]"
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    size_t at = words.size() - 1;
    if (words[at] == "Uninit") --at;
    t.data += std::stoull(words[at]);
    ++t.extents;
  }
  return t;
}

// Index blocks of a tree over n extents: a root of 4 entries, nodes of
// (block - 12) / 12.
uint64_t TreeBlocksFor(uint64_t n, uint32_t block) {
  const uint64_t e = (block - 12) / 12;
  uint64_t total = 0, capacity = 4, span = 1;
  while (capacity < n) {
    capacity *= e;
    span *= e;
    total += (n + span - 1) / span;
  }
  return total;
}

TEST_P(ExtResizeFragmentedTest, SplitExtentsGetRebuiltTrees) {
  const Fragmented c = GetParam();
  ScratchDir dir;
  const std::string image = dir.Join("s.img"), mnt = dir.Join("mnt");
  constexpr uint64_t kBytes = 64 * kMiB;
  ext_test::MakeExt(image, kBytes,
                    {"-t", "ext4", "-O", ext_test::kExt4Features, "-b", std::to_string(c.block), "-J", c.journal});
  // debugfs allocates in order: small files low, a filler over most of the
  // rest, a file of 3-block extents above it (every fourth block punched).
  // Then the filler and every other small file go, so that a shrink to half
  // moves the punched file into scattered free blocks.
  const uint32_t blocks = static_cast<uint32_t>(kBytes / c.block);
  for (uint32_t k = 1; k <= 3; ++k) Write(dir.Join("s" + std::to_string(k)), orvik_test::RandomBytes(k * c.block, k));
  Write(dir.Join("filler"), orvik_test::RandomBytes(size_t{blocks} * 55 / 100 * c.block, 4));
  Write(dir.Join("punched"), orvik_test::RandomBytes(size_t{1600} * c.block, 5));
  std::ostringstream commands;
  commands << "mkdir small\n";
  const uint32_t kSmall = c.small_files;
  for (uint32_t i = 0; i < kSmall; ++i) commands << "write " << dir.Join("s" + std::to_string(1 + i % 3)) << " small/" << i << "\n";
  commands << "write " << dir.Join("filler") << " filler\n";
  commands << "write " << dir.Join("punched") << " punched\n";
  for (uint32_t k = 0; k < 400; ++k) commands << "punch punched " << 4 * k + 3 << " " << 4 * k + 3 << "\n";
  commands << "rm filler\n";
  for (uint32_t i = 0; i < kSmall; i += 2) commands << "rm small/" << i << "\n";
  // From a file: thousands of commands echo more than a pipe holds.
  const std::string text = commands.str();
  Write(dir.Join("commands"), std::vector<uint8_t>(text.begin(), text.end()));
  RunToolOk({"debugfs", "-w", "-f", dir.Join("commands"), image});
  ASSERT_EQ(Check(image), 0);
  const std::string extents = RunToolOk({"debugfs", "-R", "ex /punched", image});
  ASSERT_GT(std::count(extents.begin(), extents.end(), '\n'), 340) << "the fixture's file has too few extents";
  const auto before = Manifest(image, mnt);
  // The extra index blocks the source reports: for every extent-mapped inode
  // the tree over its data blocks, each an extent of its own, less the
  // blocks its tree has. The small files (at most 3 blocks) fit the root.
  const std::vector<std::string> trees = {"<2>", "<8>", "<11>", "/small", "/punched"};
  uint64_t expected = 0;
  std::map<std::string, Tree> shapes;
  for (const std::string& f : trees) {
    const Tree t = shapes[f] = TreeOf(image, f);
    expected += std::max(TreeBlocksFor(t.data, c.block), t.nodes) - t.nodes;
  }
  ASSERT_GT(shapes["/punched"].nodes, 0u);
  {
    ext_test::Opened o = ext_test::Place(image, resizer::kFSExt4);
    auto& p = static_cast<resizer::Ext2fsProcessor&>(*o.processor);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    EXPECT_EQ(p.plan().extra_index_blocks, expected);
  }
  Plan run;
  run.type = resizer::kFSExt4;
  run.size = kBytes / 512 / 2;
  resizer::PartitionInformation out;
  const Common::Error e = Copy(image, 0, kBytes / 512, image, run, &out);
  ASSERT_EQ(e.GetCode(), 0) << std::hex << e.GetCode() << " at " << e.SiteHigh() << ":" << std::dec << e.SiteLow();
  std::string log;
  EXPECT_EQ(Check(image, 0, out.fs_size, &log), 0) << log;
  // The move split extents: the file holds more of them than before.
  const std::string moved = RunToolOk({"debugfs", "-R", "ex /punched", image + ".part"});
  EXPECT_GT(std::count(moved.begin(), moved.end(), '\n'), std::count(extents.begin(), extents.end(), '\n'));
  // The trees' new blocks fit the room the count planned; the data stays.
  uint64_t added = 0;
  for (const std::string& f : trees) {
    const Tree t = TreeOf(image + ".part", f);
    EXPECT_EQ(t.data, shapes[f].data) << f;
    if (t.nodes > shapes[f].nodes) added += t.nodes - shapes[f].nodes;
  }
  EXPECT_LE(added, expected);
  // The journal's total follows its split ranges, as its inode counts them.
  const Tree journal = TreeOf(image + ".part", "<8>");
  if (c.journal_moves) {
    EXPECT_GT(journal.extents, 4u) << "the shrink did not split the journal";
  }
  EXPECT_EQ(out.ext.journal_total_blocks, journal.data + journal.nodes);
  const std::string stat = RunToolOk({"debugfs", "-R", "stat <8>", image + ".part"});
  const size_t at = stat.find("Blockcount: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(std::stoull(stat.substr(at + 12)), (journal.data + journal.nodes) * (c.block / 512));
  ExpectSameFiles(before, Manifest(image, mnt, 0, out.fs_size));
}

INSTANTIATE_TEST_SUITE_P(Shrinks, ExtResizeFragmentedTest,
                         ::testing::Values(Fragmented{"Blocks4KiB", 4096, 1200, "size=4", false},
                                           Fragmented{"JournalSplit", 4096, 1200, "size=4,location=36M", true}),
                         [](const ::testing::TestParamInfo<Fragmented>& info) { return std::string(info.param.name); });

// ---- a grow in place over damaged block maps ----

// A grow that appends groups moves no block, so it leaves the inodes' block
// maps and mapping blocks as they are instead of rewriting them. Damage
// there must still be refused by the source's check before anything is
// written (the image keeps every byte), or the result must check clean.
struct MapDamage {
  const char* name;
  uint32_t type;
  std::vector<std::string> mkfs;
  // Edits the image (block size `bs`, `blocks` blocks) through debugfs's places.
  void (*edit)(const std::string& image, uint32_t bs, uint64_t blocks);
};

uint32_t Le32At(const std::string& image, uint64_t at) {
  const std::vector<uint8_t> b = orvik_test::ReadBytes(image, at, 4);
  return b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
}

void PutLe32At(const std::string& image, uint64_t at, uint32_t v) {
  orvik_test::WriteBytes(image, at, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// The byte offset of the block-map area (i_block) of the inode of `path`.
uint64_t BlockArea(const std::string& image, const std::string& path, uint32_t bs) {
  const auto [block, offset] = InodePlace(image, path);
  EXPECT_NE(block, 0u) << path;
  return block * bs + offset + 40;
}

class ExtGrowDamageTest : public ::testing::TestWithParam<MapDamage> {};

TEST_P(ExtGrowDamageTest, RefusedUntouchedOrChecksClean) {
  const MapDamage& c = GetParam();
  ScratchDir dir;
  const std::string tree = dir.Join("tree"), image = dir.Join("s.img");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  for (const char* name : {"a", "b", "c", "d"})
    orvik_test::WriteSeededFile(tree + "/" + name, name[0] == 'c' || name[0] == 'd' ? 40000 : 3000, name[0]);
  constexpr uint64_t kBytes = 16 * kMiB;
  std::vector<std::string> mkfs = c.mkfs;
  mkfs.insert(mkfs.end(), {"-b", "1024", "-d", tree});
  ext_test::MakeExt(image, kBytes, mkfs);
  ASSERT_EQ(Check(image), 0);
  c.edit(image, 1024, kBytes / 1024);
  ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(2 * kBytes)), 0);
  const std::vector<uint8_t> damaged = orvik_test::ReadBytes(image, 0, 2 * kBytes);
  Plan run;
  run.type = c.type;
  run.size = 2 * kBytes / 512;
  const Common::Error e = Copy(image, 0, kBytes / 512, image, run);
  if (e.GetCode() != 0) {
    EXPECT_NE(e.GetCode(), resizer::kInternalError) << std::hex << e.GetCode() << " at " << e.SiteHigh() << ":" << std::dec << e.SiteLow();
    EXPECT_TRUE(orvik_test::ReadBytes(image, 0, 2 * kBytes) == damaged) << "a refused grow wrote to the volume";
    RecordProperty("refused", std::to_string(e.GetCode()));
    return;
  }
  std::string log;
  EXPECT_EQ(Check(image, 0, 0, &log), 0) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Maps, ExtGrowDamageTest,
    ::testing::Values(
        // The first extent of /a starts above 32 bits (its high half set).
        MapDamage{"ExtentHighHalf", resizer::kFSExt4, {"-t", "ext4", "-O", ext_test::kExt4Features},
                  [](const std::string& image, uint32_t bs, uint64_t) {
                    orvik_test::WriteBytes(image, BlockArea(image, "/a", bs) + 12 + 6, {1, 0});
                  }},
        // The first extent of /a starts on /b's blocks.
        MapDamage{"ExtentOnAnotherFile", resizer::kFSExt4, {"-t", "ext4", "-O", ext_test::kExt4Features},
                  [](const std::string& image, uint32_t bs, uint64_t) {
                    PutLe32At(image, BlockArea(image, "/a", bs) + 12 + 8, Le32At(image, BlockArea(image, "/b", bs) + 12 + 8));
                  }},
        // The first block of /c lies beyond the volume.
        MapDamage{"BlockBeyondTheVolume", resizer::kFSExt2, {"-t", "ext2"},
                  [](const std::string& image, uint32_t bs, uint64_t blocks) {
                    PutLe32At(image, BlockArea(image, "/c", bs), static_cast<uint32_t>(blocks + 5));
                  }},
        // The indirect block of /c names the first block of /d.
        MapDamage{"IndirectOnAnotherFile", resizer::kFSExt3, {"-t", "ext3"},
                  [](const std::string& image, uint32_t bs, uint64_t) {
                    const uint32_t indirect = Le32At(image, BlockArea(image, "/c", bs) + 12 * 4);
                    ASSERT_NE(indirect, 0u);
                    PutLe32At(image, uint64_t{indirect} * bs, Le32At(image, BlockArea(image, "/d", bs)));
                  }}),
    [](const ::testing::TestParamInfo<MapDamage>& info) { return std::string(info.param.name); });

}  // namespace
