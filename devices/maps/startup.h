// Start-up over another root folder, for tests, and the devfs check.
#pragma once

#include <string>

#include <orvik/startup.h>

namespace orvik {

// InitInternals with every system path (marker file, control node, lock
// folders) taken below root ("" is the real root).
bool InitInternalsAt(const std::string& root, ecodes& code);

// Sets DevFSPresents and DevDirName from the running system.
void DetectDevFS();

}  // namespace orvik
