// Where the network-disk subsystems find their tools and files: the system root they work under.
#pragma once

#include <orvik/export.h>

#include <string>

namespace LinuxEx {

// Re-roots every tool and file path of the iSCSI and NDAS subsystems under
// `root` (an absolute path of an existing directory; "" or "/" restores the
// real system). A subsystem takes the paths when it starts, so a change
// counts from the next start-up. False, changing nothing, for a relative or
// missing root.
ORVIK_EXPORT bool SetNetdiskSystemRoot(const std::string& root);

}  // namespace LinuxEx
