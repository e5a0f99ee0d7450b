// HFS+ and HFSX renames: names of every length read back by sleuthkit and our check, both headers, the refusals that write nothing, a failed write at every point undone, a deep catalog and a journal replayed first.
#include "engine/engine_errors.h"
#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_catalog_file.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "fs/hfsplus/volume/hfsplus_set_parameters.h"
#include "fs/hfsplus/volume/hfsx_processor.h"
#include "tests/support/build_paths.h"
#include "tests/support/fault_injecting_disk.h"
#include "tests/support/hfsplus_journal_writer.h"
#include "tests/support/image_files.h"
#include "tests/support/memory_disk.h"
#include "tests/fs/hfsplus/hfsplus_error_text.h"
#include "tests/fs/hfsplus/hfsplus_filled_volume.h"
#include "tests/fs/hfsplus/hfsplus_mover_volume.h"
#include "tests/support/scratch.h"
#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using namespace resizer::hfsplus;

using hfsplus_test::ErrorTextOf;
using hfsplus_test::Utf8;

std::unique_ptr<HFSPlusProcessor> NewProcessor(bool hfsx) {
  return std::unique_ptr<HFSPlusProcessor>(hfsx ? new HFSXProcessor() : new HFSPlusProcessor());
}

std::unique_ptr<HFSPlusProcessor> OpenOn(Fdisk::SimpleDisk& disk, uint32_t sector_size, bool hfsx) {
  auto p = NewProcessor(hfsx);
  p->SetPlacement(&disk, sector_size, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  p->ReadSuperblock();
  return p;
}

void Rename(HFSPlusProcessor& p, const std::u16string& name) {
  VolumeParameters parameters;
  parameters.label_present = true;
  std::copy(name.begin(), name.end(), parameters.label);
  p.SetParameters(&parameters);
}

std::u16string NameOf(HFSPlusProcessor& p) {
  p.ReadVolumeName();
  return std::u16string(reinterpret_cast<const char16_t*>(p.label()));
}

uint64_t PartcloneUsedBlocks(const std::string& image) {
  const auto r = orvik_test::RunTool({"partclone.hfsp", "-c", "-a0", "-s", image, "-O", "/dev/null"});
  const std::string text = r.out + r.err;
  const size_t at = text.find("Space in use:");
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(text.find('=', at) + 1));
}

