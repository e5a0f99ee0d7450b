// libresource.so against damaged containers and archives: refusals, never a crash.
#include "foundation/common/catalogue.h"
#include "foundation/files/read_exact.h"
#include "foundation/common/resource_api.h"
#include "foundation/files/resource_stream.h"
#include "support/build_paths.h"
#include "support/scratch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using orvik_test::RunToolOk;
using orvik_test::ScratchDir;

using orvik_test::BuildDir;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void PutLe(Bytes& b, size_t at, uint64_t v, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t GetLe(const Bytes& b, size_t at, unsigned bytes) {
  uint64_t v = 0;
  for (unsigned i = bytes; i-- > 0;) v = v << 8 | b.at(at + i);
  return v;
}

// Opens `name` of a container file and reads it whole; false when it does not open.
bool ReadResource(const std::string& path, bool in_zip, Bytes& out, const char* name = "orvik.msg") {
  Common::Utf16String wide;
  Common::Utf8ToWide(wide, path.c_str(), ~0u);
  std::unique_ptr<si_file> stream = Common::OpenResourceStreamIn(wide.c_str(), name, in_zip);
  if (stream == nullptr) return false;
  out.assign(stream->get_size(), 0);
  Common::ReadExact(*stream, out.data(), static_cast<uint32_t>(out.size()));
  return stream->good();
}

// One zip member written stored (method 0) or deflated (method 8).
Bytes ZipOf(const std::string& name, const Bytes& data, bool deflated) {
  Bytes packed = data;
  if (deflated) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    packed.assign(deflateBound(&z, data.size()), 0);
    z.next_in = const_cast<unsigned char*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
  }
  const uint32_t crc = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
  Bytes zip(30);
  PutLe(zip, 0, 0x04034b50, 4);
  PutLe(zip, 8, deflated ? 8 : 0, 2);
  PutLe(zip, 14, crc, 4);
  PutLe(zip, 18, packed.size(), 4);
  PutLe(zip, 22, data.size(), 4);
  PutLe(zip, 26, name.size(), 2);
  zip.insert(zip.end(), name.begin(), name.end());
  zip.insert(zip.end(), packed.begin(), packed.end());
  const size_t central = zip.size();
  zip.resize(central + 46);
  PutLe(zip, central, 0x02014b50, 4);
  PutLe(zip, central + 10, deflated ? 8 : 0, 2);
  PutLe(zip, central + 16, crc, 4);
  PutLe(zip, central + 20, packed.size(), 4);
  PutLe(zip, central + 24, data.size(), 4);
  PutLe(zip, central + 28, name.size(), 2);
  zip.insert(zip.end(), name.begin(), name.end());
  const size_t end = zip.size();
  zip.resize(end + 22);
  PutLe(zip, end, 0x06054b50, 4);
  PutLe(zip, end + 8, 1, 2);
  PutLe(zip, end + 10, 1, 2);
  PutLe(zip, end + 12, end - central, 4);
  PutLe(zip, end + 16, central, 4);
  return zip;
}

TEST(ResourceLibrary, StoredAndDeflatedMembers) {
  ScratchDir dir;
  const Bytes data = {'s', 't', 'o', 'r', 'e', 'd', 0, 1, 2, 3};
  for (bool deflated : {false, true}) {
    for (const Bytes& content : {data, Bytes()}) {
      const std::string path = dir.Join("member.zip");
      WriteFile(path, ZipOf("orvik.msg", content, deflated));
      Bytes got;
      EXPECT_TRUE(ReadResource(path, true, got)) << deflated << " " << content.size();
      EXPECT_EQ(got, content) << deflated;
      EXPECT_FALSE(ReadResource(path, true, got, "other.msg")) << deflated;
      EXPECT_FALSE(ReadResource(path, true, got, "orvik.ms")) << deflated;
    }
  }
}

