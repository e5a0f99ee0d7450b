// The in-process stand-in for the snapshot driver, answering from the running kernel.
//
// Used when "/dev/quensactl" cannot be opened, so that the maps still list the
// machine's disks and volumes:
//   - a connection is an eventfd, readable while records or a wake-up wait;
//   - the device-information request answers from sysfs
//     (/sys/dev/block/M:m/start and size, in 512-byte sectors);
//   - the full lock is an exclusive open of the device node (refused while
//     the device is mounted, an active swap area or otherwise claimed), the
//     fast and bound locks are ordinary opens held until the unlock;
//   - kernel uevents for block devices (from the hotplug library) become
//     kernel-event records queued on the first connection, the session; a
//     record that repeats its device's latest unread record is not queued
//     again;
//   - the wake-all message wakes every connection's reader.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <string>

#include "devices/driver/driver_link.h"
#include "devices/maps/hotplug_link.h"
#include "devices/driver/quensa_record.h"
#include "devices/maps/wire_bytes.h"
#include "foundation/common/mutex.h"

namespace orvik {

namespace {

// Records kept for a session nobody reads are bounded; the oldest go first.
constexpr size_t kMaxQueuedRecords = 4096;

std::string SysfsDevice(unsigned major, unsigned minor) {
  return "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
}

// A small sysfs number; false when the file is missing or holds no number.
bool ReadSysfsNumber(const std::string& path, uint64_t& value) {
  std::ifstream in(path);
  unsigned long long n = 0;
  if (!(in >> n)) return false;
  value = n;
  return true;
}

// The block-device node of (major, minor) under /dev, "" when there is none
// with these numbers.
std::string DeviceNode(unsigned major, unsigned minor) {
  std::ifstream in(SysfsDevice(major, minor) + "/uevent");
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.compare(0, 8, "DEVNAME=") == 0) name = line.substr(8);
  }
  if (name.empty() || name.find("..") != std::string::npos || name.size() > 255) return "";
  const std::string node = "/dev/" + name;
  struct stat st;
  if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != makedev(major, minor)) return "";
  return node;
}

