// The ReiserFS tree walk on a mkreiserfs volume whose root leaf and tree are edited: every block claimed once against the bitmap, the objects counted, each malformed node or bitmap refused with its class, and the names held against stat data, link counts and the object-id map as reiserfsck holds them.
#include "fs/reiserfs/reiserfs_tree_walk.h"

#include "engine/engine_errors.h"
#include "engine/partition_information.h"
#include "support/image_files.h"
#include "tests/fs/reiserfs/reiserfs_fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using orvik_test::CodeOf;
using reiserfs_test::Get32;
using reiserfs_test::MakeReiserfs;
using reiserfs_test::Placed;
using reiserfs_test::Put16;
using reiserfs_test::Put32;
using reiserfs_test::SetBit;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kSb = 65536;
constexpr uint64_t kBitmap0 = 17 * kBlock;
// A 64 MiB volume of 4 KiB blocks: the metadata ends at 8211, where the root leaf lies.
constexpr uint32_t kRoot = 8211;
constexpr uint64_t kRootAt = kRoot * kBlock;

constexpr uint64_t kObjectIdMap = kSb + 204;

// Appends an item to the root leaf: its head after the others, its body
// below theirs. Key format 3.6 with the given type (0 stat data, 1 indirect,
// 2 direct), keyed 2/(100 + its index) unless `dir_id` is given.
void AddItem(std::vector<uint8_t>& b, uint8_t type, const std::vector<uint8_t>& body, uint32_t dir_id = 2,
             uint32_t object_id = 0) {
  const uint16_t items = static_cast<uint16_t>(b[kRootAt + 2] | b[kRootAt + 3] << 8);
  const uint64_t head = kRootAt + 24 + 24 * items;
  uint16_t lowest = kBlock;
  for (uint16_t i = 0; i < items; ++i) {
    const uint64_t h = kRootAt + 24 + 24 * i;
    lowest = std::min<uint16_t>(lowest, static_cast<uint16_t>(b[h + 20] | b[h + 21] << 8));
  }
  const uint16_t location = static_cast<uint16_t>(lowest - body.size());
  std::memset(&b[head], 0, 24);
  Put32(b, head, dir_id);
  Put32(b, head + 4, object_id != 0 ? object_id : 100 + items);
  Put32(b, head + 12, uint32_t{type} << 28);
  Put16(b, head + 18, static_cast<uint16_t>(body.size()));
  Put16(b, head + 20, location);
  Put16(b, head + 22, 1);
  std::memcpy(&b[kRootAt + location], body.data(), body.size());
  Put16(b, kRootAt + 2, items + 1);
}

void AddIndirect(std::vector<uint8_t>& b, const std::vector<uint32_t>& pointers, bool mark_used = true) {
  std::vector<uint8_t> body(4 * pointers.size());
  for (size_t i = 0; i < pointers.size(); ++i) std::memcpy(&body[4 * i], &pointers[i], 4);
  AddItem(b, 1, body);
  if (mark_used)
    for (uint32_t p : pointers)
      if (p != 0 && p < 16384) SetBit(b, kBitmap0, p, true);
}

// A save link naming object `object_id` (it sorts after every other item).
void AddSaveLink(std::vector<uint8_t>& b, uint32_t object_id) { AddItem(b, 2, {0}, 0xFFFFFFFF, object_id); }

// A new stat data item: mode, link count and size.
void AddStat(std::vector<uint8_t>& b, uint16_t mode, uint32_t links, uint64_t size, size_t length = 44) {
  std::vector<uint8_t> body(length);
  std::memcpy(&body[0], &mode, 2);
  if (length >= 16) {
    std::memcpy(&body[4], &links, 4);
    std::memcpy(&body[8], &size, 8);
  }
  AddItem(b, 0, body);
}

// Makes block `at` an internal node of `level` over `children` the new root,
// the superblock's height one above it.
void NewRoot(std::vector<uint8_t>& b, uint32_t at, uint16_t level, const std::vector<uint32_t>& children,
             uint16_t height) {
  const uint64_t n = uint64_t{at} * kBlock;
  std::memset(&b[n], 0, kBlock);
  Put16(b, n, level);
  const uint16_t keys = static_cast<uint16_t>(children.size() - 1);
  Put16(b, n + 2, keys);
  for (uint16_t k = 0; k < keys; ++k) Put32(b, n + 24 + 16 * k + 4, 100 + k);
  for (size_t i = 0; i < children.size(); ++i) Put32(b, n + 24 + 16 * keys + 8 * i, children[i]);
  SetBit(b, kBitmap0, at, true);
  Put32(b, kSb + 8, at);
  Put16(b, kSb + 68, height);
}

