// The version string has the major.minor.patch shape.
#include <orvik/version.h>

#include <gtest/gtest.h>

#include <cstdio>

TEST(Version, HasThreeNumbers) {
  unsigned major = 0, minor = 0, patch = 0;
  char rest = 0;
  EXPECT_EQ(std::sscanf(orvik::GetLibraryVersion(), "%u.%u.%u%c", &major, &minor, &patch, &rest), 3);
}
