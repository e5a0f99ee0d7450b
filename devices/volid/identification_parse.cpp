// Pure decoders behind device identification: names, identify data, capacity answers, partition tables.
#include "devices/volid/identification_parse.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/volid/identity.h"

namespace orvik {

// A blank is only remembered here and written just before the next visible byte, so neither
// leading nor trailing blanks reach the output. Zero bytes count as blanks too, which lets callers
// pass fixed-size padded fields whole.
std::string CollapseBlanks(const unsigned char* bytes, size_t length) {
  std::string out;
  bool pending_blank = false;
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] < 33) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(static_cast<char>(bytes[i]));
  }
  return out;
}

// The buffer holds 8 vendor bytes, one blank and 16 product bytes, with no terminating zero, so
// its length must travel with it. The inserted blank keeps the two names apart when the vendor
// fills all 8 bytes.
std::string ModelFromInquiry(const unsigned char* data) {
  unsigned char text[25];
  memcpy(text, data + 8, 8);
  text[8] = ' ';
  memcpy(text + 9, data + 16, 16);
  return CollapseBlanks(text, sizeof text);
}

int ParseDevfsAddress(const std::string& path, ControllerAddress& address) {
  address = ControllerAddress();
  int n[4] = {0, 0, 0, 0};
  // Suppressed conversions are not counted by sscanf, so the result counts numbers alone.
  // "/dev/host0/bus1/target2/lun3" gives 4 and fills n with 0, 1, 2, 3. %i also takes hexadecimal
  // and octal spellings.
  const int found = sscanf(path.c_str(), "%*[a-zA-Z /]%i%*[a-zA-Z /]%i%*[a-zA-Z /]%i%*[a-zA-Z /]%i", &n[0], &n[1],
                           &n[2], &n[3]);
  switch (found) {
    case 1:
      address.target = n[0];
      break;
    case 2:
      address.target = n[0];
      address.lun = n[1];
      break;
    case 3:
      address.bus = n[0];
      address.target = n[1];
      address.lun = n[2];
      break;
    case 4:
      address.host = n[0];
      address.bus = n[1];
      address.target = n[2];
      address.lun = n[3];
      break;
    // Covers both no match and the negative result sscanf gives for an empty path; the address
    // then stays all zero.
    default:
      return 0;
  }
  return found;
}

unsigned IdeDriveIndex(unsigned major, unsigned minor) {
  unsigned base = 0;
  switch (major) {
    case 22: base = 2; break;
    case 33: base = 4; break;
    case 34: base = 6; break;
    case 56: base = 8; break;
    case 57: base = 10; break;
    case 88: base = 12; break;
    case 89: base = 14; break;
    case 90: base = 16; break;
    case 91: base = 18; break;
    default: base = 0; break;
  }
  // Each drive spans 64 minors: major 34, minor 64 gives 1 + 6 = 7. Majors not listed above count
  // from 0.
  return minor / 64 + base;
}

bool IsAdvancedFormatModel(const std::string& model) {
  static const char* const kWdCodes[] = {"AARS", "AUDS", "AURS", "BPVS", "BPVT", "BUVS", "BUVT", "EARS", "EUDS",
                                         "EURS", "EZRS", "TPVT", "KPVT", "AALX", "EALX", "BUDT", "BPKT"};
  static const char* const kSeagate[] = {"ST2000DL001-9VT156", "ST2000DL003-9VT166", "ST1500DL001-9VT15L",
                                         "ST1500DL003-9VT16L", "ST1000DL002-9TT153", "ST2000DL001 9VT156",
                                         "ST2000DL003 9VT166", "ST1500DL001 9VT15L", "ST1500DL003 9VT16L",
                                         "ST1000DL002 9TT153"};
  const size_t wd = model.find("WD");
  if (wd != std::string::npos) {
    // The search may start at a vendor prefix: in "WDC WD10EARS-00" the first "WD" is at 0 and the
    // dash at 12, so the code is characters 8 to 11, "EARS".
    const size_t dash = model.find('-', wd + 2);
    // At least two characters lie between "WD" and the four before the dash.
    if (dash != std::string::npos && dash >= wd + 2 + 2 + 4) {
      const std::string code = model.substr(dash - 4, 4);
      for (const char* c : kWdCodes) {
        if (code == c) return true;
      }
    }
  }
  // The length test must come first, because it keeps the index 19 inside the text.
  if (model.size() >= 20 && (model.compare(0, 9, "Hitachi H") == 0 || model.compare(0, 9, "HITACHI H") == 0) &&
      model[19] == 'E') {
    return true;
  }
  for (const char* s : kSeagate) {
    if (model == s) return true;
  }
  return false;
}

