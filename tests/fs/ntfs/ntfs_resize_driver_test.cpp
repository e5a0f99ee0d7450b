// The NTFS resize driver's own steps on populated mkntfs volumes: special sectors that follow moved data, the file filter of a copy, and the in-place zone with its retry and its undo; every result checked by ntfsfix, ntfsresize, ntfsls and a manifest through the ntfs-3g mount.
#include "foundation/common/utf8.h"
#include "foundation/files/entry_info.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_index_traversal.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_resize.h"
#include "ntfs_resize_support.h"
#include "ntfs_test_support.h"

#include <orvik/file_listing.h>

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using ntfs_resize_test::CheckVolume;
using ntfs_resize_test::Volume;
using ntfs_test::CodeOf;
using ntfs_test::Place;

constexpr uint64_t kBytes = ntfs_resize_test::kSharedVolumeBytes;

class NtfsResizeDriver : public ntfs_resize_test::SharedVolumeTest<NtfsResizeDriver> {};

// Entries 1 to 3 of the placement's extra record that name a sector of a
// used cluster follow its data; entry 0, free clusters and sectors outside
// the volume are left alone. Checked by the sector's contents.
TEST_F(NtfsResizeDriver, SpecialSectorsFollowTheirData) {
  const Volume& v = *volume_;
  // The source's used clusters, for choosing the entries.
  ntfs_test::Opened probe = Place(v.image);
  ASSERT_EQ(CodeOf([&] {
              probe.processor->ReadSuperblock();
              probe.processor->ReadControlStructures(0, nullptr);
            }),
            0);
  const NTFSProcessor& q = *probe.processor;
  const uint32_t spc = q.sectors_per_block();
  // File data that no step rewrites: the clusters of the fragmented files ("x" bytes).
  auto file_data = [&](uint32_t c) {
    return q.used_clusters().Test(c) && orvik_test::ReadBytes(v.image, uint64_t{c} * spc * 512, 4) ==
                                            std::vector<uint8_t>{'x', 'x', 'x', 'x'};
  };
  uint32_t last_used = 0, free_cluster = 0, mid_used = 0;
  for (uint32_t c = 0; c < q.block_count(); ++c) {
    if (file_data(c)) last_used = c;
    if (!q.used_clusters().Test(c) && free_cluster == 0 && c > q.geometry().boot_clusters) free_cluster = c;
  }
  for (uint32_t c = last_used / 2; c < last_used; ++c)
    if (file_data(c)) {
      mid_used = c;
      break;
    }
  ASSERT_GT(free_cluster, 0u);
  ASSERT_GT(mid_used, 0u);
  ASSERT_LT(free_cluster, last_used);  // the last used cluster moves down in the packed copy
  struct Entry {
    const char* what;
    uint64_t sector;
    bool follows;
  };
  const std::vector<std::vector<Entry>> runs = {
      {{"entry 0 is never translated", uint64_t{last_used} * spc, false},
       {"a used cluster", uint64_t{last_used} * spc, true},
       {"a sector inside a used cluster", uint64_t{mid_used} * spc + spc - 3, true},
       {"a free cluster", uint64_t{free_cluster} * spc, false}},
      {{"none", 0, false},
       {"past the volume", uint64_t{q.block_count()} * spc + 7, false},
       {"none: the boot sector's number", 0, false},
       {"a used cluster", uint64_t{mid_used} * spc, true}},
  };
  for (uint32_t dspc : {spc, spc / 4}) {
    for (const auto& entries : runs) {
      SCOPED_TRACE(testing::Message() << "destination sectors per cluster " << dspc);
      const std::string out = v.dir.Join("special.img");
      std::filesystem::remove(out);
      orvik_test::MakeImage(out, kBytes * 2 / 3);
      uint64_t source_entries[4], initial[4];
      for (int i = 0; i < 4; ++i) {
        source_entries[i] = entries[i].sector;
        initial[i] = 9000 + i;
      }
      uint64_t result[4] = {};
      {
        ntfs_test::Opened src = Place(v.image);
        ntfs_test::Opened dst = Place(out, 512, true);
        src.processor->SetPlacement(src.disk.get(), 0, 0, src.disk->GetSectorCount(), nullptr, nullptr, nullptr,
                                    source_entries);
        dst.processor->SetPlacement(dst.disk.get(), 0, 0, dst.disk->GetSectorCount(), nullptr, nullptr, nullptr,
                                    initial);
        ASSERT_EQ(CodeOf([&] { src.processor->ReadSuperblock(); }), 0);
        VolumeParameters p;
        p.sectors_per_block = dspc;
        ASSERT_EQ(CodeOf([&] { dst.processor->CalculateParameters(&p, src.processor.get()); }), 0);
        ASSERT_EQ(CodeOf([&] { dst.processor->Resize(*src.processor); }), 0);
        std::copy(dst.processor->special_sectors(), dst.processor->special_sectors() + 4, result);
      }
      for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(entries[i].what);
        if (!entries[i].follows) {
          EXPECT_EQ(result[i], initial[i]);
          continue;
        }
        ASSERT_NE(result[i], initial[i]);
        EXPECT_EQ(orvik_test::ReadBytes(out, result[i] * 512, 512),
                  orvik_test::ReadBytes(v.image, entries[i].sector * 512, 512));
      }
      if (dspc == spc && entries[1].follows) {
        EXPECT_LT(result[1], entries[1].sector);
      }
      CheckVolume(out, v.manifest, v.listing, v.dir.Join("check"));
    }
  }
}

