// The NTFS processor on volumes made by mkntfs and filled through ntfs-3g: detection, the full check, counts, used clusters, runlists against ntfsinfo, damaged volumes, label and dirty flag.
#include "engine/buffers.h"
#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_boot.h"
#include "fs/ntfs/ntfs_index_check.h"
#include "fs/ntfs/ntfs_mft_walk.h"
#include "fs/ntfs/ntfs_processor.h"
#include "ntfs_test_support.h"

#include <orvik/engine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <sstream>
#include <vector>

namespace {

using namespace resizer;
using namespace resizer::ntfs;
using ntfs_test::CodeOf;
using ntfs_test::Place;

// A populated fixture: mkntfs, then an ntfs-3g mount that is always undone.
void MakePopulated(const std::string& image, const std::string& mnt, uint64_t bytes, uint32_t sector, uint32_t cluster,
                   uint32_t files, bool fragment) {
  ntfs_test::MakeNtfs(image, bytes, sector, cluster);
  std::filesystem::create_directories(mnt);
  orvik_test::Mount m(image, mnt, "ntfs-3g");
  ASSERT_TRUE(m.ok());
  ntfs_test::Populate(mnt, files, cluster, fragment);
}

// Fills the volume with 4 KiB files, frees every other one, and writes one
// file into the holes: it fragments and gets an attribute list.
void MakeFragmented(const std::string& image, const std::string& mnt) {
  ntfs_test::MakeNtfs(image, 16 << 20, 512, 512);
  std::filesystem::create_directories(mnt);
  orvik_test::Mount m(image, mnt, "ntfs-3g");
  ASSERT_TRUE(m.ok());
  std::filesystem::create_directories(mnt + "/h");
  uint32_t n = 0;
  const std::string block(4096, 'z');
  for (;; ++n) {
    std::ofstream f(mnt + "/h/" + std::to_string(n), std::ios::binary);
    f.write(block.data(), block.size());
    f.close();
    if (!f) break;
  }
  for (uint32_t i = 0; i < n; i += 2) std::filesystem::remove(mnt + "/h/" + std::to_string(i));
  orvik_test::WriteSeededFile(mnt + "/big", size_t{n} / 2 * 4096 - 200000, 7);
}

struct Geometry {
  uint32_t sector, cluster;
};

class NtfsVolume : public ::testing::TestWithParam<Geometry> {};

TEST_P(NtfsVolume, FullCheckCountsAndClustersAgreeWithTheTools) {
  SKIP_WITHOUT_NTFS_TOOLS();
  const Geometry g = GetParam();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakePopulated(image, dir.Join("mnt"), 48 << 20, g.sector, g.cluster, 200, false);
  ntfs_test::Opened o = Place(image, g.sector);
  NTFSProcessor& p = *o.processor;
  ASSERT_EQ(CodeOf([&] { p.ReadSuperblock(); }), 0);
  ASSERT_EQ(CodeOf([&] { p.ReadControlStructures(0, nullptr); }), 0);
  EXPECT_EQ(p.sectors_per_block(), g.cluster / g.sector);
  EXPECT_EQ(p.volume_flags() & 0x8, 0u);

  // Files: every record with a name below the root (files and directories),
  // so the ntfsls entries less the one extra name of the hard link.
  PartitionInformation info;
  p.GetPartitionInformation(info);
  const ntfs_test::Listing l = ntfs_test::CountListing(image);
  EXPECT_EQ(info.file_count, l.entries - 1);
  EXPECT_EQ(info.directory_count, l.directories + 1) << "the root counts";
  EXPECT_EQ(p.tally().names, 1u);

  // Used clusters: the clusters ntfscluster does not report free, less
  // $LogFile's, $Bitmap's and the $MFT bitmap's clusters ($Bad holds none).
  const std::string ci = orvik_test::RunTool({"ntfscluster", "-f", "-i", image}).out;
  const long long free_clusters = ntfs_test::NumberAfter(ci, "clusters of free space");
  const std::string mi = orvik_test::RunTool({"ntfsinfo", "-f", "-m", image}).out;
  const long long clusters = ntfs_test::NumberAfter(mi, "Volume Size in Clusters");
  ASSERT_GT(free_clusters, 0);
  EXPECT_EQ(p.block_count(), static_cast<uint32_t>(clusters));
  auto allocated = [&](const char* file, const char* attribute) {
    const std::string out = orvik_test::RunTool({"ntfsinfo", "-f", "-F", file, image}).out;
    const size_t at = out.find(std::string("Dumping attribute ") + attribute);
    EXPECT_NE(at, std::string::npos) << file;
    return static_cast<uint64_t>(ntfs_test::NumberAfter(out.substr(at), "Allocated size")) / g.cluster;
  };
  const uint64_t system = allocated("$LogFile", "$DATA") + allocated("$Bitmap", "$DATA") + allocated("$MFT", "$BITMAP");
  EXPECT_EQ(p.geometry().logfile_clusters, allocated("$LogFile", "$DATA"));
  Bitmap used;
  p.GetBitmap(used);
  EXPECT_EQ(used.CountSet(0, used.End()), uint64_t(clusters - free_clusters) - system);
  EXPECT_EQ(p.tally().req_blocks[0], used.CountSet(0, used.End()));

  // The clusters needed are within a cluster of ntfsresize's estimate once
  // the system areas are counted back.
  const std::string ri = orvik_test::RunTool({"ntfsresize", "-i", "-f", "-f", image}).out;
  const long long estimate = ntfs_test::NumberAfter(ri, "You might resize at");
  ASSERT_GT(estimate, 0) << ri;
  const long long ours = (p.tally().req_blocks[0] + static_cast<long long>(system)) * g.cluster;
  EXPECT_LE(std::llabs(ours - estimate), static_cast<long long>(g.cluster)) << ri;

  // The real checker agrees that the volume is sound and untouched.
  EXPECT_EQ(orvik_test::RunTool({"ntfsfix", "-n", image}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(SectorAndClusterSizes, NtfsVolume,
                         ::testing::Values(Geometry{512, 512}, Geometry{512, 4096}, Geometry{1024, 2048},
                                           Geometry{2048, 16384}, Geometry{4096, 4096}, Geometry{512, 65536}),
                         [](const ::testing::TestParamInfo<Geometry>& i) {
                           return std::to_string(i.param.sector) + "_" + std::to_string(i.param.cluster);
                         });

TEST(NtfsVolumeTools, DriverDetectsChecksAndMapsTheVolume) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakePopulated(image, dir.Join("mnt"), 32 << 20, 512, 4096, 50, false);
  orvik::VolumeLocation where;
  where.path = image;
  orvik::VolumeSummary s;
  ASSERT_EQ(orvik::DetectVolume(where, s).GetCode(), 0);
  EXPECT_EQ(s.type, 10u);
  ASSERT_EQ(orvik::CheckVolume(where, s).GetCode(), 0);
  EXPECT_EQ(s.label, "Fixture");
  std::vector<uint8_t> bits;
  uint32_t count = 0;
  ASSERT_EQ(orvik::GetUsedBlocks(where, bits, count, s).GetCode(), 0);
  EXPECT_EQ(count, s.blocks);
  EXPECT_TRUE(bits[0] & 1) << "the boot sector's cluster is used";
}

TEST(NtfsVolumeTools, QuickModeAndTakenOverFiguresMatchTheFullWalk) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakePopulated(image, dir.Join("mnt"), 32 << 20, 512, 1024, 120, false);
  ntfs_test::Opened full = Place(image);
  full.processor->ReadSuperblock();
  full.processor->ReadControlStructures(0, nullptr);
  EXPECT_EQ(full.processor->records().head_records(), 16u) << "a first MFT run of more than 16 records counts 16";
  PartitionInformation info;
  full.processor->GetPartitionInformation(info);
  Bitmap full_bits;
  full.processor->GetBitmap(full_bits);

  // Quick mode: every counter is the used clusters less the system areas; those stay in the bitmap.
  ntfs_test::Opened quick = Place(image);
  quick.processor->ReadSuperblock();
  quick.processor->ReadControlStructures(1, nullptr);
  // (each counter i less the system areas' own counter i, which shrinks as the clusters grow).
  EXPECT_EQ(quick.processor->tally().req_blocks[0], full.processor->tally().req_blocks[0]);
  for (uint32_t i = 1; i < 8; ++i)
    EXPECT_GE(quick.processor->tally().req_blocks[i], quick.processor->tally().req_blocks[i - 1]) << i;
  Bitmap quick_bits;
  quick.processor->GetBitmap(quick_bits);
  EXPECT_EQ(quick_bits.CountSet(0, quick_bits.End()), info.block_count - info.free_blocks);
  EXPECT_LT(full_bits.CountSet(0, full_bits.End()), quick_bits.CountSet(0, quick_bits.End()));

  // A record read before: the figures are taken over without a walk.
  ntfs_test::Opened again = Place(image);
  again.processor->ReadSuperblock();
  again.processor->ReadControlStructures(0, &info);
  PartitionInformation second;
  again.processor->GetPartitionInformation(second);
  EXPECT_EQ(second.file_count, info.file_count);
  EXPECT_EQ(second.directory_count, info.directory_count);
  EXPECT_EQ(second.free_blocks, info.free_blocks);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(second.ntfs.required_clusters[i], info.ntfs.required_clusters[i]) << i;
  for (uint32_t k = 0; k < 7; ++k) EXPECT_EQ(second.ntfs.index_block_sectors[k], info.ntfs.index_block_sectors[k]);
  EXPECT_EQ(second.ntfs.volume_sectors, info.ntfs.volume_sectors);
  EXPECT_EQ(second.ntfs.mft_record_count, info.ntfs.mft_record_count);
  EXPECT_EQ(second.ntfs.free_record_count, info.ntfs.free_record_count);
  EXPECT_EQ(second.ntfs.additional_name_count, info.ntfs.additional_name_count);
  EXPECT_EQ(second.ntfs.logfile_clusters, info.ntfs.logfile_clusters);
  EXPECT_EQ(second.ntfs.boot_area_sectors, info.ntfs.boot_area_sectors);
  // The stored record carries the NTFS area and a processor takes it back.
  uint8_t stored[kStoredPartitionInformationBytes];
  EncodePartitionInformation(info, stored);
  const PartitionInformation decoded = DecodePartitionInformation(stored);
  ntfs_test::Opened taken = Place(image);
  ASSERT_EQ(CodeOf([&] { taken.processor->SetPartitionInformation(decoded); }), 0);
  EXPECT_EQ(taken.processor->records().record_count(), full.processor->records().record_count());
  EXPECT_EQ(taken.processor->geometry().sectors_per_record, full.processor->geometry().sectors_per_record);
  EXPECT_EQ(taken.processor->tally().req_blocks[3], full.processor->tally().req_blocks[3]);
  // A 1 KiB-cluster volume needs fewer clusters at larger cluster sizes.
  EXPECT_LT(full.processor->tally().req_blocks[2], full.processor->tally().req_blocks[0]);
}

TEST(NtfsVolumeTools, EveryRunlistDecodesLikeNtfsinfoAndReencodesToTheSameBytes) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeFragmented(image, dir.Join("mnt"));
  ntfs_test::Opened o = Place(image);
  NTFSProcessor& p = *o.processor;
  ASSERT_EQ(CodeOf([&] {
              p.ReadSuperblock();
              p.ReadControlStructures(0, nullptr);
            }),
            0);
  // The runs of /big across all its extents, and a byte-exact re-encoding of each extent.
  const std::string out = orvik_test::RunTool({"ntfsinfo", "-f", "-v", "-F", "/big", image}).out;
  std::vector<std::string> expected;
  std::istringstream lines(out);
  bool in_runs = false, in_data = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Dumping attribute ") != std::string::npos) in_data = line.find("$DATA") != std::string::npos;
    if (line.find("Runlist:") != std::string::npos) {
      in_runs = in_data;
      continue;
    }
    unsigned long long vcn = 0, lcn = 0, length = 0;
    // A later extent's list starts with the VCNs before it, shown as not mapped.
    if (in_runs && line.find("RL_NOT_MAPPED") != std::string::npos) continue;
    if (in_runs && std::sscanf(line.c_str(), " 0x%llx 0x%llx 0x%llx", &vcn, &lcn, &length) == 3)
      expected.push_back(std::to_string(vcn) + ":" + std::to_string(lcn) + ":" + std::to_string(length));
    else
      in_runs = false;
  }
  ASSERT_GT(expected.size(), 100u) << "the fixture fragments";
  FileRecord base(p.records(), false);
  ASSERT_EQ(CodeOf([&] {
              // Find /big: the base record with an attribute list.
              for (uint32_t n = 16; n < p.records().record_count(); ++n) {
                if (!p.mft_bitmap().Test(n)) continue;
                base.Load(n, nullptr);
                if (base.InUse() && FileRecordHeaderView(base.Header()).base_reference() == 0 &&
                    base.FindAttr(kAttrAttributeList, 0, nullptr, 0))
                  break;
              }
            }),
            0);
  ASSERT_NE(ntfs_test::AttrBytes(base.FindAttr(kAttrAttributeList, 0, nullptr, 0)), nullptr);
  AttrListContext context(base);
  std::vector<std::string> decoded;
  uint32_t extents = 0;
  context.EnumAttrs(kAttrData, [&](const AttributeView a, AttrListContext&) {
    Runlist runs(p.block_count(), a);
    RunlistEncoder encoder;
    encoder.Init(a.length() - a.mapping_pairs_offset());
    uint32_t lcn = 0, length = 0, vcn = static_cast<uint32_t>(a.lowest_vcn());
    while (runs.Next(lcn, length)) {
      decoded.push_back(std::to_string(vcn) + ":" + std::to_string(lcn) + ":" + std::to_string(length));
      encoder.AddRun(lcn, length);
      vcn += length;
    }
    const uint32_t n = encoder.Flush();
    EXPECT_EQ(std::memcmp(encoder.Data(), a.mapping_pairs(), n), 0) << "extent at VCN " << a.lowest_vcn();
    ++extents;
  });
  EXPECT_GE(extents, 2u);
  EXPECT_EQ(decoded, expected);
}

