// What a check found that does not stop it: damage a processor reports and goes on, or a condition it accepts but flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace resizer {

// One finding of a check. A processor that meets damage it can read past (or
// a condition its format accepts but that a peer checker rejects) records a
// finding and goes on; damage that stops the walk is thrown as the family's
// error class instead, and the caller turns that error into the verdict.
struct CheckFinding {
  // The error class code the damage belongs to (engine_errors.h, 0x700xx),
  // or 0 for a condition the format accepts and only flags.
  uint32_t code = 0;
  // The processor's flags-word bit that the condition sets (FAT 1, 2, 4; the
  // unowned-bitmap flag 8 of Ext and NTFS), 0 when none.
  uint32_t flag = 0;
  // Where: "inode 12", "FILE record 37", "cluster 1042", "directory entry
  // /DOCS/A.TXT", "group 3" ... Never empty.
  std::string where;
  // What, in words: "i_size below the mapped blocks" ...
  std::string what;
  // Whether the volume can still be read (listed, imaged) as it is.
  bool readable = true;
};

// The findings of one check, in the order they were met.
class CheckFindings {
 public:
  void Add(CheckFinding finding) { findings_.push_back(std::move(finding)); }
  void Add(uint32_t code, std::string where, std::string what, bool readable = true, uint32_t flag = 0) {
    findings_.push_back(CheckFinding{code, flag, std::move(where), std::move(what), readable});
  }
  const std::vector<CheckFinding>& all() const { return findings_; }
  bool empty() const { return findings_.empty(); }
  void Clear() { findings_.clear(); }

 private:
  std::vector<CheckFinding> findings_;
};

}  // namespace resizer
