// Resource-file access: resources of the library's own file read as input streams.
#pragma once

#include "foundation/common/shared_library.h"
#include "foundation/files/file_object.h"

#include <memory>

namespace Common {

// Opens the resource `name` (for example "orvik.msg") packed in the library's
// own file and returns it as a stream positioned at its start, or null when it
// cannot be opened. Throws the loader's Common::Error when the resource library
// cannot be loaded.
std::unique_ptr<si_file> OpenResourceStream(const char* name);

// Opens the resource `name` of a given container: with `in_zip` false the
// container is a file holding the resource section (like the library's own
// file), with `in_zip` true a zip archive. Null when it cannot be opened;
// throws like OpenResourceStream.
std::unique_ptr<si_file> OpenResourceStreamIn(const unsigned short* container, const char* name,
                                              bool in_zip);

// A stream over resource `name` of `container`, read through the entry points
// of `library` (each stream holds its own instance of the resource library).
// `by_path` selects the open entry point for a container with the resource
// section, else the one for a zip file; `data` is the data handle, passed on
// unchanged. The stream is returned even when it could not be opened: it then
// holds 0x40011 "The specified file does not exist.".
std::unique_ptr<si_file> MakeResourceStream(std::unique_ptr<SharedLibrary> library,
                                            const unsigned short* container, const char* name,
                                            bool by_path, void* data);

// The process-wide data handle of the resource library (null when its init
// entry point is missing or failed; a failed init is retried on the next call).
void* GetResourceDataHandle();

// Loads "libresource.so" from the folder of the library's own file. Throws the
// loader's Common::Error when it cannot be loaded.
std::unique_ptr<SharedLibrary> LoadResourceLibrary();

}  // namespace Common
