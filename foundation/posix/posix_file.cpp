// The POSIX file: reads, writes, seeks, locks and the "UIOC", "SFTM" and "GSEC" control records.
#include "foundation/posix/posix_file.h"

#include "foundation/common/safe_ioctl.h"

#include "foundation/files/file_errors.h"
#include "foundation/posix/control_records.h"
#include "foundation/posix/posix_dir.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x11300007;
constexpr unsigned kSiteRead = 1;
constexpr unsigned kSiteWrite = 2;
constexpr unsigned kSiteFlush = 3;
constexpr unsigned kSiteSeekSet = 4;
constexpr unsigned kSiteSeekCur = 5;
constexpr unsigned kSiteSeekEnd = 6;
constexpr unsigned kSiteSetSize = 7;
constexpr unsigned kSiteLockShared = 8;
constexpr unsigned kSiteLockExclusive = 9;
constexpr unsigned kSiteUnlock = 10;
constexpr unsigned kSiteTimes = 11;
constexpr unsigned kSiteBlockSize = 12;
constexpr unsigned kSiteBlockMap = 13;
constexpr unsigned kSiteHole = 14;
constexpr unsigned kSitePosition = 15;

}  // namespace

// A negative descriptor_ means there is nothing to close. Otherwise this object owns the
// descriptor, and closing it elsewhere too could hit a number that is already in use again.
posix_file::~posix_file() {
  if (descriptor_ >= 0) close(descriptor_);
}

// Loops because one ::read may return less than asked. End of file is no error: the file stays
// good() with *done below length, so a caller needs both values to tell a short file from a
// failure.
void posix_file::read(void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  if (!good()) return;
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (*done < length) {
    ssize_t count = ::read(descriptor_, bytes + *done, length - *done);
    if (count < 0) {
      if (errno == EINTR) continue;
      set_error(posix_dir::error_from_errno(kSiteRead, kSiteFile, Common::kFileReadError));
      return;
    }
    if (count == 0) return;
    *done += static_cast<uint32_t>(count);
  }
}

// Loops over partial writes. On a full disk *done stays short while the file stays good();
// WriteExact turns that pair into kFileDiskFull, and a direct caller has to compare *done with
// length itself.
void posix_file::write(const void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  if (!good()) return;
  auto* bytes = static_cast<const unsigned char*>(buffer);
  while (*done < length) {
    ssize_t count = ::write(descriptor_, bytes + *done, length - *done);
    if (count < 0) {
      // The signal came before any byte was moved, so the same remainder is simply asked for
      // again.
      if (errno == EINTR) continue;
      // A full disk or an over-long file shows only as a short count.
      if (errno == EFBIG || errno == ENOSPC) return;
      set_error(posix_dir::error_from_errno(kSiteWrite, kSiteFile, Common::kFileWriteError));
      return;
    }
    if (count == 0) return;
    *done += static_cast<uint32_t>(count);
  }
}

void posix_file::flush() {
  if (!good()) return;
  if (fsync(descriptor_) != 0) set_error(posix_dir::error_from_errno(kSiteFlush, kSiteFile, Common::kFileWriteError));
}

// Failure returns 0, which is also a valid position, so callers check good() before they use the
// result.
uint64_t posix_file::seek(int64_t offset, int whence, unsigned site) {
  off64_t position = lseek64(descriptor_, offset, whence);
  if (position < 0) {
    set_error(posix_dir::error_from_errno(site, kSiteFile, Common::kFileSeekError));
    return 0;
  }
  return static_cast<uint64_t>(position);
}

uint64_t posix_file::seek_set(uint64_t position) {
  // A position above the signed 64-bit maximum turns negative in this cast, and lseek64 then
  // refuses it for a regular file.
  return seek(static_cast<int64_t>(position), SEEK_SET, kSiteSeekSet);
}
uint64_t posix_file::seek_cur(int64_t delta) { return seek(delta, SEEK_CUR, kSiteSeekCur); }
uint64_t posix_file::seek_end(int64_t delta) { return seek(delta, SEEK_END, kSiteSeekEnd); }

// Leaves the read and write position where it was. Growing a file adds zeros at its end, which is
// how CopySparseStream keeps a trailing hole.
void posix_file::set_size(uint64_t size) {
  if (!good()) return;
  int result;
  do {
    result = ftruncate64(descriptor_, static_cast<off64_t>(size));
  } while (result != 0 && errno == EINTR);
  if (result != 0) set_error(posix_dir::error_from_errno(kSiteSetSize, kSiteFile, Common::kFileWriteError));
}

// flock locks the file as a whole and ties the lock to the open file description, so it also goes
// away once the last descriptor for that description is closed.
void posix_file::flock_request(int operation, bool wait, unsigned site) {
  if (!good()) return;
  // With LOCK_NB a lock held elsewhere makes flock fail at once, and that ends in the error below;
  // without it the call blocks, and the loop resumes the wait after a signal.
  if (!wait) operation |= LOCK_NB;
  int result;
  do {
    result = flock(descriptor_, operation);
  } while (result != 0 && errno == EINTR);
  if (result != 0) set_error(posix_dir::error_from_errno(site, kSiteFile, Common::kFileAccessDenied));
}

