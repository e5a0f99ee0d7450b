// HFS+ and HFSX volumes of our format filled by the guest kernel's hfsplus driver, then checked, imaged and damaged on the host against the guest's manifest.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_node_block.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "fs/hfsplus/volume/hfsx_processor.h"
#include "support/build_paths.h"
#include "support/image_files.h"
#include "support/memory_disk.h"
#include "support/placed_volume.h"
#include "support/scratch.h"
#include "support/tree_manifest.h"
#include "tests/vm/hfsplus_guest_tree.h"
#include "tests/vm/hfsplus_vm_support.h"
#include "tests/vm/vm_support.h"

namespace {

using namespace resizer;
using namespace resizer::hfsplus;
using orvik_test::RunTool;
using namespace hfsplus_vm_test;

// The volume kinds the guest fills, one disk each from /dev/vdd on in this
// order, then the disk the manifests go to. The small kinds get a scaled-down
// tree of the same kinds of entries. The 8 MiB journal leaves a journaled
// 9 MiB volume of 4096-byte blocks 216 free blocks: a hundred small files.
struct VolumeKind {
  const char* name;     // the image's file name
  const char* type;     // what `orvik format` makes
  uint64_t bytes;       // 0: VolumeBytes()
  uint32_t block_size;  // 0: the format's own (4096 bytes)
  bool small;
  int files;            // the small files; 0: the host's order
  uint32_t sector_size = 512;  // of the guest's disk and of every host run
};
constexpr VolumeKind kKinds[] = {
    {"hfsplus", "hfsplus", 0, 0, false, 0},
    {"hfsx", "hfsx", 0, 0, false, 0},
    {"hfsplus-8m", "hfsplus", 8 << 20, 0, true, 300},        // below the journal's threshold
    {"hfsplus-9m-512", "hfsplus", 9 << 20, 512, true, 300},  // the smallest journaled, 512-byte blocks
    {"hfsplus-9m", "hfsplus", 9 << 20, 0, true, 100},
    {"hfsplus-64g", "hfsplus", uint64_t{64} << 30, 0, false, 0},  // a sparse image, an 8 MiB journal
    {"hfsplus-4k-sectors", "hfsplus", 0, 0, false, 0, 4096},     // a disk of 4096-byte sectors
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];
const std::string kGuestManifestDisk = GuestDisk(kKindCount);
// ORVIK_HFS_VM_BYTES gives the large kinds another size (the benchmark's 1 GiB).
uint64_t VolumeBytes() {
  const char* v = std::getenv("ORVIK_HFS_VM_BYTES");
  return v != nullptr ? std::stoull(v) : 64ull << 20;
}
uint64_t KindBytes(const VolumeKind& k) { return k.bytes != 0 ? k.bytes : VolumeBytes(); }
uint32_t KindBlockSize(const VolumeKind& k) { return k.block_size != 0 ? k.block_size : 4096; }
// An orvik command line on the kind's image, with its sector size when that is not 512.
std::vector<std::string> OnKind(std::vector<std::string> argv, const VolumeKind& k) {
  if (k.sector_size != 512) argv.insert(argv.end(), {"--sector-size", std::to_string(k.sector_size)});
  return argv;
}
bool GuestHasItsDisks() {
  struct stat st;
  return orvik_vm_test::InsideTheVm() && stat(kGuestManifestDisk.c_str(), &st) == 0;
}

}  // namespace

