// A sector device over an open file or block device, and the measuring of a descriptor.
#include "engine/file_disk.h"

#include "engine/engine_errors.h"
#include "engine/recorded_sector_size.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace resizer {

namespace {

constexpr unsigned kSiteFile = 0x31000012;
constexpr uint64_t kWriteBackStart = 8u << 20;
// Reads of at least this many bytes from a regular file ask where its data lies first.
constexpr uint64_t kHoleProbeBytes = 64u << 10;
constexpr uint64_t kNoOffset = ~uint64_t{0};
// The pipe CopyFrom copies through: 256 pages, a page-cache run of the source
// per round trip (the kernel's own copy_file_range pipe holds 16).
constexpr int kPipeBytes = 1 << 20;

// Whether copy_file_range on this file system only copies the bytes (no
// shared blocks, no copy on a server): then the pipe copy is cheaper.
bool InKernelCopyOnlyCopies(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC;  // EXT4_SUPER_MAGIC is ext2/3's too
}

// A refusal of the in-kernel copy rather than a failure: the rest goes another way.
bool IsCopyRefusal(int error_number) {
  return error_number == EXDEV || error_number == EINVAL || error_number == EOPNOTSUPP || error_number == ENOSYS ||
         error_number == EBADF || error_number == ETXTBSY || error_number == EPERM;
}

// Raised after every write through a file disk of this process that may have
// filled a hole (one not wholly inside data its disk knows of): a remembered
// hole run is trusted only while the generation it was found in is current,
// so a second disk over the same file cannot be read stale zeros. Known data
// needs no such guard: data becomes holes only by zeroing, and it reads as
// zeros then whether it is read or filled.
std::atomic<uint64_t> g_hole_fill_generation{1};
// A zero range of a regular file holding at most this much data in at most
// kSmallZeroPieces pieces is read, and only what is not zero yet is punched out.
constexpr uint64_t kSmallZeroBytes = 4u << 20;
constexpr size_t kSmallZeroPieces = 64;
constexpr uint64_t kZeroGranule = 4096;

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
    sector_size = file_sector_size != 0 ? file_sector_size : RecordedSectorSize(fd);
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
  struct stat st;
  regular_file_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  pipe_copy_allowed_ = regular_file_ && writable && InKernelCopyOnlyCopies(fd);
  pipe_copy_ = pipe_copy_allowed_;
}

FileDisk::~FileDisk() {
  ClosePipe();
  if (owns_fd_ && fd_ >= 0) close(fd_);
}

FileDisk* FileDisk::Open(const std::string& path, bool writable, uint32_t file_sector_size, Common::Error& error) {
  // Never blocks on a FIFO: only regular files and block devices are opened.
  int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = ErrnoError(1, errno);
    return nullptr;
  }
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = ErrnoError(22, S_ISDIR(st.st_mode) ? EISDIR : ENODEV);
    close(fd);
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
  if (op == Fdisk::DiskOp::Write && write_gate_ != nullptr && !write_gate_->BeginWrite()) return Canceled(20, kSiteFile);
  if (count > GetSectorCount() || sector > GetSectorCount() - count)
    return Common::Error(5, kSiteFile, kInternalError, "Internal error: request outside the device");
  if (buffer == nullptr) return count == 0 ? Common::Error() : ErrnoError(6, EFAULT);
  uint8_t* p = static_cast<uint8_t*>(buffer);
  const uint64_t offset = sector * size;
  const uint64_t length = count * size;
  if (op == Fdisk::DiskOp::Read) {
    if (regular_file_ && length >= kHoleProbeBytes) return ReadAroundHoles(p, offset, length);
    return Transfer(false, p, offset, length);
  }
  const bool fills_no_hole = !regular_file_ || WithinKnownData(offset, length);
  const Common::Error written = Transfer(true, p, offset, length);
  // Raised after the write (even a failed one, which may have written part):
  // a probe that saw the hole before it then holds the older generation.
  if (!fills_no_hole) g_hole_fill_generation.fetch_add(1);
  if (written.GetCode() != 0) return written;
  NoteWritten(length);
  return Common::Error();
}

