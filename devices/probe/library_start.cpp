// Starting the library on behalf of the RAID document and the device-name matching.
#include "devices/probe/library_start.h"

#include <orvik/maps.h>
#include <orvik/startup.h>

namespace orvik {

bool EnsureLibraryStarted() {
  if (Instance == nullptr) {
    ecodes code = NoError;
    InitInternals(code);
  }
  return Instance != nullptr;
}

}  // namespace orvik
