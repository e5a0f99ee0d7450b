// libkelbrin.so: kernel uevents from NETLINK_KOBJECT_UEVENT delivered to registered callbacks.
//
// One reader thread, started by the first registration, receives the
// kernel's datagrams; when the last callback is unregistered (from any thread
// but the reader) the thread is stopped and the socket closed, and the next
// registration starts them again. Only datagrams whose sender port
// id is 0 (the kernel itself) count; anything a user process sends to the group is
// dropped, and so is every datagram that does not parse within its bounds.
// Each accepted event is delivered as a one-entry message array ended by an
// entry whose action is null.
//
// Unregistering is synchronous: when UnregisterHotplugCallback returns on any
// thread but the reader, no delivery to that callback is running or will
// start. A callback may unregister itself (or others) while it runs.
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <orvik/export.h>
#include <orvik/hotplug.h>

#include "standins/kelbrin/uevent_parser.h"

namespace LinuxEx {
ORVIK_EXPORT bool RegisterHotplugCallback(HotplugCallback fn, void* context);
ORVIK_EXPORT void UnregisterHotplugCallback(HotplugCallback fn, void* context);
}  // namespace LinuxEx

namespace kelbrin {

namespace {

constexpr unsigned kKernelUeventGroup = 1;

struct Entry {
  LinuxEx::HotplugCallback fn;
  void* context;
  uint64_t id;
};

class HotplugSource {
 public:
  bool Register(LinuxEx::HotplugCallback fn, void* context) {
    if (fn == nullptr) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!StartLocked()) return false;
    entries_.push_back(Entry{fn, context, ++last_id_});
    return true;
  }

  void Unregister(LinuxEx::HotplugCallback fn, void* context) {
    std::unique_lock<std::mutex> guard(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->fn == fn && it->context == context) it = entries_.erase(it);
      else ++it;
    }
    if (std::this_thread::get_id() == reader_id_) return;
    if (delivering_) {
      // Only the delivery running now can still call fn; wait for its end.
      const uint64_t running = delivery_number_;
      delivered_.wait(guard, [this, running] { return !delivering_ || delivery_number_ != running; });
    }
    if (!entries_.empty() || !reader_.joinable()) return;
    // Nobody listens any more: stop the reader and close its descriptors.
    std::thread reader = std::move(reader_);
    const int socket_fd = socket_fd_, wake_fd = wake_fd_;
    socket_fd_ = wake_fd_ = -1;
    reader_id_ = std::thread::id();
    const uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0) {
      // The counter cannot overflow from one write; nothing to do.
    }
    guard.unlock();
    reader.join();
    close(socket_fd);
    close(wake_fd);
  }

 private:
  bool StartLocked() {
    if (reader_.joinable()) return true;
    const int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (s < 0) return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelUeventGroup;
    const int buffer = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(s);
      return false;
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      close(s);
      return false;
    }
    socket_fd_ = s;
    wake_fd_ = wake;
    try {
      reader_ = std::thread([this, s, wake] { Run(s, wake); });
    } catch (...) {
      close(s);
      close(wake);
      socket_fd_ = wake_fd_ = -1;
      return false;
    }
    reader_id_ = reader_.get_id();
    return true;
  }

  // Reads the socket until the wake descriptor becomes readable.
  void Run(int socket_fd, int wake_fd) {
    std::vector<char> buffer(kMaxDatagramBytes + 1);
    for (;;) {
      pollfd fds[2] = {{socket_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int ready = poll(fds, 2, -1);
      if (ready < 0 && errno != EINTR) return;
      if (ready > 0 && (fds[1].revents & POLLIN) != 0) return;
      if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
      sockaddr_nl sender{};
      iovec io{buffer.data(), buffer.size() - 1};
      msghdr message{};
      message.msg_name = &sender;
      message.msg_namelen = sizeof sender;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      const ssize_t n = recvmsg(socket_fd, &message, MSG_DONTWAIT);
      if (n <= 0) continue;
      if ((message.msg_flags & MSG_TRUNC) != 0) continue;
      if (message.msg_namelen != sizeof sender || sender.nl_family != AF_NETLINK || sender.nl_pid != 0) continue;
      Uevent event;
      if (!ParseUevent(buffer.data(), static_cast<size_t>(n), event)) continue;
      Deliver(event);
    }
  }

  void Deliver(const Uevent& event) {
    LinuxEx::LinuxKernelHotplugMessage messages[2] = {};
    messages[0].action = event.action.c_str();
    messages[0].devpath = event.devpath.c_str();
    messages[0].devtype = event.has_devtype ? event.devtype.c_str() : nullptr;
    messages[0].major = event.has_major ? event.major.c_str() : nullptr;
    messages[0].minor = event.has_minor ? event.minor.c_str() : nullptr;
    messages[0].subsystem = event.has_subsystem ? event.subsystem.c_str() : nullptr;

    std::vector<Entry> snapshot;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      snapshot = entries_;
      delivering_ = true;
      ++delivery_number_;
    }
    for (const Entry& entry : snapshot) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!StillRegisteredLocked(entry.id)) continue;
      }
      entry.fn(messages, entry.context);
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      delivering_ = false;
    }
    delivered_.notify_all();
  }

  bool StillRegisteredLocked(uint64_t id) const {
    for (const Entry& e : entries_)
      if (e.id == id) return true;
    return false;
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable delivered_;
  std::vector<Entry> entries_;
  uint64_t last_id_ = 0;
  bool delivering_ = false;
  uint64_t delivery_number_ = 0;
  std::thread reader_;
  std::thread::id reader_id_;
  int socket_fd_ = -1;
  int wake_fd_ = -1;  // readable: the reader ends
};

// Never destroyed: libraries that registered may still unregister while the
// process ends, after this library's own static objects would be gone.
HotplugSource& Source() {
  static HotplugSource* source = new HotplugSource;
  return *source;
}

}  // namespace

}  // namespace kelbrin

namespace LinuxEx {

bool RegisterHotplugCallback(HotplugCallback fn, void* context) { return kelbrin::Source().Register(fn, context); }

void UnregisterHotplugCallback(HotplugCallback fn, void* context) { kelbrin::Source().Unregister(fn, context); }

}  // namespace LinuxEx
