// File-name conversion through ICU (loaded on first use) with private-use escapes for undecodable bytes.
#include "foundation/posix/file_name_converter.h"

#include "foundation/common/icu_functions.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace Common {

namespace {

constexpr unsigned short kEscapeFirst = 0xF880;
constexpr unsigned short kEscapeLast = 0xF8FF;

bool IsEscape(unsigned unit) { return unit >= kEscapeFirst && unit <= kEscapeLast; }

}  // namespace

struct FileNameConverterCallbacks {
  // Bytes the character set cannot decode: one unit per byte, 0xF800 | byte
  // for bytes 0x80-0xFF, the byte itself below 0x80.
  static void ToUnicode(const void* context, UConverterToUnicodeArgs* args, const char* bytes,
                        int32_t length, UConverterCallbackReason reason, UErrorCode* status) {
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
    auto* self = static_cast<FileNameConverter*>(const_cast<void*>(context));
    *status = U_ZERO_ERROR;
    for (int32_t i = 0; i < length; ++i) {
      const unsigned char byte = static_cast<unsigned char>(bytes[i]);
      const UChar unit = static_cast<UChar>(byte >= 0x80 ? (0xF800 | byte) : byte);
      if (self->target_base_ != nullptr) {
        self->escaped_.push_back(static_cast<size_t>(args->target - self->target_base_));
      }
      Icu().callback_write_uchars(args, &unit, 1, 0, status);
      if (U_FAILURE(*status)) return;
    }
  }
};

FileNameConverter::FileNameConverter(const char* charset) {
  if (charset != nullptr) charset_ = charset;
}

FileNameConverter::~FileNameConverter() {
  if (converter_ != nullptr) Icu().close(converter_);
}

bool FileNameConverter::OpenLocked() {
  if (converter_ != nullptr) return true;
  if (open_failed_) return false;
  const IcuFunctions& icu = Icu();
  UErrorCode status = U_ZERO_ERROR;
  converter_ = icu.open(charset_.empty() ? nullptr : charset_.c_str(), &status);
  if (U_SUCCESS(status)) {
    icu.set_to_unicode_callback(converter_, &FileNameConverterCallbacks::ToUnicode, this, nullptr,
                                 nullptr, &status);
  }
  if (U_SUCCESS(status)) {
    icu.set_from_unicode_callback(converter_, icu.from_unicode_stop, nullptr, nullptr, nullptr,
                                   &status);
  }
  if (U_FAILURE(status)) {
    if (converter_ != nullptr) icu.close(converter_);
    converter_ = nullptr;
    open_failed_ = true;
    return false;
  }
  return true;
}

