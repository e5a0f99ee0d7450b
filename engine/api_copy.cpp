// The exported calls that lay a volume anew: copy, resize in place and merge.
#include "engine/api_place.h"

#include "engine/api_results.h"
#include "engine/fs_registry.h"
#include "engine/image_selection.h"
#include "engine/overlay_disk.h"
#include "engine/refusal_reason.h"
#include "foundation/common/utf8.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

namespace {
constexpr unsigned kSiteFile = 0x31000017;
}  // namespace

using namespace api;

namespace {

// The most bytes of metadata changes a copy with a file selection holds in
// memory while it removes the files left out (emptied runs count one byte).
constexpr uint64_t kSelectionChangesLimit = uint64_t{512} << 20;

}  // namespace

// Runs a copy or resize of a family that asks for it (FAT) first with the
// source's cluster size kept (its clusters can then stay where they are), and
// when that layout cannot hold the data or the new size (it fails before
// anything is written), with the cluster size the layout chooses. Other types
// run once.
// A file filter (`filter`, not null) is handed to the source before it is read.
static Common::Error RunResizeKeepingClusters(uint32_t options, resizer::VolumeParameters& parameters,
                                              resizer::PartitionInformation& source,
                                              resizer::PartitionInformation& output, uint32_t source_type,
                                              uint32_t source_sectors_per_block, Bitmap* filter = nullptr) {
  const bool keep_first = resizer::CapabilitiesOf(source_type).keeps_cluster_size_first;
  const resizer::PartitionInformation placement = output, origin = source;
  bool modified = false;
  const auto run = [&] {
    resizer::OperationSettings settings;
    settings.options = options | (filter != nullptr ? uint32_t{resizer::kOptFileFilter} : 0u);
    settings.parameters = &parameters;
    settings.source = &source;
    settings.output = &output;
    settings.modified = &modified;
    settings.filter = filter;
    return resizer::RunOperationGuarded(settings);
  };
  if (keep_first && parameters.sectors_per_block == 0 && source_sectors_per_block != 0) {
    parameters.sectors_per_block = source_sectors_per_block;
    // The source's own cluster size is kept, 64 KiB (128 sectors) included.
    const bool allow_128 = parameters.fat_allow_128_sectors_per_cluster;
    if (source_sectors_per_block == 128) parameters.fat_allow_128_sectors_per_cluster = true;
    Common::Error e = run();
    parameters.sectors_per_block = 0;
    parameters.fat_allow_128_sectors_per_cluster = allow_128;
    if (e.GetCode() == 0 || modified ||
        (e.GetCode() != resizer::kResizeImpossibleCode && e.GetCode() != resizer::kFormatImpossibleCode))
      return e;
    output = placement;
    source = origin;
  }
  return run();
}

// The driver's options of a copy or resize: families rebuilt from their
// allocation structures (Ext, FAT) have them read (and checked) first.
static uint32_t ResizeOptions(uint32_t type) {
  uint32_t options = resizer::kOptOpenFromDisk | resizer::kOptDestination | resizer::kOptResize;
  if (resizer::CapabilitiesOf(type).reads_control_first) options |= resizer::kOptReadControl;
  return options;
}

