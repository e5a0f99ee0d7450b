// HFS+ and HFSX copies onto other storage of volumes the guest kernel filled (journaled and not, HFSX, a comb whose copy must grow the extents tree): each copy checked by us, sleuthkit, partclone and fsstat on the host and mounted and listed by the kernel in a second boot; a destination too small refused with the source unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvik/error.h>

#include "support/build_paths.h"
#include "support/memory_disk.h"
#include "support/image_files.h"
#include "support/scratch.h"
#include "support/tree_manifest.h"
#include "tests/fs/hfsplus/hfsplus_filled_volume.h"
#include "tests/vm/hfsplus_guest_tree.h"
#include "tests/vm/vm_support.h"

namespace {

using namespace hfsplus_vm_test;
using orvik_test::RunTool;

// The sources, one disk each from /dev/vdd on in this order, then the order
// disk. The unjournaled one is below the journal's 8.5 MiB, with 512-byte
// blocks so that its thousands of small files fit.
struct Source {
  const char* name;
  const char* type;
  uint64_t bytes;
  uint32_t block_size;  // 0: the format's own (4096 bytes)
  bool small;           // FillTree's scaled-down tree
  int files;
  // A comb instead of FillTree: the guest leaves the free space below 60 %
  // single blocks and files above it, the host then cuts the extents tree
  // to two nodes, so a copy to 60 % splits the files into many extents and
  // the extents tree must grow on the destination.
  bool comb = false;
};
constexpr Source kSources[] = {
    {"journaled", "hfsplus", 64 << 20, 0, false, 2500},
    {"hfsx", "hfsx", 64 << 20, 0, false, 2500},
    {"unjournaled", "hfsplus", 8 << 20, 512, true, 2000},
    {"comb", "hfsplus", 8 << 20, 512, true, 3000, true},
};
constexpr size_t kSourceCount = sizeof kSources / sizeof kSources[0];
const char kOrderMark[] = "orvik-hfs-copy";
// What the kernel's listing of a copy must keep of every path.
constexpr uint32_t kKeptFields = orvik_test::kManifestKind | orvik_test::kManifestContents |
                                 orvik_test::kManifestMode | orvik_test::kManifestOwner |
                                 orvik_test::kManifestLinks | orvik_test::kManifestSize |
                                 orvik_test::kManifestXattrs;

std::string GuestDisk(size_t i) { return std::string("/dev/vd") + static_cast<char>('d' + i); }

// The order disk: the mark, "fill" or "list", the number of volumes before it.
struct Order {
  std::string mark, what;
  size_t volumes = 0;
};

Order ReadOrder(const std::string& disk) {
  Order o;
  std::ifstream in(disk, std::ios::binary);
  in >> o.mark >> o.what >> o.volumes;
  return o;
}

// A manifest line as text: the kernel hands out binary attribute values (a
// link's Finder information holds zero bytes), escaped here as \xHH.
std::string Printable(const std::string& line) {
  std::string out;
  for (const char c : line) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// The comb (512-byte blocks): `files` one-block files, a filler of 5000
// blocks and four files of 250 blocks behind them (past 60 % of 8 MiB);
// then every other one-block file and the filler removed. A file the
// volume had no room for is a note.
std::string FillComb(const std::string& root, int files) {
  std::string notes;
  auto file = [&](const std::string& path, size_t size, uint32_t seed) {
    orvik_test::WriteSeededFile(path, size, seed);
    // The driver keeps a whole clump for a file until it is cut down.
    if (truncate(path.c_str(), static_cast<off_t>(size) + 1) != 0 || truncate(path.c_str(), static_cast<off_t>(size)) != 0)
      notes += "#not cut down " + path + "\n";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size) notes += "#short " + path + "\n";
  };
  for (const char* d : {"/comb", "/late"}) mkdir((root + d).c_str(), 0755);
  for (int i = 0; i < files; ++i) file(root + "/comb/c" + std::to_string(i), 512, 5000 + i);
  sync();
  file(root + "/filler", 5000 * 512, 4);
  sync();
  for (int i = 0; i < 4; ++i) {
    file(root + "/late/l" + std::to_string(i), 250 * 512, 60 + i);
    sync();
  }
  for (int i = 0; i < files; i += 2)
    if (unlink((root + "/comb/c" + std::to_string(i)).c_str()) != 0) notes += "#not removed c" + std::to_string(i) + "\n";
  if (unlink((root + "/filler").c_str()) != 0) notes += "#filler not removed\n";
  sync();
  return notes;
}

}  // namespace

