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
#include <functional>
#include <map>
#include <random>
#include <set>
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
  uint32_t inode = 0;         // its number (not compared: a copy renumbers)
  uint32_t mode = 0;
  uint64_t size = 0;
  std::string digest;         // MD5 of the contents, holes read as zeros
  uint32_t first_block = 0;   // where its first extent lies (not compared)
  bool operator==(const ManifestEntry& o) const { return mode == o.mode && size == o.size && digest == o.digest; }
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

// What the fixture builders read of a fresh volume, and the used blocks
// they add to.
struct FreshVolume {
  resizer::jfs::SuperblockGeometry g;
  resizer::jfs::VolumeCollections c;
  Bitmap used;
  uint32_t first_extent = 0;
  std::vector<uint8_t> file_template, directory_template;
};

inline FreshVolume ReadFresh(const std::string& image) {
  using namespace resizer::jfs;
  FreshVolume v;
  {
    Checked checked(image);
    v.g = checked.jfs->geometry();
    v.c = checked.jfs->collections();
    checked.jfs->GetBitmap(v.used);
  }
  EXPECT_EQ(v.g.block_size, kPageSize);
  EXPECT_GE(v.used.End(), v.g.blocks);
  v.first_extent = v.c.extent_by_inode.at(0);
  const uint64_t extent_at = uint64_t{v.first_extent} * kPageSize;
  v.file_template = orvik_test::ReadBytes(image, extent_at + 3 * kInodeSize, kInodeSize);
  v.directory_template = orvik_test::ReadBytes(image, extent_at + kRootDirectoryInode * kInodeSize, kInodeSize);
  return v;
}

// The record of regular file `number` in the inode extent at `extent`, its
// seeded blocks written and marked in `used`; a file of more than 8 extents
// gets an internal root over leaf pages from `tree_page` on.
inline std::vector<uint8_t> MakeFileRecord(const std::string& image, FreshVolume& v, uint32_t number,
                                           uint32_t extent, const FileSpec& f, uint32_t tree_page,
                                           std::mt19937& random) {
  using namespace resizer::jfs;
  std::vector<uint8_t> record = v.file_template;
  std::fill(record.begin() + ino::kTreeRoot, record.end(), 0);
  PutLe32(record.data() + ino::kNumber, number);
  PutPxd(record.data() + ino::kExtent, kInodeExtentBytes / kPageSize, extent);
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
    v.used.MarkRange(x.block, x.block + x.length, true);
    blocks += x.length;
    std::vector<uint8_t> bytes(size_t{x.length} * kPageSize);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    orvik_test::WriteBytes(image, uint64_t{x.block} * kPageSize, bytes);
  }
  xroot[xt::kFlags] = kXtreeIndexFlag | kTreeRootFlag | (deep ? kTreeInternalFlag : kTreeLeafFlag);
  // The kernel's first root: 8 entries, the inode's last 128 bytes left
  // to inline extended attributes (the mode's inline-EA bit).
  EXPECT_LE(deep ? leaves : f.extents.size(), 8u);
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
      v.used.Set(at);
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
  return record;
}

// Writes the leaf entry of `name` -> `inode` into the 32-byte slot `s` and
// its directory index-table slot (entry `order` + 2) into the directory
// record: the table names the entry by its place in the slot table and the
// dtree page at `page` (0: the entry lies in the record's root).
inline void PutLeafEntry(uint8_t* s, std::vector<uint8_t>& record, const std::string& name, uint32_t inode,
                         uint8_t order, uint32_t page) {
  using namespace resizer::jfs;
  std::fill(s, s + dt::kSlotSize, 0);
  PutLe32(s + dt::kLeafInode, inode);
  s[dt::kLeafNext] = 0xFF;
  s[dt::kLeafNameLength] = static_cast<uint8_t>(name.size());
  for (size_t k = 0; k < name.size(); ++k) PutLe16(s + dt::kLeafName + 2 * k, static_cast<uint8_t>(name[k]));
  PutLe32(s + dt::kLeafIndex, 2u + order);
  uint8_t* index = record.data() + ino::kIndexRoot + size_t{order} * kDirIndexSlotSize;
  std::fill(index, index + kDirIndexSlotSize, 0);
  index[1] = kDirIndexValid;
  index[2] = order;
  PutLe32(index + 4, page);
}

