// Loading libkelbrin.so beside the library and converting its messages into kernel-event records.
#include "devices/maps/hotplug_link.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>

#include "foundation/common/shared_library.h"

namespace orvik {

namespace {

using RegisterFn = bool (*)(LinuxEx::HotplugCallback, void*);
using UnregisterFn = void (*)(LinuxEx::HotplugCallback, void*);

// Entry points of the hotplug library (C++ names of LinuxEx::RegisterHotplugCallback
// and LinuxEx::UnregisterHotplugCallback).
constexpr const char* kRegisterSymbol =
    "_ZN7LinuxEx23RegisterHotplugCallbackEPFvPKNS_25LinuxKernelHotplugMessageEPvES3_";
constexpr const char* kUnregisterSymbol =
    "_ZN7LinuxEx25UnregisterHotplugCallbackEPFvPKNS_25LinuxKernelHotplugMessageEPvES3_";

// The hotplug library stays loaded for the life of the process: its thread
// may still be finishing a delivery when the last callback goes.
struct HotplugLibrary {
  RegisterFn register_fn = nullptr;
  UnregisterFn unregister_fn = nullptr;
};

const HotplugLibrary& Library() {
  static HotplugLibrary library;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string folder = Common::GetModuleDirectory();
    if (folder.empty()) return;
    const std::string path = folder + "/libkelbrin.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    library.register_fn = reinterpret_cast<RegisterFn>(dlsym(handle, kRegisterSymbol));
    library.unregister_fn = reinterpret_cast<UnregisterFn>(dlsym(handle, kUnregisterSymbol));
    if (library.register_fn == nullptr || library.unregister_fn == nullptr) {
      library.register_fn = nullptr;
      library.unregister_fn = nullptr;
    }
  });
  return library;
}

// A decimal device number of at most 10 digits that fits 32 bits.
bool ParseDeviceNumber(const char* text, uint32_t& value) {
  if (text == nullptr || *text == 0) return false;
  uint64_t n = 0;
  size_t digits = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || ++digits > 10) return false;
    n = n * 10 + static_cast<unsigned>(*p - '0');
  }
  if (n > UINT32_MAX) return false;
  value = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

bool RegisterKernelHotplug(LinuxEx::HotplugCallback fn, void* context) {
  const HotplugLibrary& library = Library();
  return library.register_fn != nullptr && library.register_fn(fn, context);
}

void UnregisterKernelHotplug(LinuxEx::HotplugCallback fn, void* context) {
  const HotplugLibrary& library = Library();
  if (library.unregister_fn != nullptr) library.unregister_fn(fn, context);
}

bool ConvertHotplugEntry(const LinuxEx::LinuxKernelHotplugMessage& message, quensa_message& record) {
  if (message.action == nullptr || message.devpath == nullptr || message.major == nullptr ||
      message.minor == nullptr || message.subsystem == nullptr)
    return false;
  if (strcmp(message.subsystem, "block") != 0 && strcmp(message.subsystem, "cdrom") != 0 &&
      strcmp(message.subsystem, "floppy") != 0)
    return false;
  const bool partition = message.devtype != nullptr && strcmp(message.devtype, "partition") == 0;
  uint32_t type;
  if (strcmp(message.action, "add") == 0) type = partition ? kQuensaKernelPartitionAdded : kQuensaKernelDiskAdded;
  else if (strcmp(message.action, "remove") == 0)
    type = partition ? kQuensaKernelPartitionRemoved : kQuensaKernelDiskRemoved;
  else if (strcmp(message.action, "change") == 0)
    type = partition ? kQuensaKernelPartitionChanged : kQuensaKernelDiskChanged;
  else
    return false;
  uint32_t major, minor;
  if (!ParseDeviceNumber(message.major, major) || !ParseDeviceNumber(message.minor, minor)) return false;
  record = quensa_message();
  record.type = type;
  record.arg1 = major;
  record.arg2 = minor;
  return true;
}

unsigned CountHotplugEntries(const LinuxEx::LinuxKernelHotplugMessage* messages, unsigned limit) {
  unsigned n = 0;
  if (messages == nullptr) return 0;
  while (n < limit && messages[n].action != nullptr) ++n;
  return n;
}

}  // namespace orvik
