// LZNT1: the decoder of NTFS compression units, used when a unit must be stored uncompressed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace resizer {

// How the decoding of one chunk ended.
enum class Lznt1ChunkEnd {
  kComplete,  // the chunk's data was used up at an item boundary
  kDamaged,   // a token at position 0, a displacement before the chunk, a
              // token cut by the end of the data, a copy past 4096 bytes, or
              // data left over when the 4096 bytes are full
};

constexpr size_t kLznt1ChunkBytes = 4096;

// Decodes one compressed chunk (the bytes after its header, `input` up to
// `input_end`) into the 4096-byte `output` window. The window's bytes past
// what the chunk produced are zeros, whatever the result.
Lznt1ChunkEnd DecompressLznt1Chunk(uint8_t* output, const uint8_t* input, const uint8_t* input_end);

// Decompresses in place one compression unit of `size` bytes (8, 16, 32 or
// 64 KiB; any other size raises "Internal error: invalid size to decompress").
// The unit's data ends at a zero chunk header or when fewer than three bytes
// are left; what follows the last chunk becomes zeros. Damaged data (a
// damaged chunk, a chunk longer than the unit, an uncompressed chunk whose
// header does not say 4096 bytes) raises FullCopyingRequired and leaves
// `buffer` as it was, so that the caller can copy the volume unchanged
// instead. One scratch array of `size` bytes per call.
void DecompressUnit(uint8_t* buffer, size_t size);

}  // namespace resizer
