// Random bytes from the kernel devices and the weak fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "foundation/common/random.h"

namespace {

bool AllZero(const std::vector<unsigned char>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

TEST(RandomBytes, FillsFromTheDevices) {
  for (bool strong : {false, true}) {
    std::vector<unsigned char> first(64, 0), second(64, 0);
    ASSERT_TRUE(Common::GetRandomBytes(first.data(), first.size(), strong));
    ASSERT_TRUE(Common::GetRandomBytes(second.data(), second.size(), strong));
    EXPECT_FALSE(AllZero(first));
    EXPECT_NE(first, second);
  }
  EXPECT_TRUE(Common::GetRandomBytes(nullptr, 0, false));
}

TEST(RandomBytes, MissingDeviceFallsBackOnlyForWeakRequests) {
  Common::RandomDevice missing("/nonexistent/urandom");
  std::vector<unsigned char> bytes(256, 0);
  EXPECT_TRUE(missing.Fill(bytes.data(), bytes.size(), false));
  EXPECT_FALSE(AllZero(bytes));

  Common::RandomDevice missing_strong("/nonexistent/random");
  std::vector<unsigned char> strong(16, 0);
  EXPECT_FALSE(missing_strong.Fill(strong.data(), strong.size(), true));
}

TEST(RandomBytes, DeviceThatEndsEarlyIsCompletedByTheFallback) {
  // /dev/null opens but reads nothing: a strong request fails, a weak one is filled.
  Common::RandomDevice empty("/dev/null");
  std::vector<unsigned char> bytes(128, 0);
  EXPECT_FALSE(empty.Fill(bytes.data(), bytes.size(), true));
  EXPECT_TRUE(empty.Fill(bytes.data(), bytes.size(), false));
  EXPECT_FALSE(AllZero(bytes));
}

}  // namespace
