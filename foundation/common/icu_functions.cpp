// The ICU functions the library calls, looked up in libicuuc when the first conversion needs them.
#include "foundation/common/icu_functions.h"

#include "foundation/common/shared_library.h"

#include <orvik/error.h>

namespace Common {

// The exported name of an ICU function: the headers rename every entry point
// to carry the library's major version ("ucnv_open" is "ucnv_open_72").
#define ORVIK_ICU_NAME_OF(renamed) #renamed
#define ORVIK_ICU_NAME(function) ORVIK_ICU_NAME_OF(function)

IcuFunctions LoadIcuFunctions(const char* soname) {
  // Kept loaded for the process's life, as a library named at link time is.
  SharedLibrary& l = *LoadLibraryBySoname(soname).release();
  IcuFunctions found;
  found.library = &l;
  try {
    // Every entry point, then both callbacks (exported as functions too).
    RequireFunction(l, ORVIK_ICU_NAME(ucnv_open), found.open);
    RequireFunction(l, ORVIK_ICU_NAME(ucnv_close), found.close);
    RequireFunction(l, ORVIK_ICU_NAME(ucnv_reset), found.reset);
    RequireFunction(l, ORVIK_ICU_NAME(ucnv_resetToUnicode), found.reset_to_unicode);
    RequireFunction(l, ORVIK_ICU_NAME(ucnv_resetFromUnicode), found.reset_from_unicode);
    RequireFunction(l, ORVIK_ICU_NAME(ucnv_getName), found.get_name);
    RequireFunction(l, ORVIK_ICU_NAME(ucnv_setToUCallBack), found.set_to_unicode_callback);
    RequireFunction(l, ORVIK_ICU_NAME(ucnv_setFromUCallBack), found.set_from_unicode_callback);
    RequireFunction(l, ORVIK_ICU_NAME(ucnv_toUChars), found.to_uchars);
    RequireFunction(l, ORVIK_ICU_NAME(ucnv_fromUChars), found.from_uchars);
    RequireFunction(l, ORVIK_ICU_NAME(ucnv_toUnicode), found.to_unicode);
    RequireFunction(l, ORVIK_ICU_NAME(ucnv_cbToUWriteUChars), found.callback_write_uchars);
    RequireFunction(l, ORVIK_ICU_NAME(u_strToLower), found.str_to_lower);
    RequireFunction(l, ORVIK_ICU_NAME(UCNV_TO_U_CALLBACK_STOP), found.to_unicode_stop);
    RequireFunction(l, ORVIK_ICU_NAME(UCNV_FROM_U_CALLBACK_STOP), found.from_unicode_stop);
  } catch (...) {
    delete &l;
    throw;
  }
  return found;
}

const IcuFunctions& Icu() {
  // The outcome of the one load: the functions, or the error every call raises.
  struct Outcome {
    IcuFunctions functions;
    Error error;
  };
  static const Outcome outcome = [] {
    Outcome o;
    try {
      o.functions = LoadIcuFunctions(ORVIK_LIBICUUC_SONAME);
    } catch (const Error& e) {
      o.error = e;
    }
    return o;
  }();
  if (outcome.error.GetCode() != 0) throw outcome.error;
  return outcome.functions;
}

}  // namespace Common
