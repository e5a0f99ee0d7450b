// Common::Error: record kinds, catalogue texts, sharing, inner causes and the errno cause.
#include <orvik/error.h>

#include "foundation/common/error_record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using Common::Error;
using Common::Utf16String;

Utf16String Wide(const char* ascii) {
  Utf16String s;
  for (const char* p = ascii; *p != 0; ++p) s.push_back(static_cast<unsigned char>(*p));
  return s;
}

Utf16String TextOf(const Error& error) {
  Utf16String text = Wide("not cleared");
  error.GetText(text);
  return text;
}

uint32_t Count(const Error& error) { return Common::ReferenceCount(error.Record()); }

// Publishes a pool for one test and puts the previous one back afterwards.
class CataloguePool {
 public:
  CataloguePool(const void* begin, const void* end) {
    Common::GetCataloguePool(&old_begin_, &old_end_);
    Common::PublishCataloguePool(begin, end);
  }
  ~CataloguePool() { Common::PublishCataloguePool(old_begin_, old_end_); }

 private:
  const void* old_begin_;
  const void* old_end_;
};

// A small pool laid out like the catalogue's: UTF-16 texts one after another.
const unsigned short kPool[] = {'R', 'e', 'a', 'd', ' ', 'e', 'r', 'r', 'o', 'r', 0,
                                '/', 'l', 'i', 'b', 0};
const unsigned short* const kPoolReadError = kPool;
const unsigned short* const kPoolPath = kPool + 11;

TEST(Error, EmptyErrorAnswersNothing) {
  Error empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.GetCode(), 0);
  EXPECT_EQ(empty.GetCode(), 0);
  EXPECT_EQ(empty.SiteId(), 0u);
  EXPECT_EQ(TextOf(empty), Utf16String());
  EXPECT_EQ(empty.TextAddress(), nullptr);
  EXPECT_EQ(empty.GetNumber("code"), 0u);
  EXPECT_STREQ(empty.GetAttributeNames(), "");
  EXPECT_TRUE(empty.Inner().IsEmpty());
}

TEST(Error, EachConstructorKeepsCodeSiteAndText) {
  const Utf16String wide = {'F', 0x00E9, 0x4E2D, '!'};
  struct Case {
    const char* what;
    Error error;
    Utf16String text;
  } cases[] = {
      {"UTF-16 text", Error(7, 0x10100099, 0x70005, wide.c_str()), wide},
      {"UTF-16 null text", Error(7, 0x10100099, 0x70005, static_cast<const unsigned short*>(nullptr)),
       Utf16String()},
      {"8-bit text", Error(8, 0x10100099, 0x70001, "Internal error: x"),
       Wide("Internal error: x")},
      // Bytes above 0x7F widen one to one; they are not decoded as UTF-8.
      {"8-bit text, high bytes", Error(9, 0x10100099, 0x70001, "\xC3\xA9\xFF"),
       Utf16String{0xC3, 0xA9, 0xFF}},
      {"8-bit null text", Error(10, 0x10100099, 0x70001, static_cast<const char*>(nullptr)),
       Utf16String()},
      {"no text", Error(11, 0x10100099, 0x4000e), Utf16String()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.error.IsEmpty());
    EXPECT_NE(c.error.GetCode(), 0);
    EXPECT_EQ(c.error.SiteHigh(), 0x10100099u);
    EXPECT_EQ(c.error.SiteId() >> 32, 0x10100099u);
    EXPECT_EQ(c.error.SiteId() & 0xFFFFFFFFu, c.error.SiteLow());
    EXPECT_EQ(TextOf(c.error), c.text);
    EXPECT_STREQ(c.error.GetAttributeNames(), "");
    EXPECT_EQ(c.error.GetNumber("token1"), 0u);
    EXPECT_EQ(c.error.GetWideString("token"), nullptr);
    EXPECT_EQ(c.error.GetAnsiString("token"), nullptr);
  }
  EXPECT_EQ(cases[0].error.GetCode(), 0x70005);
  EXPECT_EQ(cases[0].error.SiteLow(), 7u);
  EXPECT_EQ(cases[5].error.GetCode(), 0x4000e);
}

