// The HFS+ guest tree of the virtual-machine tier: the fill the guest kernel writes, and the host's readers of the manifests, sleuthkit and partclone.
#include "tests/vm/hfsplus_guest_tree.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/image_files.h"

namespace hfsplus_vm_test {

using orvik_test::RunTool;

namespace {

void WriteAt(const std::string& path, const std::vector<uint8_t>& bytes, size_t from, size_t n, bool append) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(reinterpret_cast<const char*>(bytes.data() + from), static_cast<std::streamsize>(n));
}

// The MD5 of bytes as lowercase hex.
std::string Md5Of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace

std::string FillTree(const std::string& root, bool case_sensitive, bool small, int many) {
  auto dir = [&](const std::string& p) { mkdir((root + p).c_str(), 0755); };
  // The driver keeps a whole clump (16 blocks) for a file until it is cut
  // down: a small volume gets each file cut down to its size.
  auto tighten = [&](const std::string& path) {
    struct stat st;
    if (!small || stat(path.c_str(), &st) != 0) return;
    if (truncate(path.c_str(), st.st_size + 1) != 0 || truncate(path.c_str(), st.st_size) != 0) return;
  };
  // A file the volume had no room for is a note, never a silent short file.
  std::string notes;
  auto file = [&](const std::string& path, size_t size, uint32_t seed) {
    orvik_test::WriteSeededFile(path, size, seed);
    tighten(path);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size) notes += "#short " + path + "\n";
  };
  for (const char* d : {"/docs", "/a", "/a/b", "/a/b/c", "/a/b/c/d", "/names", "/frag", "/links", "/many",
                        "/private", "/private/var", "/private/var/vm", "/private/var/vm/sub"})
    dir(d);
  uint32_t seed = 1;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{65543}, size_t{1048579}}) {
    if (small && size > 4097) continue;
    file(root + "/docs/size" + std::to_string(size), size, seed++);
  }
  file(root + "/a/b/c/d/deep.bin", 12345, seed++);
  for (const char* name : {"анна.txt", "Борис.txt", "Ωμεγα", "ＦＵＬＬ.txt", "café", "zebra", "Émile"})
    file(root + "/names/" + name, 333, seed++);
  file(root + "/names/" + std::string(200, 'L'), 77, seed++);
  if (case_sensitive) {
    file(root + "/names/Readme", 10, seed++);
    file(root + "/names/README", 20, seed++);
  }
  const uint32_t rounds = small ? kSmallFragmentRounds : kFragmentRounds;
  std::vector<std::vector<uint8_t>> frag;
  const uint32_t piece = FragmentPiece(small);
  for (int f = 0; f < 3; ++f) frag.push_back(orvik_test::RandomBytes(size_t{rounds} * piece, 900 + f));
  for (uint32_t r = 0; r < rounds; ++r)
    for (int f = 0; f < 3; ++f) {
      WriteAt(root + "/frag/f" + std::to_string(f), frag[f], size_t{r} * piece, piece, r != 0);
      tighten(root + "/frag/f" + std::to_string(f));
      sync();
    }
  // The hard links stay in a folder of their own: sleuthkit cannot list a
  // folder holding the driver's links (it takes the link's inode number for
  // a catalog id, which the Linux driver does not make it).
  file(root + "/links/shared.bin", 5000, seed++);
  if (symlink("../docs/size4096", (root + "/a/to-size4096").c_str()) != 0) notes += "#no symlink\n";
  if (link((root + "/links/shared.bin").c_str(), (root + "/links/hard1").c_str()) != 0 ||
      link((root + "/links/shared.bin").c_str(), (root + "/links/hard2").c_str()) != 0)
    notes += "#no hard link\n";
  if (setxattr((root + "/docs/size1").c_str(), "user.note", "hello", 5, 0) != 0) notes += "#no xattr\n";
  // More inline attributes: several on one file, one on a folder, one on a
  // name outside ASCII, a value of 1000 bytes and one of non-ASCII text.
  // Printable values: the manifests carry them in lines of text.
  std::string long_value;
  for (const uint8_t b : orvik_test::RandomBytes(1000, 77)) long_value += static_cast<char>('!' + b % 94);
  const std::string text_value = "Ωμέγα — 日本語";
  struct Attribute {
    std::string path, name;
    const void* value;
    size_t size;
  } attributes[] = {
      {"/docs/size4096", "user.first", "1", 1},
      {"/docs/size4096", "user.second", text_value.data(), text_value.size()},
      {"/docs/size4096", "user.long", long_value.data(), long_value.size()},
      {"/a/b", "user.folder", "on a folder", 11},
      {"/names/café", "user.name", "non-ASCII path", 14},
      {"/links/shared.bin", "user.linked", "three names", 11},
  };
  for (const Attribute& a : attributes)
    if (setxattr((root + a.path).c_str(), a.name.c_str(), a.value, a.size, 0) != 0) notes += "#no xattr " + a.path + "\n";
  for (int i = 0; i < many; ++i) file(root + "/many/file" + std::to_string(i), 100 + i, 2000 + i);
  file(root + "/private/var/vm/swapfile0", SwapFileBytes(small, 0), seed++);
  file(root + "/private/var/vm/swapfile1", SwapFileBytes(small, 1), seed++);
  file(root + "/private/var/vm/sub/swapfile2", SwapFileBytes(small, 2), seed++);
  sync();
  return notes;
}

