// The exported calls that write a volume where it lies: format, label and journal replay.
#include "engine/api_place.h"

#include "engine/api_results.h"
#include "engine/fs_registry.h"
#include "engine/label_rules.h"
#include "engine/remap_table.h"
#include "engine/volume_label.h"

#include <memory>
#include <string>

namespace orvik {

namespace {
// Each call opens the location for writing, checks the request, then lets the engine do the work
// and syncs the disk before reporting success. Format and label go through a parameter block and
// RunOperationGuarded, while journal replay drives a processor directly. A step that may throw
// runs inside Guarded, so callers receive a Common::Error either way.
constexpr unsigned kSiteFile = 0x31000018;
}  // namespace

using namespace api;

Common::Error FormatVolume(uint32_t type, const VolumeLocation& where, const std::string& label,
                           const OperationControl& control) {
  return FormatVolume(type, where, label, FormatOptions(), control);
}

// The place is opened first because the block size check needs the disk's sector size. A refused
// option or label returns before the format operation is started.
Common::Error FormatVolume(uint32_t type, const VolumeLocation& where, const std::string& label,
                           const FormatOptions& options, const OperationControl& control) {
  Place place;
  Common::Error e = OpenPlace(where, true, place);
  if (e.GetCode() != 0) return e;
  resizer::VolumeParameters parameters;
  parameters.fs_type = type;
  if (options.block_size != 0) {
    const uint32_t sector = place.disk->GetSectorSize();
    // The zero test comes first so that the remainder is never taken by zero. With 512-byte
    // sectors, 4096 passes and becomes 8 sectors per block, while 1000 leaves 488 over and is
    // refused.
    if (sector == 0 || options.block_size % sector != 0)
      return PathText(kSiteFile, 60, resizer::kFormatImpossibleCode, where.path,
                      "block size " + std::to_string(options.block_size) + " is not a multiple of the " +
                          std::to_string(sector) + "-byte sector");
    parameters.sectors_per_block = options.block_size / sector;
  }
  parameters.bytes_per_inode = options.bytes_per_inode;
  parameters.fat_bits = options.fat_bits;
  if (options.boot_code != 0) {
    if (!resizer::CapabilitiesOf(type).formats_boot_code)
      return PathText(kSiteFile, 1, resizer::kFormatImpossibleCode, where.path,
                      std::string("boot code is written only on ") +
                          resizer::FamilyTitles(&resizer::FSCapabilities::formats_boot_code) + " volumes");
    if (options.boot_code > 8)
      return PathText(kSiteFile, 2, resizer::kFormatImpossibleCode, where.path,
                      "boot code " + std::to_string(options.boot_code) + " is none of the kinds 0 to 8");
    parameters.boot_code = options.boot_code;
  }
  parameters.progress_sink = control.progress;
  if (!label.empty()) {
    std::string broken;
    // Two results come out of this step: `e` says the check itself failed, a non-empty `broken`
    // says which rule the label breaks. An empty label skips the whole block, so label_present is
    // not set here.
    e = Guarded([&] { broken = resizer::BrokenLabelRuleOf(type, label); });
    if (e.GetCode() != 0) return e;
    if (!broken.empty()) return PathText(kSiteFile, 210, resizer::kUnableToSetVolumeLabelCode, where.path, broken);
    parameters.label_present = true;
    resizer::LabelFromUtf8(parameters.label, reinterpret_cast<const uint8_t*>(label.data()),
                           static_cast<uint32_t>(label.size()));
  }
  // Cancellation travels in this copy of the record, whereas progress travels in the parameters.
  resizer::PartitionInformation output = place.record;
  output.cancel = control.cancel;
  e = resizer::RunOperationGuarded(resizer::kOptDestination | resizer::kOptFormat, &parameters, nullptr, nullptr,
                                   &output, nullptr);
  return e.GetCode() != 0 ? e : place.disk->Sync();
}

// Unlike in FormatVolume, an empty label is not skipped: it is held against the rule and, if
// accepted, passed on as a present label.
Common::Error SetVolumeLabel(const VolumeLocation& where, const std::string& label) {
  Place place;
  Common::Error e = OpenPlace(where, true, place);
  if (e.GetCode() != 0) return e;
  // The label is held against the format's rule before anything is written.
  resizer::PartitionInformation probe = place.record;
  // Detection works on a copy, so the type is read from `probe` while `place.record` goes to the
  // operation as OpenPlace left it.
  e = resizer::DetectFileSystem(probe);
  if (e.GetCode() != 0) return e;
  std::string broken;
  e = Guarded([&] { broken = resizer::BrokenLabelRuleOf(probe.fs_type, label); });
  if (e.GetCode() != 0) return e;
  if (!broken.empty()) return PathText(kSiteFile, 211, resizer::kUnableToSetVolumeLabelCode, where.path, broken);
  resizer::VolumeParameters parameters;
  parameters.label_present = true;
  resizer::LabelFromUtf8(parameters.label, reinterpret_cast<const uint8_t*>(label.data()),
                         static_cast<uint32_t>(label.size()));
  resizer::PartitionInformation output = place.record;
  bool modified = false;
  e = resizer::RunOperationGuarded(resizer::kOptOpenFromDisk | resizer::kOptSetParameters, &parameters,
                                   &place.record, nullptr, &output, &modified);
  return e.GetCode() != 0 ? e : place.disk->Sync();
}

Common::Error ReplayVolumeJournal(const VolumeLocation& where, const OperationControl& control) {
  Place place;
  Common::Error e = OpenPlace(where, true, place);
  if (e.GetCode() != 0) return e;
  // Set before the copy below, so the probe and the processor's record both carry the cancel flag.
  place.record.cancel = control.cancel;
  resizer::PartitionInformation probe = place.record;
  e = resizer::DetectFileSystem(probe);
  if (e.GetCode() != 0) return e;
  const resizer::JournalReplay how = resizer::CapabilitiesOf(probe.fs_type).journal_replay;
  if (how == resizer::JournalReplay::kNone)
    return PathText(kSiteFile, 212, resizer::kUnsupportedFileSystemCode, where.path,
                    probe.fs_type == resizer::kFSNone
                        ? std::string("holds no file system, so it keeps no journal to replay")
                        : std::string("holds ") + FSTypeDisplayName(probe.fs_type) + ", which keeps no journal to replay");
  // A family that reads through its journal writes that view home; the
  // others replay in their own step.
  e = Guarded([&] {
    std::unique_ptr<resizer::FSProcessor> p =
        resizer::OpenProcessor(resizer::kOptOpenFromDisk, place.record, nullptr, nullptr, nullptr, false, 0, 0);
    if (how == resizer::JournalReplay::kOwnStep) {
      // The return leaves only the lambda; the sync after it still runs.
      p->ReplayJournal(nullptr);
      return;
    }
    std::unique_ptr<Fdisk::SimpleDisk> remap = p->CreateRemapDisk();
    // `remap` keeps ownership and `journal` only borrows it. The cast gives null both for a
    // missing disk and for one of another kind. Being declared after `p`, `remap` is destroyed
    // before the processor that created it.
    auto* journal = dynamic_cast<resizer::JournalReplayDisk*>(remap.get());
    if (journal == nullptr) resizer::ThrowInternalError(213, kSiteFile, "Internal error: no journal replay disk");
    const Common::Error replayed = journal->Replay();
    if (replayed.GetCode() != 0) throw replayed;
  });
  // The sync runs even after a failed replay, and the replay's error takes precedence over the
  // sync's.
  const Common::Error synced = place.disk->Sync();
  return e.GetCode() != 0 ? e : synced;
}

}  // namespace orvik
