// The ReiserFS tree walk on a mkreiserfs volume whose root leaf and tree are edited: every block claimed once against the bitmap, the objects counted, each malformed node or bitmap refused with its class, and the names held against stat data, link counts and the object-id map as reiserfsck holds them.
#include "fs/reiserfs/reiserfs_tree_walk.h"

#include "engine/engine_errors.h"
#include "engine/partition_information.h"
#include "support/build_paths.h"
#include "support/image_files.h"
#include "tests/fs/reiserfs/reiserfs_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The r5 hash mkreiserfs chose for the volume's names: a directory entry's
// offset is its name's hash with the low 7 bits clear.
uint32_t R5(const std::string& name) {
  uint32_t a = 0;
  for (char c : name) {
    const int32_t v = static_cast<signed char>(c);
    a += static_cast<uint32_t>(v * 16);
    a += static_cast<uint32_t>(v >> 4);
    a *= 11;
  }
  return a;
}

// The fresh volume's root leaf rebuilt: the root's stat data (its size that
// of its directory), its directory item with ".", ".." and one entry per
// name naming `target`, and the stat data of regular file 2/3 with `links`;
// the object-id map marks ids 1 ... 3 in use.
void RootWithFile(std::vector<uint8_t>& b, const std::vector<std::string>& names, uint32_t links,
                  std::pair<uint32_t, uint32_t> target = {2, 3}) {
  const std::vector<uint8_t> leaf(b.begin() + kRootAt, b.begin() + kRootAt + kBlock);
  const auto body_of = [&](int item) { return leaf[24 + 24 * item + 20] | leaf[24 + 24 * item + 21] << 8; };
  std::vector<uint8_t> root_stat(leaf.begin() + body_of(0), leaf.begin() + body_of(0) + 44);
  struct Entry {
    uint32_t offset;
    std::string name;
    std::pair<uint32_t, uint32_t> target;
  };
  std::vector<Entry> entries = {{1, ".", {1, 2}}, {2, "..", {0, 1}}};
  for (const std::string& n : names) entries.push_back({R5(n) & 0x7FFFFF80u, n, target});
  std::sort(entries.begin() + 2, entries.end(), [](const Entry& x, const Entry& y) { return x.offset < y.offset; });
  // Heads of 16 bytes, names padded to 8 and packed downwards.
  std::vector<uint8_t> directory(24 * entries.size());
  uint16_t name_at = static_cast<uint16_t>(directory.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    name_at -= 8;
    Put32(directory, 16 * i, entries[i].offset);
    Put32(directory, 16 * i + 4, entries[i].target.first);
    Put32(directory, 16 * i + 8, entries[i].target.second);
    Put16(directory, 16 * i + 12, name_at);
    Put16(directory, 16 * i + 14, 4);
    std::memcpy(&directory[name_at], entries[i].name.data(), entries[i].name.size());
  }
  const uint64_t size = directory.size();
  std::memcpy(&root_stat[8], &size, 8);
  std::vector<uint8_t> file_stat(44);
  Put16(file_stat, 0, 0x81A4);
  Put32(file_stat, 4, links);
  std::vector<uint8_t> file_head(24);
  Put32(file_head, 0, 2);
  Put32(file_head, 4, 3);
  Put16(file_head, 22, 1);
  const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> items = {
      {std::vector<uint8_t>(leaf.begin() + 24, leaf.begin() + 48), root_stat},
      {std::vector<uint8_t>(leaf.begin() + 48, leaf.begin() + 72), directory},
      {file_head, file_stat}};
  std::vector<uint8_t> out(kBlock);
  uint16_t at = kBlock;
  for (size_t i = 0; i < items.size(); ++i) {
    std::vector<uint8_t> head = items[i].first;
    at = static_cast<uint16_t>(at - items[i].second.size());
    if (i == 1) Put16(head, 16, static_cast<uint16_t>(entries.size()));
    Put16(head, 18, static_cast<uint16_t>(items[i].second.size()));
    Put16(head, 20, at);
    std::memcpy(&out[24 + 24 * i], head.data(), 24);
    std::memcpy(&out[at], items[i].second.data(), items[i].second.size());
  }
  Put16(out, 0, 1);
  Put16(out, 2, static_cast<uint16_t>(items.size()));
  Put16(out, 4, static_cast<uint16_t>(at - 24 - 24 * items.size()));
  std::memcpy(&b[kRootAt], out.data(), kBlock);
  Put32(b, kObjectIdMap + 4, 4);
}

