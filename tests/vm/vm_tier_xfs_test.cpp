// Inside the virtual machine: a version-4 XFS volume filled by the kernel (hard links, symbolic links, fragmented files, three groups with a short last one), imaged and copied, each checked by xfs_repair and read back by the kernel against the manifest.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvik/engine.h>

#include "support/image_files.h"
#include "support/scratch.h"
#include "support/tree_manifest.h"
#include "tests/vm/vm_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_vm_test::InVm;

constexpr const char* kWork = "/tmp/xfs";
constexpr uint64_t kVolumeBytes = uint64_t{56} << 20;  // groups of 20, 20 and 16 MiB
constexpr uint64_t kCopyBytes = uint64_t{64} << 20;
constexpr uint32_t kBlock = 4096;

std::string At(const std::string& name) { return std::string(kWork) + "/" + name; }

void Mount(const std::string& image, const std::string& at, const std::string& options) {
  mkdir(at.c_str(), 0755);
  const orvik_test::ToolResult r = RunTool({"mount", "-t", "xfs", "-o", options, image, at});
  ASSERT_EQ(r.status, 0) << image << ": " << r.out << r.err;
}

void Unmount(const std::string& at) {
  const orvik_test::ToolResult r = RunTool({"umount", "-d", at});
  ASSERT_EQ(r.status, 0) << at << ": " << r.out << r.err;
}

void ExpectRepairClean(const std::string& image) {
  const orvik_test::ToolResult r = RunTool({"xfs_repair", "-n", "-f", image});
  EXPECT_EQ(r.status, 0) << image << "\n" << r.out << r.err;
}

// The number of extents the file's blocks lie in.
uint32_t ExtentsOf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<uint8_t> buffer(sizeof(fiemap) + 512 * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_length = ~uint64_t{0};
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 512;
  const int r = ioctl(fd, FS_IOC_FIEMAP, map);
  close(fd);
  return r == 0 ? map->fm_mapped_extents : 0;
}

// Two files written in turns, one block at a time with direct writes (no
// delayed or speculative allocation), so that each lies in many extents.
void WriteInterleaved(const std::string& a, const std::string& b, uint32_t blocks) {
  const int fa = open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0644);
  const int fb = open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT | O_CLOEXEC, 0644);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  void* raw = nullptr;
  ASSERT_EQ(posix_memalign(&raw, kBlock, kBlock), 0);
  for (uint32_t i = 0; i < 2 * blocks; ++i) {
    const std::vector<uint8_t> data = orvik_test::RandomBytes(kBlock, 4700 + i);
    std::memcpy(raw, data.data(), kBlock);
    const int fd = i % 2 == 0 ? fa : fb;
    ASSERT_EQ(pwrite(fd, raw, kBlock, off_t{i / 2} * kBlock), static_cast<ssize_t>(kBlock));
  }
  free(raw);
  close(fa);
  close(fb);
}

// A tree the kernel writes: 2,400 files of 0 to 6 KiB in 24 directories (a
// third removed again, so free space lies in many extents), a hard link to
// every eleventh in another directory, a symbolic link beside every
// seventh, and two fragmented files.
void Fill(const std::string& root) {
  for (uint32_t d = 0; d < 24; ++d) ASSERT_EQ(mkdir((root + "/d" + std::to_string(d)).c_str(), 0755), 0);
  for (uint32_t i = 0; i < 2400; ++i) {
    const std::string path = root + "/d" + std::to_string(i % 24) + "/f" + std::to_string(i);
    orvik_test::WriteSeededFile(path, (i * 2654435761u) % 6145, i);
    if (i % 7 == 3) {
      ASSERT_EQ(symlink(("f" + std::to_string(i)).c_str(), (path + ".lnk").c_str()), 0);
    }
  }
  for (uint32_t i = 0; i < 2400; i += 3) {
    if (i % 7 == 3) continue;
    ASSERT_EQ(unlink((root + "/d" + std::to_string(i % 24) + "/f" + std::to_string(i)).c_str()), 0);
  }
  for (uint32_t i = 1; i < 2400; i += 11) {
    if (i % 3 == 0) continue;
    const std::string from = root + "/d" + std::to_string(i % 24) + "/f" + std::to_string(i);
    const std::string to = root + "/d" + std::to_string((i + 5) % 24) + "/h" + std::to_string(i);
    ASSERT_EQ(link(from.c_str(), to.c_str()), 0) << from;
  }
  WriteInterleaved(root + "/frag.a", root + "/frag.b", 96);
}