// Kept apart from the InVm cases: they run in the storage-stack machine, these in their own.
TEST(HfsPlusGuest, FillVolumesThroughTheKernel) {
  if (!GuestHasItsDisks()) GTEST_SKIP() << "runs inside the HFS+ virtual machine only";
  // The host's order on the manifest disk: "files N", the count of small files.
  int many = 200;
  {
    std::ifstream in(kGuestManifestDisk, std::ios::binary);
    std::string word;
    in >> word >> many;
    ASSERT_EQ(word, "files");
  }
  std::string manifests;
  for (size_t i = 0; i < kKindCount; ++i) {
    const VolumeKind& kind = kKinds[i];
    const std::string mnt = "/mnt/hfs" + std::to_string(i);
    mkdir(mnt.c_str(), 0755);
    // The disk the host declared for this kind, with its sector size.
    {
      std::ifstream sectors("/sys/block/" + GuestDisk(i).substr(5) + "/queue/logical_block_size");
      uint32_t bytes = 0;
      sectors >> bytes;
      ASSERT_EQ(bytes, kind.sector_size) << GuestDisk(i);
    }
    const auto m = RunTool({"mount", "-t", "hfsplus", "-o", "force", GuestDisk(i), mnt});
    ASSERT_EQ(m.status, 0) << GuestDisk(i) << ": " << m.err;
    const std::string notes =
        FillTree(mnt, std::string(kind.type) == "hfsx", kind.small, kind.files != 0 ? kind.files : many);
    const auto lines = orvik_test::TreeLines(mnt, orvik_test::kManifestKind | orvik_test::kManifestContents);
    manifests += "volume " + std::to_string(i) + "\n" + notes;
    for (const auto& [path, line] : lines) manifests += path + "\t" + line + "\n";
    ASSERT_EQ(RunTool({"umount", mnt}).status, 0);
  }
  manifests += "end\n";
  std::ofstream out(kGuestManifestDisk, std::ios::binary);
  out.write(manifests.data(), static_cast<std::streamsize>(manifests.size() + 1));
  out.close();
  sync();
}

namespace {

// ---- the host side ----

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

// The used blocks `orvik bitmap` reports ("used: N").
uint64_t BitmapBlocks(const std::vector<std::string>& argv) {
  const auto r = RunTool(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t at = r.out.find("used: ");
  return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 6));
}

uint64_t UsedBlocksOf(const std::string& image, const VolumeKind& kind) {
  const auto r = RunTool(OnKind({Orvik(), "info", image}, kind));
  const size_t at = r.out.find("used blocks: ");
  return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 13));
}

// `orvik info`'s lines: name -> the text after ": ".
std::map<std::string, std::string> InfoFigures(const std::string& image, const VolumeKind& kind) {
  return Info(image, OnKind({}, kind));
}

std::string TextOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    Common::Utf16String text;
    e.GetText(text);
    std::ostringstream s;
    s << std::hex << e.GetCode() << " " << std::string(text.begin(), text.end());
    return s.str();
  }
  return "no error";
}

std::unique_ptr<HFSPlusProcessor> OpenOn(orvik_test::MemoryDisk& disk, bool hfsx) {
  std::unique_ptr<HFSPlusProcessor> p(hfsx ? new HFSXProcessor() : new HFSPlusProcessor());
  p->SetPlacement(&disk, 512, 0, disk.bytes().size() / 512, nullptr, nullptr, nullptr, nullptr);
  p->ReadSuperblock();
  return p;
}

