// Filled JFS fixtures for the resize tests: files with seeded contents added to a mkfs.jfs volume (inodes, root directory entries, the inode and block maps through the library's own map writers), and the manifest of every file read back from the volume's bytes.
#pragma once

#include "engine/bitmap.h"
#include "fs/jfs/jfs_block_map_writer.h"
#include "fs/jfs/jfs_inode_map_writer.h"
#include "fs/jfs/jfs_structures.h"
#include "fs/jfs/jfs_xtree_builder.h"
#include "tests/fs/jfs/jfs_test_support.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace jfs_test {

// One extent of a file: `length` blocks from `block`, at file block `offset`.
struct FileExtent {
  uint64_t offset = 0;
  uint32_t block = 0;
  uint32_t length = 0;
};
// A regular file of the fixture (a name of at most 11 characters).
struct FileSpec {
  std::string name;
  std::vector<FileExtent> extents;
  uint64_t size = 0;  // bytes
};

// What the manifest holds of one file.
struct ManifestEntry {
  uint32_t inode = 0;
  uint32_t mode = 0;
  uint64_t size = 0;
  std::string digest;  // MD5 of the contents, holes read as zeros
  uint32_t first_block = 0;  // where its first extent lies (not compared)
  bool operator==(const ManifestEntry& o) const {
    return inode == o.inode && mode == o.mode && size == o.size && digest == o.digest;
  }
};
using Manifest = std::map<std::string, ManifestEntry>;

inline std::string Md5Hex(const std::vector<uint8_t>& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += {hex[out[i] >> 4], hex[out[i] & 15]};
  return s;
}

