// JFS volumes written by the Debian kernel in a virtual machine, damaged on copies: each damage to a directory page or an attribute list is a finding naming its place that fsck.jfs also rejects, and a volume of 100,000 files checks clean with fsck.jfs's free count.
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/scratch.h"
#include "tests/fs/jfs/jfs_log_end_support.h"
#include "tests/vm/jfs_vm_support.h"
#include "tests/vm/vm_support.h"

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

using jfs_vm_test::Orvik;

// Runs one guest job on `image`, or tells the caller to skip.
bool GuestJob(const ScratchDir& work, const std::string& image, const std::string& job) {
  std::vector<std::string> manifest;
  return jfs_vm_test::GuestJob(work, image, job, manifest);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}
uint32_t Le32(const std::string& b, size_t at) {
  return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}
void PutLe16(std::string& b, size_t at, uint16_t v) {
  b[at] = char(v);
  b[at + 1] = char(v >> 8);
}
void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
}
std::string Utf16(const std::string& ascii) {
  std::string s;
  for (char c : ascii) s += std::string{c, '\0'};
  return s;
}

// Where the fill's structures lie in a 4 KiB-block image, found by their
// bytes below the inline log: the leaf page of directory "many" (its page
// self address is its own block), the inline list of many/file_2 (at byte
// 384 of its inode) and the extent list of many/file_3 (a block's start).
struct Places {
  size_t page = 0, inline_list = 0, extent_list = 0;
  explicit Places(const std::string& b) {
    const size_t log = size_t{Le32(b, 32768 + 76)} * 4096;
    const std::string name = Utf16("spacer_2");
    for (size_t at = b.find(name); at != std::string::npos && at < log && page == 0; at = b.find(name, at + 1)) {
      const size_t p = at / 4096 * 4096;
      if (Le32(b, p + 28) == p / 4096 && (uint8_t(b[p + 16]) & 2) != 0) page = p;
    }
    const auto list = [&](const std::string& n, size_t modulo, size_t rest) {
      const std::string key = n + std::string(1, '\0');
      for (size_t at = b.find(key); at != std::string::npos && at < log; at = b.find(key, at + 1))
        if (at >= 8 && (at - 8) % modulo == rest) return at - 8;
      return size_t{0};
    };
    inline_list = list("user.colour", 512, 384);
    extent_list = list("user.big", 4096, 0);
  }
  size_t slot_of_entry(const std::string& b, int e) const {
    return page + size_t{uint8_t(b[page + size_t{uint8_t(b[page + 21])} * 32 + e])} * 32;
  }
};

// A 256 MiB volume made by orvik format (`by_library`) or by mkfs.jfs.
void MakeVolume(const std::string& image, bool by_library) {
  orvik_test::MakeImage(image, 256 << 20);
  if (by_library)
    RunToolOk({Orvik(), "format", "jfs", image});
  else
    RunToolOk({"mkfs.jfs", "-q", image});
}

struct Damage {
  const char* name;
  std::function<void(std::string&, const Places&)> apply;
  std::string finding;  // the finding's place and words
};

class JfsVmDamage : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "boots virtual machines of its own";
    if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  }
  ScratchDir dir_;
};

