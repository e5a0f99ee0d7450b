// Merge folder names: sanitising, uniqueness in the target directory, 8.3 names with numeric tails, and the entries a
// merge inserts into the first root and the merged root.
#include "fs/fat/fat_merge_names.h"

#include "engine/engine_errors.h"
#include "fs/fat/fat_structures.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace resizer {
namespace fat {

namespace {
constexpr unsigned kSiteFile = 0x50100040;

bool IsSpaceOrDot(unsigned short u) { return u == ' ' || u == '.'; }

// Handles ASCII letters only, which is enough for device names and 8.3 fields; whole names are
// compared through the caller's upcase table instead.
unsigned short AsciiUpper(unsigned short u) { return u >= 'a' && u <= 'z' ? static_cast<unsigned short>(u - 32) : u; }

void DropTrailingSpacesAndDots(Common::Utf16String& s) {
  while (!s.empty() && IsSpaceOrDot(s.back())) s.pop_back();
}

Common::Utf16String Ascii(const char* text) {
  Common::Utf16String out;
  for (; *text != 0; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

// CON, PRN, AUX, NUL, CLOCK$, COM1-9 and LPT1-9 name devices on DOS and
// Windows, whatever follows their first dot.
bool IsReservedDeviceName(const Common::Utf16String& name) {
  // A name without a dot is taken whole, since substr up to npos keeps everything. "con .txt"
  // gives "con ", then "con", then "CON", and so counts as reserved.
  Common::Utf16String base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (unsigned short& u : base) u = AsciiUpper(u);
  for (const char* reserved : {"CON", "PRN", "AUX", "NUL", "CLOCK$"})
    if (base == Ascii(reserved)) return true;
  // The digit range leaves out 0, and the length test lets longer names through: "COM1" is
  // reserved, "COM0" and "COM10" are not.
  if (base.size() == 4 && base[3] >= '1' && base[3] <= '9') {
    const Common::Utf16String stem = base.substr(0, 3);
    return stem == Ascii("COM") || stem == Ascii("LPT");
  }
  return false;
}

// The names of one directory's live entries: each 8.3 name (as text, when
// all its bytes are ASCII) and each long name, and every raw 11-byte name.
struct DirectoryNames {
  std::vector<Common::Utf16String> names;
  // These point into the caller's directory buffer, so they hold only while its entries are
  // neither moved nor rewritten.
  std::vector<const uint8_t*> short_names;
};

// Turns the space-padded fields into readable text: "README  TXT" becomes "README.TXT", and a
// blank extension adds no dot.
Common::Utf16String ShortNameText(const uint8_t* name11) {
  Common::Utf16String base(name11, name11 + 8), ext(name11 + 8, name11 + 11);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  if (!ext.empty()) base += static_cast<unsigned short>('.') + ext;
  return base;
}

DirectoryNames GatherNames(const uint8_t* entries, uint32_t entry_count) {
  DirectoryNames out;
  DirectoryEntries reader(entries, entry_count);
  for (DirectoryEntry r; reader.Next(r);) {
    if (r.orphan) continue;
    const uint32_t i = r.first, n = r.long_entries;
    if (n != 0) {
      // A valid run names the 8.3 entry after it: gather its units, the
      // entry just before the 8.3 one holding the first 13.
      Common::Utf16String name;
      for (uint32_t k = 1; k <= n; ++k) {
        const LongNameEntryView part(entries + size_t{i + n - k} * kDirEntrySize);
        for (uint32_t u = 0; u < LongNameEntryView::kUnitsPerEntry; ++u) name.push_back(part.unit(u));
      }
      // A 0 unit ends the name and the padding after it is dropped. A name that fills its last
      // entry exactly, such as one of 13 units, has no 0 and is kept whole.
      const size_t end = name.find(static_cast<unsigned short>(0));
      if (end != Common::Utf16String::npos) name.resize(end);
      out.names.push_back(name);
    }
    const uint8_t* e = entries + size_t{r.index()} * kDirEntrySize;
    const DirEntryView entry(e);
    // The volume label shares the root with files but is not a file name, so a folder may carry
    // the same text.
    if (entry.is_volume_label()) continue;
    out.short_names.push_back(e);
    bool ascii = true;
    // Bytes from 0x80 up depend on a code page and cannot be turned into units here; such names
    // take part only through their raw 11 bytes in short_names.
    for (int b = 0; b < 11; ++b) ascii = ascii && e[b] < 0x80;
    if (ascii) out.names.push_back(ShortNameText(e));
  }
  return out;
}

// Upper-casing goes unit by unit and never changes the length, so unequal sizes settle it early.
// Each unit indexes the table directly, so `upcase` must cover all 16-bit values.
bool SameName(const Common::Utf16String& a, const Common::Utf16String& b, const uint16_t* upcase) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upcase[a[i]] != upcase[b[i]]) return false;
  return true;
}

bool Taken(const Common::Utf16String& name, const DirectoryNames& names, const uint16_t* upcase) {
  for (const Common::Utf16String& other : names.names)
    if (SameName(name, other, upcase)) return true;
  return false;
}

void PutCluster(uint8_t* entry, uint32_t cluster) {
  MutableDirEntryView(entry).set_first_cluster(cluster);
}
}  // namespace

Common::Utf16String SanitizeMergeName(const unsigned short* name) {
  Common::Utf16String out;
  for (uint32_t i = 0; name != nullptr && i < kMaxMergeNameUnits && name[i] != 0; ++i) {
    const unsigned short u = name[i];
    // strchr converts its argument to char, so a unit such as 0x012A would be cut to 0x2A and
    // mistaken for `*`. Units from 128 up are therefore looked up as the harmless 'a'.
    const bool bad = u < 32 || u == 0x7F || std::strchr("\"*/:<>?\\|", u < 128 ? u : 'a') != nullptr;
    out.push_back(bad ? static_cast<unsigned short>('_') : u);
  }
  DropTrailingSpacesAndDots(out);
  if (out.empty()) return Ascii("_");
  if (IsReservedDeviceName(out)) {
    // The prefix can push a 255-unit name to 256. Cutting it back may leave a space or dot at the
    // end, hence the second trim; the leading `_` keeps the result from becoming empty.
    out.insert(out.begin(), static_cast<unsigned short>('_'));
    if (out.size() > kMaxMergeNameUnits) out.resize(kMaxMergeNameUnits);
    DropTrailingSpacesAndDots(out);
  }
  return out;
}

uint32_t MergeRootEntriesNeeded(uint32_t name_length, uint32_t entries_in_use) {
  uint32_t digits = 1;
  for (uint32_t v = entries_in_use; v >= 10; v /= 10) ++digits;
  // The 3 stands for the space and the two parentheses of " (k)". With 10 units and 120 entries in
  // use, n = 10 + 3 + 3 = 16.
  uint32_t n = name_length + 3 + digits;
  if (n > kMaxMergeNameUnits) n = kMaxMergeNameUnits;
  // Equals ceiling(n / 13) long-name entries plus one 8.3 entry: n = 16 gives 41 / 13 = 3, and n =
  // 13 gives 38 / 13 = 2.
  return (n + 25) / 13;
}

Common::Utf16String MakeUniqueMergeName(const Common::Utf16String& name, const uint8_t* entries, uint32_t entry_count,
                                        const uint16_t* upcase) {
  const DirectoryNames names = GatherNames(entries, entry_count);
  Common::Utf16String candidate = name;
  // Each live entry takes at most one more number, so a free one comes
  // within entry_count + 1 tries.
  for (uint32_t k = 2; Taken(candidate, names, upcase) && k <= entry_count + 2; ++k) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, " (%u)", k);
    const Common::Utf16String tail = Ascii(suffix);
    // Each try cuts the original name, not the last candidate, so suffixes do not pile up. A
    // 255-unit name keeps 251 units before " (2)".
    Common::Utf16String base = name.substr(0, kMaxMergeNameUnits - tail.size());
    DropTrailingSpacesAndDots(base);
    if (base.empty()) base = Ascii("_");
    candidate = base + tail;
  }
  return candidate;
}

