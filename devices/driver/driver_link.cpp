// The control-device link, the choice between it and the emulation, and the testing override.
#include "devices/driver/driver_link.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "foundation/common/mutex.h"

namespace orvik {

namespace {

// The real driver behind its control node ("/dev/quensactl").
class ControlDevice : public DriverLink {
 public:
  void SetPath(const std::string& path) {
    Common::MutexGuard guard(mutex_);
    path_ = path;
  }
  int Open() override {
    std::string path;
    {
      Common::MutexGuard guard(mutex_);
      path = path_;
    }
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  void Close(int fd) override {
    if (fd >= 0) close(fd);
  }
  ssize_t Read(int fd, void* buffer, size_t bytes) override {
    ssize_t r;
    do r = read(fd, buffer, bytes);
    while (r < 0 && errno == EINTR);
    return r;
  }
  ssize_t Write(int fd, const void* buffer, size_t bytes) override {
    ssize_t r;
    do r = write(fd, buffer, bytes);
    while (r < 0 && errno == EINTR);
    return r;
  }
  int Control(int fd, unsigned long request, void* record) override { return ioctl(fd, request, record); }
  int WaitReadable(int fd, unsigned milliseconds) override {
    if (fd < 0 || fd >= FD_SETSIZE) {
      errno = EBADF;
      return -1;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval timeout{0, static_cast<suseconds_t>(milliseconds) * 1000};
    return select(fd + 1, &readable, nullptr, nullptr, &timeout);
  }

 private:
  Common::Mutex mutex_;  // guards path_
  std::string path_ = "/dev/quensactl";
};

std::atomic<DriverLink*> testing_link{nullptr};
std::atomic<DriverLink*> chosen_link{nullptr};

// Never destroyed: the notification thread may still send its stop message
// while the process ends.
ControlDevice& TheControlDevice() {
  static ControlDevice* device = new ControlDevice;
  return *device;
}

}  // namespace

DriverLink& ControlDeviceLink() { return TheControlDevice(); }

DriverLink& ActiveDriverLink() {
  if (DriverLink* link = testing_link.load(std::memory_order_acquire)) return *link;
  if (DriverLink* link = chosen_link.load(std::memory_order_acquire)) return *link;
  return ControlDeviceLink();
}

int OpenDriverSession(const std::string& control_path) {
  if (DriverLink* link = testing_link.load(std::memory_order_acquire)) return link->Open();
  TheControlDevice().SetPath(control_path);
  int fd = ControlDeviceLink().Open();
  if (fd >= 0) {
    chosen_link.store(&ControlDeviceLink(), std::memory_order_release);
    return fd;
  }
  fd = EmulatedDriverLink().Open();
  if (fd >= 0) chosen_link.store(&EmulatedDriverLink(), std::memory_order_release);
  return fd;
}

void SetDriverLinkForTesting(DriverLink* link) { testing_link.store(link, std::memory_order_release); }

}  // namespace orvik