TEST(ResourceLibrary, EveryTruncationOrChangedByteOfTheZipIsSafe) {
  ScratchDir dir;
  const std::string path = dir.Join("cut.zip");
  const Bytes zip = ReadFile(BuildDir() + "/orvik-resources.zip");
  const Bytes original = ReadFile(BuildDir() + "/orvik.msg");
  ASSERT_FALSE(zip.empty());
  Bytes got;
  for (size_t length = 0; length < zip.size(); ++length) {
    WriteFile(path, Bytes(zip.begin(), zip.begin() + static_cast<long>(length)));
    EXPECT_FALSE(ReadResource(path, true, got)) << "cut at " << length;
  }
  // A changed byte either leaves a readable archive whose member is intact
  // (time stamps, attributes) or is refused: never wrong contents.
  for (size_t at = 0; at < zip.size(); ++at) {
    Bytes changed = zip;
    changed[at] ^= 0x5A;
    WriteFile(path, changed);
    if (ReadResource(path, true, got)) {
      EXPECT_EQ(got, original) << "byte " << at;
    }
  }
}

// A small program file with the resource section, and where its headers are.
struct SectionFile {
  ScratchDir dir;
  std::string path = dir.Join("program");
  Bytes bytes;
  uint64_t shoff = 0;
  uint64_t section_header = 0;  // file offset of the resource section's header

  SectionFile() {
    RunToolOk({"cp", BuildDir() + "/catalogue_load_probe", path});
    RunToolOk({"objcopy", std::string("--add-section=") + ResourceApi::kSectionName + "=" + BuildDir() +
                              "/orvik-resources.zip", path});
    bytes = ReadFile(path);
    shoff = GetLe(bytes, 0x28, 8);
    std::istringstream lines(RunToolOk({"readelf", "-S", "-W", path}));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(ResourceApi::kSectionName) == std::string::npos) continue;
      unsigned index = 0;
      sscanf(line.substr(line.find('[') + 1).c_str(), "%u", &index);
      section_header = shoff + uint64_t{index} * 64;
    }
  }
};

TEST(ResourceLibrary, DamagedSectionHeadersAreRefused) {
  SectionFile file;
  ASSERT_NE(file.section_header, 0u);
  Bytes got;
  ASSERT_TRUE(ReadResource(file.path, false, got));
  EXPECT_EQ(got, ReadFile(BuildDir() + "/orvik.msg"));

  const uint64_t size = file.bytes.size();
  const uint64_t sh = file.section_header;
  struct Case {
    const char* what;
    size_t at;
    unsigned width;
    uint64_t value;
  };
  const std::vector<Case> cases = {
      {"not ELF", 1, 1, 'X'},
      {"big-endian", 5, 1, 2},
      {"unknown class", 4, 1, 3},
      {"header table past the end", 0x28, 8, size},
      {"header table offset overflowing", 0x28, 8, ~uint64_t{0} - 8},
      {"no header table", 0x28, 8, 0},
      {"header entries too small", 0x3A, 2, 16},
      {"more headers than the file holds", 0x3C, 2, 0xFFFE},
      {"name table index out of range", 0x3E, 2, 0xFFFE},
      {"section name outside the name table", sh, 4, 0xFFFFFFF0},
      {"section data past the end", sh + 0x18, 8, size},
      {"section size past the end", sh + 0x20, 8, size},
      {"section size overflowing", sh + 0x20, 8, ~uint64_t{0}},
      {"section loaded into memory", sh + 8, 8, 0x2},
      {"section without file data", sh + 4, 4, 8},
  };
  for (const Case& c : cases) {
    Bytes changed = file.bytes;
    PutLe(changed, c.at, c.value, c.width);
    WriteFile(file.path, changed);
    EXPECT_FALSE(ReadResource(file.path, false, got)) << c.what;
  }
  // Cut anywhere in the section header table.
  for (uint64_t cut = file.shoff; cut < size; cut += 7) {
    WriteFile(file.path, Bytes(file.bytes.begin(), file.bytes.begin() + static_cast<long>(cut)));
    EXPECT_FALSE(ReadResource(file.path, false, got)) << "cut at " << cut;
  }
}

}  // namespace
