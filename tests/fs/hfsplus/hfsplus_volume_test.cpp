// HFS+ volumes: our format read back by sleuthkit and partclone, both headers, header and node corruption tables, and the reader's search paths.
#include "engine/engine_errors.h"
#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "fs/hfsplus/volume/hfsplus_swap_excluder.h"
#include "fs/hfsplus/volume/hfsx_processor.h"
#include "tests/fs/hfsplus/hfsplus_filled_volume.h"
#include "tests/support/image_files.h"
#include "tests/support/build_paths.h"
#include "tests/support/memory_disk.h"
#include "tests/support/scratch.h"
#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using namespace resizer::hfsplus;

// Runs f and gives the error as its code, a space and its text, or "no error". Callers search for
// a part of the text, so one comparison serves failing and passing cases. Only Common::Error is
// caught; another exception ends the test.
std::string InternalText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    Common::Utf16String text;
    e.GetText(text);
    return std::to_string(e.GetCode()) + " " + std::string(text.begin(), text.end());
  }
  return "no error";
}

// A new volume in memory, made by our format.
std::unique_ptr<orvik_test::MemoryDisk> FormatInMemory(uint32_t sector_size, uint64_t bytes, uint32_t block_size,
                                                       const std::u16string& label = u"") {
  auto disk = std::make_unique<orvik_test::MemoryDisk>(sector_size, bytes / sector_size);
  HFSPlusProcessor p;
  // The volume starts at sector 0 and takes the whole disk. The placement must be set before the
  // parameters are calculated, as they depend on the size.
  p.SetPlacement(disk.get(), sector_size, 0, bytes / sector_size, nullptr, nullptr, nullptr, nullptr);
  VolumeParameters parameters;
  parameters.sectors_per_block = block_size / sector_size;
  if (!label.empty()) {
    parameters.label_present = true;
    // The copy has no bound of its own, so a label passed here must fit the parameter array.
    std::copy(label.begin(), label.end(), parameters.label);
  }
  // Calculation fixes the layout that Format then writes; the two are called in this order
  // throughout.
  p.CalculateParameters(&parameters, nullptr);
  p.Format();
  // The sectors announced for progress must equal those written, and this holds for every test
  // that formats through here.
  EXPECT_EQ(p.sectors_written(), p.counted_sectors());
  return disk;
}

// Opens the volume on `disk` (header, trees, name).
std::unique_ptr<HFSPlusProcessor> Open(orvik_test::MemoryDisk& disk, uint32_t sector_size) {
  // The order matters: the header gives the geometry and the forks, and the control structures are
  // found through them. A first argument of 0 asks for the full check, so a damaged tree or bitmap
  // makes this throw.
  auto p = std::make_unique<HFSPlusProcessor>();
  p->SetPlacement(&disk, sector_size, 0, disk.bytes().size() / sector_size, nullptr, nullptr, nullptr, nullptr);
  p->ReadSuperblock();
  p->ReadControlStructures(0, nullptr);
  return p;
}

TEST(HfsPlusFormat, OtherReadersAcceptOurVolumes) {
  if (!orvik_test::HaveTool("fsstat") || !orvik_test::HaveTool("partclone.hfsp")) GTEST_SKIP() << "sleuthkit or partclone missing";
  struct Case {
    uint64_t bytes;
    uint32_t block_size, sector_size;
    const char* label;
  } cases[] = {
      {8 << 20, 4096, 512, "small"},
      {9 << 20, 512, 512, "Тест"},
      {64ull << 20, 4096, 512, "sixty-four"},
      {64ull << 20, 4096, 4096, "four-k sectors"},
      {64ull << 30, 4096, 512, "big"},
  };
  orvik_test::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, blocks " + std::to_string(c.block_size) + ", sectors " +
                 std::to_string(c.sector_size));
    const std::string image = dir.Join("v.img");
    // All cases share one image name. Removing the file first keeps the previous case's bytes and
    // length out of the next.
    std::remove(image.c_str());
    orvik_test::MakeImage(image, c.bytes);
    orvik::VolumeLocation where;
    where.path = image;
    where.file_sector_size = c.sector_size;
    orvik::FormatOptions options;
    options.block_size = c.block_size;
    ASSERT_EQ(orvik::FormatVolume(kFSHFSPlus, where, c.label, options, orvik::OperationControl()).GetCode(), 0);

    orvik::VolumeSummary s;
    ASSERT_EQ(orvik::CheckVolume(where, s).GetCode(), 0);
    EXPECT_EQ(s.type, kFSHFSPlus);
    EXPECT_EQ(s.label, c.label);
    EXPECT_EQ(s.block_size, c.block_size);
    // The volume covers the image to its last byte. The product needs 64 bits: 64 GiB in 4096-byte
    // blocks is 16777216 blocks, and their bytes overflow 32 bits.
    EXPECT_EQ(s.blocks * uint64_t{c.block_size}, c.bytes);

    const std::string fsstat = orvik_test::RunToolOk({"fsstat", "-f", "hfs", image});
    EXPECT_NE(fsstat.find(std::string("Volume Name: ") + c.label), std::string::npos) << fsstat;
    EXPECT_NE(fsstat.find("Number of Free Blocks: " + std::to_string(s.free_blocks)), std::string::npos);
    // Listing $CatalogFile shows that a foreign reader gets through the header to the special
    // files.
    const std::string fls = orvik_test::RunToolOk({"fls", "-r", "-p", "-f", "hfs", image});
    EXPECT_NE(fls.find("$CatalogFile"), std::string::npos) << fls;

    const std::string log = dir.Join("partclone.log");
    // Partclone's own exit status is not looked at; its log is, where the used-block count must
    // match ours.
    orvik_test::RunTool({"partclone.hfsp", "-c", "-a0", "-s", image, "-O", "/dev/null", "-L", log});
    const std::string text = orvik_test::RunToolOk({"cat", log});
    EXPECT_NE(text.find("bused:" + std::to_string(s.blocks - s.free_blocks)), std::string::npos) << text;

    // Both headers: byte 1024 and 1024 bytes before the end.
    const auto first = orvik_test::ReadBytes(image, 1024, 512);
    const auto last = orvik_test::ReadBytes(image, c.bytes - 1024, 512);
    // The alternate header lies 1024 bytes before the end and must be byte for byte the first one,
    // also with 4096-byte sectors, where neither begins on a sector boundary.
    EXPECT_EQ(first, last);
    EXPECT_EQ(Common::Be16(first.data()), kHfsPlusSignature);
  }
}