int OpenDevice(unsigned major, unsigned minor, int extra_flags) {
  const std::string node = DeviceNode(major, minor);
  if (node.empty()) {
    errno = ENODEV;
    return -1;
  }
  return open(node.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
}

dev_t Key(unsigned major, unsigned minor) { return makedev(major, minor); }

class Emulation : public DriverLink {
 public:
  bool RelaysKernelEvents() const override { return true; }

  int Open() override {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    bool hook = false;
    {
      Common::MutexGuard guard(mutex_);
      Connection& c = connections_[fd];
      if (session_ == -1) {
        session_ = fd;
        c.session = true;
        hook = !hooked_;
        hooked_ = true;
      }
    }
    if (hook) RegisterKernelHotplug(&Emulation::OnHotplug, this);
    return fd;
  }

  // Closing the session also ends the kernel-event relay, so the hotplug
  // library can close its socket; the next session starts it again.
  void Close(int fd) override {
    bool unhook = false;
    {
      Common::MutexGuard guard(mutex_);
      auto it = connections_.find(fd);
      if (it == connections_.end()) return;
      if (it->second.bound_lock_fd >= 0) close(it->second.bound_lock_fd);
      if (session_ == fd) {
        session_ = -1;
        unhook = hooked_;
        hooked_ = false;
      }
      connections_.erase(it);
      close(fd);
    }
    // NOTE: outside the mutex: unregistering waits for a running delivery,
    // which takes the mutex to queue its records.
    if (unhook) UnregisterKernelHotplug(&Emulation::OnHotplug, this);
  }

  ssize_t Read(int fd, void* buffer, size_t bytes) override {
    Common::MutexGuard guard(mutex_);
    Connection* c = Find(fd);
    if (c == nullptr) return -1;
    if (c->queue.empty()) {
      const bool woken = c->wake;
      c->wake = false;
      Drain(fd);
      if (woken) return 0;
      errno = EAGAIN;
      return -1;
    }
    if (bytes < kQuensaRecordBytes) {
      errno = EINVAL;
      return -1;
    }
    uint8_t wire[kQuensaRecordBytes];
    EncodeQuensaRecord(c->queue.front(), wire);
    c->queue.pop_front();
    memcpy(buffer, wire, sizeof wire);
    if (c->queue.empty() && !c->wake) Drain(fd);
    return static_cast<ssize_t>(sizeof wire);
  }

  ssize_t Write(int fd, const void* buffer, size_t bytes) override {
    Common::MutexGuard guard(mutex_);
    if (Find(fd) == nullptr) return -1;
    if (bytes != kQuensaRecordBytes) {
      errno = EINVAL;
      return -1;
    }
    uint8_t wire[kQuensaRecordBytes];
    memcpy(wire, buffer, sizeof wire);
    if (DecodeQuensaRecord(wire).type == kQuensaWakeAll) {
      for (auto& kv : connections_) {
        kv.second.wake = true;
        Signal(kv.first);
      }
    }
    return static_cast<ssize_t>(bytes);
  }

  int Control(int fd, unsigned long request, void* record) override {
    Common::MutexGuard guard(mutex_);
    Connection* c = Find(fd);
    if (c == nullptr) return -1;
    switch (request) {
      case kQuensaDeviceInfo:
        return DeviceInfo(*static_cast<QuensaDeviceInfoRequest*>(record));
      case kQuensaQueuedCount: {
        const auto* q = static_cast<QuensaQueueCountRequest*>(record);
        *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(q->count_address)) =
            static_cast<uint32_t>(c->queue.size());
        return 0;
      }
      case kQuensaFullLock:
        return TakeLock(full_locks_, *static_cast<QuensaDeviceNumbers*>(record), O_EXCL);
      case kQuensaFullUnlock:
        return DropLock(full_locks_, *static_cast<QuensaDeviceNumbers*>(record));
      case kQuensaFastLock:
        return TakeLock(fast_locks_, *static_cast<QuensaDeviceNumbers*>(record), 0);
      case kQuensaFastUnlock:
        return DropLock(fast_locks_, *static_cast<QuensaDeviceNumbers*>(record));
      case kQuensaBindConnection: {
        const auto* b = static_cast<QuensaBindRequest*>(record);
        c->bound = true;
        c->bound_major = b->major;
        c->bound_minor = b->minor;
        return 0;
      }
      case kQuensaLockBound: {
        if (!c->bound || c->bound_lock_fd >= 0) return Fail(EINVAL);
        c->bound_lock_fd = OpenDevice(c->bound_major, c->bound_minor, 0);
        return c->bound_lock_fd >= 0 ? 0 : -1;
      }
      case kQuensaUnlockBound: {
        if (c->bound_lock_fd < 0) return Fail(EINVAL);
        close(c->bound_lock_fd);
        c->bound_lock_fd = -1;
        return 0;
      }
      case kQuensaAnnounceDescriptor:
        return 0;
      default:
        return Fail(ENOTTY);
    }
  }

  int WaitReadable(int fd, unsigned milliseconds) override {
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(milliseconds));
    return r > 0 && (p.revents & POLLIN) ? 1 : r;
  }

 private:
  struct Connection {
    std::deque<quensa_message> queue;
    bool wake = false;
    bool session = false;
    bool bound = false;
    unsigned bound_major = 0;
    unsigned bound_minor = 0;
    int bound_lock_fd = -1;
  };

  static int Fail(int error) {
    errno = error;
    return -1;
  }

  Connection* Find(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) {
      errno = EBADF;
      return nullptr;
    }
    return &it->second;
  }

  static void Signal(int fd) {
    const uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
      // The counter is saturated: the connection is readable anyway.
    }
  }

  static void Drain(int fd) {
    uint64_t value;
    if (read(fd, &value, sizeof value) < 0) {
      // Nothing was pending.
    }
  }

  static int DeviceInfo(QuensaDeviceInfoRequest& request) {
    if (request.reply_size < kQuensaDeviceInfoReplyBytes || request.reply_address == 0) return Fail(EINVAL);
    const std::string dir = SysfsDevice(request.major, request.minor);
    uint64_t size = 0, start = 0;
    if (!ReadSysfsNumber(dir + "/size", size)) return Fail(ENODEV);
    if (!ReadSysfsNumber(dir + "/start", start)) start = 0;  // a whole disk
    uint8_t* reply = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(request.reply_address));
    memset(reply, 0, kQuensaDeviceInfoReplyBytes);
    PutLe64(reply + kQuensaReplySectorCountOffset, size);
    PutLe64(reply + kQuensaReplyStartOffset, start);
    PutLe64(reply + kQuensaReplyWriteCounterOffset, 0);
    return 0;
  }

  static int TakeLock(std::map<dev_t, int>& locks, const QuensaDeviceNumbers& n, int flags) {
    if (locks.count(Key(n.major, n.minor))) return Fail(EBUSY);
    const int fd = OpenDevice(n.major, n.minor, flags);
    if (fd < 0) return -1;
    locks[Key(n.major, n.minor)] = fd;
    return 0;
  }

  static int DropLock(std::map<dev_t, int>& locks, const QuensaDeviceNumbers& n) {
    auto it = locks.find(Key(n.major, n.minor));
    if (it == locks.end()) return Fail(EINVAL);
    close(it->second);
    locks.erase(it);
    return 0;
  }

  static void OnHotplug(const LinuxEx::LinuxKernelHotplugMessage* messages, void* context) {
    static_cast<Emulation*>(context)->Queue(messages);
  }

  // True when the latest unread record of the same device is this very
  // record. The kernel repeats change events (an attach alone sends several),
  // and the reader reloads the maps once per record it reads; a repeat of a
  // record that has not been read yet adds nothing, since that record is
  // handled after both events. Without this, a busy machine queues records
  // faster than they are handled and the notifications lag ever further.
  static bool RepeatsPending(const std::deque<quensa_message>& queue, const quensa_message& record) {
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
      if (it->arg1 != record.arg1 || it->arg2 != record.arg2) continue;
      return it->type == record.type;
    }
    return false;
  }

  void Queue(const LinuxEx::LinuxKernelHotplugMessage* messages) {
    const unsigned n = CountHotplugEntries(messages, 1024);
    Common::MutexGuard guard(mutex_);
    Connection* c = session_ == -1 ? nullptr : Find(session_);
    if (c == nullptr) return;
    bool queued = false;
    for (unsigned i = 0; i < n; ++i) {
      quensa_message record;
      if (!ConvertHotplugEntry(messages[i], record)) continue;
      if (RepeatsPending(c->queue, record)) continue;
      if (c->queue.size() >= kMaxQueuedRecords) c->queue.pop_front();
      c->queue.push_back(record);
      queued = true;
    }
    if (queued) Signal(session_);
  }

  Common::Mutex mutex_;  // guards everything below
  std::map<int, Connection> connections_;
  std::map<dev_t, int> full_locks_;
  std::map<dev_t, int> fast_locks_;
  int session_ = -1;
  bool hooked_ = false;
};

}  // namespace

DriverLink& EmulatedDriverLink() {
  // Never destroyed: the hotplug library's thread may deliver to it until the
  // process ends.
  static Emulation* emulation = new Emulation;
  return *emulation;
}

}  // namespace orvik
