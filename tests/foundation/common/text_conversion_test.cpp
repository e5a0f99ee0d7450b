// Code-page conversions and lower-casing of UTF-16 text.
#include <gtest/gtest.h>

#include <string>

#include "foundation/common/text_conversion.h"

namespace {

using Common::Utf16String;

// Drives the byte-to-UTF-16 and UTF-16-to-byte conversions in both directions and compares the
// results with fixed units, then does the same for in-place lower-casing. Expected texts are
// written as char16_t literals and copied unit by unit into the library's string type. The
// conversions return a success flag and fill an output string, so most tests check the flag first
// and the content after it.
Utf16String U(std::u16string text) { return Utf16String(text.begin(), text.end()); }

TEST(TextConversion, UsesCodePage850) {
  EXPECT_STREQ(Common::TextCodePageName(), "windows-850");
  struct Case {
    unsigned char byte;
    unsigned short unit;
  };
  const Case cases[] = {{'A', 0x41}, {0x81, 0x00FC}, {0x80, 0x00C7}, {0xE1, 0x00DF}, {0xFF, 0x00A0}};
  for (const Case& c : cases) {
    const char text[2] = {static_cast<char>(c.byte), 0};
    Utf16String out;
    ASSERT_TRUE(Common::TextToUnicode(out, text, 1)) << int(c.byte);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.unit) << int(c.byte);
  }
}

TEST(TextConversion, EveryByteRoundTrips) {
  std::string all;
  // Byte 0 is left out because a zero ends the input, so the round trip covers the 255 values from
  // 1 to 255.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  Utf16String wide;
  ASSERT_TRUE(Common::TextToUnicode(wide, all.c_str(), static_cast<unsigned>(all.size())));
  ASSERT_EQ(wide.size(), all.size());
  std::string back;
  ASSERT_TRUE(Common::UnicodeToText(back, wide.c_str(), static_cast<unsigned>(wide.size())));
  EXPECT_EQ(back, all);
}

TEST(TextConversion, StopsAtTheLengthOrTheFirstZero) {
  Utf16String out;
  // The limit of 7 spans the whole literal, so the zero at index 3 is what cuts the result to
  // "abc".
  ASSERT_TRUE(Common::TextToUnicode(out, "abc\0def", 7));
  EXPECT_EQ(out, U(u"abc"));
  ASSERT_TRUE(Common::TextToUnicode(out, "abcdef", 3));
  EXPECT_EQ(out, U(u"abc"));
  ASSERT_TRUE(Common::TextToUnicode(out, "", 10));
  EXPECT_TRUE(out.empty());

  std::string text = "x";
  const Utf16String wide = U(u"hello");
  ASSERT_TRUE(Common::UnicodeToText(text, wide.c_str(), 4));
  EXPECT_EQ(text, "hell");
  const unsigned short empty[1] = {0};
  text = "x";
  ASSERT_TRUE(Common::UnicodeToText(text, empty, 8));
  EXPECT_TRUE(text.empty());
}

TEST(TextConversion, UnrepresentableCharacterFails) {
  // CJK and the euro sign are not in code page 850; the text is not replaced silently.
  for (const Utf16String& wide : {U(u"ab\u4E00"), U(u"\u20AC")}) {
    // The old content shows that a failed conversion empties the output: neither "stale" nor the
    // convertible prefix "ab" may remain.
    std::string text = "stale";
    EXPECT_FALSE(Common::UnicodeToText(text, wide.c_str(), static_cast<unsigned>(wide.size())));
    EXPECT_TRUE(text.empty());
  }
}

TEST(TextConversion, LowerCasesWithIcuRules) {
  struct Case {
    std::u16string in, out;
  };
  const Case cases[] = {
      {u"README.TXT", u"readme.txt"},
      {u"\u00C0\u00C9\u00D6", u"\u00E0\u00E9\u00F6"},
      {u"\u03A3\u0391\u03A3", u"\u03C3\u03B1\u03C2"},  // final sigma
      {u"", u""},
      {u"already lower 123", u"already lower 123"},
  };
  for (const Case& c : cases) {
    Utf16String text = U(c.in);
    ASSERT_TRUE(Common::ToLowerUnicode(text));
    EXPECT_EQ(text, U(c.out));
  }
}

}  // namespace
