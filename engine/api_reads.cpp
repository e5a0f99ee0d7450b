// The exported calls that read a volume: detection, the check and the used blocks.
#include "engine/api_place.h"

#include "engine/api_results.h"
#include "engine/check_verdict.h"
#include "engine/engine_errors.h"
#include "engine/refusal_reason.h"
#include "engine/fs_registry.h"

#include <memory>
#include <vector>

namespace orvik {

namespace {
constexpr unsigned kSiteFile = 0x31000015;
}  // namespace

using namespace api;

Common::Error DetectVolume(const VolumeLocation& where, VolumeSummary& out) {
  Place place;
  Common::Error e = OpenPlace(where, false, place);
  if (e.GetCode() != 0) return e;
  e = resizer::DetectFileSystem(place.record);
  if (e.GetCode() == 0) {
    Summarise(place.record, place.record.block_count - place.record.free_blocks, out);
    out.checked = false;
    out.checks = "superblock";
    NoteRejection(place.record, out);
  } else if (place.record.fs_type != resizer::kFSNone) {
    out.type = place.record.fs_type;
    out.type_name = FSTypeDisplayName(place.record.fs_type);
  }
  return e;
}

Common::Error CheckVolume(const VolumeLocation& where, VolumeSummary& out) {
  return CheckVolume(where, out, OperationControl());
}

// The check in two phases, so that a refusal (the processor does not take
// the volume) and damage (its control structures do not hold) stay apart:
//  1. detection: a processor that refuses the volume (ErrorInSuperblock)
//     names its type and becomes out.rejected_family with the refusal;
//  2. the control structures: a thrown error is the damage that stopped the
//     walk; what the processor went on past is in its findings, and every
//     accepted condition of its flags word becomes a finding too.
Common::Error CheckVolume(const VolumeLocation& where, VolumeSummary& out, const OperationControl& control) {
  return CheckVolume(where, out, control, CheckOptions());
}

Common::Error CheckVolume(const VolumeLocation& where, VolumeSummary& out, const OperationControl& control,
                          const CheckOptions& options) {
  out = VolumeSummary();
  Place place;
  Common::Error e = OpenPlace(where, false, place);
  if (e.GetCode() != 0) return e;
  place.record.cancel = control.cancel;
  std::unique_ptr<resizer::FSProcessor> p;
  uint32_t refusing = 0;
  e = Guarded([&] {
    try {
      p = resizer::OpenProcessor(resizer::kOptOpenFromDisk, place.record, nullptr, nullptr, nullptr, false, 0, 0);
    } catch (const resizer::ErrorInSuperblock& refusal) {
      refusing = refusal.GetFSType();
      throw;
    }
  });
  if (e.GetCode() != 0) {
    if (refusing != resizer::kFSNone) {
      out.type = refusing;
      out.type_name = FSTypeDisplayName(refusing);
      // A volume larger than its place was found and is cut short: damage,
      // not a refusal.
      if (!resizer::IsDamageCode(e.GetCode()) && e.GetCode() != resizer::kInvalidPartitionSizeCode) {
        out.rejected_family = out.type_name;
        out.rejection = e;
      }
    }
    out.checks = "superblock";
    return e;
  }
  out.type = p->GetFSType();
  out.type_name = FSTypeDisplayName(out.type);
  out.checks = "superblock, control structures";
  e = Guarded([&] {
    // The snapshot copy reads the volume into the storage's snapshot and
    // then its control structures, as the driver's snapshot open does.
    if (options.snapshot)
      p->PrepareSnapshot();
    else
      p->ReadControlStructures((resizer::kOptOpenFromDisk | resizer::kOptReadControl) & resizer::kOptReadModeMask,
                               nullptr);
    resizer::PartitionInformation info;
    p->SetMinimalSizeWanted(false);
    p->GetPartitionInformation(info);
    info.valid = true;
    Summarise(info, info.block_count - info.free_blocks, out);
    out.checks = "superblock, control structures";
    if (const char* partial = resizer::CapabilitiesOf(out.type).partial_check) {
      out.checked = false;
      out.checks = partial;
    }
    resizer::CheckFindings findings = p->findings();
    resizer::AddFlagFindings(info.flags, findings);
    out.flags = info.flags;
    out.findings.clear();
    for (const resizer::CheckFinding& f : findings.all())
      out.findings.push_back(CheckFinding{f.code, f.flag, f.where, f.what, f.readable});
  });
  // NOTE: the places this call opens are image files and devices read
  // directly: none serves a snapshot, so the copy's first request fails.
  if (options.snapshot && e.GetCode() == resizer::kSnapshotErrorCode)
    e = resizer::AppendReason(e, 3, kSiteFile, resizer::kSnapshotErrorCode,
                              where.path + " serves no snapshot to copy the volume into: only storage held by a "
                                           "snapshot driver does; nothing was checked");
  if (e.GetCode() != 0 || out.type != resizer::kFSNone) return e;
  // Unformatted space is nothing that could be called sound.
  out.checked = false;
  out.checks = "superblock";
  const uint32_t rejecting = NoteRejection(place.record, out);
  if (out.rejected_family.empty()) return e;
  out.type = rejecting;
  out.type_name = FSTypeDisplayName(rejecting);
  return out.rejection.GetCode() != 0 ? out.rejection : resizer::InvalidFileSystem(44, kSiteFile);
}

Common::Error GetUsedBlocks(const VolumeLocation& where, std::vector<uint8_t>& bits, uint32_t& bit_count,
                            VolumeSummary& out) {
  return GetUsedBlocks(where, bits, bit_count, out, UsedBlocksOptions());
}

Common::Error GetUsedBlocks(const VolumeLocation& where, std::vector<uint8_t>& bits, uint32_t& bit_count,
                            VolumeSummary& out, const UsedBlocksOptions& options) {
  Place place;
  Common::Error e = OpenPlace(where, false, place);
  if (e.GetCode() != 0) return e;
  if (options.exclude_swap_files) {
    // Refused before the control structures are read, naming the families that can.
    resizer::PartitionInformation probe = place.record;
    e = resizer::DetectFileSystem(probe);
    if (e.GetCode() != 0) return e;
    if (!resizer::CapabilitiesOf(probe.fs_type).excludes_swap_files)
      return PathText(kSiteFile, 1, resizer::kUnsupportedFileSystemCode, where.path,
                      std::string("holds ") + FSTypeDisplayName(probe.fs_type) + ", which keeps no swap files (only " +
                          resizer::FamilyTitles(&resizer::FSCapabilities::excludes_swap_files) +
                          " volumes leave them out)");
  }
  // The figures alone: a family with a quick read takes it instead of its full check.
  bool quick = false;
  if (options.figures_only) {
    resizer::PartitionInformation probe = place.record;
    quick = resizer::DetectFileSystem(probe).GetCode() == 0 && resizer::CapabilitiesOf(probe.fs_type).quick_read_figures;
  }
  // The swap files leave the bitmap where the driver hands the exclusion on:
  // the used blocks of a backup.
  const uint32_t opening = resizer::kOptOpenFromDisk | resizer::kOptReadControl |
                           (options.exclude_swap_files ? uint32_t{resizer::kOptBackupData} : 0u) |
                           (quick ? uint32_t{resizer::kOptQuickRead} : 0u);
  return Guarded([&] {
    std::unique_ptr<resizer::FSProcessor> p = resizer::OpenProcessor(opening, place.record, nullptr, nullptr, nullptr,
                                                                     options.exclude_swap_files, 0, 0);
    Bitmap used;
    p->GetBitmap(used);
    if (used.End() == 0 && p->GetFSType() == resizer::kFSNone) {
      used.Reset(p->block_count());
      used.MarkRange(0, used.End(), true);
    }
    resizer::PartitionInformation info;
    p->SetMinimalSizeWanted(options.figures_only);
    p->GetPartitionInformation(info);
    info.valid = true;
    const uint64_t used_count = CountUsed(used, info.block_count);
    const uint64_t area = p->GetBlockAreaStart();
    if (area != 0) used = OnVolumeGrid(used, area, p->sectors_per_block(), p->fs_size());
    bit_count = used.End();
    bits.assign(used.Data(), used.Data() + (uint64_t{bit_count} + 7) / 8);
    Summarise(info, used_count, out);
    out.checks = "superblock, control structures";
    if (quick) {
      out.checked = false;
      out.checks = "superblock, control structures (quick read)";
    }
    if (p->GetFSType() == resizer::kFSNone) {
      out.checked = false;
      out.checks = "superblock";
      NoteRejection(place.record, out);
    }
  });
}

}  // namespace orvik
