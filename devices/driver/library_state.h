// Process-wide library state that is not exported: the library mutex and the boot-media kind.
#pragma once

#include "foundation/common/mutex.h"

namespace orvik {

// Guards the maps, start-up, shut-down, refresh, map loading and notification
// handling. Recursive: a handler that reloads a map while holding it is safe.
extern Common::Mutex LibraryMutex;

// Where the library runs, computed once.
enum BootMediaKind : int {
  WindowsTypeMedia = 0,  // also the media without a kind marker
  LinuxTypeMedia = 1,
  OrdinarySystem = 2,
};

// The boot-media kind of this process (see BootMediaKind).
int GetBootMediaKind();

// The same computation over another root folder (for tests): reads
// root + "/proc/cmdline", root + "/bin/vantrel" and so on. Not cached.
int ComputeBootMediaKind(const char* root);

}  // namespace orvik
