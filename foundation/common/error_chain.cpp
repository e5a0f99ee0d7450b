// Common::ParseErrorChain: serialized error chains and the named-values record kind they build.
//
// A serialized chain (integers little-endian) is one version byte (1), then
// records, outermost error first, each:
//   code (4; 0 ends the chain), site id low (4), site id high (4),
//   text (UTF-8, 0-terminated),
//   named values: name (8-bit, non-empty, 0-terminated), type byte, value;
//     'N' 8 bytes of a 64-bit number, 'W' UTF-8 text and 'A' 8-bit text,
//     both 0-terminated,
//   a 0 byte (empty name) that ends the values.
// Parsing stops at the first fault; the records completed before it are
// the result.
#include <orvik/error.h>
#include "foundation/common/byte_order.h"

#include "foundation/common/error_record.h"
#include "foundation/common/utf8.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace Common {

namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kRecordHead = 12;  // code, site id low, site id high
constexpr unsigned char kNumberType = 'N';
constexpr unsigned char kWideType = 'W';
constexpr unsigned char kAnsiType = 'A';

// The named-values kind. Behind these fields: one 32-bit value position per
// name, the UTF-16 text, the comma-separated names list, then each value as
// its type byte followed by the payload ('N' the 8 serialized bytes, 'W'
// UTF-16 with terminator and its type byte placed so that the units are
// 2-aligned, 'A' the bytes with terminator).
struct NamedValuesRecord {
  SizedTextRecord base;
  uint32_t names;        // position of the names list
  uint32_t value_count;  // number of names and of value positions
};

const NamedValuesRecord* AsNamed(const ErrorRecord* record) {
  return reinterpret_cast<const NamedValuesRecord*>(record);
}

const unsigned char* BlockOf(const ErrorRecord* record) {
  return reinterpret_cast<const unsigned char*>(record);
}

// The position of the value called `name` whose type byte is `type`, or 0.
uint32_t FindValue(const ErrorRecord* record, const char* name, unsigned char type) {
  if (name == nullptr) return 0;
  const NamedValuesRecord* named = AsNamed(record);
  const unsigned char* block = BlockOf(record);
  uint32_t size = named->base.size;
  if (named->names == 0 || named->names >= size) return 0;
  const char* list = reinterpret_cast<const char*>(block + named->names);
  size_t name_length = std::strlen(name);
  uint32_t index = 0;
  for (const char* entry = list; index < named->value_count; ++index) {
    const char* comma = std::strchr(entry, ',');
    size_t entry_length = comma == nullptr ? std::strlen(entry) : size_t(comma - entry);
    if (entry_length == name_length && std::memcmp(entry, name, name_length) == 0) {
      uint32_t position = 0;
      std::memcpy(&position, block + sizeof(NamedValuesRecord) + index * sizeof(uint32_t),
                  sizeof(position));
      if (position < sizeof(NamedValuesRecord) || position >= size) return 0;
      return block[position] == type ? position + 1 : 0;
    }
    if (comma == nullptr) break;
    entry = comma + 1;
  }
  return 0;
}