TEST(Error, CodeZeroGivesTheEmptyErrorWhateverTheText) {
  const Utf16String wide = Wide("text");
  const Error cases[] = {
      Error(1, 2, 0, wide.c_str()),
      Error(1, 2, 0, "text"),
      Error(1, 2, 0),
      Common::MakeTokenError(1, 2, 0, wide.c_str(), wide.c_str()),
      Common::MakeTwoNumbersError(1, 2, 0, wide.c_str(), 3, 4),
  };
  for (const Error& e : cases) {
    EXPECT_TRUE(e.IsEmpty());
    EXPECT_EQ(e.GetCode(), 0);
  }
}

TEST(Error, TextInsideTheCatalogueIsKeptByAddressOthersAreCopied) {
  CataloguePool pool(kPool, kPool + sizeof(kPool) / sizeof(kPool[0]));
  Error from_catalogue(1, 2, 0x70003, kPoolReadError);
  EXPECT_EQ(from_catalogue.TextAddress(), kPoolReadError);
  EXPECT_EQ(TextOf(from_catalogue), Wide("Read error"));

  Utf16String same_words = Wide("Read error");
  Error copied(1, 2, 0x70003, same_words.c_str());
  EXPECT_NE(copied.TextAddress(), same_words.c_str());
  same_words[0] = 'X';  // the record holds its own copy
  EXPECT_EQ(TextOf(copied), Wide("Read error"));

  // The token of the token kind follows the same rule.
  Utf16String path = Wide("/lib");
  Error token_in_pool = Common::MakeTokenError(1, 2, 1, kPoolReadError, kPoolPath);
  Error token_copied = Common::MakeTokenError(1, 2, 1, kPoolReadError, path.c_str());
  EXPECT_EQ(token_in_pool.GetWideString("token"), kPoolPath);
  EXPECT_NE(token_copied.GetWideString("token"), path.c_str());
  EXPECT_EQ(Utf16String(token_copied.GetWideString("token")), path);
}

TEST(Error, BeforeAnyPoolIsPublishedEveryTextIsCopied) {
  CataloguePool none(nullptr, nullptr);
  Error error(1, 2, 0x70003, kPoolReadError);
  EXPECT_NE(error.TextAddress(), kPoolReadError);
  EXPECT_EQ(TextOf(error), Wide("Read error"));
}

TEST(Error, CopiesShareOneChainThatLivesAsLongAsTheLastHandle) {
  Error* original = new Error(1, 2, 0x70001, "Internal error: shared");
  const Common::ErrorRecord* record = original->Record();
  EXPECT_EQ(Count(*original), 1u);
  Error copy(*original);
  Error assigned;
  assigned = copy;
  EXPECT_EQ(copy.Record(), record);
  EXPECT_EQ(Count(copy), 3u);
  delete original;
  EXPECT_EQ(Count(copy), 2u);
  assigned = Error();
  EXPECT_EQ(Count(copy), 1u);
  EXPECT_EQ(TextOf(copy), Wide("Internal error: shared"));  // still alive (ASan checks)

  copy = copy;  // self-assignment keeps the chain
  EXPECT_EQ(Count(copy), 1u);
  EXPECT_EQ(copy.GetCode(), 0x70001);

  Error moved(std::move(copy));
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_EQ(moved.Record(), record);
  EXPECT_EQ(Count(moved), 1u);
}

TEST(Error, SetInnerOnAnEmptyErrorMakesItTheCause) {
  Error cause(1, 2, 0x70003, "cause");
  Error error;
  error.SetInner(cause);
  EXPECT_EQ(error.Record(), cause.Record());
  EXPECT_EQ(Count(cause), 2u);
}

