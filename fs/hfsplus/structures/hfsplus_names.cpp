// HFS+ name order: case folding as the format defines it, and the two name comparisons.
#include "fs/hfsplus/structures/hfsplus_names.h"

#include "foundation/common/byte_order.h"

#include <cstring>

namespace resizer {
namespace hfsplus {

namespace {

// A run of capitals that fold by a fixed distance: [first, last] -> unit + delta.
// `pairs` marks a run of alternating capital/small pairs (even capital, the
// small letter right after it).
struct FoldRun {
  uint16_t first;
  uint16_t last;
  int16_t delta;
  bool pairs;
};

// NOTE: HFS+ names are stored decomposed, so a letter with a diacritic is a
// base letter and a combining mark; the format folds only the capitals
// without a decomposition. The runs are in ascending order.
constexpr FoldRun kRuns[] = {
    {0x0041, 0x005A, 0x20, false},   // A-Z
    {0x00C6, 0x00C6, 0x20, false},   // AE
    {0x00D0, 0x00D0, 0x20, false},   // ETH
    {0x00D8, 0x00D8, 0x20, false},   // O with stroke
    {0x00DE, 0x00DE, 0x20, false},   // THORN
    {0x0110, 0x0110, 1, false},      // D with stroke
    {0x0126, 0x0126, 1, false},      // H with stroke
    {0x0132, 0x0132, 1, false},      // IJ
    {0x013F, 0x013F, 1, false},      // L with middle dot
    {0x0141, 0x0141, 1, false},      // L with stroke
    {0x014A, 0x014A, 1, false},      // ENG
    {0x0152, 0x0152, 1, false},      // OE
    {0x0166, 0x0166, 1, false},      // T with stroke
    {0x0181, 0x0181, 0xD2, false},   // B with hook
    {0x0182, 0x0184, 1, true},       // B with topbar, TONE SIX
    {0x0186, 0x0186, 0xCE, false},   // OPEN O
    {0x0187, 0x0187, 1, false},      // C with hook
    {0x0189, 0x0189, 0xCD, false},   // AFRICAN D
    {0x018A, 0x018A, 0xCD, false},   // D with hook
    {0x018B, 0x018B, 1, false},      // D with topbar
    {0x018E, 0x018E, 0x4F, false},   // REVERSED E
    {0x018F, 0x018F, 0xCA, false},   // SCHWA
    {0x0190, 0x0190, 0xCB, false},   // OPEN E
    {0x0191, 0x0191, 1, false},      // F with hook
    {0x0193, 0x0193, 0xCD, false},   // G with hook
    {0x0194, 0x0194, 0xCF, false},   // GAMMA
    {0x0196, 0x0196, 0xD3, false},   // IOTA
    {0x0197, 0x0197, 0xD1, false},   // I with stroke
    {0x0198, 0x0198, 1, false},      // K with hook
    {0x019C, 0x019C, 0xD3, false},   // TURNED M
    {0x019D, 0x019D, 0xD5, false},   // N with left hook
    {0x019F, 0x019F, 0xD6, false},   // O with middle tilde
    {0x01A2, 0x01A4, 1, true},       // OI, P with hook
    {0x01A7, 0x01A7, 1, false},      // TONE TWO
    {0x01A9, 0x01A9, 0xDA, false},   // ESH
    {0x01AC, 0x01AC, 1, false},      // T with hook
    {0x01AE, 0x01AE, 0xDA, false},   // T with retroflex hook
    {0x01B1, 0x01B1, 0xD9, false},   // UPSILON
    {0x01B2, 0x01B2, 0xD9, false},   // V with hook
    {0x01B3, 0x01B3, 1, false},      // Y with hook
    {0x01B5, 0x01B5, 1, false},      // Z with stroke
    {0x01B7, 0x01B7, 0xDB, false},   // EZH
    {0x01B8, 0x01B8, 1, false},      // EZH reversed
    {0x01BC, 0x01BC, 1, false},      // TONE FIVE
    {0x01C4, 0x01C4, 2, false},      // DZ with caron
    {0x01C5, 0x01C5, 1, false},      // D with small z with caron
    {0x01C7, 0x01C7, 2, false},      // LJ
    {0x01C8, 0x01C8, 1, false},      // L with small j
    {0x01CA, 0x01CA, 2, false},      // NJ
    {0x01CB, 0x01CB, 1, false},      // N with small j
    {0x01E4, 0x01E4, 1, false},      // G with stroke
    {0x01F1, 0x01F1, 2, false},      // DZ
    {0x01F2, 0x01F2, 1, false},      // D with small z
    {0x0391, 0x03A1, 0x20, false},   // Greek ALPHA-RHO
    {0x03A3, 0x03A9, 0x20, false},   // Greek SIGMA-OMEGA
    {0x03E2, 0x03EE, 1, true},       // Coptic
    {0x0402, 0x0402, 0x50, false},   // DJE
    {0x0404, 0x0406, 0x50, false},   // UKRAINIAN IE, DZE, BYELORUSSIAN-UKRAINIAN I
    {0x0408, 0x040B, 0x50, false},   // JE, LJE, NJE, TSHE
    {0x040F, 0x040F, 0x50, false},   // DZHE
    {0x0410, 0x042F, 0x20, false},   // Cyrillic A-YA
    {0x0460, 0x0480, 1, true},       // Cyrillic historic letters
    {0x0490, 0x04BE, 1, true},       // GHE with upturn ... ABKHASIAN CHE with descender
    {0x04C3, 0x04C3, 1, false},      // KA with hook
    {0x04C7, 0x04C7, 1, false},      // EN with hook
    {0x04CB, 0x04CB, 1, false},      // KHAKASSIAN CHE
    {0x0531, 0x0556, 0x30, false},   // Armenian
    {0x10A0, 0x10C5, 0x30, false},   // Georgian
    {0x2160, 0x216F, 0x10, false},   // Roman numerals
    {0xFF21, 0xFF3A, 0x20, false},   // fullwidth A-Z
};

bool IsIgnorable(uint16_t unit) {
  return (unit >= 0x200C && unit <= 0x200F) || (unit >= 0x202A && unit <= 0x202E) ||
         (unit >= 0x206A && unit <= 0x206F) || unit == 0xFEFF;
}

// The next unit of a name that is not ignorable, folded; 0 when the name ran out.
uint16_t NextFolded(const uint8_t*& name, uint16_t& length) {
  while (length != 0) {
    const uint16_t folded = FoldCharacter(Common::Be16(name));
    name += 2;
    --length;
    if (folded != 0) return folded;
  }
  return 0;
}

}  // namespace

uint16_t FoldCharacter(uint16_t unit) {
  if (unit < 0x80 && unit != 0) return unit >= 0x41 && unit <= 0x5A ? static_cast<uint16_t>(unit + 0x20) : unit;
  if (unit == 0) return 0xFFFF;
  if (IsIgnorable(unit)) return 0;
  for (const FoldRun& run : kRuns) {
    if (unit < run.first) break;
    if (unit > run.last) continue;
    if (run.pairs && ((unit - run.first) & 1) != 0) return unit;  // already the small letter
    return static_cast<uint16_t>(unit + run.delta);
  }
  return unit;
}

int64_t CompareNamesCaseInsensitive(const uint8_t* name1, uint16_t length1, const uint8_t* name2,
                                    uint16_t length2) {
  // NOTE: a unit equal in both names folds alike and is skipped alike when it
  // is ignorable, so a common prefix of stored units decides nothing. Four
  // units at a time first, then one by one.
  while (length1 >= 4 && length2 >= 4 && std::memcmp(name1, name2, 8) == 0) {
    name1 += 8;
    name2 += 8;
    length1 = static_cast<uint16_t>(length1 - 4);
    length2 = static_cast<uint16_t>(length2 - 4);
  }
  while (length1 != 0 && length2 != 0 && name1[0] == name2[0] && name1[1] == name2[1]) {
    name1 += 2;
    name2 += 2;
    --length1;
    --length2;
  }
  for (;;) {
    const uint16_t c1 = NextFolded(name1, length1);
    const uint16_t c2 = NextFolded(name2, length2);
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    if (c1 == 0) return 0;
  }
}

int64_t CompareNamesBinary(const uint8_t* name1, uint16_t length1, const uint8_t* name2, uint16_t length2) {
  const uint16_t n = length1 < length2 ? length1 : length2;
  for (uint16_t i = 0; i < n; ++i) {
    const uint16_t a = Common::Be16(name1 + 2 * i), b = Common::Be16(name2 + 2 * i);
    if (a != b) return a < b ? -1 : 1;
  }
  if (length1 == length2) return 0;
  return length1 < length2 ? -1 : 1;
}

}  // namespace hfsplus
}  // namespace resizer
