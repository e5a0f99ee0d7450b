// The ICU functions the library calls, looked up in libicuuc when the first conversion needs them.
#include "foundation/common/icu_functions.h"

#include "foundation/common/shared_library.h"

namespace Common {

namespace {

// The exported name of an ICU function: the headers rename every entry point
// to carry the library's major version ("ucnv_open" is "ucnv_open_72").
#define ORVIK_ICU_NAME_OF(renamed) #renamed
#define ORVIK_ICU_NAME(function) ORVIK_ICU_NAME_OF(function)

template <class F>
bool Find(SharedLibrary& library, const char* name, F& out) {
  out = reinterpret_cast<F>(library.GetSymbol(name));
  return out != nullptr;
}

}  // namespace

const IcuFunctions* Icu() {
  static const IcuFunctions* const functions = []() -> const IcuFunctions* {
    static IcuFunctions found;
    Utf16String name;
    for (const char* c = ORVIK_LIBICUUC_SONAME; *c != 0; ++c) name.push_back(static_cast<unsigned char>(*c));
    static SharedLibrary* library = nullptr;  // kept reachable, never freed
    try {
      library = LoadSharedLibrary(name.c_str()).release();
    } catch (...) {
      return nullptr;
    }
    SharedLibrary& l = *library;
    if (!Find(l, ORVIK_ICU_NAME(ucnv_open), found.open) || !Find(l, ORVIK_ICU_NAME(ucnv_close), found.close) ||
        !Find(l, ORVIK_ICU_NAME(ucnv_reset), found.reset) ||
        !Find(l, ORVIK_ICU_NAME(ucnv_resetToUnicode), found.reset_to_unicode) ||
        !Find(l, ORVIK_ICU_NAME(ucnv_resetFromUnicode), found.reset_from_unicode) ||
        !Find(l, ORVIK_ICU_NAME(ucnv_getName), found.get_name) ||
        !Find(l, ORVIK_ICU_NAME(ucnv_setToUCallBack), found.set_to_unicode_callback) ||
        !Find(l, ORVIK_ICU_NAME(ucnv_setFromUCallBack), found.set_from_unicode_callback) ||
        !Find(l, ORVIK_ICU_NAME(ucnv_toUChars), found.to_uchars) ||
        !Find(l, ORVIK_ICU_NAME(ucnv_fromUChars), found.from_uchars) ||
        !Find(l, ORVIK_ICU_NAME(ucnv_toUnicode), found.to_unicode) ||
        !Find(l, ORVIK_ICU_NAME(ucnv_cbToUWriteUChars), found.callback_write_uchars) ||
        !Find(l, ORVIK_ICU_NAME(u_strToLower), found.str_to_lower) ||
        !Find(l, ORVIK_ICU_NAME(UCNV_TO_U_CALLBACK_STOP), found.to_unicode_stop) ||
        !Find(l, ORVIK_ICU_NAME(UCNV_FROM_U_CALLBACK_STOP), found.from_unicode_stop)) {
      delete library;
      library = nullptr;
      return nullptr;
    }
    return &found;
  }();
  return functions;
}

}  // namespace Common
