// The special-file mover framework: the construction check, the file-id tables, present extents, fork growth and the clump update.
#include "fs/hfsplus/volume/hfsplus_metadata_file.h"

#include "engine/engine_errors.h"
#include "fs/hfsplus/structures/hfsplus_structures.h"
#include "fs/hfsplus/volume/hfsplus_extents_overflow_file.h"

#include <cstring>

namespace resizer {
namespace hfsplus {

namespace {
// Decides which catalog ids belong to the movers and keeps one such file's fork record in step
// with its extent lists as the file moves or grows. Two lists can describe the content and
// GetCurrentExtents picks between them, so growth before the data moved extends the source list
// and growth after it extends the second one. AppendBlocks changes the list first and then
// rebuilds the record from it, while UpdateForkData touches only the clump size.
constexpr unsigned kSiteFile = 0x70100081;

}  // namespace

bool IsSpecialFileID(uint32_t id, const JournalFileIds& journal) {
  if (id == kExtentsFileId || id == kCatalogFileId || id == kAllocationFileId || id == kStartupFileId ||
      id == kAttributesFileId)
    return true;
  // Both ids must be known: an unset id is 0, and matching against it would make file id 0 a
  // journal file.
  return journal.AreKnown() && (id == journal.info_block || id == journal.journal);
}

uint32_t SpecialFileKind(uint32_t id, const JournalFileIds& journal) {
  switch (id) {
    case kAllocationFileId: return 0;
    case kExtentsFileId: return 3;
    case kCatalogFileId: return 4;
    case kAttributesFileId: return 5;
    case kStartupFileId: return 6;
    default: break;
  }
  if (journal.AreKnown() && id == journal.info_block) return 1;
  if (journal.AreKnown() && id == journal.journal) return 2;
  return 7;
}

SpecialFile::SpecialFile(uint32_t file_id, HFSPlusRawVolumeManipulator& manipulator, uint8_t* fork_record)
    : HFSPlusForkDefragmenter(fork_record), file_id_(file_id), manipulator_(manipulator) {
  const ForkRecordView fork(fork_record);
  // 64 bits: a product formed in 32 would call every file of 4 GiB or more corrupt.
  if (fork.logical_size() != uint64_t{fork.total_blocks()} * manipulator.GetBlockSize())
    ThrowInternalError(1, kSiteFile, "Internal error: Special file of the volume is corrupted");
}

SpecialFileWithBTree& SpecialFile::AsSpecialFileWithBTree() {
  auto* f = dynamic_cast<SpecialFileWithBTree*>(this);
  if (!IsBTreeFile() || f == nullptr) ThrowInternalError(2, kSiteFile, "Internal error: Incorrect object conversion");
  return *f;
}

ExtentsOverflowFile& SpecialFile::AsExtentsOverflowFile() {
  auto* f = dynamic_cast<ExtentsOverflowFile*>(this);
  if (file_id_ != kExtentsFileId || f == nullptr)
    ThrowInternalError(3, kSiteFile, "Internal error: Incorrect object conversion");
  return *f;
}

bool SpecialFile::IsForkEmpty() const { return ForkRecordView(GetForkRecord()).total_blocks() == 0; }

bool SpecialFile::HasOverflowExtents() const {
  const ForkRecordView fork(GetForkRecord());
  uint64_t sum = 0;
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i) sum += fork.extent(i).block_count;
  return fork.total_blocks() > sum;
}

ExtentsDescriptorArray& SpecialFile::GetCurrentExtents() { return IsDataMoved() ? GetSecondExtents() : GetExtents(); }

void SpecialFile::AppendBlocks(uint32_t start, uint32_t count) {
  if (count == 0) return;
  ExtentsDescriptorArray& extents = GetCurrentExtents();
  const uint32_t n = extents.GetCount();
  const ExtentDescriptor last = n != 0 ? extents.GetExtent(n - 1) : ExtentDescriptor{};
  // Extent 100+20 followed by start 120, count 5 becomes 100+25; start 130 would add a second
  // extent. The sum is 64-bit so that an end past the 32-bit range cannot wrap round to a low
  // start.
  if (n != 0 && last.block_count != 0 && uint64_t{last.start_block} + last.block_count == start) {
    extents.SetExtent(n - 1, last.start_block, last.block_count + count);
  } else {
    uint8_t d[kExtentDescriptorSize];
    Common::PutBe32(d, start);
    Common::PutBe32(d + 4, count);
    extents.AddExtents(d, 1);
  }
  MutableForkRecordView fork(GetForkRecord());
  // The total comes from the whole list, so overflow extents must be loaded before growth, or the
  // record would lose their blocks.
  fork.set_total_blocks(extents.GetBlockCount());
  fork.set_logical_size(uint64_t{extents.GetBlockCount()} * manipulator_.GetBlockSize());
  // Slots past the list's end are cleared, so no stale extent stays in the record.
  for (uint32_t i = 0; i < kExtentsPerRecord; ++i)
    fork.set_extent(i, i < extents.GetCount() ? extents.GetExtent(i) : ExtentDescriptor{});
}

void SpecialFile::UpdateForkData(uint32_t data_clump_size) {
  ExtentsDescriptorArray& d = GetThirdExtents();
  if (d.GetCount() == 0) return;
  // The shortest extent equals the total only when one extent holds it all: lengths 30 and 10 give
  // 10 against 40 and take the data clump size.
  const uint32_t clump =
      d.GetMinExtentLength() == d.GetBlockCount() ? d.GetBlockCount() * manipulator_.GetBlockSize() : data_clump_size;
  MutableForkRecordView(GetForkRecord()).set_clump_size(clump);
}

}  // namespace hfsplus
}  // namespace resizer
