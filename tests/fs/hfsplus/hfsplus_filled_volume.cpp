// HFS+ and HFSX test volumes filled on the host through the library's movers: file records, threads, forks and overflow records, the root folder's valence and the header's counts.
#include "tests/fs/hfsplus/hfsplus_filled_volume.h"

#include "engine/partition_information.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_catalog_file.h"
#include "fs/hfsplus/volume/hfsplus_processor.h"
#include "fs/hfsplus/volume/hfsplus_set_parameters.h"
#include "fs/hfsplus/volume/hfsx_processor.h"
#include "tests/fs/hfsplus/hfsplus_mover_volume.h"
#include "tests/support/image_files.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace hfsplus_test {

using namespace resizer;
using namespace resizer::hfsplus;

namespace {

// Builds HFS+ or HFSX test images in a memory disk. FormatOurVolume makes an empty volume,
// ShrinkExtentsTree patches its raw bytes to leave a smaller extents overflow tree, and FillVolume
// adds files and returns their expected contents by name. FillVolume first gives every file its
// blocks, then writes data, overflow records and catalog records, then stores the special files'
// own extents, and last the header. Its allocation, extents and catalog objects share one
// manipulator, which is committed at the very end.
std::unique_ptr<HFSPlusProcessor> NewProcessor(bool hfsx) {
  return std::unique_ptr<HFSPlusProcessor>(hfsx ? new HFSXProcessor() : new HFSPlusProcessor());
}

// The catalog data of the record with this key.
std::vector<uint8_t> DataOf(BTree& tree, const uint8_t* key) {
  // A missing key gives an empty vector, which the size checks in FillVolume turn into an
  // exception.
  const RecordPosition at = tree.FindRecord(key);
  if (at.IsNull()) return {};
  NodeBlock& node = tree.GetNode(at.node);
  const uint8_t* r = node.GetRecord(at.index);
  // A record is its padded key followed by the data. The bytes are copied out, so the caller can
  // edit them and pass them to ReplaceRecord.
  return std::vector<uint8_t>(r + PaddedKeySize(r), r + node.GetRecordLength(at.index));
}

// A file between allocation and writing. The extents are collected in fork order, and the id stays
// 0 until the catalog records are made.
struct NewFile {
  std::u16string name;
  uint32_t id = 0;
  std::vector<uint8_t> data;
  ExtentsDescriptorArray extents;
};

}  // namespace

// Encodes each unit on its own in one to three bytes. U+00E9 takes the middle branch: 0xC0 | 3 is
// C3 and 0x80 | 0x29 is A9.
std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::unique_ptr<orvik_test::MemoryDisk> FormatOurVolume(uint32_t sector_size, uint64_t bytes, bool hfsx,
                                                        const std::u16string& label, uint32_t block_size) {
  auto disk = std::make_unique<orvik_test::MemoryDisk>(sector_size, bytes / sector_size);
  auto p = NewProcessor(hfsx);
  p->SetPlacement(disk.get(), sector_size, 0, bytes / sector_size, nullptr, nullptr, nullptr, nullptr);
  VolumeParameters parameters;
  // In sectors, so a 4096-byte block on 512-byte sectors gives 8.
  parameters.sectors_per_block = block_size / sector_size;
  parameters.label_present = true;
  std::copy(label.begin(), label.end(), parameters.label);
  p->CalculateParameters(&parameters, nullptr);
  p->Format();
  return disk;
}