// Where the bytes of catalog records and extents records lie on a volume in memory.
class VolumeEditor {
 public:
  explicit VolumeEditor(orvik_test::MemoryDisk& disk) : disk_(disk), p_(OpenOn(disk, false)) {
    p_->ReadControlStructures(1, nullptr);
    bs_ = p_->geometry().block_size;
  }
  uint32_t FolderId(uint32_t parent, const std::string& name) { return Common::Be32(Data(parent, name) + 8); }
  // The record (key first) of a catalog key, in the disk's bytes.
  uint8_t* Record(uint32_t parent, const std::string& name) {
    std::vector<uint16_t> units(name.begin(), name.end());
    const CatalogFileKey key = CatalogFileKey::FromUnits(parent, units.data(), static_cast<uint16_t>(units.size()),
                                                         kCaseFoldingCompare);
    return Find(kCatalogFileId, key.bytes());
  }
  uint8_t* Data(uint32_t parent, const std::string& name) {
    uint8_t* r = Record(parent, name);
    return r == nullptr ? nullptr : r + PaddedKeySize(r);
  }
  uint8_t* Find(uint32_t tree, const uint8_t* key) {
    FoundRecord found;
    if (!p_->reader().FindRecord(tree, key, found)) return nullptr;
    return NodeBytes(tree, found.node) + found.block->GetRecordOffset(found.index);
  }
  uint8_t* NodeBytes(uint32_t tree, uint32_t node) {
    const uint32_t ns = p_->reader().tree(tree).node_size;
    const uint8_t* fork = VolumeHeaderView(p_->header()).special_fork(tree);
    const uint64_t at = uint64_t{node} * ns;
    const auto m = p_->reader().MapForkBlock(fork, tree, kDataFork, static_cast<uint32_t>(at / bs_));
    return disk_.bytes().data() + uint64_t{m.volume_block} * bs_ + at % bs_;
  }
  // Removes the record `record` points at from its node (nodes are block-aligned here).
  void RemoveRecord(uint32_t tree, uint8_t* record) {
    const uint32_t ns = p_->reader().tree(tree).node_size;
    uint8_t* node = disk_.bytes().data() + (record - disk_.bytes().data()) / ns * ns;
    std::vector<uint8_t> copy(node, node + ns), work(ns);
    NodeBlock block(ns);
    block.SetBuffer(work.data());
    std::memcpy(work.data(), copy.data(), ns);
    block.SetLoaded();
    for (uint16_t i = 0; i < block.GetRecordCount(); ++i)
      if (node + block.GetRecordOffset(i) == record) {
        block.RemoveRecord(i);
        break;
      }
    std::memcpy(node, work.data(), ns);
  }
  // Replaces record 0 of node `node` by its key with new data.
  void ReplaceRecordData(uint32_t tree, uint32_t node, const uint8_t* data, uint16_t length) {
    const uint32_t ns = p_->reader().tree(tree).node_size;
    uint8_t* bytes = NodeBytes(tree, node);
    std::vector<uint8_t> work(ns);
    NodeBlock block(ns);
    block.SetBuffer(work.data());
    std::memcpy(work.data(), bytes, ns);
    block.SetLoaded();
    const uint8_t* key = block.GetRecord(0);
    const uint32_t key_size = Common::Be16(key) + 2u;
    std::vector<uint8_t> record(CalcRecordSize(key_size, length));
    BuildRecord(record.data(), static_cast<uint32_t>(record.size()), key, key_size, data, length);
    block.RemoveRecord(0);
    if (block.GetRecordCount() == 0)
      block.AppendRecord(record.data(), static_cast<uint16_t>(record.size()));
    else
      block.InsertRecord(0, record.data(), static_cast<uint16_t>(record.size()));
    std::memcpy(bytes, work.data(), ns);
  }
  void FlipAllocationBit(uint32_t b) {
    const uint8_t* fork = VolumeHeaderView(p_->header()).special_fork(kAllocationFileId);
    const auto m = p_->reader().MapForkBlock(fork, kAllocationFileId, kDataFork, b / 8 / bs_);
    disk_.bytes()[uint64_t{m.volume_block} * bs_ + (b / 8) % bs_] ^= static_cast<uint8_t>(0x80 >> (b % 8));
  }
  HFSPlusProcessor& processor() { return *p_; }

 private:
  orvik_test::MemoryDisk& disk_;
  std::unique_ptr<HFSPlusProcessor> p_;
  uint32_t bs_ = 0;
};

// The first overflow record of a fork: the key of the block after its eight extents.
uint8_t* FirstOverflowRecord(VolumeEditor& ed, uint32_t id, const uint8_t* file) {
  uint32_t blocks = 0;
  for (uint32_t i = 0; i < 8; ++i) blocks += ForkRecordView(file + 88).extent(i).block_count;
  const ExtentsOverflowFileKey key(kDataFork, id, blocks);
  return ed.Find(kExtentsFileId, key.bytes());
}

