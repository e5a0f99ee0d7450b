// The small helpers every file-system processor uses: buffers, array owners, engine error classes and bit helpers.
#pragma once

#include "engine/array_ptr.h"
#include "engine/bit_array.h"
#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"  // Common::ByteSwap16/32/64