// ---- damaged volumes ----

struct Damaged {
  orvik_test::ScratchDir dir;
  std::string image;
};

void MakeSmall(Damaged& d) {
  d.image = d.dir.Join("v.img");
  MakePopulated(d.image, d.dir.Join("mnt"), 24 << 20, 512, 4096, 150, false);
}

int CheckCode(const std::string& image, uint32_t* flags = nullptr) {
  ntfs_test::Opened o = Place(image);
  const int code = CodeOf([&] {
    o.processor->ReadSuperblock();
    o.processor->ReadControlStructures(0, nullptr);
  });
  if (flags != nullptr) *flags = o.processor->volume_flags();
  return code;
}

// Byte offset of record n (the MFT's first run holds the records used here).
uint64_t RecordOffset(NTFSProcessor& p, uint32_t n) {
  const uint32_t cluster = p.sectors_per_block() * 512;
  return uint64_t{p.geometry().mft_cluster} * cluster + uint64_t{n} * p.records().record_bytes();
}

TEST(NtfsDamage, EachDamageGivesItsClass) {
  SKIP_WITHOUT_NTFS_TOOLS();
  Damaged base;
  MakeSmall(base);
  ASSERT_EQ(CheckCode(base.image), 0);
  ntfs_test::Opened o = Place(base.image);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(0, nullptr);
  NTFSProcessor& p = *o.processor;
  const uint32_t cluster = p.sectors_per_block() * 512;
  // Two files with non-resident data and equal attribute layouts, and a free record.
  uint32_t a = 0, b = 0, free_record = 0;
  uint32_t data_offset = 0, data_length = 0;
  uint32_t lcn_a = 0;
  for (uint32_t n = 16; n < p.records().record_count(); ++n) {
    if (!p.mft_bitmap().Test(n)) {
      if (free_record == 0) free_record = n;
      continue;
    }
    FileRecord r(p.records(), false);
    r.Load(n, nullptr);
    const uint8_t* data = ntfs_test::AttrBytes(r.FindAttr(kAttrData, 0, nullptr, 0));
    if (data == nullptr || !AttributeView(data).non_resident()) continue;
    const uint32_t at = static_cast<uint32_t>(data - r.Header()), length = AttributeView(data).length();
    if (a == 0) {
      a = n, data_offset = at, data_length = length;
      uint32_t len = 0;
      Runlist(p.block_count(), AttributeView(data)).Next(lcn_a, len);
    } else if (b == 0 && at == data_offset && length == data_length) {
      b = n;
    }
  }
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_NE(free_record, 0u);
  auto copy = [&](const std::string& name) {
    const std::string path = base.dir.Join(name);
    std::filesystem::copy_file(base.image, path);
    return path;
  };
  auto poke = [&](const std::string& path, uint64_t offset, std::vector<uint8_t> bytes) {
    orvik_test::WriteBytes(path, offset, bytes);
  };
  FileRecord bitmap_record(p.records(), false);
  bitmap_record.Load(kRecordBitmap, nullptr);
  uint32_t bitmap_lcn = 0, bitmap_len = 0;
  Runlist(p.block_count(), AttributeView(ntfs_test::AttrBytes(bitmap_record.FindAttr(kAttrData, 0, nullptr, 0))))
      .Next(bitmap_lcn, bitmap_len);
  const uint64_t bitmap_at = uint64_t{bitmap_lcn} * cluster;

  {  // A bad update sequence in a used record.
    const std::string v = copy("usn.img");
    poke(v, RecordOffset(p, kRecordRoot) + 510, {0x12, 0x34});
    EXPECT_EQ(CheckCode(v), kCorruptFileRecordCode);
  }
  {  // A damaged unused record marked free counts as free; marked used it fails.
    const std::string v = copy("free.img");
    poke(v, RecordOffset(p, free_record), {'X', 'X', 'X', 'X'});
    EXPECT_EQ(CheckCode(v), 0);
    const std::string w = copy("used.img");
    poke(w, RecordOffset(p, a), {'X', 'X', 'X', 'X'});
    EXPECT_EQ(CheckCode(w), kCorruptFileRecordCode);
  }
  {  // Two files sharing clusters.
    const std::string v = copy("overlap.img");
    const std::vector<uint8_t> ra = orvik_test::ReadBytes(v, RecordOffset(p, a), p.records().record_bytes());
    std::vector<uint8_t> rb = orvik_test::ReadBytes(v, RecordOffset(p, b), p.records().record_bytes());
    // Same attribute layout: copy the mapping pairs, keeping b's update-sequence words.
    const uint32_t mp = Le16(ra.data() + data_offset + 32);
    for (uint32_t i = data_offset + mp; i < data_offset + data_length; ++i)
      if (i % 512 != 510 && i % 512 != 511) rb[i] = ra[i];
    orvik_test::WriteBytes(v, RecordOffset(p, b), rb);
    const int code = CheckCode(v);
    EXPECT_TRUE(code == kCorruptRunListCode) << std::hex << code;
  }
  {  // A $Bitmap bit clear for a used cluster.
    const std::string v = copy("clear.img");
    std::vector<uint8_t> byte = orvik_test::ReadBytes(v, bitmap_at + lcn_a / 8, 1);
    byte[0] &= static_cast<uint8_t>(~(1u << (lcn_a % 8)));
    poke(v, bitmap_at + lcn_a / 8, byte);
    EXPECT_EQ(CheckCode(v), kCorruptBlockBitmapCode);
  }
  {  // A set bit no file owns: flag 8, and the cluster leaves the bitmap.
    const std::string v = copy("leak.img");
    const uint32_t c = p.block_count() - 3;
    std::vector<uint8_t> byte = orvik_test::ReadBytes(v, bitmap_at + c / 8, 1);
    ASSERT_FALSE(byte[0] & (1u << (c % 8)));
    byte[0] |= static_cast<uint8_t>(1u << (c % 8));
    poke(v, bitmap_at + c / 8, byte);
    uint32_t flags = 0;
    EXPECT_EQ(CheckCode(v, &flags), 0);
    EXPECT_EQ(flags & 0x8, 0x8u);
  }
  // The root of a directory with index blocks: `change` edits its node header
  // (after the attribute's value offset + 16) in place.
  auto patch_root = [&](const std::string& v, void (*change)(uint8_t* header)) {
    ntfs_test::Opened q = Place(v, 512, true);
    q.processor->ReadSuperblock();
    q.processor->LoadMFT();
    bool patched = false;
    for (uint32_t n = 16; n < q.processor->records().record_count() && !patched; ++n) {
      FileRecord r(q.processor->records(), false);
      if (CodeOf([&] { r.Load(n, nullptr); }) != 0 || !r.InUse()) continue;
      const uint8_t i30[] = {'$', 0, 'I', 0, '3', 0, '0', 0};
      uint8_t* root = ntfs_test::AttrBytes(r.FindAttr(kAttrIndexRoot, 0, i30, 4));
      if (root == nullptr || !r.FindAttr(kAttrIndexAllocation, 0, i30, 4)) continue;
      uint8_t* header = MutableAttributeView(root).value() + 16;
      if ((Le32(header + 12) & 1) == 0 || (Le32(header + Le32(header) + 12) & 2) != 0) continue;
      change(header);
      r.Save(nullptr);
      patched = true;
    }
    return patched;
  };
  {  // An orphan index block: the root keeps only its last entry, so the first entry's block is unreferenced.
    const std::string v = copy("orphan.img");
    ASSERT_TRUE(patch_root(v, [](uint8_t* header) {
      uint32_t at = Le32(header);
      while ((Le32(header + at + 12) & 2) == 0) at += Le16(header + at + 8);
      PutLe32(header, at);
    }));
    EXPECT_EQ(CheckCode(v), kCorruptIndexCode);
  }
  {  // An index block referenced twice: the root names one block in two entries.
    const std::string v = copy("index.img");
    ASSERT_TRUE(patch_root(v, [](uint8_t* header) {
      uint8_t* first = header + Le32(header);
      uint8_t* second = first + Le16(first + 8);
      PutLe64(second + Le16(second + 8) - 8, Le64(first + Le16(first + 8) - 8));
    }));
    EXPECT_EQ(CheckCode(v), kCorruptIndexCode);
  }
}

