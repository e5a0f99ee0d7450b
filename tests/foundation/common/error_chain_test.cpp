// Common::ParseErrorChain: well-formed chains, their named values, and every kind of malformed input.
#include <orvik/error.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Common::Error;
using Common::Utf16String;

// Writes serialized error chains the way the resource library reports them.
class ChainWriter {
 public:
  explicit ChainWriter(unsigned char version = 1) { bytes_.push_back(version); }

  ChainWriter& Record(uint32_t code, uint32_t site_low, uint32_t site_high,
                      const std::string& utf8_text) {
    U32(code);
    U32(site_low);
    U32(site_high);
    Text(utf8_text);
    return *this;
  }
  ChainWriter& Number(const std::string& name, uint64_t value) {
    Text(name);
    bytes_.push_back('N');
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return *this;
  }
  ChainWriter& WideValue(const std::string& name, const std::string& utf8) {
    Text(name);
    bytes_.push_back('W');
    Text(utf8);
    return *this;
  }
  ChainWriter& AnsiValue(const std::string& name, const std::string& bytes) {
    Text(name);
    bytes_.push_back('A');
    Text(bytes);
    return *this;
  }
  ChainWriter& Typed(const std::string& name, unsigned char type) {
    Text(name);
    bytes_.push_back(type);
    Text("x");
    return *this;
  }
  ChainWriter& EndValues() {
    bytes_.push_back(0);
    return *this;
  }
  ChainWriter& End() {
    U32(0);
    return *this;
  }
  ChainWriter& Raw(const std::string& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }

  std::vector<unsigned char> Bytes() const { return bytes_; }
  Error Parse() const { return Common::ParseErrorChain(bytes_.data(), bytes_.size()); }

 private:
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  void Text(const std::string& s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back(0);
  }
  std::vector<unsigned char> bytes_;
};

Utf16String Wide(const char* ascii) {
  Utf16String s;
  for (const char* p = ascii; *p != 0; ++p) s.push_back(static_cast<unsigned char>(*p));
  return s;
}

Utf16String TextOf(const Error& e) {
  Utf16String text;
  e.GetText(text);
  return text;
}

std::vector<int> CodesOf(Error e) {
  std::vector<int> codes;
  for (; !e.IsEmpty(); e = e.Inner()) codes.push_back(e.GetCode());
  return codes;
}

TEST(ErrorChain, RecordsComeBackOutermostFirstWithTheirValues) {
  ChainWriter chain;
  chain.Record(0x40005, 11, 0x22220001, "Caf\xC3\xA9 \xE4\xB8\xAD")
      .Number("size", 0x0102030405060708ull)
      .WideValue("path", "/d\xC3\xA9v")
      .AnsiValue("tag", "\xFF\x80raw")
      .EndValues()
      .Record(0xFFF1, 12, 0x22220002, "")
      .Number("code", 2)
      .EndValues()
      .Record(0x7, 13, 0x22220003, "last")
      .EndValues()
      .End();
  Error e = chain.Parse();
  ASSERT_EQ(CodesOf(e), (std::vector<int>{0x40005, 0xFFF1, 0x7}));
  EXPECT_EQ(e.SiteLow(), 11u);
  EXPECT_EQ(e.SiteHigh(), 0x22220001u);
  EXPECT_EQ(TextOf(e), (Utf16String{'C', 'a', 'f', 0xE9, ' ', 0x4E2D}));
  EXPECT_STREQ(e.GetAttributeNames(), "size,path,tag");
  EXPECT_EQ(e.GetNumber("size"), 0x0102030405060708ull);
  ASSERT_NE(e.GetWideString("path"), nullptr);
  EXPECT_EQ(Utf16String(e.GetWideString("path")), (Utf16String{'/', 'd', 0xE9, 'v'}));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(e.GetWideString("path")) % alignof(unsigned short), 0u);
  EXPECT_STREQ(e.GetAnsiString("tag"), "\xFF\x80raw");

  // A lookup answers only when the value's type matches the query.
  EXPECT_EQ(e.GetNumber("path"), 0u);
  EXPECT_EQ(e.GetAnsiString("size"), nullptr);
  EXPECT_EQ(e.GetWideString("tag"), nullptr);
  EXPECT_EQ(e.GetNumber("siz"), 0u);
  EXPECT_EQ(e.GetNumber("sizes"), 0u);

  Error cause = e.Inner();
  EXPECT_EQ(TextOf(cause), Utf16String());
  EXPECT_EQ(cause.GetNumber("code"), 2u);
  Error last = cause.Inner();
  EXPECT_STREQ(last.GetAttributeNames(), "");
  EXPECT_EQ(TextOf(last), Wide("last"));

  // The chain is freed only with its last handle.
  Error keep_last = last;
  e = Error();
  cause = Error();
  last = Error();
  EXPECT_EQ(TextOf(keep_last), Wide("last"));
}

TEST(ErrorChain, WideValuesStayAlignedWhateverPrecedesThem) {
  // Names of odd and even lengths move the type byte of each value around.
  ChainWriter chain;
  chain.Record(1, 0, 0, "t").AnsiValue("a", "").WideValue("bb", "x").WideValue("c", "yz")
      .Number("n", 5).WideValue("dddd", "w").EndValues();
  Error e = chain.Parse();
  for (const char* name : {"bb", "c", "dddd"}) {
    const unsigned short* w = e.GetWideString(name);
    ASSERT_NE(w, nullptr) << name;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % alignof(unsigned short), 0u) << name;
  }
  EXPECT_EQ(Utf16String(e.GetWideString("c")), Wide("yz"));
  EXPECT_EQ(e.GetNumber("n"), 5u);
  EXPECT_STREQ(e.GetAnsiString("a"), "");
}