TEST(HfsPlusLabel, SignificantLength) {
  struct Case {
    std::vector<uint16_t> units;
    uint32_t count, expected;
  } cases[] = {
      {{}, 0, 0}, {{0, 0, 0}, 3, 0}, {{'a', 0, 0}, 3, 1}, {{'a', 0, 'b', 0}, 4, 3}, {{'a', 'b', 'c'}, 2, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(GetSignificantLength(c.units.data(), c.count), c.expected);
  std::vector<uint16_t> full(256, 'x');
  EXPECT_EQ(GetSignificantLength(full.data(), 256), 256u);
  full[255] = 0;
  EXPECT_EQ(GetSignificantLength(full.data(), 256), 255u);
}

// Through the exported call on image files: sleuthkit, partclone and our
// check read the new name and the same used blocks; both headers are the
// same bytes, the alternate at 1024 bytes before the end (byte 3072 of the
// last sector with 4096-byte sectors).
TEST(HfsPlusLabel, RenamesReadBackByEveryReader) {
  for (const char* tool : {"fsstat", "partclone.hfsp"})
    if (!orvik_test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  struct Volume {
    uint32_t type, sector_size;
    uint64_t bytes;
  } volumes[] = {{kFSHFSPlus, 512, 64 << 20}, {kFSHFSPlus, 4096, 64 << 20}, {kFSHFSX, 512, 16 << 20}};
  const std::u16string names[] = {u"A", u"Été à Zürich — Ωμέγα", std::u16string(255, u'n'),
                                  std::u16string(254, u'ж') + u"!"};
  orvik_test::ScratchDir dir;
  for (const Volume& v : volumes) {
    const std::string image = dir.Join("v.img");
    std::remove(image.c_str());
    orvik_test::MakeImage(image, v.bytes);
    orvik::VolumeLocation where;
    where.path = image;
    where.file_sector_size = v.sector_size;
    ASSERT_EQ(orvik::FormatVolume(v.type, where, "Before", orvik::FormatOptions(), orvik::OperationControl()).GetCode(), 0);
    orvik::VolumeSummary before;
    ASSERT_EQ(orvik::CheckVolume(where, before).GetCode(), 0);
    for (const std::u16string& name : names) {
      SCOPED_TRACE(std::to_string(v.type) + " sectors " + std::to_string(v.sector_size) + " " + Utf8(name));
      const auto boot = orvik_test::ReadBytes(image, 0, 1024);
      // The alternate wiped first: the rename must write it anew.
      orvik_test::WriteBytes(image, v.bytes - 1024, std::vector<uint8_t>(512, 0));
      ASSERT_EQ(orvik::SetVolumeLabel(where, Utf8(name)).GetCode(), 0);
      orvik::VolumeSummary after;
      ASSERT_EQ(orvik::CheckVolume(where, after).GetCode(), 0);
      EXPECT_EQ(after.label, Utf8(name));
      EXPECT_EQ(after.free_blocks, before.free_blocks);
      const std::string fsstat = orvik_test::RunToolOk({"fsstat", "-f", "hfs", image});
      EXPECT_NE(fsstat.find("Volume Name: " + Utf8(name) + "\n"), std::string::npos) << fsstat;
      EXPECT_NE(fsstat.find("Number of Free Blocks: " + std::to_string(before.free_blocks)), std::string::npos);
      const auto first = orvik_test::ReadBytes(image, 1024, 512);
      const auto last = orvik_test::ReadBytes(image, v.bytes - 1024, 512);
      EXPECT_EQ(first, last);
      EXPECT_EQ(orvik_test::ReadBytes(image, 0, 1024), boot) << "the boot blocks are kept";
      if (v.sector_size == 4096) {
        EXPECT_EQ(orvik_test::ReadBytes(image, v.bytes - 4096, 3072), std::vector<uint8_t>(3072, 0));
      }
    }
    EXPECT_EQ(PartcloneUsedBlocks(image), before.blocks - before.free_blocks);
  }
}

// Refused before anything is written: a name of 256 units (through the
// exported call and straight to the processor), and a catalog whose root
// records are not what a rename needs.
TEST(HfsPlusLabel, RefusalsWriteNothing) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  orvik_test::MakeImage(image, 16 << 20);
  orvik::VolumeLocation where;
  where.path = image;
  ASSERT_EQ(orvik::FormatVolume(kFSHFSPlus, where, "Kept", orvik::FormatOptions(), orvik::OperationControl()).GetCode(), 0);
  const std::string md5 = orvik_test::Md5OfFile(image);
  const Common::Error e = orvik::SetVolumeLabel(where, std::string(256, 'x'));
  EXPECT_EQ(e.GetCode(), static_cast<int>(kUnableToSetVolumeLabelCode));
  EXPECT_EQ(orvik_test::Md5OfFile(image), md5);

  auto disk = hfsplus_test::FormatOurVolume(512, 16 << 20, false, u"Kept");
  const std::vector<uint8_t> original = disk->bytes();
  {
    auto p = OpenOn(*disk, 512, false);
    EXPECT_EQ(orvik_test::CodeOf([&] { Rename(*p, std::u16string(256, u'x')); }), static_cast<int>(kUnableToSetVolumeLabelCode));
    EXPECT_TRUE(disk->bytes() == original);
  }
  // The root thread's parent, the root folder's id: each corrupt, nothing written.
  const VolumeHeaderView h(disk->bytes().data() + 1024);
  const uint64_t catalog = uint64_t{ForkRecordView(h.fork(vh::kCatalogFile)).extent(0).start_block} * 4096;
  struct Damage {
    const char* what;
    std::function<void(uint8_t* leaf)> edit;
  } damages[] = {
      {"thread parent", [](uint8_t* leaf) {
         for (uint16_t i = 0; i < Common::Be16(leaf + 10); ++i) {
           uint8_t* r = leaf + Common::Be16(leaf + 4096 - 2 * (i + 1));
           if (Common::Be16(r) == 6 && Common::Be32(r + 2) == kRootFolderId) Common::PutBe32(r + PaddedKeySize(r) + 4, 7);
         }
       }},
      {"folder id", [](uint8_t* leaf) {
         uint8_t* r = leaf + Common::Be16(leaf + 4096 - 2);
         Common::PutBe32(r + PaddedKeySize(r) + 8, 9);
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    disk->bytes() = original;
    d.edit(disk->bytes().data() + catalog + 4096);  // node 1, the only leaf
    const std::vector<uint8_t> damaged = disk->bytes();
    auto p = OpenOn(*disk, 512, false);
    EXPECT_EQ(ErrorTextOf([&] { Rename(*p, u"New"); }), "Internal error: Catalog file is corrupted");
    EXPECT_TRUE(disk->bytes() == damaged);
  }
}

// A write failure at each write of a rename, the removal of the old root
// records and the insertion of the new ones among them: every sector written
// is put back, the volume reads as before and passes the check.
TEST(HfsPlusLabel, AFailedWriteAnywhereLeavesTheVolumeAsItWas) {
  for (bool hfsx : {false, true}) {
    auto disk = hfsplus_test::FormatOurVolume(512, 32 << 20, hfsx, u"Old name");
    const std::vector<uint8_t> original = disk->bytes();
    uint64_t writes = 0;
    {
      orvik_test::FaultInjectingDisk faulty(*disk);
      auto p = OpenOn(faulty, 512, hfsx);
      Rename(*p, u"A new and longer name");
      writes = faulty.writes().size();
      EXPECT_EQ(NameOf(*p), u"A new and longer name");
    }
    ASSERT_GE(writes, 3u) << "catalog node, header, alternate header";
    for (uint64_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE("write " + std::to_string(n) + (hfsx ? " hfsx" : " hfs+"));
      disk->bytes() = original;
      orvik_test::FaultInjectingDisk faulty(*disk);
      faulty.FailWriteNumber(n);
      auto p = OpenOn(faulty, 512, hfsx);
      EXPECT_NE(ErrorTextOf([&] { Rename(*p, u"A new and longer name"); }), "");
      EXPECT_TRUE(disk->bytes() == original);
      auto again = OpenOn(*disk, 512, hfsx);
      EXPECT_EQ(NameOf(*again), u"Old name");
      EXPECT_NO_THROW(again->ReadControlStructures(0, nullptr));
    }
  }
}

// A catalog of three levels and more: records added through the catalog
// mover (the tree grows its file past the format's clump), then renamed. The
// root's records sit in the leftmost leaf, so the new first key reaches
// every index level; every record stays, in order.
// The catalog key of added record i: parents from 100 on, three names each.
CatalogFileKey AddedKey(uint32_t i) {
  const std::u16string name =
      u"entry-" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + std::u16string(i % 7, u'q');
  return CatalogFileKey::FromUnits(100 + i / 3, reinterpret_cast<const uint16_t*>(name.data()),
                                   static_cast<uint16_t>(name.size()), kCaseFoldingCompare);
}

struct AddedRecords {
  uint32_t depth = 0;
  uint32_t base = 0;  // the records the catalog held before
  bool grew = false;
};

// Adds `count` small records to the catalog through the catalog mover (the
// tree file grows as it needs) and writes tree, bitmap and headers back.
AddedRecords AddCatalogRecords(orvik_test::MemoryDisk& disk, uint32_t count) {
  AddedRecords added;
  auto p = OpenOn(disk, 512, false);
  p->ReadControlStructures(1, nullptr);
  uint8_t header[kVolumeHeaderSize];
  std::memcpy(header, p->header(), sizeof header);
  HFSPlusRawVolumeManipulator m(hfsplus_test::OnMemoryDisk(disk, 8, p->geometry().total_blocks));
  AllocationFile allocation(m, header + vh::kAllocationFile);
  ExtentsOverflowFile extents(m, header + vh::kExtentsFile, p->reader().tree(kExtentsFileId).node_size, &allocation);
  allocation.Load();
  CatalogFile catalog(m, &allocation, extents, header + vh::kCatalogFile, p->reader().tree(kCatalogFileId).node_size);
  const uint32_t nodes_before = catalog.tree().GetNodeCount();
  added.base = catalog.tree().GetLeafRecordCount();
  const uint8_t data[20] = {0, 9};
  for (uint32_t i = 0; i < count; ++i) {
    const CatalogFileKey k = AddedKey(i);
    catalog.tree().InsertRecord(k.bytes(), k.size(), data, sizeof data);
  }
  added.depth = catalog.tree().GetDepth();
  added.grew = catalog.tree().GetNodeCount() > nodes_before;
  catalog.Relocate();
  allocation.Relocate();
  MutableVolumeHeaderView(header).set32(vh::kFreeBlocks, allocation.GetFreeBlockCount());
  WriteVolumeHeaders(m, header);
  return added;
}

TEST(HfsPlusLabel, DeepCatalogRenamedAndEveryRecordKept) {
  auto disk = hfsplus_test::FormatOurVolume(512, 64 << 20, false, u"Shallow");
  constexpr uint32_t kRecords = 30000;
  auto key_of = AddedKey;
  const AddedRecords added = AddCatalogRecords(*disk, kRecords);
  const uint32_t depth = added.depth, base = added.base;  // base: the root's two, the journal files' four
  EXPECT_TRUE(added.grew) << "the catalog file grew";
  ASSERT_GE(depth, 3u);
  auto p = OpenOn(*disk, 512, false);
  Rename(*p, u"Deep and renamed");
  EXPECT_EQ(NameOf(*p), u"Deep and renamed");
  const std::vector<uint8_t> renamed = disk->bytes();
  // Every record found by key, and the leaves in order hold them all.
  ManipulatedVolume reading = hfsplus_test::OnMemoryDisk(*disk, 8, p->geometry().total_blocks);
  reading.write = [](uint64_t, uint32_t, const void*) { FAIL() << "nothing is written"; };
  HFSPlusRawVolumeManipulator m(reading);
  uint8_t header[kVolumeHeaderSize];
  std::memcpy(header, p->header(), sizeof header);
  AllocationFile allocation(m, header + vh::kAllocationFile);
  ExtentsOverflowFile extents(m, header + vh::kExtentsFile, p->reader().tree(kExtentsFileId).node_size, &allocation);
  CatalogFile catalog(m, &allocation, extents, header + vh::kCatalogFile, p->reader().tree(kCatalogFileId).node_size);
  for (uint32_t i = 0; i < kRecords; i += 7) ASSERT_FALSE(catalog.tree().FindRecord(key_of(i).bytes()).IsNull()) << i;
  EXPECT_EQ(catalog.tree().GetLeafRecordCount(), kRecords + base);
  EXPECT_EQ(catalog.tree().GetDepth(), depth);
  uint32_t seen = 0;
  std::vector<uint8_t> previous;
  for (uint32_t n = catalog.tree().GetFirstLeafNode(); n != 0;) {
    NodeBlock& node = catalog.tree().GetNode(n);
    for (uint16_t i = 0; i < node.GetRecordCount(); ++i, ++seen) {
      const uint8_t* r = node.GetRecord(i);
      std::vector<uint8_t> key(r, r + Common::Be16(r) + 2);
      if (!previous.empty()) {
        ASSERT_LT(CompareCatalogKeysCaseInsensitive(previous.data(), key.data()), 0);
      }
      previous = key;
    }
    n = node.GetForwardLink();
  }
  EXPECT_EQ(seen, kRecords + base);
  // A failed write at any point of this rename too leaves the renamed volume as it was.
  uint64_t writes = 0;
  {
    orvik_test::FaultInjectingDisk faulty(*disk);
    auto q = OpenOn(faulty, 512, false);
    Rename(*q, u"Z");
    writes = faulty.writes().size();
  }
  for (uint64_t n = 1; n <= writes; ++n) {
    disk->bytes() = renamed;
    orvik_test::FaultInjectingDisk faulty(*disk);
    faulty.FailWriteNumber(n);
    auto q = OpenOn(faulty, 512, false);
    EXPECT_NE(ErrorTextOf([&] { Rename(*q, u"Z"); }), "");
    EXPECT_TRUE(disk->bytes() == renamed) << "write " << n;
  }
}

// Damaged copies of a catalog of several nodes: each rename either succeeds
// or raises the engine's error with the volume byte for byte as it was; no
// crash, no other exception, no partial write.
TEST(HfsPlusLabel, DamagedCatalogsAreRefusedWithoutAWrite) {
  auto disk = hfsplus_test::FormatOurVolume(512, 8 << 20, false, u"Sound");  // no journal
  const AddedRecords added = AddCatalogRecords(*disk, 1500);
  ASSERT_GE(added.depth, 2u);
  const std::vector<uint8_t> sound = disk->bytes();
  const VolumeHeaderView h(sound.data() + 1024);
  const ForkRecordView catalog(h.fork(vh::kCatalogFile));
  const uint64_t first = uint64_t{catalog.extent(0).start_block} * 4096;
  const uint64_t length = uint64_t{catalog.extent(0).block_count} * 4096;
  std::mt19937 random(40);
  int refused = 0;
  for (int run = 0; run < 400; ++run) {
    disk->bytes() = sound;
    // A few bytes of the nodes in use, every other run of the header node's
    // first 512 bytes (header record, map): the rename reads the header, the
    // map and one descent, never the whole tree.
    const uint32_t edits = 1 + random() % 6;
    const uint64_t span = run % 2 == 0 ? 512 : std::min<uint64_t>(length, 40 * 4096);
    for (uint32_t e = 0; e < edits; ++e) {
      const uint64_t at = first + random() % span;
      disk->bytes()[at] = static_cast<uint8_t>(random());
    }
    const std::vector<uint8_t> damaged = disk->bytes();
    try {
      auto p = OpenOn(*disk, 512, false);
      Rename(*p, u"Renamed");
    } catch (const Common::Error&) {
      ++refused;
      ASSERT_TRUE(disk->bytes() == damaged) << "run " << run;
    }
  }
  EXPECT_GT(refused, 40);
}

// A journal holding a transaction is written home before the rename: the
// transaction's catalog leaf and header count, then the new name on top.
TEST(HfsPlusLabel, AJournalToReplayIsReplayedFirst) {
  for (uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    auto disk = hfsplus_test::FormatOurVolume(sector, 64 << 20, false, u"Plain");
    std::vector<uint8_t>& bytes = disk->bytes();
    const VolumeHeaderView h(bytes.data() + 1024);
    const uint32_t catalog = ForkRecordView(h.fork(vh::kCatalogFile)).extent(0).start_block;
    std::vector<uint8_t> block0(bytes.begin(), bytes.begin() + 4096);
    Common::PutBe32(block0.data() + 1024 + vh::kFileCount, 5);
    orvik_test::JournalBlock0AndRenamedRoot(bytes, sector, block0, catalog);
    auto p = OpenOn(*disk, sector, false);
    EXPECT_EQ(NameOf(*p), u"Journ");
    Rename(*p, u"After the journal");
    auto again = OpenOn(*disk, sector, false);
    EXPECT_FALSE(again->GetJournal().BuildReplayMap()) << "the journal is empty";
    EXPECT_EQ(NameOf(*again), u"After the journal");
    EXPECT_EQ(VolumeHeaderView(again->header()).file_count(), 5u) << "the journalled header went home first";
  }
}

}  // namespace
