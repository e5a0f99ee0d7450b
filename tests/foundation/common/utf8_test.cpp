// UTF-16 <-> UTF-8 conversions: encodings by range, limits, bad sequences.
#include "foundation/common/utf8.h"

#include <orvik/messages.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Common::Utf16String;

// Feeds tables of byte and unit sequences to two families of converters and compares both the
// output and the reported validity. The Common pair works on single 16-bit units: it does not join
// surrogates, and it marks bad bytes with "?". WideFromUtf8 and the exported orvik functions
// handle surrogate pairs, and they decode a text as a whole or widen each of its bytes. The same
// input can therefore have different right answers in different tests, so a change to one family
// must not be carried over to the other.
std::string Bytes(std::initializer_list<unsigned> values) {
  std::string s;
  for (unsigned v : values) s.push_back(static_cast<char>(v));
  return s;
}

Utf16String Units(std::initializer_list<unsigned> values) {
  Utf16String s;
  for (unsigned v : values) s.push_back(static_cast<unsigned short>(v));
  return s;
}

struct WideCase {
  const char* what;
  Utf16String in;
  std::string out;
};

// A unit below 0x80 takes one byte, below 0x800 two, and any other three. For 0xE9 the upper bits
// give 0xC0 + 3 = 0xC3 and the low six bits give 0x80 + 0x29 = 0xA9; the cases sit on both sides
// of each limit.
TEST(WideToUtf8, EncodesEachRange) {
  const std::vector<WideCase> cases = {
      {"ascii", Units({'A', 'z'}), "Az"},
      {"last one-byte unit", Units({0x7F}), Bytes({0x7F})},
      {"e acute", Units({0xE9}), Bytes({0xC3, 0xA9})},
      {"first two-byte unit", Units({0x80}), Bytes({0xC2, 0x80})},
      {"last two-byte unit", Units({0x7FF}), Bytes({0xDF, 0xBF})},
      {"first three-byte unit", Units({0x800}), Bytes({0xE0, 0xA0, 0x80})},
      {"euro sign", Units({0x20AC}), Bytes({0xE2, 0x82, 0xAC})},
      {"last unit", Units({0xFFFF}), Bytes({0xEF, 0xBF, 0xBF})},
      // A surrogate pair is not joined: each unit becomes its own sequence.
      {"surrogate pair", Units({0xD83D, 0xDE00}), Bytes({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},
  };
  for (const WideCase& c : cases) {
    std::string out = "stale";
    // The largest unsigned value serves as "no limit", so the zero unit at the end of the string
    // is what stops the conversion.
    EXPECT_TRUE(Common::WideToUtf8(out, c.in.c_str(), ~0u)) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
}

TEST(WideToUtf8, StopsAtZeroUnitOrUnitLimit) {
  // The unit after the embedded zero must not appear in any result. The limit of 10 is larger than
  // the string, so the zero has to end the reading before the limit does.
  const Utf16String text = Units({'a', 0xE9, 0, 'b'});
  std::string out;
  EXPECT_TRUE(Common::WideToUtf8(out, text.data(), 10));  // limit beyond the 0 unit
  EXPECT_EQ(out, Bytes({'a', 0xC3, 0xA9}));
  EXPECT_TRUE(Common::WideToUtf8(out, text.data(), 1));
  EXPECT_EQ(out, "a");
  EXPECT_TRUE(Common::WideToUtf8(out, text.data(), 0));
  EXPECT_EQ(out, "");
}

// In the Utf8ToWide table `valid` is the expected return value. In the WideFromUtf8 table it tells
// whether encoding the result again gives back the input bytes.
struct NarrowCase {
  const char* what;
  std::string in;
  Utf16String out;
  bool valid;
};

// Each bad byte gives one "?" and decoding resumes at the very next byte, so good text after an
// error survives. For E2 82 'x' the lead lacks its second continuation and becomes "?", then 82 is
// a stray continuation and becomes another, and 'x' is kept. Four-byte forms do not fit in one
// unit and count as four bad bytes.
TEST(Utf8ToWide, DecodesValidAndMarksInvalidBytes) {
  const std::vector<NarrowCase> cases = {
      {"ascii", "Hi", Units({'H', 'i'}), true},
      {"e acute", Bytes({0xC3, 0xA9}), Units({0xE9}), true},
      {"euro sign", Bytes({0xE2, 0x82, 0xAC}), Units({0x20AC}), true},
      {"smallest three-byte form", Bytes({0xE0, 0xA0, 0x80}), Units({0x800}), true},
      {"largest three-byte form", Bytes({0xEF, 0xBF, 0xBF}), Units({0xFFFF}), true},
      {"overlong three-byte form", Bytes({0xE0, 0x80, 0x80}), Units({'?', '?', '?'}), false},
      {"four-byte form", Bytes({0xF0, 0x9F, 0x98, 0x80}), Units({'?', '?', '?', '?'}), false},
      {"overlong two-byte lead C0", Bytes({0xC0, 0xAF}), Units({'?', '?'}), false},
      {"overlong two-byte lead C1", Bytes({0xC1, 0xBF}), Units({'?', '?'}), false},
      {"stray continuation", Bytes({'a', 0x80, 'b'}), Units({'a', '?', 'b'}), false},
      {"missing continuation", Bytes({0xC3, 'x'}), Units({'?', 'x'}), false},
      {"three-byte lead with one continuation", Bytes({0xE2, 0x82, 'x'}), Units({'?', '?', 'x'}), false},
      {"truncated at the end", Bytes({'a', 0xE2, 0x82}), Units({'a', '?', '?'}), false},
      {"bad byte then good text", Bytes({0xFF, 0xC3, 0xA9}), Units({'?', 0xE9}), false},
  };
  for (const NarrowCase& c : cases) {
    // Old content must be replaced, also when the call returns false.
    Utf16String out = Units({'x'});
    EXPECT_EQ(Common::Utf8ToWide(out, c.in.c_str(), ~0u), c.valid) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
}

TEST(Utf8ToWide, ByteLimitCutsSequences) {
  const std::string text = Bytes({'a', 0xC3, 0xA9, 'b'});
  Utf16String out;
  // The limit counts bytes, not characters: three bytes cover 'a' and the whole of C3 A9, which
  // makes two units.
  EXPECT_TRUE(Common::Utf8ToWide(out, text.c_str(), 3));
  EXPECT_EQ(out, Units({'a', 0xE9}));
  // The limit falls inside the two-byte sequence: its lead stands alone.
  EXPECT_FALSE(Common::Utf8ToWide(out, text.c_str(), 2));
  EXPECT_EQ(out, Units({'a', '?'}));
  EXPECT_TRUE(Common::Utf8ToWide(out, text.c_str(), 0));
  EXPECT_TRUE(out.empty());
}

TEST(Utf8ToWide, ZeroByteEndsEvenBeforeTheLimit) {
  const char text[] = {'a', 0, 'b', 0};
  Utf16String out;
  EXPECT_TRUE(Common::Utf8ToWide(out, text, 4));
  EXPECT_EQ(out, Units({'a'}));
  // A lead byte right before the terminator does not swallow it.
  const char cut[] = {'a', static_cast<char>(0xC3), 0, 'b', 0};
  // The lead C3 finds the zero where its continuation should be, so it becomes "?", and the zero
  // still ends the text before 'b'.
  EXPECT_FALSE(Common::Utf8ToWide(out, cut, ~0u));
  EXPECT_EQ(out, Units({'a', '?'}));
}

// A text bound for an error: UTF-8 decoded whole (a character above U+FFFF as
// a surrogate pair), anything else widened byte by byte (never partly decoded,
// never "?"); the exported form agrees, and a decoded text encodes back to the
// same bytes.
TEST(WideFromUtf8, DecodesUtf8AndWidensEveryOtherText) {
  // The four-byte cases follow the surrogate arithmetic: F0 9F 98 80 is U+1F600, less 0x10000 is
  // 0xF600, whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200 give DE00. One bad
  // sequence anywhere turns the whole text into widened bytes, so C3 A9 FF stays three units,
  // although C3 A9 alone would decode.
  const std::vector<NarrowCase> cases = {
      {"ascii path", "/tmp/a.img", Units({'/', 't', 'm', 'p', '/', 'a', '.', 'i', 'm', 'g'}), true},
      {"japanese path", "/" + Bytes({0xE6, 0x97, 0xA5, 0xE6, 0x9C, 0xAC}), Units({'/', 0x65E5, 0x672C}), true},
      {"latin-1 name", Bytes({'c', 0xE9}), Units({'c', 0xE9}), false},
      {"good then bad", Bytes({0xC3, 0xA9, 0xFF}), Units({0xC3, 0xA9, 0xFF}), false},
      {"empty", "", Utf16String(), true},
      {"emoji path", "/" + Bytes({0xF0, 0x9F, 0x98, 0x80}) + ".img", Units({'/', 0xD83D, 0xDE00, '.', 'i', 'm', 'g'}),
       true},
      {"one of each length", Bytes({'a', 0xC3, 0xA9, 0xE6, 0x97, 0xA5, 0xF0, 0x9F, 0x98, 0x80}),
       Units({'a', 0xE9, 0x65E5, 0xD83D, 0xDE00}), true},
      {"first four-byte form", Bytes({0xF0, 0x90, 0x80, 0x80}), Units({0xD800, 0xDC00}), true},
      {"last code point", Bytes({0xF4, 0x8F, 0xBF, 0xBF}), Units({0xDBFF, 0xDFFF}), true},
      {"overlong two-byte form", Bytes({'a', 0xC0, 0xAF}), Units({'a', 0xC0, 0xAF}), false},
      {"overlong three-byte form", Bytes({0xE0, 0x9F, 0xBF}), Units({0xE0, 0x9F, 0xBF}), false},
      {"overlong four-byte form", Bytes({0xF0, 0x8F, 0xBF, 0xBF}), Units({0xF0, 0x8F, 0xBF, 0xBF}), false},
      {"high surrogate as UTF-8", Bytes({0xED, 0xA0, 0xBD}), Units({0xED, 0xA0, 0xBD}), false},
      {"low surrogate as UTF-8", Bytes({0xED, 0xB8, 0x80}), Units({0xED, 0xB8, 0x80}), false},
      {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), Units({0xF4, 0x90, 0x80, 0x80}), false},
      {"lead F8", Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), Units({0xF8, 0x88, 0x80, 0x80, 0x80}), false},
      {"four-byte form cut by the end", Bytes({'a', 0xF0, 0x9F, 0x98}), Units({'a', 0xF0, 0x9F, 0x98}), false},
      {"four-byte form missing a continuation", Bytes({0xF0, 0x9F, 'x', 0x80}), Units({0xF0, 0x9F, 'x', 0x80}),
       false},
      {"a 0 byte ends a decoded text", Bytes({'a', 0, 'b'}), Units({'a'}), false},
      {"a 0 byte ends a widened text", Bytes({0xFF, 0, 'b'}), Units({0xFF}), false},
  };
  for (const NarrowCase& c : cases) {
    EXPECT_EQ(Common::WideFromUtf8(c.in), c.out) << c.what;
    const Utf16String exported = orvik::Utf8ToUtf16(c.in);
    EXPECT_EQ(exported, c.out) << c.what;
    // Widened texts do not encode back to their input: the unit E9 from a Latin-1 byte would
    // become C3 A9. Texts with an inner zero byte are left out too, as what follows the zero is
    // lost.
    if (c.valid) {
      EXPECT_EQ(orvik::Utf16ToUtf8(exported.data(), exported.size()), c.in) << c.what;
    }
  }
}

TEST(Utf8, EveryUnitRoundTrips) {
  // Starts at 1 because a zero unit would end the text. The counter is wider than 16 bits, since
  // an unsigned short could not pass 0xFFFF and the loop would not end. Surrogate units are
  // included: this pair encodes and decodes each of them alone as three bytes, while WideFromUtf8
  // rejects those bytes as UTF-8.
  for (unsigned unit = 1; unit <= 0xFFFF; ++unit) {
    const unsigned short in[2] = {static_cast<unsigned short>(unit), 0};
    std::string narrow;
    Common::WideToUtf8(narrow, in, ~0u);
    Utf16String back;
    ASSERT_TRUE(Common::Utf8ToWide(back, narrow.c_str(), ~0u)) << std::hex << unit;
    ASSERT_EQ(back, Utf16String(in)) << std::hex << unit;
  }
}

}  // namespace

namespace {

// A high unit directly followed by a low one makes a single four-byte form, where WideToUtf8 would
// write six bytes for the same two units. A surrogate without its partner is written alone as
// three bytes, so no unit is dropped or replaced.
TEST(Utf16ToUtf8, JoinsSurrogatePairsAndKeepsLoneSurrogates) {
  struct Case {
    std::vector<unsigned short> units;
    std::string utf8;
  };
  const Case cases[] = {
      {{'a', 0x00E9, 0x20AC}, "a\xC3\xA9\xE2\x82\xAC"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},       // U+1F600 from its pair
      {{0xD83D, 'x'}, "\xED\xA0\xBD" "x"},          // a lone high surrogate
      {{0xDE00}, "\xED\xB8\x80"},                   // a lone low surrogate
      {{0xD83D}, "\xED\xA0\xBD"},                   // a pair cut by the size
  };
  for (const Case& c : cases)
    EXPECT_EQ(orvik::Utf16ToUtf8(c.units.data(), c.units.size()), c.utf8);
  // A null pointer gives an empty string even with a size of 3, so the pointer is checked before
  // any unit is read.
  EXPECT_EQ(orvik::Utf16ToUtf8(nullptr, 3), "");
}

}  // namespace
