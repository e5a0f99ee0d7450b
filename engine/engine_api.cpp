// The exported engine calls: each opens the place as a sector device and runs one engine operation through the driver.
#include <orvik/engine.h>

#include "engine/image_selection.h"
#include "engine/label_rules.h"
#include "engine/refusal_reason.h"
#include "engine/remap_table.h"
#include "engine/chunk_enumerator.h"
#include "engine/check_verdict.h"
#include "engine/detect.h"
#include "engine/engine_errors.h"
#include "engine/file_disk.h"
#include "engine/fs_processor.h"
#include "engine/fs_registry.h"
#include "engine/operation.h"
#include "engine/overlay_disk.h"
#include "engine/storage_identity.h"
#include "engine/volume_label.h"
#include "engine/volume_lock.h"
#include "foundation/common/utf8.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

namespace {

constexpr unsigned kSiteFile = 0x31000011;
// The most bytes of metadata changes a copy with a file selection holds in
// memory while it removes the files left out (emptied runs count one byte).
constexpr uint64_t kSelectionChangesLimit = uint64_t{512} << 20;

// The path as the UTF-16 token of an error (each byte widened).
Common::Utf16String Wide(const std::string& text) {
  Common::Utf16String out;
  for (unsigned char c : text) out.push_back(c);
  return out;
}

// An error of `code` (its catalogue text) that names `path`.
Common::Error PathError(unsigned site, int code, const std::string& path) {
  const Common::Utf16String token = Wide(path);
  return Common::MakeTokenError(site, kSiteFile, code, resizer::EngineErrorText(code), token.c_str());
}

Common::Error PathErrno(unsigned site, int code, const std::string& path, int error_number) {
  Common::Error e = PathError(site, code, path);
  e.SetErrnoCause(error_number != 0 ? error_number : EIO);
  return e;
}

// The cause as an English text in the inner record.
Common::Error PathText(unsigned site, int code, const std::string& path, const std::string& text) {
  Common::Error e = PathError(site, code, path);
  e.SetInner(Common::Error(site, kSiteFile, code, text.c_str()));
  return e;
}

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// A path that is neither a regular file nor a block device.
Common::Error WrongKind(unsigned site, int code, const std::string& path, mode_t mode) {
  return PathText(site, code, path, std::string("is ") + KindOf(mode) + ", neither a regular file nor a block device");
}

bool Usable(mode_t mode) { return S_ISREG(mode) || S_ISBLK(mode); }

// Opens `path` as a sector device. The open never blocks (a FIFO is refused,
// not waited on); every failure names the path; `code` is the read or write
// error the failure is reported as.
resizer::FileDisk* OpenStorage(const std::string& path, bool writable, uint32_t file_sector_size, int code,
                               Common::Error& error) {
  const int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (fd < 0) {
    const int failure = errno;
    error = stat(path.c_str(), &st) == 0 && !Usable(st.st_mode) ? WrongKind(20, code, path, st.st_mode)
                                                               : PathErrno(21, code, path, failure);
    return nullptr;
  }
  if (fstat(fd, &st) != 0) {
    error = PathErrno(22, code, path, errno);
    close(fd);
    return nullptr;
  }
  if (!Usable(st.st_mode)) {
    error = WrongKind(23, code, path, st.st_mode);
    close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  uint32_t sector_size = 0;
  uint64_t count = 0;
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      !resizer::MeasureDescriptor(fd, file_sector_size, sector_size, count)) {
    error = PathErrno(24, code, path, errno);
    close(fd);
    return nullptr;
  }
  if (count == 0) {
    const uint64_t bytes = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    error = PathText(25, resizer::kInvalidPartitionSizeCode, path,
                     "holds " + std::to_string(bytes) + " bytes, less than one sector of " +
                         std::to_string(sector_size) + " bytes");
    close(fd);
    return nullptr;
  }
  return new resizer::FileDisk(fd, sector_size, count, writable, true);
}

// True when the two paths name one file or one block device (a symbolic or
// hard link, or two nodes of the same device number).
bool SameStorage(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  if (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// An opened place: the disk, the record that describes the area on it, and
// the lock the operation holds on its storage (shared for a reader,
// exclusive for a writer) while the place lives.
struct Place {
  std::unique_ptr<resizer::FileDisk> disk;
  resizer::PartitionInformation record;
  resizer::VolumeLock lock;
};

// Locks the storage of `place`'s disk, opened from `path`.
Common::Error LockPlace(Place& place, const std::string& path, bool writable, int code) {
  return place.lock.Acquire(path, place.disk->fd(), writable, code);
}

// Places `where` inside `area` of `disk`: its start counts from the area's
// start and its size (0: the rest of the area) must stay inside the area.
Common::Error PlaceInArea(resizer::FileDisk* disk, const resizer::DiskArea& area, const VolumeLocation& where,
                          unsigned start_site, unsigned size_site, resizer::PartitionInformation& record) {
  const std::string fit = "start " + std::to_string(where.start) + " and size " + std::to_string(where.size) +
                          " do not fit in its " + std::to_string(area.size) + " sectors of " +
                          std::to_string(disk->GetSectorSize()) + " bytes";
  if (where.start >= area.size) return PathText(start_site, resizer::kInvalidPartitionSizeCode, where.path, fit);
  const uint64_t size = where.size != 0 ? where.size : area.size - where.start;
  if (size > area.size - where.start) return PathText(size_site, resizer::kInvalidPartitionSizeCode, where.path, fit);
  record.disk = disk;
  record.sector_size = disk->GetSectorSize();
  record.start = area.start + where.start;
  record.partition_size = size;
  record.fs_size = size;
  record.candidate_types = 0xFFFFFFFFu;
  return Common::Error();
}

Common::Error OpenPlace(const VolumeLocation& where, bool writable, Place& place, int code) {
  Common::Error error;
  place.disk.reset(OpenStorage(where.path, writable, where.file_sector_size, code, error));
  if (place.disk == nullptr) return error;
  error = LockPlace(place, where.path, writable, code);
  if (error.GetCode() != 0) return error;
  resizer::DiskArea whole;
  whole.size = place.disk->GetSectorCount();
  return PlaceInArea(place.disk.get(), whole, where, 1, 2, place.record);
}

Common::Error OpenPlace(const VolumeLocation& where, bool writable, Place& place) {
  return OpenPlace(where, writable, place, writable ? resizer::kWriteErrorCode : resizer::kReadErrorCode);
}

// A destination image file counts in its source's sector size unless the
// caller says otherwise: what it holds before the copy (zeros, an old
// volume) says nothing of the volume it receives. The source's sector size
// is the one its own file records; from a device, 512 as ever.
VolumeLocation DestinationCountedLike(const VolumeLocation& to, const resizer::FileDisk& source) {
  VolumeLocation counted = to;
  if (counted.file_sector_size != 0) return counted;
  struct stat st;
  const bool file = fstat(source.fd(), &st) == 0 && S_ISREG(st.st_mode);
  counted.file_sector_size = file ? source.GetSectorSize() : 512;
  return counted;
}

// Two block devices on one whole disk (a partition and its disk, or two
// partitions of it): the disk is opened once, read-write, and both places
// become areas of it, so a copy between areas that meet is seen as the
// overlapping move it is. The source lies in `source.disk`.
Common::Error OpenOneWholeDisk(const VolumeLocation& from, const VolumeLocation& to,
                               const resizer::BlockPlacement& from_placement,
                               const resizer::BlockPlacement& to_placement, Place& source, Place& target) {
  const std::string node = resizer::FindBlockNode(from_placement.disk_major, from_placement.disk_minor);
  if (node.empty()) return PathText(9, resizer::kReadErrorCode, from.path, "the node of its whole disk is not found");
  Common::Error e;
  source.disk.reset(OpenStorage(node, true, 0, resizer::kWriteErrorCode, e));
  if (source.disk == nullptr) return e;
  e = LockPlace(source, to.path, true, resizer::kWriteErrorCode);
  if (e.GetCode() != 0) return e;
  // The node must still be that disk once open.
  struct stat st;
  if (fstat(source.disk->fd(), &st) != 0 || !S_ISBLK(st.st_mode) || major(st.st_rdev) != from_placement.disk_major ||
      minor(st.st_rdev) != from_placement.disk_minor)
    return PathErrno(10, resizer::kReadErrorCode, node, ENODEV);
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

// The sector size a place is counted in: a block device's logical sector
// size, else the location's file sector size (512 when not given).
Common::Error SectorSizeOf(const VolumeLocation& where, uint32_t& sector_size) {
  Common::Error e;
  std::unique_ptr<resizer::FileDisk> disk(OpenStorage(where.path, false, where.file_sector_size,
                                                      resizer::kReadErrorCode, e));
  if (disk == nullptr) return e;
  sector_size = disk->GetSectorSize();
  return Common::Error();
}

// Both places are stretches of one regular file (a loop device, or a
// partition of one, and its backing file; two loop devices over one file):
// the file is opened once, read-write, and both places become areas of it,
// so an overlapping copy is the move it is. Refused unless both sides count
// in one sector size and start on a whole sector of the file.
Common::Error OpenOneFile(const VolumeLocation& from, const VolumeLocation& to, const resizer::StorageExtent& from_extent,
                          const resizer::StorageExtent& to_extent, Place& source, Place& target) {
  uint32_t from_ss = 0, to_ss = 0;
  Common::Error e = SectorSizeOf(from, from_ss);
  if (e.GetCode() != 0) return e;
  e = SectorSizeOf(to, to_ss);
  if (e.GetCode() != 0) return e;
  const std::string& file = from_extent.path;
  if (from_ss != to_ss || from_extent.offset % from_ss != 0 || to_extent.offset % to_ss != 0)
    return PathText(15, resizer::kWriteErrorCode, to.path,
                    "shares the file " + file + " with the source " + from.path +
                        " at places that do not count in one sector size; refusing to copy");
  source.disk.reset(OpenStorage(file, true, from_ss, resizer::kWriteErrorCode, e));
  if (source.disk == nullptr) return e;
  e = LockPlace(source, to.path, true, resizer::kWriteErrorCode);
  if (e.GetCode() != 0) return e;
  struct stat st;
  if (fstat(source.disk->fd(), &st) != 0 || st.st_dev != from_extent.device || st.st_ino != from_extent.inode)
    return PathText(16, resizer::kWriteErrorCode, file, "changed while it was being opened");
  resizer::FileDisk* disk = source.disk.get();
  const uint64_t count = disk->GetSectorCount();
  const auto area_of = [&](const resizer::StorageExtent& x) {
    resizer::DiskArea area;
    area.start = std::min<uint64_t>(x.offset / from_ss, count);
    const uint64_t rest = count - area.start;
    area.size = x.length == resizer::StorageExtent::kToEnd ? rest : std::min<uint64_t>(x.length / from_ss, rest);
    return area;
  };
  e = PlaceInArea(disk, area_of(from_extent), from, 17, 18, source.record);
  if (e.GetCode() != 0) return e;
  return PlaceInArea(disk, area_of(to_extent), to, 19, 26, target.record);
}

// A single exact stretch of a regular file.
bool OneFileStretch(const std::vector<resizer::StorageExtent>& x) {
  return x.size() == 1 && x[0].kind == resizer::StorageExtent::Kind::kFile && x[0].exact;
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

// Runs `run` with every engine error turned into the returned value.
template <class Run>
Common::Error Guarded(Run run) {
  return resizer::RunGuarded(run);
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

}  // namespace

// The names are those the types declare when they register.
uint32_t FSTypeIdFromName(const char* name) {
  const uint32_t type = resizer::TypeIdOfName(name);
  return type < resizer::kFSTypeCount ? type : 0xFFFFFFFFu;
}

const char* FSTypeDisplayName(uint32_t type) {
  const char* name = resizer::PrintedTypeName(type);
  return name != nullptr ? name : "unknown";
}

namespace {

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

// The output of an image: a regular file (truncated once the source has been
// validated, written sparsely) or a block device (written in place).
struct ImageOutput {
  int fd = -1;
  bool device = false;
  resizer::VolumeLock lock;  // exclusive, until the output is closed
  ~ImageOutput() {
    if (fd >= 0) close(fd);
  }
};

constexpr uint64_t kImageBuffer = 4u << 20;
// All-zero stretches of this many bytes (at this alignment in the output) are left as holes.
constexpr uint64_t kHoleUnit = 4096;

bool AllZero(const uint8_t* p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

Common::Error OpenImageOutput(const std::string& path, const std::string& source, uint64_t bytes, ImageOutput& out) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !Usable(st.st_mode)) return WrongKind(30, resizer::kWriteErrorCode, path, st.st_mode);
  out.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  if (out.fd < 0) return PathErrno(31, resizer::kWriteErrorCode, path, errno);
  if (fstat(out.fd, &st) != 0) return PathErrno(32, resizer::kWriteErrorCode, path, errno);
  if (!Usable(st.st_mode)) return WrongKind(33, resizer::kWriteErrorCode, path, st.st_mode);
  // What was opened is checked again: the name may have changed since.
  Common::Error e = CheckOutputIsNotSource(source, "/proc/self/fd/" + std::to_string(out.fd));
  if (e.GetCode() != 0) return PathText(34, resizer::kWriteErrorCode, path, "is the storage of the source " + source);
  e = out.lock.Acquire(path, out.fd, true, resizer::kWriteErrorCode);
  if (e.GetCode() != 0) return e;
  const int flags = fcntl(out.fd, F_GETFL);
  if (flags < 0 || fcntl(out.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return PathErrno(35, resizer::kWriteErrorCode, path, errno);
  out.device = S_ISBLK(st.st_mode);
  if (out.device) {
    uint64_t size = 0;
    if (ioctl(out.fd, BLKGETSIZE64, &size) != 0) return PathErrno(36, resizer::kWriteErrorCode, path, errno);
    if (size < bytes)
      return PathText(37, resizer::kInvalidPartitionSizeCode, path,
                      "holds " + std::to_string(size) + " bytes; the image needs " + std::to_string(bytes));
    return Common::Error();
  }
  if (ftruncate(out.fd, 0) != 0) return PathErrno(38, resizer::kWriteErrorCode, path, errno);
  return Common::Error();
}

// Writes `bytes` at `offset`; on a regular file all-zero hole units are skipped.
void WriteImagePiece(const ImageOutput& out, const std::string& path, const uint8_t* data, uint64_t bytes,
                     uint64_t offset) {
  uint64_t at = 0;
  while (at < bytes) {
    // The next piece ends at the next hole-unit boundary of the output.
    uint64_t end = std::min(bytes, at + kHoleUnit - (offset + at) % kHoleUnit);
    if (!out.device && AllZero(data + at, static_cast<size_t>(end - at))) {
      at = end;
      continue;
    }
    // Gather the following non-zero units into one write.
    while (end < bytes) {
      const uint64_t next = std::min(bytes, end + kHoleUnit);
      if (!out.device && AllZero(data + end, static_cast<size_t>(next - end))) break;
      end = next;
    }
    while (at < end) {
      const ssize_t w = pwrite(out.fd, data + at, static_cast<size_t>(end - at), static_cast<off_t>(offset + at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw PathErrno(39, resizer::kWriteErrorCode, path, w < 0 ? errno : ENOSPC);
      at += static_cast<uint64_t>(w);
    }
  }
}

}  // namespace

Common::Error CheckOutputIsNotSource(const std::string& source, const std::string& output) {
  if (source == output || SameStorage(source, output))
    return PathText(40, resizer::kWriteErrorCode, output, "is the source " + source + " itself");
  std::vector<resizer::StorageExtent> a, b;
  Common::Error e = resizer::ResolveStorage(source, a);
  if (e.GetCode() != 0) return e;
  e = resizer::ResolveStorage(output, b);
  if (e.GetCode() != 0) return e;
  if (resizer::StorageOverlaps(a, b))
    return PathText(41, resizer::kWriteErrorCode, output,
                    "shares storage with the source " + source + " (a link, partition, loop or stacked device)");
  return Common::Error();
}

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
    p->ReadControlStructures((resizer::kOptOpenFromDisk | resizer::kOptReadControl) & resizer::kOptReadModeMask,
                             nullptr);
    resizer::PartitionInformation info;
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
    const uint64_t used_count = CountUsed(used, info.block_count);
    const uint64_t area = p->GetBlockAreaStart();
    if (area != 0) used = OnVolumeGrid(used, area, p->sectors_per_block(), p->fs_size());
    bit_count = used.End();
    bits.assign(used.Data(), used.Data() + (uint64_t{bit_count} + 7) / 8);
    Summarise(info, used_count, out);
    out.checks = "superblock, control structures";
    if (p->GetFSType() == resizer::kFSNone) {
      out.checked = false;
      out.checks = "superblock";
      NoteRejection(place.record, out);
    }
  });
}

namespace {

// An Ext image holds the used blocks only: the superblock and descriptor
// copies of groups 1 and up are not among them, so the processor's finishing
// step writes them into the output, which is then a volume by itself. With a
// file selection (`kept`: the source's selection, one bit per inode or
// record) the finishing step of any family turns the output into a volume
// that holds only the selected files.
Common::Error FinishImage(const std::string& out_path, uint32_t sector_size, Bitmap* kept,
                          const std::atomic<bool>* cancel) {
  Place place;
  Common::Error e = OpenPlace(VolumeLocation{out_path, 0, 0, sector_size}, true, place);
  if (e.GetCode() != 0) return e;
  place.record.cancel = cancel;
  return Guarded([&] {
    std::unique_ptr<resizer::FSProcessor> p =
        resizer::OpenProcessor(resizer::kOptOpenFromDisk, place.record, nullptr, nullptr, nullptr, false, 0, 0);
    if (kept != nullptr) p->SetFileFilter(kept);
    p->ReplayJournal(nullptr);
    Common::Error synced = place.disk->Sync();
    if (synced.GetCode() != 0) throw synced;
  });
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

// A FAT image holds only the FAT copy in use: the fix-up copies it over the
// other copies, keeping the boot sector's geometry and hidden sectors.
Common::Error FinishFatImage(const std::string& out_path, uint32_t sector_size, const std::atomic<bool>* cancel) {
  Place place;
  Common::Error e = OpenPlace(VolumeLocation{out_path, 0, 0, sector_size}, true, place);
  if (e.GetCode() != 0) return e;
  place.record.cancel = cancel;
  return Guarded([&] {
    std::unique_ptr<resizer::FSProcessor> p =
        resizer::OpenProcessor(resizer::kOptOpenFromDisk, place.record, nullptr, nullptr, nullptr, false, 0, 0);
    resizer::VolumeParameters keep;
    keep.keep_boot_sectors = true;
    p->ReplayJournal(&keep);
    Common::Error synced = place.disk->Sync();
    if (synced.GetCode() != 0) throw synced;
  });
}

}  // namespace

Common::Error ImageVolume(const VolumeLocation& where, const std::string& out_path, const OperationControl& control) {
  return ImageSelectedVolume(where, out_path, control, nullptr);
}

Common::Error ImageSelectedVolume(const VolumeLocation& where, const std::string& out_path,
                                  const OperationControl& control, resizer::FileTraversalCallback* selection) {
  // The output is compared with the source before it is opened at all.
  Common::Error e = CheckOutputIsNotSource(where.path, out_path);
  if (e.GetCode() == 0) e = resizer::CheckNotBusy(out_path, true, resizer::kWriteErrorCode);
  if (e.GetCode() != 0) return e;
  Place place;
  e = OpenPlace(where, false, place);
  if (e.GetCode() != 0) return e;
  place.record.cancel = control.cancel;
  ImageOutput out;
  Bitmap kept;
  bool finish = false, finish_keeping_boot = false, by_copy = false;
  uint32_t image_sector_size = 0;
  e = Guarded([&] {
    // The source is opened, validated and its used blocks known before the
    // output is touched.
    std::unique_ptr<resizer::FSProcessor> p = resizer::OpenProcessor(
        resizer::kOptOpenFromDisk | resizer::kOptReadControl, place.record, nullptr, nullptr, nullptr, false, 0, 0);
    if (resizer::CapabilitiesOf(p->GetFSType()).image_by_copy && selection == nullptr) {
      // NOTE: the used-cluster bitmap leaves out the streams a copy rebuilds
      // (NTFS: $MFT bitmap, $LogFile, $Bitmap): the image of a whole volume
      // is written by the processor's copy into an output as large as the
      // partition.
      by_copy = true;
      image_sector_size = p->sector_size();
      Common::Error opened = OpenImageOutput(out_path, where.path, p->partition_size() * p->sector_size(), out);
      if (opened.GetCode() != 0) throw opened;
      if (!out.device && ftruncate(out.fd, static_cast<off_t>(p->partition_size() * p->sector_size())) != 0)
        throw PathErrno(44, resizer::kWriteErrorCode, out_path, errno);
      return;
    }
    Bitmap used;
    if (selection != nullptr) SelectFiles(*p, selection, kept);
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
    const resizer::ImageFinish finishing = resizer::CapabilitiesOf(p->GetFSType()).image_finish;
    finish = finishing == resizer::ImageFinish::kRebuild;
    finish_keeping_boot = finishing == resizer::ImageFinish::kKeepingBoot;
    image_sector_size = p->sector_size();
    const uint64_t image_bytes = p->fs_size() * ss;
    Common::Error opened = OpenImageOutput(out_path, where.path, image_bytes, out);
    if (opened.GetCode() != 0) throw opened;
    // Enumerate chunks of up to 4 MiB and write their data runs in place.
    p->SetChunkSize(static_cast<uint32_t>(std::max<uint64_t>(block_bytes, kImageBuffer / block_bytes * block_bytes)));
    resizer::Progress progress(control.progress, nullptr);
    const uint64_t total = CountUsed(used, blocks) * spb;
    progress.Start(total, ss);
    uint64_t done = 0;
    // NOTE: an enumerator that completes its chunks (FAT) stores the control
    // structures ahead of the data whatever the used clusters: an empty
    // volume still needs its reserved area, allocation table and root.
    std::unique_ptr<resizer::ChunkEnumerator> chunks;
    if (used.End() != 0) {
      chunks = p->CreateChunkEnumerator(used);
      if (!chunks->QueryFlag() && used.FindNextSet(0, used.End()) == kBitNotFound) chunks.reset();
    }
    if (chunks != nullptr) {
      std::vector<resizer::ChunkRun> runs(chunks->MaxRuns());
      AlignedBuffer buffer(kImageBuffer + block_bytes, ss);
      do {
        const uint32_t n = chunks->GetRuns(runs.data());
        if (chunks->QueryFlag()) {
          // An enumerator that completes its chunks: the runs are read one
          // after another, PrepareData finishes the bytes, which then go onto
          // the runs in order and continue after the last run (from the
          // chunk's position when it has none).
          if (control.cancel != nullptr && control.cancel->load()) throw resizer::Canceled(61, kSiteFile);
          uint64_t at = 0;
          for (uint32_t i = 0; i < n; ++i) {
            const uint64_t bytes = uint64_t{runs[i].sector_count} * ss;
            if (at + bytes > buffer.Size()) throw resizer::NotEnoughMemory(62, kSiteFile);
            if (runs[i].first_sector == resizer::kHoleSector)
              std::memset(buffer.Get() + at, 0, bytes);
            else
              p->ReadSectors(runs[i].first_sector, runs[i].sector_count, buffer.Get() + at);
            at += bytes;
          }
          const uint64_t useful = chunks->PrepareData(buffer.Get());
          if (useful > buffer.Size()) throw resizer::NotEnoughMemory(63, kSiteFile);
          // Bytes past the useful ones (a file's slack) are stored as zeros.
          const uint64_t whole = std::max(at, (useful + ss - 1) / ss * ss);
          std::memset(buffer.Get() + useful, 0, whole - useful);
          uint64_t from = 0, next = chunks->GetPosition();
          for (uint32_t i = 0; i < n && from < whole; ++i) {
            const uint64_t bytes = std::min<uint64_t>(uint64_t{runs[i].sector_count} * ss, whole - from);
            if (runs[i].first_sector != resizer::kHoleSector)
              WriteImagePiece(out, out_path, buffer.Get() + from, bytes, runs[i].first_sector * ss);
            from += bytes;
            next = runs[i].first_sector + runs[i].sector_count;
          }
          if (from < whole) WriteImagePiece(out, out_path, buffer.Get() + from, whole - from, next * ss);
          done += whole / ss;
          progress.Update(done);
          continue;
        }
        for (uint32_t i = 0; i < n; ++i) {
          if (control.cancel != nullptr && control.cancel->load()) throw resizer::Canceled(42, kSiteFile);
          if (runs[i].first_sector == resizer::kHoleSector) continue;
          p->ReadSectors(runs[i].first_sector, runs[i].sector_count, buffer.Get());
          WriteImagePiece(out, out_path, buffer.Get(), uint64_t{runs[i].sector_count} * ss,
                          runs[i].first_sector * ss);
          done += runs[i].sector_count;
          progress.Update(done);
        }
      } while (chunks->Next());
    }
    // NOTE: a block device keeps its size; only a file is cut to the volume's.
    if (!out.device && ftruncate(out.fd, static_cast<off_t>(image_bytes)) != 0)
      throw PathErrno(5, resizer::kWriteErrorCode, out_path, errno);
    while (fdatasync(out.fd) != 0) {
      if (errno != EINTR) throw PathErrno(43, resizer::kWriteErrorCode, out_path, errno);
    }
  });
  if (out.fd >= 0) {
    const int fd = out.fd;
    out.fd = -1;
    if (close(fd) != 0 && e.GetCode() == 0) e = PathErrno(6, resizer::kWriteErrorCode, out_path, errno);
  }
  out.lock.Release();
  // A stop asked for while the data was written back: the image is not
  // finished, and says so rather than ignoring the request.
  if (e.GetCode() == 0 && control.cancel != nullptr && control.cancel->load()) e = resizer::Canceled(45, kSiteFile);
  // A FAT image (selected or not) is complete but for its other FAT copies.
  if (e.GetCode() == 0 && finish_keeping_boot)
    e = FinishFatImage(out_path, image_sector_size, control.cancel);
  else if (e.GetCode() == 0 && (finish || selection != nullptr))
    e = FinishImage(out_path, image_sector_size, selection != nullptr ? &kept : nullptr, control.cancel);
  if (e.GetCode() == 0 && by_copy) e = CopyVolume(where, VolumeLocation{out_path, 0, 0, image_sector_size}, control);
  return e;
}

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
    return PathText(61, resizer::kResizeImpossibleCode, path,
                    "only " + resizer::FamilyTitles(&resizer::FSCapabilities::changes_cluster_size) +
                        " volumes change their cluster size, and only " +
                        resizer::FamilyTitles(&resizer::FSCapabilities::changes_variant) + " volumes their variant");
  if (options.cluster_size != 0 && (sector == 0 || options.cluster_size % sector != 0))
    return PathText(62, resizer::kResizeImpossibleCode, path,
                    "cluster size " + std::to_string(options.cluster_size) + " is not a multiple of the " +
                        std::to_string(sector) + "-byte sector");
  if (options.ext_file_type >= 0) {
    if (family.record_area != resizer::RecordArea::kExt)
      return PathText(64, resizer::kResizeImpossibleCode, path, "only Ext volumes switch the file-type feature");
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
          return PathText(27, resizer::kWriteErrorCode, to.path,
                          "shares storage with the source " + from.path +
                              " through a stacked device whose layout is not known; refusing to copy");
      }
    }
  }
  // NOTE: a copy that leaves files out rewrites the destination's metadata
  // after its data: on storage it shares with the source that would destroy
  // the files left out, and the engine never harms a source.
  if (options.selection != nullptr && (same || one_whole_disk || one_file))
    return PathText(70, resizer::kResizeImpossibleCode, to.path,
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
      return PathText(7, resizer::kInvalidPartitionSizeCode, to.path,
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
      return PathText(75, resizer::kWriteErrorCode, to.path,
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
      return PathText(71, resizer::kUnsupportedFileSystemCode, from.path,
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
    return PathText(73, resizer::kResizeImpossibleCode, where.path,
                    "a resize in place cannot keep only selected files: the files left out would be destroyed on "
                    "the only copy; copy the selection to another place instead");
  Place place;
  Common::Error e = OpenPlace(where, true, place);
  if (e.GetCode() != 0) return e;
  place.record.cancel = control.cancel;
  const uint64_t count = place.disk->GetSectorCount();
  if (new_size == 0 || new_size > count - where.start)
    return PathText(8, resizer::kInvalidPartitionSizeCode, where.path,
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
  if (e.GetCode() == resizer::kResizeImpossibleCode) e = ExplainBelowMinimum(e, probe_place, new_size);
  if (e.GetCode() != 0) return NameType(29, e, probe.fs_type);
  if (control.volume_start != nullptr)
    *control.volume_start = where.start + (output.start >= place.record.start ? output.start - place.record.start : 0);
  return place.disk->Sync();
}

Common::Error FormatVolume(uint32_t type, const VolumeLocation& where, const std::string& label,
                           const OperationControl& control) {
  return FormatVolume(type, where, label, FormatOptions(), control);
}

Common::Error FormatVolume(uint32_t type, const VolumeLocation& where, const std::string& label,
                           const FormatOptions& options, const OperationControl& control) {
  Place place;
  Common::Error e = OpenPlace(where, true, place);
  if (e.GetCode() != 0) return e;
  resizer::VolumeParameters parameters;
  parameters.fs_type = type;
  if (options.block_size != 0) {
    const uint32_t sector = place.disk->GetSectorSize();
    if (sector == 0 || options.block_size % sector != 0)
      return PathText(60, resizer::kFormatImpossibleCode, where.path,
                      "block size " + std::to_string(options.block_size) + " is not a multiple of the " +
                          std::to_string(sector) + "-byte sector");
    parameters.sectors_per_block = options.block_size / sector;
  }
  parameters.bytes_per_inode = options.bytes_per_inode;
  parameters.fat_bits = options.fat_bits;
  parameters.progress_sink = control.progress;
  if (!label.empty()) {
    const std::string broken = resizer::BrokenLabelRuleOf(type, label);
    if (!broken.empty()) return PathText(210, resizer::kUnableToSetVolumeLabelCode, where.path, broken);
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
  // The label is held against the format's rule before anything is written.
  resizer::PartitionInformation probe = place.record;
  e = resizer::DetectFileSystem(probe);
  if (e.GetCode() != 0) return e;
  const std::string broken = resizer::BrokenLabelRuleOf(probe.fs_type, label);
  if (!broken.empty()) return PathText(211, resizer::kUnableToSetVolumeLabelCode, where.path, broken);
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
  place.record.cancel = control.cancel;
  resizer::PartitionInformation probe = place.record;
  e = resizer::DetectFileSystem(probe);
  if (e.GetCode() != 0) return e;
  const resizer::JournalReplay how = resizer::CapabilitiesOf(probe.fs_type).journal_replay;
  if (how == resizer::JournalReplay::kNone)
    return PathText(212, resizer::kUnsupportedFileSystemCode, where.path, "its file system keeps no journal to replay");
  // A family that reads through its journal writes that view home; the
  // others replay in their own step.
  e = Guarded([&] {
    std::unique_ptr<resizer::FSProcessor> p =
        resizer::OpenProcessor(resizer::kOptOpenFromDisk, place.record, nullptr, nullptr, nullptr, false, 0, 0);
    if (how == resizer::JournalReplay::kOwnStep) {
      p->ReplayJournal(nullptr);
      return;
    }
    std::unique_ptr<Fdisk::SimpleDisk> remap = p->CreateRemapDisk();
    auto* journal = dynamic_cast<resizer::JournalReplayDisk*>(remap.get());
    if (journal == nullptr) resizer::ThrowInternalError(213, kSiteFile, "Internal error: no journal replay disk");
    const Common::Error replayed = journal->Replay();
    if (replayed.GetCode() != 0) throw replayed;
  });
  const Common::Error synced = place.disk->Sync();
  return e.GetCode() != 0 ? e : synced;
}

Common::Error MergeVolumes(const VolumeLocation& first, const VolumeLocation& second, const VolumeLocation& to,
                           const std::string& folder, const CopyOptions& options, const OperationControl& control) {
  if (options.selection != nullptr)
    return PathText(205, resizer::kMergeImpossibleCode, to.path, "a merge keeps every file of both volumes");
  // The destination is written while both sources are read: it must be
  // storage of its own.
  for (const VolumeLocation* source : {&first, &second})
    if (CheckOutputIsNotSource(source->path, to.path).GetCode() != 0)
      return PathText(200, resizer::kWriteErrorCode, to.path,
                      "is the storage of the source " + source->path + "; a merge writes a volume of its own");
  {
    Common::Error busy = resizer::CheckNotBusy(to.path, true, resizer::kWriteErrorCode);
    if (busy.GetCode() != 0) return busy;
  }
  Common::Utf16String name;
  if (folder.empty() || !Common::Utf8ToWide(name, folder.c_str(), static_cast<unsigned>(folder.size())))
    return PathText(201, resizer::kMergeImpossibleCode, second.path,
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
    return PathText(202, resizer::kMergeImpossibleCode, merges(probe.fs_type) ? second.path : first.path,
                    "only " + resizer::FamilyTitles(&resizer::FSCapabilities::merges) + " volumes can be merged");
  e = OpenPlace(DestinationCountedLike(to, *a.disk), true, target, resizer::kWriteErrorCode);
  if (e.GetCode() != 0) return e;
  resizer::VolumeParameters parameters;
  parameters.fs_type = probe.fs_type;
  parameters.progress_sink = control.progress;
  parameters.merge_directory = name.c_str();
  if (options.fs_type != CopyOptions::kSameType && !resizer::SameFamily(options.fs_type, probe.fs_type))
    return PathText(204, resizer::kMergeImpossibleCode, to.path,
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