TEST(HfsPlusFormat, LoopDeviceOfFourKiBSectors) {
  if (!orvik_test::HaveTool("fsstat")) GTEST_SKIP() << "sleuthkit missing";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("loop.img");
  orvik_test::MakeImage(image, 32u << 20);
  orvik_test::LoopDevice::Options options;
  options.sector_size = 4096;
  orvik_test::LoopDevice loop(image, options);
  ASSERT_TRUE(loop.ok());
  // No sector size is given here, so the 4096 expected below has to come from the device.
  orvik::VolumeLocation where;
  where.path = loop.path();
  ASSERT_EQ(orvik::FormatVolume(kFSHFSPlus, where, "loop", orvik::FormatOptions(), orvik::OperationControl()).GetCode(),
            0);
  orvik::VolumeSummary s;
  ASSERT_EQ(orvik::CheckVolume(where, s).GetCode(), 0);
  EXPECT_EQ(s.sector_size, 4096u);
  EXPECT_EQ(s.label, "loop");
  // The device is detached before the image file is read directly, so the checks that follow look
  // at what reached the file. Its headers lie at byte 1024 of the first 4096-byte sector and byte
  // 3072 of the last.
  loop.Detach();
  EXPECT_NE(orvik_test::RunToolOk({"fsstat", "-f", "hfs", image}).find("Volume Name: loop"), std::string::npos);
  EXPECT_EQ(orvik_test::ReadBytes(image, 1024, 512), orvik_test::ReadBytes(image, (32u << 20) - 1024, 512));
}

TEST(HfsPlusFormat, AnnouncesExactlyTheSectorsItWrites) {
  for (uint32_t block : {512u, 1024u, 4096u, 65536u}) {
    for (uint32_t sector : {512u, 4096u}) {
      // A block cannot be smaller than a sector, which drops 512/4096 and 1024/4096 and leaves six
      // of the eight pairs.
      if (block < sector) continue;
      SCOPED_TRACE(std::to_string(block) + "/" + std::to_string(sector));
      auto disk = FormatInMemory(sector, 8 << 20, block);
      auto p = Open(*disk, sector);
      EXPECT_EQ(p->geometry().block_size, block);
      // The leading bytes hold nothing but the header.
      const auto& b = disk->bytes();
      EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 1024, [](uint8_t v) { return v == 0; }));
      EXPECT_EQ(0, std::memcmp(b.data() + 1024, b.data() + b.size() - 1024, 512));
      Bitmap used;
      p->GetBitmap(used);
      // The bitmap built by the check and the free count in the header come by different ways, and
      // must give the same number of used blocks.
      EXPECT_EQ(used.CountSet(0, used.End()), p->block_count() - VolumeHeaderView(p->header()).free_blocks());
      // The last block is taken at every block size. With 512-byte blocks the alternate header
      // fills the last but one, yet the block behind it belongs to the reserved end and is marked
      // too.
      EXPECT_TRUE(used.Test(used.End() - 1));
    }
  }
}

TEST(HfsPlusFormat, RefusesWhatItCannotWrite) {
  orvik_test::MemoryDisk disk(512, 16384);
  HFSPlusProcessor p;
  p.SetPlacement(&disk, 512, 0, 16384, nullptr, nullptr, nullptr, nullptr);
  // 6 * 512 = 3072 is not a power of two. The label is still unset, so only the block size can be
  // the cause of the refusal.
  VolumeParameters parameters;
  parameters.sectors_per_block = 6;  // 3072-byte blocks
  EXPECT_THROW(p.CalculateParameters(&parameters, nullptr), FormatImpossible);
  // One sector per block is valid again, which leaves the label as the only thing to refuse.
  parameters.sectors_per_block = 1;
  parameters.label_present = true;
  for (uint16_t& u : parameters.label) u = 'x';  // 256 units: one too many
  EXPECT_THROW(p.CalculateParameters(&parameters, nullptr), FormatImpossible);
  // Both refusals come out of the calculation, before a single write, so a disk with older
  // contents stays as it was.
  EXPECT_EQ(disk.writes(), 0u);
}

TEST(HfsPlusVolume, ListingIsRefusedNotEmpty) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  orvik_test::MakeImage(image, 8 << 20);
  orvik::VolumeLocation where;
  where.path = image;
  ASSERT_EQ(orvik::FormatVolume(kFSHFSPlus, where, "", orvik::FormatOptions(), orvik::OperationControl()).GetCode(), 0);
  const orvik_test::ToolResult r = orvik_test::RunTool({orvik_test::BuildPath("orvik"), "list", image});
  // The command has to fail visibly: an empty listing with status 0 would look like a volume
  // without files.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("listing not supported"), std::string::npos) << r.err;
}

TEST(HfsPlusVolume, HeaderCorruptionsAreNotHfsPlus) {
  auto good = FormatInMemory(512, 8 << 20, 4096);
  // The volume has 8 MiB / 4096 = 2048 blocks, so 2049 is the smallest count that is too large and
  // 2047 is the last block number. In a fork record the total block count is at byte 12 and the
  // first extent's start block at byte 16. The width tells whether a 2-byte or a 4-byte field is
  // overwritten.
  struct Damage {
    const char* what;
    size_t at;
    uint32_t value;
    int width;
  } damages[] = {
      {"signature", vh::kSignature, 0x4858, 2},
      {"version", vh::kVersion, 5, 2},
      {"block size 0", vh::kBlockSize, 0, 4},
      {"block size 3072", vh::kBlockSize, 3072, 4},
      {"one block past the partition", vh::kTotalBlocks, 2049, 4},
      {"free above total", vh::kFreeBlocks, 2049, 4},
      {"an extent at the header block", vh::kCatalogFile + 16, 0, 4},
      {"an extent past the end", vh::kExtentsFile + 16, 2047, 4},
      {"fork blocks disagree", vh::kAllocationFile + 12, 7, 4},
  };
  for (const Damage& d : damages) {
    // Each damage gets its own copy of the good volume, so damages do not add up.
    orvik_test::MemoryDisk disk(512, good->bytes());
    // Only the first header is changed. The intact alternate header at the end does not rescue the
    // volume: the read is refused.
    uint8_t* h = disk.bytes().data() + 1024;
    if (d.width == 2)
      Common::PutBe16(h + d.at, static_cast<uint16_t>(d.value));
    else
      Common::PutBe32(h + d.at, d.value);
    HFSPlusProcessor p;
    p.SetPlacement(&disk, 512, 0, 16384, nullptr, nullptr, nullptr, nullptr);
    EXPECT_THROW(p.ReadSuperblock(), InvalidFileSystem) << d.what;
  }
}

