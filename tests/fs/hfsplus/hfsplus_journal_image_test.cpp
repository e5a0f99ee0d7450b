// HFS+ journal on image files: a volume of our format with a synthesized journal read through by `orvik info` without a write, replayed by `orvik replay`, and read by sleuthkit and partclone afterwards; hostile journals fail with the image unchanged.
#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_node_block.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_journal_format.h"
#include "support/build_paths.h"
#include "support/hfsplus_journal_writer.h"
#include "support/image_files.h"
#include "support/scratch.h"

#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace resizer::hfsplus;
using orvik_test::HfsPlusJournalWriter;
using orvik_test::JournalBlockSpec;
using orvik_test::JournalTransactionSpec;

constexpr uint32_t kSector = 512;

std::string Orvik(const std::vector<std::string>& args, int* status = nullptr) {
  std::vector<std::string> argv{orvik_test::BuildPath("orvik")};
  argv.insert(argv.end(), args.begin(), args.end());
  const orvik_test::ToolResult r = orvik_test::RunTool(argv);
  if (status != nullptr) *status = r.status;
  return r.out + r.err;
}

std::vector<uint8_t> Utf16Be(const std::string& ascii) {
  std::vector<uint8_t> out;
  for (char c : ascii) {
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(c));
  }
  return out;
}

void Replace(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& from, const std::vector<uint8_t>& to) {
  for (size_t i = 0; i + from.size() <= bytes.size(); ++i)
    if (std::equal(from.begin(), from.end(), bytes.begin() + i)) std::copy(to.begin(), to.end(), bytes.begin() + i);
}

// A 64 MiB journaled volume of our format named `label`, and where its metadata lies.
struct Volume {
  orvik_test::ScratchDir dir;
  std::string image = dir.Join("journaled.img");
  uint32_t block_size = 0, free_blocks = 0, catalog_leaf_sector = 0, allocation_sector = 0;
  explicit Volume(const std::string& label) {
    orvik_test::MakeImage(image, 64 << 20);
    orvik::VolumeLocation where;
    where.path = image;
    EXPECT_EQ(orvik::FormatVolume(resizer::kFSHFSPlus, where, label, orvik::FormatOptions(), orvik::OperationControl())
                  .GetCode(),
              0);
    const std::vector<uint8_t> vh = orvik_test::ReadBytes(image, 1024, 512);
    const VolumeHeaderView h(vh.data());
    block_size = h.block_size();
    free_blocks = h.free_blocks();
    const uint32_t spb = block_size / kSector;
    const uint32_t catalog = ForkRecordView(h.fork(vh::kCatalogFile)).extent(0).start_block;
    const std::vector<uint8_t> record = orvik_test::ReadBytes(image, uint64_t{catalog} * block_size + 14, 106);
    const uint32_t node_size = BTreeHeaderView(record.data()).node_size();
    catalog_leaf_sector = catalog * spb + node_size / kSector;
    allocation_sector = ForkRecordView(h.fork(vh::kAllocationFile)).extent(0).start_block * spb;
  }
  std::vector<uint8_t> Bytes(uint64_t sector, size_t n) const { return orvik_test::ReadBytes(image, sector * kSector, n); }
  std::string Md5() const { return orvik_test::Md5OfFile(image); }
};

// Block 0 (boot blocks and the header) with the header's free count set and
// one more file ("hello.txt", id 18).
std::vector<uint8_t> HeaderBlock(const Volume& v, uint32_t free) {
  std::vector<uint8_t> block = v.Bytes(0, 4096);
  Common::PutBe32(block.data() + 1024 + vh::kFreeBlocks, free);
  Common::PutBe32(block.data() + 1024 + vh::kFileCount, 3);
  Common::PutBe32(block.data() + 1024 + vh::kNextCatalogId, 19);
  return block;
}

constexpr uint32_t kNewFileId = 18;
const uint16_t kNewFileName[] = {'h', 'e', 'l', 'l', 'o', '.', 't', 'x', 't'};

