// The attributes file's mover: construction over the fork, the leaf walk that converts fork-data and extents records in place, and the reallocation of an attribute fork in at most 8 extents.
#include "fs/hfsplus/volume/hfsplus_attributes_file.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_keys.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"

#include <cstring>
#include <string>
#include <vector>

namespace resizer {
namespace hfsplus {

namespace {
constexpr unsigned kSiteFile = 0x701000A1;
constexpr uint8_t kCacheCapacity = 8;
// The node size handed to the tree of an empty fork, which is never opened.
constexpr uint32_t kUnusedNodeSize = 4096;
constexpr uint32_t kForkExtentsOffset = 16;
// Where the fork record or the extents sit in a record's data (after the type and a reserved word).
constexpr uint32_t kAttributeBodyOffset = 8;
constexpr uint32_t kAttributeKeyFileIdOffset = 4;

[[noreturn]] void Corrupt(unsigned site, const std::string& where) {
  const std::string text = "Internal error: Attributes file is corrupted (" + where + ")";
  ThrowInternalError(site, kSiteFile, text.c_str());
}

std::string NodeRecord(uint32_t node, uint16_t record) {
  return "node " + std::to_string(node) + ", record " + std::to_string(record);
}

// The block counts of an extent record's extents up to the first empty count.
uint64_t SumOfCounts(const uint8_t* extents) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i) {
    const uint32_t count = Common::Be32(extents + kExtentDescriptorSize * i + 4);
    if (count == 0) break;
    sum += count;
  }
  return sum;
}

}  // namespace

AttributesFile::AttributesFile(HFSPlusRawVolumeManipulator& manipulator, AllocationFile* allocation,
                               ExtentsOverflowFile& extents, uint8_t* fork_record, uint32_t node_size,
                               VolumeBitmapConverter* converter)
    : SpecialFileWithBTree(kAttributesFileId, manipulator, fork_record,
                           ForkRecordView(fork_record).total_blocks() == 0 ? kUnusedNodeSize : node_size,
                           TreeKind::kAttributes, kCacheCapacity, allocation, converter) {
  if (IsForkEmpty()) return;
  extents.LoadSpecialFileExtents(*this);
  Open();
  open_ = true;
}

void AttributesFile::Relocate() {
  if (open_) SpecialFileWithBTree::Relocate();
}

void AttributesFile::ConvertForkRecords() {
  if (!open_ || tree().GetFirstLeafNode() == 0 || tree().GetLastLeafNode() == 0) return;
  const uint32_t block_size = manipulator().GetBlockSize();
  std::vector<bool> seen(tree().GetNodeCount(), false);
  for (uint32_t n = tree().GetFirstLeafNode(); n != 0;) {
    if (n >= seen.size() || seen[n]) Corrupt(1, "leaf chain at node " + std::to_string(n));
    seen[n] = true;
    NodeBlock& node = tree().GetNode(n);
    if (node.GetNodeDescriptor().kind() != kLeafNode) Corrupt(2, "node " + std::to_string(n) + " is not a leaf");
    bool modified = false;
    for (uint16_t i = 0; i < node.GetRecordCount(); ++i) {
      uint8_t* record = node.GetRecord(i);
      const uint32_t key_size = PaddedKeySize(record);
      const uint32_t length = node.GetRecordLength(i);
      if (length < key_size + 4) Corrupt(3, NodeRecord(n, i));
      uint8_t* data = record + key_size;
      const uint32_t type = Common::Be32(data);
      const uint32_t file_id = Common::Be32(record + kAttributeKeyFileIdOffset);
      if (type == kForkDataAttribute) {
        if (length < key_size + kForkDataAttributeSize) Corrupt(4, NodeRecord(n, i));
        if (ConvertForkRecord(file_id, kDataForkType, data + kAttributeBodyOffset)) modified = true;
      } else if (type == kExtentsAttribute) {
        if (length < key_size + kExtentsAttributeSize) Corrupt(6, NodeRecord(n, i));
        // The record's extents as a fork of their own: its blocks up to the
        // first empty extent.
        uint8_t fork[kForkRecordSize] = {};
        std::memcpy(fork + kForkExtentsOffset, data + kAttributeBodyOffset, kExtentRecordSize);
        const uint64_t total = SumOfCounts(fork + kForkExtentsOffset);
        if (total > 0xFFFFFFFFu) Corrupt(7, NodeRecord(n, i));
        MutableForkRecordView view(fork);
        view.set_total_blocks(static_cast<uint32_t>(total));
        view.set_logical_size(total * block_size);
        if (ConvertForkRecord(file_id, kDataForkType, fork)) {
          std::memcpy(data + kAttributeBodyOffset, fork + kForkExtentsOffset, kExtentRecordSize);
          modified = true;
        }
      }
    }
    if (modified) node.SetModified(true);
    n = node.GetForwardLink();
  }
}