// The guest: "fill" fills the sources (the host's kSources, in order) and
// lists them; "list" mounts each copy and lists it. Each volume gives two
// manifests on the order disk: kinds and contents (for sleuthkit), then
// every field a copy keeps.
TEST(HfsPlusCopyGuest, FillOrListThroughTheKernel) {
  if (!orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "runs inside the HFS+ copy virtual machine only";
  std::string disk;
  Order order;
  for (char letter = 'd'; letter <= 'z' && order.mark != kOrderMark; ++letter) {
    disk = std::string("/dev/vd") + letter;
    struct stat st;
    if (stat(disk.c_str(), &st) != 0) break;
    order = ReadOrder(disk);
  }
  if (order.mark != kOrderMark) GTEST_SKIP() << "not the HFS+ copy virtual machine";
  ASSERT_TRUE(order.what == "fill" || order.what == "list") << order.what;
  ASSERT_EQ(disk, GuestDisk(order.volumes));
  std::string out;
  for (size_t i = 0; i < order.volumes; ++i) {
    const std::string mnt = "/mnt/copy" + std::to_string(i);
    mkdir(mnt.c_str(), 0755);
    const auto m = RunTool({"mount", "-t", "hfsplus", "-o", "force", GuestDisk(i), mnt});
    ASSERT_EQ(m.status, 0) << GuestDisk(i) << ": " << m.err;
    std::string notes;
    if (order.what == "fill") {
      ASSERT_LT(i, kSourceCount);
      const Source& s = kSources[i];
      notes = s.comb ? FillComb(mnt, s.files) : FillTree(mnt, std::string(s.type) == "hfsx", s.small, s.files);
    }
    out += "volume " + std::to_string(i) + "\n" + notes;
    for (const auto& [path, line] :
         orvik_test::TreeLines(mnt, orvik_test::kManifestKind | orvik_test::kManifestContents))
      out += path + "\t" + line + "\n";
    out += "volume " + std::to_string(i) + "\n";
    for (const auto& [path, line] : orvik_test::TreeLines(mnt, kKeptFields))
      out += path + "\t" + Printable(line) + "\n";
    ASSERT_EQ(RunTool({"umount", mnt}).status, 0);
  }
  out += "end\n";
  std::ofstream o(disk, std::ios::binary);
  o.write(out.data(), static_cast<std::streamsize>(out.size() + 1));
  o.close();
  sync();
}

namespace {

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

// One volume's two manifests from a boot.
struct Listed {
  GuestManifest contents;  // kinds and contents
  GuestManifest kept;      // every field a copy keeps
};

// Boots with the images and the order; the guest's manifests per image
// (empty when there is no kernel or qemu).
std::vector<Listed> Boot(const orvik_test::ScratchDir& work, const std::vector<std::string>& images,
                         const std::string& what, bool& skipped) {
  const std::string order_disk = work.Join("order-" + what + ".img");
  // Room for the manifests of every volume: sparse.
  orvik_test::MakeImage(order_disk, 64 << 20);
  const std::string text = std::string(kOrderMark) + " " + what + " " + std::to_string(images.size()) + "\n";
  orvik_test::WriteBytes(order_disk, 0, std::vector<uint8_t>(text.begin(), text.end()));
  std::string disks;
  for (const std::string& image : images) disks += image + " ";
  const auto vm = RunTool({"env", "ORVIK_VM_DISKS=" + disks + order_disk, "ORVIK_VM_MODULES=hfsplus nls_utf8", "bash",
                           std::string(ORVIK_SOURCE_DIR) + "/tests/vm/run_vm.sh", work.Join("vm-" + what),
                           orvik_test::SelfPath(), "--gtest_filter=HfsPlusCopyGuest.*", "--gtest_color=no"});
  skipped = vm.status == 77;
  std::vector<Listed> out;
  if (skipped) return out;
  std::ifstream console(work.Join("vm-" + what + "/console.log"));
  std::stringstream log;
  log << console.rdbuf();
  EXPECT_EQ(vm.status, 0) << vm.err << "\n" << log.str();
  EXPECT_EQ(log.str().find("[  SKIPPED ]"), std::string::npos) << log.str();
  const std::vector<GuestManifest> m = ParseManifests(order_disk);
  EXPECT_EQ(m.size(), 2 * images.size()) << log.str();
  for (size_t i = 0; i + 1 < m.size(); i += 2) out.push_back({m[i], m[i + 1]});
  return out;
}

// `orvik info`'s lines: name -> the text after ": ".
std::map<std::string, std::string> Info(const std::string& image) {
  const auto r = RunTool({Orvik(), "info", image});
  EXPECT_EQ(r.status, 0) << image << ": " << r.out << r.err;
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) out.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  return out;
}

// The leading number of an `orvik info` figure ("18472 sectors" -> 18472).
uint64_t Figure(const std::map<std::string, std::string>& info, const std::string& name) {
  const auto it = info.find(name);
  return it == info.end() ? 0 : std::stoull("0" + it->second.substr(0, it->second.find(' ')));
}

std::string Sha256(const std::string& path) {
  const std::string out = orvik_test::RunToolOk({"sha256sum", path});
  return out.substr(0, out.find(' '));
}

// fsstat's "Name: value" line.
std::string FsstatLine(const std::string& fsstat, const std::string& name) {
  const size_t at = fsstat.find(name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2;
  return fsstat.substr(from, fsstat.find('\n', from) - from);
}

// The n-byte number at `at`, big- or little-endian.
uint64_t Number(const std::vector<uint8_t>& b, size_t at, size_t n, bool little) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * (little ? i : n - 1 - i));
  return v;
}

