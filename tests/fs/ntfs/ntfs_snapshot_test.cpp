// NTFS incremental hashes and the snapshot-order check on volumes filled through ntfs-3g.
#include "ntfs_fragment_support.h"
#include "ntfs_listing_support.h"

#include <gtest/gtest.h>

namespace {

using namespace resizer;
using namespace resizer::ntfs;
using namespace ntfs_listing;
using ntfs_test::CodeOf;
using ntfs_test::Place;

struct HashRun {
  Bitmap records, changed;
  AlignedBuffer digests;
};

void Hash(const std::string& image, HashRun& run) {
  ntfs_test::Opened o = Place(image);
  ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0);
  ASSERT_EQ(CodeOf([&] { o.processor->CalculateIncrementalHashes(run.records, run.digests, run.changed); }), 0);
  Bitmap incremental;
  o.processor->GetIncrementalBitmap(incremental);
  EXPECT_TRUE(incremental.Test(0)) << "the boot sector's cluster is always carried";
}

TEST(NtfsHashes, AccessTimeKeepsDigestsAndAnOverwriteChangesThem) {
  SKIP_WITHOUT_NTFS_TOOLS();
  if (!orvik_test::HaveTool("ntfscp")) GTEST_SKIP() << "ntfscp is not installed";
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  HashRun run;
  Hash(fx.image, run);
  if (HasFatalFailure()) return;
  const uint32_t hashed = run.records.CountSet(0, run.records.End());
  EXPECT_GE(hashed, 8u) << "the files with non-resident data (small ones live in their records)";
  EXPECT_EQ(run.digests.Size(), size_t{hashed} * 16);
  EXPECT_EQ(run.records.CountSet(0, 16), 0u) << "system records are never hashed";
  const uint32_t first_changed = run.changed.CountSet(0, run.changed.End());
  EXPECT_GT(first_changed, 0u) << "everything is new the first time";

  // Only access times change (reads under strict access times): every
  // digest stays, nothing is changed.
  struct stat before_read {};
  {
    orvik_test::Mount m(fx.image, fx.mnt, "ntfs-3g", "atime");
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(stat((fx.mnt + "/sub/keep").c_str(), &before_read), 0);
    sleep(1);
    for (const char* f : {"/sub/keep", "/Dir/Inner/deep"}) {
      std::ifstream in(fx.mnt + f, std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_FALSE(all.empty());
    }
  }
  {
    orvik_test::Mount m(fx.image, fx.mnt, "ntfs-3g", "ro");
    ASSERT_TRUE(m.ok());
    struct stat after {};
    ASSERT_EQ(stat((fx.mnt + "/sub/keep").c_str(), &after), 0);
    EXPECT_GT(after.st_atime, before_read.st_atime) << "the read changed the access time";
    EXPECT_EQ(after.st_mtime, before_read.st_mtime);
  }
  const std::vector<uint8_t> before(run.digests.Get(), run.digests.Get() + run.digests.Size());
  Hash(fx.image, run);
  if (HasFatalFailure()) return;
  EXPECT_EQ(std::vector<uint8_t>(run.digests.Get(), run.digests.Get() + run.digests.Size()), before);
  EXPECT_EQ(run.changed.CountSet(0, run.changed.End()), 0u);

  // An ntfscp overwrite changes that file's digest and only its clusters.
  const std::string src = fx.dir.Join("new");
  orvik_test::WriteSeededFile(src, 12000, 99);
  orvik_test::RunToolOk({"ntfscp", "-f", fx.image, src, "/sub/keep"});
  Hash(fx.image, run);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.records.CountSet(0, run.records.End()), hashed);
  EXPECT_EQ(run.changed.CountSet(0, run.changed.End()), 3u) << "12000 bytes in 4 KiB clusters";
}