TEST_P(JfsVmDamage, EachDamageIsAFindingNamingItsPlaceThatFsckAlsoRejects) {
  const std::string image = dir_.Join("filled.img"), copy = dir_.Join("copy.img");
  MakeVolume(image, GetParam());
  if (!GuestJob(dir_, image, "fill")) GTEST_SKIP() << "no virtual machine";
  ASSERT_TRUE(jfs_vm_test::FsckClean(image));
  const orvik_test::ToolResult clean = RunTool({Orvik(), "check", image});
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;

  const std::string original = ReadAll(image);
  const Places at(original);
  ASSERT_NE(at.page, 0u);
  ASSERT_NE(at.inline_list, 0u);
  ASSERT_NE(at.extent_list, 0u);
  const std::string page = "dtree page at block " + std::to_string(at.page / 4096) + " ";
  const std::string extent = "attributes at block " + std::to_string(at.extent_list / 4096) + ": ";
  const std::vector<Damage> table = {
      {"two table entries swapped",
       [](std::string& b, const Places& p) {
         const size_t t = p.page + size_t{uint8_t(b[p.page + 21])} * 32;
         std::swap(b[t], b[t + 1]);
       },
       page + "entry 1: entries out of order"},
      {"a NUL in a name", [](std::string& b, const Places& p) { PutLe16(b, p.slot_of_entry(b, 0) + 6 + 2, 0); },
       page + "entry 0: invalid name"},
      {"a name longer than its chain", [](std::string& b, const Places& p) { b[p.slot_of_entry(b, 0) + 5] += 20; },
       page + "entry 0: name of "},
      {"a chain into the free list",
       [](std::string& b, const Places& p) { b[p.slot_of_entry(b, 0) + 4] = b[p.page + 19]; },
       page.substr(0, page.size() - 1) + ": free slot list leaves the page or meets a used slot"},
      {"a free count one short", [](std::string& b, const Places& p) { b[p.page + 18] = char(b[p.page + 18] - 1); },
       page.substr(0, page.size() - 1) + ": free slot count differs from its list"},
      {"an inline list's size", [](std::string& b, const Places& p) { PutLe32(b, p.inline_list, Le32(b, p.inline_list) + 4); },
       "inline attributes: attribute list says"},
      {"an inline entry's name length", [](std::string& b, const Places& p) { b[p.inline_list + 5] = 0x30; },
       "inline attributes: entry 0 at byte 4 runs past the list's end"},
      {"an extent list's size", [](std::string& b, const Places& p) { PutLe32(b, p.extent_list, Le32(b, p.extent_list) - 1); },
       extent + "attribute list says"},
      {"an extent entry's value length", [](std::string& b, const Places& p) { PutLe16(b, p.extent_list + 6, 0x300); },
       extent + "entry 0 at byte 4 runs past the list's end"},
  };
  for (const Damage& d : table) {
    std::string bytes = original;
    d.apply(bytes, at);
    WriteAll(copy, bytes);
    EXPECT_NE(RunTool({"fsck.jfs", "-n", "-f", copy}).status, 0) << d.name;
    const orvik_test::ToolResult r = RunTool({Orvik(), "check", copy});
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 4) << d.name << ": " << said;
    EXPECT_NE(said.find(d.finding), std::string::npos) << d.name << ": " << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Makers, JfsVmDamage, ::testing::Values(false, true));

// A volume reset mid-churn: the reader finds the log end jfs_logdump finds.
TEST_P(JfsVmDamage, TheLogEndOfACrashedVolumeIsTheOneJfsLogdumpFinds) {
  if (!orvik_test::HaveTool("jfs_logdump")) GTEST_SKIP() << "jfs_logdump missing";
  const std::string image = dir_.Join("crashed.img");
  MakeVolume(image, GetParam());
  if (!GuestJob(dir_, image, "crash")) GTEST_SKIP() << "no virtual machine";
  const int64_t peer = jfs_test::LogdumpLogEnd(dir_, image);
  ASSERT_GT(peer, 2 * 4096);
  EXPECT_EQ(jfs_test::ReaderLogEnd(image), peer);
}

// 100 directories, each in an allocation group of its own, give the inode
// map a tree page in each of its two copies; every page is the block map's.
TEST(JfsVmBulk, AVolumeOfAHundredThousandFilesChecksCleanWithFsckJfsFreeCount) {
  if (orvik_vm_test::InsideTheVm()) GTEST_SKIP() << "boots virtual machines of its own";
  if (!orvik_test::HaveTool("mkfs.jfs")) GTEST_SKIP() << "jfsutils missing";
  ScratchDir dir;
  const std::string image = dir.Join("bulk.img");
  orvik_test::MakeImage(image, uint64_t{4} << 30);
  RunToolOk({"mkfs.jfs", "-q", image});
  if (!GuestJob(dir, image, "bulk")) GTEST_SKIP() << "no virtual machine";
  const orvik_test::ToolResult fsck = RunTool({"fsck.jfs", "-n", "-f", image});
  ASSERT_EQ(fsck.status, 0) << fsck.out;
  const orvik_test::ToolResult check = RunTool({Orvik(), "check", image});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const std::string info = RunToolOk({Orvik(), "info", image});
  EXPECT_NE(info.find("files: 100000 files"), std::string::npos) << info;
  const size_t kib = fsck.out.find(" kilobytes are available");
  ASSERT_NE(kib, std::string::npos);
  const size_t begin = fsck.out.find_last_not_of("0123456789", kib - 1) + 1;
  const uint64_t free_blocks = std::stoull(fsck.out.substr(begin, kib - begin)) / 4;
  EXPECT_NE(info.find("free blocks: " + std::to_string(free_blocks) + " blocks"), std::string::npos) << info;
}

}  // namespace
