// A sector device over an open file or block device, and the measuring of a descriptor.
#include "engine/file_disk.h"

#include "engine/engine_errors.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x31000012;
constexpr uint64_t kWriteBackStart = 8u << 20;

// A failed system call: the read or write error of the engine with errno inside.
Common::Error ErrnoError(unsigned site, int error_number, bool write = false) {
  const int code = write ? kWriteErrorCode : kReadErrorCode;
  Common::Error e(site, kSiteFile, code, EngineErrorText(code));
  e.SetErrnoCause(error_number);
  return e;
}

}  // namespace

bool MeasureDescriptor(int fd, uint32_t file_sector_size, uint32_t& sector_size, uint64_t& sector_count) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  uint64_t bytes = 0;
  if (S_ISBLK(st.st_mode)) {
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return false;
    int logical = 0;
    sector_size = ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0 ? static_cast<uint32_t>(logical) : 512;
  } else if (S_ISREG(st.st_mode)) {
    bytes = static_cast<uint64_t>(st.st_size);
    sector_size = file_sector_size != 0 ? file_sector_size : 512;
  } else {
    return false;
  }
  sector_count = bytes / sector_size;
  return true;
}

FileDisk::FileDisk(int fd, uint32_t sector_size, uint64_t sector_count, bool writable, bool owns_fd)
    : fd_(fd), writable_(writable), owns_fd_(owns_fd) {
  SetSectorSize(sector_size);
  SetSectorCount(sector_count);
}

FileDisk::~FileDisk() {
  if (owns_fd_ && fd_ >= 0) close(fd_);
}

FileDisk* FileDisk::Open(const std::string& path, bool writable, uint32_t file_sector_size, Common::Error& error) {
  int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoError(1, errno);
    return nullptr;
  }
  uint32_t sector_size = 0;
  uint64_t count = 0;
  if (!MeasureDescriptor(fd, file_sector_size, sector_size, count)) {
    error = ErrnoError(2, errno != 0 ? errno : EINVAL);
    close(fd);
    return nullptr;
  }
  return new FileDisk(fd, sector_size, count, writable, true);
}

Common::Error FileDisk::Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) {
  const uint64_t size = GetSectorSize();
  if (op != Fdisk::DiskOp::Read && op != Fdisk::DiskOp::Write)
    return Common::Error(3, kSiteFile, kInternalError, "Internal error: unsupported operation");
  if (op == Fdisk::DiskOp::Write && !writable_) return ErrnoError(4, EROFS, true);
  if (count > GetSectorCount() || sector > GetSectorCount() - count)
    return Common::Error(5, kSiteFile, kInternalError, "Internal error: request outside the device");
  if (buffer == nullptr) return count == 0 ? Common::Error() : ErrnoError(6, EFAULT);
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint64_t offset = sector * size;
  uint64_t left = count * size;
  while (left > 0) {
    const size_t piece = static_cast<size_t>(left > (1u << 30) ? (1u << 30) : left);
    ssize_t done = op == Fdisk::DiskOp::Read ? pread(fd_, p, piece, static_cast<off_t>(offset))
                                             : pwrite(fd_, p, piece, static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(7, errno, op == Fdisk::DiskOp::Write);
    }
    if (done == 0) return ErrnoError(8, EIO, op == Fdisk::DiskOp::Write);  // short transfer: end of file
    p += done;
    offset += static_cast<uint64_t>(done);
    left -= static_cast<uint64_t>(done);
  }
  // Long writes start the write-back of what they left in the page cache
  // every few MiB, so the disk works while the caller computes instead of all
  // at the final Sync, which still makes everything durable. Advisory: an
  // error here changes nothing that Sync does not report.
  if (op == Fdisk::DiskOp::Write && unstarted_bytes_.fetch_add(count * size) + count * size >= kWriteBackStart) {
    unstarted_bytes_.store(0);
    (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  return Common::Error();
}

Common::Error FileDisk::ZeroSectors(uint64_t sector, uint64_t count) {
  if (!writable_) return ErrnoError(10, EROFS, true);
  if (count > GetSectorCount() || sector > GetSectorCount() - count)
    return Common::Error(11, kSiteFile, kInternalError, "Internal error: request outside the device");
  if (count == 0) return Common::Error();
  const uint64_t offset = sector * GetSectorSize(), length = count * GetSectorSize();
  struct stat st;
  if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    // A hole reads as zeros already: nothing to do when no data lies in the range.
    errno = 0;
    const off_t data = lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
    if ((data < 0 && errno == ENXIO) || (data >= 0 && static_cast<uint64_t>(data) >= offset + length))
      return Common::Error();
    if (fallocate(fd_, FALLOC_FL_ZERO_RANGE, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0)
      return Common::Error();
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
      return Common::Error();
  } else if (S_ISBLK(st.st_mode)) {
    uint64_t range[2] = {offset, length};
    if (ioctl(fd_, BLKZEROOUT, range) == 0) return Common::Error();
  }
  return SimpleDisk::ZeroSectors(sector, count);
}

Common::Error FileDisk::Sync() {
  if (!writable_) return Common::Error();
  while (fdatasync(fd_) != 0) {
    if (errno == EINTR) continue;
    return ErrnoError(9, errno, true);
  }
  return Common::Error();
}

}  // namespace resizer