// The catalog's first node bytes on a volume made by FormatInMemory.
uint8_t* CatalogNode(orvik_test::MemoryDisk& disk, uint32_t node) {
  const VolumeHeaderView h(disk.bytes().data() + 1024);
  const uint32_t start = ForkRecordView(h.fork(vh::kCatalogFile)).extent(0).start_block;
  // The node size is read from the header node itself: 14 descriptor bytes, then byte 18 of the
  // header record. The address is valid only for nodes within the catalog's first extent.
  const uint32_t node_size = Common::Be16(disk.bytes().data() + uint64_t{start} * h.block_size() + 14 + 18);
  return disk.bytes().data() + uint64_t{start} * h.block_size() + uint64_t{node} * node_size;
}

TEST(HfsPlusVolume, NodeCorruptionsAreRefused) {
  auto good = FormatInMemory(512, 8 << 20, 4096, u"name");
  EXPECT_EQ(InternalText([&] { Open(*good, 512); }), "no error");
  // Nodes have 4096 bytes here. An offset above 0x8000 counts from the end: 0x8000 + 4 is byte
  // 4092, the second record's offset, and 13 puts it below the first record at 14. Byte 42 is the
  // low half of the 32-bit free node count. The expected text names the check that must catch the
  // damage, not just any failure.
  struct Damage {
    const char* what;
    uint32_t node;
    size_t at;  // from the node's end when above 0x8000
    uint16_t value;
    const char* text;
  } damages[] = {
      {"offsets out of order", 1, 0x8000 + 4, 13, "BTree node content is corrupted"},
      {"key length 600", 1, 14, 600, "BTree node content is corrupted"},
      {"header node record count", 0, 10, 4, "BTree node descriptor is corrupted"},
      {"free nodes disagree with the map", 0, 14 + 26 + 2, 0, "BTree map is corrupted"},
      {"map continues in a map node that is not there", 0, 0, 0, "BTree node descriptor is corrupted"},
  };
  for (const Damage& d : damages) {
    orvik_test::MemoryDisk disk(512, good->bytes());
    uint8_t* node = CatalogNode(disk, d.node);
    // This case needs two 32-bit fields, so it is told apart by its description and its table
    // values stay unused. The header node's map runs from byte 248 to the offset table at 4088,
    // 3840 bytes for 30720 nodes. A total of 40000 calls for a map node, but the forward link is
    // 0.
    if (std::string(d.what).find("map node") != std::string::npos) {
      // Claim more nodes than the header node's map covers.
      Common::PutBe32(node + 14 + 22, 40000);
      // The free count follows the raised total, so the missing map node is the fault that gets
      // reported, not a wrong count.
      Common::PutBe32(node + 14 + 26, 40000 - 2);
    } else {
      Common::PutBe16(node + (d.at > 0x8000 ? 4096 - (d.at - 0x8000) : d.at), d.value);
    }
    EXPECT_NE(InternalText([&] { Open(disk, 512); }).find(d.text), std::string::npos) << d.what;
  }
}

TEST(HfsPlusVolume, VolumeNameAndSearch) {
  auto disk = FormatInMemory(512, 8 << 20, 512, u"\u0410\u043D\u043D\u0430");
  auto p = Open(*disk, 512);
  PartitionInformation record;
  p->GetPartitionInformation(record);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(record.label)), u"\u0410\u043D\u043D\u0430");
  // The root folder's thread is found; a name that folds the same finds the folder record.
  const CatalogFileKey thread = CatalogFileKey::FromUnits(kRootFolderId, nullptr, 0, kCaseFoldingCompare);
  FoundRecord found;
  // The thread's key is the root folder's own id with an empty name.
  EXPECT_TRUE(p->reader().FindRecord(kCatalogFileId, thread.bytes(), found));
  const std::u16string folded = u"\u0430\u043D\u043D\u0430";
  const CatalogFileKey folder = CatalogFileKey::FromUnits(
      kRootParentId, reinterpret_cast<const uint16_t*>(folded.data()), 4, kCaseFoldingCompare);
  EXPECT_TRUE(p->reader().FindRecord(kCatalogFileId, folder.bytes(), found));
  // The folder record, under parent 1, sorts before its thread under parent 2, so it is the first
  // record of the leaf.
  EXPECT_EQ(found.index, 0);
  // An empty name under parent 1 sorts ahead of every record in the tree, so the search must cope
  // with having no record at or below its key.
  const CatalogFileKey missing = CatalogFileKey::FromUnits(kRootParentId, nullptr, 0, kCaseFoldingCompare);
  EXPECT_FALSE(p->reader().FindRecord(kCatalogFileId, missing.bytes(), found));
  // A fork block past the fork record's extents needs the overflow file,
  // which has no record for it: not found is an error, never another fork's extents.
  EXPECT_NE(InternalText([&] {
              // The volume's block count is beyond the last block of any fork, so the extents in
              // the fork record cannot cover it.
              p->reader().MapForkBlock(VolumeHeaderView(p->header()).fork(vh::kCatalogFile), kCatalogFileId,
                                       kDataFork, p->block_count());
            }).find("Extents overflow file is corrupted"),
            std::string::npos);
}