// In the first base record of `p`'s volume with a resident attribute list
// of 72 bytes or more, that list made non-resident in place: `allocated`
// bytes allocated, `size` bytes of data (and initialized), `pairs` as its
// mapping pairs. False when no record has such a list.
bool MakeListNonResident(NTFSProcessor& p, uint64_t allocated, uint64_t size, const std::vector<uint8_t>& pairs) {
  for (uint32_t n = 16; n < p.records().record_count(); ++n) {
    FileRecord r(p.records(), false);
    if (CodeOf([&] { r.Load(n, nullptr); }) != 0 || !r.InUse()) continue;
    uint8_t* list = ntfs_test::AttrBytes(r.FindAttr(kAttrAttributeList, 0, nullptr, 0));
    if (list == nullptr || AttributeView(list).length() < 72) continue;
    const uint32_t length = AttributeView(list).length();
    if (64 + pairs.size() > length) return false;
    const uint16_t id = AttributeView(list).attribute_id();
    std::memset(list, 0, length);
    PutLe32(list, kAttrAttributeList);
    PutLe32(list + 4, length);
    list[8] = 1;
    PutLe16(list + 14, id);
    PutLe16(list + 32, 64);
    PutLe64(list + 40, allocated);
    PutLe64(list + 48, size);
    PutLe64(list + 56, size);
    std::memcpy(list + 64, pairs.data(), pairs.size());
    r.Save(nullptr);
    return true;
  }
  return false;
}