uint64_t GetNamedNumber(const ErrorRecord* record, const char* name) {
  uint32_t payload = FindValue(record, name, kNumberType);
  if (payload == 0 || payload + 8 > AsNamed(record)->base.size) return 0;
  const unsigned char* p = BlockOf(record) + payload;
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

const char* GetNamedAnsi(const ErrorRecord* record, const char* name) {
  uint32_t payload = FindValue(record, name, kAnsiType);
  return payload == 0 ? nullptr : reinterpret_cast<const char*>(BlockOf(record) + payload);
}

const unsigned short* GetNamedWide(const ErrorRecord* record, const char* name) {
  uint32_t payload = FindValue(record, name, kWideType);
  return payload == 0 ? nullptr
                      : reinterpret_cast<const unsigned short*>(BlockOf(record) + payload);
}

const char* GetNamedNames(const ErrorRecord* record) {
  const NamedValuesRecord* named = AsNamed(record);
  if (named->names == 0 || named->names >= named->base.size) return "";
  return reinterpret_cast<const char*>(BlockOf(record) + named->names);
}

void GetNamedText(const ErrorRecord* record, Utf16String& out) {
  const SizedTextRecord* sized = &AsNamed(record)->base;
  const auto* text = static_cast<const unsigned short*>(ResolveText(sized, sized->text));
  if (text == nullptr) {
    out.clear();
  } else {
    out.assign(text, WideLength(text));
  }
}

void DestroyNamed(ErrorRecord* record) { FreeRecordBlock(record); }

const ErrorOperations kNamedValuesOperations = {
    DestroyNamed, CloneSizedRecord, GetNamedText, GetNamedNumber, GetNamedAnsi, GetNamedWide,
    GetNamedNames, true,
};

uint32_t ReadLe32(const unsigned char* p) { return Common::Le32(p); }

// One named value as scanned from the buffer.
struct ScannedValue {
  size_t name;           // offset of the name in the buffer
  size_t name_length;
  unsigned char type;
  size_t payload;        // offset of the payload in the buffer
  size_t payload_bytes;  // 'N': 8; 'A': with terminator; 'W': unused
  Utf16String wide;      // 'W': the decoded text
};

// One record as scanned, before its block is built.
struct ScannedRecord {
  int32_t code = 0;
  uint32_t site_low = 0;
  uint32_t site_high = 0;
  Utf16String text;
  std::vector<ScannedValue> values;
  size_t end = 0;  // offset just past the record in the buffer
};

// Decodes the UTF-8 text at [begin, begin + bytes) (no terminator inside).
bool DecodeUtf8(const unsigned char* begin, size_t bytes, Utf16String& out) {
  if (bytes == 0) {
    out.clear();
    return true;
  }
  if (bytes > UINT32_MAX - 1) return false;
  return Utf8ToWide(out, reinterpret_cast<const char*>(begin), static_cast<unsigned>(bytes));
}

// Scans the record at `at`; false at any fault (the record is then dropped).
bool ScanRecord(const unsigned char* buffer, size_t length, size_t at, ScannedRecord& record) {
  if (length - at < kRecordHead) return false;
  record.code = static_cast<int32_t>(ReadLe32(buffer + at));
  if (record.code == 0) return false;
  record.site_low = ReadLe32(buffer + at + 4);
  record.site_high = ReadLe32(buffer + at + 8);
  size_t p = at + kRecordHead;
  const void* text_end = std::memchr(buffer + p, 0, length - p);
  if (text_end == nullptr) return false;
  size_t text_bytes = static_cast<const unsigned char*>(text_end) - (buffer + p);
  if (!DecodeUtf8(buffer + p, text_bytes, record.text)) return false;
  p += text_bytes + 1;
  for (;;) {
    if (p >= length) return false;  // no end of values
    if (buffer[p] == 0) {
      ++p;
      break;
    }
    const void* name_end = std::memchr(buffer + p, 0, length - p);
    if (name_end == nullptr) return false;
    ScannedValue value;
    value.name = p;
    value.name_length = static_cast<const unsigned char*>(name_end) - (buffer + p);
    // NOTE: the names list is comma-separated, so a name with a comma could
    // never be found again; such a record is malformed.
    if (std::memchr(buffer + p, ',', value.name_length) != nullptr) return false;
    size_t after = p + value.name_length + 1;
    if (length - after < 2) return false;  // type byte and start of the value
    value.type = buffer[after];
    value.payload = after + 1;
    size_t left = length - value.payload;
    if (value.type == kNumberType) {
      if (left < 8) return false;
      value.payload_bytes = 8;
    } else if (value.type == kWideType || value.type == kAnsiType) {
      const void* end = std::memchr(buffer + value.payload, 0, left);
      if (end == nullptr) return false;
      value.payload_bytes = static_cast<const unsigned char*>(end) - (buffer + value.payload) + 1;
      if (value.type == kWideType &&
          !DecodeUtf8(buffer + value.payload, value.payload_bytes - 1, value.wide)) {
        return false;
      }
    } else {
      return false;
    }
    p = value.payload + value.payload_bytes;
    record.values.push_back(std::move(value));
  }
  record.end = p;
  return true;
}

// Builds the block of a scanned record; null when no memory is left.
ErrorRecord* BuildNamedRecord(const unsigned char* buffer, const ScannedRecord& scanned) {
  size_t count = scanned.values.size();
  size_t text_position = sizeof(NamedValuesRecord) + count * sizeof(uint32_t);
  size_t names_position = text_position + (scanned.text.size() + 1) * sizeof(unsigned short);
  // Names joined by commas, with one terminator.
  size_t names_bytes = count == 0 ? 1 : 0;
  for (const ScannedValue& value : scanned.values) names_bytes += value.name_length + 1;
  size_t size = names_position + names_bytes;
  for (const ScannedValue& value : scanned.values) {
    if (value.type == kWideType) {
      if (size % 2 == 0) ++size;  // the type byte goes at an odd position
      size += 1 + (value.wide.size() + 1) * sizeof(unsigned short);
    } else {
      size += 1 + value.payload_bytes;
    }
  }
  if (size > UINT32_MAX) return nullptr;

  ErrorRecord* record = AllocateRecord(size, &kNamedValuesOperations, scanned.site_low,
                                       scanned.site_high, scanned.code);
  if (record == nullptr) return nullptr;
  auto* named = reinterpret_cast<NamedValuesRecord*>(record);
  unsigned char* block = reinterpret_cast<unsigned char*>(record);
  named->base.size = static_cast<uint32_t>(size);
  named->base.text = text_position;
  named->names = static_cast<uint32_t>(names_position);
  named->value_count = static_cast<uint32_t>(count);
  std::memcpy(block + text_position, scanned.text.c_str(),
              (scanned.text.size() + 1) * sizeof(unsigned short));

  size_t at = names_position;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) block[at++] = ',';
    std::memcpy(block + at, buffer + scanned.values[i].name, scanned.values[i].name_length);
    at += scanned.values[i].name_length;
  }
  block[at++] = 0;

  for (size_t i = 0; i < count; ++i) {
    const ScannedValue& value = scanned.values[i];
    if (value.type == kWideType && at % 2 == 0) block[at++] = 0;
    uint32_t position = static_cast<uint32_t>(at);
    std::memcpy(block + sizeof(NamedValuesRecord) + i * sizeof(uint32_t), &position,
                sizeof(position));
    block[at++] = value.type;
    if (value.type == kWideType) {
      size_t bytes = (value.wide.size() + 1) * sizeof(unsigned short);
      std::memcpy(block + at, value.wide.c_str(), bytes);
      at += bytes;
    } else {
      std::memcpy(block + at, buffer + value.payload, value.payload_bytes);
      at += value.payload_bytes;
    }
  }
  return record;
}

}  // namespace

Error ParseErrorChain(const unsigned char* buffer, unsigned length) noexcept {
  Error result;
  if (buffer == nullptr || length < 1 || buffer[0] != kVersion) return result;
  ErrorRecord* last = nullptr;
  size_t at = 1;
  try {
    while (at < length) {
      ScannedRecord scanned;
      if (!ScanRecord(buffer, length, at, scanned)) break;
      ErrorRecord* record = BuildNamedRecord(buffer, scanned);
      if (record == nullptr) break;
      if (last == nullptr) {
        result.Assign(record);
      } else {
        record->references = 1;  // held by the link of the record before it
        last->next = record;
      }
      last = record;
      at = scanned.end;
    }
  } catch (...) {
    // No memory while scanning: the records completed so far are the result.
  }
  return result;
}

}  // namespace Common
