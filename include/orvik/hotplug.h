// Kernel hotplug messages as the hotplug library libkelbrin.so delivers them.
#pragma once

namespace LinuxEx {

// One kernel event. Texts are null-terminated and valid only during the
// callback; any of them may be null when the event does not carry it.
struct LinuxKernelHotplugMessage {
  const char* action;     // "add", "remove", "change", ...
  const char* devpath;    // the device's path below /sys (always present)
  const char* devtype;    // "disk", "partition", ...
  const char* major;      // decimal
  const char* minor;      // decimal
  const char* subsystem;  // "block", "net", ...
};

// Receives an array of messages ended by an entry whose action is null.
using HotplugCallback = void (*)(const LinuxKernelHotplugMessage* messages, void* context);

}  // namespace LinuxEx