// Damaged copies of the guest-filled HFS+ volume, each failing with its text.
void DamageTable(const std::vector<uint8_t>& image, const GuestManifest& manifest) {
  struct Case {
    const char* what;
    std::function<bool(VolumeEditor&)> damage;  // false: the volume lacks what the case needs
    const char* result;
  };
  auto frag0 = [](VolumeEditor& ed) {
    const uint32_t frag = ed.FolderId(kRootFolderId, "frag");
    return std::make_pair(Common::Be32(ed.Data(frag, "f0") + 8), ed.Data(frag, "f0"));
  };
  const bool links = manifest.notes.find("#no hard link") == std::string::npos;
  const Case cases[] = {
      {"a stray allocation bit",
       [](VolumeEditor& ed) {
         Bitmap used;
         ed.processor().GetBitmap(used);
         ed.FlipAllocationBit(used.FindNthClear(used.End() / 2, 0));
         return true;
       },
       "Bitmap formed by check differs from original"},
      {"a clear bit under a used overflow extent",
       [&](VolumeEditor& ed) {
         auto [id, file] = frag0(ed);
         const uint8_t* r = FirstOverflowRecord(ed, id, file);
         if (r == nullptr) return false;
         ed.FlipAllocationBit(ExtentAt(r + 12, 0).start_block);
         return true;
       },
       "Bitmap formed by check differs from original"},
      // Whichever of the two forks is checked second fails: "size4096" sorts first.
      {"two forks sharing a block, the first one moved",
       [](VolumeEditor& ed) {
         const uint32_t docs = ed.FolderId(kRootFolderId, "docs");
         uint8_t* a = ed.Data(docs, "size4096");
         const uint8_t* b = ed.Data(docs, "size4097");
         MutableForkRecordView(a + 88).set_extent(
             0, {ForkRecordView(b + 88).extent(0).start_block, ForkRecordView(a + 88).extent(0).block_count});
         return true;
       },
       "70016"},
      {"two forks sharing a block, the second one moved",
       [](VolumeEditor& ed) {
         const uint32_t docs = ed.FolderId(kRootFolderId, "docs");
         const uint8_t* a = ed.Data(docs, "size4096");
         uint8_t* b = ed.Data(docs, "size4097");
         MutableForkRecordView(b + 88).set_extent(
             0, {ForkRecordView(a + 88).extent(0).start_block, ForkRecordView(b + 88).extent(0).block_count});
         return true;
       },
       "70016"},
      {"a missing thread",
       [](VolumeEditor& ed) {
         const uint32_t docs = ed.FolderId(kRootFolderId, "docs");
         const uint32_t id = Common::Be32(ed.Data(docs, "size1") + 8);
         ed.RemoveRecord(kCatalogFileId, ed.Record(id, ""));
         return true;
       },
       "Special file of the volume is corrupted"},
      {"a missing iNode file",
       [&](VolumeEditor& ed) {
         if (!links) return false;
         Common::PutBe32(ed.Data(ed.FolderId(kRootFolderId, "links"), "hard1") + 44, 999999);
         return true;
       },
       "Hardlink is corrupted"},
      {"a .journal whose extent disagrees with the journal info block",
       [](VolumeEditor& ed) {
         uint8_t* journal = ed.Data(kRootFolderId, ".journal");
         if (journal == nullptr) return false;
         const ExtentDescriptor e = ForkRecordView(journal + 88).extent(0);
         MutableForkRecordView(journal + 88).set_extent(0, {e.start_block + 1, e.block_count});
         return true;
       },
       "Journal info block is corrupted"},
      {"keys out of order",
       [](VolumeEditor& ed) {
         uint8_t* r = ed.Record(ed.FolderId(kRootFolderId, "many"), "file150");
         Common::PutBe32(r + 2, Common::Be32(r + 2) + 5000);
         return true;
       },
       "Invalid record key"},
      {"an attribute's extent past the volume",
       [](VolumeEditor& ed) {
         if (!ed.processor().reader().IsOpen(kAttributesFileId)) return false;
         uint8_t data[72] = {};
         Common::PutBe32(data, 0x30);  // an extents record
         Common::PutBe32(data + 8, ed.processor().block_count() - 1);
         Common::PutBe32(data + 12, 5);
         ed.ReplaceRecordData(kAttributesFileId, ed.processor().reader().tree(kAttributesFileId).first_leaf_node,
                              data, sizeof data);
         return true;
       },
       "Extent is corrupted"},
      {"a missing overflow record (not served by another)",
       [&](VolumeEditor& ed) {
         auto [id, file] = frag0(ed);
         uint8_t* r = FirstOverflowRecord(ed, id, file);
         if (r == nullptr) return false;
         Common::PutBe32(r + 8, Common::Be32(r + 8) + 1);
         return true;
       },
       "Extents overflow file is corrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orvik_test::MemoryDisk disk(512, image);
    {
      VolumeEditor ed(disk);
      if (!c.damage(ed)) {
        ADD_FAILURE() << "the guest-filled volume lacks what the case needs";
        continue;
      }
    }
    EXPECT_NE(TextOf([&] { OpenOn(disk, false)->CheckVolume(); }).find(c.result), std::string::npos)
        << TextOf([&] { OpenOn(disk, false)->CheckVolume(); });
    // The quick read looks at the tree headers and the allocation file only.
    EXPECT_EQ(TextOf([&] { OpenOn(disk, false)->ReadControlStructures(1, nullptr); }), "no error");
    // The verdict: damaged (CorruptNode or CorruptBlockBitmap), never sound or "not checked".
    const std::string verdict = TextOf([&] { OpenOn(disk, false)->ReadControlStructures(0, nullptr); });
    EXPECT_TRUE(verdict.rfind("7001d", 0) == 0 || verdict.rfind("70016", 0) == 0) << verdict;
  }
}

TEST(HfsPlusVm, GuestFilledVolumesAreCheckedImagedAndDamaged) {
  if (orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "this is the virtual machine";
  for (const char* tool : {"fls", "icat", "partclone.hfsp", "md5sum"})
    if (!orvik_test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  orvik_test::ScratchDir work;
  std::vector<std::string> images;
  std::string disks;
  for (const VolumeKind& kind : kKinds) {
    images.push_back(work.Join(std::string(kind.name) + ".img"));
    orvik_test::MakeImage(images.back(), KindBytes(kind));
    std::vector<std::string> format = {Orvik(), "format", kind.type, images.back(), "--label", "Guest"};
    if (kind.block_size != 0) format.insert(format.end(), {"--block-size", std::to_string(kind.block_size)});
    const auto f = RunTool(OnKind(format, kind));
    ASSERT_EQ(f.status, 0) << kind.name << ": " << f.out << f.err;
    disks += images.back() + (kind.sector_size != 512 ? ":" + std::to_string(kind.sector_size) : "") + " ";
  }
  const std::string manifest_disk = work.Join("manifest.img");
  // Room for the manifest of a benchmark fill of 10^5 files (a sparse image).
  orvik_test::MakeImage(manifest_disk, 64 << 20);
  const char* many = std::getenv("ORVIK_HFS_VM_FILES");
  const std::string order = std::string("files ") + (many != nullptr ? many : "200") + "\n";
  orvik_test::WriteBytes(manifest_disk, 0, std::vector<uint8_t>(order.begin(), order.end()));
  const auto vm = RunTool({"env", "ORVIK_VM_DISKS=" + disks + manifest_disk,
                           "ORVIK_VM_MODULES=hfsplus nls_utf8", "bash", std::string(ORVIK_SOURCE_DIR) + "/tests/vm/run_vm.sh",
                           work.Join("vm"), orvik_test::SelfPath(), "--gtest_filter=HfsPlusGuest.*",
                           "--gtest_color=no"});
  if (vm.status == 77) GTEST_SKIP() << vm.err;
  std::ifstream console(work.Join("vm/console.log"));
  std::stringstream text;
  text << console.rdbuf();
  ASSERT_EQ(vm.status, 0) << vm.err << "\n" << text.str();
  ASSERT_EQ(text.str().find("[  SKIPPED ]"), std::string::npos) << text.str();
  const std::vector<GuestManifest> manifests = ParseManifests(manifest_disk);
  ASSERT_EQ(manifests.size(), kKindCount) << text.str();
  // Handed back for other host runs (the benchmark) when asked: the filled
  // images and the guest's manifest, before anything here writes.
  if (const char* keep = std::getenv("ORVIK_HFS_VM_KEEP")) {
    for (const std::string& f : {images[0], images[1], manifest_disk})
      EXPECT_EQ(RunTool({"cp", "--sparse=always", f, keep}).status, 0) << f;
    if (std::getenv("ORVIK_HFS_VM_FILL_ONLY") != nullptr) return;
  }

  for (size_t i = 0; i < kKindCount; ++i) {
    const VolumeKind& kind = kKinds[i];
    const bool hfsx = std::string(kind.type) == "hfsx";
    SCOPED_TRACE(kind.name);
    const GuestManifest& m = manifests[i];
    EXPECT_EQ(m.notes, "") << "the guest driver refused a kind of entry";
    // The full check passes and counts what the guest wrote.
    const auto check = RunTool(OnKind({Orvik(), "check", images[i]}, kind));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    auto v = orvik_test::PlaceOnImage<HFSPlusProcessor>(
        images[i], kind.sector_size, false,
        std::unique_ptr<HFSPlusProcessor>(hfsx ? new HFSXProcessor() : new HFSPlusProcessor()));
    v.processor->ReadSuperblock();
    v.processor->ReadControlStructures(0, nullptr);
    PartitionInformation info;
    v.processor->GetPartitionInformation(info);
    uint64_t files = 0, folders = 0, symlinks = 0;
    for (const auto& [path, line] : m.lines) {
      files += line[0] == 'f';
      folders += line[0] == 'd';
      symlinks += line[0] == 'l';
    }
    // Three paths of one hard-linked file: three link records and one inode
    // file in the private folder, which is a folder of its own.
    EXPECT_EQ(info.hfsplus.entries.extra_hard_links, 3u);
    EXPECT_EQ(info.hfsplus.entries.symbolic_links, symlinks);
    EXPECT_EQ(info.file_count, files - 3 + 1 + 3 + symlinks);
    EXPECT_EQ(info.directory_count, folders + 1 + 1);
    // A catalog of several levels, searched: the folder of small files, then one of them.
    {
      const BTreeFileInfo& catalog = v.processor->reader().tree(kCatalogFileId);
      EXPECT_GE(catalog.tree_depth, 2u);
      const std::u16string folder = u"many", file = u"file50";
      FoundRecord found;
      const CatalogFileKey folder_key = CatalogFileKey::FromUnits(
          kRootFolderId, reinterpret_cast<const uint16_t*>(folder.data()), 4, catalog.key_compare_type);
      ASSERT_TRUE(v.processor->reader().FindRecord(kCatalogFileId, folder_key.bytes(), found));
      const uint32_t id = Common::Be32(CatalogNodeView(*found.block).GetRecordData(found.index) + 8);
      const CatalogFileKey file_key = CatalogFileKey::FromUnits(id, reinterpret_cast<const uint16_t*>(file.data()),
                                                                6, catalog.key_compare_type);
      EXPECT_TRUE(v.processor->reader().FindRecord(kCatalogFileId, file_key.bytes(), found));
    }
    // More than eight extents: the overflow tree holds records.
    EXPECT_GT(Common::Be32(v.processor->reader().tree(kExtentsFileId).header_record + bth::kLeafRecords), 0u);
    // The used blocks as partclone counts them; `orvik info` reads the name and the figures.
    EXPECT_EQ(UsedBlocksOf(images[i], kind), PartcloneUsedBlocks(images[i]));
    const std::map<std::string, std::string> figures = InfoFigures(images[i], kind);
    EXPECT_EQ(figures.count("label") != 0 ? figures.at("label") : "", "Guest");
    EXPECT_EQ(figures.count("block size") != 0 ? figures.at("block size") : "",
              std::to_string(KindBlockSize(kind)) + " bytes");
    EXPECT_EQ(figures.count("blocks") != 0 ? figures.at("blocks") : "",
              std::to_string(KindBytes(kind) / KindBlockSize(kind)) + " blocks");
    EXPECT_EQ(figures.count("files") != 0 ? figures.at("files") : "", std::to_string(info.file_count) + " files");
    EXPECT_EQ(figures.count("directories") != 0 ? figures.at("directories") : "",
              std::to_string(info.directory_count) + " directories");
    // Journaled from 9 MiB on: the guest sees the two journal files.
    EXPECT_EQ(m.lines.count("/.journal") + m.lines.count("/.journal_info_block"),
              KindBytes(kind) >= (9u << 20) ? 2u : 0u);
    // sleuthkit reads every file as the guest wrote it.
    EXPECT_EQ(Differences(SleuthkitLines(images[i], m), AsStored(m.lines)), "");
    if (hfsx) {
      EXPECT_EQ(m.lines.count("/names/Readme") + m.lines.count("/names/README"), 2u);
      EXPECT_NE(m.lines.at("/names/Readme"), m.lines.at("/names/README"));
    }

    // The swap files' blocks leave only the copy handed out, every time it is asked for.
    {
      auto s = orvik_test::PlaceOnImage<HFSPlusProcessor>(
          images[i], kind.sector_size, false,
          std::unique_ptr<HFSPlusProcessor>(hfsx ? new HFSXProcessor() : new HFSPlusProcessor()));
      s.processor->ReadSuperblock();
      s.processor->SetExcludeSwapFiles(true);
      s.processor->ReadControlStructures(0, nullptr);
      Bitmap whole, first, second;
      v.processor->GetBitmap(whole);
      s.processor->GetBitmap(first);
      s.processor->GetBitmap(second);
      EXPECT_EQ(whole.CountSet(0, whole.End()) - first.CountSet(0, first.End()), 
                (uint64_t{SwapFileBytes(kind.small, 0)} + SwapFileBytes(kind.small, 1) + SwapFileBytes(kind.small, 2)) /
                    KindBlockSize(kind));
      EXPECT_EQ(second.CountSet(0, second.End()), first.CountSet(0, first.End()));
      for (uint32_t b = 0; b < first.End(); ++b)
        if (first.Test(b)) {
          ASSERT_TRUE(whole.Test(b)) << b;
        }
      s.processor->SetExcludeSwapFiles(false);
      Bitmap kept;
      s.processor->GetBitmap(kept);
      EXPECT_EQ(kept.CountSet(0, kept.End()), whole.CountSet(0, whole.End())) << "a resize sees them used";
      // The same through the command line.
      EXPECT_EQ(BitmapBlocks(OnKind({Orvik(), "bitmap", images[i]}, kind)), whole.CountSet(0, whole.End()));
      EXPECT_EQ(BitmapBlocks(OnKind({Orvik(), "bitmap", images[i], "--no-swap-files"}, kind)),
                first.CountSet(0, first.End()));
    }

    // The image: sparse, itself a volume that passes the check, every file as the guest wrote it.
    const std::string out = work.Join(std::string(kind.name) + "-image.img");
    const auto image = RunTool(OnKind({Orvik(), "image", images[i], out}, kind));
    ASSERT_EQ(image.status, 0) << image.out << image.err;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(st.st_size) / 2);
    EXPECT_EQ(RunTool(OnKind({Orvik(), "check", out}, kind)).status, 0);
    EXPECT_EQ(Differences(SleuthkitLines(out, m), AsStored(m.lines)), "");

    // A rename on the disk of 4096-byte sectors rewrites both headers, the
    // alternate at byte 3072 of the volume's last sector (wiped first here).
    if (kind.sector_size == 4096) {
      const uint64_t bytes = KindBytes(kind);
      orvik_test::WriteBytes(images[i], bytes - 1024, std::vector<uint8_t>(512, 0));
      const auto label = RunTool(OnKind({Orvik(), "label", images[i], "Ωμέγα"}, kind));
      ASSERT_EQ(label.status, 0) << label.out << label.err;
      const std::vector<uint8_t> renamed = ReadWhole(images[i]);
      ASSERT_EQ(renamed.size(), bytes);
      EXPECT_TRUE(std::equal(renamed.begin() + 1024, renamed.begin() + 1536, renamed.begin() + (bytes - 1024)));
      const std::map<std::string, std::string> after = InfoFigures(images[i], kind);
      EXPECT_EQ(after.count("label") != 0 ? after.at("label") : "", "Ωμέγα");
      EXPECT_EQ(after.count("used blocks") != 0 ? after.at("used blocks") : "",
                figures.count("used blocks") != 0 ? figures.at("used blocks") : "-");
      EXPECT_EQ(RunTool(OnKind({Orvik(), "check", images[i]}, kind)).status, 0);
      EXPECT_EQ(Differences(SleuthkitLines(images[i], m), AsStored(m.lines)), "");
    }
  }
  DamageTable(ReadWhole(images[0]), manifests[0]);
}

}  // namespace