// What a copy or resize asks to change, into the layout's parameters: a new
// cluster size, a new variant of the same family (each where the family
// declares it), in whole sectors.
static Common::Error ApplyCopyOptions(const CopyOptions& options, uint32_t fs_type, uint32_t sector,
                                      const std::string& path, resizer::VolumeParameters& parameters) {
  const resizer::FSCapabilities& family = resizer::CapabilitiesOf(fs_type);
  const bool same_family = options.fs_type == CopyOptions::kSameType || resizer::SameFamily(options.fs_type, fs_type);
  const bool variant = options.fs_type != CopyOptions::kSameType || options.fat_bits != 0;
  if ((variant && (!family.changes_variant || !same_family)) ||
      (options.cluster_size != 0 && !family.changes_cluster_size))
    return PathText(kSiteFile, 61, resizer::kResizeImpossibleCode, path,
                    "only " + resizer::FamilyTitles(&resizer::FSCapabilities::changes_cluster_size) +
                        " volumes change their cluster size, and only " +
                        resizer::FamilyTitles(&resizer::FSCapabilities::changes_variant) + " volumes their variant");
  if (options.cluster_size != 0 && (sector == 0 || options.cluster_size % sector != 0))
    return PathText(kSiteFile, 62, resizer::kResizeImpossibleCode, path,
                    "cluster size " + std::to_string(options.cluster_size) + " is not a multiple of the " +
                        std::to_string(sector) + "-byte sector");
  if (options.ext_file_type >= 0) {
    if (family.record_area != resizer::RecordArea::kExt)
      return PathText(kSiteFile, 64, resizer::kResizeImpossibleCode, path, "only Ext volumes switch the file-type feature");
    parameters.ext_feature_mask |= resizer::kExtFeatureFileType;
    if (options.ext_file_type != 0) parameters.ext_feature_values |= resizer::kExtFeatureFileType;
  }
  if (options.cluster_size != 0) parameters.sectors_per_block = options.cluster_size / sector;
  if (options.fs_type != CopyOptions::kSameType) parameters.fs_type = options.fs_type;
  parameters.fat_bits = options.fat_bits;
  return Common::Error();
}

Common::Error CopyVolume(const VolumeLocation& from, const VolumeLocation& to, const OperationControl& control) {
  return CopyVolume(from, to, CopyOptions(), control);
}

