// HFS+ and HFSX renames of volumes the guest kernel filled (a catalog of three levels, files of more than eight extents, names outside ASCII), read back by sleuthkit, partclone, our check and, in a second boot, the kernel.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_errors.h"
#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "fs/hfsplus/volume/hfsx_processor.h"
#include "support/build_paths.h"
#include "support/fault_injecting_disk.h"
#include "support/image_files.h"
#include "support/memory_disk.h"
#include "support/scratch.h"
#include "support/tree_manifest.h"
#include "tests/vm/vm_support.h"

namespace {

using namespace resizer;
using namespace resizer::hfsplus;
using orvik_test::RunTool;

// The volumes, /dev/vdd on in this order, then the order disk. The last is
// renamed on the host before the first boot, while its catalog is new.
struct LabelVolume {
  const char* name;
  const char* type;
  uint64_t bytes;
  int files;  // small files in one folder: a catalog of three levels from about a thousand
};
constexpr LabelVolume kVolumes[] = {
    {"hfsplus", "hfsplus", 64 << 20, 2000},
    {"hfsx", "hfsx", 64 << 20, 2000},
    {"renamed-first", "hfsplus", 8 << 20, 100},  // no journal: the kernel lists nothing at first
};
constexpr size_t kVolumeCount = sizeof kVolumes / sizeof kVolumes[0];
const char kOrderMark[] = "orvik-hfs-label";
const std::string kRenamedFirst = "Vorab umbenannt: Ωμέγα";

std::string GuestDisk(size_t i) { return std::string("/dev/vd") + static_cast<char>('d' + i); }
const std::string kOrderDisk = GuestDisk(kVolumeCount);

// ---- the guest side ----

void AppendPiece(const std::string& path, const std::vector<uint8_t>& bytes, size_t from, size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data() + from), static_cast<std::streamsize>(n));
}

// Nested folders, names outside ASCII, three files appended in turns with a
// sync between (more than eight extents each) and `files` small files.
void Fill(const std::string& root, int files) {
  for (const char* d : {"/deep", "/deep/er", "/deep/er/still", "/names", "/frag", "/many"})
    mkdir((root + d).c_str(), 0755);
  uint32_t seed = 10;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4097}, size_t{70001}})
    orvik_test::WriteSeededFile(root + "/deep/er/still/s" + std::to_string(size), size, seed++);
  for (const char* name : {"анна.txt", "Ωμεγα", "café", "ＦＵＬＬ.txt", "日本語.txt", "Émile"})
    orvik_test::WriteSeededFile(root + "/names/" + name, 321, seed++);
  constexpr uint32_t kRounds = 12, kPiece = 64 << 10;  // a whole clump each: a new extent each round
  std::vector<std::vector<uint8_t>> frag;
  for (int f = 0; f < 3; ++f) frag.push_back(orvik_test::RandomBytes(size_t{kRounds} * kPiece, 700 + f));
  for (uint32_t r = 0; r < kRounds; ++r)
    for (int f = 0; f < 3; ++f) {
      AppendPiece(root + "/frag/f" + std::to_string(f), frag[f], size_t{r} * kPiece, kPiece);
      sync();
    }
  for (int i = 0; i < files; ++i)
    orvik_test::WriteSeededFile(root + "/many/entry-" + std::to_string(i), 50 + i % 300, 3000 + i);
  sync();
}

bool GuestHasItsDisks() {
  if (!orvik_vm_test::InsideTheVm()) return false;
  std::ifstream in(kOrderDisk, std::ios::binary);
  std::string mark;
  in >> mark;
  return mark == kOrderMark;
}

}  // namespace

// The host's order on the last disk: "fill" (the renamed volume is listed
// first, then every volume filled) or "list". The guest writes each volume's
// lines back there.
TEST(HfsPlusLabelGuest, FillOrListThroughTheKernel) {
  if (!GuestHasItsDisks()) GTEST_SKIP() << "runs inside the HFS+ label virtual machine only";
  std::string mark, order;
  {
    std::ifstream in(kOrderDisk, std::ios::binary);
    in >> mark >> order;
  }
  ASSERT_TRUE(order == "fill" || order == "list") << order;
  std::string out;
  for (size_t i = 0; i < kVolumeCount; ++i) {
    const std::string mnt = "/mnt/label" + std::to_string(i);
    mkdir(mnt.c_str(), 0755);
    const auto m = RunTool({"mount", "-t", "hfsplus", "-o", "force", GuestDisk(i), mnt});
    ASSERT_EQ(m.status, 0) << GuestDisk(i) << ": " << m.err;
    out += "volume " + std::to_string(i) + "\n";
    if (order == "fill") {
      // What the kernel sees of a volume renamed before it ever mounted it.
      for (const auto& [path, line] : orvik_test::TreeLines(mnt, orvik_test::kManifestKind))
        out += "#before " + path + "\t" + line + "\n";
      Fill(mnt, kVolumes[i].files);
    }
    for (const auto& [path, line] : orvik_test::TreeLines(mnt, orvik_test::kManifestKind | orvik_test::kManifestContents))
      out += path + "\t" + line + "\n";
    ASSERT_EQ(RunTool({"umount", mnt}).status, 0);
  }
  out += "end\n";
  std::ofstream disk(kOrderDisk, std::ios::binary);
  disk.write(out.data(), static_cast<std::streamsize>(out.size() + 1));
  disk.close();
  sync();
}

