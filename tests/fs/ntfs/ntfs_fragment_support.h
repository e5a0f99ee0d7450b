// Helpers of the NTFS $MFT rebuild tests: a volume whose $MFT ntfs-3g grew into one-cluster holes, a $MFT scattered by relocating its clusters on an unmounted image, and resizes to 512-byte clusters.
#pragma once

#include "fs/ntfs/file_record.h"
#include "fs/ntfs/ntfs_runlist.h"
#include "fs/ntfs/ntfs_structures.h"
#include "ntfs_resize_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace ntfs_fragment_test {

// A 4 KiB-cluster volume of `bytes` whose $MFT is fragmented by ntfs-3g
// itself: the volume is filled with one-cluster files (ntfs-3g then spends
// its MFT zone on data too), every other one is deleted, and `small` small
// files are created; each $MFT extension then takes the one-cluster holes.
// With enough small files ntfs-3g gives $MFT an attribute list of its own.
struct FragmentedMft {
  orvik_test::ScratchDir dir;
  std::string image = dir.Join("source.img");
  ntfs_resize_test::Manifest manifest;
  ntfs_test::Listing listing;
  bool ok = false;

  FragmentedMft(uint64_t bytes, uint32_t small) {
    ntfs_test::MakeNtfs(image, bytes, 512, 4096, "Fragmented");
    const std::string mnt = dir.Join("mnt");
    std::filesystem::create_directories(mnt);
    {
      orvik_test::Mount m(image, mnt, "ntfs-3g", "");
      if (!m.ok()) return;
      std::filesystem::create_directories(mnt + "/fill");
      std::filesystem::create_directories(mnt + "/small");
      uint32_t filled = 0;
      for (;; ++filled) {
        const std::string path = mnt + "/fill/" + std::to_string(filled);
        std::string block(4096, static_cast<char>('a' + filled % 26));
        std::memcpy(block.data(), &filled, sizeof filled);
        std::ofstream out(path, std::ios::binary);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        out.close();
        if (!out.good()) {
          std::filesystem::remove(path);
          break;
        }
      }
      for (uint32_t i = 0; i < filled; i += 2) std::filesystem::remove(mnt + "/fill/" + std::to_string(i));
      for (uint32_t i = 0; i < small; ++i) {
        std::ofstream out(mnt + "/small/" + std::to_string(i), std::ios::binary);
        out << "small file " << i << '\n';
        out.close();
        if (!out.good()) return;
      }
      manifest = ntfs_resize_test::TakeManifest(mnt);
      ok = filled > 1000 && manifest.size() == small + filled / 2;
    }
    listing = ntfs_test::CountListing(image);
  }
};

