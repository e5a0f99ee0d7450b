// The ext used-block bitmap through a snapshot disk that serves a frozen copy: equal to the on-disk bitmap's result, unasked for a volume that needs recovery, and each refusal with its class.
#include "fs/ext/ext2_processor.h"
#include "tests/fs/ext/ext_test_support.h"

#include "engine/engine_errors.h"
#include "support/frozen_copy_disk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace {

using ext_test::MakeExt;
using orvik_test::CodeOf;
using orvik_test::FrozenCopyDisk;
using orvik_test::RunTool;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

std::unique_ptr<resizer::FSProcessor> OpenOn(Fdisk::SimpleDisk& disk, uint32_t type) {
  std::unique_ptr<resizer::FSProcessor> p = resizer::CreateProcessor(type);
  p->SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  p->ReadSuperblock();
  return p;
}

// GetBitmap of a processor freshly opened on the disk.
std::vector<uint8_t> PlainBitmap(Fdisk::SimpleDisk& disk, uint32_t type) {
  std::unique_ptr<resizer::FSProcessor> p = OpenOn(disk, type);
  Bitmap b;
  p->GetBitmap(b);
  return std::vector<uint8_t>(b.Data(), b.Data() + (b.End() + 7) / 8);
}

std::vector<uint8_t> BackupBitmap(Fdisk::SimpleDisk& disk, uint32_t type) {
  std::unique_ptr<resizer::FSProcessor> p = OpenOn(disk, type);
  Bitmap b;
  p->GetBackupBitmap(b);
  return std::vector<uint8_t>(b.Data(), b.Data() + (b.End() + 7) / 8);
}

// A small tree: files of several sizes, so that data lies in more than one group.
void MakeSource(const std::string& dir) {
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/d").c_str(), 0755);
  const uint32_t sizes[] = {0, 100, 5000, 70000, 900000, 3000000};
  uint32_t seed = 7;
  for (uint32_t s : sizes) orvik_test::WriteFile(dir + "/d/f" + std::to_string(s), orvik_test::RandomBytes(s, seed++));
}

struct Layout {
  const char* name;
  uint32_t type;
  std::vector<std::string> options;
};

class ExtSnapshotBitmap : public ::testing::TestWithParam<Layout> {};
void Frozen(const Layout& l);

// The bitmap through the frozen copy equals GetBitmap of the volume as it was
// frozen, although the live volume changed afterwards; the disk is asked once.
TEST_P(ExtSnapshotBitmap, EqualsGetBitmapOfTheFrozenVolume) {
  EXPECT_EQ(CodeOf([&] { Frozen(GetParam()); }), 0);
}