bool AttributesFile::ConvertForkRecord(uint32_t file_id, uint8_t, uint8_t* fork) {
  const ForkRecordView view(fork);
  if (view.extent(0).start_block == 0 && view.extent(0).block_count == 0) return false;
  ExtentsDescriptorArray& input = GetForkInputExtents();
  ExtentsDescriptorArray& output = GetForkOutputExtents();
  input.Clear();
  output.Clear();
  input.AddExtents(view.extents(), kExtentsPerRecord);
  if (input.GetBlockCount() > view.total_blocks())
    Corrupt(5, "file " + std::to_string(file_id) + ": an attribute fork's extents hold more than its " +
                   std::to_string(view.total_blocks()) + " blocks");
  input.SetVolumeIndex(kSourceVolume);
  if (!PlaceExtents(file_id, input, output)) return false;
  // Every handler keeps the fork's blocks, and reallocation keeps to 8
  // extents: anything else would lose attribute data once written.
  if (output.GetCount() == 0 || output.GetCount() > kExtentsPerRecord ||
      output.GetBlockCount() != input.GetBlockCount())
    ThrowInternalError(8, kSiteFile, "Internal error: Extent is corrupted");
  std::memcpy(fork + kForkExtentsOffset, output.GetExtentRecord(0), kExtentRecordSize);
  return true;
}

bool AttributesFile::ReallocateExtents(uint32_t file_id, const ExtentsDescriptorArray& input,
                                       ExtentsDescriptorArray& output) {
  if (converter() == nullptr) ThrowInternalError(9, kSiteFile, "Internal error: Pointer has NULL value");
  VolumeBitmapConverter& c = *converter();
  // As for every fork: the copy goes through the manipulator's volume.
  if (&c.numbering() != &manipulator().numbering())
    ThrowInternalError(10, kSiteFile, "Internal error: Cannot move file on a new location");
  // Placed before anything changes: a refusal leaves bitmaps, blocks and
  // records as they were. One run when one run holds the fork, else the
  // longest runs, at most 8.
  if (!c.AllocateForSpecialFile(input.GetBlockCount(), 1, kExtentsPerRecord, output))
    ThrowAt<ResizeImpossible>(11, kSiteFile,
                              "an attribute fork of file " + std::to_string(file_id) + " needs " +
                                  std::to_string(input.GetBlockCount()) +
                                  " blocks in at most 8 extents; the destination has no 8 free runs that hold them");
  for (uint32_t i = 0; i < input.GetCount(); ++i) {
    const ExtentDescriptor e = input.GetExtent(i);
    if (e.start_block != 0 && e.block_count != 0) c.MarkSource(e.start_block, e.block_count, false);
  }
  output.SetAllExtentTypes(Reallocate);
  output.SetVolumeIndex(kDestinationVolume);
  MoveForkData(input, output);
  return true;
}

}  // namespace hfsplus
}  // namespace resizer
