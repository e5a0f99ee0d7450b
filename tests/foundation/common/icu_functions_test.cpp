// Loading libicuuc on first use: a library that cannot be loaded, or lacks a function, is named in the error.
#include "foundation/common/icu_functions.h"

#include "foundation/common/catalogue.h"
#include "foundation/common/utf8.h"

#include <orvik/error.h>

#include <gtest/gtest.h>

#include <string>

namespace {

Common::Utf16String Wide(const std::string& narrow) {
  Common::Utf16String wide;
  Common::Utf8ToWide(wide, narrow.c_str(), ~0u);
  return wide;
}

TEST(IcuFunctions, ALibraryThatCannotServeIsNamedInTheLoadError) {
  const struct {
    const char* soname;
    // The start of the inner record's text; null: any cause (errno's or the loader's).
    const char* cause;
    // What some cause of the chain says, whichever record says it.
    const char* said;
  } cases[] = {
      // The loader sets no errno for a soname it cannot find: its own
      // message is the cause, and names the library.
      {"libicuuc.so.0-not-installed", nullptr, "libicuuc.so.0-not-installed"},
      // Loaded, but without the converter functions.
      {"libm.so.6", "the library has no function ucnv_open", "ucnv_open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    try {
      (void)Common::LoadIcuFunctions(c.soname);
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 1);
      Common::Utf16String text;
      error.GetText(text);
      EXPECT_EQ(text, Common::Utf16String(Common::CatalogueText(Common::msg::kCannotLoadLibrary)));
      const unsigned short* token = error.GetWideString("token");
      ASSERT_NE(token, nullptr);
      EXPECT_EQ(Common::Utf16String(token), Wide(c.soname));
      if (c.cause == nullptr) {
        EXPECT_NE(error.Inner().GetCode(), 0);
      } else {
        Common::Utf16String inner;
        error.Inner().GetText(inner);
        EXPECT_EQ(inner.rfind(Wide(c.cause), 0), 0u);
      }
      bool said = false;
      for (Common::Error cause = error.Inner(); cause.GetCode() != 0; cause = cause.Inner()) {
        Common::Utf16String text;
        cause.GetText(text);
        EXPECT_EQ(text.find(Wide("Success")), Common::Utf16String::npos);
        if (cause.GetCode() == Common::Error::kErrnoCode) {
          EXPECT_NE(cause.GetNumber("code"), 0u);
        }
        said = said || text.find(Wide(c.said)) != Common::Utf16String::npos;
      }
      EXPECT_TRUE(said);
    }
  }
  // The library the build found serves every function.
  EXPECT_NE(Common::Icu().open, nullptr);
}

}  // namespace
