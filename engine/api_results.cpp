// What the exported engine calls make of a processor's answers: the volume summary, type names, refusals and selections.
#include "engine/api_results.h"

#include "engine/api_place.h"
#include "engine/detect.h"
#include "engine/fs_registry.h"
#include "engine/volume_label.h"

#include <algorithm>
#include <string>

namespace orvik {

namespace {
constexpr unsigned kSiteFile = 0x31000014;
}  // namespace
namespace api {

namespace {

std::string LabelToString(const uint16_t* label) {
  uint8_t field[resizer::kLabelAreaUnits * 3 + 1] = {};
  resizer::LabelToUtf8(field, label, sizeof(field) - 1);
  return std::string(reinterpret_cast<const char*>(field));
}

}  // namespace

void Summarise(const resizer::PartitionInformation& r, uint64_t used_blocks, VolumeSummary& out) {
  out.type = r.fs_type;
  out.type_name = FSTypeDisplayName(r.fs_type);
  out.sector_size = r.sector_size;
  out.block_size = r.sector_size * r.sectors_per_block;
  out.fs_size = r.fs_size;
  out.blocks = r.block_count;
  out.free_blocks = r.free_blocks;
  out.bad_blocks = r.bad_blocks;
  out.used_blocks = used_blocks;
  out.files = r.file_count;
  out.directories = r.directory_count;
  out.minimal_size = r.minimal_size;
  out.label = LabelToString(r.label);
  out.checked = r.valid;
  out.flags = r.flags;
  out.ext = VolumeSummary::ExtGeometry();
  if (resizer::CapabilitiesOf(r.fs_type).record_area == resizer::RecordArea::kExt) {
    out.ext.groups = r.ext.group_count;
    out.ext.blocks_per_group = r.ext.blocks_per_group;
    out.ext.inodes_per_group = r.ext.inodes_per_group;
    out.ext.first_data_block = r.ext.first_data_block;
    out.ext.descriptor_blocks = r.ext.descriptor_blocks;
    out.ext.journal_inode = r.ext.journal_inode;
    out.ext.inodes = r.ext.inode_count;
    out.ext.inode_size = r.ext.inode_size;
  }
}

uint64_t CountUsed(const Bitmap& used, uint64_t blocks) {
  if (used.End() == 0) return blocks;
  return used.CountSet(0, used.End());
}

// The processor's used blocks, whose block 0 lies `area` sectors into the
// volume, laid on blocks of the same size counted from the volume's first
// sector: the blocks over the area before are set (control structures), and
// every block that holds a sector of a used block. The two grids need not
// line up, so a used block may set two.
Bitmap OnVolumeGrid(const Bitmap& used, uint64_t area, uint32_t sectors_per_block, uint64_t fs_size) {
  const uint64_t spb = std::max<uint32_t>(sectors_per_block, 1);
  const uint64_t blocks = (fs_size + spb - 1) / spb;
  Bitmap out;
  if (blocks > 0xFFFFFFFFu) resizer::ThrowInternalError(92, kSiteFile, "Internal error: volume grid beyond 32 bits");
  out.Reset(static_cast<uint32_t>(blocks));
  out.MarkRange(0, static_cast<uint32_t>(std::min(blocks, (area + spb - 1) / spb)), true);
  for (uint32_t b = used.FindNextSet(0, used.End()); b != kBitNotFound; b = used.FindNextSet(b + 1, used.End())) {
    const uint64_t first = (area + b * spb) / spb, last = (area + (b + 1) * spb - 1) / spb;
    out.MarkRange(static_cast<uint32_t>(std::min(first, blocks)), static_cast<uint32_t>(std::min(last + 1, blocks)), true);
  }
  return out;
}

// Fills the signature scan's findings into `out` for unformatted space; the
// type id whose refusal is reported (0: no signature).
uint32_t NoteRejection(const resizer::PartitionInformation& record, VolumeSummary& out) {
  out.rejected_family.clear();
  out.rejection = Common::Error();
  if (record.fs_type != resizer::kFSNone) return 0;
  resizer::SignatureRejection r = resizer::FindRejectedSignature(record);
  if (!r.found) return 0;
  out.rejected_family = r.family;
  out.rejection = r.error;
  return r.fs_type;
}

// A refusal to copy or resize names the type it concerns; the processor's
// own error stays inside.
Common::Error NameType(unsigned site, const Common::Error& e, uint32_t type) {
  if (e.GetCode() != resizer::kFormatImpossibleCode && e.GetCode() != resizer::kResizeImpossibleCode) return e;
  const Common::Utf16String token = Wide(FSTypeDisplayName(type));
  Common::Error outer = Common::MakeTokenError(site, kSiteFile, resizer::kResizeImpossibleCode,
                                               resizer::EngineErrorText(resizer::kResizeImpossibleCode), token.c_str());
  outer.SetInner(e);
  return outer;
}

// The selection as the operation driver takes it, into `kept`, the file
// filter of `p`'s family (NTFS records, Ext inodes, FAT first clusters): the
// traversal, the pass that narrows the used blocks to the selected files,
// the selection. `p` has read its control structures. UnsupportedFileSystem
// for a family without a selection.
// NOTE: only families whose finishing step removes the unselected files
// from the written metadata, or whose chunks already leave them out, declare
// the selection; elsewhere an image would name files whose blocks were never
// written.
void SelectFiles(resizer::FSProcessor& p, resizer::FileTraversalCallback* selection, Bitmap& kept) {
  if (!resizer::CapabilitiesOf(p.GetFSType()).image_selects_files)
    throw resizer::ErrorInSuperblock(91, kSiteFile, resizer::kUnsupportedFileSystemCode,
                                     resizer::EngineErrorText(resizer::kUnsupportedFileSystemCode));
  Bitmap hashed, unchanged;
  AlignedBuffer digests;
  p.SetFileTraversal(selection, 0, true);
  p.CalculateIncrementalHashes(hashed, digests, unchanged);
  p.GetExcludedBitmap(kept);
  if (kept.End() == 0)
    throw resizer::ErrorInSuperblock(90, kSiteFile, resizer::kUnsupportedFileSystemCode,
                                     resizer::EngineErrorText(resizer::kUnsupportedFileSystemCode));
}

}  // namespace api

// The names are those the types declare when they register.
uint32_t FSTypeIdFromName(const char* name) {
  const uint32_t type = resizer::TypeIdOfName(name);
  return type < resizer::kFSTypeCount ? type : 0xFFFFFFFFu;
}

const char* FSTypeDisplayName(uint32_t type) {
  const char* name = resizer::PrintedTypeName(type);
  return name != nullptr ? name : "unknown";
}

}  // namespace orvik
