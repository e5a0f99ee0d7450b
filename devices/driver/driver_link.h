// The one way the library reaches the snapshot driver: connections, records and control requests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace orvik {

// A snapshot driver as the library sees it. Descriptors are the driver's
// connections; every operation reports failure as the system calls do
// (-1 with errno). Implementations are safe for concurrent use.
class DriverLink {
 public:
  virtual ~DriverLink() = default;
  // A new connection to the control device, -1 when there is none.
  virtual int Open() = 0;
  virtual void Close(int fd) = 0;
  // Reads queued notification records (whole 32-byte records).
  virtual ssize_t Read(int fd, void* buffer, size_t bytes) = 0;
  // Writes one message record.
  virtual ssize_t Write(int fd, const void* buffer, size_t bytes) = 0;
  // A control request with its record (or null for requests without one).
  virtual int Control(int fd, unsigned long request, void* record) = 0;
  // Waits until a record can be read: > 0 readable, 0 after the time-out,
  // < 0 on failure.
  virtual int WaitReadable(int fd, unsigned milliseconds) = 0;
  // True for the in-process emulation, which relays kernel events itself.
  virtual bool RelaysKernelEvents() const { return false; }
};

// The link in use: a test's link when one is set, else the one chosen by
// OpenDriverSession (the control device "/dev/quensactl" by default).
DriverLink& ActiveDriverLink();

// Opens the library's session: the control node at control_path when it
// can be opened (later connections open the same node), otherwise the
// emulation over the running kernel. The descriptor, or -1.
int OpenDriverSession(const std::string& control_path);

// Puts a link in front of every other (null removes it). For tests.
void SetDriverLinkForTesting(DriverLink* link);

// The link to the control device itself and the emulation.
DriverLink& ControlDeviceLink();
DriverLink& EmulatedDriverLink();

}  // namespace orvik
