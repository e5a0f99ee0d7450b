// A copy's or merge's destination: the sector size it counts in, and a path that does not exist yet made a sparse image file of the size asked for, removed again when the run fails.
#pragma once

#include <orvik/engine.h>

#include <functional>
#include <string>

namespace orvik_cli {

// The sector size the engine counts a copy's or merge's destination `to` in:
// its --sector-size when given, else the source `from`'s (512 for a device
// source), whatever the destination holds before the run.
uint32_t DestinationSectorSize(const orvik::VolumeLocation& from, const orvik::VolumeLocation& to);

// When `to.path` does not exist: with `to.size` (the --to-size) it is made a
// sparse file of to.start + to.size sectors of `from`'s sector size (512 for
// a device source) for the run of `operation`, and removed again when the
// run fails; without it the run is refused ("give --to-size"). True to run
// `wrapped`; false after printing why (exit status in `status`).
bool PrepareNewDestination(const std::string& verb, const orvik::VolumeLocation& from,
                           const orvik::VolumeLocation& to, int& status,
                           std::function<Common::Error(const orvik::OperationControl&)>& operation);

}  // namespace orvik_cli