std::vector<uint8_t> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<GuestManifest> ParseManifests(const std::string& disk) {
  const std::vector<uint8_t> bytes = ReadWhole(disk);
  std::istringstream in(std::string(reinterpret_cast<const char*>(bytes.data()), strnlen(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  std::vector<GuestManifest> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "end") break;
    if (line.rfind("volume ", 0) == 0) {
      out.emplace_back();
    } else if (!out.empty() && !line.empty() && line[0] == '#') {
      out.back().notes += line + "\n";
    } else if (!out.empty()) {
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) out.back().lines[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }
  return out;
}

std::map<std::string, std::string> AsStored(const std::map<std::string, std::string>& lines) {
  std::map<std::string, std::string> out;
  for (const auto& [path, line] : lines) {
    std::string p = path;
    for (const auto& [composed, decomposed] : {std::make_pair(std::string("\xC3\xA9"), std::string("e\xCC\x81")),
                                               std::make_pair(std::string("\xC3\x89"), std::string("E\xCC\x81"))})
      for (size_t at; (at = p.find(composed)) != std::string::npos;) p.replace(at, composed.size(), decomposed);
    out[p] = line;
  }
  return out;
}

std::string Differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [path, line] : a)
    if (b.count(path) == 0 || b.at(path) != line) out += "  first: " + path + " " + line + "\n";
  for (const auto& [path, line] : b)
    if (a.count(path) == 0 || a.at(path) != line) out += "  second: " + path + " " + line + "\n";
  return out;
}

// The same lines as sleuthkit reads the volume: every path fls lists below
// the root (the special files and the private folder of hard-link inodes
// left out), files by the MD5 of what icat reads, links by their target.
// fls lists no folder that holds the Linux driver's hard links; its paths
// are given the contents of the private folder's one inode file.
std::map<std::string, std::string> SleuthkitLines(const std::string& image, const GuestManifest& guest,
                                                  uint64_t start_sector) {
  std::map<std::string, std::string> out;
  const std::string at = std::to_string(start_sector);
  const auto listing = RunTool({"fls", "-r", "-p", "-f", "hfs", "-o", at, image});
  EXPECT_EQ(listing.status, 0) << listing.err;
  std::istringstream in(listing.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.size() < 4) continue;
    const std::string type = line.substr(0, 3), path = line.substr(tab + 1);
    std::string inode = line.substr(4, tab - 4);
    while (!inode.empty() && (inode.back() == ':' || inode.back() == ' ' || inode.back() == ')')) inode.pop_back();
    if (inode.find(' ') != std::string::npos) inode = inode.substr(inode.rfind(' ') + 1);
    if (path.find("HFS+ Private Data/iNode") != std::string::npos) {
      const std::string sum = Md5Of(RunTool({"icat", "-f", "hfs", "-o", at, image, inode}).out);
      for (const auto& [p, l] : guest.lines)
        if (p.rfind("/links/", 0) == 0) out[p] = "f md5 " + sum;
      continue;
    }
    if (path.empty() || path[0] == '$' || path.find("HFS+ Private Data") != std::string::npos) continue;
    if (type == "d/d") {
      out["/" + path] = "d";
    } else if (type == "r/r" || type == "l/l") {
      const auto data = RunTool({"icat", "-f", "hfs", "-o", at, image, inode});
      EXPECT_EQ(data.status, 0) << path << ": " << data.err;
      if (type == "l/l") {
        out["/" + path] = "l -> " + data.out;
      } else {
        out["/" + path] = "f md5 " + Md5Of(data.out);
      }
    }
  }
  return out;
}

uint64_t PartcloneUsedBlocks(const std::string& image) {
  const auto r = RunTool({"partclone.hfsp", "-c", "-a0", "-s", image, "-O", "/dev/null"});
  const std::string text = r.out + r.err;
  const size_t at = text.find("Space in use:");
  if (at == std::string::npos) return 0;
  const size_t eq = text.find('=', at);
  return std::stoull(text.substr(eq + 1));
}

}  // namespace hfsplus_vm_test
