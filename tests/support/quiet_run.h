// Runs a tool from an argument vector with its output thrown away; for fuzz targets that make their templates.
#pragma once

#include <vector>

namespace orvik_test {

// Runs argv[0] (searched in PATH) with the null-terminated argument vector
// `argv`, standard output and error sent to /dev/null; true when it exited
// with status 0. Needs no GoogleTest.
bool RunQuietly(const std::vector<const char*>& argv);

}  // namespace orvik_test
