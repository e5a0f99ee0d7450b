// Little-endian field access for the driver's wire records, through the library's one byte-order codec.
#pragma once

#include "foundation/common/byte_order.h"

#include <cstdint>

namespace orvik {

using Common::PutLe32;
using Common::PutLe64;
inline uint32_t GetLe32(const uint8_t* at) { return Common::Le32(at); }
inline uint64_t GetLe64(const uint8_t* at) { return Common::Le64(at); }

}  // namespace orvik