ShortName MakeShortName(const Common::Utf16String& name) {
  ShortName out;
  std::memset(out.bytes, ' ', sizeof out.bytes);
  // The extension dot: the last dot with something other than spaces and
  // dots before it.
  size_t dot = Common::Utf16String::npos;
  // Searches from the end: "a.tar.gz" splits at the second dot, while ".profile" has no extension
  // because nothing stands before its dot.
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] != '.') continue;
    bool something_before = false;
    for (size_t j = 0; j < i && !something_before; ++j) something_before = !IsSpaceOrDot(name[j]);
    if (something_before) {
      dot = i;
      break;
    }
  }
  // Fills one field and returns the bytes used. A change of case only calls for a long name, but a
  // lost or replaced character also sets lossy, which leads to a numeric tail: "Readme.txt"
  // becomes "README  TXT" without one, "Documents" becomes "DOCUMENT" and needs one.
  auto fill = [&](size_t from, size_t to, uint8_t* field, size_t width) {
    size_t used = 0;
    for (size_t i = from; i < to; ++i) {
      unsigned short u = name[i];
      if (IsSpaceOrDot(u)) {
        out.lossy = true;
        continue;
      }
      if (u > 127 || std::strchr("+,;=[]", u) != nullptr) {
        u = '_';
        out.lossy = true;
      } else if (u >= 'a' && u <= 'z') {
        u = AsciiUpper(u);
        out.needs_long_name = true;
      }
      if (used == width) {
        out.lossy = true;
        continue;
      }
      field[used++] = static_cast<uint8_t>(u);
    }
    return used;
  };
  const size_t base_used = fill(0, dot == Common::Utf16String::npos ? name.size() : dot, out.bytes, 8);
  if (dot != Common::Utf16String::npos) fill(dot + 1, name.size(), out.bytes + 8, 3);
  // Happens only for an empty name or one made of spaces and dots alone, as an extension dot is
  // accepted only after some other character.
  if (base_used == 0) {
    out.bytes[0] = '_';
    out.lossy = true;
  }
  out.needs_long_name = out.needs_long_name || out.lossy;
  return out;
}

