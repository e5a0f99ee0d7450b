// Start-up over another root folder, for tests.
#pragma once

#include <string>

#include <orvik/startup.h>

namespace orvik {

// InitInternals with every system path (marker file, control node, lock
// folders) taken below root ("" is the real root).
bool InitInternalsAt(const std::string& root, ecodes& code);

}  // namespace orvik
