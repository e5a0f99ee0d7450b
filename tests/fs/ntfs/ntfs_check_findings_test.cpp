// The NTFS check against ntfsfix: a table of byte-patched damage on volumes made by mkntfs, each with the error class or finding the check gives; and random damage held against ntfsfix -n.
#include "engine/engine_errors.h"
#include "engine/fs_registry.h"
#include "support/damage_runs.h"
#include "support/image_files.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace {

using orvik_test::RunTool;
using orvik_test::RunToolOk;

constexpr uint64_t kBytes = 16u << 20;

uint64_t Le(const std::vector<uint8_t>& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

struct Layout {
  uint64_t cluster_bytes, mft, mirror;
  uint32_t record_bytes;
};

Layout Read(const std::string& image) {
  const std::vector<uint8_t> b = orvik_test::ReadBytes(image, 0, 512);
  Layout l{};
  l.cluster_bytes = Le(b, 11, 2) * b[13];
  l.mft = Le(b, 0x30, 8) * l.cluster_bytes;
  l.mirror = Le(b, 0x38, 8) * l.cluster_bytes;
  const int8_t r = static_cast<int8_t>(b[0x40]);
  l.record_bytes = r < 0 ? 1u << -r : static_cast<uint32_t>(r * l.cluster_bytes);
  return l;
}

// Writes `bytes` at `offset` of FILE record `n` in $MFT and, with `both`, in $MFTMirr.
void PatchRecord(const std::string& image, uint32_t n, uint32_t offset, std::vector<uint8_t> bytes, bool both) {
  const Layout l = Read(image);
  orvik_test::WriteBytes(image, l.mft + uint64_t{n} * l.record_bytes + offset, bytes);
  if (both) orvik_test::WriteBytes(image, l.mirror + uint64_t{n} * l.record_bytes + offset, bytes);
}

// The offset of the end marker of FILE record n.
uint32_t EndMarker(const std::string& image, uint32_t n) {
  const Layout l = Read(image);
  const std::vector<uint8_t> r = orvik_test::ReadBytes(image, l.mft + uint64_t{n} * l.record_bytes, l.record_bytes);
  uint32_t at = static_cast<uint32_t>(Le(r, 0x14, 2));
  while (Le(r, at, 4) != 0xFFFFFFFFu) at += static_cast<uint32_t>(Le(r, at + 4, 4));
  return at;
}

// Frees FILE record `n` as a deletion that forgot its directory entry would:
// its in-use flag and its bit in the $MFT bitmap cleared, the index entry kept.
void FreeRecord(const std::string& image, uint32_t n) {
  const Layout l = Read(image);
  const std::vector<uint8_t> mft = orvik_test::ReadBytes(image, l.mft, l.record_bytes);
  uint32_t at = static_cast<uint32_t>(Le(mft, 0x14, 2));
  while (Le(mft, at, 4) != 0xB0 && Le(mft, at, 4) != 0xFFFFFFFFu) at += static_cast<uint32_t>(Le(mft, at + 4, 4));
  ASSERT_EQ(Le(mft, at, 4), 0xB0u);
  uint64_t bitmap = 0;
  if (mft[at + 8] != 0) {
    const uint32_t runs = at + static_cast<uint32_t>(Le(mft, at + 0x20, 2));
    const int length_bytes = mft[runs] & 15, offset_bytes = mft[runs] >> 4;
    bitmap = Le(mft, runs + 1 + length_bytes, offset_bytes) * l.cluster_bytes;
  } else {
    bitmap = l.mft + at + Le(mft, at + 0x14, 2);
  }
  std::vector<uint8_t> byte = orvik_test::ReadBytes(image, bitmap + n / 8, 1);
  byte[0] &= static_cast<uint8_t>(~(1u << (n % 8)));
  orvik_test::WriteBytes(image, bitmap + n / 8, byte);
  std::vector<uint8_t> flags = orvik_test::ReadBytes(image, l.mft + uint64_t{n} * l.record_bytes + 0x16, 1);
  flags[0] &= 0xFE;
  PatchRecord(image, n, 0x16, flags, false);
}

constexpr uint32_t kNone = ~0u;

struct Row {
  const char* name;
  std::function<void(const std::string&)> damage;
  int error;         // the error class expected (0: none is required)
  uint32_t finding;  // the finding's code expected (kNone: none is required)
  const char* mention;
  bool peer_rejects = true;
};

// The peer's verdict on each row's image is in its comment (ntfsfix -n, ntfs-3g 2022).
const Row kRows[] = {
    // "Comparing $MFTMirr to $MFT... FAILED"
    {"mirror_differs", [](const std::string& i) { PatchRecord(i, 1, 0x100, {0x55, 0x55, 0x55, 0x55}, false); }, 0,
     resizer::kCorruptFileRecordCode, "$MFTMirr"},
    // "$MFTMirr does not match $MFT (record 2)." (a saved sector tail of
    // the update sequence array differs, the sequence number does not)
    {"mirror_sequence_entry_differs",
     [](const std::string& i) {
       const std::vector<uint8_t> r = orvik_test::ReadBytes(i, Read(i).mft + 2 * Read(i).record_bytes, 8);
       PatchRecord(i, 2, (r[4] | (r[5] << 8)) + 4, {0x5A, 0x5A}, false);
     },
     0, resizer::kCorruptFileRecordCode, "$MFTMirr"},
    // "Checking the alternate boot sector... BAD"
    {"backup_boot_zeroed", [](const std::string& i) { orvik_test::WriteBytes(i, kBytes - 512, std::vector<uint8_t>(512, 0)); },
     0, 0, "backup boot sector"},
    // "Checking file system overflow... FAILED"
    {"one_sector_short", [](const std::string& i) { RunToolOk({"truncate", "-s", std::to_string(kBytes - 512), i}); }, 0, 0,
     "backup boot sector"},
    // "Mounting volume... FAILED", then the $MFT repair is refused.
    {"record_3_allocated_size", [](const std::string& i) { PatchRecord(i, 3, 0x1C, {0x00, 0x08, 0, 0}, true); }, 0, kNone, ""},
    // "Mounting volume... FAILED", then the $MFT repair is refused.
    {"record_2_bad_end", [](const std::string& i) { PatchRecord(i, 2, EndMarker(i, 2), {0x10, 0, 0, 0}, true); }, 0, kNone, ""},
    // ntfsfix -n and ntfsls both accept it (neither follows the directory
    // entries to their records); the listing of this library refuses it, so
    // the check must say so: "directory entry names a FILE record not in use".
    {"index_entry_names_free_record", [](const std::string& i) { FreeRecord(i, 64); }, 0,
     resizer::kInvalidFileReferenceCode, "FILE record 64", false},
};

class NtfsCheckFindings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new orvik_test::ScratchDir;
    const std::string image = dir_->Join("base.img");
    orvik_test::MakeImage(image, kBytes);
    RunToolOk({"mkntfs", "-q", "-F", "-Q", "-L", "t", image});
    // One file of the root (FILE record 64).
    orvik_test::WriteFile(dir_->Join("a.txt"), orvik_test::RandomBytes(3000, 5));
    RunToolOk({"ntfscp", "-q", image, dir_->Join("a.txt"), "a.txt"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static orvik_test::ScratchDir* dir_;
};

orvik_test::ScratchDir* NtfsCheckFindings::dir_ = nullptr;

TEST_F(NtfsCheckFindings, CleanBaseIsSound) {
  EXPECT_EQ(RunTool({"ntfsfix", "-n", dir_->Join("base.img")}).status, 0);
  const orvik_test::CheckVerdict v = orvik_test::CheckImage(dir_->Join("base.img"), resizer::kFSNTFS);
  EXPECT_TRUE(v.sound()) << v.Describe();
}

TEST_F(NtfsCheckFindings, EachDamageIsFoundWhereNtfsfixFindsIt) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string image = dir_->Join(std::string(row.name) + ".img");
    RunToolOk({"cp", "--sparse=always", dir_->Join("base.img"), image});
    row.damage(image);
    const orvik_test::ToolResult peer = RunTool({"ntfsfix", "-n", image});
    if (row.peer_rejects) {
      EXPECT_NE(peer.status, 0) << "ntfsfix accepts the damage: " << peer.out;
    }
    const orvik_test::CheckVerdict v = orvik_test::CheckImage(image, resizer::kFSNTFS);
    orvik_test::ExpectFound(v, row.error, row.finding, false, row.mention);
  }
}