// Scatters `count` clusters of the $MFT of an unmounted image (one without
// an attribute list) from its VCN `first` on: each is copied to a free
// cluster taken in turn from the lower and the upper half of the volume, the
// old cluster is freed in $Bitmap and record 0's runlist (and its $MFTMirr
// copy) rewritten, so that $MFT gets one run per scattered cluster. True
// when done. Uses the library's record and runlist code on raw image bytes.
inline bool ScatterMftClusters(const std::string& image, uint32_t first, uint32_t count) {
  using namespace resizer;
  using namespace resizer::ntfs;
  ntfs_test::Opened o = ntfs_test::Place(image, 512, true);
  if (o.processor == nullptr || ntfs_test::CodeOf([&] { o.processor->ReadSuperblock(); }) != 0) { ADD_FAILURE() << "scatter: line " << __LINE__; return false; }
  const std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 0, 512);
  const uint64_t cluster = uint64_t{Le16(boot.data() + 11)} * boot[13];
  const uint64_t clusters = Le64(boot.data() + 40) * Le16(boot.data() + 11) / cluster;
  const uint64_t mft = Le64(boot.data() + 48) * cluster, mirror = Le64(boot.data() + 56) * cluster;
  const uint32_t rb = o.processor->records().record_bytes();
  auto load = [&](FileRecord& r, uint32_t n) {
    const std::vector<uint8_t> raw = orvik_test::ReadBytes(image, mft + uint64_t{n} * rb, rb);
    r.Load(n, raw.data());
  };
  FileRecord mft_record(o.processor->records(), false), bitmap_record(o.processor->records(), false);
  load(mft_record, kRecordMft);
  load(bitmap_record, kRecordBitmap);  // NOTE: records 0 to 15 lie in the first run
  if (mft_record.FindAttr(kAttrAttributeList, 0, nullptr, 0)) { ADD_FAILURE() << "scatter: line " << __LINE__; return false; }
  uint8_t* data = ntfs_test::AttrBytes(mft_record.FindAttr(kAttrData, 0, nullptr, 0));
  const uint8_t* bitmap_data = ntfs_test::AttrBytes(bitmap_record.FindAttr(kAttrData, 0, nullptr, 0));
  if (data == nullptr || bitmap_data == nullptr) { ADD_FAILURE() << "scatter: line " << __LINE__; return false; }
  // The $MFT clusters in VCN order, and the $Bitmap bytes.
  std::vector<uint32_t> lcns;
  {
    Runlist runs(static_cast<uint32_t>(clusters), AttributeView(data));
    uint32_t lcn = 0, length = 0;
    while (runs.Next(lcn, length))
      for (uint32_t i = 0; i < length; ++i) lcns.push_back(lcn + i);
  }
  std::vector<std::pair<uint32_t, uint32_t>> bitmap_runs;
  std::vector<uint8_t> bits;
  {
    Runlist runs(static_cast<uint32_t>(clusters), AttributeView(bitmap_data));
    uint32_t lcn = 0, length = 0;
    while (runs.Next(lcn, length)) {
      bitmap_runs.emplace_back(lcn, length);
      const std::vector<uint8_t> part = orvik_test::ReadBytes(image, uint64_t{lcn} * cluster, size_t{length} * cluster);
      bits.insert(bits.end(), part.begin(), part.end());
    }
  }
  if (bits.size() * 8 < clusters || uint64_t{first} + count > lcns.size()) { ADD_FAILURE() << "scatter: line " << __LINE__; return false; }
  auto used = [&](uint64_t c) { return (bits[c / 8] >> (c % 8) & 1) != 0; };
  auto mark = [&](uint64_t c, bool on) {
    bits[c / 8] = static_cast<uint8_t>(on ? bits[c / 8] | (1u << (c % 8)) : bits[c / 8] & ~(1u << (c % 8)));
  };
  // Free clusters of each half, the upper one from the volume's end:
  // consecutive moved clusters alternate between them, so no two of them
  // make one run and every used cluster lies between the two.
  std::vector<uint32_t> halves[2];
  for (uint64_t c = 1; c + 1 < clusters; ++c)
    if (!used(c)) halves[c < clusters / 2 ? 0 : 1].push_back(static_cast<uint32_t>(c));
  std::reverse(halves[1].begin(), halves[1].end());
  if (halves[0].size() < count / 2 + 1 || halves[1].size() < count / 2 + 1) { ADD_FAILURE() << "scatter: line " << __LINE__; return false; }
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t target = halves[k % 2][k / 2];
    uint32_t& lcn = lcns[first + k];
    orvik_test::WriteBytes(image, uint64_t{target} * cluster, orvik_test::ReadBytes(image, uint64_t{lcn} * cluster, cluster));
    mark(lcn, false);
    mark(target, true);
    lcn = target;
  }
  // Record 0's new runlist.
  RunlistEncoder encoder;
  encoder.Init(rb);
  for (uint32_t lcn : lcns) encoder.AddRun(lcn, 1);
  const uint32_t encoded = encoder.Flush();
  const uint32_t offset = AttributeView(data).mapping_pairs_offset();
  if (ntfs_test::CodeOf([&] { data = mft_record.ResizeAttr(MutableAttributeView(data), offset + encoded).data(); }) != 0) { ADD_FAILURE() << "scatter: line " << __LINE__; return false; }
  std::memset(data + offset, 0, Le32(data + 4) - offset);
  std::memcpy(data + offset, encoder.Data(), encoded);
  std::vector<uint8_t> image0(rb);
  mft_record.Save(image0.data());
  orvik_test::WriteBytes(image, mft, image0);
  orvik_test::WriteBytes(image, mirror, image0);
  size_t at = 0;
  for (const auto& [lcn, length] : bitmap_runs) {
    orvik_test::WriteBytes(image, uint64_t{lcn} * cluster,
                           std::vector<uint8_t>(bits.begin() + static_cast<std::ptrdiff_t>(at),
                                                bits.begin() + static_cast<std::ptrdiff_t>(at + size_t{length} * cluster)));
    at += size_t{length} * cluster;
  }
  return true;
}

