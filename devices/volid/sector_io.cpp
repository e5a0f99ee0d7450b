// Sector reads and writes of a device record and the partition-table re-read.
//
// Reads and writes take one of three paths, chosen per record:
//   1. DirectRW: direct I/O on the caller's buffer (falls back to 2 for a
//      buffer that is not sector-aligned);
//   2. AlignedRW: through the 64-page I/O buffer of the device;
//   3. PageAlignedRW: whole pages only, read-modify-write for partial pages.
// Every transfer moves bounded chunks, retries EINTR and continues after a
// short transfer; a transfer that cannot go on fails. Only a request that ends
// at the device's end, inside a final partial page, may finish its last
// sectors through the kernel's last-sector requests.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <orvik/device_resources.h>
#include <orvik/maps.h>
#include <orvik/unix_vol_id.h>

#include "devices/driver/library_state.h"
#include "devices/volid/device_faults.h"
#include "devices/volid/device_hooks.h"
#include "devices/volid/device_holder.h"
#include "devices/volid/device_texts.h"
#include "devices/volid/resources_pin.h"
#include "foundation/common/catalogue.h"
#include "foundation/common/mutex.h"
#include "foundation/common/thread.h"

namespace {

constexpr unsigned kSiteHigh = 0x20100004;

using orvik::kBlkGetLastSect;
using orvik::kBlkSetLastSect;
using orvik::LastSectorRequest;

// Before a device whose node cannot be opened is tried again, written-back
// data may be what it waits for: the machine's dirty data is flushed. Once
// per load of the library: a flush waits for all of the machine's
// write-back, and repeated for every unopenable device (each notification,
// each map load) it was most of the cost of loading the maps.
void FlushOncePerLoad() {
  static std::atomic<bool> flushed{false};
  if (!flushed.exchange(true)) sync();
}

// Bytes one system call moves at most.
constexpr size_t kMaxTransferBytes = 16u << 20;

Common::Error Fail(unsigned site, int code, unsigned text, int err = 0) {
  Common::Error e(site, kSiteHigh, code, Common::CatalogueText(text));
  if (err) e.SetErrnoCause(err);
  return e;
}

// Moves bytes between buf and the device at pos, in bounded calls, retrying
// EINTR and continuing after short transfers. Returns the bytes moved; fewer
// than asked means the device stopped (end of device or error, errno kept).
size_t MoveBytes(DeviceObject& device, Fdisk::DiskOp op, unsigned char* buf, uint64_t pos, size_t bytes) {
  size_t done = 0;
  while (done < bytes) {
    const unsigned step = static_cast<unsigned>(std::min(bytes - done, kMaxTransferBytes));
    const ssize_t r = op == Fdisk::DiskOp::Write ? device.PWrite(buf + done, step, static_cast<long long>(pos + done))
                                         : device.PRead(buf + done, step, static_cast<long long>(pos + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      errno = 0;
      break;
    }
    done += static_cast<size_t>(r);
  }
  return done;
}

// Size in bytes of the device behind a device object, 0 when unknown.
uint64_t DeviceBytes(DeviceObject& device) {
  uint64_t bytes = 0;
  if (device.IOCtl(BLKGETSIZE64, &bytes) != 0) return 0;
  return bytes;
}

// Holds the lock of a device's I/O buffer for a scope.
class BufferLock {
 public:
  explicit BufferLock(DeviceIoBuffer& buffer) : buffer_(buffer) { buffer_.Lock(); }
  ~BufferLock() { buffer_.Unlock(); }
  BufferLock(const BufferLock&) = delete;
  BufferLock& operator=(const BufferLock&) = delete;

 private:
  DeviceIoBuffer& buffer_;
};

// The error of a device that cannot be opened, carrying its numbers.
Common::Error OpenFailedError(unsigned major, unsigned minor) {
  return Common::MakeTwoNumbersError(0x01, kSiteHigh, 0x590006,
                                     Common::CatalogueText(orvik::device_text::kOpenByNumbersFailed), major, minor);
}

bool MultiplyFits(uint64_t a, uint64_t b, uint64_t& product) { return !__builtin_mul_overflow(a, b, &product); }

// Moves count sectors between buf and the device; see the top of the file.
bool TransferSectors(UnixVolID& vol, DeviceObject& device, Fdisk::DiskOp op, uint64_t sector, unsigned char* buf,
                     uint64_t count) {
  const uint64_t ss = vol.GetSectorSize();
  uint64_t pos = 0, bytes = 0, end = 0;
  if (!MultiplyFits(sector, ss, pos) || !MultiplyFits(count, ss, bytes) || __builtin_add_overflow(pos, bytes, &end)) {
    errno = EOVERFLOW;
    return false;
  }
  if (bytes > SIZE_MAX) return false;
  const size_t done = MoveBytes(device, op, buf, pos, static_cast<size_t>(bytes));
  if (done == bytes) return true;
  const int saved = errno;

  // The rest may lie in the final partial page of the device, which only the
  // last-sector requests reach.
  const uint64_t device_bytes = DeviceBytes(device);
  const uint64_t page = orvik::GetPageSize();
  const uint64_t tail = device_bytes % page;
  const uint64_t stop = pos + done;
  if (tail == 0 || end != device_bytes || stop < device_bytes - tail || done % ss != 0) {
    errno = saved;
    return false;
  }
  for (uint64_t at = stop; at < end; at += ss) {
    const uint64_t distance = (device_bytes - at) / ss - 1;
    if (vol.LastSectorRW(op, buf + (at - pos), static_cast<uint32_t>(distance), static_cast<uint32_t>(ss)) != ss) {
      errno = saved;
      return false;
    }
  }
  return true;
}

}  // namespace

Common::Error UnixVolID::OpInt(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) {
  // The driver's full lock would stop a write to a composite volume: the
  // write releases it and, when the caller held it, takes it again as the
  // call returns. A write that found no lock to release leaves the flag set,
  // so the writes that follow do not ask again until another operation runs.
  struct Relock {
    UnixVolID& vol;
    bool held = false;
    ~Relock() {
      if (held && vol.lock_full()) vol.write_unlocked = false;
    }
  } relock{*this};
  if (composite_volume) {
    if (op == Fdisk::DiskOp::Write && !write_unlocked) {
      relock.held = unlock_full();
      write_unlocked = true;
    } else if (op != Fdisk::DiskOp::Write && write_unlocked) {
      write_unlocked = false;
    }
  }

  // Everything the transfer uses stays alive until it ends, even when a
  // reload retires the device's resources meanwhile.
  orvik::ResourcesPin pin(*this);

  // The node may appear a moment after the device itself.
  bool opened = static_cast<bool>(GetResources()->GetDevice());
  for (unsigned wait_ms : {1000u, 4000u}) {
    if (opened) break;
    // Only a node not there yet is tried again (EACCES, EPERM, ENXIO stay).
    if (errno != ENOENT) break;
    FlushOncePerLoad();
    Common::SleepMilliseconds(wait_ms);
    opened = static_cast<bool>(GetResources()->GetDevice());
  }
  if (!opened) return OpenFailedError(major, minor);

  switch (op) {
    case Fdisk::DiskOp::Read:
    case Fdisk::DiskOp::Write:
      if (placeholder) return PlaceholderRW(op, sector, buffer, count);
      return (this->*rw_method)(op, sector, buffer, count);
    case Fdisk::DiskOp::RereadPartitionTable:
      break;
    default:
      return Common::Error();
  }

  if (orvik::GetBootMediaKind() == orvik::WindowsTypeMedia) return Common::Error();
  unsigned disk_index = 0;
  orvik::DiskIndexbyPart(*this, disk_index);
  orvik::DeviceHooks& hooks = orvik::GetDeviceHooks();
  void* watch = hooks.reread_begin(major);
  bool reread = false;
  for (int attempt = 0; attempt < 3 && !reread; ++attempt) {
    if (std::unique_ptr<DeviceObject> device = GetResources()->GetDevice()) {
      reread = device->IOCtl(BLKRRPART) == 0;
    }
    if (!reread) {
      Common::SleepMilliseconds(1000);
      hooks.call_mount_point_callbacks(disk_index);
    }
  }
  Common::SleepMilliseconds(1000);
  hooks.reread_end(watch, 10000);
  if (reread) return Common::Error();
  return Fail(0x02, 0x590009,
              orvik::device_text::kRereadFailed);
}

// A placeholder is a copy of its disk's record, opening the disk's node, with
// its own placement and size: its sector N is the disk's sector
// start_sector + N. The transfer runs on a view of the whole disk (its size
// from the device), so the paths' end-of-device handling sees the disk.
Common::Error UnixVolID::PlaceholderRW(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) {
  // The placeholder's size bounds every request: its sectors end where it does.
  if (count > sector_count || sector > sector_count - count) {
    return Fail(0x14, 0x590001, orvik::device_text::kDirectRWFailed, EINVAL);
  }
  UnixVolID whole(*this);
  whole.placeholder = 0;
  whole.start_sector = 0;
  whole.sector_count = 0;
  uint64_t device_bytes = 0;
  if (std::unique_ptr<DeviceObject> device = GetResources()->GetDevice()) device_bytes = DeviceBytes(*device);
  const uint64_t ss = sector_size;
  uint64_t first = 0;
  if (ss == 0 || ss == kSectorSizeUnknown || device_bytes == 0 ||
      __builtin_add_overflow(start_sector, sector, &first)) {
    return Fail(0x15, 0x590001, orvik::device_text::kDirectRWFailed, EINVAL);
  }
  whole.sector_count = device_bytes / ss;
  if (first > whole.sector_count || count > whole.sector_count - first) {
    return Fail(0x16, 0x590001, orvik::device_text::kDirectRWFailed, EINVAL);
  }
  Common::Error result = (whole.*rw_method)(op, first, buffer, count);
  rw_method = whole.rw_method;  // a path switched on the view holds for the record
  return result;
}

Common::Error UnixVolID::CommonReadWriteOp(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) {
  Common::Error direct = DirectRW(op, sector, buffer, count);
  if (direct.GetCode() == 0) return direct;
  Common::Error paged = PageAlignedRW(op, sector, buffer, count);
  if (paged.GetCode() == 0) rw_method = &UnixVolID::PageAlignedRW;
  return paged;
}

Common::Error UnixVolID::DirectRW(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) {
  const uint32_t ss = sector_size;
  if (ss == 0 || ss == kSectorSizeUnknown) return Fail(0x03, 0x590001, orvik::device_text::kDirectRWFailed);
  if (reinterpret_cast<uintptr_t>(buffer) % ss != 0) return AlignedRW(op, sector, buffer, count);
  std::unique_ptr<DeviceObject> device = GetResources()->GetDevice();
  if (!device) return Fail(0x04, 0x590001, orvik::device_text::kDirectRWFailed, errno);
  if (!TransferSectors(*this, *device, op, sector, static_cast<unsigned char*>(buffer), count)) {
    return Fail(0x05, 0x590001, orvik::device_text::kDirectRWFailed, errno);
  }
  return Common::Error();
}

Common::Error UnixVolID::AlignedRW(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) {
  const uint64_t ss = sector_size;
  const uint64_t chunk =
      (ss == 0 || ss == kSectorSizeUnknown) ? 0 : kIoBufferPages * uint64_t{orvik::GetPageSize()} / ss;
  if (chunk == 0) return Fail(0x06, 0x590001, orvik::device_text::kCommonIoError);
  unsigned char* bounce = GetAlignedBuffer();
  if (!bounce) return Fail(0x07, 0x590001, orvik::device_text::kNoAlignedBuffer);
  std::unique_ptr<DeviceObject> device = GetResources()->GetDevice();
  if (!device) return Fail(0x08, 0x590001, orvik::device_text::kAlignedRWFailed, errno);
  BufferLock lock(GetResources()->GetAlignedBuffer());
  unsigned char* caller = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    const uint64_t n = std::min(chunk, count);
    const size_t bytes = static_cast<size_t>(n * ss);
    if (op == Fdisk::DiskOp::Write) memcpy(bounce, caller, bytes);
    if (!TransferSectors(*this, *device, op, sector, bounce, n)) {
      return Fail(0x09, 0x590001, orvik::device_text::kAlignedRWFailed, errno);
    }
    if (op != Fdisk::DiskOp::Write) memcpy(caller, bounce, bytes);
    sector += n;
    count -= n;
    caller += bytes;
  }
  return Common::Error();
}

