// The iSCSI subsystem's internals that its tests reach: the running tracker and the portal check.
#pragma once

#include <string>

#include "netdisk/iscsi/iscsi_hotplug.h"

namespace IscsiDevices {

// The tracker of the started subsystem, null while it is stopped.
IscsiHotplug* CurrentTracker();

// True for a portal the tools may be given: a host name (letters, digits,
// "-" and "." in labels of at most 63), an IPv4 literal or an IPv6 literal
// (optionally in brackets), and a port from 1 to 65535.
bool IsValidPortal(const std::string& address, int port);

}  // namespace IscsiDevices
