// Check verdicts of one processor on an image, and bounded runs of randomly damaged copies of a volume held against the peer checker.
#pragma once

#include "engine/check_findings.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvik_test {

// What the check of one volume (recognition, then the full control-structure
// reading) said: the error's code and text (0 and "" when it returned) and
// the findings it recorded.
struct CheckVerdict {
  int code = 0;
  std::string text;
  std::vector<resizer::CheckFinding> findings;
  // Neither an error nor a finding.
  bool sound() const { return code == 0 && findings.empty(); }
  // Whether a finding's `where` or `what`, or the error's text, contains `part`.
  bool Mentions(const std::string& part) const;
  // One line: the code and text, then every finding.
  std::string Describe() const;
};

// The check of `type`'s processor over the bytes (a memory disk of 512-byte
// sectors) or over an image file.
CheckVerdict CheckBytes(const std::vector<uint8_t>& bytes, uint32_t type);
CheckVerdict CheckImage(const std::string& image, uint32_t type);

// The expectations of one row of a damage table: the verdict is not sound;
// its error has class `error` when that is not 0; some finding has `code`
// when that is not ~0u (matched against the finding's code, or its flag
// with `by_flag`); `mention` is in the error's text or a finding; every
// finding names its place, and so does the error's text. Failures go to
// the running test.
void ExpectFound(const CheckVerdict& v, int error, uint32_t code, bool by_flag, const std::string& mention);

// A byte range worth damaging (a superblock, a table, a directory ...).
struct DamageRegion {
  std::string what;
  uint64_t offset = 0;
  uint32_t length = 0;
};

// The outcome of a random-damage run.
struct DamageCounts {
  uint32_t images = 0;        // damaged images tried
  uint32_t peer_rejects = 0;  // of them, the peer checker rejected
  uint32_t sound_of_rejected = 0;  // of those, our check called sound (the target is 0)
  uint32_t flagged_of_accepted = 0;  // the peer accepted, our check did not
  std::vector<std::string> misses;  // the labels of the sound-of-rejected images
  std::string Summary() const;
};

// Damages copies of `clean` at random places of the regions (a random byte,
// a flipped bit, or an aligned 32-bit word set to a telling value; 1 to 4
// edits), writes each to `scratch_image`, asks `peer_rejects` (the peer
// checker over that file) and checks the bytes with `type`'s processor.
// Stops after `count` images or `seconds`, whichever comes first. The count
// is ORVIK_DAMAGE_IMAGES when that is set (runs by hand); with
// ORVIK_DAMAGE_KEEP=DIR each image called sound that the peer rejects is
// kept there as TYPE-N.img.
DamageCounts RunRandomDamage(const std::vector<uint8_t>& clean, const std::vector<DamageRegion>& regions, uint32_t type,
                             uint32_t seed, uint32_t count, double seconds,
                             const std::function<bool(const std::string&)>& peer_rejects,
                             const std::string& scratch_image);

}  // namespace orvik_test
