// Inside the virtual machine: files the guest kernel wrote on a journaled HFS+ volume of our format, changed through a synthesized journal, replayed, and read back by the kernel.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvik/engine.h>

#include "engine/partition_information.h"
#include "support/hfsplus_journal_writer.h"
#include "support/image_files.h"
#include "support/scratch.h"
#include "support/tree_manifest.h"
#include "tests/vm/vm_support.h"

namespace {

using orvik_test::HfsPlusJournalWriter;
using orvik_test::JournalBlockSpec;
using orvik_test::JournalTransactionSpec;
using orvik_vm_test::InVm;

constexpr uint32_t kSector = 512;

// What the kernel shows of a tree: files by kind, size and contents, folders by kind.
std::map<std::string, std::string> Lines(const std::string& root) {
  std::map<std::string, std::string> lines = orvik_test::TreeLines(
      root, orvik_test::kManifestKind | orvik_test::kManifestContents | orvik_test::kManifestSize, "f");
  const std::map<std::string, std::string> folders = orvik_test::TreeLines(root, orvik_test::kManifestKind, "d");
  lines.insert(folders.begin(), folders.end());
  return lines;
}

// The guest's own mount and unmount (busybox, with a loop device of its own).
orvik_test::ToolResult Mount(const std::string& image, const std::string& at) {
  return orvik_test::RunTool({"mount", "-t", "hfsplus", "-o", "loop,force", image, at});
}
orvik_test::ToolResult Unmount(const std::string& at) { return orvik_test::RunTool({"umount", "-d", at}); }

// The first sector of the volume that starts with `prefix`, at a block boundary.
uint64_t FindBlockHolding(const std::string& image, uint32_t block_size, const std::vector<uint8_t>& prefix) {
  struct stat st {};
  if (stat(image.c_str(), &st) != 0) return 0;
  for (uint64_t at = 0; at + block_size <= static_cast<uint64_t>(st.st_size); at += block_size) {
    const std::vector<uint8_t> bytes = orvik_test::ReadBytes(image, at, prefix.size());
    if (bytes == prefix) return at / kSector;
  }
  return 0;
}

// The files the guest kernel writes, by path and (size, seed).
const std::map<std::string, std::pair<size_t, uint32_t>> kFiles = {
    {"/a.bin", {3000, 381}},
    {"/b.bin", {100000, 382}},
    {"/deep/c.bin", {1 << 20, 383}},
    {"/deep/empty", {0, 384}},
};

void WriteTree(const std::string& root) {
  mkdir((root + "/deep").c_str(), 0755);
  for (const auto& [path, file] : kFiles) orvik_test::WriteSeededFile(root + path, file.first, file.second);
}

// A 16 MiB journaled volume of our format; the guest kernel writes the files
// (a forced mount, which leaves the journal alone). Two transactions are then
// added to the journal: the first rewrites the first blocks of a.bin and
// b.bin, the second rewrites a.bin's again and holds a cancelled block over
// b.bin's. After `ReplayVolumeJournal` the kernel reads every file back equal
// to the tree the journal describes: a.bin as the second transaction left it,
// b.bin as the first did, the rest as written.
TEST_F(InVm, HfsPlusJournalReplayedVolumeReadsBackInTheKernel) {
  const std::string image = "/tmp/hfsplus-journal.img";
  const std::string mnt = "/mnt/hfsplus-journal";
  const std::string expected = "/tmp/hfsplus-journal-expected";
  mkdir(mnt.c_str(), 0755);
  mkdir(expected.c_str(), 0755);
  orvik_test::MakeImage(image, 16 << 20);
  orvik::VolumeLocation where;
  where.path = image;
  ASSERT_EQ(orvik::FormatVolume(resizer::kFSHFSPlus, where, "Guest", orvik::FormatOptions(), orvik::OperationControl())
                .GetCode(),
            0u);

  const orvik_test::ToolResult first = Mount(image, mnt);
  ASSERT_EQ(first.status, 0) << first.err;
  WriteTree(mnt);
  const orvik_test::ToolResult down = Unmount(mnt);
  ASSERT_EQ(down.status, 0) << down.err;

  orvik_test::FileJournalImage bytes(image);
  HfsPlusJournalWriter writer(bytes, kSector);
  const uint32_t bs = writer.block_size();
  const uint64_t a = FindBlockHolding(image, bs, orvik_test::RandomBytes(kSector, 381));
  const uint64_t b = FindBlockHolding(image, bs, orvik_test::RandomBytes(kSector, 382));
  ASSERT_NE(a, 0u) << "a.bin's first block";
  ASSERT_NE(b, 0u) << "b.bin's first block";
  // Whole blocks: a.bin's block keeps what lies past its 3000 bytes.
  auto block_with = [&](uint64_t sector, uint32_t seed) {
    std::vector<uint8_t> data = orvik_test::ReadBytes(image, sector * kSector, bs);
    const std::vector<uint8_t> fresh = orvik_test::RandomBytes(bs, seed);
    std::copy(fresh.begin(), fresh.end(), data.begin());
    return data;
  };
  const std::vector<uint8_t> a1 = block_with(a, 1), b1 = block_with(b, 2), a2 = block_with(a, 3), b2 = block_with(b, 4);
  JournalTransactionSpec t1;
  t1.blocks = {{a, a1}, {b, b1}};
  JournalTransactionSpec t2;
  t2.blocks = {{a, a2}, {b, b2}};
  t2.blocks[1].cancelled = true;
  writer.Add(t1);
  writer.Add(t2);
  writer.Finish();

  ASSERT_EQ(orvik::ReplayVolumeJournal(where, orvik::OperationControl()).GetCode(), 0u);
  EXPECT_EQ(orvik_test::ReadBytes(image, a * kSector, bs), a2);
  EXPECT_EQ(orvik_test::ReadBytes(image, b * kSector, bs), b1);

  WriteTree(expected);
  auto patch = [&](const std::string& path, const std::vector<uint8_t>& block, size_t size) {
    const std::vector<uint8_t> head(block.begin(), block.begin() + std::min<size_t>(size, block.size()));
    orvik_test::WriteBytes(expected + path, 0, head);
  };
  patch("/a.bin", a2, kFiles.at("/a.bin").first);
  patch("/b.bin", b1, kFiles.at("/b.bin").first);

  const orvik_test::ToolResult again = Mount(image, mnt);
  ASSERT_EQ(again.status, 0) << again.err;
  std::map<std::string, std::string> read = Lines(mnt);
  // The journal's own files sit in the root, outside the tree.
  EXPECT_EQ(read.erase("/.journal"), 1u);
  EXPECT_EQ(read.erase("/.journal_info_block"), 1u);
  EXPECT_EQ(read, Lines(expected));
  EXPECT_EQ(read.size(), kFiles.size() + 1);  // and the folder
  EXPECT_EQ(Unmount(mnt).status, 0);
  unlink(image.c_str());
}

}  // namespace
