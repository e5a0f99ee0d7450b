// A sector device over an open file or block device: positioned reads and writes of whole sectors.
#pragma once

#include <orvik/simple_disk.h>

#include "engine/cancel_gate.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace resizer {

// Sector size and count of a descriptor: a block device answers with its
// logical sector size (512 when it cannot tell) and its size in bytes; a
// regular file with `file_sector_size` (0: the one the volume at its start
// records, recorded_sector_size.h) and its length. The count is the size
// in bytes divided by the sector size, whatever that size is. False when the
// descriptor can be measured neither way.
bool MeasureDescriptor(int fd, uint32_t file_sector_size, uint32_t& sector_size, uint64_t& sector_count);

// Reads and writes `count` whole sectors with pread/pwrite, retrying short
// transfers and EINTR; any other failure is an error value carrying errno.
// Long reads from a regular file fill its holes with zeros without reading them;
// where the data and the holes lie is asked of the kernel again only when a read
// leaves the last runs found (see ReadAroundHoles).
// The descriptor is not owned unless Open made it. Writes are refused on a
// read-only disk. Safe for concurrent use (positioned I/O only).
class FileDisk final : public Fdisk::SimpleDisk {
 public:
  FileDisk(int fd, uint32_t sector_size, uint64_t sector_count, bool writable, bool owns_fd);
  ~FileDisk() override;

  // Opens `path` (read-write when `writable`) and measures it; null on failure,
  // with `error` holding the reason.
  static FileDisk* Open(const std::string& path, bool writable, uint32_t file_sector_size, Common::Error& error);

  Common::Error Op(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) override;
  // Without transferring zeros where it can: a range of a regular file that
  // is a hole already stays one; of a little data in it (up to 4 MiB) the
  // parts not zero already become holes (FALLOC_FL_PUNCH_HOLE); more becomes
  // zeros in place (FALLOC_FL_ZERO_RANGE, keeping its allocation) or a hole; a
  // block device takes BLKZEROOUT. Anything else, or a refusal of those
  // requests, writes zeros.
  Common::Error ZeroSectors(uint64_t sector, uint64_t count) override;
  // Whether sectors [sector, sector + count) lie in a hole of a regular file
  // (they read as zeros); false for a device, or when the file system cannot tell.
  bool IsHole(uint64_t sector, uint64_t count) const;
  // Waits until the written data is on the device (fdatasync): a failure to
  // write cached data back surfaces here instead of being lost. Nothing to do
  // on a read-only disk. The write error with errno inside on failure.
  Common::Error Sync();
  int fd() const { return fd_; }
  // Every write and zeroing first passes `gate` (null: none); a write the
  // gate refuses is not done and fails with Canceled.
  void SetWriteGate(CancelGate* gate) { write_gate_ = gate; }
  // How many times long reads asked the kernel where the data lies (one
  // SEEK_DATA and at most one SEEK_HOLE each): a seam for tests and benchmarks.
  uint64_t hole_probes() const { return hole_probes_.load(std::memory_order_relaxed); }