TEST(NtfsDamage, AttributeListClaimingTwoGigabytesIsRefusedBeforeAllocating) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeFragmented(image, dir.Join("mnt"));
  ASSERT_EQ(CheckCode(image), 0);
  ntfs_test::Opened o = Place(image, 512, true);
  NTFSProcessor& p = *o.processor;
  p.ReadSuperblock();
  p.LoadMFT();
  // The list made non-resident: one cluster at LCN 16 claiming 2 GiB.
  ASSERT_TRUE(MakeListNonResident(p, 0x80000000ull, 0x80000000ull, {0x11, 0x01, 0x10, 0x00}));
  o.disk.reset();
  EXPECT_EQ(CheckCode(image), kCorruptAttributeListCode);
}

// A non-resident list of 64 bytes whose second entry claims 40 bytes with 32
// left. The rest of the list's one cluster holds entries that would pass, up
// to the cluster's last byte: a walk that measured entries against the whole
// list would go on over them and read past the end of the list's buffer (which
// the sanitized build reports) instead of refusing the second entry.
TEST(NtfsDamage, AttributeListEntryLongerThanWhatIsLeftOfTheList) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  MakeFragmented(image, dir.Join("mnt"));
  ASSERT_EQ(CheckCode(image), 0);
  ntfs_test::Opened o = Place(image, 512, true);
  NTFSProcessor& p = *o.processor;
  p.ReadSuperblock();
  p.LoadMFT();
  const uint32_t cluster = p.sectors_per_block() * 512;
  ASSERT_EQ(cluster, 512u);
  // A free cluster near the end of the volume, taken for the list in $Bitmap.
  FileRecord bitmap_record(p.records(), false);
  bitmap_record.Load(kRecordBitmap, nullptr);
  uint32_t bitmap_lcn = 0, bitmap_len = 0;
  Runlist(p.block_count(), AttributeView(ntfs_test::AttrBytes(bitmap_record.FindAttr(kAttrData, 0, nullptr, 0))))
      .Next(bitmap_lcn, bitmap_len);
  const uint64_t bitmap_at = uint64_t{bitmap_lcn} * cluster;
  uint32_t lcn = p.block_count() - 2;
  std::vector<uint8_t> bits;
  for (;; --lcn) {
    ASSERT_GT(lcn, 16u);
    bits = orvik_test::ReadBytes(image, bitmap_at + lcn / 8, 1);
    if ((bits[0] & (1u << (lcn % 8))) == 0) break;
  }
  bits[0] |= static_cast<uint8_t>(1u << (lcn % 8));
  orvik_test::WriteBytes(image, bitmap_at + lcn / 8, bits);

  std::vector<uint8_t> list(cluster, 0);
  auto entry = [&](uint32_t at, uint32_t type, uint16_t length) {
    PutLe32(&list[at], type);
    PutLe16(&list[at + 4], length);
    list[at + 7] = 26;  // name offset; no name, lowest VCN 0, reference: record 0
  };
  entry(0, kAttrStandardInformation, 32);
  entry(32, kAttrFileName, 40);
  for (uint32_t at = 72; at < cluster; at += 40) entry(at, kAttrData, 40);
  orvik_test::WriteBytes(image, uint64_t{lcn} * cluster, list);

  const std::vector<uint8_t> pairs = {
      0x31, 0x01, static_cast<uint8_t>(lcn), static_cast<uint8_t>(lcn >> 8), static_cast<uint8_t>(lcn >> 16), 0x00};
  ASSERT_TRUE(MakeListNonResident(p, cluster, 64, pairs));
  o.disk.reset();
  EXPECT_EQ(CheckCode(image), kCorruptAttributeListCode);
}