// An empty leaf at `at`, marked used.
void EmptyLeaf(std::vector<uint8_t>& b, uint32_t at) {
  const uint64_t n = uint64_t{at} * kBlock;
  std::memset(&b[n], 0, kBlock);
  Put16(b, n, 1);
  Put16(b, n + 4, kBlock - 24);
  SetBit(b, kBitmap0, at, true);
}

TEST(ReiserfsTreeWalk, EveryBlockIsClaimedOnceAndEveryMalformedNodeIsRefused) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeReiserfs(image, 64 << 20, {});
  std::vector<uint8_t> clean = orvik_test::ReadBytes(image, 0, 64 << 20);
  ASSERT_EQ(Get32(clean, kSb + 8), kRoot);
  // Object ids 1 ... 199 in use.
  Put32(clean, kObjectIdMap + 4, 200);
  constexpr int kBitmapCode = resizer::kCorruptBlockBitmapCode, kNodeCode = resizer::kCorruptNodeCode;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    int code;
    uint32_t files, directories, extra_links;
    uint64_t file_bytes;
  };
  const Case kCases[] = {
      {"the empty volume's root leaf", [](auto&) {}, 0, 0, 1, 0, 0},
      {"an indirect item with a hole and two data blocks", [](auto& b) { AddIndirect(b, {9000, 0, 9001}); }, 0, 0, 1,
       0, 0},
      // Objects being deleted (a save link names them) count without names.
      {"a regular file with three links", [](auto& b) { AddStat(b, 0x81A4, 3, 5000); AddSaveLink(b, 102); }, 0, 1, 1,
       2, 5000},
      {"a file with one link and a directory",
       [](auto& b) {
         AddStat(b, 0x81A4, 1, 7);
         AddStat(b, 0x41ED, 2, 48);
         AddSaveLink(b, 102);
         AddSaveLink(b, 103);
       },
       0, 1, 2, 0, 7},
      {"a truncate's save link holds a directory id, not a block",
       [](auto& b) { AddStat(b, 0x81A4, 1, 7); AddItem(b, 1, {2, 0, 0, 0}, 0xFFFFFFFF, 102); }, 0, 1, 1, 0, 7},
      {"a file no entry names", [](auto& b) { AddStat(b, 0x81A4, 1, 7); }, resizer::kInconsistentLinkCountCode, 0, 0,
       0, 0},
      {"an internal root over two leaves",
       [](auto& b) { EmptyLeaf(b, 9001); NewRoot(b, 9000, 2, {kRoot, 9001}, 3); }, 0, 0, 1, 0, 0},
      {"a data block marked free", [](auto& b) { AddIndirect(b, {9000}, false); }, kBitmapCode, 0, 0, 0, 0},
      {"a data block in the journal", [](auto& b) { AddIndirect(b, {100}); }, kNodeCode, 0, 0, 0, 0},
      {"a data block beyond the volume", [](auto& b) { AddIndirect(b, {20000}); }, kNodeCode, 0, 0, 0, 0},
      {"a data block named twice", [](auto& b) { AddIndirect(b, {9000, 9000}); }, kNodeCode, 0, 0, 0, 0},
      {"a data block that is the root", [](auto& b) { AddIndirect(b, {kRoot}); }, kNodeCode, 0, 0, 0, 0},
      {"a used block no node refers to", [](auto& b) { SetBit(b, kBitmap0, 9500, true); }, kBitmapCode, 0, 0, 0, 0},
      {"a leaf of level 7", [](auto& b) { Put16(b, kRootAt, 7); }, kNodeCode, 0, 0, 0, 0},
      {"more item heads than a leaf holds", [](auto& b) { Put16(b, kRootAt + 2, 200); }, kNodeCode, 0, 0, 0, 0},
      {"an item body over the item heads", [](auto& b) { Put16(b, kRootAt + 24 + 20, 40); }, kNodeCode, 0, 0, 0, 0},
      {"an item body past the block's end", [](auto& b) { Put16(b, kRootAt + 24 + 18, 100); }, kNodeCode, 0, 0, 0, 0},
      {"leaf items out of key order", [](auto& b) { Put32(b, kRootAt + 24 + 24 + 8, 0); Put32(b, kRootAt + 24 + 24 + 12, 0); },
       kNodeCode, 0, 0, 0, 0},
      {"stat data too short", [](auto& b) { AddStat(b, 0x81A4, 1, 1, 20); }, kNodeCode, 0, 0, 0, 0},
      {"an internal root naming one leaf twice", [](auto& b) { NewRoot(b, 9000, 2, {kRoot, kRoot}, 3); }, kNodeCode, 0, 0, 0, 0},
      {"an internal root with too many keys",
       [](auto& b) { NewRoot(b, 9000, 2, {kRoot, 9001}, 3); Put16(b, 9000 * kBlock + 2, 200); }, kNodeCode, 0, 0, 0, 0},
      {"a root below the height the superblock records",
       [](auto& b) { EmptyLeaf(b, 9001); NewRoot(b, 9000, 2, {kRoot, 9001}, 4); }, kNodeCode, 0, 0, 0, 0},
      {"a leaf where an internal node belongs",
       [](auto& b) { EmptyLeaf(b, 9001); NewRoot(b, 9000, 3, {kRoot, 9001}, 4); }, kNodeCode, 0, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = clean;
    c.edit(bytes);
    Placed v(bytes);
    v.p.ReadSuperblock();
    EXPECT_EQ(CodeOf([&] { v.p.ReadControlStructures(0, nullptr); }), c.code);
    EXPECT_EQ(v.disk.sectors_written(), 0u);
    if (c.code != 0) continue;
    resizer::PartitionInformation info;
    v.p.GetPartitionInformation(info);
    EXPECT_EQ(info.file_count, c.files);
    EXPECT_EQ(info.directory_count, c.directories);
    EXPECT_EQ(info.reiser.entries.extra_hard_links, c.extra_links);
    EXPECT_EQ(info.file_bytes, c.file_bytes);
  }
}