// Splits the one-run $DATA of $LogFile (record 2) of an unmounted image
// into two extents, the second in a new extension record (the first free
// record from 24 on), under a resident attribute list in record 2 (and its
// $MFTMirr copy). A $LogFile whose data needs more than its own record.
inline bool SplitLogFileData(const std::string& image) {
  using namespace resizer;
  using namespace resizer::ntfs;
  ntfs_test::Opened o = ntfs_test::Place(image, 512, true);
  if (o.processor == nullptr || ntfs_test::CodeOf([&] { o.processor->ReadSuperblock(); }) != 0) return false;
  const std::vector<uint8_t> boot = orvik_test::ReadBytes(image, 0, 512);
  const uint64_t cluster = uint64_t{Le16(boot.data() + 11)} * boot[13];
  const uint32_t clusters = static_cast<uint32_t>(Le64(boot.data() + 40) * Le16(boot.data() + 11) / cluster);
  const uint64_t mft = Le64(boot.data() + 48) * cluster, mirror = Le64(boot.data() + 56) * cluster;
  const uint32_t rb = o.processor->records().record_bytes();
  NtfsRecordStore& store = o.processor->records();
  FileRecord mft_record(store, false), log(store, false), extension(store, false);
  mft_record.Load(kRecordMft, orvik_test::ReadBytes(image, mft, rb).data());
  log.Load(kRecordLogFile, orvik_test::ReadBytes(image, mft + 2u * rb, rb).data());
  // The $MFT's single run, and its bitmap.
  uint32_t mft_lcn = 0, mft_length = 0, bitmap_lcn = 0, bitmap_length = 0;
  {
    const std::optional<MutableAttributeView> mft_data = mft_record.FindAttr(kAttrData, 0, nullptr, 0);
    if (!mft_data) { ADD_FAILURE() << "split: no $MFT data"; return false; }
    Runlist runs(clusters, *mft_data);
    if (!runs.Next(mft_lcn, mft_length) || runs.Next(bitmap_lcn, bitmap_length)) { ADD_FAILURE() << "split: $MFT has more than one run"; return false; }
    const uint8_t* b = ntfs_test::AttrBytes(mft_record.FindAttr(kAttrBitmap, 0, nullptr, 0));
    if (b == nullptr || !AttributeView(b).non_resident()) { ADD_FAILURE() << "split: no $MFT bitmap"; return false; }
    Runlist bruns(clusters, AttributeView(b));
    if (!bruns.Next(bitmap_lcn, bitmap_length)) { ADD_FAILURE() << "split: empty $MFT bitmap"; return false; }
  }
  std::vector<uint8_t> bits = orvik_test::ReadBytes(image, uint64_t{bitmap_lcn} * cluster, cluster);
  const uint32_t records = static_cast<uint32_t>(uint64_t{mft_length} * cluster / rb);
  uint32_t free_record = 24;
  while (free_record < records && free_record / 8 < bits.size() && (bits[free_record / 8] >> (free_record % 8) & 1) != 0)
    ++free_record;
  if (free_record >= records || free_record / 8 >= bits.size()) { ADD_FAILURE() << "split: no free record"; return false; }
  // The two extents.
  uint8_t* data = ntfs_test::AttrBytes(log.FindAttr(kAttrData, 0, nullptr, 0));
  if (data == nullptr || !AttributeView(data).non_resident() || AttributeView(data).mapping_pairs_offset() != 64) { ADD_FAILURE() << "split: strange $LogFile data"; return false; }
  uint32_t lcn = 0, length = 0;
  {
    Runlist runs(clusters, AttributeView(data));
    if (!runs.Next(lcn, length) || length < 2) { ADD_FAILURE() << "split: $LogFile data is not one run"; return false; }
  }
  const uint32_t half = length / 2;
  auto encode = [](uint32_t at, uint32_t count) {
    RunlistEncoder e;
    e.Init(64);
    e.AddRun(at, count);
    const uint32_t n = e.Flush();
    return std::vector<uint8_t>(e.Data(), e.Data() + n);
  };
  std::vector<uint8_t> second(data, data + 64);
  {
    const std::vector<uint8_t> runs = encode(lcn + half, length - half);
    second.insert(second.end(), runs.begin(), runs.end());
    second.resize((second.size() + 7) / 8 * 8, 0);
    PutLe32(second.data() + 4, static_cast<uint32_t>(second.size()));
    PutLe64(second.data() + 16, half);
    for (uint32_t at = 40; at < 64; at += 8) PutLe64(second.data() + at, 0);
    PutLe16(second.data() + 14, 0);
  }
  {
    const std::vector<uint8_t> runs = encode(lcn, half);
    PutLe64(data + 24, half - 1);
    std::memset(data + 64, 0, Le32(data + 4) - 64);
    std::memcpy(data + 64, runs.data(), runs.size());
  }
  // The extension record.
  const uint64_t log_reference = log.Reference().value;
  {
    uint8_t* at = extension.Create(free_record, log.Header());
    MutableFileRecordHeaderView h(extension.Header());
    h.set_flags(kRecordInUse);
    h.set_base_reference(log_reference);
    h.set_sequence_number(1);
    PutLe16(extension.Header() + 0x12, 0);
    at = extension.InsertAttr(at, static_cast<uint32_t>(second.size()));
    std::memcpy(at, second.data(), second.size());
    h.set_next_attribute_id(1);
  }
  // The list: every attribute of record 2, and the second extent.
  std::vector<uint8_t> list;
  auto entry = [&](uint32_t type, uint64_t vcn, uint64_t reference, uint16_t id) {
    const size_t at = list.size();
    list.resize(at + 32, 0);
    PutLe32(list.data() + at, type);
    PutLe16(list.data() + at + 4, 32);
    list[at + 7] = AttrListEntryView::kHeader;
    PutLe64(list.data() + at + 8, vcn);
    PutLe64(list.data() + at + 16, reference);
    PutLe16(list.data() + at + 24, id);
  };
  uint8_t* after_info = nullptr;
  for (const MutableAttributeView v : log.EachAttribute()) {
    if (v.name_length() != 0) { ADD_FAILURE() << "split: named attribute in $LogFile"; return false; }
    entry(v.type(), v.non_resident() ? v.lowest_vcn() : 0, log_reference, v.attribute_id());
    if (v.type() == kAttrData) entry(kAttrData, half, FileReference(free_record, 1).value, 0);
    if (v.type() == kAttrStandardInformation) after_info = v.data() + v.length();
  }
  if (after_info == nullptr) { ADD_FAILURE() << "split: no standard information"; return false; }
  {
    MutableFileRecordHeaderView h(log.Header());
    const uint16_t id = FileRecordHeaderView(log.Header()).next_attribute_id();
    h.set_next_attribute_id(static_cast<uint16_t>(id + 1));
    const uint32_t length = static_cast<uint32_t>(24 + list.size());
    uint8_t* a = log.InsertAttr(after_info, (length + 7) / 8 * 8);
    std::memset(a, 0, (length + 7) / 8 * 8);
    PutLe32(a, kAttrAttributeList);
    PutLe32(a + 4, (length + 7) / 8 * 8);
    PutLe16(a + 10, 24);
    PutLe16(a + 14, id);
    PutLe32(a + 16, static_cast<uint32_t>(list.size()));
    PutLe16(a + 20, 24);
    std::memcpy(a + 24, list.data(), list.size());
  }
  std::vector<uint8_t> out(rb);
  log.Save(out.data());
  orvik_test::WriteBytes(image, mft + 2u * rb, out);
  orvik_test::WriteBytes(image, mirror + 2u * rb, out);
  extension.Save(out.data());
  orvik_test::WriteBytes(image, mft + uint64_t{free_record} * rb, out);
  bits[free_record / 8] = static_cast<uint8_t>(bits[free_record / 8] | (1u << (free_record % 8)));
  orvik_test::WriteBytes(image, uint64_t{bitmap_lcn} * cluster, bits);
  return true;
}

