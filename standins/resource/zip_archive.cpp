// Zip reading: end record, central directory, local header, inflate.
#include "standins/resource/zip_archive.h"
#include "foundation/common/byte_order.h"

#include <zlib.h>

#include <cstring>

namespace resource_standin {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 0xFFFF;

using Common::Le16;
using Common::Le32;

bool Inside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

bool Inflate(const unsigned char* in, uint32_t in_size, std::vector<unsigned char>& out, std::string& why) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
    why = "inflate cannot start";
    return false;
  }
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = in_size;
  unsigned char spare = 0;  // an empty member still needs somewhere to point
  z.next_out = out.empty() ? &spare : out.data();
  z.avail_out = out.empty() ? 1 : static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  uint64_t produced = z.total_out;
  inflateEnd(&z);
  // The stream must end exactly where the recorded size says.
  if (rc != Z_STREAM_END || produced != out.size()) {
    why = "the member's deflate data is damaged";
    return false;
  }
  return true;
}

}  // namespace

bool ExtractZipMember(const std::vector<unsigned char>& archive, const char* name,
                      std::vector<unsigned char>& out, std::string& why) {
  const unsigned char* base = archive.data();
  const uint64_t size = archive.size();
  if (size < kEndSize) {
    why = "not a zip archive";
    return false;
  }

  // The end record sits in the last 22 + 65535 bytes.
  uint64_t end = size - kEndSize;
  const uint64_t lowest = end > kMaxComment ? end - kMaxComment : 0;
  for (;;) {
    if (Le32(base + end) == kEndSignature && Le16(base + end + 20) == size - end - kEndSize) break;
    if (end == lowest) {
      why = "no zip end record";
      return false;
    }
    --end;
  }
  const unsigned char* e = base + end;
  if (Le16(e + 4) != 0 || Le16(e + 6) != 0 || Le16(e + 8) != Le16(e + 10)) {
    why = "multi-disk zip archives are not read";
    return false;
  }
  const uint32_t entries = Le16(e + 10);
  const uint32_t directory_size = Le32(e + 12);
  const uint32_t directory_offset = Le32(e + 16);
  if (!Inside(directory_offset, directory_size, end)) {
    why = "the central directory lies outside the archive";
    return false;
  }

  const size_t wanted = std::strlen(name);
  uint64_t at = directory_offset;
  const uint64_t directory_end = uint64_t{directory_offset} + directory_size;
  for (uint32_t i = 0; i < entries; ++i) {
    if (!Inside(at, kCentralSize, directory_end) || Le32(base + at) != kCentralSignature) {
      why = "damaged central directory";
      return false;
    }
    const unsigned char* c = base + at;
    const uint32_t flags = Le16(c + 8);
    const uint32_t method = Le16(c + 10);
    const uint32_t crc = Le32(c + 16);
    const uint32_t packed_size = Le32(c + 20);
    const uint32_t unpacked_size = Le32(c + 24);
    const uint32_t name_length = Le16(c + 28);
    const uint64_t record = kCentralSize + name_length + Le16(c + 30) + Le16(c + 32);
    const uint32_t local_offset = Le32(c + 42);
    if (!Inside(at, record, directory_end)) {
      why = "damaged central directory";
      return false;
    }
    at += record;
    if (name_length != wanted || std::memcmp(c + kCentralSize, name, wanted) != 0) continue;

    if ((flags & 0x1) != 0) {
      why = "encrypted members are not read";
      return false;
    }
    if (method != 0 && method != 8) {
      why = "unsupported compression method";
      return false;
    }
    if (unpacked_size > kMaxMemberSize || (method == 0 && packed_size != unpacked_size)) {
      why = "unusable member size";
      return false;
    }
    if (!Inside(local_offset, kLocalSize, directory_offset) ||
        Le32(base + local_offset) != kLocalSignature) {
      why = "damaged local header";
      return false;
    }
    const unsigned char* l = base + local_offset;
    const uint64_t data = uint64_t{local_offset} + kLocalSize + Le16(l + 26) + Le16(l + 28);
    if (!Inside(data, packed_size, directory_offset)) {
      why = "the member's data lies outside the archive";
      return false;
    }

    out.assign(unpacked_size, 0);
    if (method == 0) {
      if (unpacked_size != 0) std::memcpy(out.data(), base + data, unpacked_size);
    } else if (!Inflate(base + data, packed_size, out, why)) {
      return false;
    }
    if (static_cast<uint32_t>(crc32(0L, out.data(), static_cast<uInt>(out.size()))) != crc) {
      why = "the member's checksum does not match";
      return false;
    }
    return true;
  }
  why = std::string("no member ") + name;
  return false;
}

}  // namespace resource_standin