TEST(NtfsLabel, LabelAndDirtyFlagReadBackWithTheTools) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ntfs_test::MakeNtfs(image, 16 << 20, 512, 4096);
  {
    ntfs_test::Opened o = Place(image, 512, true);
    o.processor->ReadSuperblock();
    VolumeParameters parameters;
    parameters.label_present = true;
    const char* text = "A label of forty characters, cut to 32!";
    for (size_t i = 0; text[i] != 0; ++i) parameters.label[i] = static_cast<uint16_t>(text[i]);
    parameters.set_dirty = true;
    ASSERT_EQ(CodeOf([&] { o.processor->SetParameters(&parameters); }), 0);
  }
  const std::string label = orvik_test::RunTool({"ntfslabel", "-f", image}).out;
  EXPECT_EQ(label, "A label of forty characters, cut\n");
  const std::string info = orvik_test::RunTool({"ntfsinfo", "-f", "-m", image}).out;
  EXPECT_NE(info.find("Volume Flags: 0x0001"), std::string::npos) << info;
  // The driver's label verb path, and the checker is content.
  orvik::VolumeLocation where;
  where.path = image;
  ASSERT_EQ(orvik::SetVolumeLabel(where, "Short").GetCode(), 0);
  EXPECT_EQ(orvik_test::RunTool({"ntfslabel", "-f", image}).out, "Short\n");
  EXPECT_EQ(CheckCode(image), 0);
}

TEST(NtfsBoot, RefusesBadBootSectors) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ntfs_test::MakeNtfs(image, 8 << 20, 512, 4096);
  struct Case {
    const char* what;
    uint32_t offset;
    std::vector<uint8_t> bytes;
    int code;
  } cases[] = {
      {"signature", 510, {0, 0}, kInvalidFileSystemCode},
      {"OEM id", 3, {'X'}, kInvalidFileSystemCode},
      {"bytes per sector", 11, {0x00, 0x04}, kInvalidFileSystemCode},
      {"sectors per cluster", 13, {3}, kInvalidFileSystemCode},
      {"record size code", 64, {0xE0}, kInvalidFileSystemCode},
      {"MFT beyond the volume", 48, {0, 0, 0, 1}, kInvalidFileSystemCode},
      {"volume beyond the partition", 40, {0, 0, 0x10, 0}, kInvalidPartitionSizeCode},
  };
  for (const Case& c : cases) {
    const std::string v = dir.Join("b.img");
    std::filesystem::copy_file(image, v, std::filesystem::copy_options::overwrite_existing);
    orvik_test::WriteBytes(v, c.offset, c.bytes);
    ntfs_test::Opened o = Place(v);
    EXPECT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), c.code) << c.what;
  }
  // A 4096-byte-sector device under a boot sector that says 512 is not NTFS.
  ntfs_test::Opened o = Place(image, 4096);
  EXPECT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), kInvalidFileSystemCode);
}

}  // namespace