// Puts at most 12 entries (name -> inode) into the directory record, with
// its inline index table: up to 8 in its dtree root, one slot each, the slot
// table in name order; more in a leaf page at `page` (written to `image`,
// marked in `used`) below an internal root.
inline void FillDirectory(std::vector<uint8_t>& record, const std::map<std::string, uint32_t>& entries,
                          const std::string& image = "", uint32_t page = 0, Bitmap* used = nullptr) {
  using namespace resizer::jfs;
  EXPECT_LE(entries.size(), 12u);
  if (entries.size() > 8) {
    // The leaf page: header, slot table in slots 1-4, entries from slot 5.
    std::vector<uint8_t> leaf(kPageSize);
    uint8_t order = 0;
    for (const auto& [name, inode] : entries) {
      const uint32_t slot = 5u + order;
      PutLeafEntry(leaf.data() + slot * dt::kSlotSize, record, name, inode, order, page);
      leaf[dt::kSlotSize + order++] = static_cast<uint8_t>(slot);
    }
    const uint32_t first_free = 5u + order;
    for (uint32_t k = first_free; k < 128; ++k) {
      uint8_t* s = leaf.data() + k * dt::kSlotSize;
      s[dt::kSlotNext] = k + 1 < 128 ? static_cast<uint8_t>(k + 1) : 0xFF;
      s[dt::kSlotCountByte] = 1;
    }
    leaf[dt::kFlags] = kTreeLeafFlag;
    leaf[dt::kEntryCount] = order;
    leaf[dt::kFreeCount] = static_cast<uint8_t>(128 - first_free);
    leaf[dt::kFirstFree] = static_cast<uint8_t>(first_free);
    leaf[dt::kSlotCount] = 128;
    leaf[dt::kTableSlot] = 1;
    PutPxd(leaf.data() + dt::kSelf, 1, page);
    orvik_test::WriteBytes(image, uint64_t{page} * kPageSize, leaf);
    used->Set(page);
    // The root: one internal entry, the page with an empty key.
    uint8_t* dtree = record.data() + ino::kTreeRoot;
    dtree[dt::kFlags] = kXtreeIndexFlag | kTreeRootFlag | kTreeInternalFlag;
    uint8_t* s = dtree + dt::kSlotSize;
    std::fill(s, s + dt::kSlotSize, 0);
    PutPxd(s + dt::kInternalChild, 1, page);
    s[dt::kInternalNext] = 0xFF;
    dtree[dt::kRootTable] = 1;
    dtree[dt::kEntryCount] = 1;
    dtree[dt::kFreeCount] = 7;
    dtree[dt::kFirstFree] = 2;
    PutLe32(record.data() + ino::kNextIndex, 2u + order);
    PutLe64(record.data() + ino::kSize, uint64_t{order} * kDirIndexSlotSize);
    PutLe64(record.data() + ino::kBlocks, 1);
    return;
  }
  uint8_t* dtree = record.data() + ino::kTreeRoot;
  uint8_t order = 0;
  for (const auto& [name, inode] : entries) {
    const uint32_t slot = order + 1u;
    PutLeafEntry(dtree + slot * dt::kSlotSize, record, name, inode, order, 0);
    dtree[dt::kRootTable + order++] = static_cast<uint8_t>(slot);
  }
  dtree[dt::kEntryCount] = order;
  dtree[dt::kFreeCount] = static_cast<uint8_t>(8 - order);
  dtree[dt::kFirstFree] = order < 8 ? static_cast<uint8_t>(order + 1) : 0xFF;
  PutLe32(record.data() + ino::kNextIndex, 2u + order);
  // A directory's size is its index table's bytes (256 while it is empty).
  if (order != 0) PutLe64(record.data() + ino::kSize, uint64_t{order} * kDirIndexSlotSize);
}