// The root leaf of a fresh mkreiserfs volume holds the root's stat data
// (item 0) and its directory item with "." and ".." (item 1); RootWithFile
// adds a file. Each name, link count or object-id map that reiserfsck
// rejects is refused with the place named; a link count that reiserfsck lets
// pass is a finding the check reports and reads past. Nothing is written.
TEST(ReiserfsTreeWalk, NamesAreHeldAgainstStatDataLinkCountsAndTheObjectIdMap) {
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeReiserfs(image, 64 << 20, {});
  const std::vector<uint8_t> clean = orvik_test::ReadBytes(image, 0, 64 << 20);
  const uint64_t entries = kRootAt + (clean[kRootAt + 24 + 24 + 20] | clean[kRootAt + 24 + 24 + 21] << 8);
  ASSERT_EQ(Get32(clean, entries + 8), 2u);          // "." names 1/2
  ASSERT_EQ(Get32(clean, entries + 16 + 8), 1u);     // ".." names 0/1
  ASSERT_EQ(Get32(clean, kObjectIdMap), 1u);         // ids [1, 3) in use
  constexpr int kDirectory = resizer::kCorruptDirectoryCode, kLinks = resizer::kInconsistentLinkCountCode,
                kMap = resizer::kCorruptInodeCode;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    bool peer_rejects;
    int code;           // of the check's error (0: none)
    const char* named;  // in the error's text, or the one finding's (none when empty)
    uint32_t files, extra_links;
  };
  const Case kCases[] = {
      {"a file with one name", [](auto& b) { RootWithFile(b, {"a"}, 1); }, false, 0, "", 1, 0},
      {"a file with two names", [](auto& b) { RootWithFile(b, {"a", "b"}, 2); }, false, 0, "", 1, 1},
      {"the root's \".\" names an object without stat data", [&](auto& b) { Put32(b, entries + 8, 7); }, true,
       kDirectory, "\".\" entry of directory 1/2 (node 8211) names 1/7", 0, 0},
      {"the root's \"..\" names the root", [&](auto& b) { Put32(b, entries + 16 + 4, 1); Put32(b, entries + 16 + 8, 2); },
       true, kDirectory, "\"..\" entry of directory 1/2 (stat data in node 8211) names 1/2", 0, 0},
      {"the root's size one entry short", [](auto& b) {
         RootWithFile(b, {"a"}, 1);
         Put32(b, kRootAt + 4096 - 44 + 8, 48);
       }, true, kDirectory, "directory 1/2 (stat data in node 8211) records 48 bytes where its directory items hold 72",
       0, 0},
      {"an entry naming an object without stat data", [](auto& b) { RootWithFile(b, {"a"}, 1, {2, 9}); }, true,
       kDirectory, "directory 1/2 (node 8211) names object 2/9, which has no stat data", 0, 0},
      {"a named file of link count 0", [](auto& b) { RootWithFile(b, {"a"}, 0); }, true, kLinks,
       "object 2/3 (stat data in node 8211) has link count 0 but 1 name refers to it", 0, 0},
      {"the object-id map leaves the root's id free",
       [](auto& b) { Put32(b, kObjectIdMap, 3); Put32(b, kObjectIdMap + 4, 5); }, true, kMap,
       "object 1/2 (stat data in node 8211): its id is not marked in use", 0, 0},
      {"the object-id map leaves a file's id free", [](auto& b) { RootWithFile(b, {"a"}, 1); Put32(b, kObjectIdMap + 4, 3); },
       true, kMap, "object 2/3 (stat data in node 8211): its id is not marked in use", 0, 0},
      {"the object-id map out of order", [](auto& b) { Put32(b, kObjectIdMap + 4, 1); }, true, kMap,
       "object-id map's word 1", 0, 0},
      {"a file of two links with one name", [](auto& b) { RootWithFile(b, {"a"}, 2); }, false, 0,
       "object 2/3 (stat data in node 8211): link count 2 but 1 name refers to it", 1, 1},
      {"a file of one link with two names", [](auto& b) { RootWithFile(b, {"a", "b"}, 1); }, false, 0,
       "object 2/3 (stat data in node 8211): link count 1 but 2 names refer to it", 1, 0},
      {"a file no entry names", [](auto& b) { RootWithFile(b, {}, 1); }, false, 0,
       "object 2/3 (stat data in node 8211): link count 1 but no entry names it", 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = clean;
    c.edit(bytes);
    const std::string damaged = dir.Join("damaged.img");
    orvik_test::WriteFile(damaged, bytes);
    const int peer = orvik_test::RunTool({"reiserfsck", "--check", "--yes", damaged}).status;
    EXPECT_EQ(peer != 0, c.peer_rejects) << peer;
    const bool reported = c.code != 0 || *c.named != 0;
    EXPECT_EQ(orvik_test::RunTool({orvik_test::BuildPath("orvik"), "check", damaged}).status, reported ? 4 : 0);
    Placed v(bytes);
    v.p.ReadSuperblock();
    std::string text;
    EXPECT_EQ(CodeAndText([&] { v.p.ReadControlStructures(0, nullptr); }, text), c.code);
    EXPECT_EQ(v.disk.sectors_written(), 0u);
    if (c.code != 0) {
      EXPECT_NE(text.find(c.named), std::string::npos) << text;
      continue;
    }
    const auto& findings = v.p.findings().all();
    ASSERT_EQ(findings.size(), *c.named != 0 ? 1u : 0u);
    if (!findings.empty()) {
      EXPECT_EQ(findings[0].code, static_cast<uint32_t>(kLinks));
      EXPECT_EQ(findings[0].where + ": " + findings[0].what, c.named);
    }
    resizer::PartitionInformation info;
    v.p.GetPartitionInformation(info);
    EXPECT_EQ(info.file_count, c.files);
    EXPECT_EQ(info.reiser.entries.extra_hard_links, c.extra_links);
  }
}

}  // namespace