SectorSizes SectorSizesFromIdentify(const unsigned char* id) {
  SectorSizes s;
  s.logical = 512;
  unsigned exponent = 0;
  const uint16_t w106 = IdentifyWord(id, 106);
  // Word 106 counts only when its top two bits are 01; otherwise the sizes stay at 512 with
  // exponent 0. For example, 0x6003 is valid, has bit 13 set and exponent 3, so 512-byte logical
  // sectors give 512 << 3 = 4096 physical.
  if ((w106 & 0xC000) == 0x4000) {
    if (w106 & 0x2000) {
      exponent = w106 & 0x0F;
      const uint16_t w209 = IdentifyWord(id, 209);
      if ((w209 & 0xC000) == 0x4000) s.alignment = w209 & 0x3FFF;
    }
    if (w106 & 0x1000) {
      // Words 117 and 118 give the logical size in 16-bit words, low half first, hence the
      // doubling: 2048 means 4096 bytes. A result outside 512 to 65536 is ignored and 512 stays.
      const uint32_t words = IdentifyWord(id, 117) | (uint32_t{IdentifyWord(id, 118)} << 16);
      const uint64_t logical = 2ull * words;
      if (logical >= 512 && logical <= (1u << 16)) s.logical = static_cast<uint32_t>(logical);
    }
  }
  const uint64_t physical = uint64_t{s.logical} << exponent;
  // An implausible physical size above 16 MiB falls back to the logical size.
  s.physical = physical > (1u << 24) ? s.logical : static_cast<uint32_t>(physical);
  // ATA uses 1 in word 217 for non-rotating media; such a unit is taken to have 4096-byte physical
  // sectors even if it reports 512.
  if (s.physical < 513 && IdentifyWord(id, 217) == 1) s.physical = 4096;
  return s;
}

std::optional<SectorSizes> SectorSizesFromReadCapacity(const unsigned char* a) {
  SectorSizes s;
  s.logical = (uint32_t{a[8]} << 24) | (uint32_t{a[9]} << 16) | (uint32_t{a[10]} << 8) | a[11];
  // Besides rejecting a zero size, the upper bound keeps the shift below within 32 bits: at most
  // 65536 << 15 = 2^31.
  if (s.logical == 0 || s.logical > (1u << 16)) return std::nullopt;
  const unsigned exponent = a[13] & 0x0F;
  s.physical = s.logical << exponent;
  const unsigned lowest_aligned = ((a[14] & 0x3F) << 8) | a[15];
  // The answer names the first aligned logical sector, while the record keeps the offset of sector
  // 0 inside its physical sector. With 8 logical sectors per physical one and a lowest aligned
  // sector of 7, the alignment is 1.
  if (lowest_aligned != 0) s.alignment = (1u << exponent) - lowest_aligned;
  return s;
}

std::optional<int32_t> AtaInterfaceFromIdentify(const unsigned char* id) {
  const uint16_t w80 = IdentifyWord(id, 80);
  if (w80 == 0xFFFF) return std::nullopt;
  unsigned version = 0;
  // The highest set bit from 14 down to 1 is the newest ATA version claimed: 0x01F0 gives 8. SATA
  // needs a version above 4 and a zero word 93; a word 80 of 0 ends up as IDE.
  for (unsigned bit = 14; bit >= 1; --bit) {
    if (w80 & (1u << bit)) {
      version = bit;
      break;
    }
  }
  return (version > 4 && IdentifyWord(id, 93) == 0) ? 11 : 3;
}

