// The ICU functions the library calls, looked up in libicuuc when the first conversion needs them.
#pragma once

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

namespace Common {

// The converter and case-mapping entry points of libicuuc, and its two
// stopping callbacks. Filled once; read-only afterwards, so safe for
// concurrent use.
struct IcuFunctions {
  decltype(&ucnv_open) open = nullptr;
  decltype(&ucnv_close) close = nullptr;
  decltype(&ucnv_reset) reset = nullptr;
  decltype(&ucnv_resetToUnicode) reset_to_unicode = nullptr;
  decltype(&ucnv_resetFromUnicode) reset_from_unicode = nullptr;
  decltype(&ucnv_getName) get_name = nullptr;
  decltype(&ucnv_setToUCallBack) set_to_unicode_callback = nullptr;
  decltype(&ucnv_setFromUCallBack) set_from_unicode_callback = nullptr;
  decltype(&ucnv_toUChars) to_uchars = nullptr;
  decltype(&ucnv_fromUChars) from_uchars = nullptr;
  decltype(&ucnv_toUnicode) to_unicode = nullptr;
  decltype(&ucnv_cbToUWriteUChars) callback_write_uchars = nullptr;
  decltype(&u_strToLower) str_to_lower = nullptr;
  UConverterToUCallback to_unicode_stop = nullptr;      // UCNV_TO_U_CALLBACK_STOP
  UConverterFromUCallback from_unicode_stop = nullptr;  // UCNV_FROM_U_CALLBACK_STOP
  // The loaded library the functions live in; never unloaded.
  const class SharedLibrary* library = nullptr;
};

// The functions of the libicuuc the library was built against, loaded by its
// soname on the first call (a program that converts no text never maps ICU).
// When that library cannot be loaded, or lacks one of the functions, every
// call throws the same Common::Error: code 1, "Cannot load the dynamic
// library.", the soname as its token (LoadLibraryBySoname's and
// MissingFunctionError's errors). The library is never unloaded, so a
// converter closed at exit still has its functions.
const IcuFunctions& Icu();

// The same functions looked up in the library named `soname`, loaded afresh
// and kept loaded; throws as Icu() does. Icu() is this over the built-in
// soname, called once.
IcuFunctions LoadIcuFunctions(const char* soname);

}  // namespace Common