// Adds the files (at most 8: the root directory's entries stay in its inode)
// as inodes 4 on to the mkfs.jfs volume `image` of 4 KiB blocks: seeded
// contents, xtree roots (an internal root over leaf pages from `tree_page`
// on for a file of more than 8 extents), entries in the root's dtree and its
// index table, and the inode and block maps rebuilt by the library's writers.
inline void AddFiles(const std::string& image, const std::vector<FileSpec>& files, uint32_t tree_page,
                     uint32_t seed) {
  using namespace resizer::jfs;
  ASSERT_LE(files.size(), 8u);
  SuperblockGeometry g;
  VolumeCollections c;
  Bitmap used;
  {
    Checked checked(image);
    g = checked.jfs->geometry();
    c = checked.jfs->collections();
    checked.jfs->GetBitmap(used);
  }
  ASSERT_EQ(g.block_size, kPageSize);
  ASSERT_GE(used.End(), g.blocks);
  const uint32_t first_extent = c.extent_by_inode.at(0);
  const uint64_t extent_at = uint64_t{first_extent} * kPageSize;
  std::mt19937 random(seed);
  const std::vector<uint8_t> template_inode = orvik_test::ReadBytes(image, extent_at + 3 * kInodeSize, kInodeSize);
  uint64_t root_at = extent_at + kRootDirectoryInode * kInodeSize;
  std::vector<uint8_t> root = orvik_test::ReadBytes(image, root_at, kInodeSize);
  std::map<std::string, size_t> by_name;
  for (size_t i = 0; i < files.size(); ++i) by_name[files[i].name] = i;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileSpec& f = files[i];
    const uint32_t number = static_cast<uint32_t>(4 + i);
    std::vector<uint8_t> record = template_inode;
    std::fill(record.begin() + ino::kTreeRoot, record.end(), 0);
    PutLe32(record.data() + ino::kNumber, number);
    PutLe32(record.data() + ino::kMode, kModeRegular | kModeInlineEaFree | 0644);
    PutLe32(record.data() + ino::kLinks, 1);
    PutLe64(record.data() + ino::kSize, f.size);
    uint64_t blocks = 0;
    const bool deep = f.extents.size() > 8;
    const size_t leaves = deep ? (f.extents.size() + 253) / 254 : 0;
    std::vector<std::vector<uint8_t>> leaf(leaves, std::vector<uint8_t>(kPageSize));
    uint8_t* xroot = record.data() + ino::kTreeRoot;
    for (size_t e = 0; e < f.extents.size(); ++e) {
      const FileExtent& x = f.extents[e];
      uint8_t* xad = deep ? leaf[e / 254].data() + (e % 254 + 2) * kXadSize : xroot + (e + 2) * kXadSize;
      PutLe32(xad + 4, static_cast<uint32_t>(x.offset));
      PutPxd(xad + 8, x.length, x.block);
      used.MarkRange(x.block, x.block + x.length, true);
      blocks += x.length;
      std::vector<uint8_t> bytes(size_t{x.length} * kPageSize);
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      orvik_test::WriteBytes(image, uint64_t{x.block} * kPageSize, bytes);
    }
    xroot[xt::kFlags] = kXtreeIndexFlag | kTreeRootFlag | (deep ? kTreeInternalFlag : kTreeLeafFlag);
    // The kernel's first root: 8 entries, the inode's last 128 bytes left
    // to inline extended attributes (the mode's inline-EA bit).
    ASSERT_LE(deep ? leaves : f.extents.size(), 8u);
    PutLe16(xroot + xt::kMaxEntries, 10);
    if (deep) {
      // Leaf pages at tree_page on, chained as the kernel chains them.
      PutLe16(xroot + xt::kNextIndex, static_cast<uint16_t>(2 + leaves));
      for (size_t k = 0; k < leaves; ++k) {
        const uint32_t at = tree_page + static_cast<uint32_t>(k);
        uint8_t* page = leaf[k].data();
        const size_t n = std::min<size_t>(254, f.extents.size() - k * 254);
        uint8_t* entry = xroot + (k + 2) * kXadSize;
        PutLe32(entry + 4, static_cast<uint32_t>(f.extents[k * 254].offset));
        PutPxd(entry + 8, 1, at);
        page[xt::kFlags] = kTreeLeafFlag;
        PutLe16(page + xt::kNextIndex, static_cast<uint16_t>(2 + n));
        PutLe16(page + xt::kMaxEntries, xt::kPageEntries);
        PutPxd(page + xt::kSelf, 1, at);
        if (k > 0) PutLe64(page + 8, at - 1);
        if (k + 1 < leaves) PutLe64(page, at + 1);
        orvik_test::WriteBytes(image, uint64_t{at} * kPageSize, leaf[k]);
        used.Set(at);
        ++blocks;
      }
    } else {
      PutLe16(xroot + xt::kNextIndex, static_cast<uint16_t>(2 + f.extents.size()));
    }
    PutLe64(record.data() + ino::kBlocks, blocks);
    // A file with holes carries the sparse mode bit.
    uint64_t next = 0;
    bool sparse = false;
    for (const FileExtent& x : f.extents) {
      sparse = sparse || x.offset != next;
      next = x.offset + x.length;
    }
    if (sparse || next * kPageSize < f.size)
      PutLe32(record.data() + ino::kMode, Le32(record.data() + ino::kMode) | 0x20000);
    orvik_test::WriteBytes(image, extent_at + uint64_t{number} * kInodeSize, record);
  }
  // The root's entries, one slot each, slot table in name order.
  uint8_t* dtree = root.data() + ino::kTreeRoot;
  uint8_t order = 0;
  for (const auto& [name, i] : by_name) {
    const uint32_t slot = static_cast<uint32_t>(i + 1);
    uint8_t* s = dtree + slot * dt::kSlotSize;
    std::fill(s, s + dt::kSlotSize, 0);
    PutLe32(s + dt::kLeafInode, static_cast<uint32_t>(4 + i));
    s[dt::kLeafNext] = 0xFF;
    s[dt::kLeafNameLength] = static_cast<uint8_t>(name.size());
    for (size_t k = 0; k < name.size(); ++k) PutLe16(s + dt::kLeafName + 2 * k, static_cast<uint8_t>(name[k]));
    PutLe32(s + dt::kLeafIndex, static_cast<uint32_t>(2 + i));
    uint8_t* index = root.data() + ino::kIndexRoot + i * kDirIndexSlotSize;
    std::fill(index, index + kDirIndexSlotSize, 0);
    // The table names the entry by its place in the slot table.
    index[1] = kDirIndexValid;
    index[2] = order;
    dtree[dt::kRootTable + order++] = static_cast<uint8_t>(slot);
  }
  dtree[dt::kEntryCount] = static_cast<uint8_t>(files.size());
  dtree[dt::kFreeCount] = static_cast<uint8_t>(8 - files.size());
  dtree[dt::kFirstFree] = files.size() < 8 ? static_cast<uint8_t>(files.size() + 1) : 0xFF;
  PutLe32(root.data() + ino::kNextIndex, static_cast<uint32_t>(2 + files.size()));
  // A directory's size is its index table's bytes (256 while it is empty).
  if (!files.empty()) PutLe64(root.data() + ino::kSize, files.size() * kDirIndexSlotSize);
  orvik_test::WriteBytes(image, root_at, root);
  // The maps, written afresh by the library's writers.
  const std::map<uint32_t, uint32_t> extents{{0, first_extent}};
  InodeMapShape shape{&extents, static_cast<uint32_t>(c.imap_pages.size()), static_cast<uint32_t>(4 + files.size()),
                      g.ag_size, kInodeExtentBytes / g.block_size};
  std::vector<uint8_t> imap(size_t{shape.pages} * kPageSize);
  BuildInodeMapImage(shape, imap.data());
  for (uint32_t k = 0; k < shape.pages; ++k)
    orvik_test::WriteBytes(image, uint64_t{c.imap_pages[k]} * kPageSize,
                           std::vector<uint8_t>(imap.begin() + size_t{k} * kPageSize, imap.begin() + size_t{k + 1} * kPageSize));
  std::vector<uint8_t> bmap(size_t{BlockMapPages(g.blocks)} * kPageSize);
  BuildBlockMapImage(g, used, bmap.data());
  orvik_test::WriteBytes(image, kBlockMapOffset, bmap);
}