Common::Error CopyVolume(const VolumeLocation& from, const VolumeLocation& to, const CopyOptions& options,
                         const OperationControl& control) {
  // The same storage on both sides is one disk (an overlapping move).
  // NOTE: compared by identity, not by name: two names of one file, a
  // partition and its own whole disk, or a loop device and its backing file
  // opened as two disks would hide the overlap, and a forward copy up into
  // itself overwrites source data before it is read.
  const bool same = to.path == from.path || SameStorage(from.path, to.path);
  // The destination is opened only once the source has been read: a run
  // that holds it is refused before that.
  if (to.path != from.path) {
    Common::Error busy = resizer::CheckNotBusy(to.path, true, resizer::kWriteErrorCode);
    if (busy.GetCode() != 0) return busy;
  }
  bool one_whole_disk = false, one_file = false;
  resizer::BlockPlacement from_placement, to_placement;
  std::vector<resizer::StorageExtent> from_storage, to_storage;
  if (!same) {
    Common::Error e = resizer::OnOneWholeDisk(from.path, to.path, from_placement, to_placement, one_whole_disk);
    if (e.GetCode() != 0) return e;
    if (!one_whole_disk) {
      e = resizer::ResolveStorage(from.path, from_storage);
      if (e.GetCode() == 0) e = resizer::ResolveStorage(to.path, to_storage);
      if (e.GetCode() != 0) return e;
      if (resizer::StorageOverlaps(from_storage, to_storage)) {
        one_file = OneFileStretch(from_storage) && OneFileStretch(to_storage);
        if (!one_file)
          return PathText(kSiteFile, 27, resizer::kWriteErrorCode, to.path,
                          "shares storage with the source " + from.path +
                              " through a stacked device whose layout is not known; refusing to copy");
      }
    }
  }
  // NOTE: a copy that leaves files out rewrites the destination's metadata
  // after its data: on storage it shares with the source that would destroy
  // the files left out, and the engine never harms a source.
  if (options.selection != nullptr && (same || one_whole_disk || one_file))
    return PathText(kSiteFile, 70, resizer::kResizeImpossibleCode, to.path,
                    "shares storage with the source " + from.path +
                        "; a copy that keeps only selected files needs a destination of its own");
  Place source;
  Place target;
  resizer::FileDisk* target_disk = nullptr;
  Common::Error e;
  if (one_whole_disk || one_file) {
    e = one_whole_disk ? OpenOneWholeDisk(from, to, from_placement, to_placement, source, target)
                       : OpenOneFile(from, to, from_storage[0], to_storage[0], source, target);
    if (e.GetCode() != 0) return e;
    target_disk = source.disk.get();
  } else if (same) {
    e = OpenPlace(from, true, source);
    if (e.GetCode() != 0) return e;
    target_disk = source.disk.get();
    const uint64_t count = target_disk->GetSectorCount();
    if (to.start >= count)
      return PathText(kSiteFile, 7, resizer::kInvalidPartitionSizeCode, to.path,
                      "destination start " + std::to_string(to.start) + " lies beyond its " + std::to_string(count) +
                          " sectors");
    target.record.disk = target_disk;
    target.record.sector_size = target_disk->GetSectorSize();
    target.record.start = to.start;
    target.record.partition_size = to.size != 0 ? std::min(to.size, count - to.start) : count - to.start;
  } else {
    e = OpenPlace(from, false, source);
    if (e.GetCode() != 0) return e;
  }
  // NOTE: a copy onto the bytes of its own source is a move: done only when
  // both sides name the same path, where the caller plainly asked for one.
  // Under two names (a link, a loop device over the file, a partition and
  // its disk) the source would be overwritten without anyone saying so.
  if ((same || one_whole_disk || one_file) && to.path != from.path) {
    const resizer::PartitionInformation& a = source.record;
    const resizer::PartitionInformation& b = target.record;
    if (a.start < b.start + b.partition_size && b.start < a.start + a.partition_size)
      return PathText(kSiteFile, 75, resizer::kWriteErrorCode, to.path,
                      "shares storage with the source " + from.path +
                          " (a link, loop device or partition over the same bytes); a copy onto its own storage is "
                          "a move, done only when both sides name the same path; nothing was written");
  }
  source.record.cancel = control.cancel;
  // The source's type decides the destination's; it is read before the
  // destination is opened.
  resizer::PartitionInformation probe = source.record;
  e = resizer::DetectFileSystem(probe);
  if (e.GetCode() != 0) return e;
  // The selection becomes the source's file filter, decided on the source
  // alone before the destination is opened.
  Bitmap filter;
  if (options.selection != nullptr) {
    const uint32_t t = probe.fs_type;
    if (!resizer::CapabilitiesOf(t).copy_filters_files)
      return PathText(kSiteFile, 71, resizer::kUnsupportedFileSystemCode, from.path,
                      std::string("holds ") + FSTypeDisplayName(t) + ", whose copy cannot leave files out (" +
                          resizer::FamilyTitles(&resizer::FSCapabilities::copy_filters_files) +
                          " copies can; an image with a selection keeps only selected files of " +
                          resizer::FamilyTitles(&resizer::FSCapabilities::image_selects_files,
                                                &resizer::FSCapabilities::copy_filters_files) +
                          " volumes too)");
    resizer::PartitionInformation selecting = source.record;
    e = Guarded([&] {
      std::unique_ptr<resizer::FSProcessor> p = resizer::OpenProcessor(
          resizer::kOptOpenFromDisk | resizer::kOptReadControl, selecting, nullptr, nullptr, nullptr, false, 0, 0);
      std::unique_ptr<resizer::FileTraversalCallback> callback = NewSelectionCallback(*options.selection);
      SelectFiles(*p, callback.get(), filter);
    });
    if (e.GetCode() != 0) return NameType(72, e, probe.fs_type);
  }
  // A family that filters on a view (NTFS): the files left out are removed
  // first on a copy-on-write view of the source (the source is only read; the changes stay in memory), and
  // the view is then copied like any volume. The destination receives the
  // cleaned records, indexes and bitmaps as part of the copy, so the
  // announced progress total counts every sector written to it, and a volume
  // whose records refuse the removal fails before the destination is opened.
  std::unique_ptr<resizer::OverlayDisk> cleaned;
  Bitmap* copy_filter = options.selection != nullptr ? &filter : nullptr;
  if (options.selection != nullptr && resizer::CapabilitiesOf(probe.fs_type).filters_on_view) {
    cleaned = std::make_unique<resizer::OverlayDisk>(source.disk.get(), kSelectionChangesLimit);
    resizer::PartitionInformation view = source.record;
    view.disk = cleaned.get();
    e = Guarded([&] {
      std::unique_ptr<resizer::FSProcessor> p =
          resizer::OpenProcessor(resizer::kOptOpenFromDisk, view, nullptr, nullptr, nullptr, false, 0, 0);
      p->SetFileFilter(&filter);
      resizer::VolumeParameters keep;
      keep.keep_boot_sectors = true;
      p->ReplayJournal(&keep);
    });
    if (e.GetCode() != 0) return NameType(74, e, probe.fs_type);
    source.record.disk = cleaned.get();
    copy_filter = nullptr;
  }
  if (!same && !one_whole_disk && !one_file) {
    e = OpenPlace(DestinationCountedLike(to, *source.disk), true, target, resizer::kWriteErrorCode);
    if (e.GetCode() != 0) return e;
  }
  resizer::VolumeParameters parameters;
  parameters.fs_type = probe.fs_type;
  parameters.progress_sink = control.progress;
  {
    const uint32_t sector = target.record.sector_size != 0 ? target.record.sector_size : source.record.sector_size;
    e = ApplyCopyOptions(options, probe.fs_type, sector, to.path, parameters);
    if (e.GetCode() != 0) return e;
  }
  resizer::PartitionInformation output = target.record;
  output.cancel = control.cancel;
  e = RunResizeKeepingClusters(ResizeOptions(probe.fs_type), parameters, source.record, output, probe.fs_type,
                               parameters.fs_type == probe.fs_type ? probe.sectors_per_block : 0,
                               copy_filter);
  if (e.GetCode() != 0) return NameType(28, e, probe.fs_type);
  if (control.volume_start != nullptr)
    *control.volume_start = to.start + (output.start >= target.record.start ? output.start - target.record.start : 0);
  return (target_disk != nullptr ? target_disk : target.disk.get())->Sync();
}