bool ApplyNumericTail(ShortName& name, const uint8_t* entries, uint32_t entry_count, const uint16_t* upcase) {
  const DirectoryNames names = GatherNames(entries, entry_count);
  size_t length = 8;
  while (length > 0 && name.bytes[length - 1] == ' ') --length;
  for (uint32_t m = 1; m <= entry_count + 1; ++m) {
    char tail[16];
    const int t = std::snprintf(tail, sizeof tail, "~%u", m);
    // At most 7 characters of tail fit, so that at least one byte of the 8-byte base remains.
    if (t <= 0 || t > 7) return false;
    uint8_t bytes[11];
    std::memcpy(bytes, name.bytes, sizeof bytes);
    // The tail follows a short base directly and overwrites the end of a long one: "AB" gives
    // "AB~1", "DOCUMENT" gives "DOCUME~1" and, at m = 10, "DOCUM~10".
    const size_t at = length < size_t(8 - t) ? length : size_t(8 - t);
    std::memcpy(bytes + at, tail, static_cast<size_t>(t));
    bool taken = false;
    // The raw comparison also catches names with non-ASCII bytes, which the text comparison below
    // does not hold.
    for (const uint8_t* other : names.short_names) taken = taken || std::memcmp(other, bytes, 11) == 0;
    // A short name that reads as another entry's long name would make a
    // lookup by that name ambiguous.
    taken = taken || Taken(ShortNameText(bytes), names, upcase);
    if (!taken) {
      std::memcpy(name.bytes, bytes, sizeof bytes);
      return true;
    }
  }
  return false;
}

void StampNewEntry(uint8_t* entry, uint32_t dos_time) {
  std::memset(entry, 0, kDirEntrySize);
  MutableDirEntryView(entry).set_stamps(dos_time);
}