// The image in memory; reads without a buffer (the snapshot copy) do
// nothing; GetSnapshotPosition hands out the queued positions, then none.
class SnapshotDisk final : public Fdisk::SimpleDisk {
 public:
  SnapshotDisk(const std::string& image, std::vector<uint64_t> positions) : positions_(std::move(positions)) {
    std::ifstream in(image, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    SetSectorSize(512);
    SetSectorCount(bytes_.size() / 512);
  }
  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override {
    if (count > GetSectorCount() || sector > GetSectorCount() - count)
      return Common::Error(1, 0x6010FF03, 0x70001, "Internal error: refused");
    if (buffer == nullptr) return Common::Error();
    if (op == Fdisk::DiskOp::Read) std::memcpy(buffer, bytes_.data() + sector * 512, count * 512);
    return Common::Error();
  }
  Common::Error PrepareSnapshot(uint32_t) override { return Common::Error(); }
  Common::Error DeclareSnapshotLayout(uint32_t, uint32_t, uint64_t, const uint8_t* used) override {
    declared = used != nullptr;
    return Common::Error();
  }
  bool declared = false;
  Common::Error GetSnapshotPosition(SimpleDisk*& owner, uint64_t& position) override {
    owner = this;
    position = next_ < positions_.size() ? positions_[next_++] : UINT64_MAX;
    return Common::Error();
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<uint64_t> positions_;
  size_t next_ = 0;
};

std::string TextOf(const Common::Error& e) {
  Common::Utf16String text;
  e.GetText(text);
  return Utf8(text.c_str());
}

// The reference of a snapshot-order check: the full check of `image`, its
// counters and the bitmap it hands out.
void CheckFully(const std::string& image, ntfs_test::Opened& o, PartitionInformation& want, Bitmap& want_used) {
  o = Place(image);
  ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); o.processor->ReadControlStructures(0, nullptr); }), 0);
  o.processor->GetPartitionInformation(want);
  o.processor->GetBitmap(want_used);
}

// A fresh fixture volume and the reference of its full check (CheckFully).
struct CheckedVolume {
  Fixture fx;
  ntfs_test::Opened o;
  PartitionInformation want;
  Bitmap want_used;
};

void MakeAndCheckFully(CheckedVolume& v) {
  v.fx.Make();
  if (::testing::Test::HasFatalFailure()) return;
  CheckFully(v.fx.image, v.o, v.want, v.want_used);
}

TEST(NtfsSnapshot, CheckInSnapshotOrderAgreesWithTheFullCheckAndRefusesRepeatedBlocks) {
  SKIP_WITHOUT_NTFS_TOOLS();
  // The reference: the full check.
  CheckedVolume v;
  MakeAndCheckFully(v);
  if (HasFatalFailure()) return;
  const Fixture& fx = v.fx;
  ntfs_test::Opened& o = v.o;
  const PartitionInformation& want = v.want;
  const Bitmap& want_used = v.want_used;
  const uint32_t spc = o.processor->sectors_per_block();
  const uint64_t mft_sector = uint64_t{o.processor->geometry().mft_cluster} * spc;
  // The $Bitmap data's first sector.
  uint64_t bitmap_sector = 0;
  {
    FileRecord r(o.processor->records(), false);
    r.Load(kRecordBitmap, nullptr);
    const uint8_t* data = ntfs_test::AttrBytes(r.FindAttr(kAttrData, 0, nullptr, 0));
    ASSERT_NE(data, nullptr);
    Runlist runs(o.processor->block_count(), AttributeView(data));
    uint32_t lcn = 0, length = 0;
    ASSERT_TRUE(runs.Next(lcn, length));
    bitmap_sector = uint64_t{lcn} * spc;
  }
  struct Case {
    const char* what;
    std::vector<uint64_t> positions;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"no positions", {}, nullptr},
      {"MFT, bitmap and a position outside every area",
       {mft_sector + 40 * 2, bitmap_sector, 0, mft_sector}, nullptr},
      {"one record twice", {mft_sector + 16 * 2, mft_sector + 16 * 2 + 1}, "Internal error: file record already processed"},
      {"one $Bitmap cluster twice", {bitmap_sector, bitmap_sector + 1}, "Internal error: block bitmap block already processed"},
  };
  for (const Case& c : cases) {
    SnapshotDisk disk(fx.image, c.positions);
    NTFSProcessor p;
    p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(CodeOf([&] { p.ReadSuperblock(); }), 0) << c.what;
    std::string text;
    try {
      p.Copy();
    } catch (const Common::Error& e) {
      text = TextOf(e);
    }
    if (c.error != nullptr) {
      EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
      continue;
    }
    EXPECT_EQ(text, "") << c.what;
    EXPECT_TRUE(disk.declared) << "the metadata areas go into the snapshot";
    PartitionInformation got;
    p.GetPartitionInformation(got);
    EXPECT_EQ(got.file_count, want.file_count) << c.what;
    EXPECT_EQ(got.directory_count, want.directory_count) << c.what;
    EXPECT_EQ(got.free_blocks, want.free_blocks) << c.what;
    EXPECT_EQ(p.volume_flags() & 0x8, 0u) << c.what;
    // The bitmap handed out afterwards holds the owned clusters only, as the full check's does.
    Bitmap used;
    p.GetBitmap(used);
    ASSERT_EQ(used.End(), want_used.End()) << c.what;
    EXPECT_EQ(std::memcmp(used.Data(), want_used.Data(), (used.End() + 7) / 8), 0) << c.what;
  }
}

