// The one open device behind all copies of a device record, and the locked view of a descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <orvik/export.h>

class UnixVolID;
class DeviceObjectHolder;
class DeviceIoBuffer;
struct ScsiInquiryBuffer;
struct flock;

// Locked view of one open descriptor. Constructing it takes the holder's
// recursive mutex, destroying it releases it, so while it lives no other
// thread opens, closes or reopens that descriptor.
class ORVIK_EXPORT DeviceObject {
 public:
  explicit DeviceObject(DeviceObjectHolder& holder);
  ~DeviceObject();
  DeviceObject(const DeviceObject&) = delete;
  DeviceObject& operator=(const DeviceObject&) = delete;

  // pread64 of length bytes at a byte offset; the system call's result.
  ssize_t PRead(void* buffer, unsigned int length, long long offset);
  // Makes the descriptor writable first (reopened read-write on the same
  // descriptor number), then pwrite64; the system call's result.
  ssize_t PWrite(const void* buffer, unsigned int length, long long offset);
  // ioctl through the guard that keeps SCSI pass-through away from virtual disks.
  int IOCtl(int request);
  int IOCtl(int request, long value);
  int IOCtl(int request, void* argument);
  int FCntl(int command);
  int FCntl(int command, long value);
  int FCntl(int command, struct flock* lock);

  // The descriptor the view works on.
  int Descriptor() const;

 private:
  DeviceObjectHolder& holder_;
};

// 512 bytes of ATA identify data of the unit, with its owner.
struct DeviceIdentity {
  class UnixVolIDResources* owner = nullptr;
  std::unique_ptr<unsigned char[]> data;  // 512 bytes, or null
};

// The open device of one record: a descriptor holder for the device node, a
// second holder (real device, synchronous writes) when the first reads through
// a raw binding, a page-aligned I/O buffer with its lock, identify and INQUIRY
// data, and the lock kind held on the device.
// NOTE: safe for concurrent use through DeviceObject and the buffer lock; the
// container is changed only under the library mutex.
class ORVIK_EXPORT UnixVolIDResources {
 public:
  UnixVolIDResources(const UnixVolID& vol, int flags);
  ~UnixVolIDResources();
  UnixVolIDResources(const UnixVolIDResources&) = delete;
  UnixVolIDResources& operator=(const UnixVolIDResources&) = delete;

  // A device object for the device holder, opening it when needed; null when
  // the device cannot be opened.
  std::unique_ptr<DeviceObject> GetDevice();
  // The same for the real-device holder when there is one, else GetDevice.
  std::unique_ptr<DeviceObject> GetRealDevice();
  // Closes the real device, then the device; the device holder's result.
  bool Close();
  int GetFlags() const;
  bool IsRaw() const;
  const unsigned char* GetIdentity() const;
  const ScsiInquiryBuffer* GetInquiry() const;
  DeviceIoBuffer& GetAlignedBuffer();

  int32_t current_lock = 0;

 private:
  void GatherIdentity(const UnixVolID& vol);

  std::unique_ptr<DeviceObjectHolder> device_;
  std::unique_ptr<DeviceObjectHolder> real_device_;
  std::unique_ptr<DeviceIoBuffer> buffer_;
  DeviceIdentity identity_;
  std::unique_ptr<ScsiInquiryBuffer> inquiry_;
};

// Every open device of the process, keyed by makedev(major, minor).
// NOTE: the map itself is guarded by its own lock, which is never held while
// resources are built or destroyed; a pointer handed out stays valid until
// the entry is erased or replaced, which the library does only under the
// library mutex. A sector transfer holds a share of its entry for its whole
// length (ShareUnixVolIDResources), so an entry erased or replaced meanwhile
// (a reload that retires the device) is destroyed only when the transfer ends.
class ORVIK_EXPORT UnixVolIDResourcesContainer {
 public:
  UnixVolIDResourcesContainer();
  ~UnixVolIDResourcesContainer();
  UnixVolIDResourcesContainer(const UnixVolIDResourcesContainer&) = delete;
  UnixVolIDResourcesContainer& operator=(const UnixVolIDResourcesContainer&) = delete;

  UnixVolIDResources* GetUnixVolIDResources(int major, int minor);
  // Builds new resources for the record, replacing (and destroying) old ones.
  UnixVolIDResources* CreateUnixVolIDResources(const UnixVolID& vol, int flags);
  bool EraseUnixVolIDResources(int major, int minor);
  // The entry of the record's numbers, built with flags when there is none.
  UnixVolIDResources* FindOrCreateUnixVolIDResources(const UnixVolID& vol, int flags);
  // The same, as a share that keeps the resources alive after the entry is
  // erased or replaced.
  std::shared_ptr<UnixVolIDResources> ShareUnixVolIDResources(const UnixVolID& vol, int flags);

 private:
  std::mutex lock_;  // guards entries_
  std::map<dev_t, std::shared_ptr<UnixVolIDResources>> entries_;
};