// A resize refused for a size below the volume's minimal size says so, with
// the minimum (read by a check of the source; nothing is added when it
// cannot be read or the size is not below it).
// NOTE: read through the place the resize holds locked (a second open of
// the volume would be refused as busy).
static Common::Error ExplainBelowMinimum(const Common::Error& e, const resizer::PartitionInformation& place,
                                         uint64_t new_size) {
  VolumeSummary summary;
  resizer::PartitionInformation record = place;
  record.cancel = nullptr;
  if (resizer::RunDiskOperation(resizer::kOptOpenFromDisk | resizer::kOptReadControl, record).GetCode() != 0)
    return e;
  summary.minimal_size = record.minimal_size;
  if (summary.minimal_size == 0 || new_size >= summary.minimal_size) return e;
  return resizer::AppendReason(e, 212, kSiteFile, resizer::kResizeImpossibleCode,
                               "the new size of " + std::to_string(new_size) + " sectors is below the volume's reported " +
                                   "minimal size of " + std::to_string(summary.minimal_size) + " sectors");
}

Common::Error ResizeVolume(const VolumeLocation& where, uint64_t new_size, const OperationControl& control) {
  return ResizeVolume(where, new_size, CopyOptions(), control);
}

Common::Error ResizeVolume(const VolumeLocation& where, uint64_t new_size, const CopyOptions& options,
                           const OperationControl& control) {
  if (options.selection != nullptr)
    return PathText(kSiteFile, 73, resizer::kResizeImpossibleCode, where.path,
                    "a resize in place cannot keep only selected files: the files left out would be destroyed on "
                    "the only copy; copy the selection to another place instead");
  Place place;
  Common::Error e = OpenPlace(where, true, place);
  if (e.GetCode() != 0) return e;
  place.record.cancel = control.cancel;
  const uint64_t count = place.disk->GetSectorCount();
  if (new_size == 0 || new_size > count - where.start)
    return PathText(kSiteFile, 8, resizer::kInvalidPartitionSizeCode, where.path,
                    "new size " + std::to_string(new_size) + " does not fit in the " +
                        std::to_string(count - where.start) + " sectors from start " + std::to_string(where.start));
  resizer::PartitionInformation probe = place.record;
  e = resizer::DetectFileSystem(probe);
  if (e.GetCode() != 0) return e;
  resizer::VolumeParameters parameters;
  parameters.fs_type = probe.fs_type;
  parameters.progress_sink = control.progress;
  e = ApplyCopyOptions(options, probe.fs_type, place.disk->GetSectorSize(), where.path, parameters);
  if (e.GetCode() != 0) return e;
  resizer::PartitionInformation output = place.record;
  output.partition_size = new_size;
  const resizer::PartitionInformation probe_place = place.record;
  e = RunResizeKeepingClusters(ResizeOptions(probe.fs_type), parameters, place.record, output, probe.fs_type,
                               probe.sectors_per_block);
  // A family may refuse a size whose layout cannot hold the volume's fixed
  // structures as a format refusal (JFS): the reason is the same.
  if (e.GetCode() == resizer::kResizeImpossibleCode || e.GetCode() == resizer::kFormatImpossibleCode)
    e = ExplainBelowMinimum(e, probe_place, new_size);
  if (e.GetCode() != 0) return NameType(29, e, probe.fs_type);
  if (control.volume_start != nullptr)
    *control.volume_start = where.start + (output.start >= place.record.start ? output.start - place.record.start : 0);
  return place.disk->Sync();
}

