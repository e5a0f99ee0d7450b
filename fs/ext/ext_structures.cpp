// Feature names and the condensed feature word, geometry helpers of the ext formats (superblock copies per group) and the two checksums the ext processors verify.
#include "fs/ext/ext_structures.h"

#include <cstdio>
#include <initializer_list>

namespace resizer {
namespace ext {

namespace {

// Turns superblock feature bits into names or into the processor's condensed word, tells which
// groups hold a superblock copy, and computes two CRCs. FeatureNames runs AppendNames over three
// name tables into one string. The word from CondensedFeatureWord is what GroupHasSuperblock and
// CountSuperblockGroups take, and these two must agree on the groups. The CRC functions stand
// apart, with lookup tables built on first use.
struct NamedBit {
  // Exactly one set bit: AppendNames compares for equality, so a mask of several bits would never
  // match.
  uint32_t bit;
  const char* name;
};

// The names mke2fs and tune2fs give the feature bits.
constexpr NamedBit kCompatNames[] = {
    {kCompatDirPrealloc, "dir_prealloc"}, {kCompatImagicInodes, "imagic_inodes"},
    {kCompatHasJournal, "has_journal"},   {kCompatExtAttr, "ext_attr"},
    {kCompatResizeInode, "resize_inode"}, {kCompatDirIndex, "dir_index"},
    {kCompatLazyBg, "lazy_bg"},           {kCompatExcludeBitmap, "snapshot_bitmap"},
    {kCompatSparseSuper2, "sparse_super2"}, {kCompatFastCommit, "fast_commit"},
    {kCompatStableInodes, "stable_inodes"}, {kCompatOrphanFile, "orphan_file"},
};
constexpr NamedBit kIncompatNames[] = {
    {kIncompatCompression, "compression"}, {kIncompatFileType, "filetype"},
    {kIncompatRecover, "needs_recovery"},  {kIncompatJournalDev, "journal_dev"},
    {kIncompatMetaBg, "meta_bg"},          {kIncompatExtents, "extent"},
    {kIncompat64Bit, "64bit"},             {kIncompatMmp, "mmp"},
    {kIncompatFlexBg, "flex_bg"},          {kIncompatEaInode, "ea_inode"},
    {kIncompatDirData, "dirdata"},         {kIncompatCsumSeed, "metadata_csum_seed"},
    {kIncompatLargeDir, "large_dir"},      {kIncompatInlineData, "inline_data"},
    {kIncompatEncrypt, "encrypt"},         {kIncompatCasefold, "casefold"},
};
constexpr NamedBit kRoCompatNames[] = {
    {kRoCompatSparseSuper, "sparse_super"},   {kRoCompatLargeFile, "large_file"},
    {kRoCompatBtreeDir, "btree_dir"},         {kRoCompatHugeFile, "huge_file"},
    {kRoCompatGdtCsum, "uninit_bg"},          {kRoCompatDirNlink, "dir_nlink"},
    {kRoCompatExtraIsize, "extra_isize"},     {kRoCompatHasSnapshot, "snapshot"},
    {kRoCompatQuota, "quota"},                {kRoCompatBigalloc, "bigalloc"},
    {kRoCompatMetadataCsum, "metadata_csum"}, {kRoCompatReplica, "replica"},
    {kRoCompatReadonly, "read-only"},         {kRoCompatProject, "project"},
    {kRoCompatSharedBlocks, "shared_blocks"}, {kRoCompatVerity, "verity"},
    {kRoCompatOrphanPresent, "orphan_present"},
};

// Adds to what `out` already holds, lowest bit first, with a comma only when `out` is not empty,
// so three calls build one list.
template <size_t N>
void AppendNames(uint32_t bits, const NamedBit (&names)[N], const char* word, std::string& out) {
  // Shifting 0x80000000 left gives 0, which ends the loop after 32 rounds.
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((bits & bit) == 0) continue;
    const char* name = nullptr;
    for (const NamedBit& n : names)
      if (n.bit == bit) name = n.name;
    if (!out.empty()) out += ", ";
    if (name != nullptr) {
      out += name;
    } else {
      char text[40];
      std::snprintf(text, sizeof(text), "%s bit 0x%x", word, bit);
      out += text;
    }
  }
}

}  // namespace

std::string FeatureNames(const FeatureSet& features) {
  std::string out;
  AppendNames(features.compat, kCompatNames, "compat", out);
  AppendNames(features.incompat, kIncompatNames, "incompat", out);
  AppendNames(features.ro_compat, kRoCompatNames, "ro_compat", out);
  return out;
}

// A feature without a row in kMaps is dropped: has_journal leaves no trace, while dir_index goes
// from 0x20 to 0x40.
uint32_t CondensedFeatureWord(const FeatureSet& f) {
  struct Map {
    // Part of the key, since bit values repeat between words: 0x10 is resize_inode in compat but
    // meta_bg in incompat.
    const uint32_t FeatureSet::*word;
    uint32_t bit, condensed;
  };
  static constexpr Map kMaps[] = {
      {&FeatureSet::compat, kCompatDirPrealloc, kFeatDirPrealloc},
      {&FeatureSet::compat, kCompatExtAttr, kFeatExtAttr},
      {&FeatureSet::compat, kCompatResizeInode, kFeatResizeInode},
      {&FeatureSet::compat, kCompatDirIndex, kFeatDirIndex},
      {&FeatureSet::incompat, kIncompatFileType, kFeatFileType},
      {&FeatureSet::incompat, kIncompatMetaBg, kFeatMetaBg},
      {&FeatureSet::incompat, kIncompatExtents, kFeatExtents},
      {&FeatureSet::incompat, kIncompat64Bit, kFeat64Bit},
      {&FeatureSet::incompat, kIncompatFlexBg, kFeatFlexBg},
      {&FeatureSet::ro_compat, kRoCompatSparseSuper, kFeatSparseSuper},
      {&FeatureSet::ro_compat, kRoCompatLargeFile, kFeatLargeFile},
      {&FeatureSet::ro_compat, kRoCompatHugeFile, kFeatHugeFile},
      {&FeatureSet::ro_compat, kRoCompatGdtCsum, kFeatGdtCsum},
      {&FeatureSet::ro_compat, kRoCompatDirNlink, kFeatDirNlink},
  };
  uint32_t word = 0;
  for (const Map& m : kMaps)
    if ((f.*m.word & m.bit) != 0) word |= m.condensed;
  return word;
}

bool IsPowerOf(uint32_t n, uint32_t base) {
  // Base 0 would divide by zero below, and base 1 would loop forever because n never shrinks.
  if (base < 2) return n <= 1;
  while (n > 1) {
    if (n % base != 0) return false;
    n /= base;
  }
  return true;
}

// Needs the condensed word: there sparse_super is 0x2, a bit that means large_file in the raw
// ro_compat word.
bool GroupHasSuperblock(uint32_t feature_word, uint32_t g) {
  if ((feature_word & kFeatSparseSuper) == 0 || g <= 1) return true;
  // Powers of 3, 5 and 7 are odd, so an even group needs no divisions.
  if ((g & 1) == 0) return false;
  return IsPowerOf(g, 3) || IsPowerOf(g, 5) || IsPowerOf(g, 7);
}

// With sparse_super and n = 50 this counts 0 and 1, then 3, 9, 27, then 5, 25, then 7, 49: nine
// groups.
uint32_t CountSuperblockGroups(uint32_t feature_word, uint32_t n) {
  if ((feature_word & kFeatSparseSuper) == 0 || n <= 2) return n;
  uint32_t count = 2;
  for (uint32_t base : {3u, 5u, 7u}) {
    // 64 bits wide because 3^21 exceeds 32 bits; a wrapped product could fall below a large n
    // again and be counted.
    for (uint64_t p = base; p < n; p *= base) ++count;
  }
  return count;
}

namespace {

// The byte starts in the top bits and shifts left, so entry 1 is the polynomial 0x04C11DB7 itself.
struct Crc32Table {
  uint32_t entries[256];
  Crc32Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      entries[i] = c;
    }
  }
};

// Reflected order: the byte starts in the low bits and shifts right, so entry 128 is 0xA001.
struct Crc16Table {
  uint16_t entries[256];
  Crc16Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
      entries[i] = static_cast<uint16_t>(c);
    }
  }
};

}  // namespace

uint32_t Crc32Be(uint32_t crc, const uint8_t* data, size_t length) {
  static const Crc32Table table;
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ table.entries[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

// Passing the previous result as `crc` continues over split data; length 0 returns it unchanged.
uint16_t Crc16(uint16_t crc, const uint8_t* data, size_t length) {
  static const Crc16Table table;
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>(table.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

}  // namespace ext
}  // namespace resizer
