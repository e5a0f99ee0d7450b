// The ICU functions the library calls, looked up in libicuuc when the first conversion needs them.
#include "foundation/common/icu_functions.h"

#include "foundation/common/shared_library.h"

namespace Common {

// The exported name of an ICU function: the headers rename every entry point
// to carry the library's major version ("ucnv_open" is "ucnv_open_72").
#define ORVIK_ICU_NAME_OF(renamed) #renamed
#define ORVIK_ICU_NAME(function) ORVIK_ICU_NAME_OF(function)

const IcuFunctions* Icu() {
  static const IcuFunctions* const functions = []() -> const IcuFunctions* {
    static IcuFunctions found;
    static SharedLibrary* library = LoadOptionalLibrary(ORVIK_LIBICUUC_SONAME).release();  // kept reachable, never freed
    if (library == nullptr) return nullptr;
    SharedLibrary& l = *library;
    // Every entry point, then both callbacks (exported as functions too).
    if (!FindFunction(l, ORVIK_ICU_NAME(ucnv_open), found.open) || !FindFunction(l, ORVIK_ICU_NAME(ucnv_close), found.close) ||
        !FindFunction(l, ORVIK_ICU_NAME(ucnv_reset), found.reset) ||
        !FindFunction(l, ORVIK_ICU_NAME(ucnv_resetToUnicode), found.reset_to_unicode) ||
        !FindFunction(l, ORVIK_ICU_NAME(ucnv_resetFromUnicode), found.reset_from_unicode) ||
        !FindFunction(l, ORVIK_ICU_NAME(ucnv_getName), found.get_name) ||
        !FindFunction(l, ORVIK_ICU_NAME(ucnv_setToUCallBack), found.set_to_unicode_callback) ||
        !FindFunction(l, ORVIK_ICU_NAME(ucnv_setFromUCallBack), found.set_from_unicode_callback) ||
        !FindFunction(l, ORVIK_ICU_NAME(ucnv_toUChars), found.to_uchars) ||
        !FindFunction(l, ORVIK_ICU_NAME(ucnv_fromUChars), found.from_uchars) ||
        !FindFunction(l, ORVIK_ICU_NAME(ucnv_toUnicode), found.to_unicode) ||
        !FindFunction(l, ORVIK_ICU_NAME(ucnv_cbToUWriteUChars), found.callback_write_uchars) ||
        !FindFunction(l, ORVIK_ICU_NAME(u_strToLower), found.str_to_lower) ||
        !FindFunction(l, ORVIK_ICU_NAME(UCNV_TO_U_CALLBACK_STOP), found.to_unicode_stop) ||
        !FindFunction(l, ORVIK_ICU_NAME(UCNV_FROM_U_CALLBACK_STOP), found.from_unicode_stop)) {
      delete library;
      library = nullptr;
      return nullptr;
    }
    return &found;
  }();
  return functions;
}

}  // namespace Common
