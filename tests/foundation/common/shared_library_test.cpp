// Run-time loading of shared libraries.
#include "foundation/common/shared_library.h"

#include "foundation/common/catalogue.h"

#include <orvik/error.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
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

// A path holding a character above U+FFFF (a surrogate pair in UTF-16)
// names the file that is there.
TEST(SharedLibrary, APathAboveTheBasicMultilingualPlaneLoads) {
  char folder[] = "/tmp/orvik-library-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string copy = std::string(folder) + "/\xF0\x9F\x98\x80-libresource.so";
  std::filesystem::copy_file(Common::GetModuleDirectory() + "/libresource.so", copy);
  const Common::Utf16String path = Common::WideFromUtf8(copy);
  ASSERT_EQ(path.size(), copy.size() - 2);  // four bytes, two units
  std::unique_ptr<Common::SharedLibrary> library;
  try {
    library = Common::LoadSharedLibrary(path.c_str());
  } catch (const Common::Error& error) {
    ADD_FAILURE() << "not loaded, code " << error.GetCode();
  }
  ASSERT_NE(library, nullptr);
  EXPECT_NE(library->GetSymbol("InitResourceDataFileApi"), nullptr);
  library.reset();
  std::filesystem::remove_all(folder);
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
