// XFS volumes made by mkfs.xfs: detection, used blocks against xfs_db's free-space figures, image, copy and label checked by xfs_repair and a manifest, refused formats, and damaged free-space structures failing cleanly.
#include "fs/xfs/xfs_processor.h"
#include "tests/fs/xfs/xfs_test_support.h"

#include "engine/engine_errors.h"
#include "engine/file_disk.h"
#include "support/build_paths.h"
#include "support/memory_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using orvik_test::CodeOf;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;
using xfs_test::Db;
using xfs_test::DbField;

std::string Orvik() { return orvik_test::BuildPath("orvik"); }

uint64_t InfoField(const std::string& info, const std::string& name) {
  const size_t at = info.find(name + ": ");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(info.substr(at + name.size() + 2));
}

// The used blocks as xfs_db counts them: data blocks less the free extents
// (freesp counts the free-list blocks with them), and, once more, less each
// group's free blocks and free-list count from its AGF.
struct DbFigures {
  uint64_t used_by_freesp = 0;
  uint64_t used_by_agf = 0;
};

DbFigures UsedByDb(const std::string& image) {
  const std::string sb = Db(image, {"sb 0", "p dblocks agcount"});
  const uint64_t data = DbField(sb, "dblocks"), groups = DbField(sb, "agcount");
  const std::string freesp = Db(image, {"freesp -s"});
  const size_t at = freesp.find("total free blocks ");
  EXPECT_NE(at, std::string::npos) << freesp;
  DbFigures f;
  f.used_by_freesp = data - std::stoull(freesp.substr(at + 18));
  uint64_t free = 0;
  for (uint64_t a = 0; a < groups; ++a) {
    const std::string agf = Db(image, {"agf " + std::to_string(a), "p freeblks flcount"});
    free += DbField(agf, "freeblks") + DbField(agf, "flcount");
  }
  f.used_by_agf = data - free;
  return f;
}

struct Layout {
  const char* name;
  uint64_t bytes;
  std::vector<std::string> options;
};

// One, several and a short last group (a group is 16 MiB at least); block
// sizes 512 to 4096; XFS sectors of 512 and 4096 bytes.
const Layout kLayouts[] = {
    {"one group, 4 KiB blocks", 24 << 20, {"-d", "agcount=1"}},
    {"three groups, short last, 1 KiB blocks", 50 << 20, {"-b", "size=1024", "-d", "size=50m,agcount=3"}},
    {"three groups, 512-byte blocks", 50 << 20, {"-b", "size=512", "-d", "size=50m,agcount=3"}},
    {"four groups, 4 KiB XFS sectors", 80 << 20, {"-s", "size=4096", "-d", "agcount=4"}},
};

TEST(XfsDetection, UsedBlocksEqualTheFreeSpaceFigures) {
  ScratchDir dir;
  const xfs_test::Tree tree = xfs_test::MakeTree(dir.Join("tree"), 60, 40000, 47);
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const std::string image = dir.Join("v.img");
    xfs_test::MakeXfs(image, l.bytes, l.options, tree.prototype);
    EXPECT_EQ(RunToolOk({Orvik(), "detect", image}).rfind("9 xfs\n", 0), 0u);
    const std::string info = RunToolOk({Orvik(), "info", image});
    const DbFigures db = UsedByDb(image);
    EXPECT_EQ(InfoField(info, "used blocks"), db.used_by_freesp) << info;
    EXPECT_EQ(db.used_by_freesp, db.used_by_agf);
    EXPECT_EQ(InfoField(info, "blocks"), DbField(Db(image, {"sb 0", "p dblocks"}), "dblocks"));
    // The inodes are not walked: the check says what it read, never "sound".
    EXPECT_EQ(RunTool({Orvik(), "check", image}).status, 8);
  }
}

