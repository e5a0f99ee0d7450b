// The library's version string.
#include <orvik/version.h>

namespace orvik {

const char* GetLibraryVersion() { return "0.1.0"; }

}  // namespace orvik
