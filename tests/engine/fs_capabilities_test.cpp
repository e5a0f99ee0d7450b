// The capability records the types declare when they register: names, families and variants, record areas, signatures and what a copy or image may ask of each family.
#include "engine/fs_registry.h"

#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace resizer {
namespace {

// A user's name and the printed name of every type.
TEST(CapabilitiesTest, NamesGoBothWays) {
  const struct {
    const char* name;
    uint32_t id;
  } names[] = {{"none", 0},     {"reiser4", 1}, {"reiserfs", 2}, {"jfs", 3},  {"ext4", 4},   {"ext3", 5},
               {"ext2", 6},     {"hfsplus", 7}, {"hfsx", 8},     {"xfs", 9},  {"ntfs", 10},  {"hpfs", 11},
               {"vfat", 12},    {"fat16", 12},  {"fat12", 12},   {"fat32", 13}, {"swap", 15}, {"gfs2", 16}};
  for (const auto& n : names) EXPECT_EQ(orvik::FSTypeIdFromName(n.name), n.id) << n.name;
  for (const char* unknown : {"", "FAT32", "btrfs"}) EXPECT_EQ(orvik::FSTypeIdFromName(unknown), 0xFFFFFFFFu);
  EXPECT_EQ(orvik::FSTypeIdFromName(nullptr), 0xFFFFFFFFu);
  const struct {
    uint32_t id;
    const char* printed;
  } printed[] = {{0, "none"}, {4, "ext4"}, {8, "hfsx"}, {12, "vfat"}, {13, "fat32"}, {14, "unknown"},
                 {15, "swap"}, {16, "gfs2"}, {17, "unknown"}};
  for (const auto& p : printed) EXPECT_STREQ(orvik::FSTypeDisplayName(p.id), p.printed) << p.id;
}

// Variants share a family, a record area and their signatures; every type
// with a signature names the family its refusals are reported under.
TEST(CapabilitiesTest, VariantsShareTheirFamily) {
  const struct {
    uint32_t a, b;
    bool same;
  } pairs[] = {{4, 6, true},    {5, 4, true},    {12, 13, true}, {7, 8, true},  {1, 2, false},
               {9, 2, false},   {10, 12, false}, {0, 0, false},  {14, 14, false}, {13, 17, false}};
  for (const auto& p : pairs) EXPECT_EQ(SameFamily(p.a, p.b), p.same) << p.a << " " << p.b;
  const struct {
    uint32_t id;
    RecordArea area;
  } areas[] = {{0, RecordArea::kNone},    {1, RecordArea::kReiser}, {2, RecordArea::kReiser},
               {3, RecordArea::kJfs},     {4, RecordArea::kExt},    {6, RecordArea::kExt},
               {7, RecordArea::kHfsPlus}, {8, RecordArea::kHfsPlus}, {9, RecordArea::kReiser},
               {10, RecordArea::kNtfs},   {11, RecordArea::kNone},  {12, RecordArea::kFat},
               {13, RecordArea::kFat},    {15, RecordArea::kNone},  {16, RecordArea::kNone}};
  for (const auto& a : areas) EXPECT_EQ(CapabilitiesOf(a.id).record_area, a.area) << a.id;
  for (uint32_t id = 0; id < kFSTypeCount; ++id) {
    const FSCapabilities& c = CapabilitiesOf(id);
    for (size_t i = 0; i < c.signature_count; ++i) {
      EXPECT_NE(c.family, nullptr) << id;
      EXPECT_NE(c.title, nullptr) << id;
      EXPECT_GT(c.signatures[i].magic_size, 0u) << id;
    }
    for (uint32_t other = 0; other < kFSTypeCount; ++other)
      if (SameFamily(id, other)) {
        EXPECT_EQ(CapabilitiesOf(other).signatures, c.signatures) << id << " " << other;
        EXPECT_EQ(CapabilitiesOf(other).record_area, c.record_area) << id << " " << other;
      }
  }
  EXPECT_STREQ(CapabilitiesOf(4).signatures[0].family_name, "ext2/ext3/ext4");
  EXPECT_EQ(CapabilitiesOf(17).family, nullptr);
}

// What the copy, image and merge paths ask: one row per family.
TEST(CapabilitiesTest, FamiliesDeclareWhatTheirCopiesDo) {
  const struct {
    uint32_t id;
    bool control_first, cluster_size, variant, filters, selects, by_copy, merges;
    ImageFinish finish;
  } rows[] = {
      // Ext: ext2 and ext3 turn into each other (--ext-type); the layout refuses ext4 changes.
      {4, true, false, true, false, true, false, false, ImageFinish::kRebuild},
      {6, true, false, true, false, true, false, false, ImageFinish::kRebuild},
      {10, false, true, false, true, true, true, false, ImageFinish::kNone},
      {12, true, true, true, true, true, false, true, ImageFinish::kKeepingBoot},
      {13, true, true, true, true, true, false, true, ImageFinish::kKeepingBoot},
      // JFS reads its block map before a copy; the used blocks are the whole image.
      {3, true, false, false, false, false, false, false, ImageFinish::kNone},
      // Reiser4 images through its copy: a log with dropped transactions
      // has the copy's journal header rewritten.
      {1, false, false, false, false, false, true, false, ImageFinish::kNone},
      // Only recognised today: no capability until their processors exist.
      {7, false, false, false, false, false, false, false, ImageFinish::kNone},
      {9, false, false, false, false, false, false, false, ImageFinish::kNone},
  };
  for (const auto& r : rows) {
    const FSCapabilities& c = CapabilitiesOf(r.id);
    EXPECT_EQ(c.reads_control_first, r.control_first) << r.id;
    EXPECT_EQ(c.changes_cluster_size, r.cluster_size) << r.id;
    EXPECT_EQ(c.changes_variant, r.variant) << r.id;
    EXPECT_EQ(c.copy_filters_files, r.filters) << r.id;
    EXPECT_EQ(c.image_selects_files, r.selects) << r.id;
    EXPECT_EQ(c.image_by_copy, r.by_copy) << r.id;
    EXPECT_EQ(c.merges, r.merges) << r.id;
    EXPECT_EQ(c.image_finish, r.finish) << r.id;
  }
  EXPECT_EQ(FamilyTitles(&FSCapabilities::changes_cluster_size), "NTFS and FAT");
  EXPECT_EQ(FamilyTitles(&FSCapabilities::image_selects_files, &FSCapabilities::copy_filters_files), "Ext");
  EXPECT_EQ(FamilyTitles(&FSCapabilities::merges), "FAT");
}

}  // namespace
}  // namespace resizer
