// HFS+ processor over a journal: the header re-read through the journal on 512- and 4096-byte sectors (the header in sector 2 or inside sector 0), the trees read through it, and the journaled format's layout.
#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_journal_format.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "support/hfsplus_journal_writer.h"
#include "support/memory_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using namespace resizer::hfsplus;

// Formats a fresh in-memory disk and returns it for the caller to inspect or reopen with Open. The
// processor lives only for this call, so whatever the tests look at afterwards comes from the
// disk's bytes. The sector count is bytes / sector_size, and the block size stays 4096 bytes
// whatever the sector: 8 sectors of 512 or 1 of 4096. That is why the tests can turn a block
// number into a byte offset with a fixed 4096.
std::unique_ptr<orvik_test::MemoryDisk> Format(uint32_t sector_size, uint64_t bytes, const std::u16string& label) {
  auto disk = std::make_unique<orvik_test::MemoryDisk>(sector_size, bytes / sector_size);
  HFSPlusProcessor p;
  p.SetPlacement(disk.get(), sector_size, 0, bytes / sector_size, nullptr, nullptr, nullptr, nullptr);
  VolumeParameters parameters;
  parameters.sectors_per_block = 4096 / sector_size;
  parameters.label_present = true;
  std::copy(label.begin(), label.end(), parameters.label);
  p.CalculateParameters(&parameters, nullptr);
  p.Format();
  // The processor's own count of sectors must agree with what it wrote, checked here for each size
  // and sector the tests format.
  EXPECT_EQ(p.sectors_written(), p.counted_sectors());
  return disk;
}

// Reads the superblock first, then the control structures, as a mount would. The processor goes on
// using the disk after this returns, for instance in ReplayJournal, so the disk must outlive it.
std::unique_ptr<HFSPlusProcessor> Open(orvik_test::MemoryDisk& disk, uint32_t sector_size) {
  auto p = std::make_unique<HFSPlusProcessor>();
  p->SetPlacement(&disk, sector_size, 0, disk.bytes().size() / sector_size, nullptr, nullptr, nullptr, nullptr);
  p->ReadSuperblock();
  p->ReadControlStructures(0, nullptr);
  return p;
}

TEST(HfsPlusJournalProcessor, HeaderAndCatalogReadThroughOnEverySectorSize) {
  for (uint32_t sector : {512u, 4096u}) {
    auto disk = Format(sector, 64 << 20, u"Plain");
    std::vector<uint8_t>& bytes = disk->bytes();
    // The view and the reference look straight into the disk's storage, so the figures needed
    // later are copied out before the journal is added.
    const VolumeHeaderView h(bytes.data() + 1024);
    const uint32_t free = h.free_blocks();
    const uint32_t catalog = ForkRecordView(h.fork(vh::kCatalogFile)).extent(0).start_block;
    // Block 0 with a lower free count; the catalog leaf (node 1, 4096-byte
    // nodes) with the root renamed.
    std::vector<uint8_t> block0(bytes.begin(), bytes.begin() + 4096);
    // Only this copy gets the lower count; the block on disk keeps the old one. Reading free - 7
    // before the replay therefore shows that the header came through the journal.
    Common::PutBe32(block0.data() + 1024 + vh::kFreeBlocks, free - 7);
    orvik_test::JournalBlock0AndRenamedRoot(bytes, sector, block0, catalog);
    const std::vector<uint8_t> journaled = bytes;
    // The write counter also catches a write that puts back identical bytes, which comparing
    // contents would miss.
    const uint64_t writes = disk->writes();
    auto p = Open(*disk, sector);
    PartitionInformation record;
    p->GetPartitionInformation(record);
    EXPECT_EQ(record.free_blocks, free - 7) << sector;
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(record.label)), u"Journ") << sector;
    // 8 MiB in 4096-byte blocks is 2048 blocks.
    EXPECT_EQ(p->journal_blocks(), (8u << 20) / 4096);
    EXPECT_TRUE(bytes == journaled) << sector;  // nothing written
    EXPECT_EQ(disk->writes(), writes);
    // Replay: the same figures read without the journal afterwards.
    p->ReplayJournal(nullptr);
    EXPECT_TRUE(std::equal(block0.begin(), block0.end(), bytes.begin())) << sector;
    // A new processor starts from the disk alone, so matching figures here come from the replayed
    // blocks and not from state held by the first one.
    auto again = Open(*disk, sector);
    again->GetPartitionInformation(record);
    EXPECT_EQ(record.free_blocks, free - 7) << sector;
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(record.label)), u"Journ") << sector;
    EXPECT_FALSE(again->GetJournal().HasReplayItems());
  }
}

