// A copy or merge onto a destination path that does not exist yet: a sparse image file of the size asked for, removed again when the run fails.
#pragma once

#include <orvik/engine.h>

#include <functional>
#include <string>

namespace orvik_cli {

// When `to.path` does not exist: with `to.size` (the --to-size) it is made a
// sparse file of to.start + to.size sectors of `from`'s sector size (512 for
// a device source) for the run of `operation`, and removed again when the
// run fails; without it the run is refused ("give --to-size"). True to run
// `wrapped`; false after printing why (exit status in `status`).
bool PrepareNewDestination(const std::string& verb, const orvik::VolumeLocation& from,
                           const orvik::VolumeLocation& to, int& status,
                           std::function<Common::Error(const orvik::OperationControl&)>& operation);

}  // namespace orvik_cli