// Long writes start the write-back of what they left in the page cache
// every few MiB, so the disk works while the caller computes instead of all
// at the final Sync, which still makes everything durable. Advisory: an
// error here changes nothing that Sync does not report.
void FileDisk::NoteWritten(uint64_t length) {
  if (unstarted_bytes_.fetch_add(length) + length >= kWriteBackStart) {
    unstarted_bytes_.store(0);
    (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
}

Common::Error FileDisk::CopyFrom(const FileDisk& source, uint64_t source_sector, uint64_t sector, uint64_t count,
                                 uint64_t& copied) {
  copied = 0;
  const uint64_t size = GetSectorSize(), source_size = source.GetSectorSize();
  const uint64_t length = count * size;
  if (length % source_size != 0)
    return Common::Error(23, kSiteFile, kInternalError, "Internal error: copy of part of a sector");
  const uint64_t source_count = length / source_size;
  if (count > GetSectorCount() || sector > GetSectorCount() - count || source_count > source.GetSectorCount() ||
      source_sector > source.GetSectorCount() - source_count)
    return Common::Error(24, kSiteFile, kInternalError, "Internal error: request outside the device");
  if (!writable_) return ErrnoError(25, EROFS, true);
  if (count == 0 || !in_kernel_copy_.load(std::memory_order_relaxed) || !regular_file_ || !source.regular_file_)
    return Common::Error();
  off_t in = static_cast<off_t>(source_sector * source_size), out = static_cast<off_t>(sector * size);
  // One file: the kernel refuses ranges that overlap; a buffer takes them.
  if (&source == this || source.fd_ == fd_) {
    const uint64_t a = static_cast<uint64_t>(in), b = static_cast<uint64_t>(out);
    if (a < b + length && b < a + length) return Common::Error();
  }
  if (write_gate_ != nullptr && !write_gate_->BeginWrite()) return Canceled(26, kSiteFile);
  const bool fills_no_hole = WithinKnownData(static_cast<uint64_t>(out), length);
  uint64_t done = 0, piped = 0;
  Common::Error result;
  // The pipe when it is free (one copy at a time goes through it), else copy_file_range.
  std::unique_lock<std::mutex> pipe_lock(pipe_mutex_, std::defer_lock);
  bool through_pipe = pipe_copy_.load(std::memory_order_relaxed) && pipe_lock.try_lock();
  while (done < length) {
    // Whole sectors per call, at most 1 GiB.
    const uint64_t want = std::min<uint64_t>(length - done, uint64_t{1} << 30);
    const uint64_t from = static_cast<uint64_t>(in) + done, to = static_cast<uint64_t>(out) + done;
    ssize_t n;
    if (through_pipe) {
      n = CopyThroughPipe(source.fd_, from, to, want);
      // A pipe the kernel refuses: copy_file_range takes the rest.
      if (n < 0 && errno != EINTR && IsCopyRefusal(errno)) {
        through_pipe = false;
        continue;
      }
    } else {
      off_t i = static_cast<off_t>(from), o = static_cast<off_t>(to);
      n = copy_file_range(source.fd_, &i, fd_, &o, static_cast<size_t>(want), 0);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // Refusals, not failures: the rest goes through a buffer.
      if (IsCopyRefusal(errno)) break;
      result = ErrnoError(27, errno, true);
      break;
    }
    if (n == 0) break;  // end of the source file: the buffer path reports it
    done += static_cast<uint64_t>(n);
    if (through_pipe) piped += static_cast<uint64_t>(n);
  }
  // Raised after the copy, as after a write (a failed copy may have written part).
  if (!fills_no_hole && (done > 0 || result.GetCode() != 0)) g_hole_fill_generation.fetch_add(1);
  // A short copy ends inside a sector at most: the partial sector is copied
  // again by the caller (its bytes are the same).
  done -= done % std::max(size, source_size);
  if (done > 0) {
    kernel_copied_.fetch_add(done, std::memory_order_relaxed);
    pipe_copied_.fetch_add(std::min(piped, done), std::memory_order_relaxed);
    NoteWritten(done);
  }
  copied = done / size;
  return result;
}

ssize_t FileDisk::CopyThroughPipe(int source_fd, uint64_t from, uint64_t to, uint64_t length) {
  if (pipe_[0] < 0) {
    // No pipe, or one the system keeps at its default size (limits on pipe
    // sizes), which is no cheaper than copy_file_range's own: the pipe is
    // refused, and not asked for again.
    if (pipe2(pipe_, O_CLOEXEC) != 0) {
      pipe_[0] = pipe_[1] = -1;
      pipe_copy_ = false;
      errno = EINVAL;
      return -1;
    }
    const int capacity = fcntl(pipe_[1], F_SETPIPE_SZ, kPipeBytes);
    if (capacity < kPipeBytes) {
      ClosePipe();
      pipe_copy_ = false;
      errno = EINVAL;
      return -1;
    }
    pipe_bytes_ = static_cast<uint64_t>(capacity);
  }
  loff_t in = static_cast<loff_t>(from);
  const ssize_t got = splice(source_fd, &in, pipe_[1], nullptr, static_cast<size_t>(std::min(length, pipe_bytes_)),
                             SPLICE_F_MOVE);
  if (got <= 0) return got;  // the pipe is still empty
  loff_t out = static_cast<loff_t>(to);
  ssize_t put = 0;
  while (put < got) {
    const ssize_t n = splice(pipe_[0], nullptr, fd_, &out, static_cast<size_t>(got - put), SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // What is left in the pipe is dropped with it; the bytes written count.
      const int error_number = n == 0 ? EIO : errno;
      ClosePipe();
      if (put > 0) return put;
      errno = error_number;
      return -1;
    }
    put += n;
  }
  return put;
}

void FileDisk::ClosePipe() {
  for (int& end : pipe_) {
    if (end >= 0) close(end);
    end = -1;
  }
  pipe_bytes_ = 0;
}

Common::Error FileDisk::Transfer(bool write, uint8_t* p, uint64_t offset, uint64_t left) {
  while (left > 0) {
    const size_t piece = static_cast<size_t>(left > (1u << 30) ? (1u << 30) : left);
    const ssize_t done = write ? pwrite(fd_, p, piece, static_cast<off_t>(offset)) : pread(fd_, p, piece, static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(7, errno, write);
    }
    if (done == 0) return ErrnoError(8, EIO, write);  // short transfer: end of file
    p += done;
    offset += static_cast<uint64_t>(done);
    left -= static_cast<uint64_t>(done);
  }
  return Common::Error();
}

// A hole of a sparse image reads as zeros: they are filled in here instead of
// being read, which would make the kernel allocate and clear page-cache pages
// for them. SEEK_DATA and SEEK_HOLE see data still in the page cache as data,
// so what this disk wrote reads back whether or not it reached the file yet.
// The runs a probe finds are remembered, and the kernel is asked again only
// when a read leaves them: on tmpfs a SEEK_HOLE walks every cached page up to
// the next hole (to the end of a dense image), so a probe per read made reads
// cost more the larger the image. A read in a dense image probes once, one
// over a sparse image once per hole it reaches. A file system that cannot
// tell holes makes the rest of the range one read.
Common::Error FileDisk::ReadAroundHoles(uint8_t* p, uint64_t offset, uint64_t left) {
  // Past the end of the file a read fails as a plain read does. A file whose
  // allocated blocks cover its size (a copy of a device) has no hole worth
  // asking for: it is read plainly, without the walk the first SEEK_HOLE of
  // a dense tmpfs image makes over every page. NOTE: the block count may
  // include a file system's mapping blocks, so a small hole can hide behind
  // it; such a hole is read, and reads as zeros all the same.
  struct stat st;
  if (fstat(fd_, &st) != 0 || st.st_size < 0 || offset + left > static_cast<uint64_t>(st.st_size) ||
      static_cast<uint64_t>(st.st_blocks) * 512 >= static_cast<uint64_t>(st.st_size))
    return Transfer(false, p, offset, left);
  KnownRuns runs;
  {
    std::lock_guard<std::mutex> lock(runs_mutex_);
    runs = runs_;
  }
  bool probed = false;
  while (left > 0) {
    if (offset >= runs.data_from && offset < runs.data_to) {
      const uint64_t run = std::min<uint64_t>(runs.data_to - offset, left);
      const Common::Error read = Transfer(false, p, offset, run);
      if (read.GetCode() != 0) return read;
      p += run;
      offset += run;
      left -= run;
      probed = false;
      continue;
    }
    if (offset >= runs.hole_from && offset < runs.data_from &&
        runs.generation == g_hole_fill_generation.load()) {
      const uint64_t zeros = std::min<uint64_t>(runs.data_from - offset, left);
      std::memset(p, 0, zeros);
      p += zeros;
      offset += zeros;
      left -= zeros;
      probed = false;
      continue;
    }
    // A probe just made that does not cover the offset (a hole filled while
    // it ran) is not trusted a second time.
    if (probed || !ProbeRuns(offset, runs)) return Transfer(false, p, offset, left);
    probed = true;
  }
  return Common::Error();
}

bool FileDisk::ProbeRuns(uint64_t offset, KnownRuns& found) {
  KnownRuns known;
  {
    std::lock_guard<std::mutex> lock(runs_mutex_);
    known = runs_;
  }
  // Read before asking: a hole filled after this cannot be trusted as one.
  const uint64_t generation = g_hole_fill_generation.load();
  hole_probes_.fetch_add(1, std::memory_order_relaxed);
  KnownRuns runs;
  runs.hole_from = offset;
  runs.generation = generation;
  errno = 0;
  const off_t data = lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
  if (data < 0) {
    if (errno != ENXIO) return false;
    runs.data_from = runs.data_to = kNoOffset;  // no data up to the end of the file
  } else {
    runs.data_from = static_cast<uint64_t>(data);
    if (runs.data_from == known.data_from && known.data_to > known.data_from) {
      runs.data_to = known.data_to;  // the data run known already: no walk over it again
    } else {
      const off_t hole = lseek(fd_, data, SEEK_HOLE);
      if (hole <= data) return false;
      runs.data_to = static_cast<uint64_t>(hole);
    }
  }
  std::lock_guard<std::mutex> lock(runs_mutex_);
  runs_ = runs;
  found = runs;
  return true;
}

bool FileDisk::WithinKnownData(uint64_t offset, uint64_t length) const {
  std::lock_guard<std::mutex> lock(runs_mutex_);
  return offset >= runs_.data_from && offset + length <= runs_.data_to;
}

void FileDisk::NoteZeroed(uint64_t offset, uint64_t length) {
  std::lock_guard<std::mutex> lock(runs_mutex_);
  // The known data ends before the zeroed range now (it may have become a
  // hole, which reads the same but costs page-cache pages when read).
  if (offset < runs_.data_to && offset + length > runs_.data_from)
    runs_.data_to = std::max(offset, runs_.data_from);
}

bool FileDisk::WithinFile(uint64_t offset, uint64_t length) const {
  struct stat st;
  return fstat(fd_, &st) == 0 && st.st_size >= 0 && offset + length <= static_cast<uint64_t>(st.st_size);
}

bool FileDisk::IsHole(uint64_t sector, uint64_t count) const {
  if (!regular_file_ || count == 0 || count > GetSectorCount() || sector > GetSectorCount() - count) return false;
  const uint64_t offset = sector * GetSectorSize(), end = offset + count * GetSectorSize();
  if (!WithinFile(offset, end - offset)) return false;
  {
    std::lock_guard<std::mutex> lock(runs_mutex_);
    if (offset >= runs_.hole_from && end <= runs_.data_from && runs_.generation == g_hole_fill_generation.load())
      return true;
    if (offset >= runs_.data_from && offset < runs_.data_to) return false;
  }
  errno = 0;
  const off_t data = lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
  return (data < 0 && errno == ENXIO) || (data >= 0 && static_cast<uint64_t>(data) >= end);
}

Common::Error FileDisk::ZeroSectors(uint64_t sector, uint64_t count) {
  if (!writable_) return ErrnoError(10, EROFS, true);
  if (count > GetSectorCount() || sector > GetSectorCount() - count)
    return Common::Error(11, kSiteFile, kInternalError, "Internal error: request outside the device");
  if (count == 0) return Common::Error();
  if (write_gate_ != nullptr && !write_gate_->BeginWrite()) return Canceled(21, kSiteFile);
  const uint64_t offset = sector * GetSectorSize(), length = count * GetSectorSize();
  struct stat st;
  if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    NoteZeroed(offset, length);
    // A hole reads as zeros already: nothing to do when no data lies in the range.
    errno = 0;
    const off_t data = lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
    if ((data < 0 && errno == ENXIO) || (data >= 0 && static_cast<uint64_t>(data) >= offset + length))
      return Common::Error();
    Common::Error small;
    if (ZeroSmallData(offset, length, small)) return small;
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

// A little data in a range is read first: only the parts that are not zero
// yet are punched out (written over with zeros where the file system cannot
// punch), so a range that mostly reads as zeros already costs no request for
// those parts, and nothing of it is written.
bool FileDisk::ZeroSmallData(uint64_t offset, uint64_t length, Common::Error& result) {
  std::vector<std::pair<uint64_t, uint64_t>> pieces;  // [from, to) holding data
  uint64_t total = 0;
  for (uint64_t at = offset, end = offset + length; at < end;) {
    errno = 0;
    const off_t data = lseek(fd_, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;
      return false;
    }
    if (static_cast<uint64_t>(data) >= end) break;
    const off_t hole = lseek(fd_, data, SEEK_HOLE);
    if (hole <= data) return false;
    const uint64_t to = std::min<uint64_t>(static_cast<uint64_t>(hole), end);
    pieces.emplace_back(static_cast<uint64_t>(data), to);
    total += to - static_cast<uint64_t>(data);
    if (total > kSmallZeroBytes || pieces.size() > kSmallZeroPieces) return false;
    at = to;
  }
  std::vector<uint8_t> bytes(kHoleProbeBytes);
  // The run of bytes not zero yet, [run_from, run_to), is punched out once a
  // zero granule or the end of a piece ends it (one request per run).
  uint64_t run_from = 0, run_to = 0;
  auto punch = [&]() -> bool {
    if (run_to == run_from) return true;
    const uint64_t from = run_from, n = run_to - run_from;
    run_from = run_to = 0;
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(n)) == 0)
      return true;
    std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(n, kSmallZeroBytes)), 0);
    for (uint64_t at = 0; at < n; at += zeros.size()) {
      result = Transfer(true, zeros.data(), from + at, std::min<uint64_t>(zeros.size(), n - at));
      if (result.GetCode() != 0) return false;
    }
    return true;
  };
  for (const auto& piece : pieces) {
    for (uint64_t at = piece.first; at < piece.second;) {
      const uint64_t n = std::min<uint64_t>(piece.second - at, bytes.size());
      result = Transfer(false, bytes.data(), at, n);
      if (result.GetCode() != 0) return true;
      for (uint64_t g = 0; g < n; g += kZeroGranule) {
        const uint64_t e = std::min(n, g + kZeroGranule);
        const bool zero = std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(g),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(e), [](uint8_t b) { return b == 0; });
        if (zero) {
          if (!punch()) return true;
          continue;
        }
        if (run_to != at + g) {
          if (!punch()) return true;
          run_from = at + g;
        }
        run_to = at + e;
      }
      at += n;
    }
    if (!punch()) return true;
  }
  result = Common::Error();
  return true;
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