// An extension record the snapshot reports before its base record brings
// the base record in first, and the walk that follows checks that base record
// no second time: counts, free clusters and the bitmap handed out are the
// full check's.
TEST(NtfsSnapshot, AnExtensionRecordReportedFirstChecksItsBaseRecordOnce) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ntfs_fragment_test::SplitLogFileData(fx.image));
  ntfs_test::Opened o;
  PartitionInformation want;
  Bitmap want_used;
  CheckFully(fx.image, o, want, want_used);
  if (HasFatalFailure()) return;
  // The extension record of $LogFile, and the sector the snapshot reports for it.
  uint32_t extension = 0;
  for (uint32_t n = kSystemRecords; n < o.processor->records().record_count() && extension == 0; ++n) {
    FileRecord r(o.processor->records(), false);
    if (CodeOf([&] { r.Load(n, nullptr); }) == 0 && r.InUse() && r.BaseRecord() == kRecordLogFile) extension = n;
  }
  ASSERT_NE(extension, 0u);
  const uint32_t spc = o.processor->sectors_per_block(), spr = o.processor->geometry().sectors_per_record;
  ASSERT_GE(spc, spr);
  const uint32_t per_cluster = spc / spr;
  const uint32_t lcn = o.processor->records().runlist().VcnToLcn(extension / per_cluster);
  ASSERT_LT(lcn, o.processor->block_count());
  SnapshotDisk disk(fx.image, {uint64_t{lcn} * spc + uint64_t{extension % per_cluster} * spr});
  NTFSProcessor p;
  p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(CodeOf([&] { p.ReadSuperblock(); }), 0);
  ASSERT_EQ(CodeOf([&] { p.Copy(); }), 0);
  PartitionInformation got;
  p.GetPartitionInformation(got);
  EXPECT_EQ(got.file_count, want.file_count);
  EXPECT_EQ(got.directory_count, want.directory_count);
  EXPECT_EQ(got.free_blocks, want.free_blocks);
  EXPECT_EQ(p.volume_flags() & 0x8, 0u);
  Bitmap used;
  p.GetBitmap(used);
  ASSERT_EQ(used.End(), want_used.End());
  EXPECT_EQ(std::memcmp(used.Data(), want_used.Data(), (used.End() + 7) / 8), 0);
}