namespace {

// A 16 MiB volume mkntfs made with 2 KiB clusters, its boot sector and
// what ntfsinfo says of it.
struct InfoVolume {
  InfoVolume() {
    ntfs_test::MakeNtfs(image, 16 << 20, 512, 2048);
    boot = orvik_test::ReadBytes(image, 0, 512);
    info = orvik_test::RunTool({"ntfsinfo", "-f", "-m", image}).out;
  }
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  std::vector<uint8_t> boot;
  std::string info;
};

// Every field the views read, against ntfsinfo on a volume mkntfs made.
TEST(NtfsViews, FieldsAgreeWithNtfsinfo) {
  if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
  const InfoVolume volume;
  const std::string& image = volume.image;
  const BootSectorView b(volume.boot.data());
  const std::string& m = volume.info;
  EXPECT_EQ(b.bytes_per_sector(), ntfs_test::NumberAfter(m, "Sector Size"));
  EXPECT_EQ(b.sectors_per_cluster() * 512, ntfs_test::NumberAfter(m, "Cluster Size"));
  EXPECT_EQ(b.total_sectors() / b.sectors_per_cluster(),
            static_cast<uint64_t>(ntfs_test::NumberAfter(m, "Volume Size in Clusters")));
  EXPECT_EQ(b.mft_cluster(), static_cast<uint64_t>(ntfs_test::NumberAfter(m, "LCN of Data Attribute for FILE_MFT")));
  EXPECT_EQ(b.mft_mirror_cluster(),
            static_cast<uint64_t>(ntfs_test::NumberAfter(m, "LCN of Data Attribute for File_MFTMirr")));
  EXPECT_EQ(RecordSizeFromBoot(b.clusters_per_record(), b.sectors_per_cluster(), 512) * 512,
            ntfs_test::NumberAfter(m, "MFT Record Size"));
  EXPECT_EQ(RecordSizeFromBoot(b.clusters_per_index_block(), b.sectors_per_cluster(), 512) * 512,
            ntfs_test::NumberAfter(m, "Index Block Size"));
  EXPECT_EQ(b.signature(), 0xAA55);

  ntfs_test::Opened o = Place(image);
  NTFSProcessor& p = *o.processor;
  p.ReadSuperblock();
  p.LoadMFT();
  FileRecord root(p.records(), false);
  root.Load(kRecordRoot, nullptr);
  const FileRecordHeaderView h(root.Header());
  const std::string r = orvik_test::RunTool({"ntfsinfo", "-f", "-i", "5", image}).out;
  EXPECT_EQ(h.usa_offset(), ntfs_test::NumberAfter(r, "Upd. Seq. Array Off."));
  EXPECT_EQ(h.usa_count(), ntfs_test::NumberAfter(r, "Upd. Seq. Array Count"));
  EXPECT_EQ(h.sequence_number(), ntfs_test::NumberAfter(r, "MFT Record Seq. Numb."));
  EXPECT_EQ(h.first_attribute_offset(), ntfs_test::NumberAfter(r, "Attribute Offset"));
  EXPECT_EQ(h.bytes_in_use(), static_cast<uint32_t>(ntfs_test::NumberAfter(r, "Bytes Used")));
  EXPECT_EQ(h.bytes_allocated(), static_cast<uint32_t>(ntfs_test::NumberAfter(r, "Bytes Allocated")));
  EXPECT_EQ(h.next_attribute_id(), ntfs_test::NumberAfter(r, "Next Attribute Instance"));
  EXPECT_TRUE(h.in_use());
  EXPECT_TRUE(h.is_directory());
  // The index root of the root directory.
  const uint8_t i30[] = {'$', 0, 'I', 0, '3', 0, '0', 0};
  const uint8_t* attr = ntfs_test::AttrBytes(root.FindAttr(kAttrIndexRoot, 0, i30, 4));
  ASSERT_NE(attr, nullptr);
  const IndexRootView ir(AttributeView(attr).value());
  EXPECT_EQ(ir.indexed_type(), kAttrFileName);
  EXPECT_EQ(ir.block_size(), static_cast<uint32_t>(ntfs_test::NumberAfter(m, "Index Block Size")));
  EXPECT_EQ(CodeOf([&] { CheckIndexRoot(AttributeView(attr), p.sector_size(), p.sectors_per_block()); }), 0);
  const std::string mft = orvik_test::RunTool({"ntfsinfo", "-f", "-F", "$MFT", image}).out;
  const size_t data = mft.find("Dumping attribute $DATA");
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(p.records().record_count() * uint64_t{p.records().record_bytes()},
            static_cast<uint64_t>(ntfs_test::NumberAfter(mft.substr(data), "Data size")));
}

// A record read through the store's const interface loads, reads its
// attribute list and saves into a buffer, and refuses to save to the volume
// (nothing is written); the same record over the writable store saves it.
TEST(NtfsViews, ARecordOverTheConstStoreSavesOnlyIntoBuffers) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ntfs_test::MakeNtfs(image, 16 << 20, 512, 4096);
  const std::vector<uint8_t> before = orvik_test::ReadBytes(image, 0, 16 << 20);
  for (const bool writable : {false, true}) {
    {
      ntfs_test::Opened o = Place(image, 512, true);
      ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); o.processor->LoadMFT(); }), 0);
      const NtfsRecordStore& reads = std::as_const(*o.processor).records();
      FileRecord record(reads, false);
      ASSERT_EQ(CodeOf([&] { record.Load(kRecordVolume, nullptr); }), 0);
      AttrListContext context(record);
      EXPECT_TRUE(context.FindAttr(kAttrVolumeName, 0).has_value());
      std::vector<uint8_t> saved(reads.record_bytes());
      EXPECT_EQ(CodeOf([&] { record.Save(saved.data()); }), 0);
      EXPECT_TRUE(FileRecordHeaderView(saved.data()).has_magic());
      if (!writable) {
        EXPECT_EQ(CodeOf([&] { record.Save(nullptr); }), kInternalError);
      } else {
        FileRecord written(o.processor->records(), false);
        written.Load(kRecordVolume, nullptr);
        EXPECT_EQ(CodeOf([&] { written.Save(nullptr); }), 0);
      }
    }
    // A saved record's update sequence number advances; a refused save writes nothing.
    if (writable)
      EXPECT_NE(orvik_test::ReadBytes(image, 0, 16 << 20), before);
    else
      EXPECT_EQ(orvik_test::ReadBytes(image, 0, 16 << 20), before);
    EXPECT_EQ(CheckCode(image), 0);
  }
}

