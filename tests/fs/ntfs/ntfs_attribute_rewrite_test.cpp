// Rewriting non-resident attributes for larger clusters: a table of run layouts at group edges, and every attribute of real mkntfs volumes checked against the group placement it reads.
#include "fs/ntfs/ntfs_attribute_rewrite.h"

#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_cluster_groups.h"
#include "fs/ntfs/ntfs_cluster_groups_order.h"
#include "fs/ntfs/ntfs_processor.h"
#include "fs/ntfs/ntfs_relocation.h"
#include "fs/ntfs/ntfs_runlist.h"
#include "fs/ntfs/ntfs_structures.h"
#include "ntfs_test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using resizer::AttributeRewriteContext;
using resizer::RunlistEncoder;
using resizer::ntfs::Le16;
using resizer::ntfs::Le64;
using resizer::ntfs::PutLe16;
using resizer::ntfs::PutLe32;
using resizer::ntfs::PutLe64;

// Marks a hole both in the tables of runs here and in the LCNs that Runlist::Next yields, so
// decoded and expected clusters compare directly.
constexpr uint32_t S = 0xFFFFFFFFu;

struct TestRun {
  uint32_t lcn;  // S: sparse
  uint32_t length;
};

// Mapping pairs written run by run (consecutive sparse runs stay apart).
std::vector<uint8_t> EncodeRuns(const std::vector<TestRun>& runs) {
  // Each run becomes a header byte (length bytes in the low nibble, offset bytes in the high one),
  // then both numbers, low byte first. {100, 2}, {200, 4} gives 0x11 2 100, 0x11 4 100, 0.
  std::vector<uint8_t> out;
  int64_t previous = 0;
  // The fewest bytes that hold v as a signed number. 127 fits in one, but 128 needs two, because
  // its top bit would otherwise read as a sign.
  auto bytes_of = [](int64_t v) {
    uint32_t n = 1;
    while (n < 8 && (v < -(int64_t{1} << (8 * n - 1)) || v >= (int64_t{1} << (8 * n - 1)))) ++n;
    return n;
  };
  for (const TestRun& r : runs) {
    const uint32_t l = bytes_of(r.length);
    // Offsets are relative to the previous real run. A hole has no offset bytes at all, which is
    // what tells it from a run at delta 0.
    const int64_t delta = r.lcn == S ? 0 : int64_t{r.lcn} - previous;
    const uint32_t o = r.lcn == S ? 0 : bytes_of(delta);
    out.push_back(static_cast<uint8_t>(l | (o << 4)));
    for (uint32_t i = 0; i < l; ++i) out.push_back(static_cast<uint8_t>(uint64_t{r.length} >> (8 * i)));
    for (uint32_t i = 0; i < o; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i)));
    // A hole leaves the base alone: in {100, 10}, {S, 6}, {300, 16} the last delta is 200, counted
    // from 100, and takes two bytes.
    if (r.lcn != S) previous = r.lcn;
  }
  out.push_back(0);
  return out;
}

// A non-resident attribute header of 72 bytes with the given runs.
std::vector<uint8_t> MakeAttribute(uint64_t first_vcn, uint64_t last_vcn, uint16_t flags, uint8_t cu,
                                   uint64_t allocated, uint64_t compressed, const std::vector<TestRun>& runs) {
  const std::vector<uint8_t> pairs = EncodeRuns(runs);
  // The pairs are padded with zeros to a multiple of 8, so 7 bytes of pairs give an attribute of
  // 80 bytes and 9 give 88.
  std::vector<uint8_t> a(72 + (pairs.size() + 7) / 8 * 8, 0);
  PutLe32(a.data(), 0x80);
  PutLe32(a.data() + 4, static_cast<uint32_t>(a.size()));
  a[8] = 1;
  PutLe16(a.data() + 12, flags);
  PutLe16(a.data() + 14, 3);
  PutLe64(a.data() + 16, first_vcn);
  PutLe64(a.data() + 24, last_vcn);
  PutLe16(a.data() + 32, 72);
  a[34] = cu;
  // Allocated, data and initialized size all start equal. The rewrite is expected to change only
  // the first, so the other two must come back as they were.
  PutLe64(a.data() + 40, allocated);
  PutLe64(a.data() + 48, allocated);
  PutLe64(a.data() + 56, allocated);
  // The field is written even for a plain attribute. The test then checks that the rewrite leaves
  // it alone when the new flags say neither compressed nor sparse.
  PutLe64(a.data() + 64, compressed);
  std::memcpy(a.data() + 72, pairs.data(), pairs.size());
  return a;
}

