// DOS and Windows system file names: exact 8-bit matching, the short list, and the UTF-16 form.
#include "engine/dos_system_files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each char becomes one UTF-16 unit with no decoding, so this fits ASCII names; where char is
// signed, a byte above 0x7F would sign-extend into an unrelated unit.
std::u16string W(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }
// The pointer borrows the string's buffer, including the terminator that c_str guarantees, so
// callers keep the string in a named variable while it is in use.
const uint16_t* P(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

TEST(DosSystemFiles, NamesAndLists) {
  const struct {
    const char* name;
    // The _all columns hold the answers for a second argument of true, the full list; the _short
    // columns those for false.
    bool narrow_all, narrow_short, wide_all, wide_short;
  } cases[] = {
      {"HIBERFIL.SYS", true, false, true, false},
      {"hiberfil.sys", false, false, true, false},  // only the UTF-16 form folds case
      {"WIN386.SWP", true, true, true, true},
      {"VMMHIBER.W9X", true, true, true, true},
      {"PAGEFILE.SYS", true, false, true, false},
      {"386SPART.PAR", true, false, true, false},  // first entry
      {"DOS DATA.SF", true, false, true, false},   // with a space
      {"HYBERN8", true, false, true, false},       // no extension
      {"PAGEFILE.SY", false, false, false, false},
      {"PAGEFILE.SYSX", false, false, false, false},
      {"", false, false, false, false},
      {"ZZZ", false, false, false, false},
      {"AAA", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resizer::IsDosSystemFileName(c.name, true), c.narrow_all) << c.name;
    EXPECT_EQ(resizer::IsDosSystemFileName(c.name, false), c.narrow_short) << c.name;
    std::u16string wide = W(c.name);
    EXPECT_EQ(resizer::IsDosSystemFileNameW(P(wide), true), c.wide_all) << c.name;
    EXPECT_EQ(resizer::IsDosSystemFileNameW(P(wide), false), c.wide_short) << c.name;
  }
}

TEST(DosSystemFiles, EveryListedNameMatches) {
  const char* names[] = {"386SPART.PAR", "AMIZVSUS.PMF", "DOS DATA.SF",  "GHOST.DTA",    "HIBERFIL.SYS",
                         "HIBRN8.DAT",   "HYBERN8",      "NAVSYSL.DAT",  "NAVSYSR.DAT",  "PAGEFILE.SYS",
                         "PGPWDE01",     "PM_HIBER.BIN", "PROT_INS.SYS", "SAVE2DSK.BIN", "SAVETO.DSK",
                         "SPART.PAR",    "SWAPPER.DAT",  "TOSHIBER.DAT", "VIRTPART.DAT", "VMMHIBER.W9X",
                         "WIN386.SWP"};
  for (const char* name : names) EXPECT_TRUE(resizer::IsDosSystemFileName(name, true)) << name;
}

TEST(DosSystemFiles, WideNamesOutsideAsciiOrUnterminatedAreRejected) {
  std::u16string accented = W("PAGEFILE.SYS");
  // 0x00D0 is 'P' (0x50) with the top bit of its byte set, so a comparison that masked units to
  // seven bits would wrongly find PAGEFILE.SYS here.
  accented[0] = 0x00D0;
  EXPECT_FALSE(resizer::IsDosSystemFileNameW(P(accented), true));
  // 13 units without a terminator: never read beyond them.
  const uint16_t unterminated[13] = {'H', 'I', 'B', 'E', 'R', 'F', 'I', 'L', '.', 'S', 'Y', 'S', 'X'};
  // The first twelve units spell HIBERFIL.SYS and the thirteenth is X where a match needs the
  // terminator, so the name must be refused at the last readable unit.
  EXPECT_FALSE(resizer::IsDosSystemFileNameW(unterminated, true));
}

}  // namespace