// Writes the inode and block maps of the filled volume afresh through the
// library's writers: inodes 0 to used - 1 in use, in `extents` (first inode
// -> block, in IAG 0).
// Inodes of `gaps` (below `used`) are left free in IAG 0: their map bits,
// their extents' summary bits and the free counts say so.
inline void WriteMaps(const std::string& image, const FreshVolume& v, const std::map<uint32_t, uint32_t>& extents,
                      uint32_t used, const std::set<uint32_t>& gaps = {}) {
  using namespace resizer::jfs;
  InodeMapShape shape{&extents, static_cast<uint32_t>(v.c.imap_pages.size()), used, v.g.ag_size,
                      kInodeExtentBytes / v.g.block_size};
  std::vector<uint8_t> imap(size_t{shape.pages} * kPageSize);
  BuildInodeMapImage(shape, imap.data());
  uint8_t* iag0 = imap.data() + kPageSize;
  for (const uint32_t n : gaps) {
    for (const size_t map : {iag::kWorkingMap, iag::kPersistentMap}) {
      uint8_t* word = iag0 + map + 4 * size_t{n >> 5};
      PutLe32(word, Le32(word) & ~(0x80000000u >> (n & 31)));
    }
    SetMapItem(iag0 + iag::kFreeInodeSummary, n >> 5, false);
    PutLe32(iag0 + iag::kFreeInodes, Le32(iag0 + iag::kFreeInodes) + 1);
    PutLe32(imap.data() + imap::kFreeInodes, Le32(imap.data() + imap::kFreeInodes) + 1);
    uint8_t* group = imap.data() + imap::kGroupTable;  // extents in group 0
    PutLe32(group + 12, Le32(group + 12) + 1);
    PutLe32(group, 0);
  }
  for (uint32_t k = 0; k < shape.pages; ++k)
    orvik_test::WriteBytes(image, uint64_t{v.c.imap_pages[k]} * kPageSize,
                           std::vector<uint8_t>(imap.begin() + size_t{k} * kPageSize, imap.begin() + size_t{k + 1} * kPageSize));
  std::vector<uint8_t> bmap(size_t{BlockMapPages(v.g.blocks)} * kPageSize);
  BuildBlockMapImage(v.g, v.used, bmap.data());
  orvik_test::WriteBytes(image, kBlockMapOffset, bmap);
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
  FreshVolume v = ReadFresh(image);
  std::mt19937 random(seed);
  const uint64_t extent_at = uint64_t{v.first_extent} * kPageSize;
  std::map<std::string, uint32_t> entries;
  for (size_t i = 0; i < files.size(); ++i) {
    const uint32_t number = static_cast<uint32_t>(4 + i);
    const std::vector<uint8_t> record = MakeFileRecord(image, v, number, v.first_extent, files[i], tree_page, random);
    orvik_test::WriteBytes(image, extent_at + uint64_t{number} * kInodeSize, record);
    entries[files[i].name] = number;
  }
  std::vector<uint8_t> root = v.directory_template;
  FillDirectory(root, entries);
  orvik_test::WriteBytes(image, extent_at + kRootDirectoryInode * kInodeSize, root);
  WriteMaps(image, v, {{0, v.first_extent}}, static_cast<uint32_t>(4 + files.size()));
}