// The catalog leaf of a new journaled volume (the root, its thread, the two
// journal files and their threads) with "hello.txt" added in the root: its
// file record after the journal files, its thread last, the root's valence 3.
std::vector<uint8_t> LeafWithFile(const std::vector<uint8_t>& leaf, uint32_t data_block, uint32_t bytes) {
  std::vector<uint8_t> buffer(leaf.size());
  NodeBlock node(static_cast<uint32_t>(leaf.size()));
  node.SetBuffer(buffer.data());
  std::copy(leaf.begin(), leaf.end(), buffer.begin());
  node.SetLoaded();
  uint8_t* root = node.GetRecord(0);
  Common::PutBe32(root + 2 + Common::Be16(root) + 4, 3);
  uint8_t file[248] = {};
  Common::PutBe16(file, 2);
  Common::PutBe16(file + 2, 2);
  Common::PutBe32(file + 8, kNewFileId);
  Common::PutBe16(file + 42, 0x81A4);
  MutableForkRecordView fork(file + 88);
  fork.set_logical_size(bytes);
  fork.set_total_blocks(1);
  fork.set_extent(0, {data_block, 1});
  uint8_t record[1024];
  const CatalogFileKey key = CatalogFileKey::FromUnits(kRootFolderId, kNewFileName, 9, kCaseFoldingCompare);
  uint16_t size = CalcRecordSize(key.size(), sizeof file);
  BuildRecord(record, sizeof record, key.bytes(), key.size(), file, sizeof file);
  EXPECT_TRUE(node.InsertRecord(4, record, size));
  uint8_t thread[10 + 18] = {};
  Common::PutBe16(thread, 4);
  Common::PutBe32(thread + 4, kRootFolderId);
  Common::PutBe16(thread + 8, 9);
  for (int i = 0; i < 9; ++i) Common::PutBe16(thread + 10 + 2 * i, kNewFileName[i]);
  const CatalogFileKey thread_key = CatalogFileKey::FromUnits(kNewFileId, nullptr, 0, kCaseFoldingCompare);
  size = CalcRecordSize(thread_key.size(), sizeof thread);
  BuildRecord(record, sizeof record, thread_key.bytes(), thread_key.size(), thread, sizeof thread);
  EXPECT_TRUE(node.AppendRecord(record, size));
  const std::vector<uint8_t> out = buffer;
  node.ReleaseBuffer();
  return out;
}

