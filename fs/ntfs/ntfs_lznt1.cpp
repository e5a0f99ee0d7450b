// LZNT1 chunk and compression-unit decoding, strict about damaged data.
#include "fs/ntfs/ntfs_lznt1.h"

#include "engine/array_ptr.h"
#include "engine/engine_errors.h"
#include "foundation/common/byte_order.h"

#include <cstring>

namespace resizer {

namespace {
constexpr unsigned kSiteFile = 0x60100040;

// Bits of a back-reference token that hold the length, at output position
// `position` (> 0) of the chunk: 12 up to 16 bytes, one fewer each time the
// position passes the next power of two.
unsigned LengthBits(size_t position) {
  unsigned bits = 12;
  for (size_t i = position - 1; i >= 16; i >>= 1) --bits;
  return bits;
}
}  // namespace

Lznt1ChunkEnd DecompressLznt1Chunk(uint8_t* output, const uint8_t* input, const uint8_t* input_end) {
  size_t out = 0;
  auto finish = [&](Lznt1ChunkEnd end) {
    std::memset(output + out, 0, kLznt1ChunkBytes - out);
    return end;
  };
  while (input < input_end) {
    const uint8_t flags = *input++;
    if (flags == 0) {
      // Eight literals: the common case is copied at once.
      const size_t in_left = static_cast<size_t>(input_end - input);
      const size_t n = in_left < 8 ? in_left : 8;
      if (n > kLznt1ChunkBytes - out) return finish(Lznt1ChunkEnd::kDamaged);
      std::memcpy(output + out, input, n);
      out += n;
      input += n;
      continue;
    }
    for (unsigned item = 0; item < 8 && input < input_end; ++item) {
      if ((flags & (1u << item)) == 0) {
        if (out == kLznt1ChunkBytes) return finish(Lznt1ChunkEnd::kDamaged);
        output[out++] = *input++;
        continue;
      }
      if (input_end - input < 2 || out == 0) return finish(Lznt1ChunkEnd::kDamaged);
      const unsigned token = Common::Le16(input);
      input += 2;
      const unsigned bits = LengthBits(out);
      const size_t length = (token & ((1u << bits) - 1)) + 3;
      const size_t displacement = (token >> bits) + 1;
      if (displacement > out || length > kLznt1ChunkBytes - out) return finish(Lznt1ChunkEnd::kDamaged);
      // Byte by byte: a displacement shorter than the length repeats what
      // this copy has just written.
      const uint8_t* from = output + out - displacement;
      for (size_t i = 0; i < length; ++i) output[out + i] = from[i];
      out += length;
    }
  }
  return finish(Lznt1ChunkEnd::kComplete);
}

void DecompressUnit(uint8_t* buffer, size_t size) {
  if (size != 8192 && size != 16384 && size != 32768 && size != 65536) {
    ThrowInternalError(1, kSiteFile, "Internal error: invalid size to decompress");
  }
  ArrayPtr<uint8_t> scratch(new uint8_t[size]);
  const uint8_t* in = buffer;
  const uint8_t* const in_end = buffer + size;
  size_t out = 0;
  while (out < size) {
    if (in_end - in < 3) break;
    const unsigned header = Common::Le16(in);
    in += 2;
    if (header == 0) break;  // the end mark
    const size_t data = (header & 0xFFF) + 1u;
    if (data > static_cast<size_t>(in_end - in)) throw FullCopyingRequired(2, kSiteFile);
    if (header & 0x8000) {
      if (DecompressLznt1Chunk(scratch.Get() + out, in, in + data) != Lznt1ChunkEnd::kComplete) {
        throw FullCopyingRequired(3, kSiteFile);
      }
    } else {
      // Only a whole 4096-byte chunk is ever stored uncompressed.
      if (data != kLznt1ChunkBytes) throw FullCopyingRequired(4, kSiteFile);
      std::memcpy(scratch.Get() + out, in, kLznt1ChunkBytes);
    }
    in += data;
    out += kLznt1ChunkBytes;
  }
  std::memset(scratch.Get() + out, 0, size - out);
  std::memcpy(buffer, scratch.Get(), size);
}

}  // namespace resizer
