// The process-wide code-page converter behind TextToUnicode and UnicodeToText.
#include "foundation/common/text_conversion.h"

#include <unicode/ucnv.h>
#include <unicode/locid.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "foundation/common/catalogue.h"
#include "foundation/common/mutex.h"

namespace Common {

namespace {

// The name catalogue entry 26 carries, used when the catalogue is not loaded.
constexpr const char kDefaultCodePageName[] = "windows-850";

// The converter, opened on first use with callbacks that stop at every byte or
// character the code page does not define, so that a failed conversion is
// reported instead of being replaced silently. Closed at exit.
class CodePageConverter {
 public:
  CodePageConverter() {
    UErrorCode status = U_ZERO_ERROR;
    converter_ = ucnv_open(TextCodePageName(), &status);
    if (U_FAILURE(status)) {
      converter_ = nullptr;
      return;
    }
    ucnv_setToUCallBack(converter_, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(converter_, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                          &status);
    if (U_FAILURE(status)) {
      ucnv_close(converter_);
      converter_ = nullptr;
    }
  }
  ~CodePageConverter() {
    if (converter_ != nullptr) ucnv_close(converter_);
  }
  CodePageConverter(const CodePageConverter&) = delete;
  CodePageConverter& operator=(const CodePageConverter&) = delete;

  Mutex& mutex() { return mutex_; }
  UConverter* get() { return converter_; }  // null when it could not be opened

 private:
  Mutex mutex_;
  UConverter* converter_ = nullptr;  // used under mutex_
};

CodePageConverter& Converter() {
  static CodePageConverter converter;
  return converter;
}

}  // namespace

const char* TextCodePageName() {
  const char* name = CatalogueAnsiText(msg::kCodePageName);
  return name[0] != 0 ? name : kDefaultCodePageName;
}

bool TextToUnicode(Utf16String& out, const char* text, unsigned length) {
  out.clear();
  if (text == nullptr) return true;
  unsigned n = 0;
  while (n < length && text[n] != 0) ++n;
  if (n == 0) return true;

  CodePageConverter& converter = Converter();
  MutexGuard lock(converter.mutex());
  if (converter.get() == nullptr) return false;
  ucnv_reset(converter.get());
  // A byte of a single- or double-byte code page never gives more than two units.
  std::vector<UChar> buffer(2 * static_cast<size_t>(n) + 1);
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = ucnv_toUChars(converter.get(), buffer.data(), static_cast<int32_t>(buffer.size()),
                                text, static_cast<int32_t>(n), &status);
  if (U_FAILURE(status) || units < 0 || static_cast<size_t>(units) >= buffer.size()) return false;
  out.assign(reinterpret_cast<const unsigned short*>(buffer.data()), static_cast<size_t>(units));
  return true;
}

bool UnicodeToText(std::string& out, const unsigned short* text, unsigned max_units) {
  out.clear();
  if (text == nullptr) return true;
  unsigned n = 0;
  while (n < max_units && text[n] != 0) ++n;
  if (n == 0) return true;

  CodePageConverter& converter = Converter();
  MutexGuard lock(converter.mutex());
  if (converter.get() == nullptr) return false;
  ucnv_reset(converter.get());
  size_t capacity = 2 * static_cast<size_t>(n);
  std::vector<char> buffer(capacity + 1);
  UErrorCode status = U_ZERO_ERROR;
  int32_t bytes = ucnv_fromUChars(converter.get(), buffer.data(), static_cast<int32_t>(capacity),
                                  reinterpret_cast<const UChar*>(text), static_cast<int32_t>(n),
                                  &status);
  // A full buffer comes back as U_STRING_NOT_TERMINATED_WARNING and still fits.
  if (U_FAILURE(status) || bytes < 0 || static_cast<size_t>(bytes) > capacity) return false;
  out.assign(buffer.data(), static_cast<size_t>(bytes));
  return true;
}

bool ToLowerUnicode(Utf16String& text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
  icu::UnicodeString string(reinterpret_cast<const UChar*>(text.data()),
                            static_cast<int32_t>(text.size()));
  string.toLower(icu::Locale::getRoot());
  if (string.isBogus()) return false;
  text.assign(reinterpret_cast<const unsigned short*>(string.getBuffer()),
              static_cast<size_t>(string.length()));
  return true;
}

}  // namespace Common
