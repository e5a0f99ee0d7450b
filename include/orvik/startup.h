// Start-up, shut-down and full refresh of the library, and loading of the maps.
#pragma once

#include <cstdint>
#include <map>

#include <orvik/export.h>
#include <orvik/unix_vol_id.h>

namespace orvik {

// Result codes of InitInternals.
enum ecodes : int32_t {
  NoError = 0,
  DriverUnavailableNotRoot = 1,
  DriverUnavailableRoot = 2,
};

// Prepares the system, opens the driver session (the snapshot driver, or its
// emulation over the running kernel when "/dev/quensactl" cannot be opened),
// loads the disk map, starts the notification thread and, except on the
// Windows-type media, loads the volume map. True when the library is (or
// already was) initialised.
ORVIK_EXPORT bool InitInternals(ecodes& code);
// Stops the notification handling for good. Always true.
ORVIK_EXPORT bool UnInitInternals();
// Reloads the disk map, then the volume map.
ORVIK_EXPORT void FullRefresh();

// Loads the selected map and merges it into the current one, so that a
// device still present keeps its index. False when /proc/partitions cannot
// be read.
ORVIK_EXPORT bool LoadMaps(mtypes t);
// Merges fresh into current (both are consumed); current ends as the result.
ORVIK_EXPORT bool RefreshDisksMap(std::map<unsigned, UnixVolID>& current, std::map<unsigned, UnixVolID>& fresh);
ORVIK_EXPORT bool RefreshVolsMap(std::map<unsigned, UnixVolID>& current, std::map<unsigned, UnixVolID>& fresh);
// Replaces placeholder volumes of current by the real volumes of fresh at
// the same place on the same disk.
ORVIK_EXPORT void FixupCreated(std::map<unsigned, UnixVolID>& current, const std::map<unsigned, UnixVolID>& fresh);

// True when (major, minor) is an active swap area (/proc/swaps).
ORVIK_EXPORT bool is_swap(unsigned major, unsigned minor);

}  // namespace orvik