// The MFT walk hands out records as its store allows: over the const store a
// visitor's save to the volume is the internal error with nothing written;
// over the writable store it writes.
TEST(NtfsViews, AnMftWalkOverTheConstStoreHandsOutRecordsThatSaveOnlyIntoBuffers) {
  SKIP_WITHOUT_NTFS_TOOLS();
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ntfs_test::MakeNtfs(image, 16 << 20, 512, 4096);
  // Saves $Volume's record where it lies.
  struct Saver final : MftVisitor {
    int code = -1;
    void NoMagic(uint32_t, const NoFileRecordMagic&) override {}
    void Visit(uint32_t n, FileRecord& record) override {
      if (n == kRecordVolume) code = CodeOf([&] { record.Save(nullptr); });
    }
  };
  const std::vector<uint8_t> before = orvik_test::ReadBytes(image, 0, 16 << 20);
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "writable store" : "const store");
    {
      ntfs_test::Opened o = Place(image, 512, true);
      ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); o.processor->LoadMFT(); }), 0);
      Saver saver;
      MftVisitor* visitors[] = {&saver};
      Bitmap only(o.processor->records().record_count());
      only.Set(kRecordVolume, true);
      if (writable)
        MftWalk(o.processor->records(), MftWalk::Reads::kOneAtATime).Run(only, visitors, 1);
      else
        MftWalk(std::as_const(*o.processor).records()).Run(only, visitors, 1);
      EXPECT_EQ(saver.code, writable ? 0 : kInternalError);
    }
    // A saved record's update sequence number advances.
    EXPECT_EQ(orvik_test::ReadBytes(image, 0, 16 << 20) == before, !writable);
    EXPECT_EQ(CheckCode(image), 0);
  }
}

// The processor holds the validator's geometry whole, and each field is the
// tool's; the cluster size and count are the engine's figures alone, through
// a copy's plan with other clusters and the copy itself, and the copy's $MFT
// and $MFTMirr clusters are those of the boot sector written.
TEST(NtfsViews, TheProcessorHoldsTheValidatorsGeometryAndAPlanKeepsItWhole) {
  if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
  const InfoVolume volume;
  const std::string& image = volume.image;
  const BootSectorView b(volume.boot.data());
  const NtfsBootGeometry validated = ValidateBootSector(volume.boot.data(), 512, (16 << 20) / 512);
  const NtfsGeometry& want = validated.geometry;
  const std::string& m = volume.info;
  ntfs_test::Opened o = Place(image);
  NTFSProcessor& p = *o.processor;
  ASSERT_EQ(CodeOf([&] { p.ReadSuperblock(); }), 0);
  const NtfsGeometry& g = p.geometry();
  struct Field {
    const char* what;
    uint64_t held, validated;
    long long tool;
  };
  const Field fields[] = {
      {"cluster bytes", p.sectors_per_block() * 512ull, validated.sectors_per_cluster * 512ull,
       ntfs_test::NumberAfter(m, "Cluster Size")},
      {"clusters", p.block_count(), validated.cluster_count, ntfs_test::NumberAfter(m, "Volume Size in Clusters")},
      {"record bytes", g.sectors_per_record * 512ull, want.sectors_per_record * 512ull,
       ntfs_test::NumberAfter(m, "MFT Record Size")},
      {"index block bytes", g.sectors_per_index_block * 512ull, want.sectors_per_index_block * 512ull,
       ntfs_test::NumberAfter(m, "Index Block Size")},
      {"$MFT", g.mft_cluster, want.mft_cluster, ntfs_test::NumberAfter(m, "LCN of Data Attribute for FILE_MFT")},
      {"$MFTMirr", g.mft_mirror_cluster, want.mft_mirror_cluster,
       ntfs_test::NumberAfter(m, "LCN of Data Attribute for File_MFTMirr")},
      {"total sectors", g.total_sectors, want.total_sectors, static_cast<long long>(b.total_sectors())},
      {"hidden sectors", g.hidden_sectors, want.hidden_sectors, static_cast<long long>(b.hidden_sectors())},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(f.held, f.validated) << f.what;
    EXPECT_EQ(f.held, static_cast<uint64_t>(f.tool)) << f.what;
  }
  EXPECT_EQ(std::memcmp(g.serial, b.serial_number(), 8), 0);
  EXPECT_EQ(p.sectors_per_block(), validated.sectors_per_cluster);
  EXPECT_EQ(p.block_count(), validated.cluster_count);

  // A copy with 4 KiB clusters to a larger image.
  ASSERT_EQ(CodeOf([&] { p.ReadControlStructures(0, nullptr); }), 0);
  const std::string target = volume.dir.Join("d.img");
  std::ofstream(target, std::ios::binary).close();
  std::filesystem::resize_file(target, 24 << 20);
  ntfs_test::Opened d = Place(target, 512, true);
  VolumeParameters v;
  v.sectors_per_block = 8;
  // The copy's plan as PlanCopyOrResize gives it, for the figures the
  // destination must take as the engine's.
  NtfsDestinationPlacement where;
  where.sector_size = 512;
  where.start = d.processor->start();
  where.partition_size = d.processor->partition_size();
  where.fs_size = d.processor->fs_size();
  where.on_disk = true;
  NtfsPlannedLayout plan;
  ASSERT_EQ(CodeOf([&] { plan = PlanCopyOrResize(p, where, v).layout; }), 0);
  ASSERT_EQ(CodeOf([&] { d.processor->CalculateParameters(&v, &p); }), 0);
  const NtfsGeometry& planned = d.processor->geometry();
  // The cluster size and count have one home, the engine's figures: the
  // plan's are read there.
  EXPECT_EQ(d.processor->sectors_per_block(), 8u);
  EXPECT_EQ(plan.sectors_per_cluster, d.processor->sectors_per_block());
  EXPECT_EQ(plan.cluster_count, d.processor->block_count());
  EXPECT_EQ(planned.sectors_per_record, g.sectors_per_record);
  ASSERT_EQ(CodeOf([&] { d.processor->Resize(p); }), 0);
  EXPECT_EQ(plan.cluster_count, d.processor->block_count());
  const std::vector<uint8_t> written = orvik_test::ReadBytes(target, 0, 512);
  const BootSectorView w(written.data());
  EXPECT_EQ(w.sectors_per_cluster(), d.processor->sectors_per_block());
  EXPECT_EQ(w.mft_cluster(), planned.mft_cluster);
  EXPECT_EQ(w.mft_mirror_cluster(), planned.mft_mirror_cluster);
  EXPECT_EQ(w.hidden_sectors(), planned.hidden_sectors);
}
}  // namespace