// A tree of directories and one-block seeded files added to a fresh
// mkfs.jfs volume, numbered densely from inode 4 in creation order, its
// inode extents beyond the first at `extents` (4 blocks each, in IAG 0, in
// inode order), file blocks (and the leaf page of a directory of more than
// 8 entries) from `data` on, three apart. `shape` says what each level's
// directories hold: {files, subdirectories} (at most 12 entries), the root
// first; the deepest level's subdirectories are ignored.
inline void AddTree(const std::string& image, const std::vector<uint32_t>& extents, uint32_t data, uint32_t seed,
                    const std::vector<std::pair<uint32_t, uint32_t>>& shape, const std::set<uint32_t>& gaps = {}) {
  using namespace resizer::jfs;
  FreshVolume v = ReadFresh(image);
  std::mt19937 random(seed);
  std::map<uint32_t, uint32_t> by_inode{{0, v.first_extent}};
  for (size_t i = 0; i < extents.size(); ++i) {
    by_inode[static_cast<uint32_t>(32 * (i + 1))] = extents[i];
    v.used.MarkRange(extents[i], extents[i] + 4, true);
  }
  std::map<uint32_t, std::vector<uint8_t>> records;  // inode -> record
  uint32_t next = 4, block = data;
  // The next inode number in use, past the gaps.
  const auto take = [&] {
    while (gaps.count(next) != 0) ++next;
    return next++;
  };
  const auto extent_of = [&](uint32_t n) { return by_inode.at(n & ~31u); };
  // Directory `number` at `level`, its children numbered as created: the
  // subdirectories first, then the files, then the subdirectories' trees.
  std::function<void(uint32_t, uint32_t, size_t)> directory = [&](uint32_t number, uint32_t parent, size_t level) {
    const uint32_t files = shape[level].first;
    const uint32_t subdirectories = level + 1 < shape.size() ? shape[level].second : 0;
    std::map<std::string, uint32_t> entries;
    std::vector<uint32_t> children;
    for (uint32_t d = 0; d < subdirectories; ++d) {
      children.push_back(take());
      entries["d" + std::to_string(d)] = children.back();
    }
    for (uint32_t f = 0; f < files; ++f) {
      const uint32_t number = take();
      FileSpec spec{"", {{0, block, 1}}, 4096 - number % 4000};
      block += 3;
      records[number] = MakeFileRecord(image, v, number, extent_of(number), spec, 0, random);
      entries["f" + std::to_string(f)] = number;
    }
    std::vector<uint8_t> record = v.directory_template;
    PutLe32(record.data() + ino::kNumber, number);
    PutPxd(record.data() + ino::kExtent, 4, extent_of(number));
    PutLe32(record.data() + ino::kLinks, 2 + subdirectories);
    PutLe32(record.data() + ino::kTreeRoot + dt::kParent, parent);
    FillDirectory(record, entries, image, block, &v.used);
    if (entries.size() > 8) block += 3;
    records[number] = record;
    for (const uint32_t child : children) directory(child, number, level + 1);
  };
  directory(kRootDirectoryInode, kRootDirectoryInode, 0);
  ASSERT_LE(next, 32 * (extents.size() + 1));
  // Inodes 0, 1 and 3 stay as they are in the first extent.
  const std::vector<uint8_t> first = orvik_test::ReadBytes(image, uint64_t{v.first_extent} * kPageSize, kInodeExtentBytes);
  for (const auto& [e, at] : by_inode) {
    std::vector<uint8_t> bytes = e == 0 ? first : std::vector<uint8_t>(kInodeExtentBytes);
    for (uint32_t n = e; n < e + 32; ++n) {
      auto it = records.find(n);
      if (it != records.end()) std::copy(it->second.begin(), it->second.end(), bytes.begin() + (n - e) * kInodeSize);
    }
    orvik_test::WriteBytes(image, uint64_t{at} * kPageSize, bytes);
  }
  WriteMaps(image, v, by_inode, next, gaps);
}