  // Copies `count` sectors of this disk from `sector` on out of `source`,
  // from its sector `source_sector` on, inside the kernel: the bytes never
  // pass through the process. On a file system whose in-kernel copy can only
  // copy (ext2/3/4, tmpfs) they go through the disk's own pipe of 1 MiB
  // (splice: the source's cached pages enter it by reference and are copied
  // once into this file), which costs less than copy_file_range's copy
  // through a pipe of 64 KiB; elsewhere copy_file_range, which may share the
  // blocks or copy them on the server. `copied` gets the sectors done
  // (the bytes copied are whole sectors of both disks, or the call raises the
  // internal error). Where the kernel refuses (files on different file
  // systems, a device, overlapping ranges of one file, a kernel without the
  // call) `copied` stops short with no error: the caller moves the rest
  // through a buffer. Writes pass the write gate and are kept in the hole and
  // write-back bookkeeping as Op's writes are; the error of a failed copy is
  // the write error with errno inside.
  Common::Error CopyFrom(const FileDisk& source, uint64_t source_sector, uint64_t sector, uint64_t count,
                         uint64_t& copied);
  // Whether CopyFrom may copy anything from `source`: both are regular
  // files, this one writable, the in-kernel copy on.
  bool CanCopyFrom(const FileDisk& source) const {
    return writable_ && regular_file_ && source.regular_file_ && in_kernel_copy_.load(std::memory_order_relaxed);
  }
  // Turns the in-kernel copy off (CopyFrom then copies nothing): a seam for
  // tests of the fallback and for comparing the two paths in benchmarks.
  void SetInKernelCopy(bool on) { in_kernel_copy_ = on; }
  // Turns the pipe off (CopyFrom then uses copy_file_range alone) or on
  // where the file system allows it: a seam for tests and benchmarks.
  void SetPipeCopy(bool on) { pipe_copy_ = on && pipe_copy_allowed_; }
  // Bytes CopyFrom copied inside the kernel, and of them the bytes that
  // went through the pipe: seams for tests and benchmarks.
  uint64_t bytes_copied_in_kernel() const { return kernel_copied_.load(std::memory_order_relaxed); }
  uint64_t bytes_copied_through_pipe() const { return pipe_copied_.load(std::memory_order_relaxed); }

 private:
  Common::Error Transfer(bool write, uint8_t* p, uint64_t offset, uint64_t left);
  Common::Error ReadAroundHoles(uint8_t* p, uint64_t offset, uint64_t left);
  // The last runs a probe found: [hole_from, data_from) reads as zeros while
  // `generation` is the process's current hole-fill generation (see
  // file_disk.cpp), [data_from, data_to) holds data.
  struct KnownRuns {
    uint64_t hole_from = 0, data_from = 0, data_to = 0;
    uint64_t generation = 0;  // none is 0: the hole run is unknown
  };
  // Asks where the data at or after `offset` lies and remembers it in `runs_`
  // (returned in `found`); false when the file system cannot tell.
  bool ProbeRuns(uint64_t offset, KnownRuns& found);
  // Whether bytes [offset, offset + length) lie in the data run known: a
  // write there fills no hole.
  bool WithinKnownData(uint64_t offset, uint64_t length) const;
  // Forgets the known data from `offset` on when the zeroed range meets it.
  void NoteZeroed(uint64_t offset, uint64_t length);
  // Whether bytes [offset, offset + length) lie inside the file as it is now.
  bool WithinFile(uint64_t offset, uint64_t length) const;
  // False when the range holds too much data for it (or its data cannot be
  // found); else `result` is the outcome of zeroing it.
  bool ZeroSmallData(uint64_t offset, uint64_t length, Common::Error& result);

  int fd_;
  bool writable_;
  bool owns_fd_;
  bool regular_file_ = false;
  CancelGate* write_gate_ = nullptr;  // not owned
  // Bytes written since write-back was last started (see Op).
  std::atomic<uint64_t> unstarted_bytes_{0};
  // Counts `length` bytes written at `offset`; starts write-back every few MiB.
  void NoteWritten(uint64_t length);
  std::atomic<bool> in_kernel_copy_{true};
  std::atomic<uint64_t> kernel_copied_{0};
  // Copies up to `length` bytes of `source_fd` from byte `from` to this file
  // at byte `to` through the pipe (opened here when it is not yet); the
  // bytes written, 0 at the source's end, or -1 with errno (a refusal of the
  // pipe itself is EINVAL). The caller holds pipe_mutex_.
  ssize_t CopyThroughPipe(int source_fd, uint64_t from, uint64_t to, uint64_t length);
  void ClosePipe();
  bool pipe_copy_allowed_ = false;  // the file system's in-kernel copy only copies
  std::atomic<bool> pipe_copy_{false};
  std::atomic<uint64_t> pipe_copied_{0};
  // The pipe's ends and capacity; guarded by pipe_mutex_. A copy that finds
  // the pipe busy (another thread's) uses copy_file_range instead.
  std::mutex pipe_mutex_;
  int pipe_[2] = {-1, -1};
  uint64_t pipe_bytes_ = 0;
  mutable std::mutex runs_mutex_;
  KnownRuns runs_;
  std::atomic<uint64_t> hole_probes_{0};
};

}  // namespace resizer