// Marks blocks [first, first + count) used in the allocation file of a volume of 4096-byte blocks.
void MarkAllocated(orvik_test::MemoryDisk& disk, uint32_t first, uint32_t count) {
  const VolumeHeaderView h(disk.bytes().data() + 1024);
  // Only the allocation file's first extent is addressed, so the blocks to mark must have their
  // bits there.
  uint8_t* bits = disk.bytes().data() + uint64_t{ForkRecordView(h.fork(vh::kAllocationFile)).extent(0).start_block} * 4096;
  // The highest bit of a byte is its lowest block: block 1000 is bit 0x80 of byte 125.
  for (uint32_t b = first; b < first + count; ++b) bits[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
  // The free count drops by the full count, so the blocks must have been free before. Keeping it
  // in step leaves the marked bits as the only thing a check can object to. The alternate header
  // is not updated.
  MutableVolumeHeaderView(disk.bytes().data() + 1024).set32(vh::kFreeBlocks, h.free_blocks() - count);
}

// Rebuilds the catalog of a 16 MiB volume with 512-byte nodes and `total`
// nodes, so that its node map continues in map nodes: `links` are the
// header node's forward link and then each map node's (map nodes are the
// nodes named by the links, in that order, each written once).
std::unique_ptr<orvik_test::MemoryDisk> SmallNodeCatalog(uint32_t total, const std::vector<uint32_t>& links) {
  auto disk = FormatInMemory(512, 8 << 20, 4096, u"maps");  // unjournaled: its two root records fit a 512-byte node
  uint8_t* header = disk->bytes().data() + 1024;
  MutableVolumeHeaderView h(header);
  const uint32_t start = ForkRecordView(h.fork(vh::kCatalogFile)).extent(0).start_block;
  uint8_t* catalog = disk->bytes().data() + uint64_t{start} * 4096;
  // The 4096-byte leaf's records and offsets, moved into a 512-byte node 1.
  std::vector<uint8_t> leaf(catalog + 4096, catalog + 8192);
  const uint16_t records = Common::Be16(leaf.data() + 10);
  std::vector<uint8_t> small(512, 0);
  // The last offset entry is where free space begins, so this copies the descriptor and all
  // records and nothing behind them.
  std::memcpy(small.data(), leaf.data(), Common::Be16(leaf.data() + 4096 - 2 * (records + 1)));
  // Offsets count from the node's start and stay valid, but the table hangs on the node's end and
  // has to move with it. For two records, the entries at 4094, 4092 and 4090 go to 510, 508 and
  // 506.
  for (uint32_t i = 0; i <= records; ++i)
    std::memcpy(small.data() + 512 - 2 * (i + 1), leaf.data() + 4096 - 2 * (i + 1), 2);
  // Both old 4096-byte nodes are cleared, since the 16 small nodes now in their place must not
  // show remains of them.
  std::memset(catalog, 0, 8192);
  std::memcpy(catalog + 512, small.data(), 512);
  // The fork grows to hold every node.
  MutableForkRecordView fork = h.fork_mut(vh::kCatalogFile);
  // 5000 nodes of 512 bytes take 625 blocks and 8000 take 1000, well within the volume's 2048.
  const uint32_t blocks = (total * 512 + 4095) / 4096;
  // The fork grows in place, so the blocks right behind it must be free. They are marked while the
  // fork record still holds the old length, from which the start and the count of the growth are
  // taken.
  MarkAllocated(*disk, start + ForkRecordView(h.fork(vh::kCatalogFile)).total_blocks(),
                blocks - ForkRecordView(h.fork(vh::kCatalogFile)).total_blocks());
  fork.set_logical_size(uint64_t{blocks} * 4096);
  fork.set_total_blocks(blocks);
  fork.set_extent(0, {start, blocks});
  // The header node.
  std::vector<uint32_t> used{0, 1};
  // A node linked twice counts once, so with links 2, 2 the used nodes are 0, 1 and 2, and the
  // free count below agrees with the bits set.
  for (uint32_t link : links)
    if (link != 0 && std::find(used.begin(), used.end(), link) == used.end()) used.push_back(link);
  uint8_t* n0 = catalog;
  Common::PutBe32(n0, links.empty() ? 0 : links[0]);
  n0[8] = 1;
  Common::PutBe16(n0 + 10, 3);
  uint8_t* r = n0 + 14;
  Common::PutBe16(r + bth::kTreeDepth, 1);
  Common::PutBe32(r + bth::kRootNode, 1);
  Common::PutBe32(r + bth::kLeafRecords, records);
  Common::PutBe32(r + bth::kFirstLeafNode, 1);
  Common::PutBe32(r + bth::kLastLeafNode, 1);
  Common::PutBe16(r + bth::kNodeSize, 512);
  // The largest catalog key without its length field: 518 - 2.
  Common::PutBe16(r + bth::kMaxKeyLength, 516);
  Common::PutBe32(r + bth::kTotalNodes, total);
  Common::PutBe32(r + bth::kFreeNodes, total - static_cast<uint32_t>(used.size()));
  r[bth::kKeyCompareType] = kCaseFoldingCompare;
  Common::PutBe32(r + bth::kAttributes, 6);
  // All used nodes get their bits in the header node's map record, so their numbers must stay
  // below 2048.
  for (uint32_t n : used) n0[248 + n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
  // The map record from 248 to 504 has 256 bytes and covers nodes 0 to 2047. Later nodes need map
  // nodes.
  const uint16_t offsets[] = {14, 120, 248, 504};
  for (uint32_t i = 0; i < 4; ++i) Common::PutBe16(n0 + 512 - 2 * (i + 1), offsets[i]);
  // The map nodes, empty maps (every node they cover is free).
  for (size_t i = 0; i < links.size(); ++i) {
    if (links[i] == 0) continue;
    uint8_t* m = catalog + uint64_t{links[i]} * 512;
    // A node already written keeps its first contents. With links 2, 2 node 2 gets itself as its
    // forward link, which makes the loop that the reader must detect.
    if (m[8] == 2) continue;
    // A 0 in the links ends the chain at the node before it, however many nodes the total still
    // asks for.
    Common::PutBe32(m, i + 1 < links.size() ? links[i + 1] : 0);
    m[8] = 2;
    Common::PutBe16(m + 10, 1);
    Common::PutBe16(m + 510, 14);
    // The single record runs from 14 to 506, so a map node covers 492 * 8 = 3936 nodes.
    Common::PutBe16(m + 508, 14 + 492);
  }
  return disk;
}

TEST(HfsPlusVolume, NodeMapInMapNodes) {
  // With 5000 nodes, 2952 lie beyond the header node's 2048 and fit one map node. With 8000, 5952
  // do, which takes two. So links 2, 3 are one too many for the first total and exactly right for
  // the second, and links 2, 0 stop short.
  struct Case {
    const char* what;
    uint32_t total;
    std::vector<uint32_t> links;
    const char* result;
  } cases[] = {
      {"one map node", 5000, {2}, "no error"},
      {"links past the needed map nodes are not followed", 5000, {2, 3}, "no error"},
      {"two map nodes", 8000, {2, 3}, "no error"},
      {"a map node linked twice", 8000, {2, 2}, "BTree map is corrupted"},
      {"a chain that ends early", 8000, {2, 0}, "BTree node descriptor is corrupted"},
      {"a map record with no map node", 5000, {}, "BTree node descriptor is corrupted"},
  };
  for (const Case& c : cases) {
    auto disk = SmallNodeCatalog(c.total, c.links);
    std::unique_ptr<HFSPlusProcessor> p;
    const std::string text = InternalText([&] { p = Open(*disk, 512); });
    EXPECT_NE(text.find(c.result), std::string::npos) << c.what << ": " << text;
    // Open threw and left p null; the error text has been checked, and there is nothing more to
    // look at.
    if (p == nullptr) continue;
    PartitionInformation record;
    p->GetPartitionInformation(record);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(record.label)), u"maps") << c.what;
    std::set<uint32_t> nodes{0, 1};
    for (uint32_t link : c.links)
      if (link != 0) nodes.insert(link);
    // The joined map must hold the header node, the leaf and each linked node once. Node 3 counts
    // even where its link is not followed, because its bit is in the header node's map.
    EXPECT_EQ(p->reader().tree(kCatalogFileId).node_map.CountSet(0, c.total), nodes.size()) << c.what;
  }
}