Common::Error UnixVolID::PageAlignedRW(Fdisk::DiskOp op, uint64_t sector, void* buffer, uint64_t count) {
  const uint64_t page = orvik::GetPageSize();
  const uint64_t ss = sector_size;
  const uint64_t sp = (ss == 0 || ss == kSectorSizeUnknown) ? 0 : page / ss;
  unsigned char* bounce = GetAlignedBuffer();
  if (!bounce) return Fail(0x0A, 0x590001, orvik::device_text::kNoAlignedBuffer);
  std::unique_ptr<DeviceObject> device = GetResources()->GetDevice();
  if (!device || sp == 0 || page % ss != 0) return Fail(0x0B, 0x590001, orvik::device_text::kMdRWFailed);
  BufferLock lock(GetResources()->GetAlignedBuffer());
  unsigned char* caller = static_cast<unsigned char*>(buffer);

  const uint64_t head = sector % sp;
  if (head != 0) {
    const uint64_t n = std::min(sp - head, count);
    Common::Error e = PageAlignedRWCarefully(device.get(), op, sector, caller, n);
    if (e.GetCode() != 0) return e;
    sector += n;
    caller += n * ss;
    count -= n;
  }
  if (count == 0) return Common::Error();

  uint64_t chunk = kIoBufferPages * page / ss;
  chunk -= chunk % sp;
  while (count >= sp) {
    if (count < chunk) chunk = count - count % sp;
    const size_t bytes = static_cast<size_t>(chunk * ss);
    uint64_t pos = 0;
    if (!MultiplyFits(sector, ss, pos)) return Fail(0x0C, 0x590001, orvik::device_text::kMdRWFailed);
    if (op == Fdisk::DiskOp::Write) memcpy(bounce, caller, bytes);
    if (MoveBytes(*device, op, bounce, pos, bytes) != bytes) {
      return Fail(0x0D, 0x590001, orvik::device_text::kMdRWFailed, errno);
    }
    if (op != Fdisk::DiskOp::Write) memcpy(caller, bounce, bytes);
    sector += chunk;
    caller += bytes;
    count -= chunk;
  }
  if (count == 0) return Common::Error();
  return PageAlignedRWCarefully(device.get(), op, sector, caller, count);
}

