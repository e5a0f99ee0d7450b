// One open descriptor of a device node, and the page-aligned I/O buffer of a device.
#pragma once

#include <memory>
#include <string>

#include "foundation/common/mutex.h"

class DeviceObject;

// One descriptor for a device node, opened on demand and reopened read-write
// in place on the first write.
// NOTE: every field is guarded by lock; DeviceObject holds it while it lives.
class DeviceObjectHolder {
 public:
  // flags -1: the first open chooses read-only (direct I/O on current kernels).
  DeviceObjectHolder(const std::string& path, int flags);
  ~DeviceObjectHolder();
  DeviceObjectHolder(const DeviceObjectHolder&) = delete;
  DeviceObjectHolder& operator=(const DeviceObjectHolder&) = delete;

  // A device object on the open descriptor, opening it first when needed;
  // null when the device cannot be opened.
  std::unique_ptr<DeviceObject> GetObject();
  // Opens the descriptor when it is closed; true when one is open.
  bool Open();
  // Closes the descriptor (a closed holder reports success); the next open is
  // read-only again.
  bool Close();
  // Reopens a read-only descriptor read-write on the same descriptor number,
  // close-on-exec kept. True when the descriptor is writable.
  bool MakeWritable();

  const std::string& path() const { return path_; }
  int flags() const { return flags_; }
  int descriptor() const { return fd_; }
  int raw_number() const { return raw_; }
  Common::Mutex& lock() { return lock_; }

 private:
  std::string path_;
  int flags_;
  Common::Mutex lock_;
  int fd_ = -1;
  int raw_ = -1;
  bool opened_before_ = false;
};

// The 64-page I/O buffer of a device, allocated on first use, with its lock.
class DeviceIoBuffer {
 public:
  DeviceIoBuffer() = default;
  DeviceIoBuffer(const DeviceIoBuffer&) = delete;
  DeviceIoBuffer& operator=(const DeviceIoBuffer&) = delete;

  // The page-aligned start of the 64 pages, null when they cannot be allocated.
  unsigned char* Get();
  // Bytes usable at Get().
  size_t Size() const;
  void Lock() { lock_.Lock(); }
  void Unlock() { lock_.Unlock(); }

 private:
  Common::Mutex lock_;  // guards storage_ and every use of the buffer
  std::unique_ptr<unsigned char[]> storage_;
};

// Pages in a device's I/O buffer.
constexpr unsigned kIoBufferPages = 64;

// The probing open of a device node: up to five attempts 200 ms apart while
// the node does not exist, then a read of the first page. -1 on failure.
int ProbingOpen(const std::string& path, int flags);