namespace {

// ---- the host side ----

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

struct GuestLines {
  std::map<std::string, std::string> lines;
  std::string before;  // the "#before" lines of a fill
};

// Boots the machine with the volumes and the order; the guest's lines per volume.
std::vector<GuestLines> Boot(const orvik_test::ScratchDir& work, const std::vector<std::string>& images,
                             const std::string& order, const std::string& name) {
  const std::string order_disk = work.Join("order-" + name + ".img");
  orvik_test::MakeImage(order_disk, 4 << 20);
  const std::string text = std::string(kOrderMark) + " " + order + "\n";
  orvik_test::WriteBytes(order_disk, 0, std::vector<uint8_t>(text.begin(), text.end()));
  std::string disks;
  for (const std::string& image : images) disks += image + " ";
  const auto vm = RunTool({"env", "ORVIK_VM_DISKS=" + disks + order_disk, "ORVIK_VM_MODULES=hfsplus nls_utf8", "bash",
                           std::string(ORVIK_SOURCE_DIR) + "/tests/vm/run_vm.sh", work.Join("vm-" + name),
                           orvik_test::SelfPath(), "--gtest_filter=HfsPlusLabelGuest.*", "--gtest_color=no"});
  std::vector<GuestLines> volumes;
  if (vm.status == 77) return volumes;
  std::ifstream console(work.Join("vm-" + name + "/console.log"));
  std::stringstream log;
  log << console.rdbuf();
  EXPECT_EQ(vm.status, 0) << vm.err << "\n" << log.str();
  EXPECT_EQ(log.str().find("[  SKIPPED ]"), std::string::npos) << log.str();
  std::ifstream in(order_disk, std::ios::binary);
  for (std::string line; std::getline(in, line) && line != "end";) {
    if (line.rfind("volume ", 0) == 0) {
      volumes.emplace_back();
    } else if (!volumes.empty() && line.rfind("#before ", 0) == 0) {
      volumes.back().before += line.substr(8) + "\n";
    } else if (!volumes.empty()) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) volumes.back().lines[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }
  return volumes;
}

std::string FsstatName(const std::string& image) {
  const std::string out = orvik_test::RunToolOk({"fsstat", "-f", "hfs", image});
  const size_t at = out.find("Volume Name: ");
  return at == std::string::npos ? "" : out.substr(at + 13, out.find('\n', at) - at - 13);
}

uint64_t PartcloneUsed(const std::string& image) {
  const auto r = RunTool({"partclone.hfsp", "-c", "-a0", "-s", image, "-O", "/dev/null"});
  const std::string text = r.out + r.err;
  const size_t at = text.find("Space in use:");
  return at == std::string::npos ? 0 : std::stoull(text.substr(text.find('=', at) + 1));
}

std::string InfoFigure(const std::string& image, const std::string& name) {
  const auto r = RunTool({Orvik(), "info", image});
  const size_t at = r.out.find("\n" + name + ": ");
  return at == std::string::npos ? "" : r.out.substr(at + name.size() + 3, r.out.find('\n', at + 1) - at - name.size() - 3);
}

std::unique_ptr<HFSPlusProcessor> OpenOn(Fdisk::SimpleDisk& disk, bool hfsx) {
  std::unique_ptr<HFSPlusProcessor> p(hfsx ? new HFSXProcessor() : new HFSPlusProcessor());
  p->SetPlacement(&disk, 512, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  p->ReadSuperblock();
  return p;
}

std::vector<uint8_t> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A write failure at each write of a rename of the guest-filled volume:
// the volume stays byte for byte, its root records readable, the check sound.
void FailEveryWrite(const std::string& image, bool hfsx) {
  orvik_test::MemoryDisk disk(512, ReadWhole(image));
  const std::vector<uint8_t> original = disk.bytes();
  VolumeParameters parameters;
  parameters.label_present = true;
  const std::u16string name = u"Faulty ünïcode";
  std::copy(name.begin(), name.end(), parameters.label);
  uint64_t writes = 0;
  {
    orvik_test::FaultInjectingDisk faulty(disk);
    OpenOn(faulty, hfsx)->SetParameters(&parameters);
    writes = faulty.writes().size();
  }
  EXPECT_GE(writes, 3u);
  for (uint64_t n = 1; n <= writes; ++n) {
    disk.bytes() = original;
    orvik_test::FaultInjectingDisk faulty(disk);
    faulty.FailWriteNumber(n);
    EXPECT_ANY_THROW(OpenOn(faulty, hfsx)->SetParameters(&parameters)) << n;
    EXPECT_TRUE(disk.bytes() == original) << "write " << n;
    auto p = OpenOn(disk, hfsx);
    EXPECT_NO_THROW(p->ReadControlStructures(0, nullptr)) << n;
    EXPECT_NE(p->label()[0], 0) << n;
  }
}

TEST(HfsPlusVm, GuestFilledVolumesRenamedAndReadBack) {
  if (orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "this is the virtual machine";
  for (const char* tool : {"fsstat", "partclone.hfsp", "md5sum"})
    if (!orvik_test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  orvik_test::ScratchDir work;
  std::vector<std::string> images;
  for (const LabelVolume& v : kVolumes) {
    images.push_back(work.Join(std::string(v.name) + ".img"));
    orvik_test::MakeImage(images.back(), v.bytes);
    const auto f = RunTool({Orvik(), "format", v.type, images.back(), "--label", "Guest"});
    ASSERT_EQ(f.status, 0) << f.out << f.err;
  }
  ASSERT_EQ(RunTool({Orvik(), "label", images[2], kRenamedFirst}).status, 0);
  const std::vector<GuestLines> filled = Boot(work, images, "fill", "fill");
  if (filled.empty()) GTEST_SKIP() << "no kernel image or qemu";
  ASSERT_EQ(filled.size(), kVolumeCount);
  // The kernel mounted the volume renamed while new and found it empty.
  EXPECT_EQ(filled[2].before, "");
  EXPECT_EQ(FsstatName(images[2]), kRenamedFirst);

  const std::vector<std::string> names[2] = {
      {"S", "Ünïcødé — Ωμέγα 日本", std::string(255, 'x')},
      {std::string(170, 'a') + std::string(85, 'B'), "b", "Für HFSX: ÄÖÜ"},
  };
  for (size_t i = 0; i < kVolumeCount; ++i) {
    SCOPED_TRACE(kVolumes[i].name);
    const bool hfsx = std::string(kVolumes[i].type) == "hfsx";
    ASSERT_EQ(RunTool({Orvik(), "check", images[i]}).status, 0);
    if (i == 2) continue;
    // What a rename must meet: a catalog of three levels, overflow extents.
    {
      orvik_test::MemoryDisk disk(512, ReadWhole(images[i]));
      auto p = OpenOn(disk, hfsx);
      p->ReadControlStructures(1, nullptr);
      EXPECT_GE(p->reader().tree(kCatalogFileId).tree_depth, 3u);
      EXPECT_GT(Common::Be32(p->reader().tree(kExtentsFileId).header_record + bth::kLeafRecords), 0u);
    }
    const uint64_t used = PartcloneUsed(images[i]);
    ASSERT_GT(used, 0u);
    const std::string md5 = orvik_test::Md5OfFile(images[i]);
    const auto refused = RunTool({Orvik(), "label", images[i], std::string(256, 'y')});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("0x70009"), std::string::npos) << refused.err;
    EXPECT_EQ(orvik_test::Md5OfFile(images[i]), md5);
    for (const std::string& name : names[i]) {
      SCOPED_TRACE(name);
      const auto l = RunTool({Orvik(), "label", images[i], name});
      ASSERT_EQ(l.status, 0) << l.out << l.err;
      EXPECT_EQ(RunTool({Orvik(), "check", images[i]}).status, 0);
      EXPECT_EQ(FsstatName(images[i]), name);
      EXPECT_EQ(InfoFigure(images[i], "label"), name);
      EXPECT_EQ(PartcloneUsed(images[i]), used);
      EXPECT_EQ(orvik_test::ReadBytes(images[i], 1024, 512), orvik_test::ReadBytes(images[i], kVolumes[i].bytes - 1024, 512));
    }
    FailEveryWrite(images[i], hfsx);
  }

  // The kernel reads every renamed volume back as it wrote it.
  const std::vector<GuestLines> listed = Boot(work, images, "list", "list");
  ASSERT_EQ(listed.size(), kVolumeCount);
  for (size_t i = 0; i < kVolumeCount; ++i) {
    SCOPED_TRACE(kVolumes[i].name);
    EXPECT_GE(filled[i].lines.size(), static_cast<size_t>(kVolumes[i].files));
    // The journal files are the journal's; every other path is compared.
    std::map<std::string, std::string> before = filled[i].lines, after = listed[i].lines;
    for (auto* m : {&before, &after})
      for (const char* path : {"/.journal", "/.journal_info_block"}) m->erase(path);
    EXPECT_TRUE(after == before);
    for (const auto& [path, line] : before)
      if (after.count(path) == 0 || after.at(path) != line) ADD_FAILURE() << path << " changed";
  }
}

}  // namespace