TEST(Error, SetInnerOnAnUnsharedRecordRelinksItAndDropsTheOldCause) {
  Error first_cause(1, 2, 0x11, "first");
  Error second_cause(1, 2, 0x22, "second");
  Error error(3, 4, 0x70003, "outer");
  const Common::ErrorRecord* outer = error.Record();

  error.SetInner(first_cause);
  EXPECT_EQ(error.Record(), outer);
  EXPECT_EQ(error.Inner().GetCode(), 0x11);
  EXPECT_EQ(Count(first_cause), 2u);

  error.SetInner(second_cause);
  EXPECT_EQ(error.Record(), outer);
  EXPECT_EQ(error.Inner().GetCode(), 0x22);
  EXPECT_EQ(Count(first_cause), 1u);  // the replaced cause was released
  EXPECT_EQ(Count(second_cause), 2u);

  error.SetInner(Error());
  EXPECT_TRUE(error.Inner().IsEmpty());
  EXPECT_EQ(Count(second_cause), 1u);
}

TEST(Error, SetInnerOnASharedRecordCopiesItAndLeavesOtherHoldersAlone) {
  Error old_cause(1, 2, 0x11, "old");
  Error error(3, 4, 0x70004, "Write error");
  error.SetInner(old_cause);
  Error other = error;  // shares the first record
  Error new_cause(1, 2, 0x22, "new");

  error.SetInner(new_cause);
  EXPECT_NE(error.Record(), other.Record());
  EXPECT_EQ(error.GetCode(), 0x70004);
  EXPECT_EQ(error.SiteLow(), 3u);
  EXPECT_EQ(error.SiteHigh(), 4u);
  EXPECT_EQ(TextOf(error), Wide("Write error"));
  EXPECT_EQ(error.Inner().GetCode(), 0x22);
  EXPECT_EQ(other.Inner().GetCode(), 0x11);  // the other holder keeps its chain
  EXPECT_EQ(Count(other), 1u);
  EXPECT_EQ(Count(error), 1u);
  EXPECT_EQ(Count(old_cause), 2u);  // still held by other's record only
}

TEST(Error, SetInnerClonesEveryKindWithItsValues) {
  CataloguePool pool(kPool, kPool + sizeof(kPool) / sizeof(kPool[0]));
  Utf16String text = Wide("Failed to open");
  Utf16String path = Wide("/lib/x.so");
  Error outer(1, 2, 5);
  outer.SetErrnoCause(ENOENT);
  Error errno_error = outer.Inner();
  Error originals[] = {
      Common::MakeTwoNumbersError(5, 6, 0x590006, text.c_str(), 8, 17),
      Common::MakeTokenError(5, 6, 1, kPoolReadError, path.c_str()),
      errno_error,
      Error(5, 6, 0x70001, "Internal error: y"),
  };
  for (Error& original : originals) {
    Error shared = original;
    shared.SetInner(Error(1, 2, 0x33));
    ASSERT_NE(shared.Record(), original.Record());
    EXPECT_EQ(shared.GetCode(), original.GetCode());
    EXPECT_EQ(TextOf(shared), TextOf(original));
    EXPECT_STREQ(shared.GetAttributeNames(), original.GetAttributeNames());
    EXPECT_EQ(shared.Inner().GetCode(), 0x33);
    EXPECT_TRUE(original.Inner().IsEmpty());
  }
  Error numbers = originals[0];
  numbers.SetInner(Error(1, 2, 0x33));
  EXPECT_EQ(numbers.GetNumber("token1"), 8u);
  EXPECT_EQ(numbers.GetNumber("token2"), 17u);
  Error token = originals[1];
  token.SetInner(Error(1, 2, 0x33));
  EXPECT_EQ(Utf16String(token.GetWideString("token")), path);
  EXPECT_EQ(token.TextAddress(), kPoolReadError);
}