// No randomly damaged image that ntfsfix -n rejects is called sound.
// ORVIK_DAMAGE_IMAGES=300 runs more by hand.
TEST_F(NtfsCheckFindings, RandomDamageThatNtfsfixRejectsIsNeverSound) {
  const std::string image = dir_->Join("base.img");
  const Layout l = Read(image);
  const std::vector<orvik_test::DamageRegion> regions = {{"boot sector", 0, 512},
                                                         {"$MFT head", l.mft, 16 * l.record_bytes},
                                                         {"$MFTMirr", l.mirror, 4 * l.record_bytes},
                                                         {"backup boot sector", kBytes - 512, 512}};
  const std::vector<uint8_t> clean = orvik_test::ReadBytes(image, 0, kBytes);
  const orvik_test::DamageCounts counts = orvik_test::RunRandomDamage(
      clean, regions, resizer::kFSNTFS, 37, 80, 25.0,
      [](const std::string& damaged) { return RunTool({"ntfsfix", "-n", damaged}).status != 0; }, dir_->Join("damaged.img"));
  RecordProperty("ntfs", counts.Summary());
  std::printf("ntfs: %s\n", counts.Summary().c_str());
  EXPECT_GT(counts.peer_rejects, 0u);
  EXPECT_EQ(counts.sound_of_rejected, 0u) << counts.Summary();
}

}  // namespace