TEST(ErrorChain, ASharedParsedRecordIsClonedWithItsValues) {
  ChainWriter chain;
  chain.Record(9, 1, 2, "outer").Number("n", 77).WideValue("w", "v").EndValues();
  Error parsed = chain.Parse();
  Error copy = parsed;
  copy.SetInner(Error(3, 4, 0x55));
  EXPECT_NE(copy.Record(), parsed.Record());
  EXPECT_EQ(copy.GetNumber("n"), 77u);
  EXPECT_EQ(Utf16String(copy.GetWideString("w")), Wide("v"));
  EXPECT_EQ(TextOf(copy), Wide("outer"));
  EXPECT_EQ(copy.Inner().GetCode(), 0x55);
  EXPECT_TRUE(parsed.Inner().IsEmpty());
}

// Each malformed chain keeps exactly the records completed before the fault.
TEST(ErrorChain, AFaultKeepsTheRecordsParsedBeforeIt) {
  auto good = [](ChainWriter& w) -> ChainWriter& {
    return w.Record(0x101, 1, 2, "first").Number("n", 1).EndValues();
  };
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::vector<int> codes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty buffer", {}, {}});
  cases.push_back({"version 2", ChainWriter(2).Record(5, 0, 0, "x").EndValues().Bytes(), {}});
  cases.push_back({"version 0", ChainWriter(0).Record(5, 0, 0, "x").EndValues().Bytes(), {}});
  cases.push_back({"version byte only", ChainWriter().Bytes(), {}});
  cases.push_back({"first code 0", ChainWriter().End().Record(5, 0, 0, "x").EndValues().Bytes(),
                   {}});
  {
    ChainWriter w;
    good(w).End().Record(0x102, 0, 0, "after the end").EndValues();
    cases.push_back({"code 0 ends the chain", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Record(0x102, 0, 0, "t").Typed("bad", 'X').EndValues();
    cases.push_back({"unknown type byte in the second record", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Record(0x102, 0, 0, "t").Typed("lower", 'n').EndValues();
    cases.push_back({"lower-case type byte", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Raw(std::string("\x02\x01\x00\x00\x00\x00\x00\x00", 8));
    cases.push_back({"fewer than 12 bytes of header", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Raw(std::string("\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00no end", 18));
    cases.push_back({"text without terminator", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Record(0x102, 0, 0, "bad \xC0\x80 text").EndValues();
    cases.push_back({"overlong two-byte text", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Record(0x102, 0, 0, "\xE0\x80\x80").EndValues();
    cases.push_back({"overlong three-byte text", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Record(0x102, 0, 0, "\xF0\x9F\x98\x80").EndValues();
    cases.push_back({"four-byte text", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Record(0x102, 0, 0, "t").WideValue("w", "\xE4\xB8").EndValues();
    cases.push_back({"wide value cut in a sequence", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Record(0x102, 0, 0, "t").Raw(std::string("n\0N\1\2\3", 6));
    cases.push_back({"number shorter than 8 bytes", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Record(0x102, 0, 0, "t").Raw(std::string("name\0", 5));
    cases.push_back({"name with nothing after it", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Record(0x102, 0, 0, "t").Raw(std::string("nam", 3));
    cases.push_back({"name without terminator", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Record(0x102, 0, 0, "t").Raw(std::string("a\0Aopen", 7));
    cases.push_back({"8-bit value without terminator", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Record(0x102, 0, 0, "t").Number("n", 1);
    cases.push_back({"values without their end byte", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Record(0x102, 0, 0, "t").Number("a,b", 1).EndValues();
    cases.push_back({"name with a comma", w.Bytes(), {0x101}});
  }
  {
    ChainWriter w;
    good(w).Record(0x102, 0, 0, "t").EndValues();
    cases.push_back({"no end record", w.Bytes(), {0x101, 0x102}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = Common::ParseErrorChain(c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
    EXPECT_EQ(CodesOf(e), c.codes);
    if (!c.codes.empty()) {
      EXPECT_EQ(e.GetNumber("n"), 1u);
      EXPECT_EQ(TextOf(e), Wide("first"));
    }
  }
  EXPECT_TRUE(Common::ParseErrorChain(nullptr, 100).IsEmpty());
}

TEST(ErrorChain, EveryCutOfAGoodChainParsesInsideItsBytes) {
  ChainWriter chain;
  chain.Record(0x1, 1, 2, "one \xC3\xA9").Number("n", 3).WideValue("w", "x").AnsiValue("a", "y")
      .EndValues().Record(0x2, 3, 4, "two").EndValues().End();
  std::vector<unsigned char> bytes = chain.Bytes();
  size_t complete_first = 0;
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    // A buffer of exactly `cut` bytes on the heap, so ASan sees any read past it.
    std::vector<unsigned char> part(bytes.begin(), bytes.begin() + cut);
    part.shrink_to_fit();
    Error e = Common::ParseErrorChain(part.data(), static_cast<unsigned>(part.size()));
    std::vector<int> codes = CodesOf(e);
    ASSERT_LE(codes.size(), 2u);
    if (!codes.empty() && complete_first == 0) complete_first = cut;
    if (!codes.empty()) {
      EXPECT_EQ(codes[0], 1);
    }
  }
  EXPECT_GT(complete_first, 13u);
  EXPECT_EQ(CodesOf(chain.Parse()), (std::vector<int>{1, 2}));
}

}  // namespace