// Every file and directory under the root of the volume at byte `base` of
// `image` (4 KiB blocks, directory entries in their inodes, trees of at most
// one level below the root), read from the volume's bytes, by path.
inline Manifest ReadManifest(const std::string& image, uint64_t base = 0) {
  using namespace resizer::jfs;
  // The inode map's pages by page number, from its inode's tree (a root
  // and at most one level of pages below it).
  std::map<uint64_t, uint32_t> map_pages;
  const std::vector<uint8_t> map_inode = orvik_test::ReadBytes(
      image, base + kAggregateInodeTableOffset + kFilesetInodeMapInode * kInodeSize, kInodeSize);
  std::vector<std::vector<uint8_t>> map_nodes{std::vector<uint8_t>(map_inode.begin() + ino::kTreeRoot, map_inode.end())};
  for (size_t n = 0; n < map_nodes.size() && n < 64; ++n) {
    const uint8_t* node = map_nodes[n].data();
    for (uint32_t i = 2; i < Le16(node + xt::kNextIndex) && (i + 1) * kXadSize <= map_nodes[n].size(); ++i) {
      const XadView x{node + i * kXadSize};
      if ((node[xt::kFlags] & kTreeLeafFlag) == 0) {
        map_nodes.push_back(orvik_test::ReadBytes(image, base + x.address() * kPageSize, kPageSize));
        continue;
      }
      for (uint32_t k = 0; k < x.length(); ++k) map_pages[XadOffset(node + i * kXadSize) + k] = x.address() + k;
    }
  }
  const auto inode_at = [&](uint32_t n) {
    const uint64_t iag = uint64_t{map_pages[(n >> 12) + 1]} * kPageSize;
    const uint32_t block = Get32(image, base + iag + iag::kExtents + 8 * ((n >> 5) & 127) + 4);
    return orvik_test::ReadBytes(image, base + uint64_t{block} * kPageSize + (n & 31) * kInodeSize, kInodeSize);
  };
  Manifest m;
  std::vector<std::pair<std::string, uint32_t>> directories{{"", kRootDirectoryInode}};
  for (size_t d = 0; d < directories.size() && d < 1000; ++d) {
    const std::vector<uint8_t> dir = inode_at(directories[d].second);
    // The leaf entries: in the root, or in the leaf pages below it.
    std::vector<std::vector<uint8_t>> leaves;
    const uint8_t* root = dir.data() + ino::kTreeRoot;
    std::vector<const uint8_t*> slots;
    if ((root[dt::kFlags] & kTreeLeafFlag) != 0) {
      for (uint32_t e = 0; e < root[dt::kEntryCount] && e < 8; ++e)
        slots.push_back(root + root[dt::kRootTable + e] * dt::kSlotSize);
    } else {
      for (uint32_t e = 0; e < root[dt::kEntryCount] && e < 8; ++e) {
        const uint8_t* s = root + root[dt::kRootTable + e] * dt::kSlotSize;
        leaves.push_back(orvik_test::ReadBytes(image, base + uint64_t{PxdView{s}.address()} * kPageSize, kPageSize));
      }
      for (const std::vector<uint8_t>& page : leaves) {
        const uint8_t* table = page.data() + size_t{page[dt::kTableSlot]} * dt::kSlotSize;
        for (uint32_t e = 0; e < page[dt::kEntryCount] && e < 128; ++e)
          slots.push_back(page.data() + (size_t{static_cast<uint8_t>(table[e])} & 127) * dt::kSlotSize);
      }
    }
    for (const uint8_t* s : slots) {
      std::string name = directories[d].first + "/";
      for (uint32_t k = 0; k < s[dt::kLeafNameLength] && k < dt::kLeafNameUnits; ++k)
        name += static_cast<char>(Le16(s + dt::kLeafName + 2 * k));
      ManifestEntry entry;
      entry.inode = Le32(s + dt::kLeafInode);
      const std::vector<uint8_t> record = inode_at(entry.inode);
      entry.mode = Le32(record.data() + ino::kMode);
      if ((entry.mode & 0xF000) == kModeDirectory) {
        directories.emplace_back(name, entry.inode);
        m[name] = entry;
        continue;
      }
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
