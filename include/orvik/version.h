// The library's version.
#pragma once

#include <orvik/export.h>

namespace orvik {

// The version of liborvik.so as "major.minor.patch".
ORVIK_EXPORT const char* GetLibraryVersion();

}  // namespace orvik