// Keeps the first nodes of the tree and frees the rest of its fork. The count must be no smaller
// than the number of nodes in use.
void ShrinkExtentsTree(orvik_test::MemoryDisk& disk, uint32_t nodes) {
  uint8_t* bytes = disk.bytes().data();
  uint8_t* header = bytes + 1024;
  const uint32_t block_size = VolumeHeaderView(header).block_size();
  const uint32_t node_size = 4096;
  // With 1024-byte blocks a node takes four blocks, so keeping 3 nodes keeps 12 blocks.
  const uint32_t node_blocks = std::max<uint32_t>(1, node_size / block_size);
  MutableForkRecordView fork(header + vh::kExtentsFile);
  const ExtentDescriptor e = fork.extent(0);
  const uint32_t keep = nodes * node_blocks;
  // Only the tail of the first extent is cut, so that extent must hold the whole fork and be
  // longer than what is kept.
  if (fork.total_blocks() != e.block_count || keep >= e.block_count) throw std::runtime_error("extents tree not shrinkable");
  // The B-tree header record follows the 14-byte node descriptor of node 0. Its total node count
  // is at 22, its free node count at 26 and its clump size at 32.
  uint8_t* record = bytes + uint64_t{e.start_block} * block_size + 14;
  // The used count must not change. With 8 nodes and 7 free, one is used, so shrinking to 3 nodes
  // leaves 2 free.
  const uint32_t used = Common::Be32(record + 22) - Common::Be32(record + 26);
  Common::PutBe32(record + 22, nodes);
  Common::PutBe32(record + 26, nodes - used);
  Common::PutBe32(record + 32, node_size);
  fork.set_total_blocks(keep);
  fork.set_logical_size(uint64_t{nodes} * node_size);
  fork.set_clump_size(node_size);
  fork.set_extent(0, {e.start_block, keep});
  const uint64_t map = uint64_t{ForkRecordView(header + vh::kAllocationFile).extent(0).start_block} * block_size;
  // The bitmap puts the lowest block in the highest bit: block 10 is byte 1, mask 0x80 >> 2 =
  // 0x20. A cleared bit means free.
  for (uint32_t b = e.start_block + keep; b < e.start_block + e.block_count; ++b)
    bytes[map + b / 8] = static_cast<uint8_t>(bytes[map + b / 8] & ~(0x80u >> (b % 8)));
  // The header's free count must rise by the same number of blocks as were cleared in the bitmap.
  MutableVolumeHeaderView(header).set32(vh::kFreeBlocks,
                                        VolumeHeaderView(header).free_blocks() + e.block_count - keep);
  // The alternate volume header lies 1024 bytes before the end of the volume and must match the
  // main one.
  std::memcpy(bytes + disk.bytes().size() - 1024, header, kVolumeHeaderSize);
}