// Uniqueness is settled first because the 8.3 form derives from the unique name: if "Backup"
// exists, "Backup (2)" shortens to "BACKUP(2" and then takes the tail "BACKUP~1". Nothing is
// written until the names and the space are settled, so a throw leaves the entries as they were.
void InsertMergedDirectoryEntry(uint8_t* entries, uint32_t entry_count, const Common::Utf16String& name,
                                uint32_t cluster, uint32_t dos_time, const uint16_t* upcase) {
  const Common::Utf16String unique = MakeUniqueMergeName(name.empty() ? Ascii("_") : name, entries, entry_count,
                                                         upcase);
  ShortName short_name = MakeShortName(unique);
  // A short name that is not lossy differs from the unique name only in letter case, so the
  // uniqueness check already covers it.
  if (short_name.lossy && !ApplyNumericTail(short_name, entries, entry_count, upcase)) {
    ThrowInternalError(1, kSiteFile, "Internal error: no space in root directory");
  }
  uint32_t long_entries = 0;
  std::vector<unsigned short> units;
  if (short_name.needs_long_name) {
    units.assign(unique.begin(), unique.end());
    // A 0 and 0xFFFF padding are added only when the last entry is not full: 10 units gain one 0
    // and two 0xFFFF, 13 units gain nothing.
    if (units.size() % LongNameEntryView::kUnitsPerEntry != 0) units.push_back(0);
    while (units.size() % LongNameEntryView::kUnitsPerEntry != 0) units.push_back(0xFFFF);
    long_entries = static_cast<uint32_t>(units.size() / LongNameEntryView::kUnitsPerEntry);
  }
  // A first byte of 0 marks the end of the directory. Deleted entries before it are not reused, so
  // the new entries stand in one unbroken run.
  uint32_t free_at = 0;
  while (free_at < entry_count && entries[size_t{free_at} * kDirEntrySize] != 0) ++free_at;
  if (entry_count - free_at <= long_entries) {
    ThrowInternalError(2, kSiteFile, "Internal error: no space in root directory");
  }
  // Must be taken after the numeric tail is applied: readers match the long-name entries to the
  // 8.3 entry by this checksum.
  const uint8_t checksum = ShortNameChecksum(short_name.bytes);
  static constexpr uint8_t kUnitOffsets[LongNameEntryView::kUnitsPerEntry] = {1,  3,  5,  7,  9,  14, 16,
                                                                             18, 20, 22, 24, 28, 30};
  for (uint32_t slot = 0; slot < long_entries; ++slot) {
    // The slot nearest the 8.3 entry holds the first 13 units.
    const uint32_t order = long_entries - slot;
    uint8_t* e = entries + size_t{free_at + slot} * kDirEntrySize;
    std::memset(e, 0, kDirEntrySize);
    // The highest order number comes first and carries the 0x40 flag: three entries get 0x43,
    // 0x02, 0x01.
    e[0] = static_cast<uint8_t>(order | (slot == 0 ? 0x40 : 0));
    e[11] = kAttrLongName;
    e[13] = checksum;
    for (uint32_t u = 0; u < LongNameEntryView::kUnitsPerEntry; ++u)
      Common::PutLe16(e + kUnitOffsets[u], units[(order - 1) * LongNameEntryView::kUnitsPerEntry + u]);
  }
  uint8_t* e = entries + size_t{free_at + long_entries} * kDirEntrySize;
  // Stamping clears the whole entry, so it has to come before the name, attribute and cluster are
  // written.
  StampNewEntry(e, dos_time);
  std::memcpy(e, short_name.bytes, 11);
  e[11] = kAttrDirectory;
  PutCluster(e, cluster);
}

void InsertDotEntries(uint8_t* entries, uint32_t entry_count, uint32_t cluster, uint32_t dos_time) {
  uint32_t used = 0;
  while (used < entry_count && entries[size_t{used} * kDirEntrySize] != 0) ++used;
  if (entry_count - used < 2) ThrowInternalError(3, kSiteFile, "Internal error: no space in merged directory");
  // Source and target overlap, so memmove is needed, and it must run before the first two entries
  // are overwritten.
  std::memmove(entries + 2 * kDirEntrySize, entries, size_t{used} * kDirEntrySize);
  StampNewEntry(entries, dos_time);
  std::memcpy(entries, ".          ", 11);
  entries[11] = kAttrDirectory;
  PutCluster(entries, cluster);
  uint8_t* dotdot = entries + kDirEntrySize;
  StampNewEntry(dotdot, dos_time);
  std::memcpy(dotdot, "..         ", 11);
  // The first cluster of ".." stays 0 from the stamping, which is how FAT names the root directory
  // as the parent.
  dotdot[11] = kAttrDirectory;
}

}  // namespace fat
}  // namespace resizer