std::string FileNameConverter::CharsetName() {
  MutexGuard lock(mutex_);
  if (!OpenLocked()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  const char* name = Icu().get_name(converter_, &status);
  return U_SUCCESS(status) && name != nullptr ? name : "";
}

bool FileNameConverter::ToUnicode(const char* name, Utf16String& out) {
  out.clear();
  if (name == nullptr) return false;
  const size_t length = std::strlen(name);
  if (length == 0) return true;
  if (length > (1u << 20)) return false;  // no file name comes near this

  MutexGuard lock(mutex_);
  if (!OpenLocked()) return false;
  const IcuFunctions& icu = Icu();
  icu.reset_to_unicode(converter_);
  // No byte of a name gives more than two units, so the callback always
  // writes straight into this buffer and its positions are exact.
  std::vector<UChar> buffer(2 * length + 16);
  target_base_ = buffer.data();
  escaped_.clear();
  UChar* target = buffer.data();
  const char* source = name;
  UErrorCode status = U_ZERO_ERROR;
  icu.to_unicode(converter_, &target, buffer.data() + buffer.size(), &source, name + length,
                 nullptr, true, &status);
  target_base_ = nullptr;
  if (U_FAILURE(status)) return false;
  const size_t units = static_cast<size_t>(target - buffer.data());

  // Characters in the escape range that the character set decoded itself are
  // escaped byte by byte (their bytes are their encoding in the character set).
  size_t next_escaped = 0;
  for (size_t i = 0; i < units; ++i) {
    const unsigned unit = buffer[i];
    while (next_escaped < escaped_.size() && escaped_[next_escaped] < i) ++next_escaped;
    const bool by_callback = next_escaped < escaped_.size() && escaped_[next_escaped] == i;
    if (!IsEscape(unit) || by_callback) {
      out.push_back(static_cast<unsigned short>(unit));
      continue;
    }
    char bytes[8];
    UErrorCode encode_status = U_ZERO_ERROR;
    icu.reset_from_unicode(converter_);
    int32_t n = icu.from_uchars(converter_, bytes, sizeof(bytes), &buffer[i], 1, &encode_status);
    if (U_FAILURE(encode_status) || n <= 0 || n > static_cast<int32_t>(sizeof(bytes))) {
      out.clear();
      return false;
    }
    for (int32_t k = 0; k < n; ++k) {
      const unsigned char byte = static_cast<unsigned char>(bytes[k]);
      out.push_back(static_cast<unsigned short>(byte >= 0x80 ? (0xF800 | byte) : byte));
    }
  }
  return true;
}

bool FileNameConverter::FromUnicode(const unsigned short* name, std::string& out) {
  out.clear();
  if (name == nullptr) return false;
  size_t length = 0;
  while (name[length] != 0) ++length;
  if (length > (1u << 20)) return false;

  // Plain ASCII and escapes need no converter.
  bool simple = true;
  for (size_t i = 0; i < length && simple; ++i) simple = name[i] < 0x80 || IsEscape(name[i]);
  if (simple) {
    for (size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(name[i] & 0xFF));
    return true;
  }

  MutexGuard lock(mutex_);
  if (!OpenLocked()) return false;
  const IcuFunctions& icu = Icu();
  size_t i = 0;
  while (i < length) {
    if (IsEscape(name[i])) {
      out.push_back(static_cast<char>(name[i] & 0xFF));
      ++i;
      continue;
    }
    size_t end = i;
    while (end < length && !IsEscape(name[end])) ++end;
    const auto* run = reinterpret_cast<const UChar*>(name + i);
    const int32_t run_length = static_cast<int32_t>(end - i);
    icu.reset_from_unicode(converter_);
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = icu.from_uchars(converter_, nullptr, 0, run, run_length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING) {
      out.clear();
      return false;
    }
    std::vector<char> bytes(static_cast<size_t>(needed) + 1);
    status = U_ZERO_ERROR;
    icu.reset_from_unicode(converter_);
    int32_t got = icu.from_uchars(converter_, bytes.data(), static_cast<int32_t>(bytes.size()),
                                  run, run_length, &status);
    if (U_FAILURE(status) || got != needed) {
      out.clear();
      return false;
    }
    out.append(bytes.data(), static_cast<size_t>(got));
    i = end;
  }
  // A character set that encodes some character with a 0 byte cannot name a file.
  if (out.find('\0') != std::string::npos) {
    out.clear();
    return false;
  }
  return true;
}

namespace {

FileNameConverter& SystemConverter() {
  // Never destroyed: file objects in static storage may convert names at exit.
  static FileNameConverter* converter = new FileNameConverter(nullptr);
  return *converter;
}

}  // namespace

unsigned short* FileNameToUnicodeBuffer(const char* name) {
  Utf16String wide;
  if (!SystemConverter().ToUnicode(name, wide)) return nullptr;
  auto* buffer = new (std::nothrow) unsigned short[wide.size() + 1];
  if (buffer == nullptr) return nullptr;
  std::memcpy(buffer, wide.data(), wide.size() * sizeof(unsigned short));
  buffer[wide.size()] = 0;
  return buffer;
}

Utf16String FileNameToUnicode(const char* name) {
  Utf16String wide;
  if (!SystemConverter().ToUnicode(name, wide)) wide.clear();
  return wide;
}

char* FileNameFromUnicode(const unsigned short* name) {
  std::string bytes;
  if (!SystemConverter().FromUnicode(name, bytes)) return nullptr;
  auto* buffer = new (std::nothrow) char[bytes.size() + 1];
  if (buffer == nullptr) return nullptr;
  std::memcpy(buffer, bytes.data(), bytes.size());
  buffer[bytes.size()] = 0;
  return buffer;
}

}  // namespace Common
