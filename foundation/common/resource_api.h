// The entry points of the resource library libresource.so, as the library calls them.
#pragma once

#include <cstdint>

// The resource library reads resources packed in a zip archive, either inside
// a container file (the library's own file holds one in a non-loaded section)
// or as a zip file of its own. All entry points use the C calling convention;
// every handle is opaque to the caller.
namespace ResourceApi {

// The file name of the resource library; it is loaded from the folder of the
// library's own file, never through the search path.
constexpr const char kLibraryName[] = "libresource.so";

// The name of the non-loaded section that holds the zip archive in a
// container file.
constexpr const char kSectionName[] = ".orvik.resources";

// The size of the buffer GetResourceFileErrorApi fills.
constexpr unsigned kErrorBufferSize = 4096;

extern "C" {
// Returns the data handle (null on failure).
using InitDataFile = void* (*)();
// Releases the data handle.
using CloseDataFile = void (*)(void* data);
// Opens resource `name` of the container at the UTF-16 path `container`;
// stores the resource handle in `*handle` (left null on failure).
using OpenResource = void (*)(void** handle, const unsigned short* container, const char* name,
                              void* data);
using CloseResource = void (*)(void* handle);
using RewindResource = bool (*)(void* handle);
using SizeResource = bool (*)(void* handle, uint64_t* size);
// Reads up to `length` bytes; `*done` receives the count read (0 at the end).
using ReadResource = bool (*)(void* handle, void* buffer, uint32_t length, uint32_t* done);
// Writes the serialized error chain of the last failure into `buffer`
// (kErrorBufferSize bytes); false when there is none. `flags` is 0.
using GetResourceError = bool (*)(void* handle, unsigned char* buffer, uint32_t flags);
}

constexpr const char kInitDataFile[] = "InitResourceDataFileApi";
constexpr const char kCloseDataFile[] = "CloseResourceDataFileApi";
constexpr const char kOpenByPath[] = "OpenResourceFileExtApi";
constexpr const char kOpenInZip[] = "OpenResourceFileZipApi";
constexpr const char kCloseResource[] = "CloseResourceFileApi";
constexpr const char kRewindResource[] = "RewindResourceFileApi";
constexpr const char kSizeResource[] = "SizeResourceFileApi";
constexpr const char kReadResource[] = "ReadResourceFileApi";
constexpr const char kGetResourceError[] = "GetResourceFileErrorApi";

}  // namespace ResourceApi