// A record fault is refused with one code whichever reader meets it: the full
// check in record order, the snapshot-order check and (for a record's base
// reference, which it reads) the incremental hashes.
// The snapshot-order check counts $LogFile's and $Bad's clusters and the
// owned clusters into its own state: a check that passes gives the full
// check's figures, and one that fails leaves the volume's figures as they
// were.
TEST(NtfsSnapshot, TheCheckTakesItsFiguresOnlyWhenItPasses) {
  SKIP_WITHOUT_NTFS_TOOLS();
  CheckedVolume v;
  MakeAndCheckFully(v);
  if (HasFatalFailure()) return;
  const Fixture& fx = v.fx;
  ntfs_test::Opened& o = v.o;
  const PartitionInformation& want = v.want;
  const uint32_t logfile = o.processor->geometry().logfile_clusters, bad = o.processor->bad_clusters();
  ASSERT_NE(logfile, 0u);
  const uint64_t mft_sector = uint64_t{o.processor->geometry().mft_cluster} * o.processor->sectors_per_block();
  {  // Passes.
    SnapshotDisk disk(fx.image, {});
    NTFSProcessor p;
    p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(CodeOf([&] {
                p.ReadSuperblock();
                p.Copy();
              }),
              0);
    EXPECT_EQ(p.geometry().logfile_clusters, logfile);
    EXPECT_EQ(p.bad_clusters(), bad);
    PartitionInformation got;
    p.GetPartitionInformation(got);
    EXPECT_EQ(got.ntfs.logfile_clusters, want.ntfs.logfile_clusters);
    EXPECT_EQ(got.bad_blocks, want.bad_blocks);
  }
  {  // Fails after its first record, on a volume the full check read.
    SnapshotDisk disk(fx.image, {mft_sector + 16 * 2, mft_sector + 16 * 2 + 1});
    NTFSProcessor p;
    p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(CodeOf([&] {
                p.ReadSuperblock();
                p.ReadControlStructures(0, nullptr);
              }),
              0);
    Bitmap used_before;
    used_before.Assign(p.used_clusters());
    const uint32_t files = p.file_count();
    EXPECT_NE(CodeOf([&] { p.Copy(); }), 0);
    EXPECT_EQ(p.geometry().logfile_clusters, logfile);
    EXPECT_EQ(p.bad_clusters(), bad);
    EXPECT_EQ(p.file_count(), files);
    ASSERT_EQ(p.used_clusters().End(), used_before.End());
    EXPECT_EQ(std::memcmp(p.used_clusters().Data(), used_before.Data(), (used_before.End() + 7) / 8), 0);
  }
}

TEST(NtfsSnapshot, BothChecksRefuseARecordFaultWithOneCode) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Fixture fx;
  fx.Make();
  if (HasFatalFailure()) return;
  struct Case {
    const char* what;
    void (*change)(FileRecord& record);
    int code;
    bool hashes_read_it;
  };
  const Case cases[] = {
      {"an extension record that names itself as its base",
       [](FileRecord& r) { MutableFileRecordHeaderView(r.Header()).set_base_reference(r.Reference().value); },
       kInvalidFileReferenceCode, true},
      {"runs that do not add up to the extent's VCN range",
       [](FileRecord& r) {
         MutableAttributeView data = *r.FindAttr(kAttrData, 0, nullptr, 0);
         data.set_highest_vcn(data.highest_vcn() + 1);
       },
       kCorruptRunListCode, false},
  };
  for (const Case& c : cases) {
    const std::string image = fx.dir.Join("fault.img");
    std::filesystem::copy_file(fx.image, image, std::filesystem::copy_options::overwrite_existing);
    {  // The first user file with non-resident data, changed and written back.
      ntfs_test::Opened o = Place(image, 512, true);
      ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); o.processor->LoadMFT(); }), 0);
      bool changed = false;
      for (uint32_t n = kSystemRecords; n < o.processor->records().record_count() && !changed; ++n) {
        FileRecord r(o.processor->records(), false);
        if (CodeOf([&] { r.Load(n, nullptr); }) != 0 || !r.InUse() || r.BaseRecord() != n) continue;
        const std::optional<MutableAttributeView> data = r.FindAttr(kAttrData, 0, nullptr, 0);
        if (!data || !data->non_resident() || FileRecordHeaderView(r.Header()).is_directory()) continue;
        c.change(r);
        r.Save(nullptr);
        changed = true;
      }
      ASSERT_TRUE(changed) << c.what;
    }
    ntfs_test::Opened o = Place(image);
    EXPECT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); o.processor->ReadControlStructures(0, nullptr); }), c.code)
        << "full check: " << c.what;
    SnapshotDisk disk(image, {});
    NTFSProcessor p;
    p.SetPlacement(&disk, 0, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(CodeOf([&] { p.ReadSuperblock(); }), 0) << c.what;
    EXPECT_EQ(CodeOf([&] { p.Copy(); }), c.code) << "snapshot-order check: " << c.what;
    if (!c.hashes_read_it) continue;
    HashRun run;
    ntfs_test::Opened h = Place(image);
    ASSERT_EQ(CodeOf([&] { h.processor->ReadSuperblock(); }), 0) << c.what;
    EXPECT_EQ(CodeOf([&] { h.processor->CalculateIncrementalHashes(run.records, run.digests, run.changed); }), c.code)
        << "hashes: " << c.what;
  }
}

}  // namespace