// The destination clusters the encoder holds, one entry per cluster.
std::vector<uint32_t> Decode(const std::vector<uint8_t>& header, RunlistEncoder& out, uint32_t clusters) {
  // Flush comes first, since the bytes at Data() are read up to the count it returns.
  const uint32_t n = out.Flush();
  const uint32_t offset = Le16(header.data() + 32);
  // The new pairs go behind the rewritten header, so the caller must pass the attribute after
  // RemapNonResidentAttribute has put the new VCN range into it.
  std::vector<uint8_t> a(header.begin(), header.begin() + offset);
  a.insert(a.end(), out.Data(), out.Data() + n);
  // Rounds up to 8 and adds 8 more, so at least eight zero bytes follow the pairs and the list
  // ends inside the buffer.
  a.resize((a.size() + 7) / 8 * 8 + 8, 0);
  PutLe32(a.data() + 4, static_cast<uint32_t>(a.size()));
  resizer::Runlist runs(clusters, resizer::ntfs::AttributeView(a.data()));
  std::vector<uint32_t> v;
  uint32_t lcn = 0, length = 0;
  while (runs.Next(lcn, length))
    for (uint32_t i = 0; i < length; ++i) v.push_back(lcn == S ? S : lcn + i);
  return v;
}

// A small real volume for tests whose attributes are built in memory. Members are destroyed in
// reverse order, so the record goes before the processor whose records it was built on, and the
// scratch directory goes last.
struct Source {
  orvik_test::ScratchDir dir;
  ntfs_test::Opened o;
  std::unique_ptr<resizer::FileRecord> record;
  bool Open(uint32_t cluster) {
    const std::string image = dir.Join("v.img");
    ntfs_test::MakeNtfs(image, 16 << 20, 512, cluster);
    o = ntfs_test::Place(image);
    if (o.processor == nullptr) return false;
    // The superblock is read before the control structures, and the record is made only after both
    // succeed. Any failure returns false, with record still null.
    if (ntfs_test::CodeOf([&] { o.processor->ReadSuperblock(); }) != 0) return false;
    if (ntfs_test::CodeOf([&] { o.processor->ReadControlStructures(0, nullptr); }) != 0) return false;
    record.reset(new resizer::FileRecord(o.processor->records(), false));
    // Record 5 is the root directory. The tests only pass it along as the holder of an attribute
    // that does not really lie in it.
    record->Load(5, nullptr);
    return true;
  }
};

