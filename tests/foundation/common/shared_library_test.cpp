// Run-time loading of shared libraries.
#include "foundation/common/shared_library.h"

#include "foundation/common/catalogue.h"

#include <orvik/error.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace {

Common::Utf16String Wide(const std::string& narrow) {
  Common::Utf16String wide;
  Common::Utf8ToWide(wide, narrow.c_str(), ~0u);
  return wide;
}

TEST(SharedLibrary, LoadsFindsSymbolsAndKeepsThePath) {
  const Common::Utf16String path = Wide(Common::GetModuleDirectory() + "/libresource.so");
  std::unique_ptr<Common::SharedLibrary> library = Common::LoadSharedLibrary(path.c_str());
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(library->GetPath(), path);
  EXPECT_NE(library->GetSymbol("InitResourceDataFileApi"), nullptr);
  EXPECT_EQ(library->GetSymbol("NoSuchEntryPoint"), nullptr);
}

TEST(SharedLibrary, MissingLibraryThrowsCodeOneWithTheCatalogueText) {
  for (const std::string& missing : {std::string("/nonexistent/libmissing.so"), std::string("")}) {
    const Common::Utf16String path = Wide(missing);
    try {
      Common::LoadSharedLibrary(path.c_str());
      ADD_FAILURE() << "no error for " << missing;
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 1);
      Common::Utf16String text;
      error.GetText(text);
      EXPECT_EQ(text, Common::Utf16String(Common::CatalogueText(Common::msg::kCannotLoadLibrary)));
      // The text is the catalogue's own, not a copy.
      EXPECT_EQ(error.TextAddress(), Common::CatalogueText(Common::msg::kCannotLoadLibrary));
      const unsigned short* token = error.GetWideString("token");
      ASSERT_NE(token, nullptr);
      EXPECT_EQ(Common::Utf16String(token), path);
      EXPECT_EQ(error.Inner().GetCode(), Common::Error::kErrnoCode);
      // The system's reason, never errno 0 ("Success").
      EXPECT_EQ(error.Inner().GetNumber("code"), static_cast<uint64_t>(ENOENT));
    }
  }
}

}  // namespace
