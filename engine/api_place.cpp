// Opening the places the exported engine calls work on, and the errors that name a path.
#include "engine/api_place.h"

#include "engine/engine_errors.h"
#include "foundation/common/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

namespace {
constexpr unsigned kSiteFile = 0x31000011;
}  // namespace
namespace api {

// A path or text as an error carries it: UTF-8 decoded, a text that is not
// UTF-8 with each byte widened.
Common::Utf16String Wide(const std::string& text) { return Common::WideFromUtf8(text); }

// An error of `code` (its catalogue text) that names `path`, decoded as
// UTF-8 like every text the caller gives.
Common::Error PathError(unsigned file, unsigned site, int code, const std::string& path) {
  const Common::Utf16String token = Wide(path);
  return Common::MakeTokenError(site, file, code, resizer::EngineErrorText(code), token.c_str());
}

Common::Error PathErrno(unsigned file, unsigned site, int code, const std::string& path, int error_number) {
  Common::Error e = PathError(file, site, code, path);
  e.SetErrnoCause(error_number != 0 ? error_number : EIO);
  return e;
}

// The cause as an English text in the inner record. The text is UTF-8 (it may
// quote a label or a name as the caller gave it) and is decoded as such; a
// text that is not UTF-8 has each byte widened.
Common::Error PathText(unsigned file, unsigned site, int code, const std::string& path, const std::string& text) {
  Common::Error e = PathError(file, site, code, path);
  const Common::Utf16String cause = Wide(text);
  e.SetInner(Common::Error(site, file, code, cause.c_str()));
  return e;
}

static const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

// A path that is neither a regular file nor a block device.
Common::Error WrongKind(unsigned file, unsigned site, int code, const std::string& path, mode_t mode) {
  return PathText(file, site, code, path, std::string("is ") + KindOf(mode) + ", neither a regular file nor a block device");
}

bool Usable(mode_t mode) { return S_ISREG(mode) || S_ISBLK(mode); }

// Opens `path` as a sector device. The open never blocks (a FIFO is refused,
// not waited on); every failure names the path; `code` is the read or write
// error the failure is reported as.
static resizer::FileDisk* OpenStorage(const std::string& path, bool writable, uint32_t file_sector_size, int code,
                                      Common::Error& error) {
  const int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (fd < 0) {
    const int failure = errno;
    error = stat(path.c_str(), &st) == 0 && !Usable(st.st_mode) ? WrongKind(kSiteFile, 20, code, path, st.st_mode)
                                                               : PathErrno(kSiteFile, 21, code, path, failure);
    return nullptr;
  }
  if (fstat(fd, &st) != 0) {
    error = PathErrno(kSiteFile, 22, code, path, errno);
    close(fd);
    return nullptr;
  }
  if (!Usable(st.st_mode)) {
    error = WrongKind(kSiteFile, 23, code, path, st.st_mode);
    close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  uint32_t sector_size = 0;
  uint64_t count = 0;
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      !resizer::MeasureDescriptor(fd, file_sector_size, sector_size, count)) {
    error = PathErrno(kSiteFile, 24, code, path, errno);
    close(fd);
    return nullptr;
  }
  if (count == 0) {
    const uint64_t bytes = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    error = PathText(kSiteFile, 25, resizer::kInvalidPartitionSizeCode, path,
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

// Locks the storage of `place`'s disk, opened from `path`.
static Common::Error LockPlace(Place& place, const std::string& path, bool writable, int code) {
  return place.lock.Acquire(path, place.disk->fd(), writable, code);
}

// Places `where` inside `area` of `disk`: its start counts from the area's
// start and its size (0: the rest of the area) must stay inside the area.
static Common::Error PlaceInArea(resizer::FileDisk* disk, const resizer::DiskArea& area, const VolumeLocation& where,
                          unsigned start_site, unsigned size_site, resizer::PartitionInformation& record) {
  const std::string fit = "start " + std::to_string(where.start) + " and size " + std::to_string(where.size) +
                          " do not fit in its " + std::to_string(area.size) + " sectors of " +
                          std::to_string(disk->GetSectorSize()) + " bytes";
  if (where.start >= area.size) return PathText(kSiteFile, start_site, resizer::kInvalidPartitionSizeCode, where.path, fit);
  const uint64_t size = where.size != 0 ? where.size : area.size - where.start;
  if (size > area.size - where.start) return PathText(kSiteFile, size_site, resizer::kInvalidPartitionSizeCode, where.path, fit);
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
  if (node.empty()) return PathText(kSiteFile, 9, resizer::kReadErrorCode, from.path, "the node of its whole disk is not found");
  Common::Error e;
  source.disk.reset(OpenStorage(node, true, 0, resizer::kWriteErrorCode, e));
  if (source.disk == nullptr) return e;
  e = LockPlace(source, to.path, true, resizer::kWriteErrorCode);
  if (e.GetCode() != 0) return e;
  // The node must still be that disk once open.
  struct stat st;
  if (fstat(source.disk->fd(), &st) != 0 || !S_ISBLK(st.st_mode) || major(st.st_rdev) != from_placement.disk_major ||
      minor(st.st_rdev) != from_placement.disk_minor)
    return PathErrno(kSiteFile, 10, resizer::kReadErrorCode, node, ENODEV);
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
static Common::Error SectorSizeOf(const VolumeLocation& where, uint32_t& sector_size) {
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
    return PathText(kSiteFile, 15, resizer::kWriteErrorCode, to.path,
                    "shares the file " + file + " with the source " + from.path +
                        " at places that do not count in one sector size; refusing to copy");
  source.disk.reset(OpenStorage(file, true, from_ss, resizer::kWriteErrorCode, e));
  if (source.disk == nullptr) return e;
  e = LockPlace(source, to.path, true, resizer::kWriteErrorCode);
  if (e.GetCode() != 0) return e;
  struct stat st;
  if (fstat(source.disk->fd(), &st) != 0 || st.st_dev != from_extent.device || st.st_ino != from_extent.inode)
    return PathText(kSiteFile, 16, resizer::kWriteErrorCode, file, "changed while it was being opened");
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

}  // namespace api

using namespace api;

Common::Error CheckOutputIsNotSource(const std::string& source, const std::string& output) {
  if (source == output || SameStorage(source, output))
    return PathText(kSiteFile, 40, resizer::kWriteErrorCode, output, "is the source " + source + " itself");
  std::vector<resizer::StorageExtent> a, b;
  Common::Error e = resizer::ResolveStorage(source, a);
  if (e.GetCode() != 0) return e;
  e = resizer::ResolveStorage(output, b);
  if (e.GetCode() != 0) return e;
  if (resizer::StorageOverlaps(a, b))
    return PathText(kSiteFile, 41, resizer::kWriteErrorCode, output,
                    "shares storage with the source " + source + " (a link, partition, loop or stacked device)");
  return Common::Error();
}

}  // namespace orvik