// The range arguments are unnamed because they are not used: two requests for different parts of
// one file still conflict.
void posix_file::lock_shared(uint64_t, uint64_t, bool wait) { flock_request(LOCK_SH, wait, kSiteLockShared); }
void posix_file::lock_exclusive(uint64_t, uint64_t, bool wait) {
  flock_request(LOCK_EX, wait, kSiteLockExclusive);
}
void posix_file::unlock(uint64_t, uint64_t) { flock_request(LOCK_UN, false, kSiteUnlock); }

// ---- control records -----------------------------------------------------

void posix_file::control(void* record) {
  if (!good()) return;
  switch (ControlTag(record)) {
    case kTagIoctl:
      return control_ioctl(record);
    case kTagFileTimes:
      return control_times(record);
    case kTagSector:
      return control_sector(record);
    default:
      return file_object::control(record);
  }
}

// The outcome goes into the record and not into the file's error state, so the caller looks at
// request->result. error_number is written for a nonzero result and otherwise keeps what the
// caller put there.
void posix_file::control_ioctl(void* record) {
  auto* request = static_cast<uioc_record*>(record);
  // Through the library's ioctl guard, like every other request it sends:
  // SCSI pass-through never reaches a virtual block device this way either.
  int result = SafeIoctl(descriptor_, static_cast<unsigned long>(request->request),
                         reinterpret_cast<void*>(request->argument));
  request->result = result;
  // errno has to be read before any other library call can change it.
  if (result != 0) request->error_number = errno;
}

void posix_file::control_times(void* record) {
  const auto* bytes = static_cast<const unsigned char*>(record);
  int64_t modification;
  int64_t access;
  // Copied bytewise, since the record is a plain byte buffer whose fields need not be aligned for
  // an int64_t.
  std::memcpy(&modification, bytes + kSftmModification, 8);
  std::memcpy(&access, bytes + kSftmAccess, 8);
  split_time a = SplitMilliseconds(access);
  split_time m = SplitMilliseconds(modification);
  struct timespec times[2];
  // futimens expects the access time first and the modification time second; swapping the two
  // would go unnoticed by the call.
  times[0].tv_sec = static_cast<time_t>(a.seconds);
  times[0].tv_nsec = a.nanoseconds;
  times[1].tv_sec = static_cast<time_t>(m.seconds);
  times[1].tv_nsec = m.nanoseconds;
  if (futimens(descriptor_, times) != 0) {
    set_error(posix_dir::error_from_errno(kSiteTimes, kSiteFile, Common::kFileWriteError));
  }
}

// Maps the current position to a 512-byte sector of the file system's device. With 4096-byte
// blocks there are 8 sectors per block; position 10240 is sector 20 of the file, so logical block
// 2, sector 4 within it. If FIBMAP answers 1000, the result is 8 * 1000 + 4 = 8004.
void posix_file::control_sector(void* record) {
  int block_size = 0;
  // A size below 512 would make sectors_per_block 0 and the division further down fail.
  if (ioctl(descriptor_, FIGETBSZ, &block_size) != 0 || block_size < 512) {
    set_error(posix_dir::error_from_errno(kSiteBlockSize, kSiteFile, Common::kFileNotSupported));
    return;
  }
  uint64_t sectors_per_block = static_cast<uint64_t>(block_size) / 512;
  // Moving by 0 from the current position just reports it; the stream does not move.
  off64_t position = lseek64(descriptor_, 0, SEEK_CUR);
  if (position < 0) {
    set_error(posix_dir::error_from_errno(kSitePosition, kSiteFile, Common::kFileSeekError));
    return;
  }
  uint64_t sector_index = static_cast<uint64_t>(position) / 512;
  uint64_t logical_block = sector_index / sectors_per_block;
  uint64_t sector_in_block = sector_index % sectors_per_block;
  // FIBMAP takes and gives an int: a logical block past its range cannot be
  // asked for.
  if (logical_block > 0x7FFFFFFFu) {
    set_error(posix_dir::error_from_errno(kSiteBlockMap, kSiteFile, Common::kFileNotSupported, EFBIG));
    return;
  }
  // FIBMAP uses one int for both directions: the logical block goes in, the device block comes
  // out.
  int block = static_cast<int>(logical_block);
  if (ioctl(descriptor_, FIBMAP, &block) != 0) {
    set_error(posix_dir::error_from_errno(kSiteBlockMap, kSiteFile, Common::kFileNotSupported));
    return;
  }
  if (block == 0) {
    // A hole or an unmapped block.
    set_file_error(kSiteHole, kSiteFile, Common::kFileNotSupported);
    return;
  }
  // The step through uint32_t keeps a block number with its top bit set from being sign-extended
  // into a huge 64-bit value.
  uint64_t sector = sectors_per_block * static_cast<uint64_t>(static_cast<uint32_t>(block)) + sector_in_block;
  // The record is filled in after the last check, so a failed request leaves it as the caller
  // passed it.
  auto* bytes = static_cast<unsigned char*>(record);
  std::memcpy(bytes + kGsecSector, &sector, 8);
  bytes[kGsecFlag] = 0;
}
