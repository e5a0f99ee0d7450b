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
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace resizer;
using ntfs_resize_test::CheckVolume;
using ntfs_resize_test::Volume;
using ntfs_test::CodeOf;
using ntfs_test::Place;

#define SKIP_WITHOUT_NTFS_TOOLS()                                                              \
  do {                                                                                         \
    if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";  \
    if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "/dev/fuse or ntfs-3g is absent: no FUSE mount"; \
  } while (0)

constexpr uint64_t kBytes = 64 << 20;

class NtfsResizeDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (orvik_test::HaveTool("mkntfs") && ntfs_test::HaveFuse()) volume_ = new Volume(kBytes, 4096, 200);
  }
  static void TearDownTestSuite() {
    delete volume_;
    volume_ = nullptr;
  }
  void SetUp() override {
    SKIP_WITHOUT_NTFS_TOOLS();
    ASSERT_TRUE(volume_ != nullptr && volume_->ok);
  }
  static Volume* volume_;
};
Volume* NtfsResizeDriver::volume_ = nullptr;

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
    if (!q.used_clusters().Test(c) && free_cluster == 0 && c > q.boot_clusters()) free_cluster = c;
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
class EntryCounter final : public NTFSProcessor::IndexTraverser {
 public:
  void VisitEntry(uint32_t, const uint8_t* entry) override { count += (ntfs::Le16(entry + 12) & 2) == 0; }
  uint32_t count = 0;
};

// The entries of the $O index of $Extend/$ObjId.
uint32_t ObjectIdEntries(const std::string& image) {
  ntfs_test::Opened o = Place(image);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(0, nullptr);
  for (uint32_t n = 16; n < 64 && n < o.processor->record_count(); ++n) {
    FileRecord record(*o.processor, false);
    record.Load(n, nullptr);
    if (!record.InUse()) continue;
    const uint8_t* name = record.FindAttr(ntfs::kAttrFileName, 0, nullptr, 0);
    if (name == nullptr) continue;
    const uint8_t* v = ntfs::AttributeView(name).value();
    if (!ntfs::NameEquals(v + 66, v[64], "$ObjId")) continue;
    AttrListContext view(record);
    const uint8_t o_name[] = {'$', 0, 'O', 0};
    EntryCounter counter;
    o.processor->TraverseIndex(view, o_name, 2, counter);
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
  orvik::FileSelection selection;
  selection.select = {"/d1", "/frag2"};
  selection.exclude = {"/d1/d2"};
  ntfs_resize_test::Manifest expected;
  for (const auto& [path, md5] : v.manifest)
    if ((path.rfind("/d1/", 0) == 0 && path.rfind("/d1/d2/", 0) != 0) || path == "/frag2") expected[path] = md5;
  ASSERT_GT(expected.size(), 90u);
  ntfs_test::Listing listing;
  listing.entries = expected.size() + 1;
  listing.directories = 1;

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

}  // namespace