TEST(Error, ErrnoCauseCarriesTheValueAndTheSystemText) {
  Error error(1, 2, 0x40005, "cannot open");
  error.SetErrnoCause(2);
  Error cause = error.Inner();
  EXPECT_EQ(cause.GetCode(), 0xFFF1);
  EXPECT_EQ(cause.GetNumber("code"), 2u);
  EXPECT_EQ(cause.GetNumber("Code"), 0u);  // names compare exactly
  EXPECT_EQ(cause.GetNumber("cod"), 0u);
  EXPECT_STREQ(cause.GetAttributeNames(), "code");
  EXPECT_EQ(TextOf(cause), Wide(std::strerror(2)));
  EXPECT_EQ(cause.SiteHigh(), 0x10100001u);
  EXPECT_NE(cause.SiteLow(), 0u);
  EXPECT_TRUE(cause.Inner().IsEmpty());
  EXPECT_EQ(error.GetCode(), 0x40005);  // the outer error is unchanged

  Error negative(1, 2, 0x40005);
  negative.SetErrnoCause(-1);
  EXPECT_EQ(negative.Inner().GetNumber("code"), ~uint64_t(0));
}

TEST(Error, TwoNumbersAndTokenRecordsAnswerTheirNamedValues) {
  Utf16String text = Wide("Failed to open a volume with the given major and minor numbers.");
  Error numbers = Common::MakeTwoNumbersError(3, 0x10100077, 0x590006, text.c_str(), 8,
                                              0xFFFFFFFF00000001ull);
  EXPECT_EQ(numbers.GetCode(), 0x590006);
  EXPECT_EQ(TextOf(numbers), text);
  EXPECT_STREQ(numbers.GetAttributeNames(), "token1,token2");
  EXPECT_EQ(numbers.GetNumber("token1"), 8u);
  EXPECT_EQ(numbers.GetNumber("token2"), 0xFFFFFFFF00000001ull);
  EXPECT_EQ(numbers.GetNumber("token"), 0u);
  EXPECT_EQ(numbers.GetWideString("token1"), nullptr);

  Utf16String path = Wide("libresource.so");
  Error token = Common::MakeTokenError(4, 0x10100077, 1, nullptr, path.c_str());
  EXPECT_EQ(token.GetCode(), 1);
  EXPECT_EQ(TextOf(token), Utf16String());
  EXPECT_EQ(token.TextAddress(), nullptr);
  EXPECT_STREQ(token.GetAttributeNames(), "token");
  EXPECT_EQ(Utf16String(token.GetWideString("token")), path);
  EXPECT_EQ(token.GetAnsiString("token"), nullptr);
  EXPECT_EQ(token.GetNumber("token"), 0u);
  EXPECT_EQ(Common::MakeTokenError(4, 5, 1, path.c_str(), nullptr).GetWideString("token"),
            nullptr);
}

TEST(Error, TheOutOfMemoryRecordIsSharedAndNeverFreed) {
  Error a;
  a.Assign(Common::OutOfMemoryRecord());
  Error b = a;
  EXPECT_EQ(a.GetCode(), Error::kOutOfMemoryCode);
  EXPECT_EQ(a.SiteId(), 0u);
  EXPECT_EQ(TextOf(a), Utf16String());
  uint32_t before = Count(a);
  EXPECT_GE(before, 3u);  // its own permanent reference and two handles
  // Attaching a cause to the shared static record works on a copy of it.
  b.SetInner(Error(1, 2, 0x44));
  EXPECT_EQ(b.GetCode(), Error::kOutOfMemoryCode);
  EXPECT_EQ(b.Inner().GetCode(), 0x44);
  EXPECT_TRUE(a.Inner().IsEmpty());
  EXPECT_EQ(Count(a), before - 1);
}

TEST(Error, ThrownByValueAndCaughtByReference) {
  try {
    throw Error(12, 0x10100099, 0x70001, "Internal error: thrown");
  } catch (const Error& caught) {
    EXPECT_EQ(caught.GetCode(), 0x70001);
    EXPECT_EQ(caught.SiteLow(), 12u);
    EXPECT_EQ(TextOf(caught), Wide("Internal error: thrown"));
  }
}

}  // namespace
