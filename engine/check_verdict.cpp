// The verdict of a check: the accepted conditions of a processor's flags word as findings, and the fsck-style status of a check's outcome.
#include "engine/check_verdict.h"

#include "engine/engine_errors.h"

#include <orvik/engine.h>

namespace resizer {

namespace {

// One condition bit of the flags word. The bits are distinct across the
// families, so the table needs no family.
struct FlagCondition {
  uint32_t bit;
  const char* where;
  const char* what;
};

const FlagCondition kFlagConditions[] = {
    {0x1, "allocation table",
     "chains that no directory entry reaches, chain ends that disagree with the file sizes, or reserved entries "
     "that are not the media marks (taken as the entries say; fsck.fat would mend them)"},
    {0x2, "allocation table copies", "the copies of the allocation table differ (the copy in use was read)"},
    {0x4, "directory entries", "long-name entries that belong to no short entry (left out; the short names stand)"},
    {0x8, "allocation bitmap", "blocks marked in use that no file or metadata owns (they are kept as used)"},
    {0x10, "symbolic links", "a symbolic link whose size or target is improper"},
    {0x40, "boot sector",
     "the allocation table is shorter than the cluster count; the clusters beyond it are not used"},
};

}  // namespace

void AddFlagFindings(uint32_t flags, CheckFindings& findings) {
  for (const FlagCondition& c : kFlagConditions) {
    if ((flags & c.bit) == 0) continue;
    bool named = false;
    for (const CheckFinding& f : findings.all()) named = named || (f.flag & c.bit) != 0;
    if (!named) findings.Add(0, c.where, c.what, true, c.bit);
  }
}

bool IsDamageCode(int code) {
  switch (code) {
    case kCorruptFATCode:
    case kCorruptDirectoryCode:
    case kInvalidFileSizeCode:
    case kCorruptGroupDescriptorCode:
    case kCorruptInodeCode:
    case kInconsistentLinkCountCode:
    case kInvalidBlockListCode:
    case kCorruptBlockBitmapCode:
    case kCorruptInodeBitmapCode:
    case kCorruptMFTBitmapCode:
    case kCorruptFileRecordCode:
    case kInvalidFileReferenceCode:
    case kCorruptAttributeListCode:
    case kCorruptRunListCode:
    case kCorruptNodeCode:
    case kUnfinishedTransactionsCode:
    case kBadBlocksCode:
    case kCorruptIndexCode:
      return true;
    default:
      return false;
  }
}

}  // namespace resizer

namespace orvik {

int CheckStatusOf(const Common::Error& error, const VolumeSummary& summary) {
  const int code = error.GetCode();
  if (code == resizer::kCanceledCode) return kCheckCanceled;
  if (code != 0) {
    // A file system that was found and then read as damaged; a place smaller
    // than the file system it holds is damage too (the volume is cut short).
    if (summary.rejected_family.empty() && summary.type != 0 &&
        (resizer::IsDamageCode(code) || code == resizer::kInvalidPartitionSizeCode))
      return kCheckDamaged;
    return kCheckNotChecked;
  }
  if (summary.type == 0) return kCheckNotChecked;
  // Damage found is damage, even where the check could read only part.
  if (!summary.findings.empty()) return kCheckDamaged;
  return summary.checked ? kCheckSound : kCheckNotChecked;
}

}  // namespace orvik