// Answers the traversal from an orvik::FileSelection.
class Selector final : public FileTraversalCallback {
 public:
  explicit Selector(orvik::FileSelection selection) : selection_(std::move(selection)) {}
  int Visit(const BackupFileInfo* info) override {
    auto* e = const_cast<BackupFileInfo*>(info);
    std::string path;
    Common::WideToUtf8(path, e->get_path(), 0xFFFF);
    return orvik::DecideSelection(selection_, path, e->get_type() == kEntryDirectory);
  }

 private:
  orvik::FileSelection selection_;
};

// Counts the entries (end entries left out) of one index.
class EntryCounter final : public NtfsIndexVisitor {
 public:
  void VisitEntry(uint32_t, const uint8_t* entry) override { count += (ntfs::Le16(entry + 12) & 2) == 0; }
  uint32_t count = 0;
};

// The entries of the $O index of $Extend/$ObjId.
uint32_t ObjectIdEntries(const std::string& image) {
  ntfs_test::Opened o = Place(image);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(0, nullptr);
  for (uint32_t n = 16; n < 64 && n < o.processor->records().record_count(); ++n) {
    FileRecord record(o.processor->records(), false);
    record.Load(n, nullptr);
    if (!record.InUse()) continue;
    const uint8_t* name = ntfs_test::AttrBytes(record.FindAttr(ntfs::kAttrFileName, 0, nullptr, 0));
    if (name == nullptr) continue;
    const uint8_t* v = ntfs::AttributeView(name).value();
    if (!ntfs::NameEquals(v + 66, v[64], "$ObjId")) continue;
    AttrListContext view(record);
    const uint8_t o_name[] = {'$', 0, 'O', 0};
    EntryCounter counter;
    NtfsIndexWalk(o.processor->records()).Run(view, o_name, 2, counter);
    return counter.count;
  }
  ADD_FAILURE() << "no $ObjId";
  return 0;
}