namespace {

// The partition-information record a full check of the volume gives.
PartitionInformation CheckedRecord(const std::string& image) {
  PartitionInformation info;
  ntfs_test::Opened o = Place(image);
  o.processor->ReadSuperblock();
  o.processor->ReadControlStructures(0, nullptr);
  o.processor->GetPartitionInformation(info);
  return info;
}

// A written volume opened from its record: the boot sector takes the volume's
// size, the geometry and hidden sectors, its backup goes to the last sector,
// and the dirty flag reads back.
TEST(NtfsLabel, ReplayJournalFinishesTheBootSectorsAndMarksDirty) {
  if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img");
  ntfs_test::MakeNtfs(image, 16 << 20, 512, 4096);
  const PartitionInformation info = CheckedRecord(image);
  ntfs_test::Opened o = Place(image, 512, true);
  ASSERT_EQ(CodeOf([&] { o.processor->SetPartitionInformation(info); }), 0);
  VolumeParameters parameters;
  parameters.set_dirty = true;
  parameters.boot_base = 0;
  ASSERT_EQ(CodeOf([&] { o.processor->ReplayJournal(&parameters); }), 0);
  o.disk.reset();
  const uint64_t sectors = (16 << 20) / 512;
  const std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 0, 512);
  EXPECT_EQ(BootSectorView(boot.data()).total_sectors(), (sectors - 1) / 8 * 8);
  EXPECT_EQ(orvik_test::ReadBytes(image, (sectors - 1) * 512, 512), boot) << "the backup boot sector";
  const std::string m = orvik_test::RunTool({"ntfsinfo", "-f", "-m", image}).out;
  EXPECT_NE(m.find("Volume Flags: 0x0001"), std::string::npos) << m;
}


// The finishing of a volume mkntfs made (its total sectors end inside a
// cluster): a processor that read the boot sector keeps mkntfs's total, one
// opened from a record counts the clusters' sectors; either way the backup is
// where the check reads it (sector `total`) and where ntfsfix reads it (the
// partition's last sector), and both call the volume sound.
TEST(NtfsLabel, ReplayJournalLeavesABackupTheCheckAndNtfsfixFind) {
  if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "mkntfs (ntfs-3g) is not installed";
  const uint64_t sectors = (16 << 20) / 512;
  for (const uint32_t cluster : {1024u, 4096u}) {
    for (const bool from_record : {false, true}) {
      const std::string what = std::to_string(cluster) + (from_record ? ", from a record" : ", from the disk");
      orvik_test::ScratchDir dir;
      const std::string image = dir.Join("v.img");
      ntfs_test::MakeNtfs(image, 16 << 20, 512, cluster);
      ASSERT_EQ(BootSectorView(orvik_test::ReadBytes(image, 0, 512).data()).total_sectors(), sectors - 1) << what;
      const PartitionInformation info = CheckedRecord(image);
      {
        ntfs_test::Opened o = Place(image, 512, true);
        if (from_record)
          ASSERT_EQ(CodeOf([&] { o.processor->SetPartitionInformation(info); }), 0) << what;
        else
          ASSERT_EQ(CodeOf([&] { o.processor->ReadSuperblock(); }), 0) << what;
        ASSERT_EQ(CodeOf([&] { o.processor->ReplayJournal(nullptr); }), 0) << what;
      }
      const std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 0, 512);
      const uint64_t total = BootSectorView(boot.data()).total_sectors();
      if (!from_record) {
        EXPECT_EQ(total, sectors - 1) << what;
      }
      EXPECT_EQ(orvik_test::ReadBytes(image, total * 512, 512), boot) << what;
      EXPECT_EQ(orvik_test::ReadBytes(image, (sectors - 1) * 512, 512), boot) << what;
      ntfs_test::Opened o = Place(image);
      ASSERT_EQ(CodeOf([&] {
                  o.processor->ReadSuperblock();
                  o.processor->ReadControlStructures(0, nullptr);
                }),
                0)
          << what;
      for (const CheckFinding& f : o.processor->findings().all()) ADD_FAILURE() << what << ": " << f.where << ": " << f.what;
      const orvik_test::ToolResult fix = orvik_test::RunTool({"ntfsfix", "-n", image});
      EXPECT_EQ(fix.status, 0) << what << "\n" << fix.out << fix.err;
    }
  }
}

}  // namespace

// Records transferred side by side read what one record at a time reads, and
// write back (with their $MFTMirr copies) what the volume then reads record
// by record and the checker accepts: records of half a cluster, of one
// cluster and of two.
TEST(NtfsRecordIo, RecordsSideBySideMatchOneAtATime) {
  SKIP_WITHOUT_NTFS_TOOLS();
  for (const uint32_t cluster : {512u, 1024u, 4096u}) {
    orvik_test::ScratchDir dir;
    const std::string image = dir.Join("v.img");
    ntfs_test::MakeNtfs(image, 16 << 20, 512, cluster);
    const std::vector<uint8_t> before = orvik_test::ReadBytes(image, 0, 16 << 20);
    {
      ntfs_test::Opened o = Place(image, 512, true);
      NTFSProcessor& p = *o.processor;
      p.ReadSuperblock();
      p.LoadMFT();
      const uint32_t n = std::min<uint32_t>(p.records().record_count(), 24);
      const size_t rb = size_t{p.geometry().sectors_per_record} * p.sector_size();
      // The transfers go through ReadSectors/WriteSectors, which take
      // sector-aligned buffers only.
      AlignedBuffer together(n * rb, p.sector_size()), single(n * rb, p.sector_size());
      std::memset(together.Get(), 0, together.Size());
      std::memset(single.Get(), 0, single.Size());
      const auto bytes = [](const AlignedBuffer& b) { return std::vector<uint8_t>(b.Get(), b.Get() + b.Size()); };
      p.records().ReadMany(together.Get(), 0, n);
      for (uint32_t i = 0; i < n; ++i) p.records().Read(single.Get() + i * rb, i);
      EXPECT_EQ(bytes(together), bytes(single)) << cluster;
      p.records().WriteMany(together.Get(), 0, n);
      EXPECT_EQ(CodeOf([&] { p.records().ReadMany(together.Get(), p.records().record_count() - 1, 2); }),
                CodeOf([&] { p.records().Read(single.Get(), p.records().record_count()); }))
          << cluster;
    }
    EXPECT_EQ(orvik_test::ReadBytes(image, 0, 16 << 20), before) << cluster;
    EXPECT_EQ(CheckCode(image), 0) << cluster;
  }
}
