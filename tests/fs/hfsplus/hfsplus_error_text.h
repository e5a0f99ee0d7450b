// HFS+ tests: the text of the engine error a call raises ("" when it raises none).
#pragma once

#include <orvik/error.h>

#include <string>

namespace hfsplus_test {

template <typename F>
std::string ErrorTextOf(F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    Common::Utf16String text;
    e.GetText(text);
    return std::string(text.begin(), text.end());
  }
  return "";
}

constexpr const char* kIndexError = "Internal error: Index of the array item is out of order";
constexpr const char* kNoSpaceError = "Internal error: Buffer has no free space";
constexpr const char* kNullError = "Internal error: Pointer has NULL value";
constexpr const char* kConstructError = "Internal error: Cannot construct object";
constexpr const char* kExtentError = "Internal error: Extent is corrupted";

}  // namespace hfsplus_test
