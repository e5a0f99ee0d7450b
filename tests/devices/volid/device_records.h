// Device records for the nodes of loop devices a test made, and the release of their open devices.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include <orvik/device_resources.h>
#include <orvik/maps.h>
#include <orvik/unix_vol_id.h>

namespace orvik_test {

// A record for a device node, identified as the map loader would.
inline UnixVolID RecordFor(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  UnixVolID vol(major(st.st_rdev), minor(st.st_rdev));
  vol.dev_name = path;
  vol.DetectGeometry();
  return vol;
}

// Drops the open device of a record, or of the node at a path.
inline void ForgetDevice(const UnixVolID& vol) {
  orvik::resources.EraseUnixVolIDResources(vol.GetMajor(), vol.GetMinor());
}
inline void ForgetDevice(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) orvik::resources.EraseUnixVolIDResources(major(st.st_rdev), minor(st.st_rdev));
}

}  // namespace orvik_test