Common::Error UnixVolID::PageAlignedRWCarefully(DeviceObject* device, Fdisk::DiskOp op, uint64_t sector,
                                                void* buffer, uint64_t count) {
  const uint64_t page = orvik::GetPageSize();
  const uint64_t ss = sector_size;
  const uint64_t sp = (ss == 0 || ss == kSectorSizeUnknown) ? 0 : page / ss;
  if (!device || sp == 0 || count == 0 || sector % sp + count > sp) {
    return Fail(0x0E, 0x590001, orvik::device_text::kMdRWFailed);
  }
  unsigned char* caller = static_cast<unsigned char*>(buffer);
  const uint64_t off = sector % sp;
  const uint64_t page_index = sector / sp;
  const int64_t max_abs = GetMaxAbsSector();

  // The final partial page of the device is reached sector by sector.
  if (max_abs >= 0 && page_index == static_cast<uint64_t>(max_abs) / sp && sector_count % sp != 0) {
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t s = sector + i;
      if (s > static_cast<uint64_t>(max_abs) ||
          LastSectorRW(op, caller + i * ss, static_cast<uint32_t>(max_abs - s), static_cast<uint32_t>(ss)) != ss) {
        return Fail(0x0F, 0x590001, orvik::device_text::kMdRWFailed);
      }
    }
    return Common::Error();
  }

  unsigned char* bounce = GetAlignedBuffer();
  if (!bounce) return Fail(0x10, 0x590001, orvik::device_text::kNoAlignedBuffer);
  BufferLock lock(GetResources()->GetAlignedBuffer());
  uint64_t pos = 0;
  if (!MultiplyFits(sector - off, ss, pos)) return Fail(0x11, 0x590001, orvik::device_text::kMdRWFailed);
  if (MoveBytes(*device, Fdisk::DiskOp::Read, bounce, pos, page) != page) {
    return Fail(0x12, 0x590001, orvik::device_text::kMdRWFailed, errno);
  }
  if (op == Fdisk::DiskOp::Write) {
    memcpy(bounce + off * ss, caller, count * ss);
    if (MoveBytes(*device, Fdisk::DiskOp::Write, bounce, pos, page) != page) {
      return Fail(0x13, 0x590001, orvik::device_text::kMdRWFailed, errno);
    }
  } else {
    memcpy(caller, bounce + off * ss, count * ss);
  }
  return Common::Error();
}

uint32_t UnixVolID::LastSectorRW(Fdisk::DiskOp op, void* buffer, uint32_t distance, uint32_t bytes) {
  if (bytes == 0) bytes = sector_size;
  std::unique_ptr<DeviceObject> device = GetResources()->GetDevice();
  if (!device) return 0;
  LastSectorRequest request{distance, bytes, buffer};
  const int r = device->IOCtl(static_cast<int>(op == Fdisk::DiskOp::Write ? kBlkSetLastSect : kBlkGetLastSect), &request);
  return r == -1 ? 0 : sector_size;
}

Common::Error UnixVolID::PartTableReRead() {
  if (media_level != 0 || !GetResources()->GetDevice()) return Common::Error();
  return OpInt(Fdisk::DiskOp::RereadPartitionTable, 0, nullptr, 0);
}