// The code of the error `f` raises (0 for none), its text in `text`.
int CodeAndText(const std::function<void()>& f, std::string& text) {
  try {
    f();
  } catch (const Common::Error& e) {
    std::basic_string<unsigned short> wide;
    e.GetText(wide);
    text.assign(wide.begin(), wide.end());
    return e.GetCode();
  }
  return 0;
}

// The root leaf of a fresh mkreiserfs volume holds the root's stat data
// (item 0) and its directory item with "." and ".." (item 1). Each edit of
// a name, a link count or the object-id map is refused by reiserfsck and by
// the check, with the place named; nothing is written.
TEST(ReiserfsTreeWalk, NamesAreHeldAgainstStatDataLinkCountsAndTheObjectIdMap) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeReiserfs(image, 64 << 20, {});
  const std::vector<uint8_t> clean = orvik_test::ReadBytes(image, 0, 64 << 20);
  const auto body = [&](int item) {
    return kRootAt + (clean[kRootAt + 24 + 24 * item + 20] | clean[kRootAt + 24 + 24 * item + 21] << 8);
  };
  const uint64_t entries = body(1);
  ASSERT_EQ(Get32(clean, entries + 8), 2u);          // "." names 1/2
  ASSERT_EQ(Get32(clean, entries + 16 + 8), 1u);     // ".." names 0/1
  ASSERT_EQ(Get32(clean, kObjectIdMap), 1u);         // ids [1, 3) in use
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    int code;
    const char* named;  // in the error's text
  };
  const Case kCases[] = {
      {"the root's \".\" names an object without stat data", [&](auto& b) { Put32(b, entries + 8, 7); },
       resizer::kCorruptDirectoryCode, "\".\" entry of directory 1/2 (node 8211) names 1/7"},
      {"the root's \"..\" names the root", [&](auto& b) { Put32(b, entries + 16 + 4, 1); Put32(b, entries + 16 + 8, 2); },
       resizer::kCorruptDirectoryCode, "\"..\" entry of directory 1/2 (stat data in node 8211) names 1/2"},
      {"the object-id map leaves the root's id free", [](auto& b) { Put32(b, kObjectIdMap, 3); Put32(b, kObjectIdMap + 4, 5); },
       resizer::kCorruptInodeCode, "object 1/2 (stat data in node 8211): its id is not marked in use"},
      {"the object-id map out of order", [](auto& b) { Put32(b, kObjectIdMap + 4, 1); },
       resizer::kCorruptInodeCode, "object-id map's word 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = clean;
    c.edit(bytes);
    const std::string damaged = dir.Join("damaged.img");
    orvik_test::WriteFile(damaged, bytes);
    EXPECT_NE(orvik_test::RunTool({"reiserfsck", "--check", "--yes", damaged}).status, 0);
    Placed v(bytes);
    v.p.ReadSuperblock();
    std::string text;
    EXPECT_EQ(CodeAndText([&] { v.p.ReadControlStructures(0, nullptr); }, text), c.code);
    EXPECT_NE(text.find(c.named), std::string::npos) << text;
    EXPECT_EQ(v.disk.sectors_written(), 0u);
  }
}

}  // namespace