TEST(XfsCopy, ImageCopyAndLabelKeepEveryFileAndPassXfsRepair) {
  ScratchDir dir;
  const xfs_test::Tree tree = xfs_test::MakeTree(dir.Join("tree"), 400, 60000, 9136);
  const std::string source = dir.Join("s.img"), copy = dir.Join("c.img"), image = dir.Join("i.img");
  xfs_test::MakeXfs(source, 50 << 20, {"-b", "size=1024", "-d", "size=50m,agcount=3", "-L", "before"},
                    tree.prototype);
  xfs_test::ExpectManifest(source, tree);
  const std::vector<uint8_t> before = orvik_test::ReadBytes(source, 0, 50 << 20);

  orvik_test::MakeImage(copy, 64 << 20);
  RunToolOk({Orvik(), "copy", source, copy});
  xfs_test::ExpectRepairClean(copy);
  xfs_test::ExpectManifest(copy, tree);

  RunToolOk({Orvik(), "image", source, image});
  xfs_test::ExpectRepairClean(image);
  xfs_test::ExpectManifest(image, tree);
  EXPECT_TRUE(orvik_test::ReadBytes(source, 0, 50 << 20) == before) << "the source changed";

  RunToolOk({Orvik(), "label", copy, "after"});
  EXPECT_NE(RunToolOk({"xfs_admin", "-l", copy}).find("\"after\""), std::string::npos);
  EXPECT_NE(RunToolOk({Orvik(), "info", copy}).find("label: after"), std::string::npos);
  xfs_test::ExpectRepairClean(copy);
  xfs_test::ExpectManifest(copy, tree);
}

// F2: the bitmap handed out is a copy, so a copy run after it (which asks
// for the bitmap again) still moves every used block.
TEST(XfsCopy, ACopyAfterGetBitmapIsComplete) {
  ScratchDir dir;
  const xfs_test::Tree tree = xfs_test::MakeTree(dir.Join("tree"), 80, 30000, 2);
  const std::string source = dir.Join("s.img"), copy = dir.Join("c.img");
  xfs_test::MakeXfs(source, 40 << 20, {"-d", "agcount=2"}, tree.prototype);
  orvik_test::MemoryDisk from(512, orvik_test::ReadBytes(source, 0, 40 << 20));
  orvik_test::MemoryDisk to(512, 48 << 11);
  resizer::XFSProcessor s, d;
  s.SetPlacement(&from, 0, 0, from.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  s.ReadSuperblock();
  s.ReadControlStructures(0, nullptr);
  Bitmap first, second;
  s.GetBitmap(first);
  s.GetBitmap(second);
  const uint32_t used = first.CountSet(0, first.End());
  EXPECT_GT(used, 0u);
  EXPECT_EQ(second.CountSet(0, second.End()), used);
  d.SetPlacement(&to, 0, 0, to.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  d.CalculateParameters(nullptr, &s);
  d.Resize(s);
  EXPECT_EQ(to.sectors_written(), uint64_t{used} * 8);
  orvik_test::WriteFile(copy, to.bytes());
  xfs_test::ExpectRepairClean(copy);
  xfs_test::ExpectManifest(copy, tree);
}

TEST(XfsDetection, UnsupportedVolumesAreRefusedWithTheirCodes) {
  ScratchDir dir;
  const std::string image = dir.Join("v.img"), log = dir.Join("log.img");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool version5;
    int code;
  };
  orvik_test::MakeImage(log, 16 << 20);
  const Case cases[] = {
      {"version 5 (the formatter's default)", {}, true, resizer::kUnsupportedFSVersionCode},
      {"external log", {"-l", "logdev=" + log + ",size=8m"}, false, resizer::kUnsupportedFSVersionCode},
      {"64 KiB blocks", {"-b", "size=65536"}, false, resizer::kInvalidFileSystemCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xfs_test::MakeXfs(image, 400 << 20, c.options, "", c.version5);
    orvik_test::MemoryDisk disk(512, orvik_test::ReadBytes(image, 0, 1 << 20));
    resizer::XFSProcessor p;
    p.SetPlacement(&disk, 0, 0, uint64_t{400} << 11, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(CodeOf([&] { p.ReadSuperblock(); }), c.code);
    EXPECT_NE(RunTool({Orvik(), "detect", image}).out.rfind("9 xfs", 0), 0u);
  }
  // A device of 4096-byte sectors.
  xfs_test::MakeXfs(image, 24 << 20, {});
  Common::Error error;
  std::unique_ptr<resizer::FileDisk> disk(resizer::FileDisk::Open(image, false, 4096, error));
  ASSERT_NE(disk, nullptr);
  resizer::XFSProcessor p;
  p.SetPlacement(disk.get(), 0, 0, disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(CodeOf([&] { p.ReadSuperblock(); }), resizer::kInvalidFileSystemCode);
  EXPECT_EQ(CodeOf([&] { p.CalculateParameters(nullptr, nullptr); }), resizer::kFormatImpossibleCode);
}

}  // namespace