// On a journaled volume: the info block names the journal, and the journal
// is empty (start = end = its header size). "" when it is so, else what is not.
std::string EmptyJournal(const std::string& image, uint32_t block_size) {
  const std::vector<uint8_t> header = orvik_test::ReadBytes(image, 1024, 512);
  if ((Number(header, 4, 4, false) & 0x2000) == 0) return "not journaled";
  const uint64_t info_block = Number(header, 12, 4, false);
  if (info_block == 0) return "journaled without an info block";
  const std::vector<uint8_t> info = orvik_test::ReadBytes(image, info_block * block_size, 52);
  const uint64_t offset = Number(info, 36, 8, false), size = Number(info, 44, 8, false);
  if (offset == 0 || size == 0) return "the info block names no journal";
  const std::vector<uint8_t> j = orvik_test::ReadBytes(image, offset, 44);
  const bool little = Number(j, 4, 4, true) == 0x12345678;
  if (Number(j, 0, 4, little) != 0x4A4E4C78) return "no journal header at byte " + std::to_string(offset);
  const uint64_t start = Number(j, 8, 8, little), end = Number(j, 16, 8, little), hsize = Number(j, 40, 4, little);
  if (Number(j, 24, 8, little) != size) return "the journal's size is not the info block's";
  if (start != hsize || end != hsize)
    return "journal start " + std::to_string(start) + ", end " + std::to_string(end) + ", header " +
           std::to_string(hsize);
  return "";
}

// The journal files are the journal's (a copy may add or drop them); every other path is compared.
std::map<std::string, std::string> WithoutJournal(std::map<std::string, std::string> lines) {
  for (const char* path : {"/.journal", "/.journal_info_block"}) lines.erase(path);
  return lines;
}

// What a call throws, as text ("" when it throws nothing).
template <class F>
std::string ErrorTextOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  } catch (const Common::Error& e) {
    Common::Utf16String text;
    e.GetText(text);
    return std::string(text.begin(), text.end()) + " ";
  }
  return "";
}

// The extents-overflow file's blocks, from the volume header.
uint32_t ExtentsFileBlocks(const std::string& image) {
  const std::vector<uint8_t> h = orvik_test::ReadBytes(image, 1024, 512);
  return static_cast<uint32_t>(Number(h, 192 + 12, 4, false));
}

