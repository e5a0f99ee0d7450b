// The nine entry points of libresource.so over the ELF section and zip readers.
#include "foundation/common/resource_api.h"

#include "standins/resource/elf_section.h"
#include "standins/resource/zip_archive.h"
#include "foundation/common/byte_order.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#define RESOURCE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace resource_standin;

// The error code and site of the failures this library reports.
constexpr uint32_t kReadErrorCode = 0x40001;
constexpr uint32_t kSiteFile = 0x103000F0;
constexpr uint32_t kSiteBadRead = 1;

// One open resource: its unpacked bytes and the read position.
struct Resource {
  std::vector<unsigned char> bytes;
  size_t position = 0;
  std::string error;  // the last failure, "" when none
};

// The data handle carries nothing: every container is opened by path.
struct DataFile {
  uint32_t magic = 0x52534443;
};

// UTF-16 to UTF-8, pairing surrogates; a lone surrogate is encoded as is.
std::string PathFromUtf16(const unsigned short* path) {
  std::string out;
  for (size_t i = 0; path[i] != 0; ++i) {
    uint32_t c = path[i];
    if (c >= 0xD800 && c <= 0xDBFF && path[i + 1] >= 0xDC00 && path[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (path[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

void Open(void** handle, const unsigned short* container, const char* name, bool in_section) {
  if (handle == nullptr) return;
  *handle = nullptr;
  if (container == nullptr || name == nullptr) return;
  std::string why;
  std::vector<unsigned char> archive;
  const std::string path = PathFromUtf16(container);
  bool ok = in_section ? ReadElfSection(path, ResourceApi::kSectionName, archive, why)
                       : ReadWholeFile(path, archive, why);
  Resource* resource = new (std::nothrow) Resource;
  if (!ok || resource == nullptr || !ExtractZipMember(archive, name, resource->bytes, why)) {
    delete resource;
    return;
  }
  *handle = resource;
}

void PutLe32(std::vector<unsigned char>& out, uint32_t v) {
  out.resize(out.size() + 4);
  Common::PutLe32(out.data() + out.size() - 4, v);
}

}  // namespace

RESOURCE_EXPORT void* InitResourceDataFileApi() {
  static DataFile data;
  return &data;
}

RESOURCE_EXPORT void CloseResourceDataFileApi(void*) {}

RESOURCE_EXPORT void OpenResourceFileExtApi(void** handle, const unsigned short* container,
                                            const char* name, void*) {
  Open(handle, container, name, true);
}

RESOURCE_EXPORT void OpenResourceFileZipApi(void** handle, const unsigned short* container,
                                            const char* name, void*) {
  Open(handle, container, name, false);
}

RESOURCE_EXPORT void CloseResourceFileApi(void* handle) { delete static_cast<Resource*>(handle); }

RESOURCE_EXPORT bool RewindResourceFileApi(void* handle) {
  if (handle == nullptr) return false;
  static_cast<Resource*>(handle)->position = 0;
  return true;
}

RESOURCE_EXPORT bool SizeResourceFileApi(void* handle, uint64_t* size) {
  if (handle == nullptr || size == nullptr) return false;
  *size = static_cast<Resource*>(handle)->bytes.size();
  return true;
}

RESOURCE_EXPORT bool ReadResourceFileApi(void* handle, void* buffer, uint32_t length, uint32_t* done) {
  if (done != nullptr) *done = 0;
  if (handle == nullptr) return false;
  Resource& resource = *static_cast<Resource*>(handle);
  if (done == nullptr || (buffer == nullptr && length != 0)) {
    resource.error = "invalid read request";
    return false;
  }
  size_t left = resource.bytes.size() - resource.position;
  size_t count = length < left ? length : left;
  if (count != 0) std::memcpy(buffer, resource.bytes.data() + resource.position, count);
  resource.position += count;
  *done = static_cast<uint32_t>(count);
  return true;
}

// The last failure as a serialized error chain: version 1, one record (code,
// site low, site high, UTF-8 text, no named values), then a 0 code.
RESOURCE_EXPORT bool GetResourceFileErrorApi(void* handle, unsigned char* buffer, uint32_t) {
  if (handle == nullptr || buffer == nullptr) return false;
  const Resource& resource = *static_cast<Resource*>(handle);
  if (resource.error.empty()) return false;
  std::vector<unsigned char> chain;
  chain.push_back(1);
  PutLe32(chain, kReadErrorCode);
  PutLe32(chain, kSiteBadRead);
  PutLe32(chain, kSiteFile);
  chain.insert(chain.end(), resource.error.begin(), resource.error.end());
  chain.push_back(0);  // end of text
  chain.push_back(0);  // no named values
  PutLe32(chain, 0);   // end of chain
  if (chain.size() > ResourceApi::kErrorBufferSize) return false;
  std::memcpy(buffer, chain.data(), chain.size());
  return true;
}

// The entry points keep the argument orders the library calls them with.
static_assert(std::is_same_v<decltype(&InitResourceDataFileApi), ResourceApi::InitDataFile>);
static_assert(std::is_same_v<decltype(&CloseResourceDataFileApi), ResourceApi::CloseDataFile>);
static_assert(std::is_same_v<decltype(&OpenResourceFileExtApi), ResourceApi::OpenResource>);
static_assert(std::is_same_v<decltype(&OpenResourceFileZipApi), ResourceApi::OpenResource>);
static_assert(std::is_same_v<decltype(&CloseResourceFileApi), ResourceApi::CloseResource>);
static_assert(std::is_same_v<decltype(&RewindResourceFileApi), ResourceApi::RewindResource>);
static_assert(std::is_same_v<decltype(&SizeResourceFileApi), ResourceApi::SizeResource>);
static_assert(std::is_same_v<decltype(&ReadResourceFileApi), ResourceApi::ReadResource>);
static_assert(std::is_same_v<decltype(&GetResourceFileErrorApi), ResourceApi::GetResourceError>);
