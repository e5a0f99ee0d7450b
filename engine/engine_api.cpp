// The exported engine calls: each opens the place as a sector device and runs one engine operation through the driver.
#include <orvik/engine.h>

#include "engine/chunk_enumerator.h"
#include "engine/engine_errors.h"
#include "engine/file_disk.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "engine/operation.h"
#include "engine/storage_identity.h"
#include "engine/volume_label.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace orvik {

namespace {

constexpr unsigned kSiteFile = 0x31000011;

struct NameEntry {
  const char* name;
  uint32_t type;
};
const NameEntry kNames[] = {
    {"none", resizer::kFSNone},     {"reiser4", resizer::kFSReiser4}, {"reiserfs", resizer::kFSReiserFS},
    {"jfs", resizer::kFSJFS},       {"ext4", resizer::kFSExt4},       {"ext3", resizer::kFSExt3},
    {"ext2", resizer::kFSExt2},     {"hfsplus", resizer::kFSHFSPlus}, {"hfsx", resizer::kFSHFSX},
    {"xfs", resizer::kFSXFS},       {"ntfs", resizer::kFSNTFS},       {"hpfs", resizer::kFSHPFS},
    {"vfat", resizer::kFSFAT16},    {"fat16", resizer::kFSFAT16},     {"fat32", resizer::kFSFAT32},
    {"swap", resizer::kFSLinuxSwap}, {"gfs2", resizer::kFSGFS2},
};

// True when the two paths name one file or one block device (a symbolic or
// hard link, or two nodes of the same device number).
bool SameStorage(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  if (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// An opened place: the disk and the record that describes the area on it.
struct Place {
  std::unique_ptr<resizer::FileDisk> disk;
  resizer::PartitionInformation record;
};

// Places `where` inside `area` of `disk`: its start counts from the area's
// start and its size (0: the rest of the area) must stay inside the area.
Common::Error PlaceInArea(resizer::FileDisk* disk, const resizer::DiskArea& area, const VolumeLocation& where,
                          unsigned start_site, unsigned size_site, resizer::PartitionInformation& record) {
  if (where.start > area.size) return resizer::InvalidPartitionSize(start_site, kSiteFile);
  const uint64_t size = where.size != 0 ? where.size : area.size - where.start;
  if (size > area.size - where.start) return resizer::InvalidPartitionSize(size_site, kSiteFile);
  record.disk = disk;
  record.sector_size = disk->GetSectorSize();
  record.start = area.start + where.start;
  record.partition_size = size;
  record.fs_size = size;
  record.candidate_types = 0xFFFFFFFFu;
  return Common::Error();
}

Common::Error OpenPlace(const VolumeLocation& where, bool writable, Place& place) {
  Common::Error error;
  place.disk.reset(resizer::FileDisk::Open(where.path, writable, where.file_sector_size, error));
  if (place.disk == nullptr) return error;
  resizer::DiskArea whole;
  whole.size = place.disk->GetSectorCount();
  return PlaceInArea(place.disk.get(), whole, where, 1, 2, place.record);
}

// Two block devices on one whole disk (a partition and its disk, or two
// partitions of it): the disk is opened once, read-write, and both places
// become areas of it, so a copy between areas that meet is seen as the
// overlapping move it is. The source lies in `source.disk`.
Common::Error OpenOneWholeDisk(const VolumeLocation& from, const VolumeLocation& to,
                               const resizer::BlockPlacement& from_placement,
                               const resizer::BlockPlacement& to_placement, Place& source, Place& target) {
  const std::string node = resizer::FindBlockNode(from_placement.disk_major, from_placement.disk_minor);
  Common::Error e(9, kSiteFile, resizer::kReadErrorCode, resizer::EngineErrorText(resizer::kReadErrorCode));
  e.SetErrnoCause(ENOENT);
  if (node.empty()) return e;
  source.disk.reset(resizer::FileDisk::Open(node, true, 0, e));
  if (source.disk == nullptr) return e;
  // The node must still be that disk once open.
  struct stat st;
  if (fstat(source.disk->fd(), &st) != 0 || !S_ISBLK(st.st_mode) || major(st.st_rdev) != from_placement.disk_major ||
      minor(st.st_rdev) != from_placement.disk_minor) {
    e = Common::Error(10, kSiteFile, resizer::kReadErrorCode, resizer::EngineErrorText(resizer::kReadErrorCode));
    e.SetErrnoCause(ENODEV);
    return e;
  }
  resizer::FileDisk* disk = source.disk.get();
  resizer::DiskArea from_area, to_area;
  e = resizer::AreaOnDisk(from_placement, disk->GetSectorSize(), disk->GetSectorCount(), from_area);
  if (e.GetCode() != 0) return e;
  e = resizer::AreaOnDisk(to_placement, disk->GetSectorSize(), disk->GetSectorCount(), to_area);
  if (e.GetCode() != 0) return e;
  e = PlaceInArea(disk, from_area, from, 11, 12, source.record);
  if (e.GetCode() != 0) return e;
  return PlaceInArea(disk, to_area, to, 13, 14, target.record);
}

std::string LabelToString(const uint16_t* label) {
  uint8_t field[resizer::kLabelAreaUnits * 3 + 1] = {};
  resizer::LabelToUtf8(field, label, sizeof(field) - 1);
  return std::string(reinterpret_cast<const char*>(field));
}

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
  out.ext = VolumeSummary::ExtGeometry();
  if (r.fs_type == resizer::kFSExt2 || r.fs_type == resizer::kFSExt3 || r.fs_type == resizer::kFSExt4) {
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

// Runs `run` with every engine error turned into the returned value.
template <class Run>
Common::Error Guarded(Run run) {
  return resizer::RunGuarded(run);
}

uint64_t CountUsed(const Bitmap& used, uint64_t blocks) {
  if (used.End() == 0) return blocks;
  return used.CountSet(0, used.End());
}

}  // namespace

uint32_t FSTypeIdFromName(const char* name) {
  if (name == nullptr) return 0xFFFFFFFFu;
  for (const NameEntry& e : kNames)
    if (std::strcmp(e.name, name) == 0) return e.type;
  return 0xFFFFFFFFu;
}

const char* FSTypeDisplayName(uint32_t type) {
  if (type == resizer::kFSFAT32) return "fat32";
  for (const NameEntry& e : kNames)
    if (e.type == type) return e.name;
  return "unknown";
}

Common::Error DetectVolume(const VolumeLocation& where, VolumeSummary& out) {
  Place place;
  Common::Error e = OpenPlace(where, false, place);
  if (e.GetCode() != 0) return e;
  e = resizer::DetectFileSystem(place.record);
  if (e.GetCode() == 0) Summarise(place.record, place.record.block_count - place.record.free_blocks, out);
  return e;
}

Common::Error CheckVolume(const VolumeLocation& where, VolumeSummary& out) {
  Place place;
  Common::Error e = OpenPlace(where, false, place);
  if (e.GetCode() != 0) return e;
  e = resizer::RunDiskOperation(resizer::kOptOpenFromDisk | resizer::kOptReadControl, place.record);
  if (e.GetCode() == 0) Summarise(place.record, place.record.block_count - place.record.free_blocks, out);
  return e;
}

Common::Error GetUsedBlocks(const VolumeLocation& where, std::vector<uint8_t>& bits, uint32_t& bit_count,
                            VolumeSummary& out) {
  Place place;
  Common::Error e = OpenPlace(where, false, place);
  if (e.GetCode() != 0) return e;
  return Guarded([&] {
    std::unique_ptr<resizer::FSProcessor> p = resizer::OpenProcessor(
        resizer::kOptOpenFromDisk | resizer::kOptReadControl, place.record, nullptr, nullptr, nullptr, false, 0, 0);
    Bitmap used;
    p->GetBitmap(used);
    if (used.End() == 0 && p->GetFSType() == resizer::kFSNone) {
      used.Reset(p->block_count());
      used.MarkRange(0, used.End(), true);
    }
    resizer::PartitionInformation info;
    p->GetPartitionInformation(info);
    info.valid = true;
    bit_count = used.End();
    bits.assign(used.Data(), used.Data() + (uint64_t{bit_count} + 7) / 8);
    Summarise(info, CountUsed(used, info.block_count), out);
  });
}

Common::Error ImageVolume(const VolumeLocation& where, const std::string& out_path, const OperationControl& control) {
  Place place;
  Common::Error e = OpenPlace(where, false, place);
  if (e.GetCode() != 0) return e;
  place.record.cancel = control.cancel;
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    Common::Error failure(3, kSiteFile, resizer::kWriteErrorCode, resizer::EngineErrorText(resizer::kWriteErrorCode));
    failure.SetErrnoCause(errno);
    return failure;
  }
  e = Guarded([&] {
    std::unique_ptr<resizer::FSProcessor> p = resizer::OpenProcessor(
        resizer::kOptOpenFromDisk | resizer::kOptReadControl, place.record, nullptr, nullptr, nullptr, false, 0, 0);
    Bitmap used;
    p->GetBitmap(used);
    const uint32_t spb = p->sectors_per_block();
    const uint32_t ss = p->sector_size();
    const uint64_t block_bytes = uint64_t{spb} * ss;
    uint32_t blocks = p->block_count();
    if (used.End() == 0 && p->GetFSType() == resizer::kFSNone) {
      used.Reset(blocks);
      used.MarkRange(0, blocks, true);
    }
    blocks = std::min<uint32_t>(blocks, used.End());
    // Enumerate chunks of up to 4 MiB and write their data runs in place.
    p->SetChunkSize(static_cast<uint32_t>(std::max<uint64_t>(block_bytes, resizer::GetMaxIoBufferSize() / block_bytes * block_bytes)));
    resizer::Progress progress(control.progress, nullptr);
    const uint64_t total = CountUsed(used, blocks) * spb;
    progress.Start(total, ss);
    uint64_t done = 0;
    if (used.FindNextSet(0, used.End()) != kBitNotFound) {
      std::unique_ptr<resizer::ChunkEnumerator> chunks = p->CreateChunkEnumerator(used);
      std::vector<resizer::ChunkRun> runs(chunks->MaxRuns());
      AlignedBuffer buffer(resizer::GetMaxIoBufferSize() + block_bytes, ss);
      do {
        const uint32_t n = chunks->GetRuns(runs.data());
        for (uint32_t i = 0; i < n; ++i) {
          if (runs[i].first_sector == resizer::kHoleSector) continue;
          p->ReadSectors(runs[i].first_sector, runs[i].sector_count, buffer.Get());
          const uint64_t bytes = uint64_t{runs[i].sector_count} * ss;
          uint64_t written = 0;
          while (written < bytes) {
            ssize_t w = pwrite(out, buffer.Get() + written, static_cast<size_t>(bytes - written),
                               static_cast<off_t>(runs[i].first_sector * ss + written));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
              Common::Error failure(4, kSiteFile, resizer::kWriteErrorCode,
                                    resizer::EngineErrorText(resizer::kWriteErrorCode));
              failure.SetErrnoCause(w < 0 ? errno : EIO);
              throw failure;
            }
            written += static_cast<uint64_t>(w);
          }
          done += runs[i].sector_count;
          progress.Update(done);
        }
      } while (chunks->Next());
    }
    if (ftruncate(out, static_cast<off_t>(p->fs_size() * ss)) != 0) {
      Common::Error failure(5, kSiteFile, resizer::kWriteErrorCode, resizer::EngineErrorText(resizer::kWriteErrorCode));
      failure.SetErrnoCause(errno);
      throw failure;
    }
  });
  if (close(out) != 0 && e.GetCode() == 0) {
    e = Common::Error(6, kSiteFile, resizer::kWriteErrorCode, resizer::EngineErrorText(resizer::kWriteErrorCode));
    e.SetErrnoCause(errno);
  }
  return e;
}

Common::Error CopyVolume(const VolumeLocation& from, const VolumeLocation& to, const OperationControl& control) {
  // The same storage on both sides is one disk (an overlapping move).
  // NOTE: compared by identity, not by name: two names of one file, or a
  // partition and its own whole disk, opened as two disks would hide the
  // overlap, and a forward copy up into itself overwrites source data before
  // it is read.
  const bool same = to.path == from.path || SameStorage(from.path, to.path);
  bool one_whole_disk = false;
  resizer::BlockPlacement from_placement, to_placement;
  if (!same) {
    Common::Error e = resizer::OnOneWholeDisk(from.path, to.path, from_placement, to_placement, one_whole_disk);
    if (e.GetCode() != 0) return e;
  }
  Place source;
  Place target;
  resizer::FileDisk* target_disk = nullptr;
  Common::Error e;
  if (one_whole_disk) {
    e = OpenOneWholeDisk(from, to, from_placement, to_placement, source, target);
    if (e.GetCode() != 0) return e;
    target_disk = source.disk.get();
    source.record.cancel = control.cancel;
  } else {
    e = OpenPlace(from, false, source);
    if (e.GetCode() != 0) return e;
    source.record.cancel = control.cancel;
  }
  if (same) {
    source.disk.reset(resizer::FileDisk::Open(from.path, true, from.file_sector_size, e));
    if (source.disk == nullptr) return e;
    source.record.disk = target_disk = source.disk.get();
    const uint64_t count = target_disk->GetSectorCount();
    if (to.start > count) return resizer::InvalidPartitionSize(7, kSiteFile);
    target.record.disk = target_disk;
    target.record.sector_size = target_disk->GetSectorSize();
    target.record.start = to.start;
    target.record.partition_size = to.size != 0 ? std::min(to.size, count - to.start) : count - to.start;
  } else if (!one_whole_disk) {
    e = OpenPlace(to, true, target);
    if (e.GetCode() != 0) return e;
  }
  // The source's type decides the destination's.
  resizer::PartitionInformation probe = source.record;
  e = resizer::DetectFileSystem(probe);
  if (e.GetCode() != 0) return e;
  resizer::VolumeParameters parameters;
  parameters.fs_type = probe.fs_type;
  parameters.progress_sink = control.progress;
  resizer::PartitionInformation output = target.record;
  output.cancel = control.cancel;
  bool modified = false;
  e = resizer::RunOperationGuarded(resizer::kOptOpenFromDisk | resizer::kOptDestination | resizer::kOptResize,
                                   &parameters, &source.record, nullptr, &output, &modified);
  return e.GetCode() != 0 ? e : (target_disk != nullptr ? target_disk : target.disk.get())->Sync();
}

Common::Error ResizeVolume(const VolumeLocation& where, uint64_t new_size, const OperationControl& control) {
  Place place;
  Common::Error e = OpenPlace(where, true, place);
  if (e.GetCode() != 0) return e;
  place.record.cancel = control.cancel;
  const uint64_t count = place.disk->GetSectorCount();
  if (new_size == 0 || new_size > count - where.start) return resizer::InvalidPartitionSize(8, kSiteFile);
  resizer::PartitionInformation probe = place.record;
  e = resizer::DetectFileSystem(probe);
  if (e.GetCode() != 0) return e;
  resizer::VolumeParameters parameters;
  parameters.fs_type = probe.fs_type;
  parameters.progress_sink = control.progress;
  resizer::PartitionInformation output = place.record;
  output.partition_size = new_size;
  bool modified = false;
  e = resizer::RunOperationGuarded(resizer::kOptOpenFromDisk | resizer::kOptDestination | resizer::kOptResize,
                                   &parameters, &place.record, nullptr, &output, &modified);
  return e.GetCode() != 0 ? e : place.disk->Sync();
}

Common::Error FormatVolume(uint32_t type, const VolumeLocation& where, const std::string& label,
                           const OperationControl& control) {
  Place place;
  Common::Error e = OpenPlace(where, true, place);
  if (e.GetCode() != 0) return e;
  resizer::VolumeParameters parameters;
  parameters.fs_type = type;
  parameters.progress_sink = control.progress;
  if (!label.empty()) {
    parameters.label_present = true;
    resizer::LabelFromUtf8(parameters.label, reinterpret_cast<const uint8_t*>(label.data()),
                           static_cast<uint32_t>(label.size()));
  }
  resizer::PartitionInformation output = place.record;
  output.cancel = control.cancel;
  e = resizer::RunOperationGuarded(resizer::kOptDestination | resizer::kOptFormat, &parameters, nullptr, nullptr,
                                   &output, nullptr);
  return e.GetCode() != 0 ? e : place.disk->Sync();
}

Common::Error SetVolumeLabel(const VolumeLocation& where, const std::string& label) {
  Place place;
  Common::Error e = OpenPlace(where, true, place);
  if (e.GetCode() != 0) return e;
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

}  // namespace orvik
