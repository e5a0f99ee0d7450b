// The safe-entry-name rule shared by every file listing.
#include "engine/entry_names.h"

namespace resizer {

namespace {

template <class Unit>
EntryNameProblem Check(const Unit* name, size_t length) {
  if (name == nullptr || length == 0) return EntryNameProblem::kEmpty;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == 0) return EntryNameProblem::kNul;
    if (name[i] == '/') return EntryNameProblem::kSlash;
  }
  if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'))) return EntryNameProblem::kDotName;
  return EntryNameProblem::kNone;
}

}  // namespace

EntryNameProblem CheckEntryName(const uint16_t* name, size_t length) { return Check(name, length); }

EntryNameProblem CheckEntryName(const char* name, size_t length) { return Check(name, length); }

}  // namespace resizer
