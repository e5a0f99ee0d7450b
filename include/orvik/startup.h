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

// Prepares the system (marker file, driver control node, lock folders),
// opens the driver session, loads the disk map and, except on the
// Windows-type media, the volume map. True when the library is (or already
// was) initialised; a start-up that fails leaves the library uninitialised,
// so every later call tries again.
ORVIK_EXPORT bool InitInternals(ecodes& code);
// Stops the library for good. Always true.
ORVIK_EXPORT bool UnInitInternals();
// Rebuilds the probe caches and reloads the disk map, then the volume map.
ORVIK_EXPORT void FullRefresh();

// Loads the selected map and merges it into the current one, so that a
// device still present keeps its index. False when /proc/partitions cannot
// be read.
ORVIK_EXPORT bool LoadMaps(mtypes t);
// Merges fresh into current (both are consumed); current ends as the result.
// Entries that leave current have their open devices closed and dropped.
ORVIK_EXPORT bool RefreshDisksMap(std::map<unsigned, UnixVolID>& current, std::map<unsigned, UnixVolID>& fresh);
ORVIK_EXPORT bool RefreshVolsMap(std::map<unsigned, UnixVolID>& current, std::map<unsigned, UnixVolID>& fresh);
// Replaces placeholder volumes of current by the real volumes of fresh at
// the same place on the same disk.
ORVIK_EXPORT void FixupCreated(std::map<unsigned, UnixVolID>& current, const std::map<unsigned, UnixVolID>& fresh);

}  // namespace orvik