Common::Error MergeVolumes(const VolumeLocation& first, const VolumeLocation& second, const VolumeLocation& to,
                           const std::string& folder, const CopyOptions& options, const OperationControl& control) {
  if (options.selection != nullptr)
    return PathText(kSiteFile, 205, resizer::kMergeImpossibleCode, to.path, "a merge keeps every file of both volumes");
  // The destination is written while both sources are read: it must be
  // storage of its own.
  for (const VolumeLocation* source : {&first, &second})
    if (CheckOutputIsNotSource(source->path, to.path).GetCode() != 0)
      return PathText(kSiteFile, 200, resizer::kWriteErrorCode, to.path,
                      "is the storage of the source " + source->path + "; a merge writes a volume of its own");
  {
    Common::Error busy = resizer::CheckNotBusy(to.path, true, resizer::kWriteErrorCode);
    if (busy.GetCode() != 0) return busy;
  }
  Common::Utf16String name;
  if (folder.empty() || !Common::Utf8ToWide(name, folder.c_str(), static_cast<unsigned>(folder.size())))
    return PathText(kSiteFile, 201, resizer::kMergeImpossibleCode, second.path,
                    "the folder name must be non-empty UTF-8");
  name.push_back(0);
  Place a, b, target;
  Common::Error e = OpenPlace(first, false, a);
  if (e.GetCode() == 0) e = OpenPlace(second, false, b);
  if (e.GetCode() != 0) return e;
  a.record.cancel = control.cancel;
  b.record.cancel = control.cancel;
  resizer::PartitionInformation probe = a.record, probe2 = b.record;
  e = resizer::DetectFileSystem(probe);
  if (e.GetCode() == 0) e = resizer::DetectFileSystem(probe2);
  if (e.GetCode() != 0) return e;
  const auto merges = [](uint32_t t) { return resizer::CapabilitiesOf(t).merges; };
  if (!merges(probe.fs_type) || !resizer::SameFamily(probe.fs_type, probe2.fs_type))
    return PathText(kSiteFile, 202, resizer::kMergeImpossibleCode, merges(probe.fs_type) ? second.path : first.path,
                    "only " + resizer::FamilyTitles(&resizer::FSCapabilities::merges) + " volumes can be merged");
  e = OpenPlace(DestinationCountedLike(to, *a.disk), true, target, resizer::kWriteErrorCode);
  if (e.GetCode() != 0) return e;
  resizer::VolumeParameters parameters;
  parameters.fs_type = probe.fs_type;
  parameters.progress_sink = control.progress;
  parameters.merge_directory = name.c_str();
  if (options.fs_type != CopyOptions::kSameType && !resizer::SameFamily(options.fs_type, probe.fs_type))
    return PathText(kSiteFile, 204, resizer::kMergeImpossibleCode, to.path,
                    std::string("a merge writes a ") + resizer::CapabilitiesOf(probe.fs_type).title + " volume");
  e = ApplyCopyOptions(options, probe.fs_type, target.record.sector_size, to.path, parameters);
  if (e.GetCode() != 0) return e;
  resizer::PartitionInformation output = target.record;
  output.cancel = control.cancel;
  bool modified = false;
  e = resizer::RunOperationGuarded(ResizeOptions(probe.fs_type) | resizer::kOptMerge, &parameters, &a.record,
                                   &b.record, &output, &modified);
  if (e.GetCode() != 0) return NameType(203, e, probe.fs_type);
  return target.disk->Sync();
}

}  // namespace orvik
