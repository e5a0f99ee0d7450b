// The process-wide converter between the system's byte file names and UTF-16 names.
#pragma once

#include <unicode/ucnv.h>

#include <string>
#include <vector>

#include "foundation/common/mutex.h"
#include "foundation/common/utf8.h"

namespace Common {

// The conversions below throw Icu()'s error (code 1, the soname of libicuuc as
// its token) when that library cannot be loaded.

// The UTF-16 form of a null-terminated byte name, null-terminated, in an array
// the caller frees with delete[]; null when the name is null or the conversion
// fails. Bytes the system's character set cannot decode become U+F880-U+F8FF
// (0xF800 | byte), so every byte name converts and comes back unchanged.
// Safe for concurrent use.
unsigned short* FileNameToUnicodeBuffer(const char* name);

// The same as a string; empty when the conversion fails.
Utf16String FileNameToUnicode(const char* name);

// The byte form of a null-terminated UTF-16 name, null-terminated, in an array
// the caller frees with delete[]; null when the name is null or holds a
// character the system's character set cannot represent. U+F880-U+F8FF become
// the bytes 0x80-0xFF. Safe for concurrent use.
char* FileNameFromUnicode(const unsigned short* name);

// One converter between byte names in a character set and UTF-16, with the
// escape of undecodable bytes into U+F880-U+F8FF. The functions above use one
// over the system's character set (ICU's default converter); tests build
// others over named character sets.
//
// The mapping is a bijection on byte names: a byte name whose character set
// decodes a sequence to a character in U+F880-U+F8FF itself (possible in
// UTF-8) gets that sequence escaped byte by byte too, so that converting back
// cannot turn it into the single byte of an escape.
// Safe for concurrent use: conversions are serialised by the converter's mutex.
class FileNameConverter {
 public:
  // `charset` null: the system's character set.
  explicit FileNameConverter(const char* charset);
  ~FileNameConverter();
  FileNameConverter(const FileNameConverter&) = delete;
  FileNameConverter& operator=(const FileNameConverter&) = delete;

  // False when the name cannot be converted (the output is then empty).
  bool ToUnicode(const char* name, Utf16String& out);
  bool FromUnicode(const unsigned short* name, std::string& out);

  // The ICU name of the character set in use, "" when none could be opened.
  std::string CharsetName();

 private:
  friend struct FileNameConverterCallbacks;
  bool OpenLocked();

  Mutex mutex_;
  std::string charset_;  // empty: ICU's default converter
  UConverter* converter_ = nullptr;
  bool open_failed_ = false;
  // Written by the decoding callback during one conversion (under mutex_):
  // the output buffer's start and the output positions the callback escaped.
  const UChar* target_base_ = nullptr;
  std::vector<size_t> escaped_;
};

}  // namespace Common