// A copy or resize with a file filter: the destination holds only the
// selection (the directories above it kept), the data of the files left out
// is not copied, and their object ids leave the $O index.
TEST_F(NtfsResizeDriver, FileFilterKeepsOnlyTheSelection) {
  const Volume& v = *volume_;
  ASSERT_EQ(v.listing.entries, v.manifest.size() + 2);  // the files, /d1 and /d1/d2
  const std::string with_ids = v.Copy("ids.img", kBytes);
  {
    std::filesystem::create_directories(v.dir.Join("ids"));
    orvik_test::Mount m(with_ids, v.dir.Join("ids"), "ntfs-3g");
    ASSERT_TRUE(m.ok());
    const uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (const char* f : {"/d1/f1", "/d1/d2/g0", "/frag0"}) {
      uint8_t mine[16];
      std::memcpy(mine, id, 16);
      mine[0] = static_cast<uint8_t>(f[4]);
      mine[1] = static_cast<uint8_t>(std::strlen(f));
      ASSERT_EQ(setxattr((v.dir.Join("ids") + f).c_str(), "system.ntfs_object_id", mine, 16, 0), 0) << f;
    }
  }
  ASSERT_EQ(ObjectIdEntries(with_ids), 3u);
  const ntfs_resize_test::D1Frag2Selection chosen(v);
  const orvik::FileSelection& selection = chosen.selection;
  const ntfs_resize_test::Manifest& expected = chosen.expected;
  const ntfs_test::Listing& listing = chosen.listing;
  ASSERT_GT(expected.size(), 90u);

  struct Case {
    const char* what;
    bool in_place;
    uint64_t bytes;
    uint32_t spc;  // destination sectors per cluster, 0: keep
  };
  const Case cases[] = {{"copy, same size", false, kBytes, 0},
                        {"copy to a third", false, kBytes / 3, 0},
                        {"copy to 1 KiB clusters", false, kBytes, 2},
                        {"shrink in place to a half", true, kBytes / 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = v.Copy("filtered-source.img", kBytes);
    std::filesystem::copy_file(with_ids, source, std::filesystem::copy_options::overwrite_existing);
    const std::string out = c.in_place ? source : v.dir.Join("filtered.img");
    if (!c.in_place) {
      std::filesystem::remove(out);
      orvik_test::MakeImage(out, c.bytes);
    }
    {
      // The selection as the operation driver hands it over: a record bitmap
      // from the traversal, set before the volume is read.
      Bitmap filter;
      {
        ntfs_test::Opened t = Place(source);
        ASSERT_EQ(CodeOf([&] { t.processor->ReadSuperblock(); }), 0);
        Selector selector(selection);
        ASSERT_EQ(CodeOf([&] { t.processor->SetFileTraversal(&selector, 0, false); }), 0);
        t.processor->GetExcludedBitmap(filter);
      }
      ntfs_test::Opened src = Place(source, 512, c.in_place);
      ASSERT_EQ(CodeOf([&] { src.processor->ReadSuperblock(); }), 0);
      src.processor->SetFileFilter(&filter);
      ASSERT_EQ(CodeOf([&] { src.processor->ReadControlStructures(0, nullptr); }), 0);
      ntfs_test::Opened dst;
      NTFSProcessor* d = nullptr;
      std::unique_ptr<NTFSProcessor> same;
      if (c.in_place) {
        same.reset(new NTFSProcessor());
        same->SetPlacement(src.disk.get(), 0, 0, c.bytes / 512, nullptr, nullptr, nullptr, nullptr);
        d = same.get();
      } else {
        dst = Place(out, 512, true);
        d = dst.processor.get();
      }
      VolumeParameters p;
      p.sectors_per_block = c.spc;
      ASSERT_EQ(CodeOf([&] { d->CalculateParameters(&p, src.processor.get()); }), 0);
      ASSERT_EQ(CodeOf([&] { d->Resize(*src.processor); }), 0);
    }
    if (c.in_place) std::filesystem::resize_file(out, c.bytes);
    CheckVolume(out, expected, listing, v.dir.Join("check"));
    EXPECT_EQ(ObjectIdEntries(out), 1u);
    // The full check of the library: no cluster owned by nothing, none claimed twice.
    ntfs_test::Opened q = Place(out);
    ASSERT_EQ(CodeOf([&] {
                q.processor->ReadSuperblock();
                q.processor->ReadControlStructures(0, nullptr);
              }),
              0);
    EXPECT_EQ(q.processor->volume_flags() & 0x8, 0u);
    std::vector<uint8_t> id(64);
    orvik_test::Mount m(out, v.dir.Join("check"), "ntfs-3g", "ro");
    ASSERT_TRUE(m.ok());
    EXPECT_GE(getxattr((v.dir.Join("check") + "/d1/f1").c_str(), "system.ntfs_object_id", id.data(), id.size()), 16);
    EXPECT_EQ(id[0], 'f');
  }
}

// A little-endian u64 of an image.
long long Le64Of(const std::string& image, uint64_t offset) {
  const std::vector<uint8_t> b = orvik_test::ReadBytes(image, offset, 8);
  return static_cast<long long>(ntfs::Le64(b.data()));
}

// The first LCN of a file's unnamed data, from ntfsinfo.
long long FirstCluster(const std::string& image, const std::string& path) {
  const std::string out = orvik_test::RunToolOk({"ntfsinfo", "-v", "-f", "-F", path, image});
  const size_t at = out.find("Runlist:");
  if (at == std::string::npos) return -1;
  std::istringstream in(out.substr(out.find('\n', at) + 1));
  std::string vcn, lcn;
  in >> vcn >> lcn;
  return std::strtoll(lcn.c_str(), nullptr, 16);
}

// A volume whose low data region is full of one-cluster holes and whose
// large file lies high: a shrink whose zone takes moved units into those
// holes would cut that file into hundreds of runs.
struct HoleVolume {
  orvik_test::ScratchDir dir;
  std::string image = dir.Join("holes.img");
  ntfs_resize_test::Manifest manifest;
  bool ok = false;
  HoleVolume() {
    ntfs_test::MakeNtfs(image, kBytes, 512, 4096);
    const std::string mnt = dir.Join("mnt");
    std::filesystem::create_directories(mnt);
    orvik_test::Mount m(image, mnt, "ntfs-3g");
    if (!m.ok()) return;
    for (int i = 0; i < 3000; ++i)
      std::ofstream(mnt + "/s" + std::to_string(i), std::ios::binary)
          << std::string(4096, static_cast<char>('A' + i % 26));
    for (int i = 1; i < 3000; i += 2) std::filesystem::remove(mnt + "/s" + std::to_string(i));
    orvik_test::WriteSeededFile(mnt + "/big", 8 << 20, 77);
    m.Unmount();
    orvik_test::Mount r(image, mnt, "ntfs-3g", "ro");
    if (!r.ok()) return;
    manifest = ntfs_resize_test::TakeManifest(mnt);
    ok = manifest.size() == 1501;
  }
};

// In place with the same start: the first zone lets moved units fill its
// holes, which the large file's runlist cannot take (FullCopyingRequired in
// the dry run). Just above the minimum a zone after the boot area, with no
// filled holes, is kept instead: the $MFT stays, the files above it move
// down. At the minimum no such zone exists and the zone is dropped: the
// $MFT moves down too. Nothing is written before the plan holds.
TEST(NtfsResizeZone, ZoneRetryAfterTheBootAreaAndItsUndo) {
  SKIP_WITHOUT_NTFS_TOOLS();
  HoleVolume v;
  ASSERT_TRUE(v.ok);
  const long long mft = Le64Of(v.image, 48);
  // A kept file in the low data region, above the $MFT's own area.
  std::string low;
  long long low_cluster = 0;
  for (int i = 0; i < 3000 && low.empty(); i += 2) {
    const std::string path = "/s" + std::to_string(i);
    const long long c = FirstCluster(v.image, path);
    if (c > 1024 && c < 4096) {
      low = path;
      low_cluster = c;
    }
  }
  ASSERT_FALSE(low.empty());
  ntfs_test::Listing listing;
  listing.entries = v.manifest.size();
  struct Case {
    const char* what;
    uint64_t sectors;  // 0: the smallest volume
    bool mft_stays;
  };
  const Case cases[] = {{"retry with a zone after the boot area", 41000, true}, {"zone dropped", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image = v.dir.Join("zone.img");
    std::filesystem::copy_file(v.image, image, std::filesystem::copy_options::overwrite_existing);
    uint64_t sectors = 0;
    {
      ntfs_test::Opened src = Place(image, 512, true);
      ASSERT_EQ(CodeOf([&] { src.processor->ReadSuperblock(); }), 0);
      NTFSProcessor d;
      d.SetPlacement(src.disk.get(), 0, 0, c.sectors != 0 ? c.sectors : src.disk->GetSectorCount(), nullptr, nullptr,
                     nullptr, nullptr);
      VolumeParameters p;
      p.smallest = c.sectors == 0;
      ASSERT_EQ(CodeOf([&] { d.CalculateParameters(&p, src.processor.get()); }), 0);
      ASSERT_EQ(CodeOf([&] { d.Resize(*src.processor); }), 0);
      sectors = d.partition_size();
    }
    std::filesystem::resize_file(image, sectors * 512);
    CheckVolume(image, v.manifest, listing, v.dir.Join("check"), c.sectors == 0);
    EXPECT_EQ(Le64Of(image, 48) == mft, c.mft_stays) << Le64Of(image, 48);
    EXPECT_LT(FirstCluster(image, low), low_cluster);
  }
}

}  // namespace
