// The driver's full-lock release of a device, as the device hooks use it.
#pragma once

class UnixVolID;

namespace orvik {

// Sends the full-unlock request for the device; true when the driver took it.
bool ReleaseDriverFullLock(const UnixVolID& vol);

}  // namespace orvik
