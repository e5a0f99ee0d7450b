// File-name conversion: escapes of undecodable bytes, round trips on disk, unrepresentable names.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "foundation/posix/file_name_converter.h"
#include "support/scratch.h"

namespace {

using Common::FileNameConverter;
using Common::Utf16String;

// Utf16String holds unsigned short units, a different type from char16_t, so the literal is copied
// unit by unit.
Utf16String U(std::u16string text) { return Utf16String(text.begin(), text.end()); }

// Failures come back as bracketed text, so a failed comparison in a test shows which direction
// went wrong.
std::string RoundTrip(FileNameConverter& converter, const std::string& name) {
  Utf16String wide;
  if (!converter.ToUnicode(name.c_str(), wide)) return "<to-unicode failed>";
  std::string back;
  if (!converter.FromUnicode(wide.c_str(), back)) return "<from-unicode failed>";
  return back;
}

// A byte that cannot be decoded becomes the unit 0xF800 + byte, so 0xE9 turns into U+F8E9, and
// FromUnicode turns such a unit back into the single byte. Each row is checked in both directions.
TEST(FileNameConverter, Utf8NamesAndEscapes) {
  FileNameConverter utf8("UTF-8");
  struct Case {
    const char* label;
    std::string bytes;
    std::u16string wide;
  };
  const Case cases[] = {
      {"ascii", "abc", u"abc"},
      {"valid two-byte sequence", "caf\xC3\xA9", u"caf\u00E9"},
      {"lone 0xE9", "caf\xE9", u"caf\uF8E9"},
      {"truncated sequence at the end", "x\xC3", u"x\uF8C3"},
      {"continuation byte alone", "\x81z", u"\uF881z"},
      // A name that really holds U+F8E9 (EF A3 A9) is escaped byte by byte,
      // so that it cannot come back as the single byte 0xE9.
      {"private-use character on disk", "p\xEF\xA3\xA9", u"p\uF8EF\uF8A3\uF8A9"},
  };
  for (const Case& c : cases) {
    Utf16String wide;
    ASSERT_TRUE(utf8.ToUnicode(c.bytes.c_str(), wide)) << c.label;
    EXPECT_EQ(wide, U(c.wide)) << c.label;
    std::string back;
    ASSERT_TRUE(utf8.FromUnicode(wide.c_str(), back)) << c.label;
    EXPECT_EQ(back, c.bytes) << c.label;
  }
}

// Escapes convert to their byte whatever the charset is, so U+F881 succeeds even for US-ASCII,
// while U+00E9 has no ASCII form and fails the whole name.
TEST(FileNameConverter, FromUnicodeEscapesAndFailures) {
  FileNameConverter utf8("UTF-8");
  FileNameConverter ascii("US-ASCII");
  struct Case {
    const char* label;
    std::u16string wide;
    bool utf8_ok;
    std::string utf8_bytes;
    bool ascii_ok;
  };
  // The surrogate is written as a hex escape because a universal character name may not denote
  // one. In the mixed row the byte literal is split before "b", which is a hex digit and would
  // otherwise extend the escape.
  const Case cases[] = {
      {"escape U+F881", u"\uF881", true, "\x81", true},
      {"empty", u"", true, "", true},
      {"e acute", u"\u00E9", true, "\xC3\xA9", false},
      {"mixed", u"a\u00E9\uF8FFb", true, "a\xC3\xA9\xFF" "b", false},
      {"lone surrogate", u"x\xD800", false, "", false},
  };
  for (const Case& c : cases) {
    const Utf16String wide = U(c.wide);
    // The old content shows that the output is replaced on success, even by an empty name, and
    // cleared on failure.
    std::string bytes = "stale";
    EXPECT_EQ(utf8.FromUnicode(wide.c_str(), bytes), c.utf8_ok) << c.label;
    if (c.utf8_ok) {
      EXPECT_EQ(bytes, c.utf8_bytes) << c.label;
    } else {
      EXPECT_TRUE(bytes.empty()) << c.label;
    }
    EXPECT_EQ(ascii.FromUnicode(wide.c_str(), bytes), c.ascii_ok) << c.label;
  }
  std::string bytes;
  EXPECT_FALSE(utf8.FromUnicode(nullptr, bytes));
}

// Each name holds byte b before an ASCII character and again before a mirrored byte. From 0xC0
// upwards the mirrored byte is a UTF-8 continuation byte: 0xC3 is followed by 0xFF - 0x43 = 0xBC,
// a valid two-byte sequence. Thus the same byte is met both as undecodable and as the start of a
// real character.
TEST(FileNameConverter, EverySingleHighByteRoundTripsInEachCharset) {
  for (const char* charset : {"UTF-8", "US-ASCII", "ISO-8859-1", "windows-1251"}) {
    FileNameConverter converter(charset);
    // An unknown charset leaves this name empty, so a system lacking one of the charsets is
    // reported here and not as 128 failed round trips.
    ASSERT_FALSE(converter.CharsetName().empty()) << charset;
    for (int b = 0x80; b <= 0xFF; ++b) {
      const std::string name = std::string("n") + static_cast<char>(b) + "-" +
                               static_cast<char>(b) + static_cast<char>(0xFF - (b - 0x80));
      EXPECT_EQ(RoundTrip(converter, name), name) << charset << " byte " << b;
    }
  }
}

// Creates 131 files, 128 with one high byte and three with longer sequences, then converts what
// readdir returns. The file system has to accept arbitrary bytes in names. Sets are compared
// because readdir promises no order.
TEST(FileNameConverter, SystemConverterRoundTripsNamesCreatedOnDisk) {
  orvik_test::ScratchDir scratch;
  std::set<std::string> created;
  for (int b = 0x80; b <= 0xFF; ++b) {
    std::string name = "f-";
    name.push_back(static_cast<char>(b));
    created.insert(name);
  }
  created.insert("caf\xC3\xA9");
  created.insert("p\xEF\xA3\xA9.txt");
  created.insert("\xC3\xC3\xA9\xFF");
  for (const std::string& name : created) {
    int fd = open(scratch.Join(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }

  std::set<std::string> seen;
  std::set<Utf16String> wide_names;
  DIR* dir = opendir(scratch.path().c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // These two entries come from the directory itself and are not in the created set.
    if (name == "." || name == "..") continue;
    // Both conversion functions return arrays the caller owns, hence the array form of unique_ptr.
    std::unique_ptr<unsigned short[]> wide(Common::FileNameToUnicodeBuffer(name.c_str()));
    ASSERT_NE(wide, nullptr) << name;
    // The buffer and the string variant must agree on every name.
    EXPECT_EQ(Common::FileNameToUnicode(name.c_str()), Utf16String(wide.get())) << name;
    wide_names.insert(Utf16String(wide.get()));
    std::unique_ptr<char[]> back(Common::FileNameFromUnicode(wide.get()));
    ASSERT_NE(back, nullptr) << name;
    EXPECT_EQ(std::string(back.get()), name);
    // The converted name opens the same file.
    int fd = open(scratch.Join(back.get()).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << name;
    if (fd >= 0) close(fd);
    seen.insert(name);
  }
  closedir(dir);
  EXPECT_EQ(seen, created);
  EXPECT_EQ(wide_names.size(), created.size());  // distinct names stay distinct
}

TEST(FileNameConverter, SystemConverterBasics) {
  const Utf16String abc = U(u"abc");
  std::unique_ptr<char[]> bytes(Common::FileNameFromUnicode(abc.c_str()));
  ASSERT_NE(bytes, nullptr);
  EXPECT_STREQ(bytes.get(), "abc");
  const Utf16String escaped = U(u"\uF881");
  bytes.reset(Common::FileNameFromUnicode(escaped.c_str()));
  ASSERT_NE(bytes, nullptr);
  EXPECT_STREQ(bytes.get(), "\x81");

  // An empty name is valid and gives a buffer with only the terminator; null is returned for null
  // input, so callers can tell the two apart.
  std::unique_ptr<unsigned short[]> empty(Common::FileNameToUnicodeBuffer(""));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(Common::FileNameToUnicodeBuffer(nullptr), nullptr);
  EXPECT_EQ(Common::FileNameFromUnicode(nullptr), nullptr);
  EXPECT_EQ(Common::FileNameToUnicode("\xE9"), U(u"\uF8E9"));
}

// With an unknown charset, a conversion that needs the converter fails and leaves the output
// empty.
TEST(FileNameConverter, UnknownCharsetFailsCleanly) {
  FileNameConverter missing("no-such-charset-for-orvik");
  Utf16String wide;
  EXPECT_FALSE(missing.ToUnicode("abc\xE9", wide));
  EXPECT_TRUE(wide.empty());
  std::string bytes;
  const Utf16String e = U(u"\u00E9");
  EXPECT_FALSE(missing.FromUnicode(e.c_str(), bytes));
  EXPECT_EQ(missing.CharsetName(), "");
  // Plain ASCII and escapes need no converter at all.
  const Utf16String plain = U(u"abc\uF8E9");
  // U+F8E9 is an escape, so it yields the byte 0xE9 directly, whereas the real character U+00E9
  // above needed the charset and failed.
  ASSERT_TRUE(missing.FromUnicode(plain.c_str(), bytes));
  EXPECT_EQ(bytes, "abc\xE9");
}

}  // namespace