// A volume whose extents overflow tree holds one leaf record: (data fork,
// `file`, `start`) with the extent (100, 2).
std::unique_ptr<orvik_test::MemoryDisk> OneOverflowRecord(uint32_t file, uint32_t start) {
  // The new volume's extents tree has no leaf yet, so the header record below is filled in by hand
  // to name node 1 as both root and only leaf.
  auto disk = FormatInMemory(512, 8 << 20, 4096);
  const VolumeHeaderView h(disk->bytes().data() + 1024);
  uint8_t* tree = disk->bytes().data() + uint64_t{ForkRecordView(h.fork(vh::kExtentsFile)).extent(0).start_block} * 4096;
  uint8_t* r = tree + 14;
  Common::PutBe16(r + bth::kTreeDepth, 1);
  Common::PutBe32(r + bth::kRootNode, 1);
  Common::PutBe32(r + bth::kLeafRecords, 1);
  Common::PutBe32(r + bth::kFirstLeafNode, 1);
  Common::PutBe32(r + bth::kLastLeafNode, 1);
  // Only the header node and the new leaf are in use; 0xC0 sets their two bits in the map.
  Common::PutBe32(r + bth::kFreeNodes, Common::Be32(r + bth::kTotalNodes) - 2);
  tree[248] = 0xC0;
  std::vector<uint8_t> bytes(4096);
  NodeBlock leaf(4096);  // after its buffer: it clears the buffer when it goes
  leaf.SetBuffer(bytes.data());
  leaf.InitDescriptor(kLeafNode, 0, 0, 1);
  const ExtentsOverflowFileKey key(kDataFork, file, start);
  // Eight extents of 8 bytes. Only the first is set, and the zeros after it end the list.
  uint8_t extents[64] = {}, record[76];
  Common::PutBe32(extents, 100);
  Common::PutBe32(extents + 4, 2);
  BuildRecord(record, 76, key.bytes(), 12, extents, 64);
  EXPECT_TRUE(leaf.AppendRecord(record, 76));
  // The leaf goes to node 1, one 4096-byte node behind the header node. Blocks 100 and 101 are not
  // marked in the allocation file; a caller that needs them used does that itself.
  std::memcpy(tree + 4096, bytes.data(), 4096);
  return disk;
}

TEST(HfsPlusVolume, ForkMappingFollowsTheOverflowFileByExactKey) {
  // A fork of ten blocks: eight one-block extents, then two in the overflow file.
  uint8_t fork[80] = {};
  MutableForkRecordView f(fork);
  f.set_total_blocks(10);
  // The extents start at blocks 200, 202 and so on to 214. The gaps keep fork block 3 (block 206)
  // from being mistaken for 203 blocks in from the start of a single run.
  for (uint32_t i = 0; i < 8; ++i) f.set_extent(i, {200 + 2 * i, 1});
  // Only the record of file 20 from fork block 8 fits. One from block 7 with two blocks would seem
  // to cover block 8, but the next extents are looked up under the exact start block, so it is
  // refused as well.
  struct Case {
    uint32_t file, start;
    const char* result;
  } cases[] = {
      {20, 8, "no error"},
      {21, 8, "Extents overflow file is corrupted"},  // another file's extents
      {20, 7, "Extents overflow file is corrupted"},  // another start block
      {19, 8, "Extents overflow file is corrupted"},
  };
  for (const Case& c : cases) {
    auto disk = OneOverflowRecord(c.file, c.start);
    // Opened outside InternalText: the volume itself must be accepted in all four cases, so that
    // an error can only come from the mapping.
    std::unique_ptr<HFSPlusProcessor> p = Open(*disk, 512);
    BTreeReader::Mapping m{};
    EXPECT_NE(InternalText([&] { m = p->reader().MapForkBlock(fork, 20, kDataFork, 9); }).find(c.result),
              std::string::npos)
        << c.file << "/" << c.start;
    if (std::string(c.result) == "no error") {
      // Eight blocks are in the fork record, so fork block 9 is the second block of the extent
      // (100, 2): block 101. The blocks left include the mapped one, hence 1.
      EXPECT_EQ(m.volume_block, 101u);
      EXPECT_EQ(m.blocks_left, 1u);
      EXPECT_EQ(p->reader().MapForkBlock(fork, 20, kDataFork, 3).volume_block, 206u);
    }
  }
}

// The catalog's leaf nodes along their forward links.
std::vector<uint32_t> LeafChain(BTreeReader& reader) {
  const BTreeFileInfo& tree = reader.tree(kCatalogFileId);
  std::vector<uint32_t> leaves;
  // Link 0 ends the chain. The limit at the tree's node count ends the walk even if the links form
  // a loop.
  for (uint32_t n = tree.first_leaf_node; n != 0 && leaves.size() < tree.total_nodes;
       n = reader.GetNode(kCatalogFileId, n, 1).GetForwardLink())
    leaves.push_back(n);
  return leaves;
}