// Extents of $MFT's unnamed $DATA and the records that hold them, from ntfsinfo.
struct MftExtents {
  uint32_t extents = 0;
  bool in_record_15 = false;
  bool has_list = false;
};
inline MftExtents ReadMftExtents(const std::string& image) {
  MftExtents e;
  const orvik_test::ToolResult r = orvik_test::RunTool({"ntfsinfo", "-v", "-f", "-i", "0", image});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string key = "Dumping attribute $DATA (0x80) from mft record ";
  for (size_t at = r.out.find(key); at != std::string::npos; at = r.out.find(key, at + 1)) {
    ++e.extents;
    if (r.out.compare(at + key.size(), 3, "15 ") == 0) e.in_record_15 = true;
  }
  e.has_list = r.out.find("Dumping attribute $ATTRIBUTE_LIST") != std::string::npos;
  return e;
}

// Resizes `source` into `target` (the same image when `in_place`) of
// `sectors` with 512-byte clusters (the minimal size when `smallest`); the
// code raised (a failure of the test unless `expect_success` is false). The size the destination took lands in `sectors`.
inline int ResizeTo512(const std::string& source, const std::string& target, bool in_place, bool smallest,
                       uint64_t& sectors, bool expect_success = true) {
  Common::Error error;
  std::unique_ptr<resizer::FileDisk> source_disk(resizer::FileDisk::Open(source, in_place, 512, error));
  std::unique_ptr<resizer::FileDisk> other_disk;
  if (!in_place) other_disk.reset(resizer::FileDisk::Open(target, true, 512, error));
  resizer::FileDisk* target_disk = in_place ? source_disk.get() : other_disk.get();
  if (source_disk == nullptr || target_disk == nullptr) return -1;
  resizer::NTFSProcessor src, dst;
  src.SetPlacement(source_disk.get(), 0, 0, source_disk->GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  dst.SetPlacement(target_disk, 0, 0, sectors, nullptr, nullptr, nullptr, nullptr);
  if (const int code = ntfs_test::CodeOf([&] { src.ReadSuperblock(); }); code != 0) return code;
  resizer::VolumeParameters p;
  p.sectors_per_block = 1;
  p.smallest = smallest;
  if (const int code = ntfs_test::CodeOf([&] { dst.CalculateParameters(&p, &src); }); code != 0) return code;
  int code = 0;
  try {
    dst.Resize(src);
  } catch (const Common::Error& e) {
    code = e.GetCode();
    if (expect_success) ADD_FAILURE() << "resize raised " << std::hex << code << " at site " << e.SiteId();
  }
  sectors = dst.partition_size();
  return code;
}

}  // namespace ntfs_fragment_test