// Each used entry gives its start and end both as cylinder/head/sector and as a linear sector, so
// two equations a = (c * heads + h) * sectors can be solved for heads and sectors. Start 0/1/1 at
// sector 63 and end 9/254/63 at sector 160649 give a1 = 63, a2 = 160587, d = -567 and n = -144585,
// hence 255 heads and 63 sectors.
std::optional<MbrGeometry> GeometryFromMbr(const unsigned char* sector) {
  int64_t heads = 0, sectors = 0;
  for (int e = 0; e < 4; ++e) {
    const unsigned char* p = sector + 446 + 16 * e;
    if (p[4] == 0) continue;
    const int64_t h1 = p[1], h2 = p[5];
    // The cylinder's top two bits sit in bits 6 and 7 of the sector byte; multiplying by 4 moves
    // them to bits 8 and 9.
    const int64_t c1 = p[3] + ((p[2] & 0xC0) * 4), c2 = p[7] + ((p[6] & 0xC0) * 4);
    const int64_t s1 = (p[2] & 0x3F) - 1, s2 = (p[6] & 0x3F) - 1;
    const uint32_t lba = p[8] | (p[9] << 8) | (p[10] << 16) | (uint32_t{p[11]} << 24);
    const uint32_t size = p[12] | (p[13] << 8) | (p[14] << 16) | (uint32_t{p[15]} << 24);
    const int64_t a1 = int64_t{lba} - s1;
    const int64_t a2 = int64_t{lba} + size - s2 - 1;
    const int64_t d = c1 * a2 - c2 * a1;
    // Without a unique solution the whole table is given up, not just this entry.
    if (d == 0) return std::nullopt;
    const int64_t n = h2 * a1 - h1 * a2;
    int64_t h = 0, s = 0;
    if (n % d == 0) {
      h = n / d;
      const int64_t per = c1 * h + h1;
      if (per == 0 || a1 % per != 0) return std::nullopt;
      s = a1 / per;
    } else {
      // When the division leaves a remainder, the entry is assumed to end on the last head and
      // sector of a cylinder, so an end of 254/63 means 255 heads and 63 sectors.
      h = p[5] + 1;
      s = p[6] & 0x3F;
    }
    // Every used entry must yield the same pair, and the pair must fit the ranges a BIOS geometry
    // can have.
    if ((heads != 0 && h != heads) || (sectors != 0 && s != sectors) || h > 255 || s > 63 || h < 0 || s < 0) {
      return std::nullopt;
    }
    heads = h;
    sectors = s;
  }
  if (heads == 0 || sectors == 0) return std::nullopt;
  return MbrGeometry{static_cast<unsigned>(heads), static_cast<unsigned>(sectors)};
}

std::optional<uint32_t> WriteCountFromStatsLine(const char* line, unsigned major, unsigned minor) {
  int maj = 0, min = 0;
  if (sscanf(line, "%4d %4d", &maj, &min) != 2 || maj == 0) return std::nullopt;
  if (static_cast<unsigned>(maj) != major || static_cast<unsigned>(min) != minor) return std::nullopt;
  const char* p = line;
  while (*p == ' ' || *p == '\t' || std::isdigit(static_cast<unsigned char>(*p))) ++p;  // numbers
  while (*p && *p != ' ') ++p;                                                         // name
  if (*p == ' ') ++p;  // now at the first statistics field
  // From the first statistics field, four blanks lead to the fifth: in "8 0 sda 100 5 800 40 77" p
  // moves from 100 to 77. Fields after the name must therefore be separated by single blanks.
  for (int i = 0; i < 4; ++i) {
    p = strchr(p, ' ');
    if (!p) return std::nullopt;
    ++p;
  }
  char* end = nullptr;
  const unsigned long long value = strtoull(p, &end, 0);
  if (end == p) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::string DecodeMountsField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      const unsigned value = (field[i + 1] - '0') * 64u + (field[i + 2] - '0') * 8u + (field[i + 3] - '0');
      // Values that are zero or do not fit a byte stay as literal text. Decoding is a single pass,
      // so "\134040" becomes a backslash followed by "040", not a blank.
      if (value != 0 && value < 256) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

Fdisk::Locus LocusFromGeometry(unsigned heads, unsigned sectors, uint64_t end_sector) {
  Fdisk::Locus locus;
  if (sectors != 0 && heads != 0) {
    locus.sector = static_cast<uint8_t>(sectors);
    locus.head = static_cast<uint8_t>(heads - 1);
    // Dividing twice equals dividing by heads * sectors: end sector 160650 with 255 and 63 gives
    // cylinder 10.
    locus.cylinder = end_sector / heads / sectors;
  } else {
    locus.sector = 63;
    locus.head = 254;
    locus.cylinder = end_sector / 255 / 63;
  }
  return locus;
}

}  // namespace orvik
