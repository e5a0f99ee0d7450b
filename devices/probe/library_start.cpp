// Starting the library on behalf of the RAID document and the device-name matching.
#include "devices/probe/library_start.h"

#include <orvik/maps.h>

namespace orvik {

bool EnsureLibraryStarted() { return Instance != nullptr; }

}  // namespace orvik
