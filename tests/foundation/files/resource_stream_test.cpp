// Resource-file access: the catalogue read as a stream through libresource.so.
#include "foundation/files/resource_stream.h"

#include "foundation/common/catalogue.h"
#include "foundation/files/read_exact.h"
#include "foundation/files/file_errors.h"
#include "support/build_paths.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using orvik_test::BuildDir;
using orvik_test::SelfPath;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Common::Utf16String Wide(const std::string& narrow) {
  Common::Utf16String wide;
  Common::Utf8ToWide(wide, narrow.c_str(), ~0u);
  return wide;
}

uint32_t Le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

TEST(ResourceStream, ReadsTheCatalogueByteForByte) {
  // The build wrote the catalogue file it packed into this program.
  const Bytes expected = ReadFile(BuildDir() + "/orvik.msg");
  ASSERT_GT(expected.size(), 8u);
  std::unique_ptr<si_file> stream = Common::OpenResourceStream("orvik.msg");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->get_size(), expected.size());

  // Header, offsets, pool: the three reads of the loader.
  Bytes got(expected.size());
  Common::ReadExact(*stream, got.data(), 8);
  const uint32_t count = Le32(got.data());
  ASSERT_EQ(count, Common::kCatalogueEntryCount);
  Common::ReadExact(*stream, got.data() + 8, count * 4);
  Common::ReadExact(*stream, got.data() + 8 + count * 4, static_cast<uint32_t>(got.size() - 8 - count * 4));
  ASSERT_TRUE(stream->good());
  EXPECT_EQ(got, expected);

  // At the end a read succeeds with nothing.
  unsigned char extra[4];
  uint32_t done = 99;
  stream->read(extra, sizeof extra, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(stream->good());

  // Rewound, it starts over.
  stream->rewind();
  stream->read(extra, sizeof extra, &done);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(Le32(extra), count);
}

TEST(ResourceStream, UnknownResourcesAndContainersGiveNull) {
  EXPECT_EQ(Common::OpenResourceStream("no-such.msg"), nullptr);
  EXPECT_EQ(Common::OpenResourceStream(""), nullptr);
  const Common::Utf16String missing = Wide("/nonexistent/container");
  EXPECT_EQ(Common::OpenResourceStreamIn(missing.c_str(), "orvik.msg", false), nullptr);
  // A zip is not a container with a resource section, and the reverse.
  const Common::Utf16String zip = Wide(BuildDir() + "/orvik-resources.zip");
  EXPECT_EQ(Common::OpenResourceStreamIn(zip.c_str(), "orvik.msg", false), nullptr);
  const Common::Utf16String self = Wide(SelfPath());
  EXPECT_EQ(Common::OpenResourceStreamIn(self.c_str(), "orvik.msg", true), nullptr);
}

TEST(ResourceStream, ZipFileIsReadLikeTheSection) {
  const Common::Utf16String zip = Wide(BuildDir() + "/orvik-resources.zip");
  std::unique_ptr<si_file> stream = Common::OpenResourceStreamIn(zip.c_str(), "orvik.msg", true);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->get_size(), ReadFile(BuildDir() + "/orvik.msg").size());
}

TEST(ResourceStream, ControlIsNotSupported) {
  std::unique_ptr<si_file> stream = Common::OpenResourceStream("orvik.msg");
  ASSERT_NE(stream, nullptr);
  stream->control(nullptr);
  EXPECT_EQ(stream->error().GetCode(), Common::kFileNotSupported);
  // Once failed, the stream reads nothing.
  unsigned char byte;
  uint32_t done = 99;
  stream->read(&byte, 1, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(stream->get_size(), 0u);
}

TEST(ResourceStream, ResourceLibraryComesFromTheOwnFolder) {
  // In this program the library's code is linked in, so its own file is the
  // program, found through the kernel rather than through argv[0].
  EXPECT_EQ(std::string(Common::GetModulePath()), SelfPath());
  EXPECT_EQ(Common::GetModuleDirectory(), BuildDir());
  const unsigned short* wide = Common::GetModulePathW();
  const std::string narrow = Common::GetModulePath();
  for (size_t i = 0; i <= narrow.size(); ++i) {
    ASSERT_EQ(wide[i], static_cast<unsigned char>(narrow[i])) << i;
  }
  std::unique_ptr<Common::SharedLibrary> library = Common::LoadResourceLibrary();
  EXPECT_EQ(library->GetPath(), Wide(BuildDir() + "/libresource.so"));
  EXPECT_NE(library->GetSymbol("ReadResourceFileApi"), nullptr);
  EXPECT_NE(Common::GetResourceDataHandle(), nullptr);
  EXPECT_EQ(Common::GetResourceDataHandle(), Common::GetResourceDataHandle());
}

}  // namespace
