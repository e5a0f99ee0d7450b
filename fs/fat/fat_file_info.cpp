// The FAT listing record: names from long-name and 8.3 entries, sizes, attributes and DOS times.
#include "fs/fat/fat_file_info.h"

#include <cstring>

#include "foundation/common/text_conversion.h"
#include "fs/fat/fat_structures.h"

namespace resizer {

namespace {

// The 8.3 part of `count` bytes as UTF-16 without trailing spaces; false when
// the code page cannot convert it. Pure ASCII (every DOS code page's lower
// half) is taken as it is, without the converter.
bool ShortPart(const uint8_t* bytes, unsigned count, bool lower, Common::Utf16String& out) {
  unsigned end = count;
  while (end > 0 && bytes[end - 1] == ' ') --end;
  // An empty part, such as the extension of a file without one, passes this test with no bytes to
  // look at and comes out as an empty string with true.
  bool ascii = true;
  for (unsigned i = 0; i < end; ++i) ascii = ascii && bytes[i] >= 0x20 && bytes[i] < 0x7F;
  if (ascii) {
    out.resize(end);
    for (unsigned i = 0; i < end; ++i)
      out[i] = lower && bytes[i] >= 'A' && bytes[i] <= 'Z' ? static_cast<unsigned short>(bytes[i] + 32) : bytes[i];
    return true;
  }
  // Eight name bytes at most and a closing NUL fit here, so count must not exceed 8. The padding
  // spaces are converted too and come off the result afterwards.
  char text[9] = {};
  std::memcpy(text, bytes, count);
  if (!Common::TextToUnicode(out, text, count)) return false;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (lower && !out.empty()) Common::ToLowerUnicode(out);
  return true;
}

}  // namespace

void AppendFatEntryName(const uint8_t* entry, uint32_t long_entries, Common::Utf16String& out,
                        Common::Utf16String* short_name) {
  // `out` may already hold a parent path; the NUL search and the test for a long name start here
  // so that they look at the new characters alone.
  const size_t prefix = out.size();
  // 1. The long name: the entry k x 32 bytes before the 8.3 entry holds
  //    characters 13(k-1)+1 to 13k.
  for (uint32_t k = 1; k <= long_entries; ++k) {
    const fat::LongNameEntryView v(entry - k * fat::kDirEntrySize);
    unsigned short units[fat::LongNameEntryView::kUnitsPerEntry];
    for (uint32_t u = 0; u < fat::LongNameEntryView::kUnitsPerEntry; ++u) units[u] = v.unit(u);
    out.append(units, fat::LongNameEntryView::kUnitsPerEntry);
  }
  // A 20-character name takes two entries, 26 units, and is cut at the NUL in unit 21. A name of
  // exactly 26 characters has no NUL and stays whole.
  const size_t nul = out.find(static_cast<unsigned short>(0), prefix);
  if (nul != Common::Utf16String::npos) out.resize(nul);
  // Long entries that begin with a NUL leave nothing after the prefix, and the 8.3 name is then
  // used as if there were none.
  const bool has_long = out.size() > prefix;
  if (has_long && short_name == nullptr) return;
  // 2. The 8.3 name.
  const fat::DirEntryView d(entry);
  uint8_t base[8];
  std::memcpy(base, d.name(), 8);
  // A stored first byte equal to the deleted mark would make the entry look deleted, so the disk
  // holds an escape instead. It is undone in the local copy, before the conversion; the directory
  // buffer stays as it was.
  if (base[0] == fat::kEntryE5Escape) base[0] = fat::kEntryDeleted;
  Common::Utf16String name, extension;
  // On a failed conversion nothing has been appended yet, so the caller gets no name rather than
  // half of one. The same holds for the extension below.
  if (!ShortPart(base, 8, (d.case_flags() & fat::kCaseLowerBase) != 0, name) || name.empty()) return;
  if (!ShortPart(d.extension(), 3, (d.case_flags() & fat::kCaseLowerExtension) != 0, extension)) return;
  if (!extension.empty()) {
    name.push_back('.');
    name += extension;
  }
  if (has_long)
    *short_name = name;
  else
    out += name;
}

FatFileInfo::FatFileInfo(uint32_t context, const Common::Utf16String& parent_path, const uint8_t* entry,
                         uint32_t long_entries, uint64_t position, uint64_t allocated_size)
    : context_(context), entry_(entry), position_(position), allocated_(allocated_size) {
  path_ = parent_path;
  path_.push_back('/');
  // The name is kept as the tail of the path, and this offset is where it starts; it must be taken
  // after the separator and before the name is appended.
  prefix_ = path_.size();
  AppendFatEntryName(entry, long_entries, path_, &short_name_);
}

FatFileInfo::~FatFileInfo() = default;

uint64_t FatFileInfo::get_size() { return fat::DirEntryView(entry_).size(); }

uint32_t FatFileInfo::get_type() { return fat::DirEntryView(entry_).is_directory() ? 128 : 0; }

int64_t FatFileInfo::get_modification_time() {
  const fat::DirEntryView d(entry_);
  // The entry has no fine part for the write time, unlike the creation time, hence the 0.
  return fat::DosTimeToMilliseconds(d.write_date(), d.write_time(), 0);
}

int64_t FatFileInfo::get_creation_time() {
  const fat::DirEntryView d(entry_);
  return fat::DosTimeToMilliseconds(d.creation_date(), d.creation_time(), d.creation_fine());
}

int64_t FatFileInfo::get_access_time() {
  // FAT keeps only a date for the last access, so the time of day is passed as zero.
  return fat::DosTimeToMilliseconds(fat::DirEntryView(entry_).access_date(), 0, 0);
}

uint32_t FatFileInfo::get_attributes() { return fat::DirEntryView(entry_).attributes(); }

bool FatFileInfo::is_hidden() { return (fat::DirEntryView(entry_).attributes() & fat::kAttrHidden) != 0; }

}  // namespace resizer
