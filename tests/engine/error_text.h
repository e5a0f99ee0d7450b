// Test helpers for engine errors: the 8-bit form of an error's text and the check of an internal error.
#pragma once

#include <orvik/error.h>

#include <gtest/gtest.h>

#include <string>

namespace engine_test {

// The error's text with every UTF-16 unit narrowed (the engine's texts are ASCII).
inline std::string TextOf(const Common::Error& error) {
  std::basic_string<unsigned short> text;
  error.GetText(text);
  return std::string(text.begin(), text.end());
}

// Runs `f` and expects it to raise the internal error (0x70001) with `text`.
template <class F>
void ExpectInternalError(F f, const char* text) {
  try {
    f();
    ADD_FAILURE() << "no error for " << text;
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x70001);
    EXPECT_EQ(TextOf(error), text);
  }
}

}  // namespace engine_test