TEST(HfsPlusJournalImage, ReadThroughThenReplayThenOtherReaders) {
  if (!orvik_test::HaveTool("fsstat") || !orvik_test::HaveTool("partclone.hfsp")) GTEST_SKIP() << "sleuthkit or partclone missing";
  Volume v("Before");
  // The first transaction renames the root folder and adds "hello.txt" in the
  // catalog leaf, marks ten more blocks used in the allocation file and writes
  // the header; it starts 6 KiB before the ring's end, so the leaf's data
  // wraps. The second writes the catalog's header node and the file's data
  // block; the third writes the header again and holds a cancelled block over
  // block 0.
  const uint32_t data_block = 5000;
  std::vector<uint8_t> contents = orvik_test::RandomBytes(3000, 38);
  std::vector<uint8_t> data_block_bytes = contents;
  data_block_bytes.resize(4096);
  std::vector<uint8_t> leaf = LeafWithFile(v.Bytes(v.catalog_leaf_sector, 4096), data_block, 3000);
  Replace(leaf, Utf16Be("Before"), Utf16Be("Replay"));
  std::vector<uint8_t> tree_header = v.Bytes(v.catalog_leaf_sector - 8, 4096);
  Common::PutBe32(tree_header.data() + 14 + bth::kLeafRecords, 8);
  std::vector<uint8_t> allocation = v.Bytes(v.allocation_sector, 4096);
  allocation[625] |= 0x80;  // block 5000, the new file's one block
  const uint32_t free = v.free_blocks - 1;
  {
    orvik_test::FileJournalImage file(v.image);
    HfsPlusJournalWriter w(file, kSector);
    w.SetStart(w.size() - 6144);
    w.Add({{{v.catalog_leaf_sector, leaf}, {v.allocation_sector, allocation}, {0, HeaderBlock(v, free + 3)}}});
    w.Add({{{v.catalog_leaf_sector - 8, tree_header}, {uint64_t{data_block} * 8, data_block_bytes}}});
    JournalBlockSpec cancelled{0, std::vector<uint8_t>(4096, 0xEE)};
    cancelled.cancelled = true;
    w.Add({{cancelled, {0, HeaderBlock(v, free)}}});
    w.Finish();
  }
  const std::string before = v.Md5();
  EXPECT_NE(orvik_test::RunToolOk({"fsstat", "-f", "hfs", v.image}).find("Volume Name: Before"), std::string::npos);

  // Read through: the journal's name and free count, the image unchanged.
  int status = -1;
  std::string info = Orvik({"info", v.image}, &status);
  EXPECT_EQ(status, 0) << info;
  EXPECT_NE(info.find("label: Replay"), std::string::npos) << info;
  EXPECT_NE(info.find("free blocks: " + std::to_string(free) + " blocks"), std::string::npos) << info;
  EXPECT_NE(info.find("files: 3 files"), std::string::npos) << info;
  EXPECT_EQ(v.Md5(), before);

  // Replay: the blocks in journal order, then an empty journal.
  std::string out = Orvik({"replay", v.image}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(v.Bytes(v.catalog_leaf_sector, 4096), leaf);
  EXPECT_EQ(v.Bytes(v.allocation_sector, 4096), allocation);
  EXPECT_EQ(v.Bytes(0, 4096), HeaderBlock(v, free));  // the second copy, not the cancelled block
  const std::vector<uint8_t> vh = orvik_test::ReadBytes(v.image, 1024, 512);
  const std::vector<uint8_t> info_block =
      orvik_test::ReadBytes(v.image, uint64_t{VolumeHeaderView(vh.data()).journal_info_block()} * v.block_size, 180);
  const std::vector<uint8_t> header = orvik_test::ReadBytes(v.image, JournalInfoBlockView(info_block.data()).offset(), 44);
  EXPECT_EQ(JournalHeaderView(header.data()).start(), JournalHeaderView(header.data()).end());
  EXPECT_TRUE(JournalHeaderChecksumMatches(header.data()));

  // Other readers see the replayed volume; a second replay has nothing to do.
  const std::string fsstat = orvik_test::RunToolOk({"fsstat", "-f", "hfs", v.image});
  EXPECT_NE(fsstat.find("Volume Name: Replay"), std::string::npos) << fsstat;
  EXPECT_NE(fsstat.find("Number of Free Blocks: " + std::to_string(free)), std::string::npos) << fsstat;
  const std::string fls = orvik_test::RunToolOk({"fls", "-r", "-p", "-f", "hfs", v.image});
  EXPECT_NE(fls.find(".journal_info_block"), std::string::npos) << fls;
  EXPECT_NE(fls.find("hello.txt"), std::string::npos) << fls;
  const std::string copy = v.dir.Join("hello.txt");
  orvik_test::RunToolOk({"sh", "-c", "icat -f hfs \"$0\" 18 > \"$1\"", v.image, copy});
  EXPECT_EQ(orvik_test::ReadBytes(copy, 0, 3000), contents);
  // The journal files read back as the bytes of their extents.
  for (const char* name : {".journal_info_block", ".journal"}) {
    const size_t at = fls.find(std::string(":\t") + name + "\n");
    ASSERT_NE(at, std::string::npos) << name;
    const size_t colon = fls.rfind(' ', at);
    const std::string inode = fls.substr(colon + 1, at - colon - 1);
    const std::string copy = v.dir.Join(std::string("icat") + name);
    orvik_test::RunToolOk({"sh", "-c", "icat -f hfs \"$0\" \"$1\" > \"$2\"", v.image, inode, copy});
    const bool info_file = std::string(name) == ".journal_info_block";
    const uint64_t offset = info_file ? uint64_t{VolumeHeaderView(vh.data()).journal_info_block()} * v.block_size
                                      : JournalInfoBlockView(info_block.data()).offset();
    const uint64_t size = info_file ? v.block_size : JournalInfoBlockView(info_block.data()).size();
    EXPECT_EQ(orvik_test::ReadBytes(copy, 0, size), orvik_test::ReadBytes(v.image, offset, size)) << name;
  }
  const std::string log = v.dir.Join("partclone.log");
  orvik_test::RunTool({"partclone.hfsp", "-c", "-a0", "-s", v.image, "-O", "/dev/null", "-L", log});
  const std::string used = "bused:" + std::to_string(16384 - free);
  EXPECT_NE(orvik_test::RunToolOk({"cat", log}).find(used), std::string::npos) << used;
  const std::string replayed = v.Md5();
  out = Orvik({"replay", v.image}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(v.Md5(), replayed);
  info = Orvik({"info", v.image}, &status);
  EXPECT_NE(info.find("label: Replay"), std::string::npos) << info;
}

TEST(HfsPlusJournalImage, HostileJournalsFailWithTheImageUnchanged) {
  struct Case {
    const char* what;
    bool endless;
  } cases[] = {{"valid transactions whose end no boundary meets", true}, {"a block list checksum", false}};
  for (const Case& c : cases) {
    Volume v("Hostile");
    {
      orvik_test::FileJournalImage file(v.image);
      HfsPlusJournalWriter w(file, kSector);
      if (c.endless) {
        const uint64_t per = 4096 + 32768;
        for (uint64_t done = 0; done + per < w.size(); done += per)
          w.Add({{{100000, std::vector<uint8_t>(32768, 0x5A)}}});
        Common::PutLe64(w.header().data() + 16, w.end() + 512);
      } else {
        w.Add({{{100000, std::vector<uint8_t>(4096, 0x5A)}}});
        JournalTransactionSpec t{{{100008, std::vector<uint8_t>(4096, 0x5B)}}};
        t.list_checksum_xor = 0x10;
        w.Add(t);
      }
      w.Finish();
    }
    const std::string before = v.Md5();
    for (const char* verb : {"replay", "info"}) {
      int status = 0;
      const std::string out = Orvik({verb, v.image}, &status);
      // info shows the header's figures and names the error that stopped the
      // reading of the control structures.
      if (std::string(verb) == "replay") {
        EXPECT_NE(status, 0) << c.what << ": " << out;
      }
      EXPECT_NE(out.find("Journal buffer is corrupted"), std::string::npos) << c.what << " " << verb << ": " << out;
      EXPECT_EQ(v.Md5(), before) << c.what << " " << verb;
    }
  }
}

}  // namespace
