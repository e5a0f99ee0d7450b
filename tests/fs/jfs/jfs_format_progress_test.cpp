// The JFS format announces exactly the sectors it writes: every block size at 16 MiB and 1 GiB, a sparse 100 GiB volume, and one whose kept boot area is not written.
#include "fs/jfs/jfs_processor.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include "engine/file_disk.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Formats `image` through the processor; returns (announced, written) sectors.
std::pair<uint64_t, uint64_t> FormatCounted(const std::string& image, uint32_t block_size) {
  Common::Error error;
  std::unique_ptr<resizer::FileDisk> disk(resizer::FileDisk::Open(image, true, 512, error));
  EXPECT_NE(disk, nullptr);
  // Unequal counts, so the caller's comparison fails too when the image cannot be opened.
  if (disk == nullptr) return {0, 1};
  auto processor = resizer::CreateProcessor(resizer::kFSJFS);
  // The processor gets a bare pointer to the disk. The disk is declared first and so destroyed
  // last, and both are gone on return, before fsck.jfs reads the image.
  processor->SetPlacement(disk.get(), 0, 0, disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  resizer::VolumeParameters p;
  p.sectors_per_block = block_size / 512;
  processor->CalculateParameters(&p, nullptr);
  processor->Format();
  // Both counters are read after Format has finished, as the written count is complete only then.
  return {processor->counted_sectors(), processor->sectors_written()};
}

TEST(JfsFormatProgress, AnnouncedSectorsAreTheWrittenSectors) {
  // The processor does the formatting itself, so only the checker is needed, not mkfs.jfs.
  if (!orvik_test::HaveTool("fsck.jfs")) GTEST_SKIP() << "jfsutils missing";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("jfs.img");
  struct Case {
    uint64_t bytes;
    uint32_t block_size;
    bool boot_kept;
  };
  std::vector<Case> cases;
  for (uint64_t bytes : {16ull << 20, 1ull << 30})
    for (uint32_t bs : {512u, 1024u, 2048u, 4096u}) cases.push_back({bytes, bs, false});
  cases.push_back({100ull << 30, 4096, false});
  cases.push_back({100ull << 30, 4096, true});
  for (const Case& c : cases) {
    orvik_test::MakeImage(image, c.bytes);
    if (c.boot_kept) {
      // Must be in place before the format runs. The eight characters at bytes 36 to 43 are copied
      // without a terminator, and the other bytes stay 0x5A.
      std::vector<uint8_t> boot(512, 0x5A);
      std::memcpy(boot.data() + 36, "JFS     ", 8);
      orvik_test::WriteBytes(image, 0, boot);
    }
    const auto [announced, written] = FormatCounted(image, c.block_size);
    // Two zero counts would be equal as well, so a format that wrote nothing is ruled out first.
    EXPECT_GT(written, 0u) << c.bytes << " " << c.block_size;
    EXPECT_EQ(announced, written) << c.bytes << " bytes, blocks of " << c.block_size << (c.boot_kept ? ", boot kept" : "");
    // Matching counts say nothing about the contents, so the volume itself is checked too.
    EXPECT_EQ(orvik_test::RunTool({"fsck.jfs", "-n", "-f", image}).status, 0) << c.bytes << " " << c.block_size;
  }
}

}  // namespace