std::map<std::string, std::vector<uint8_t>> FillVolume(orvik_test::MemoryDisk& disk, bool hfsx, const FillSpec& spec) {
  const uint32_t sector_size = disk.GetSectorSize();
  auto p = NewProcessor(hfsx);
  p->SetPlacement(&disk, sector_size, 0, disk.GetSectorCount(), nullptr, nullptr, nullptr, nullptr);
  p->ReadSuperblock();
  p->ReadControlStructures(1, nullptr);
  // A local copy of the header. The counts are updated in it and WriteVolumeHeaders stores it near
  // the end.
  uint8_t header[kVolumeHeaderSize];
  std::memcpy(header, p->header(), sizeof header);
  const uint32_t spb = p->geometry().sectors_per_block;
  const uint32_t block_size = p->geometry().block_size;
  const uint32_t total = p->geometry().total_blocks;
  HFSPlusRawVolumeManipulator m(OnMemoryDisk(disk, spb, total));
  AllocationFile allocation(m, header + vh::kAllocationFile);
  ExtentsOverflowFile extents(m, header + vh::kExtentsFile, p->reader().tree(kExtentsFileId).node_size, &allocation);
  extents.LoadSpecialFileExtents(allocation);
  allocation.Load();
  CatalogFile catalog(m, &allocation, extents, header + vh::kCatalogFile, p->reader().tree(kCatalogFileId).node_size);
  // Record 0 of node 0 is the tree's header record. The keys built below need its compare type to
  // sort as the tree does.
  const uint8_t compare = BTreeHeaderView(catalog.tree().GetNode(0).GetRecord(0)).key_compare_type();

  // Sizes and contents derive from the seed, so the same spec gives the same files again.
  std::mt19937 random(spec.seed);
  uint32_t next_id = VolumeHeaderView(header).next_catalog_id();
  std::vector<NewFile> files;
  // Fragmented files take their blocks in turns, one block each, so that
  // every one of them has an extent per block.
  const uint32_t base = std::max<uint32_t>(p->geometry().header_block + 1, total / 5);
  for (uint32_t f = 0; f < spec.fragmented; ++f) {
    NewFile file;
    file.name = u"fragmented-" + std::u16string(1, static_cast<char16_t>(u'a' + f)) + u".bin";
    // Each file stops short of its last block's end by a different amount. Five 4096-byte blocks
    // give the first file 20480 - 100 = 20380 bytes.
    file.data = orvik_test::RandomBytes(size_t{spec.fragment_blocks} * block_size - 100 * (f + 1), spec.seed * 31 + f);
    files.push_back(std::move(file));
  }
  for (uint32_t b = 0; b < spec.fragment_blocks; ++b)
    for (uint32_t f = 0; f < spec.fragmented; ++f)
      allocation.AllocateForFork(1, base, [&](uint32_t start, uint32_t count) {
        files[f].extents.AddExtent(start, count);
      });
  // The filler takes all free blocks below comb_start and the comb every second block from there
  // to comb_end, leaving single-block gaps. A comb_end of zero skips both.
  if (spec.comb_end != 0) {
    NewFile filler, comb;
    filler.name = u"filler.bin";
    comb.name = u"comb.bin";
    // Marks the block used and lengthens the last extent if the block directly follows it. Blocks
    // 10, 11, 13 become {10, 2}, {13, 1}.
    auto take = [&](NewFile& f, uint32_t b) {
      allocation.MarkUsed(b, 1, true);
      const uint32_t n = f.extents.GetCount();
      const ExtentDescriptor last = n != 0 ? f.extents.GetExtent(n - 1) : ExtentDescriptor{};
      if (n != 0 && last.start_block + last.block_count == b)
        f.extents.SetExtent(n - 1, last.start_block, last.block_count + 1);
      else
        f.extents.AddExtent(b, 1);
    };
    for (uint32_t b = p->geometry().header_block + 1; b < spec.comb_start; ++b)
      if (!allocation.IsUsed(b)) take(filler, b);
    // A step of two keeps the comb's blocks from touching, so each becomes its own extent.
    for (uint32_t b = spec.comb_start; b < spec.comb_end; b += 2)
      if (!allocation.IsUsed(b)) take(comb, b);
    for (NewFile* f : {&filler, &comb}) {
      f->data = orvik_test::RandomBytes(size_t{f->extents.GetBlockCount()} * block_size, spec.seed + 77);
      files.push_back(std::move(*f));
    }
  }
  const uint32_t late = static_cast<uint32_t>(total * spec.late_start);
  for (uint32_t i = 0; i < spec.files; ++i) {
    // Letter and two digits come from the index, so names repeat only from index 2600 on. Index
    // 265 gives F-01.
    NewFile file;
    // Names outside ASCII on every fifth file.
    file.name = (i % 5 == 0 ? u"\u00e9t\u00e9-" : u"file-") + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                u"-" + std::u16string(1, static_cast<char16_t>(u'0' + i / 26 % 10)) +
                std::u16string(1, static_cast<char16_t>(u'0' + i / 260 % 10)) + u".dat";
    const uint32_t blocks = random() % (spec.max_blocks + 1);
    // A draw of zero blocks gives an empty file or one of 17 bytes. Otherwise the end falls
    // anywhere in the last block: 3 blocks of 4096 give 8193 to 12288 bytes.
    const size_t bytes = blocks == 0 ? random() % 2 * 17 : size_t{blocks - 1} * block_size + 1 + random() % block_size;
    file.data = orvik_test::RandomBytes(bytes, spec.seed * 1000 + i);
    const uint32_t need = static_cast<uint32_t>((bytes + block_size - 1) / block_size);
    // An empty file gets no extents, so the data and overflow steps below skip it.
    if (need != 0)
      allocation.AllocateForFork(need, late + (i * 7) % std::max<uint32_t>(1, total - late - 8), [&](uint32_t start, uint32_t count) {
        file.extents.AddExtent(start, count);
      });
    files.push_back(std::move(file));
  }

  std::map<std::string, std::vector<uint8_t>> manifest;
  for (NewFile& file : files) {
    file.id = next_id++;
    file.extents.SetVolumeIndex(kDestinationVolume);
    // The data, whole blocks (the part after the file's end zero).
    if (file.extents.GetBlockCount() != 0) {
      std::vector<uint8_t> blocks(size_t{file.extents.GetBlockCount()} * block_size, 0);
      std::copy(file.data.begin(), file.data.end(), blocks.begin());
      m.WriteForkBytes(file.extents, 0, static_cast<uint32_t>(blocks.size()), blocks.data());
    }
    // The catalog file record has 248 bytes. The data fork is at 88; the resource fork behind it
    // stays zero, meaning empty.
    std::vector<uint8_t> record(248, 0);
    Common::PutBe16(record.data(), kFileRecord);
    Common::PutBe16(record.data() + 2, 0x0002);  // a thread exists
    Common::PutBe32(record.data() + 8, file.id);
    // The volume's creation date serves for all four dates, so the image does not depend on the
    // clock.
    const uint32_t now = VolumeHeaderView(header).create_date();
    for (size_t at : {12u, 16u, 20u, 24u}) Common::PutBe32(record.data() + at, now);
    Common::PutBe16(record.data() + 42, 0x81A4);  // a regular file, rw-r--r--
    MutableForkRecordView fork(record.data() + 88);
    fork.set_logical_size(file.data.size());
    fork.set_total_blocks(file.extents.GetBlockCount());
    // The catalog record has room for the first eight extents only.
    for (uint32_t e = 0; e < std::min(file.extents.GetCount(), kExtentsPerRecord); ++e)
      fork.set_extent(e, file.extents.GetExtent(e));
    // The remaining extents go into overflow records, keyed by the fork block each record starts
    // at. Twenty one-block extents give records at fork blocks 8 and 16.
    for (uint32_t r = 1; r < file.extents.GetRecordCount(); ++r)
      extents.InsertExtentRecord(file.id, kDataForkType, file.extents.GetFileBlockOfRecord(r),
                                 file.extents.GetExtentRecord(r));
    const CatalogFileKey key = CatalogFileKey::FromUnits(kRootFolderId, reinterpret_cast<const uint16_t*>(file.name.data()),
                                                         static_cast<uint16_t>(file.name.size()), compare);
    catalog.tree().InsertRecord(key.bytes(), key.size(), record.data(), static_cast<uint32_t>(record.size()));
    std::vector<uint8_t> thread(10 + 2 * file.name.size(), 0);
    Common::PutBe16(thread.data(), 4);  // a file thread
    Common::PutBe32(thread.data() + 4, kRootFolderId);
    Common::PutBe16(thread.data() + 8, static_cast<uint16_t>(file.name.size()));
    for (size_t u = 0; u < file.name.size(); ++u) Common::PutBe16(thread.data() + 10 + 2 * u, file.name[u]);
    // The thread is keyed by the file's own id and an empty name, and leads from the id back to
    // the parent folder and name.
    const CatalogFileKey thread_key = CatalogFileKey::FromUnits(file.id, nullptr, 0, compare);
    catalog.tree().InsertRecord(thread_key.bytes(), thread_key.size(), thread.data(), static_cast<uint32_t>(thread.size()));
    manifest[Utf8(file.name)] = file.data;
  }
  // The root folder counts its new children.
  {
    const CatalogFileKey thread_key = CatalogFileKey::FromUnits(kRootFolderId, nullptr, 0, compare);
    const std::vector<uint8_t> thread = DataOf(catalog.tree(), thread_key.bytes());
    if (thread.size() < 10) throw std::runtime_error("no root thread");
    // The root folder's key contains the volume's name, so it is taken from the root's thread,
    // where length and characters start at byte 8.
    const CatalogFileKey root_key(kRootParentId, thread.data() + 8, compare);
    std::vector<uint8_t> folder = DataOf(catalog.tree(), root_key.bytes());
    if (folder.size() < 88) throw std::runtime_error("no root folder");
    // The valence at byte 4 counts the folder's direct children, and all the new files go into the
    // root.
    Common::PutBe32(folder.data() + 4, Common::Be32(folder.data() + 4) + static_cast<uint32_t>(files.size()));
    catalog.tree().ReplaceRecord(root_key.bytes(), root_key.size(), folder.data(), static_cast<uint32_t>(folder.size()));
  }
  // Declares the present place of a special file to be its final one: current extents become the
  // second and third set, and the data counts as moved.
  auto keep_place = [](SpecialFile& f) {
    f.GetSecondExtents() = f.GetCurrentExtents();
    f.GetSecondExtents().SetVolumeIndex(kDestinationVolume);
    f.SetDataMoved();
    f.GetThirdExtents() = f.GetSecondExtents();
  };
  const uint32_t clump = VolumeHeaderView(header).data_clump_size();
  keep_place(catalog);
  extents.StoreSpecialFileExtents(catalog, clump);
  // The extents file records its own place only after the catalog's extents have passed through
  // it, so any change from that step is included.
  keep_place(extents);
  extents.StoreSpecialFileExtents(extents, clump);
  catalog.Relocate();
  extents.Relocate();
  allocation.Relocate();
  MutableVolumeHeaderView h(header);
  h.set32(vh::kFileCount, VolumeHeaderView(header).file_count() + static_cast<uint32_t>(files.size()));
  // One past the last id given out, so the next file created on the volume gets an unused id.
  h.set32(vh::kNextCatalogId, next_id);
  // Read after all allocation is finished, so that the header agrees with the bitmap.
  h.set32(vh::kFreeBlocks, allocation.GetFreeBlockCount());
  WriteVolumeHeaders(m, header);
  m.Commit();
  return manifest;
}

}  // namespace hfsplus_test
