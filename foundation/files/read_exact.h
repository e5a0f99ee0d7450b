// Reading an exact number of bytes from an input stream.
#pragma once

#include "foundation/files/file_object.h"

#include <cstdint>

namespace Common {

// Reads exactly `length` bytes. When fewer arrive and the stream holds no error
// yet, the stream's error becomes 0x40002 "The end of the file has been
// reached."; the caller checks the stream's state afterwards.
void ReadExact(i_file& file, void* buffer, uint32_t length);

}  // namespace Common