uint64_t DbNumber(const std::string& out, const std::string& name) {
  const size_t at = out.find(name);
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(out.substr(at + name.size()));
}

TEST_F(InVm, XfsVersion4FilledByTheKernelIsImagedAndCopied) {
  mkdir(kWork, 0755);
  const std::string source = At("source.img"), image = At("image.img"), copy = At("copy.img");
  orvik_test::MakeImage(source, kVolumeBytes);
  // The formatter's size floor for real devices is lifted as for its own test suites.
  setenv("TEST_DIR", "/tmp", 1);
  setenv("TEST_DEV", "none", 1);
  setenv("QA_CHECK_FS", "1", 1);
  const orvik_test::ToolResult mkfs =
      RunTool({"mkfs.xfs", "-q", "-f", "-m", "crc=0", "-d", "agsize=20m", "-L", "vmfilled", source});
  ASSERT_EQ(mkfs.status, 0) << mkfs.out << mkfs.err;

  const std::string mounted = At("mnt");
  Mount(source, mounted, "noatime");
  Fill(mounted);
  EXPECT_GE(ExtentsOf(mounted + "/frag.a"), 16u);
  EXPECT_GE(ExtentsOf(mounted + "/frag.b"), 16u);
  const orvik_test::TreeManifest manifest = orvik_test::TakeTreeManifest(mounted);
  Unmount(mounted);
  ASSERT_GT(manifest.size(), 2000u);
  ExpectRepairClean(source);

  const std::string sb = RunToolOk({"xfs_db", "-r", "-c", "sb 0", "-c", "p dblocks agcount", source});
  const uint64_t data_blocks = DbNumber(sb, "dblocks = ");
  EXPECT_EQ(DbNumber(sb, "agcount = "), 3u);
  const std::string last = RunToolOk({"xfs_db", "-r", "-c", "sb 0", "-c", "p agblocks", "-c", "agf 2", "-c", "p length", source});
  EXPECT_LT(DbNumber(last, "length = "), DbNumber(last, "agblocks = ")) << "a short last group";
  // freesp counts each group's free list with its free extents.
  const uint64_t free_blocks = DbNumber(RunToolOk({"xfs_db", "-r", "-c", "freesp -s", source}), "total free blocks ");

  orvik::VolumeSummary summary;
  ASSERT_TRUE(orvik::DetectVolume({source}, summary).IsEmpty());
  EXPECT_EQ(summary.type, 9u);
  std::vector<uint8_t> bits;
  uint32_t bit_count = 0;
  ASSERT_TRUE(orvik::GetUsedBlocks({source}, bits, bit_count, summary).IsEmpty());
  uint64_t set = 0;
  for (uint32_t b = 0; b < bit_count; ++b) set += (bits[b / 8] >> (b % 8)) & 1u;
  EXPECT_EQ(summary.block_size, kBlock);
  EXPECT_EQ(bit_count, data_blocks);
  EXPECT_EQ(set, data_blocks - free_blocks);
  EXPECT_EQ(summary.used_blocks, data_blocks - free_blocks);

  orvik::OperationControl control;
  ASSERT_TRUE(orvik::ImageVolume({source}, image, control).IsEmpty());
  orvik_test::MakeImage(copy, kCopyBytes);
  ASSERT_TRUE(orvik::CopyVolume({source}, {copy}, control).IsEmpty());
  for (const std::string& written : {image, copy}) {
    SCOPED_TRACE(written);
    // Sparse outputs: no more is stored than the used blocks.
    struct stat st {};
    ASSERT_EQ(stat(written.c_str(), &st), 0);
    EXPECT_LE(uint64_t(st.st_blocks) * 512, set * kBlock);
    ExpectRepairClean(written);
    Mount(written, mounted, "ro");
    const orvik_test::TreeManifest got = orvik_test::TakeTreeManifest(mounted);
    Unmount(mounted);
    EXPECT_EQ(orvik_test::ManifestLines(got, orvik_test::kManifestEverything),
              orvik_test::ManifestLines(manifest, orvik_test::kManifestEverything));
  }
  unlink(source.c_str());
  unlink(image.c_str());
  unlink(copy.c_str());
}

}  // namespace
