// What the HFS+ cases of the virtual-machine tier share: the order disk and the boot, the guest's fill-or-list body, `orvik info`'s figures, fsstat's lines, the journal's emptiness and the volume header's fields.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/image_files.h"
#include "support/scratch.h"
#include "support/tree_manifest.h"
#include "tests/vm/hfsplus_guest_tree.h"
#include "tests/vm/vm_support.h"

namespace hfsplus_vm_test {

inline std::string Orvik() { return orvik_test::BuildPath("orvik"); }

// The guest's disks from /dev/vdd on, one a volume, in the host's order.
inline std::string GuestDisk(size_t i) { return std::string("/dev/vd") + static_cast<char>('d' + i); }

// A source the guest fills, formatted by us with the label "Guest".
struct GuestSource {
  const char* name;
  const char* type;  // "hfsplus" or "hfsx"
  uint64_t bytes;
  uint32_t block_size;  // 0: the format's own (4096 bytes)
  bool small;           // FillTree's scaled-down tree
  int files;
};

// The sources formatted in `work` (NAME.img each), in their order.
template <class S, size_t N>
std::vector<std::string> FormatSources(const orvik_test::ScratchDir& work, const S (&sources)[N]) {
  std::vector<std::string> out;
  for (const GuestSource& s : sources) {
    out.push_back(work.Join(std::string(s.name) + ".img"));
    orvik_test::MakeImage(out.back(), s.bytes);
    std::vector<std::string> format = {Orvik(), "format", s.type, out.back(), "--label", "Guest"};
    if (s.block_size != 0) format.insert(format.end(), {"--block-size", std::to_string(s.block_size)});
    const auto f = orvik_test::RunTool(format);
    EXPECT_EQ(f.status, 0) << s.name << ": " << f.out << f.err;
  }
  return out;
}

// What the kernel's listing of a result must keep of every path.
constexpr uint32_t kKeptFields = orvik_test::kManifestKind | orvik_test::kManifestContents |
                                 orvik_test::kManifestMode | orvik_test::kManifestOwner |
                                 orvik_test::kManifestLinks | orvik_test::kManifestSize |
                                 orvik_test::kManifestXattrs;

// The order disk: the mark, "fill" or "list", the number of volumes before it.
struct Order {
  std::string mark, what;
  size_t volumes = 0;
};

inline Order ReadOrder(const std::string& disk) {
  Order o;
  std::ifstream in(disk, std::ios::binary);
  in >> o.mark >> o.what >> o.volumes;
  return o;
}

// A manifest line as text: the kernel hands out binary attribute values (a
// link's Finder information holds zero bytes), escaped here as \xHH.
inline std::string Printable(const std::string& line) {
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

// The guest's body of an HFS+ case: finds the order disk with `mark`, mounts
// each volume before it, fills it when ordered to ("fill": `fill(i, root)`,
// returning "#..." notes) and lists it. Each volume gives two manifests on
// the order disk: kinds and contents (for sleuthkit), then every field a
// result keeps. False when this machine is not the case's (the caller skips).
inline bool FillOrListInGuest(const std::string& mark,
                              const std::function<std::string(size_t, const std::string&)>& fill) {
  std::string disk;
  Order order;
  for (char letter = 'd'; letter <= 'z' && order.mark != mark; ++letter) {
    disk = std::string("/dev/vd") + letter;
    struct stat st;
    if (stat(disk.c_str(), &st) != 0) break;
    order = ReadOrder(disk);
  }
  if (order.mark != mark) return false;
  EXPECT_TRUE(order.what == "fill" || order.what == "list") << order.what;
  EXPECT_EQ(disk, GuestDisk(order.volumes));
  std::string out;
  for (size_t i = 0; i < order.volumes; ++i) {
    const std::string mnt = "/mnt/vol" + std::to_string(i);
    mkdir(mnt.c_str(), 0755);
    const auto m = orvik_test::RunTool({"mount", "-t", "hfsplus", "-o", "force", GuestDisk(i), mnt});
    EXPECT_EQ(m.status, 0) << GuestDisk(i) << ": " << m.err;
    if (m.status != 0) {
      out += "volume " + std::to_string(i) + "\n#not mounted\nvolume " + std::to_string(i) + "\n";
      continue;
    }
    const std::string notes = order.what == "fill" ? fill(i, mnt) : "";
    out += "volume " + std::to_string(i) + "\n" + notes;
    for (const auto& [path, line] :
         orvik_test::TreeLines(mnt, orvik_test::kManifestKind | orvik_test::kManifestContents))
      out += path + "\t" + line + "\n";
    out += "volume " + std::to_string(i) + "\n";
    for (const auto& [path, line] : orvik_test::TreeLines(mnt, kKeptFields))
      out += path + "\t" + Printable(line) + "\n";
    EXPECT_EQ(orvik_test::RunTool({"umount", mnt}).status, 0);
  }
  out += "end\n";
  std::ofstream o(disk, std::ios::binary);
  o.write(out.data(), static_cast<std::streamsize>(out.size() + 1));
  o.close();
  sync();
  return true;
}

// One volume's two manifests from a boot.
struct Listed {
  GuestManifest contents;  // kinds and contents
  GuestManifest kept;      // every field a result keeps
};

// Boots with the images and an order disk ("MARK WHAT COUNT"), running the
// guest cases `guest_filter`; the guest's manifests per image (empty, and
// `skipped` set, when there is no kernel or qemu).
inline std::vector<Listed> Boot(const orvik_test::ScratchDir& work, const std::vector<std::string>& images,
                                const std::string& mark, const std::string& what, const std::string& guest_filter,
                                bool& skipped) {
  const std::string order_disk = work.Join("order-" + what + ".img");
  // Room for the manifests of every volume: sparse.
  orvik_test::MakeImage(order_disk, 64 << 20);
  const std::string text = mark + " " + what + " " + std::to_string(images.size()) + "\n";
  orvik_test::WriteBytes(order_disk, 0, std::vector<uint8_t>(text.begin(), text.end()));
  std::string disks;
  for (const std::string& image : images) disks += image + " ";
  const auto vm = orvik_test::RunTool({"env", "ORVIK_VM_DISKS=" + disks + order_disk,
                                       "ORVIK_VM_MODULES=hfsplus nls_utf8", "bash",
                                       std::string(ORVIK_SOURCE_DIR) + "/tests/vm/run_vm.sh", work.Join("vm-" + what),
                                       orvik_test::SelfPath(), "--gtest_filter=" + guest_filter, "--gtest_color=no"});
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

// `orvik info`'s lines (with the extra arguments, e.g. --start and --size):
// name -> the text after ": ".
inline std::map<std::string, std::string> Info(const std::string& image, const std::vector<std::string>& place = {}) {
  std::vector<std::string> argv = {Orvik(), "info", image};
  argv.insert(argv.end(), place.begin(), place.end());
  const auto r = orvik_test::RunTool(argv);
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
inline uint64_t Figure(const std::map<std::string, std::string>& info, const std::string& name) {
  const auto it = info.find(name);
  return it == info.end() ? 0 : std::stoull("0" + it->second.substr(0, it->second.find(' ')));
}

inline std::string Sha256(const std::string& path) {
  const std::string out = orvik_test::RunToolOk({"sha256sum", path});
  return out.substr(0, out.find(' '));
}

// fsstat's "Name: value" line.
inline std::string FsstatLine(const std::string& fsstat, const std::string& name) {
  const size_t at = fsstat.find(name + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2;
  return fsstat.substr(from, fsstat.find('\n', from) - from);
}

// The n-byte number at `at`, big- or little-endian.
inline uint64_t Number(const std::vector<uint8_t>& b, size_t at, size_t n, bool little) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * (little ? i : n - 1 - i));
  return v;
}

// Whether the volume header (at byte `base` + 1024) has the journaled bit.
inline bool Journaled(const std::string& image, uint64_t base = 0) {
  return (orvik_test::ReadBytes(image, base + 1024 + 4, 4)[2] & 0x20) != 0;
}

// On a journaled volume starting at byte `base`: the info block names the
// journal, and the journal is empty (start = end = its header size). "" when
// it is so, else what is not.
inline std::string EmptyJournal(const std::string& image, uint32_t block_size, uint64_t base = 0) {
  const std::vector<uint8_t> header = orvik_test::ReadBytes(image, base + 1024, 512);
  if ((Number(header, 4, 4, false) & 0x2000) == 0) return "not journaled";
  const uint64_t info_block = Number(header, 12, 4, false);
  if (info_block == 0) return "journaled without an info block";
  const std::vector<uint8_t> info = orvik_test::ReadBytes(image, base + info_block * block_size, 52);
  const uint64_t offset = Number(info, 36, 8, false), size = Number(info, 44, 8, false);
  if (offset == 0 || size == 0) return "the info block names no journal";
  const std::vector<uint8_t> j = orvik_test::ReadBytes(image, base + offset, 44);
  const bool little = Number(j, 4, 4, true) == 0x12345678;
  if (Number(j, 0, 4, little) != 0x4A4E4C78) return "no journal header at byte " + std::to_string(offset);
  const uint64_t start = Number(j, 8, 8, little), end = Number(j, 16, 8, little), hsize = Number(j, 40, 4, little);
  if (Number(j, 24, 8, little) != size) return "the journal's size is not the info block's";
  if (start != hsize || end != hsize)
    return "journal start " + std::to_string(start) + ", end " + std::to_string(end) + ", header " +
           std::to_string(hsize);
  return "";
}

// The journal files are the journal's (a result may add or drop them); every other path is compared.
inline std::map<std::string, std::string> WithoutJournal(std::map<std::string, std::string> lines) {
  for (const char* path : {"/.journal", "/.journal_info_block"}) lines.erase(path);
  return lines;
}

// The extents-overflow file's blocks, from the volume header at byte `base` + 1024.
inline uint32_t ExtentsFileBlocks(const std::string& image, uint64_t base = 0) {
  const std::vector<uint8_t> h = orvik_test::ReadBytes(image, base + 1024, 512);
  return static_cast<uint32_t>(Number(h, 192 + 12, 4, false));
}

// The guest's manifest is whole: no note of a refused entry, at least `files` paths.
inline ::testing::AssertionResult FilledWhole(const GuestManifest& m, size_t files) {
  if (m.notes.empty() && m.lines.size() >= files) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the guest driver refused a kind of entry (" << m.lines.size()
                                       << " paths):\n"
                                       << m.notes.substr(0, 2000);
}

}  // namespace hfsplus_vm_test
