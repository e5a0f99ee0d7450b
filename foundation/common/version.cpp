// The library's version string.
#include <orvik/version.h>

// The project's version, the one liborvik.so.MAJOR.MINOR.PATCH is named by (set by the build).
#ifndef ORVIK_VERSION
#error "ORVIK_VERSION is set by the build from the project's version"
#endif

namespace orvik {

const char* GetLibraryVersion() { return ORVIK_VERSION; }

}  // namespace orvik
