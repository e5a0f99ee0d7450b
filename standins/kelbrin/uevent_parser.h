// Parsing one kernel uevent datagram into the fields of a hotplug message.
#pragma once

#include <cstddef>
#include <string>

namespace kelbrin {

// The fields of one kernel uevent, each bounded by kMaxFieldBytes.
struct Uevent {
  std::string action;
  std::string devpath;
  std::string devtype;
  std::string major;
  std::string minor;
  std::string subsystem;
  bool has_devtype = false;
  bool has_major = false;
  bool has_minor = false;
  bool has_subsystem = false;
};

constexpr size_t kMaxFieldBytes = 4096;
constexpr size_t kMaxDatagramBytes = 8192;

// Parses "ACTION@DEVPATH\0KEY=VALUE\0..." of exactly `length` bytes. False for
// anything else: no "@" header, a field over the bound, a header that does
// not agree with ACTION and DEVPATH, a datagram over kMaxDatagramBytes.
bool ParseUevent(const char* data, size_t length, Uevent& out);

}  // namespace kelbrin