struct Copy {
  size_t source;
  std::string what;
  std::string image;
  uint64_t bytes;
};

TEST(HfsPlusCopyVm, GuestFilledVolumesCopiedOntoOtherStorage) {
  if (orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "this is the virtual machine";
  for (const char* tool : {"fls", "icat", "fsstat", "partclone.hfsp", "md5sum", "sha256sum"})
    if (!orvik_test::HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  orvik_test::ScratchDir work;
  std::vector<std::string> sources;
  for (const Source& s : kSources) {
    sources.push_back(work.Join(std::string(s.name) + ".img"));
    orvik_test::MakeImage(sources.back(), s.bytes);
    std::vector<std::string> format = {Orvik(), "format", s.type, sources.back(), "--label", "Guest"};
    if (s.block_size != 0) format.insert(format.end(), {"--block-size", std::to_string(s.block_size)});
    const auto f = RunTool(format);
    ASSERT_EQ(f.status, 0) << s.name << ": " << f.out << f.err;
  }
  bool skipped = false;
  const std::vector<Listed> filled = Boot(work, sources, "fill", skipped);
  if (skipped) GTEST_SKIP() << "no kernel image or qemu";
  ASSERT_EQ(filled.size(), kSourceCount);
  // The comb's extents tree cut to two nodes after the fill (the guest
  // driver hangs when its own extents tree must grow): the header and the
  // one leaf, no node to spare.
  for (size_t i = 0; i < kSourceCount; ++i) {
    if (!kSources[i].comb) continue;
    orvik_test::MemoryDisk disk(512, ReadWhole(sources[i]));
    ASSERT_EQ(ErrorTextOf([&] { hfsplus_test::ShrinkExtentsTree(disk, 2); }), "");
    orvik_test::WriteBytes(sources[i], 0, disk.bytes());
    ASSERT_EQ(ExtentsFileBlocks(sources[i]), 2 * 4096 / kSources[i].block_size);
    const auto check = RunTool({Orvik(), "check", sources[i]});
    ASSERT_EQ(check.status, 0) << check.out << check.err;
  }
  // Handed back for other runs when asked: the filled sources, before any copy.
  if (const char* keep = std::getenv("ORVIK_HFS_VM_KEEP")) {
    for (const std::string& f : sources) {
      EXPECT_EQ(RunTool({"cp", "--sparse=always", f, keep}).status, 0) << f;
    }
  }

  std::vector<Copy> copies;
  for (size_t i = 0; i < kSourceCount; ++i) {
    const Source& s = kSources[i];
    SCOPED_TRACE(s.name);
    const GuestManifest& m = filled[i].contents;
    if (!m.notes.empty() || m.lines.size() < static_cast<size_t>(s.comb ? s.files / 2 : s.files)) {
      ADD_FAILURE() << "the guest driver refused a kind of entry:\n" << m.notes.substr(0, 2000);
      continue;
    }
    const auto check = RunTool({Orvik(), "check", sources[i]});
    ASSERT_EQ(check.status, 0) << check.out << check.err;
    const std::string sha = Sha256(sources[i]);
    const std::map<std::string, std::string> info = Info(sources[i]);
    const uint64_t minimal = Figure(info, "minimal size") * 512;
    const uint32_t block_size = static_cast<uint32_t>(Figure(info, "block size"));
    const uint64_t used = Figure(info, "used blocks") * block_size;
    ASSERT_GT(minimal, 0u);
    ASSERT_LT(minimal, s.bytes);
    ASSERT_GT(used, 0u);
    // 2x, 1x, 60 % and the minimal size, whole blocks.
    const uint64_t sixty = s.bytes * 6 / 10 / block_size * block_size;
    std::vector<std::pair<std::string, uint64_t>> sizes = {{"60%", sixty}};
    if (!s.comb) sizes = {{"2x", 2 * s.bytes}, {"1x", s.bytes}, {"60%", sixty}, {"minimal", minimal}};
    const uint32_t source_extents_blocks = ExtentsFileBlocks(sources[i]);
    for (const auto& [what, bytes] : sizes) {
      SCOPED_TRACE(what);
      // The comb's 60 % lies below the minimal size `orvik info` reports
      // (which counts the blocks up to its late files): the copy decides.
      if (!s.comb) {
        EXPECT_LE(minimal, bytes);
      }
      const std::string dst = work.Join(std::string(s.name) + "-" + what + ".img");
      orvik_test::MakeImage(dst, bytes);
      const auto c = RunTool({Orvik(), "copy", sources[i], dst, "--to-size", std::to_string(bytes / 512)});
      EXPECT_EQ(c.status, 0) << c.out << c.err;
      EXPECT_EQ(Sha256(sources[i]), sha) << "the copy wrote to its source";
      if (c.status != 0) continue;
      copies.push_back({i, what, dst, bytes});
      const auto dst_check = RunTool({Orvik(), "check", dst});
      EXPECT_EQ(dst_check.status, 0) << dst_check.out << dst_check.err;
      // sleuthkit reads every file as the guest wrote it.
      EXPECT_EQ(Differences(WithoutJournal(SleuthkitLines(dst, m)), AsStored(WithoutJournal(m.lines))), "");
      // fsstat: the source's name, the whole destination in blocks.
      const std::string fs = orvik_test::RunToolOk({"fsstat", "-f", "hfs", dst});
      EXPECT_EQ(FsstatLine(fs, "Volume Name"), "Guest");
      EXPECT_EQ(FsstatLine(fs, "Block Range"), "0 - " + std::to_string(bytes / block_size - 1));
      EXPECT_EQ(FsstatLine(fs, "Allocation Block Size"), std::to_string(block_size));
      // partclone reads it and counts the blocks we count in use.
      const std::map<std::string, std::string> dst_info = Info(dst);
      EXPECT_EQ(PartcloneUsedBlocks(dst), Figure(dst_info, "used blocks"));
      EXPECT_EQ(Figure(dst_info, "blocks"), bytes / block_size);
      // The comb's files moved into single blocks: the extents tree grew.
      if (s.comb) {
        EXPECT_GT(ExtentsFileBlocks(dst), source_extents_blocks);
      }
      // The alternate header 1024 bytes before the end, equal to the header.
      EXPECT_EQ(orvik_test::ReadBytes(dst, bytes - 1024, 512), orvik_test::ReadBytes(dst, 1024, 512));
      // A journaled destination's journal is empty where its info block says.
      // A journaled destination (every copy of a journaled source from 8.5 MiB
      // on) has its journal empty where its info block says.
      const bool journaled = (orvik_test::ReadBytes(dst, 1024 + 4, 4)[2] & 0x20) != 0;
      if (journaled || (m.lines.count("/.journal") != 0 && bytes >= (17u << 19))) {
        EXPECT_EQ(EmptyJournal(dst, block_size), "");
      }
    }
    // Too small for the data: refused before anything is written.
    {
      const uint64_t bytes = used / 2 / block_size * block_size;
      const std::string dst = work.Join(std::string(s.name) + "-too-small.img");
      orvik_test::MakeImage(dst, bytes);
      const std::string zeros = Sha256(dst);
      const auto c = RunTool({Orvik(), "copy", sources[i], dst, "--to-size", std::to_string(bytes / 512)});
      EXPECT_NE(c.status, 0) << c.out << c.err;
      EXPECT_NE(c.err.find("0x70008"), std::string::npos) << c.err;
      EXPECT_EQ(Sha256(dst), zeros) << "written before the refusal";
      EXPECT_EQ(Sha256(sources[i]), sha);
    }
  }
  ASSERT_FALSE(copies.empty());

  // The kernel mounts every copy and reads every file as it wrote it.
  std::vector<std::string> images;
  for (const Copy& c : copies) images.push_back(c.image);
  const std::vector<Listed> listed = Boot(work, images, "list", skipped);
  ASSERT_EQ(listed.size(), copies.size());
  for (size_t k = 0; k < copies.size(); ++k) {
    const Copy& c = copies[k];
    SCOPED_TRACE(std::string(kSources[c.source].name) + " " + c.what);
    EXPECT_EQ(Differences(WithoutJournal(listed[k].kept.lines), WithoutJournal(filled[c.source].kept.lines)), "");
  }
}

}  // namespace