TEST(HfsPlusVolume, ReadAheadHandsOutTheNodesAsOnDiskAndNothingAWriteReplaced) {
  auto disk = hfsplus_test::FormatOurVolume(512, 8 << 20, false, u"Ahead");
  hfsplus_test::FillSpec spec;
  spec.files = 400;
  spec.fragmented = 0;
  hfsplus_test::FillVolume(*disk, false, spec);
  auto p = Open(*disk, 512);  // the full check, read ahead
  BTreeReader& reader = p->reader();
  const uint32_t node_size = reader.tree(kCatalogFileId).node_size;
  const uint32_t block_size = p->geometry().block_size;
  ASSERT_EQ(node_size % block_size, 0u);
  // A node's first sector (its blocks are one run: the catalog grows by whole nodes).
  auto node_sector = [&](uint32_t node) {
    // Node numbers become fork blocks by the blocks in a node, which is why the node size must be
    // a multiple of the block size.
    const BTreeReader::Mapping m = reader.MapForkBlock(VolumeHeaderView(p->header()).fork(vh::kCatalogFile),
                                                       kCatalogFileId, kDataFork, node * (node_size / block_size));
    EXPECT_GE(uint64_t{m.blocks_left} * block_size, node_size);
    return uint64_t{m.volume_block} * p->geometry().sectors_per_block;
  };
  auto on_disk = [&](uint32_t node) { return disk->SectorData(node_sector(node)); };
  const std::vector<uint32_t> leaves = LeafChain(reader);
  ASSERT_GE(leaves.size(), 6u);
  auto same = [&](uint32_t node) {
    // Compares the reader's node with the disk's memory as it is at the moment of the call, so it
    // also works after a write.
    return std::memcmp(reader.GetNode(kCatalogFileId, node, 1).GetBuffer(), on_disk(node), node_size) == 0;
  };
  {
    // Our movers' inserts leave the chain out of disk order: the leaves in
    // node order are read in runs, those along the chain as they come.
    std::vector<uint32_t> in_order = leaves;
    std::sort(in_order.begin(), in_order.end());
    // Read-ahead lasts as long as this object; the inner scope ends it before the writes below.
    const BTreeReader::ReadAhead ahead(reader);
    const uint64_t reads = disk->reads();
    for (uint32_t n : in_order) EXPECT_TRUE(same(n)) << n;
    // A read for each leaf would give leaves.size(). Staying under a quarter of that shows that
    // more than four nodes arrive per read on average.
    EXPECT_LT(disk->reads() - reads, leaves.size() / 4);
    for (uint32_t n : leaves) EXPECT_TRUE(same(n)) << n;
  }
  // A node written in place after the read-ahead ended, the way a resize
  // writes: every read through the reader sees its new bytes, the level's
  // last node and the nodes the windows held alike.
  for (uint32_t changed : {leaves.back(), leaves[1]}) {
    SCOPED_TRACE(changed);
    std::vector<uint8_t> bytes(on_disk(changed), on_disk(changed) + node_size);
    const uint16_t records = Common::Be16(bytes.data() + 10);
    // With 10 records in a 4096-byte node the table takes 22 bytes and begins at 4074, so byte
    // 4073 is the one changed.
    const uint32_t free_end = node_size - 2 * (records + 1u);  // the free space ends at the offset table
    // Free space must begin before the table, or the changed byte would belong to a record.
    ASSERT_LT(Common::Be16(bytes.data() + node_size - 2 * (records + 1u)), free_end);
    bytes[free_end - 1] ^= 0x5A;
    AlignedBuffer write(node_size, 512);
    std::memcpy(write.Get(), bytes.data(), node_size);
    // The write goes through the processor, not straight into the disk's memory, so whatever the
    // reader keeps has its chance to be dropped.
    p->WriteSectors(node_sector(changed), node_size / 512, write.Get());
    // Read with no read-ahead active: an old copy of the node kept from the earlier scope would
    // show here.
    EXPECT_EQ(std::memcmp(reader.GetNode(kCatalogFileId, changed, 1).GetBuffer(), bytes.data(), node_size), 0);
    // And in a new read-ahead, which holds nothing of the last one.
    const BTreeReader::ReadAhead ahead(reader);
    for (uint32_t n : leaves) EXPECT_TRUE(same(n)) << n;
  }
  // The full check, read ahead, still passes the volume (only free space changed).
  EXPECT_EQ(InternalText([&] { p->ReadControlStructures(0, nullptr); }), "no error");
}

}  // namespace