// The threshold is 0x880000 bytes, 8.5 MiB: one 512-byte sector less gives a plain volume, the
// exact size a journaled one.
TEST(HfsPlusJournalProcessor, FormatJournalsFromEightAndAHalfMiB) {
  struct Case {
    uint64_t bytes;
    uint32_t sector;
    bool journaled;
  } cases[] = {{0x880000 - 512, 512, false}, {0x880000, 512, true}, {9 << 20, 512, true},
               {64 << 20, 4096, true}, {8 << 20, 512, false}};
  for (const Case& c : cases) {
    auto disk = Format(c.sector, c.bytes, u"J");
    const std::vector<uint8_t>& bytes = disk->bytes();
    const VolumeHeaderView h(bytes.data() + 1024);
    EXPECT_EQ((h.attributes() & kAttrJournaled) != 0, c.journaled) << c.bytes;
    EXPECT_EQ(h.file_count(), c.journaled ? 2u : 0u) << c.bytes;
    // The two journal files take ids 16 and 17, which moves the next free id from 16 to 18.
    EXPECT_EQ(h.next_catalog_id(), c.journaled ? 18u : 16u) << c.bytes;
    const uint32_t catalog = ForkRecordView(h.fork(vh::kCatalogFile)).extent(0).start_block;
    const uint32_t node_size = BTreeHeaderView(bytes.data() + catalog * 4096ull + 14).node_size();
    // Node 1 is the catalog leaf, and its record count sits at byte 10 of the node. A plain volume
    // holds the root folder and its thread; a journaled one adds a file record and a thread for
    // each of the two journal files, 2 + 4 = 6.
    EXPECT_EQ(Common::Be16(bytes.data() + catalog * 4096ull + node_size + 10), c.journaled ? 6 : 2) << c.bytes;
    if (!c.journaled) continue;
    // The info block: "needs initialisation", the journal right after it,
    // 8 MiB; 180 bytes then 0xDB to the block's end.
    const uint32_t jib = h.journal_info_block();
    const ForkRecordView allocation(h.fork(vh::kAllocationFile));
    // The areas follow each other without a gap: allocation file, info block, journal, extents
    // file. With the info block at 2, the journal would fill blocks 3 to 2050 and the extents file
    // would start at 2051.
    EXPECT_EQ(jib, allocation.extent(0).start_block + allocation.extent(0).block_count);
    const uint8_t* info = bytes.data() + jib * 4096ull;
    EXPECT_EQ(JournalInfoBlockView(info).flags(), kJournalInFileSystem | kJournalNeedsInit);
    EXPECT_EQ(JournalInfoBlockView(info).offset(), (jib + 1) * 4096ull);
    EXPECT_EQ(JournalInfoBlockView(info).size(), 8u << 20);
    EXPECT_TRUE(std::all_of(info + 180, info + 4096, [](uint8_t b) { return b == 0xDB; }));
    EXPECT_EQ(ForkRecordView(h.fork(vh::kExtentsFile)).extent(0).start_block, jib + 1 + (8u << 20) / 4096);
    // Opening it reads nothing from the journal: the next mounter initialises it.
    auto p = Open(*disk, c.sector);
    EXPECT_FALSE(p->GetJournal().HasReplayItems());
    EXPECT_EQ(p->journal_blocks(), (8u << 20) / 4096);
  }
}

}  // namespace
