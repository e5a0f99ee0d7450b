// The MD5 digest over the lazily loaded libcrypto: the standard test vectors, pieces fed separately, one object restarted.
#include "foundation/common/md5_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

std::string Hex(const uint8_t* digest) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < Common::Md5Digest::kBytes; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    out += two;
  }
  return out;
}

// The vectors of RFC 1321, each fed whole and in pieces of 7 bytes, through
// one object restarted for every digest.
TEST(Md5Digest, StandardVectorsWholeAndInPieces) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
               {"a", "0cc175b9c0f1b6a831c399e269772661"},
               {"abc", "900150983cd24fb0d6963f7d28e17f72"},
               {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
               {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                "57edf4a22be3c955ac49da2e2107b67a"}};
  Common::Md5Digest md5;
  ASSERT_TRUE(md5.ok());
  uint8_t digest[Common::Md5Digest::kBytes];
  for (const auto& c : cases) {
    const std::string text = c.text;
    ASSERT_TRUE(md5.Start());
    md5.Update(text.data(), text.size());
    ASSERT_TRUE(md5.Finish(digest));
    EXPECT_EQ(Hex(digest), c.digest) << text;
    ASSERT_TRUE(md5.Start());
    for (size_t at = 0; at < text.size(); at += 7) md5.Update(text.data() + at, std::min<size_t>(7, text.size() - at));
    ASSERT_TRUE(md5.Finish(digest));
    EXPECT_EQ(Hex(digest), c.digest) << text << " in pieces";
  }
}

}  // namespace
