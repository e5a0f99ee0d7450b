// The NDAS subsystem's internals that its tests reach: the running tracker.
#pragma once

#include "netdisk/ndas/ndas_hotplug.h"

namespace NdasDevices {

// The tracker of the started subsystem, null while it is stopped.
NdasHotplug* CurrentTracker();

// The mask GetConnectedDevices shows in place of a write key.
constexpr const char* kWriteKeyMask = "********";

}  // namespace NdasDevices
