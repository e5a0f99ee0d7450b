// Loading shared libraries at run time, and the path of the library's own file.
#pragma once

#include "foundation/common/utf8.h"

#include <orvik/error.h>

#include <memory>

namespace Common {

// A loaded shared library; destroying it unloads it (dlclose). Symbol lookups
// may run from any thread (dlsym is thread-safe); the object itself is owned
// and destroyed by one holder.
class SharedLibrary {
 public:
  virtual ~SharedLibrary();
  // The address of the named symbol, null when the library has none.
  virtual void* GetSymbol(const char* name) = 0;
  // The path the library was loaded by, as the caller gave it.
  virtual Utf16String GetPath() const = 0;
};

// Loads the library at a UTF-16 path (converted to UTF-8) with lazy binding.
// Failure throws Common::Error code 1, text "Cannot load the dynamic library."
// and the path as its token. Its inner cause is the errno of the file when a
// path (one with a "/", or an empty one) cannot be opened, else the loader's
// own message (which names the library and says why); the loader sets no
// errno of its own. A path without a "/" is looked up by the system's search
// rules, so callers that load code they rely on pass an absolute path.
std::unique_ptr<SharedLibrary> LoadSharedLibrary(const unsigned short* path);

// LoadSharedLibrary of a library named by its soname (ASCII, found by the
// system's search rules), for a dependency loaded on first use. Failure
// throws LoadSharedLibrary's error, whose token is the soname.
std::unique_ptr<SharedLibrary> LoadLibraryBySoname(const char* soname);

// The error of a library that was loaded but lacks the function `name`: code
// 1, the text "Cannot load the dynamic library." with the library's path as
// its token, and an inner record whose text names the missing function.
Error MissingFunctionError(const SharedLibrary& library, const char* name);

// Sets `out` to the named function of `library`; false when it has none.
template <class F>
bool FindFunction(SharedLibrary& library, const char* name, F& out) {
  out = reinterpret_cast<F>(library.GetSymbol(name));
  return out != nullptr;
}

// FindFunction that throws MissingFunctionError when the library lacks it.
template <class F>
void RequireFunction(SharedLibrary& library, const char* name, F& out) {
  if (!FindFunction(library, name, out)) throw MissingFunctionError(library, name);
}

// The absolute path of the file this code lives in: liborvik.so, or the
// program itself when the library is linked statically (then taken from
// /proc/self/exe, never from argv[0]). Computed once, thread-safely; "" when it
// cannot be named for sure.
const char* GetModulePath();

// GetModulePath() with each byte widened to one UTF-16 unit.
const unsigned short* GetModulePathW();

// The folder part of GetModulePath() (without the final "/"), "" when unknown.
std::string GetModuleDirectory();

}  // namespace Common
