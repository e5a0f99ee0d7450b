// Reiser4 volumes made by mkfs.reiser4: detection, label, free and used blocks against debugfs.reiser4 and partclone.reiser4, copy, image and label checked by fsck.reiser4, and damaged blocks refused.
#include "fs/reiser4/reiser4_processor.h"

#include "engine/engine_errors.h"
#include "foundation/common/adler32.h"
#include "foundation/common/byte_order.h"
#include "support/build_paths.h"
#include "support/image_files.h"
#include "support/memory_disk.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using orvik_test::CodeOf;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

uint64_t After(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return ~uint64_t{0};
  size_t p = at + key.size();
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  return std::stoull(text.substr(p));
}

void MakeReiser4(const std::string& image, uint64_t bytes, const std::string& label) {
  orvik_test::MakeImage(image, bytes);
  const orvik_test::ToolResult r = RunTool({"mkfs.reiser4", "-y", "-f", "-L", label, image});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

void ExpectFsckClean(const std::string& image) {
  const orvik_test::ToolResult r = RunTool({"fsck.reiser4", "--check", "--yes", image});
  EXPECT_EQ(r.status, 0) << image << "\n" << r.out << r.err;
}

// partclone.reiser4's count of the blocks in use.
uint64_t PartcloneUsed(const std::string& image, const std::string& out) {
  const orvik_test::ToolResult r = RunTool({"partclone.reiser4", "-c", "-s", image, "-O", out});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string text = r.out + r.err;
  const size_t at = text.find("Space in use:");
  if (at == std::string::npos) return ~uint64_t{0};
  return After(text.substr(at), "=");
}

// 64 MiB (one bitmap block) to a sparse 64 GiB (513 of them; bitmap block 1 at 32736).
TEST(Reiser4Detection, FiguresEqualTheFormattersAndPartclones) {
  ScratchDir dir;
  for (uint64_t bytes : {uint64_t{64} << 20, uint64_t{1} << 30, uint64_t{64} << 30}) {
    SCOPED_TRACE(bytes);
    const std::string image = dir.Join("v.img");
    MakeReiser4(image, bytes, "vol" + std::to_string(bytes >> 20));
    EXPECT_EQ(RunToolOk({Orvik(), "detect", image}).rfind("1 reiser4\n", 0), 0u);
    const std::string info = RunToolOk({Orvik(), "info", image});
    const std::string debugfs = RunToolOk({"debugfs.reiser4", image});
    EXPECT_NE(info.find("label: vol" + std::to_string(bytes >> 20) + "\n"), std::string::npos) << info;
    EXPECT_EQ(After(info, "free blocks:"), After(debugfs, "free blocks:")) << info << debugfs;
    EXPECT_EQ(After(info, "blocks:"), After(debugfs, "blocks:"));
    EXPECT_EQ(After(info, "used blocks:"), PartcloneUsed(image, dir.Join("pc.img")));
    std::remove(dir.Join("pc.img").c_str());
    // The tree is not walked: the check says what it read, never "sound".
    EXPECT_EQ(RunTool({Orvik(), "check", image}).status, 8);
  }
}

TEST(Reiser4Copy, CopyImageAndLabelPassFsck) {
  ScratchDir dir;
  const std::string source = dir.Join("s.img"), copy = dir.Join("c.img"), image = dir.Join("i.img");
  MakeReiser4(source, uint64_t{1} << 30, "before");
  const std::string before = RunToolOk({"sha256sum", source}).substr(0, 64);
  orvik_test::MakeImage(copy, uint64_t{3} << 29);
  RunToolOk({Orvik(), "copy", source, copy});
  ExpectFsckClean(copy);
  RunToolOk({Orvik(), "image", source, image});
  ExpectFsckClean(image);
  EXPECT_EQ(RunToolOk({"sha256sum", source}).substr(0, 64), before);
  RunToolOk({Orvik(), "label", copy, "after"});
  EXPECT_NE(RunToolOk({"debugfs.reiser4", copy}).find("label:\t\tafter"), std::string::npos);
  ExpectFsckClean(copy);
}

using Bytes = std::vector<uint8_t>;

struct Case {
  const char* name;
  std::function<void(Bytes&)> damage;
  int code;
};

constexpr uint64_t kB = 4096;

const Case kCases[] = {
    {"no master magic", [](Bytes& b) { b[16 * kB] = 'X'; }, resizer::kInvalidFileSystemCode},
    {"8 KiB blocks", [](Bytes& b) { Common::PutLe16(b.data() + 16 * kB + 18, 8192); }, resizer::kInvalidFileSystemCode},
    {"format magic", [](Bytes& b) { b[17 * kB + 52] = 'X'; }, resizer::kUnsupportedFSVersionCode},
    {"status magic", [](Bytes& b) { b[21 * kB] = 'X'; }, resizer::kUnsupportedFSVersionCode},
    {"more blocks than the partition", [](Bytes& b) { Common::PutLe64(b.data() + 17 * kB, 1 << 20); },
     resizer::kInvalidPartitionSizeCode},
    {"root in the master area", [](Bytes& b) { Common::PutLe64(b.data() + 17 * kB + 16, 3); },
     resizer::kInvalidFileSystemCode},
    {"every block free", [](Bytes& b) { Common::PutLe64(b.data() + 17 * kB + 8, 16384); },
     resizer::kInvalidFileSystemCode},
    {"a flipped bitmap bit", [](Bytes& b) { b[18 * kB + 4 + 500] ^= 0x10; }, resizer::kCorruptBlockBitmapCode},
    {"fixed area marked free",
     [](Bytes& b) {
       b[18 * kB + 4] &= 0xFE;
       Common::PutLe32(b.data() + 18 * kB, Common::Adler32(b.data() + 18 * kB + 4, kB - 4));
     },
     resizer::kCorruptBlockBitmapCode},
    {"committed head outside the log", [](Bytes& b) { Common::PutLe64(b.data() + 19 * kB, Common::Le64(b.data() + 20 * kB) + 1); },
     resizer::kInternalError},
};

TEST(Reiser4Damage, EachDamagedBlockGivesItsErrorAndWritesNothing) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeReiser4(image, 64 << 20, "d");
  const Bytes pristine = orvik_test::ReadBytes(image, 0, 64 << 20);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = pristine;
    c.damage(bytes);
    orvik_test::MemoryDisk disk(512, std::move(bytes));
    resizer::Reiser4Processor p;
    p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(CodeOf([&] {
                p.ReadSuperblock();
                p.ReadControlStructures(0, nullptr);
              }),
              c.code);
    EXPECT_EQ(disk.writes(), 0u);
  }
  // A quick read reads nothing; the bitmap is then read on demand, handed
  // over as a copy each time, with the fixed area used.
  orvik_test::MemoryDisk disk(512, pristine);
  resizer::Reiser4Processor p;
  p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  p.ReadSuperblock();
  p.ReadControlStructures(1, nullptr);
  Bitmap first, second;
  p.GetBitmap(first);
  p.GetBitmap(second);
  EXPECT_EQ(first.CountSet(0, first.End()), second.CountSet(0, second.End()));
  EXPECT_EQ(first.CountSet(0, 22), 22u);
}

}  // namespace
