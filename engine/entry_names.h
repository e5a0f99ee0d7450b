// The one rule for names that listers build from disk bytes: what a safe entry name is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace resizer {

// What is wrong with an entry name, if anything.
enum class EntryNameProblem {
  kNone = 0,
  kEmpty,    // no characters
  kSlash,    // holds "/": a path separator inside one component
  kNul,      // holds a NUL character
  kDotName,  // "." or "..", which only the real dot entries may carry
};

// Checks `length` units of a UTF-16 name (no terminator expected), or
// `length` bytes of an 8-bit one. Every lister refuses (with its family's
// corrupt-directory error) or escapes a name with a problem, so that a
// restore built on a listing never leaves its target. Pure functions.
EntryNameProblem CheckEntryName(const uint16_t* name, size_t length);
EntryNameProblem CheckEntryName(const char* name, size_t length);

inline bool IsSafeEntryName(const uint16_t* name, size_t length) {
  return CheckEntryName(name, length) == EntryNameProblem::kNone;
}
inline bool IsSafeEntryName(const char* name, size_t length) {
  return CheckEntryName(name, length) == EntryNameProblem::kNone;
}

}  // namespace resizer
