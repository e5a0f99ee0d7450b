// The hotplug library libkelbrin.so, loaded from the library's own folder, and the event conversion.
#pragma once

#include <orvik/hotplug.h>
#include <orvik/quensa.h>

namespace orvik {

// Registers fn with the hotplug library; false when the library or its entry
// points are missing or it refuses.
bool RegisterKernelHotplug(LinuxEx::HotplugCallback fn, void* context);
// Removes the registration; when it returns no delivery to fn is running.
void UnregisterKernelHotplug(LinuxEx::HotplugCallback fn, void* context);

// Turns one hotplug message into a kernel-event record (types 256 to 261) of
// a block, cdrom or floppy device; false when the message does not convert.
bool ConvertHotplugEntry(const LinuxEx::LinuxKernelHotplugMessage& message, quensa_message& record);

// The number of entries before the terminating one, at most `limit`.
unsigned CountHotplugEntries(const LinuxEx::LinuxKernelHotplugMessage* messages, unsigned limit);

}  // namespace orvik
