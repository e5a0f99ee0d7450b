// FAT structure predicates: boot-sector recognition, size rules, long-name runs, DOS times and the boot-loader name
// search.
#include "fs/fat/fat_structures.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace resizer {
namespace fat {

bool DirEntryView::NameIs(const char* name11) const { return std::memcmp(b_, name11, 11) == 0; }

bool IsFATBootSector(const uint8_t* sector) {
  return (sector[0] == 0xEB || sector[0] == 0xE9) && Common::Le16(sector + 510) == kBootSignature;
}

bool IsValidFATSectorSize(uint32_t bytes) { return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096; }

bool IsValidFATClusterSize(uint32_t sectors) {
  return sectors >= 1 && sectors <= 128 && (sectors & (sectors - 1)) == 0;
}

uint8_t ShortNameChecksum(const uint8_t* name11) {
  uint8_t sum = name11[0];
  for (int i = 1; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

// 1. the first entry carries 0x40 and a zero word at 26;
// 2. n = sequence & 0xBF is 1 to 20 and smaller than the entries remaining;
// 3. entries 1 .. n-1 after it carry sequence n-k, attribute 0x0F, the zero
//    word and the same checksum;
// 4. the entry after the run is a live 8.3 entry (not 0x00, 0xE5, a label);
// 5. its name's checksum equals the run's.
uint32_t CheckLongNameEntries(const uint8_t* entry, uint32_t remaining) {
  const LongNameEntryView first(entry);
  if ((first.sequence() & 0x40) == 0 || first.zero_word() != 0) return 0;
  const uint32_t n = first.sequence() & 0xBF;
  if (n < 1 || n > 20 || n >= remaining) return 0;
  for (uint32_t k = 1; k < n; ++k) {
    const uint8_t* e = entry + k * kDirEntrySize;
    const LongNameEntryView v(e);
    if (v.sequence() != n - k || e[11] != kAttrLongName || v.zero_word() != 0 || v.checksum() != first.checksum())
      return 0;
  }
  const DirEntryView short_entry(entry + n * kDirEntrySize);
  if (short_entry.first_byte() == kEntryEnd || short_entry.first_byte() == kEntryDeleted ||
      (short_entry.attributes() & kAttrVolumeLabel) != 0)
    return 0;
  if (ShortNameChecksum(short_entry.name()) != first.checksum()) return 0;
  return n;
}

bool DirectoryEntries::Next(DirectoryEntry& out) {
  while (next_ < count_) {
    const uint8_t* e = entries_ + size_t{next_} * kDirEntrySize;
    if (e[0] == kEntryEnd) return false;
    if (e[0] == kEntryDeleted) {
      ++next_;
      continue;
    }
    out = DirectoryEntry();
    out.first = next_;
    if (e[11] == kAttrLongName) {
      out.long_entries = CheckLongNameEntries(e, count_ - next_);
      out.orphan = out.long_entries == 0;
    }
    next_ = out.index() + 1;
    return true;
  }
  next_ = count_;
  return false;
}

namespace {

// The local start of one hour of one day, as mktime gives it. mktime reads
// the time-zone rules on every call (a file lookup when TZ is unset), so one
// result per thread is kept for as long as the same hour and the same TZ
// value come again, which is the common case of a listing. Offsets change on
// hour boundaries, so the minutes and seconds within the hour add directly.
struct HourCache {
  static constexpr int kEntries = 4;
  struct Entry {
    bool valid = false;
    uint32_t key = 0;
    time_t start = 0;
  } entries[kEntries];
  int next = 0;
  std::string tz;
};

time_t LocalHourStart(uint16_t date, uint32_t hour) {
  thread_local HourCache cache;
  const char* env = std::getenv("TZ");
  const char* tz = env != nullptr ? env : "\x01";
  if (cache.tz != tz) {
    cache = HourCache();
    cache.tz = tz;
  }
  const uint32_t key = (uint32_t{date} << 5) | hour;
  for (const HourCache::Entry& e : cache.entries)
    if (e.valid && e.key == key) return e.start;
  std::tm tm{};
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_mday = date & 0x1F;
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_year = (date >> 9) + 80;
  tm.tm_isdst = -1;
  HourCache::Entry& e = cache.entries[cache.next];
  cache.next = (cache.next + 1) % HourCache::kEntries;
  e.start = std::mktime(&tm);
  e.key = key;
  e.valid = true;
  return e.start;
}

}  // namespace

int64_t DosTimeToMilliseconds(uint16_t date, uint16_t time, uint8_t centiseconds) {
  if (date == 0 && time == 0) return 0;
  const int64_t seconds = int64_t{LocalHourStart(date, time >> 11)} + ((time >> 5) & 0x3F) * 60 + (time & 0x1F) * 2;
  return seconds * 1000 + int64_t{centiseconds} * 10;
}

const uint8_t* FindBytes(const uint8_t* begin, size_t length, const char* pattern, size_t pattern_length) {
  if (pattern_length == 0 || pattern_length > length) return nullptr;
  const uint8_t* p = begin;
  const uint8_t* last = begin + (length - pattern_length);
  while (p <= last) {
    const void* hit = std::memchr(p, static_cast<uint8_t>(pattern[0]), static_cast<size_t>(last - p) + 1);
    if (hit == nullptr) return nullptr;
    p = static_cast<const uint8_t*>(hit);
    if (std::memcmp(p + 1, pattern + 1, pattern_length - 1) == 0) return p;
    ++p;
  }
  return nullptr;
}

uint32_t FindBootLoaderName(const uint8_t* begin, size_t length) {
  static const char* const kNames[] = {"IO      SYSMSDOS   SYS", "CMLDR      ", "NTLDR      ", "BOOTMGR    ",
                                       "PTSDOS  SYS"};
  for (uint32_t i = 0; i < 5; ++i)
    if (FindBytes(begin, length, kNames[i], std::strlen(kNames[i])) != nullptr) return i + 1;
  return 0;
}

}  // namespace fat
}  // namespace resizer