namespace {

TEST(HfsPlusCheck, FreshVolumesPassAndEachVariantRefusesTheOther) {
  // Both variants are formatted here directly, because FormatInMemory makes only plain HFS+. The
  // second processor starts from nothing, so it knows the volume only from the disk.
  for (bool hfsx : {false, true}) {
    SCOPED_TRACE(hfsx ? "hfsx" : "hfsplus");
    auto disk = std::make_unique<orvik_test::MemoryDisk>(512, (8u << 20) / 512);
    std::unique_ptr<HFSPlusProcessor> f(hfsx ? new HFSXProcessor() : new HFSPlusProcessor());
    f->SetPlacement(disk.get(), 512, 0, disk->bytes().size() / 512, nullptr, nullptr, nullptr, nullptr);
    VolumeParameters parameters;
    parameters.sectors_per_block = 8;
    parameters.label_present = true;
    std::copy_n(u"Vol", 3, parameters.label);
    f->CalculateParameters(&parameters, nullptr);
    f->Format();
    std::unique_ptr<HFSPlusProcessor> p(hfsx ? new HFSXProcessor() : new HFSPlusProcessor());
    p->SetPlacement(disk.get(), 512, 0, disk->bytes().size() / 512, nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    EXPECT_EQ(InternalText([&] { p->ReadControlStructures(0, nullptr); }), "no error");
    PartitionInformation record;
    p->GetPartitionInformation(record);
    EXPECT_EQ(record.file_count, 0u);
    // The root folder is counted, so an empty volume has one folder and no files.
    EXPECT_EQ(record.directory_count, 1u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(record.label)), u"Vol");
    // The other variant's processor does not take it.
    std::unique_ptr<HFSPlusProcessor> other(hfsx ? new HFSPlusProcessor() : new HFSXProcessor());
    other->SetPlacement(disk.get(), 512, 0, disk->bytes().size() / 512, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(orvik_test::CodeOf([&] { other->ReadSuperblock(); }), kInvalidFileSystemCode);
  }
}

TEST(HfsPlusCheck, BitmapIsACopyAndQuickReadRereadsTheAllocationFile) {
  auto disk = FormatInMemory(512, 8 << 20, 4096);
  std::unique_ptr<HFSPlusProcessor> p = Open(*disk, 512);
  Bitmap first, second;
  p->GetBitmap(first);
  p->GetBitmap(second);
  EXPECT_GT(first.CountSet(0, first.End()), 0u);
  // The second bitmap equals the first: handing one out does not empty or alter the processor's
  // own.
  EXPECT_EQ(second.CountSet(0, second.End()), first.CountSet(0, first.End()));
  // A stray bit in the allocation file: the quick read and its bitmap take it,
  // the full check refuses it as damage.
  MarkAllocated(*disk, 1000, 1);
  auto q = std::make_unique<HFSPlusProcessor>();
  q->SetPlacement(disk.get(), 512, 0, disk->bytes().size() / 512, nullptr, nullptr, nullptr, nullptr);
  q->ReadSuperblock();
  // A first argument of 1 asks for the quick read, which takes the allocation file as it is and
  // does not compare it with what the trees claim. The header's free count was lowered along with
  // the new bit, so those two still agree.
  q->ReadControlStructures(1, nullptr);
  Bitmap quick;
  q->GetBitmap(quick);
  EXPECT_TRUE(quick.Test(1000));
  const std::string full = InternalText([&] { Open(*disk, 512); });
  EXPECT_NE(full.find("Bitmap formed by check differs from original"), std::string::npos) << full;
  // The text must begin with the error code, as InternalText puts it in front.
  EXPECT_EQ(full.rfind(std::to_string(kCorruptNodeCode), 0), 0u) << full;
}

TEST(HfsPlusCheck, AHeaderFreeCountTheAllocationFileDoesNotBearOutIsAFinding) {
  auto disk = FormatInMemory(512, 8 << 20, 4096);
  EXPECT_TRUE(Open(*disk, 512)->findings().empty());
  MutableVolumeHeaderView h(disk->bytes().data() + 1024);
  // One block fewer is claimed free while the allocation file stays as it was. Unlike a stray bit,
  // this does not stop the opening: it is noted as a single finding, with the place and a code.
  h.set32(vh::kFreeBlocks, h.free_blocks() - 1);
  const auto p = Open(*disk, 512);
  ASSERT_EQ(p->findings().all().size(), 1u);
  EXPECT_EQ(p->findings().all()[0].where, "volume header");
  EXPECT_EQ(p->findings().all()[0].code, static_cast<uint32_t>(kCorruptBlockBitmapCode));
}

// `orvik info` takes the quick read: on a volume whose allocation file marks a
// block nothing claims it gives the allocation file's figures and says the
// read was quick, while `orvik check` finds the damage.
TEST(HfsPlusCheck, InfoReadsTheFiguresWithoutTheFullCheck) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  orvik_test::MakeImage(image, 8 << 20);
  orvik::VolumeLocation where;
  where.path = image;
  ASSERT_EQ(orvik::FormatVolume(kFSHFSPlus, where, "quick", orvik::FormatOptions(), orvik::OperationControl()).GetCode(),
            0);
  const std::string orvik = orvik_test::BuildPath("orvik");
  // Picks the number out of the command's output; 13 is the length of the text searched for.
  // Output without it gives 0.
  auto used_blocks = [&](const std::string& out) {
    const size_t at = out.find("used blocks: ");
    return at == std::string::npos ? 0ull : std::stoull(out.substr(at + 13));
  };
  const auto before = orvik_test::RunTool({orvik, "info", image});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_NE(before.out.find("checks: superblock, control structures (quick read)"), std::string::npos) << before.out;
  EXPECT_EQ(orvik_test::RunTool({orvik, "check", image}).status, 0);

  std::vector<uint8_t> bytes = orvik_test::ReadBytes(image, 0, 8 << 20);
  // The image is changed in memory, with the same helper the other tests use, and written back
  // whole.
  orvik_test::MemoryDisk disk(512, std::move(bytes));
  MarkAllocated(disk, 1000, 1);
  orvik_test::WriteBytes(image, 0, disk.bytes());
  const auto after = orvik_test::RunTool({orvik, "info", image});
  ASSERT_EQ(after.status, 0) << after.err;
  // The quick read reports one block more, so it counts the allocation file's bits, including the
  // one nothing claims.
  EXPECT_EQ(used_blocks(after.out), used_blocks(before.out) + 1) << after.out;
  EXPECT_NE(after.out.find("label: quick"), std::string::npos) << after.out;
  const auto check = orvik_test::RunTool({orvik, "check", image});
  // The full check ends with status 4 on the same image that info accepted with 0.
  EXPECT_EQ(check.status, 4) << check.out << check.err;
  EXPECT_NE((check.out + check.err).find("Bitmap formed by check differs from original"), std::string::npos)
      << check.out << check.err;
}

TEST(HfsPlusCheck, TakenOverCountsAreCheckedAndCopied) {
  auto disk = FormatInMemory(512, 8 << 20, 4096);
  auto p = std::make_unique<HFSPlusProcessor>();
  p->SetPlacement(disk.get(), 512, 0, disk->bytes().size() / 512, nullptr, nullptr, nullptr, nullptr);
  p->ReadSuperblock();
  PartitionInformation known;
  p->GetPartitionInformation(known);
  // The volume has no files, so the 7 found afterwards can only be the figure handed in: counts
  // given to the read are taken over, not counted anew.
  known.file_count = 7;
  known.minimal_size = 1000;
  EXPECT_EQ(InternalText([&] { p->ReadControlStructures(0, &known); }), "no error");
  PartitionInformation out;
  p->GetPartitionInformation(out);
  EXPECT_EQ(out.file_count, 7u);
  EXPECT_EQ(out.minimal_size, 1000u);
  // A figure that cannot be true is refused, even on a processor that has already read the volume
  // once.
  known.file_count = 0xFFFFFFFFu;
  EXPECT_EQ(orvik_test::CodeOf([&] { p->ReadControlStructures(0, &known); }), kInvalidFileSystemCode);
}

TEST(HfsPlusCheck, BadBlocksAreTheBadBlockFileOwnRecordsOnly) {
  // The full check builds its own bitmap and compares it with the allocation file. Bad-block
  // extents enter it, so blocks 100 and 101 must be marked. File 20 has no catalog record, so its
  // extents do not enter, and marked blocks differ. The outcomes for the two owners are therefore
  // opposite.
  struct Case {
    uint32_t file;       // the owner of the overflow record (100, 2)
    bool allocated;      // blocks 100 and 101 marked in the allocation file
    const char* result;
  } cases[] = {
      {kBadBlocksFileId, true, "no error"},
      {kBadBlocksFileId, false, "Bitmap formed by check differs from original"},
      // Another file's record is not the bad-block file's: nothing is marked bad.
      {20, false, "no error"},
      {20, true, "Bitmap formed by check differs from original"},
  };
  for (const Case& c : cases) {
    auto disk = OneOverflowRecord(c.file, 0);
    MutableVolumeHeaderView h(disk->bytes().data() + 1024);
    h.set32(vh::kAttributes, h.attributes() | 0x200);  // spared blocks
    if (c.allocated) MarkAllocated(*disk, 100, 2);
    EXPECT_NE(InternalText([&] { Open(*disk, 512); }).find(c.result), std::string::npos)
        << c.file << " " << c.allocated << ": " << InternalText([&] { Open(*disk, 512); });
  }
}

// The excluder over records as the catalog walk hands them out, in key order.
struct CatalogRecordBytes {
  // Sized for the largest key and zeroed, so any name fits and the unused bytes are defined.
  uint8_t key[kMaxKeyBytes] = {};
  uint8_t record[248] = {};
  CatalogRecordBytes(uint32_t parent, const std::u16string& name, uint32_t id, uint32_t valence) {
    const CatalogFileKey k = CatalogFileKey::FromUnits(parent, reinterpret_cast<const uint16_t*>(name.data()),
                                                       static_cast<uint16_t>(name.size()), kCaseFoldingCompare);
    std::memcpy(key, k.bytes(), k.size());
    // Only the two fields these tests rely on are filled: the number of items in a folder at byte
    // 4 and the id at byte 8. For files the first is passed as 0.
    Common::PutBe32(record + 4, valence);
    Common::PutBe32(record + 8, id);
  }
};

TEST(HfsPlusCheck, SwapFileExcluderFollowsPrivateVarVm) {
  const uint16_t name[] = {'V', 'o', 'l', 0, 0, 0};
  SwapFileExcluder x(name, 6);
  // "Private" and "VM" in other letter cases; vm holds two files and a folder with one.
  x.ProcessFolderRecord(CatalogRecordBytes(2, u"Private", 20, 1).key, CatalogRecordBytes(2, u"Private", 20, 1).record);
  // The path is followed by ids: each folder is recognised by its name and by the id of the folder
  // before it, here 2, 20 and 21. Parents must therefore come before their children. The key and
  // record live only until the end of the statement, so they must be used within the call.
  x.ProcessFolderRecord(CatalogRecordBytes(20, u"var", 21, 1).key, CatalogRecordBytes(20, u"var", 21, 1).record);
  x.ProcessFolderRecord(CatalogRecordBytes(21, u"VM", 22, 3).key, CatalogRecordBytes(21, u"VM", 22, 3).record);
  EXPECT_EQ(x.expected_files(), 3u);
  x.ProcessFolderRecord(CatalogRecordBytes(22, u"sub", 23, 1).key, CatalogRecordBytes(22, u"sub", 23, 1).record);
  // The subfolder was counted as one of vm's three items. It is taken off and its own single item
  // added: 3 - 1 + 1 = 3.
  EXPECT_EQ(x.expected_files(), 3u);
  x.ProcessFileRecord(CatalogRecordBytes(22, u"swapfile0", 30, 0).key, CatalogRecordBytes(22, u"swapfile0", 30, 0).record);
  x.ProcessFileRecord(CatalogRecordBytes(2, u"other", 31, 0).key, CatalogRecordBytes(2, u"other", 31, 0).record);
  x.ProcessFileRecord(CatalogRecordBytes(22, u"swapfile1", 32, 0).key, CatalogRecordBytes(22, u"swapfile1", 32, 0).record);
  // Two of the three expected files have come. The file in the root folder is not counted, or this
  // would already be true.
  EXPECT_FALSE(x.done());
  x.ProcessFileRecord(CatalogRecordBytes(23, u"swapfile2", 33, 0).key, CatalogRecordBytes(23, u"swapfile2", 33, 0).record);
  EXPECT_TRUE(x.done());
  EXPECT_TRUE(x.IsSwapFile(30) && x.IsSwapFile(32) && x.IsSwapFile(33));
  EXPECT_FALSE(x.IsSwapFile(31));
  x.AddExtent(30, {500, 4});
  // An empty extent, such as the zeros that fill up a fork record, is passed over and leaves one
  // extent in the list.
  x.AddExtent(30, {0, 0});
  ASSERT_EQ(x.GetExtents().GetCount(), 1u);
  // Extents are accepted only for collected files; id 31 was seen but lies outside vm.
  EXPECT_NE(InternalText([&] { x.AddExtent(31, {600, 1}); }).find("Invalid file ID"), std::string::npos);

  // A root without "private": nothing is collected.
  SwapFileExcluder none(name, 3);
  // A "var" directly under the root is not the one sought: the path must begin with "private", so
  // neither this folder nor the file in it is taken.
  none.ProcessFolderRecord(CatalogRecordBytes(2, u"var", 40, 1).key, CatalogRecordBytes(2, u"var", 40, 1).record);
  none.ProcessFileRecord(CatalogRecordBytes(40, u"f", 41, 0).key, CatalogRecordBytes(40, u"f", 41, 0).record);
  EXPECT_TRUE(none.folder_ids().empty());
  EXPECT_TRUE(none.file_ids().empty());
}

}  // namespace