// Each row gives one extent, and sometimes its successor, and the result for groups of r clusters.
// A group takes the destination of its first real cluster and is a hole only if it has none. A
// group begun in an earlier extent belongs to that extent: with r 4 and VCNs 6 to 11, group 1 (4
// to 7) is already taken, so only group 2 is written, from LCN 200.
TEST(NtfsAttributeRewriteTest, RunsAtGroupEdgesFollowTheFirstRealCluster) {
  if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "needs mkntfs";
  Source src;
  ASSERT_TRUE(src.Open(512));
  struct Case {
    const char* what;
    uint32_t r;
    uint64_t first, last;
    uint16_t flags;
    uint8_t cu;
    std::vector<TestRun> runs;
    std::vector<TestRun> next;  // the following extent's runs (empty: last extent)
    // False when no group begins inside the extent. VCNs 5 to 7 at r 4 all belong to group 1,
    // which began at VCN 4, so nothing is left to write.
    bool kept;
    uint64_t new_first, new_last;
    std::vector<uint32_t> clusters;  // destination clusters, S sparse; remap is lcn + 1000
    uint16_t new_flags;
    uint8_t new_cu;
    uint64_t compressed_clusters;  // destination clusters in the compressed size (VCN-0 sparse or compressed)
  };
  const std::vector<Case> cases = {
      {"head used up by the previous extent", 4, 6, 11, 0, 0, {{100, 2}, {200, 4}}, {}, true, 2, 2, {1200}, 0, 0, 0},
      {"all clusters in the previous extent", 4, 5, 7, 0, 0, {{100, 3}}, {}, false, 2, 1, {}, 0, 0, 0},
      {"five real clusters, then three skipped", 4, 0, 8, 0, 0, {{100, 5}, {300, 4}}, {}, true, 0, 2,
       {1100, 1104, 1303}, 0, 0, 0},
      {"sparse six, real data decides", 4, 0, 8, 0, 0, {{S, 6}, {500, 3}}, {}, true, 0, 2, {S, 1500, 1502}, 0, 0, 0},
      {"sparse six, sparse two decides", 4, 0, 11, 0, 0, {{S, 6}, {S, 4}, {700, 2}}, {}, true, 0, 2, {S, S, 1700}, 0,
       0, 0},
      {"sparse tail of the last extent", 4, 0, 5, 0x8000, 0, {{100, 2}, {S, 4}}, {}, true, 0, 1, {1100, S}, 0x8000, 0,
       1},
      {"last group reaches into the next extent", 4, 0, 5, 0, 0, {{100, 4}, {S, 2}}, {{S, 1}, {800, 1}}, true, 0, 1,
       {1100, 1800}, 0, 0, 0},
      {"next extent sparse over the rest of the group", 4, 0, 5, 0, 0, {{100, 4}, {S, 2}}, {{S, 2}, {800, 4}}, true, 0,
       1, {1100, S}, 0, 0, 0},
      {"compressed unit 16 at r 16 is no longer compressed", 16, 0, 31, 0x8001, 4, {{100, 10}, {S, 22}}, {}, true, 0,
       1, {1100, S}, 0x8000, 0, 1},
      {"compressed unit 16 at r 4 keeps 4 clusters a unit", 4, 0, 31, 0x0001, 4, {{100, 10}, {S, 6}, {300, 16}}, {},
       true, 0, 7, {1100, 1104, 1108, S, 1300, 1304, 1308, 1312}, 0x0001, 2, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The source volume has 512-byte clusters, so r 4 means destination clusters of 2048 bytes.
    const uint64_t cb = 512ull * c.r;
    uint64_t real = 0;
    for (const TestRun& run : c.runs) real += run.lcn == S ? 0 : run.length;
    // The compressed size counts real clusters only, while the allocated size covers the holes too
    // and runs from VCN 0 even if the extent starts later.
    std::vector<uint8_t> attr = MakeAttribute(c.first, c.last, c.flags, c.cu, (c.last + 1) * 512, real * 512, c.runs);
    std::vector<uint8_t> next;
    // The successor starts right after the last VCN. It matters when the final group is still all
    // holes at the end of this extent: with last VCN 5 and r 4, VCNs 6 and 7 decide.
    if (!c.next.empty()) next = MakeAttribute(c.last + 1, c.last + 4, c.flags, c.cu, 0, 0, c.next);
    // The rewrite works in place, so the old header is kept to compare with.
    const std::vector<uint8_t> original = attr;
    uint32_t calls = 0;
    AttributeRewriteContext ctx;
    ctx.source = &src.o.processor->records();
    ctx.ratio = c.r;
    ctx.destination_cluster_bytes = static_cast<uint32_t>(cb);
    // Adding 1000 keeps the chosen source cluster readable in the result: 1104 means that LCN 104
    // decided the group. The count shows whether anything was remapped.
    ctx.remap_block = [&](uint32_t lcn) {
      ++calls;
      return lcn + 1000;
    };
    RunlistEncoder out;
    out.Init(1024);
    bool kept = false;
    ASSERT_EQ(ntfs_test::CodeOf([&] {
                kept = resizer::RemapNonResidentAttribute(ctx, *src.record, attr.data(), out,
                                                          next.empty() ? nullptr : next.data());
              }),
              0);
    ASSERT_EQ(kept, c.kept);
    // A dropped extent must not have asked for a single destination cluster. Its header and runs
    // are not looked at further.
    if (!kept) {
      EXPECT_EQ(calls, 0u);
      continue;
    }
    EXPECT_EQ(Le64(attr.data() + 16), c.new_first);
    EXPECT_EQ(Le64(attr.data() + 24), c.new_last);
    EXPECT_EQ(Decode(attr, out, 1 << 20), c.clusters);
    // The allocated size is rounded up to whole destination clusters: 9 source clusters are 4608
    // bytes and become 6144 at r 4.
    EXPECT_EQ(Le64(attr.data() + 40), (Le64(original.data() + 40) + cb - 1) / cb * cb);
    EXPECT_EQ(Le16(attr.data() + 12), c.new_flags);
    EXPECT_EQ(attr[34], c.new_cu);
    // The mask takes the compression bits and the sparse flag. With either set, the compressed
    // size counts whole destination clusters: 26 real clusters in 7 groups at r 4 go from 13312 to
    // 14336 bytes.
    if ((c.new_flags & 0x80FF) != 0) {
      EXPECT_EQ(Le64(attr.data() + 64), c.compressed_clusters * cb);
    } else {
      EXPECT_EQ(Le64(attr.data() + 64), Le64(original.data() + 64));
    }
    // Unchanged: type, id, data and initialized sizes.
    EXPECT_EQ(std::memcmp(attr.data(), original.data(), 12), 0);
    EXPECT_EQ(std::memcmp(attr.data() + 14, original.data() + 14, 2), 0);
    EXPECT_EQ(std::memcmp(attr.data() + 48, original.data() + 48, 16), 0);
  }
}

// Each attribute is sound but for one thing, so the code returned belongs to that damage. At ratio
// 8 the first two cover exactly one group, VCNs 0 to 7, and need no next extent.
TEST(NtfsAttributeRewriteTest, BadRunsAndHugeSizesAreErrors) {
  if (!orvik_test::HaveTool("mkntfs")) GTEST_SKIP() << "needs mkntfs";
  Source src;
  ASSERT_TRUE(src.Open(512));
  AttributeRewriteContext ctx;
  ctx.source = &src.o.processor->records();
  ctx.ratio = 8;
  ctx.destination_cluster_bytes = 4096;
  ctx.remap_block = [](uint32_t lcn) { return lcn; };
  RunlistEncoder out;
  out.Init(1024);
  // A run beyond the volume's clusters.
  std::vector<uint8_t> beyond = MakeAttribute(0, 7, 0, 0, 4096, 0, {{src.o.processor->block_count(), 8}});
  // The run starts at block_count(), the first LCN past the last valid one.
  EXPECT_EQ(ntfs_test::CodeOf([&] { resizer::RemapNonResidentAttribute(ctx, *src.record, beyond.data(), out); }),
            0x7001C);
  // An allocated size that overflows once rounded up.
  std::vector<uint8_t> huge = MakeAttribute(0, 7, 0, 0, ~uint64_t{0} - 5, 0, {{100, 8}});
  // Rounding up to 4096 adds 4095 before dividing, which would wrap a value 5 below the 64-bit
  // maximum to a small size.
  EXPECT_EQ(ntfs_test::CodeOf([&] { resizer::RemapNonResidentAttribute(ctx, *src.record, huge.data(), out); }),
            0x70019);
  // A next extent that does not follow.
  std::vector<uint8_t> tail = MakeAttribute(0, 9, 0, 0, 8192, 0, {{100, 8}, {S, 2}});
  // Group 1 has only holes at VCNs 8 and 9, so the next extent has to decide it. That extent would
  // have to start at VCN 10, but it starts at 12.
  std::vector<uint8_t> far = MakeAttribute(12, 15, 0, 0, 0, 0, {{200, 4}});
  EXPECT_EQ(ntfs_test::CodeOf(
                [&] { resizer::RemapNonResidentAttribute(ctx, *src.record, tail.data(), out, far.data()); }),
            0x70001);
}

// Text that compresses.
std::string Compressible(uint32_t seed, size_t bytes) {
  // The same seed gives the same text on each run, as the output of mt19937 is fixed by the
  // standard. The last word is cut to reach the exact size.
  std::mt19937 rng(seed);
  const char* words[] = {"alpha ", "beta ", "gamma\n", "orvik ", "0123456789 "};
  std::string out;
  while (out.size() < bytes) out += words[rng() % 5];
  out.resize(bytes);
  return out;
}

// One attribute's extents, copied out of their records in VCN order, with
// the record number each lies in.
struct Extent {
  uint32_t record;
  std::vector<uint8_t> bytes;
};

// Gathers non-resident attributes through their base record, each as a chain of extents found by
// looking up the VCN after the last one. Without an attribute list the record itself is walked;
// with one, its entries lead to the extents in other records.
std::vector<std::vector<Extent>> AttributesOf(resizer::NTFSProcessor& p, uint32_t number) {
  std::vector<std::vector<Extent>> out;
  resizer::FileRecord record(p.records(), false);
  record.Load(number, nullptr);
  // Unused records and extension records yield nothing. The extents of the latter are reached from
  // their base record, so taking them here would count them twice.
  if (!record.InUse() || record.BaseRecord() != number) return out;
  // Copies outlive the local record and can be rewritten in place by the caller.
  auto copy = [](const uint8_t* a) {
    return std::vector<uint8_t>(a, a + resizer::ntfs::AttributeView(a).length());
  };
  const uint8_t* list = ntfs_test::AttrBytes(record.FindAttr(resizer::ntfs::kAttrAttributeList, 0, nullptr, 0));
  if (list == nullptr) {
    for (const resizer::ntfs::AttributeView v : record.EachAttribute()) {
      const uint8_t* a = v.data();
      // Only an extent at VCN 0 starts a chain; later ones are picked up by the loop below.
      // Resident attributes and those IsRebuiltAttribute names are left out.
      if (!v.non_resident() || v.lowest_vcn() != 0 || resizer::IsRebuiltAttribute(number, v)) continue;
      std::vector<Extent> extents;
      for (const uint8_t* e = a; e != nullptr;) {
        extents.push_back({number, copy(e)});
        const uint64_t next = resizer::ntfs::AttributeView(e).highest_vcn() + 1;
        e = ntfs_test::AttrBytes(record.FindAttr(v.type(), static_cast<uint32_t>(next), v.name(), v.name_length()));
      }
      out.push_back(std::move(extents));
    }
    return out;
  }
  // A non-resident list is itself an attribute to rewrite. It is added here because the loop over
  // the entries skips that type.
  if (resizer::ntfs::AttributeView(list).non_resident()) out.push_back({{number, copy(list)}});
  resizer::AttrListContext context(record);
  for (uint32_t at = 0; at < context.Length();) {
    const uint8_t* entry = context.Entries() + at;
    const resizer::ntfs::AttrListEntryView e(entry);
    // Advanced before the continue below, or a skipped entry would be read again forever.
    at += e.length();
    // A list has an entry for each extent, so only the one at VCN 0 starts a chain.
    if (e.lowest_vcn() != 0 || e.type() == resizer::ntfs::kAttrAttributeList ||
        resizer::IsRebuiltListEntry(number, entry))
      continue;
    const std::vector<uint8_t> name(e.name(), e.name() + 2 * e.name_length());
    const uint32_t type = e.type(), name_length = e.name_length();
    std::vector<Extent> extents;
    uint64_t vcn = 0;
    // Ends when no extent starts at vcn or when the attribute found is resident. A resident one
    // leaves the chain empty, and it is dropped after the loop.
    for (;;) {
      resizer::FileRecord* holder = nullptr;
      const uint8_t* a =
          ntfs_test::AttrBytes(context.FindAttr(&holder, type, static_cast<uint32_t>(vcn), name.data(), name_length));
      if (a == nullptr || !resizer::ntfs::AttributeView(a).non_resident()) break;
      // The holder may be an extension record. Its number is kept so that the test can load the
      // record in which the extent really lies.
      extents.push_back({holder != nullptr ? holder->Number() : number, copy(a)});
      vcn = resizer::ntfs::AttributeView(a).highest_vcn() + 1;
    }
    if (!extents.empty()) out.push_back(std::move(extents));
  }
  return out;
}

// Rewrites all collected attributes of a populated volume for three cluster sizes and compares
// them with an independent, simple calculation. The whole VCN map is expanded, and the first real
// cluster of each group is sent through the same placement. This checks which cluster is chosen
// and at which VCN, not where the placement puts it.
TEST(NtfsAttributeRewriteTest, EveryAttributeOfARealVolumeMatchesTheGroupPlacement) {
  if (!ntfs_test::HaveFuse()) GTEST_SKIP() << "needs FUSE and ntfs-3g";
  orvik_test::ScratchDir dir;
  const std::string image = dir.Join("v.img"), mnt = dir.Join("m");
  const uint32_t cluster = 512;
  ntfs_test::MakeNtfs(image, 48 << 20, 512, cluster);
  {
    mkdir(mnt.c_str(), 0755);
    // Declared before the file streams, so these are flushed and closed before the mount object is
    // destroyed. The image is opened only after this block.
    orvik_test::Mount m(image, mnt, "ntfs-3g", "compression");
    ASSERT_TRUE(m.ok());
    ntfs_test::Populate(mnt, 60, cluster, true);
    if (HasFatalFailure()) return;
    mkdir((mnt + "/c").c_str(), 0755);
    const char flag[4] = {0x00, 0x00, 0x08, 0x00};  // compressed, big-endian
    // Set on the directory before any file exists in it, because new files take the compression
    // attribute from their directory.
    ASSERT_EQ(setxattr((mnt + "/c").c_str(), "system.ntfs_attrib_be", flag, 4, 0), 0);
    for (int i = 0; i < 3; ++i)
      std::ofstream(mnt + "/c/text" + std::to_string(i), std::ios::binary) << Compressible(i, 200 * 1024 + i * 777);
    // A sparse compressed file: data, a hole, data.
    std::ofstream hole(mnt + "/c/holes", std::ios::binary);
    hole << Compressible(9, 40000);
    // Seeking far past the 40000 bytes written leaves a gap up to 3 MiB, so whole groups are holes
    // even at the largest ratio.
    hole.seekp(3 << 20);
    hole << Compressible(10, 30000);
    // Data and holes of a few clusters in turn: hundreds of runs, so the
    // stream spreads over extension records with extents ending anywhere.
    std::mt19937 rng(7);
    std::ofstream runs(mnt + "/runs", std::ios::binary);
    uint64_t at = 0;
    for (int k = 0; k < 900; ++k) {
      // Gaps are 1 to 5 clusters and data 1 to 3. A gap is thus shorter than the smallest group of
      // 8, and its group is decided by data beside it, often across an extent edge.
      at += (1 + rng() % 5) * cluster;
      runs.seekp(static_cast<std::streamoff>(at));
      const std::string data((1 + rng() % 3) * cluster, static_cast<char>('a' + k % 26));
      runs << data;
      at += data.size();
    }
  }
  ntfs_test::Opened o = ntfs_test::Place(image);
  ASSERT_NE(o.processor, nullptr);
  resizer::NTFSProcessor& p = *o.processor;
  ASSERT_EQ(ntfs_test::CodeOf([&] { p.ReadSuperblock(); }), 0);
  ASSERT_EQ(ntfs_test::CodeOf([&] { p.ReadControlStructures(0, nullptr); }), 0);
  CountedBitmap<Bitmap> used(&p.used_clusters());

  // With 512-byte source clusters these are ratios of 8, 32 and 128.
  for (uint32_t target : {4096u, 16384u, 65536u}) {
    SCOPED_TRACE(testing::Message() << "to " << target);
    const uint32_t r = target / cluster;
    resizer::ClusterGroupGeometry g;
    g.ratio = r;
    g.source_sectors_per_cluster = 1;
    g.destination_sectors_per_cluster = target / 512;
    // The count of used clusters serves as an upper bound, since a group holds at least one of
    // them.
    g.capacity_groups = used.CountSet(0, used.End());
    resizer::ClusterGroups groups(used, g);
    Bitmap pending(p.hashed_records());
    // Groups must be collected before the placement input is filled, as the destination size is
    // taken from Groups().
    ASSERT_EQ(ntfs_test::CodeOf([&] { resizer::CollectClusterGroups(p.records(), pending, groups); }), 0);
    resizer::GroupPlacementInput place;
    place.same_disk = false;
    place.source_clusters = p.block_count();
    place.destination_clusters = groups.Groups() + 64;
    place.source_boot_clusters = p.geometry().boot_clusters;
    // Rounded up, so a partly filled cluster still counts: 16 source boot clusters at r 128 would
    // give 1.
    place.destination_boot_clusters = (p.geometry().boot_clusters + r - 1) / r;
    place.gap_start = place.destination_boot_clusters;
    place.gap_end = place.gap_start + 32;
    resizer::GroupPlacement placement(groups, place);
    // The block map has to exist before RemapBlock is called, both by the rewrite and for the
    // expected values.
    ASSERT_EQ(ntfs_test::CodeOf([&] { placement.BuildBlockMap(); }), 0);

    Bitmap lists(p.records().record_count());
    AttributeRewriteContext ctx;
    ctx.source = &p.records();
    ctx.ratio = r;
    ctx.destination_cluster_bytes = target;
    ctx.remap_block = [&](uint32_t lcn) { return placement.RemapBlock(lcn); };
    ctx.groups = &groups;
    ctx.records_to_fix = &lists;
    // These counts prove at the end that the volume really held each kind of attribute, so the
    // loop cannot pass by finding nothing.
    uint32_t attributes = 0, multi = 0, compressed = 0, sparse = 0, list_records = 0;
    for (uint32_t n = 0; n < p.records().record_count(); ++n) {
      if (!p.hashed_records().Test(n)) continue;
      std::vector<std::vector<Extent>> attrs;
      ASSERT_EQ(ntfs_test::CodeOf([&] { attrs = AttributesOf(p, n); }), 0) << n;
      for (auto& extents : attrs) {
        SCOPED_TRACE(testing::Message() << "record " << n << " type " << resizer::ntfs::Le32(extents[0].bytes.data()));
        // The whole attribute's VCN -> LCN map, and what each destination cluster must be.
        std::vector<uint32_t> lcns;
        // Expanded before any extent is rewritten, as the rewrite changes these same bytes.
        // Joining the extents gives the groups that cross an edge their full set of clusters.
        for (const Extent& e : extents) {
          resizer::Runlist runs(p.block_count(), resizer::ntfs::AttributeView(e.bytes.data()));
          uint32_t lcn = 0, length = 0;
          while (runs.Next(lcn, length))
            for (uint32_t i = 0; i < length; ++i) lcns.push_back(lcn == S ? S : lcn + i);
        }
        // A short last group still gets a cluster: 10 source clusters at r 8 give 2. Entries stay
        // holes unless a real cluster is found.
        std::vector<uint32_t> expected((lcns.size() + r - 1) / r, S);
        uint64_t real_groups = 0;
        for (size_t w = 0; w < expected.size(); ++w) {
          for (size_t v = w * r; v < std::min(lcns.size(), (w + 1) * r); ++v)
            if (lcns[v] != S) {
              expected[w] = placement.RemapBlock(lcns[v]);
              ++real_groups;
              break;
            }
        }
        // The view needs bytes that stay as they were, while extents[0] is rewritten below.
        const std::vector<uint8_t> first_bytes = extents[0].bytes;
        const resizer::ntfs::AttributeView first(first_bytes.data());
        const bool is_compressed = (first.flags() & 0xFF) != 0, is_sparse = (first.flags() & 0x8000) != 0;
        ++attributes;
        multi += extents.size() > 1;
        compressed += is_compressed;
        sparse += is_sparse;
        const uint64_t old_allocated = first.allocated_size();
        // Each extent's new runs continue where the previous one's ended.
        std::vector<uint32_t> got;
        std::vector<uint8_t> head_of_first;
        for (size_t k = 0; k < extents.size(); ++k) {
          std::vector<uint8_t>& bytes = extents[k].bytes;
          // Extents are rewritten in ascending order, so the next one still has its source VCNs
          // and runs here, as the rewrite expects.
          const std::vector<uint8_t> next = k + 1 < extents.size() ? extents[k + 1].bytes : std::vector<uint8_t>();
          resizer::FileRecord record(p.records(), false);
          record.Load(extents[k].record, nullptr);
          RunlistEncoder out;
          out.Init(64 * 1024);
          bool kept = false;
          ASSERT_EQ(ntfs_test::CodeOf([&] {
                      kept = resizer::RemapNonResidentAttribute(ctx, record, bytes.data(), out,
                                                                next.empty() ? nullptr : next.data());
                    }),
                    0)
              << "extent " << k;
          // The extent lies wholly in a group that an earlier extent began, so it adds no
          // clusters.
          if (!kept) continue;
          // The new first VCN must equal the clusters gathered so far, which rules out both a gap
          // and an overlap between extents.
          ASSERT_EQ(Le64(bytes.data() + 16), got.size()) << "extent " << k;
          const std::vector<uint32_t> runs = Decode(bytes, out, place.destination_clusters);
          got.insert(got.end(), runs.begin(), runs.end());
          ASSERT_EQ(Le64(bytes.data() + 24) + 1, got.size()) << "extent " << k;
          // The sizes are checked on the extent at VCN 0, where NTFS keeps them. It is always
          // kept, because its first group begins in it.
          if (k == 0) head_of_first = bytes;
        }
        ASSERT_EQ(got, expected);
        ASSERT_FALSE(head_of_first.empty());
        const resizer::ntfs::AttributeView rewritten(head_of_first.data());
        EXPECT_EQ(rewritten.allocated_size(), (old_allocated + target - 1) / target * target);
        EXPECT_EQ(rewritten.data_size(), first.data_size());
        if (is_compressed) {
          const uint32_t cu = first.compression_unit();
          // r is a power of two, so this is its logarithm: 3, 5 and 7. A unit of 4 (16 clusters)
          // becomes 1 at r 8, and at r 32 the attribute is no longer compressed.
          const uint32_t s = __builtin_ctz(r);
          EXPECT_EQ(rewritten.compression_unit(), cu <= s ? 0u : cu - s);
          EXPECT_EQ((rewritten.flags() & 0xFF) != 0, cu > s);
        }
        // Single-extent compressed or sparse attributes: the compressed size
        // counts exactly the real destination clusters.
        if ((rewritten.flags() & 0x80FF) != 0 && extents.size() == 1) {
          EXPECT_EQ(rewritten.compressed_size(), real_groups * target);
        }
        if (first.is_attribute_list()) {
          ++list_records;
          // Rewriting an attribute list must mark its record in records_to_fix.
          EXPECT_TRUE(lists.Test(n));
        }
      }
    }
    EXPECT_GT(attributes, 50u);
    EXPECT_GT(multi, 0u);
    EXPECT_GT(list_records, 0u);
    EXPECT_GT(compressed, 0u);
    EXPECT_GT(sparse, 0u);
    // Equal counts mean that no record without a non-resident list was marked.
    EXPECT_EQ(lists.CountSet(0, lists.End()), list_records);
  }
}

}  // namespace