// Every file of the root directory of the volume at byte `base` of `image`
// (4 KiB blocks, the root's entries in its inode, inodes in IAG 0, trees of
// at most one level below the root), read from the volume's bytes.
inline Manifest ReadManifest(const std::string& image, uint64_t base = 0) {
  using namespace resizer::jfs;
  const auto get32 = [&](uint64_t at) { return Get32(image, base + at); };
  const uint32_t map = get32(kAggregateInodeTableOffset + kFilesetInodeMapInode * kInodeSize + ino::kTreeRoot +
                             2 * kXadSize + 12);
  const uint64_t iag0 = (uint64_t{map} + 1) * kPageSize;
  const auto inode_at = [&](uint32_t n) {
    const uint32_t block = get32(iag0 + iag::kExtents + 8 * (n >> 5) + 4);
    return orvik_test::ReadBytes(image, base + uint64_t{block} * kPageSize + (n & 31) * kInodeSize, kInodeSize);
  };
  Manifest m;
  const std::vector<uint8_t> root = inode_at(kRootDirectoryInode);
  const uint8_t* dtree = root.data() + ino::kTreeRoot;
  for (uint32_t e = 0; e < dtree[dt::kEntryCount] && e < 8; ++e) {
    const uint8_t* s = dtree + dtree[dt::kRootTable + e] * dt::kSlotSize;
    std::string name;
    for (uint32_t k = 0; k < s[dt::kLeafNameLength] && k < dt::kLeafNameUnits; ++k)
      name += static_cast<char>(Le16(s + dt::kLeafName + 2 * k));
    ManifestEntry entry;
    entry.inode = Le32(s + dt::kLeafInode);
    const std::vector<uint8_t> record = inode_at(entry.inode);
    entry.mode = Le32(record.data() + ino::kMode);
    entry.size = Le64(record.data() + ino::kSize);
    std::vector<uint8_t> contents(entry.size);
    std::vector<std::vector<uint8_t>> nodes{std::vector<uint8_t>(record.begin() + ino::kTreeRoot, record.end())};
    for (size_t n = 0; n < nodes.size(); ++n) {
      const uint8_t* node = nodes[n].data();
      for (uint32_t i = 2; i < Le16(node + xt::kNextIndex) && (i + 1) * kXadSize <= nodes[n].size(); ++i) {
        const XadView x{node + i * kXadSize};
        if ((node[xt::kFlags] & kTreeLeafFlag) == 0) {
          nodes.push_back(orvik_test::ReadBytes(image, base + x.address() * kPageSize, kPageSize));
          continue;
        }
        const uint64_t offset = XadOffset(node + i * kXadSize) * kPageSize;
        if (entry.first_block == 0) entry.first_block = x.address();
        const std::vector<uint8_t> bytes =
            orvik_test::ReadBytes(image, base + x.address() * kPageSize, size_t{x.length()} * kPageSize);
        for (size_t b = 0; b < bytes.size() && offset + b < contents.size(); ++b) contents[offset + b] = bytes[b];
      }
    }
    entry.digest = Md5Hex(contents);
    m[name] = entry;
  }
  return m;
}

// The fixture the in-place tests share: a 128 MiB mkfs.jfs volume with
// files at the start of the data area (displaced by a grow's larger block
// map, whose first inode extent covers them), in its middle, near its end
// (moved by a shrink), one of 300 extents whose two leaf pages lie at D + 1
// (under a grown volume's first inode extent too), a sparse one and an empty
// one.
inline std::vector<FileSpec> SpreadFiles(uint32_t first_data_block, uint32_t blocks) {
  std::vector<FileSpec> files;
  const uint32_t d = first_data_block, mid = blocks / 2, end = blocks - 60;
  files.push_back({"start", {{0, d + 3, 3}}, 3 * 4096 - 100});
  files.push_back({"middle", {{0, mid, 5}}, 5 * 4096});
  files.push_back({"end", {{0, end, 4}, {4, end + 20, 2}}, 6 * 4096 - 7});
  FileSpec pieces{"pieces", {}, 300 * 4096};
  for (uint32_t i = 0; i < 300; ++i) pieces.extents.push_back({i, mid + 40 + 2 * i, 1});
  files.push_back(pieces);
  files.push_back({"sparse", {{0, end - 100, 1}, {10, end - 98, 2}}, 12 * 4096});
  files.push_back({"empty", {}, 0});
  files.push_back({"first", {{0, d, 1}}, 4096});
  return files;
}
inline constexpr uint32_t SpreadTreePage(uint32_t first_data_block) { return first_data_block + 1; }

}  // namespace jfs_test