void Frozen(const Layout& l) {
  ScratchDir dir;
  MakeSource(dir.Join("src"));
  const std::string image = dir.Join("v.img");
  std::vector<std::string> options = l.options;
  options.insert(options.end(), {"-d", dir.Join("src")});
  MakeExt(image, 64u << 20, options);
  ext_test::Opened live = ext_test::Place(image, l.type, true);
  const std::vector<uint8_t> before = PlainBitmap(*live.disk, l.type);
  FrozenCopyDisk frozen(*live.disk);

  // The live volume moves on: a large file is added.
  orvik_test::WriteFile(dir.Join("late"), orvik_test::RandomBytes(4u << 20, 3));
  ext_test::Debugfs(image, "write " + dir.Join("late") + " late\n");
  ASSERT_EQ(RunTool({"e2fsck", "-fn", image}).status, 0);
  ext_test::Opened moved = ext_test::Place(image, l.type);
  EXPECT_NE(PlainBitmap(*moved.disk, l.type), before) << l.name;

  EXPECT_EQ(BackupBitmap(frozen, l.type), before) << l.name;
  EXPECT_EQ(frozen.bitmap_requests(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ExtSnapshotBitmap,
    ::testing::Values(Layout{"ext2_1k", resizer::kFSExt2, {"-t", "ext2", "-b", "1024"}},
                      Layout{"ext3_4k_resize_inode", resizer::kFSExt3, {"-t", "ext3", "-b", "4096", "-g", "4096"}},
                      Layout{"ext4_uninit_groups", resizer::kFSExt4,
                             {"-t", "ext4", "-b", "1024", "-O", std::string(ext_test::kExt4Features) + ",uninit_bg"}},
                      Layout{"ext4_4k_meta_bg", resizer::kFSExt4,
                             {"-t", "ext4", "-b", "4096", "-g", "2048", "-O",
                              std::string(ext_test::kExt4Features) + ",meta_bg,^resize_inode,uninit_bg"}}),
    [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

class ExtSnapshotBitmapCases : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSource(dir.Join("src"));
    image = dir.Join("v.img");
    MakeExt(image, 32u << 20, {"-t", "ext3", "-b", "1024", "-d", dir.Join("src")});
    live = ext_test::Place(image, resizer::kFSExt3);
  }

  ScratchDir dir;
  std::string image;
  ext_test::Opened live;
};

// A disk that cannot report a snapshot bitmap gives GetBitmap's result and is never asked.
TEST_F(ExtSnapshotBitmapCases, DiskWithoutTheServiceGivesGetBitmap) {
  FrozenCopyDisk frozen(*live.disk);
  frozen.SetCanReport(false);
  EXPECT_EQ(BackupBitmap(frozen, resizer::kFSExt3), PlainBitmap(*live.disk, resizer::kFSExt3));
  EXPECT_EQ(frozen.bitmap_requests(), 0u);
}

// A volume that needs recovery never asks the disk: its bitmap is the one of
// the replayed journal, as GetBitmap gives it.
TEST_F(ExtSnapshotBitmapCases, VolumeThatNeedsRecoveryNeverAsksTheDisk) {
  orvik_test::WriteFile(dir.Join("B"), orvik_test::RandomBytes(1024, 5));
  ext_test::Debugfs(image, "jo\njw -b 20000 " + dir.Join("B") + "\njc\n");
  ASSERT_NE(ext_test::DumpHeader(image)["Filesystem features"].find("needs_recovery"), std::string::npos);
  ext_test::Opened replayed = ext_test::Place(image, resizer::kFSExt3);
  FrozenCopyDisk frozen(*replayed.disk);
  EXPECT_EQ(BackupBitmap(frozen, resizer::kFSExt3), PlainBitmap(*replayed.disk, resizer::kFSExt3));
  EXPECT_EQ(frozen.bitmap_requests(), 0u);
}

// Refusals: a failing service (SnapshotError with the disk's error inside), a
// snapshot whose superblock needs recovery, metadata clear in the reported bits.
TEST_F(ExtSnapshotBitmapCases, RefusalsGiveTheirClass) {
  const auto header = ext_test::DumpHeader(image);
  const std::string dump = RunToolOk({"dumpe2fs", image});
  const uint32_t table1 =
      static_cast<uint32_t>(std::stoul(dump.substr(dump.find("Inode table at ", dump.find("Group 1:")) + 15)));
  auto clear = [](uint32_t block) {
    return [block](Fdisk::SnapshotBitmapRequest& r, std::vector<uint8_t>&) {
      r.bitmap[block / 8] = static_cast<uint8_t>(r.bitmap[block / 8] & ~(1u << (block % 8)));
    };
  };
  struct Case {
    const char* name;
    int code;
    std::function<void(FrozenCopyDisk&)> arrange;
  };
  const std::vector<Case> cases = {
      {"service_fails", resizer::kSnapshotErrorCode, [](FrozenCopyDisk& d) { d.FailNextBitmap(); }},
      {"snapshot_needs_recovery", resizer::kUnfinishedTransactionsCode,
       [](FrozenCopyDisk& d) {
         d.SetAfterBitmap([](Fdisk::SnapshotBitmapRequest&, std::vector<uint8_t>& bytes) { bytes[1024 + 0x60] |= 0x4; });
       }},
      {"boot_block_clear", resizer::kCorruptBlockBitmapCode, [&](FrozenCopyDisk& d) { d.SetAfterBitmap(clear(0)); }},
      {"superblock_clear", resizer::kCorruptBlockBitmapCode, [&](FrozenCopyDisk& d) { d.SetAfterBitmap(clear(1)); }},
      {"backup_descriptor_clear", resizer::kCorruptBlockBitmapCode,
       [&](FrozenCopyDisk& d) { d.SetAfterBitmap(clear(8192 + 2)); }},
      {"inode_table_of_group_1_clear", resizer::kCorruptBlockBitmapCode,
       [&](FrozenCopyDisk& d) { d.SetAfterBitmap(clear(table1 + 3)); }},
  };
  ASSERT_EQ(header.at("Blocks per group"), "8192");
  for (const Case& c : cases) {
    FrozenCopyDisk frozen(*live.disk);
    c.arrange(frozen);
    std::unique_ptr<resizer::FSProcessor> p = OpenOn(frozen, resizer::kFSExt3);
    Bitmap b;
    int inner = 0;
    const int code = CodeOf([&] {
      try {
        p->GetBackupBitmap(b);
      } catch (const Common::Error& e) {
        inner = e.Inner().GetCode();
        throw;
      }
    });
    EXPECT_EQ(code, c.code) << c.name;
    if (c.code == resizer::kSnapshotErrorCode) {
      EXPECT_EQ(inner, 0x40001) << c.name;
    }
    EXPECT_EQ(frozen.bitmap_requests(), 1u) << c.name;
  }
}

}  // namespace
