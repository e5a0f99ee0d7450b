// Virtual-disk maps of device-mapper and the configuration sector that describes their layout.
#include "devices/volid/virtual_disk.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <orvik/maps.h>
#include <orvik/unix_vol_id.h>

#include "devices/volid/device_texts.h"
#include "foundation/common/catalogue.h"
#include "foundation/common/byte_order.h"

namespace orvik {

namespace {

// Recognises virtual-disk maps by their names and the device below them, and reads the sector that
// describes a layout. The device checks get a map from the hooks, then CheckVirtualDiskMap takes
// its name apart and compares the underlying device with the partitions table. The hooks must be
// installed before those checks can succeed, as the defaults find no map. Reading a layout is a
// separate path: ReadVirtualDiskHeader fetches one sector and ParseVirtualDiskHeader validates it
// before anything is handed out.
constexpr unsigned kSiteHigh = 0x20100006;

using Common::Le32;

// All name checks share one error code; the site number tells which of them failed.
Common::Error NotAVirtualDisk(unsigned site) { return Common::Error(site, kSiteHigh, 0x5900C8); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const unsigned char kVirtualDiskSignature[16] = {0xb8, 0x80, 0xe9, 0xfe, 0xdd, 0x14, 0x3d, 0x4d,
                                                 0xa0, 0xbb, 0x24, 0x24, 0x83, 0x72, 0xc4, 0xd2};

uint32_t VirtualDiskHeader::EntryOffset() const { return Le32(bytes.data() + 20); }
uint32_t VirtualDiskHeader::EntryStride() const { return Le32(bytes.data() + 24); }
uint32_t VirtualDiskHeader::EntryCount() const { return Le32(bytes.data() + 28); }

// On failure neither output is touched. On success the entries are appended, so a caller that
// reuses a vector must clear it first.
bool ParseVirtualDiskHeader(const unsigned char* sector, size_t length, VirtualDiskHeader& header,
                            std::vector<VirtualDiskEntry>& entries) {
  if (!sector || length < kVirtualDiskHeaderSize) return false;
  VirtualDiskHeader h;
  memcpy(h.bytes.data(), sector, kVirtualDiskHeaderSize);
  if (memcmp(h.bytes.data(), kVirtualDiskSignature, sizeof kVirtualDiskSignature) != 0) return false;
  // Widened to 64 bits here so that the sums and products below are not computed in 32 bits and
  // cannot wrap.
  const uint64_t offset = h.EntryOffset(), stride = h.EntryStride(), count = h.EntryCount();
  // A zero count must be refused before count - 1 is used below, where it would wrap around.
  if (offset == 0 || stride == 0 || count == 0) return false;
  // count and stride are below 2^32 each, so the product fits in 64 bits.
  const uint64_t table_end = offset + count * stride;
  // The stride may be smaller than an entry, so this test alone is not enough: with length 512,
  // offset 496, stride 16 and count 1 the table ends at 512, yet the entry would run to 528.
  if (table_end > length) return false;
  // Each entry is 32 bytes from its start; the last must fit too.
  if (offset + (count - 1) * stride + kVirtualDiskEntrySize > length) return false;
  header = h;
  for (uint64_t i = 0; i < count; ++i) {
    VirtualDiskEntry e;
    memcpy(e.data(), sector + offset + i * stride, kVirtualDiskEntrySize);
    entries.push_back(e);
  }
  return true;
}

Common::Error ReadVirtualDiskHeader(UnixVolID& vol, uint64_t sector, VirtualDiskHeader& header,
                                    std::vector<VirtualDiskEntry>& entries) {
  const uint32_t ss = vol.GetSectorSize();
  // Checked before the size is used for the allocation; sectors above 64 KiB are refused too.
  if (ss == 0 || ss == kSectorSizeUnknown || ss > (1u << 16)) {
    return Common::Error(0x01, kSiteHigh, 0x5900CC, Common::CatalogueText(device_text::kLayoutReadFailed));
  }
  void* raw = nullptr;
  // Aligned to 4096 bytes, since direct transfers can require an aligned buffer.
  if (posix_memalign(&raw, 4096, ss) != 0) {
    return Common::Error(0x02, kSiteHigh, 0x5900CC, Common::CatalogueText(device_text::kLayoutReadFailed));
  }
  std::unique_ptr<unsigned char, decltype(&free)> buffer(static_cast<unsigned char*>(raw), &free);
  // Bytes that a read might leave unfilled are then zero rather than old heap contents.
  memset(buffer.get(), 0, ss);
  Common::Error read = vol.OpInt(Fdisk::DiskOp::Read, sector, buffer.get(), 1);
  if (read.GetCode() != 0) {
    Common::Error e(0x03, kSiteHigh, 0x5900CC, Common::CatalogueText(device_text::kLayoutReadFailed));
    // The device's own error is kept inside, so the cause of the failed read is not lost.
    e.SetInner(read);
    return e;
  }
  if (!ParseVirtualDiskHeader(buffer.get(), ss, header, entries)) {
    return Common::Error(0x04, kSiteHigh, 0x5900CA, Common::CatalogueText(device_text::kLayoutParseFailed));
  }
  return Common::Error();
}

// Assigns value just before returning true, so a failed parse leaves it unchanged. With base 10,
// "31", "0x1F" and "1Fh" all give 31; in another base the prefix and suffix have no special
// meaning.
bool ParseNumber(uint64_t& value, const std::string& text, unsigned base) {
  const bool decimal_given = base == 10;
  size_t last = text.size();
  while (last > 0 && IsBlank(text[last - 1])) --last;
  // The suffix has to be found before the digits are read: in "1Fh" the F is valid only if the
  // base is already 16.
  if (decimal_given && last > 0 && (text[last - 1] == 'H' || text[last - 1] == 'h')) base = 16;
  if (base < 2 || base > 36) return false;
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  uint64_t v = 0;
  unsigned digits = 0;
  bool seen_h = false, seen_x = false, seen_blank = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsBlank(c)) {
      seen_blank = true;
      continue;
    }
    // After a suffix or a blank just blanks may follow, so "12 3" fails. Signs are refused as
    // well, as they sort below '0'.
    if (seen_h || seen_blank || c < '0') return false;
    if (decimal_given && (c == 'H' || c == 'h') && !seen_x) {
      if (digits == 0) return false;
      seen_h = true;
      continue;
    }
    // The x counts as a prefix only after exactly one digit, a zero. The digit count restarts, so
    // a bare "0x" fails for lack of digits.
    if (decimal_given && (c == 'X' || c == 'x') && !seen_x && !seen_h && digits == 1 && v == 0) {
      seen_x = true;
      base = 16;
      digits = 0;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A') + 10;
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a') + 10;
    else return false;
    if (d >= base) return false;
    // Both steps are checked, so a number past 64 bits is refused instead of wrapping.
    if (__builtin_mul_overflow(v, uint64_t{base}, &v) || __builtin_add_overflow(v, uint64_t{d}, &v)) return false;
    ++digits;
  }
  if (digits == 0) return false;
  value = v;
  return true;
}

// Gives an empty set when the table cannot be opened or is shorter than its heading.
std::set<dev_t> ListPartitionsByName(const std::string& name, const std::string& table) {
  std::set<dev_t> found;
  FILE* f = fopen(table.c_str(), "re");
  if (!f) return found;
  char line[512];
  // The table opens with a line of column titles and an empty line.
  for (int skip = 0; skip < 2; ++skip) {
    if (!fgets(line, sizeof line, f)) {
      fclose(f);
      return found;
    }
  }
  unsigned maj = 0, min = 0;
  unsigned long long blocks = 0;
  char kernel_name[64];
  // The width of 63 leaves room for the terminating zero in kernel_name.
  while (fscanf(f, "%u %u %llu %63s\n", &maj, &min, &blocks, kernel_name) == 4) {
    if (strstr(kernel_name, name.c_str())) found.insert(makedev(maj, min));
  }
  fclose(f);
  return found;
}

namespace {

std::optional<LinearMap> NoLinearMap(dev_t) { return std::nullopt; }
std::optional<dev_t> NoMapByName(const std::string&) { return std::nullopt; }

}  // namespace

VirtualDiskHooks& GetVirtualDiskHooks() {
  // Built on first use, so a probe can install its lookups during loading whatever the order of
  // static initialisers.
  static VirtualDiskHooks hooks{NoLinearMap, NoMapByName};
  return hooks;
}

// For "/dev/mapper/sdb_zdk2" the name is "sdb_zdk2", the disk "sdb" and the number 2: it passes if
// the map lies on a device listed for sdb, but with first_only it fails at site 0x15.
Common::Error CheckVirtualDiskMap(const LinearMap& map, bool first_only, const std::string& partitions_table) {
  static const std::string kTag = "zdk";
  const size_t slash = map.node_path.rfind('/');
  if (slash == std::string::npos) return NotAVirtualDisk(0x10);
  const std::string name = map.node_path.substr(slash + 1);
  const size_t underscore = name.rfind('_');
  if (underscore == std::string::npos) return NotAVirtualDisk(0x11);
  if (name.compare(underscore + 1, kTag.size(), kTag) != 0) return NotAVirtualDisk(0x12);
  const size_t tag_at = name.find(kTag);
  const size_t last_p = name.rfind('p');
  // A 'p' after the tag, as in "sdb_zdk1p2", marks a partition; one before it, as in
  // "mpatha_zdk1", belongs to the disk's name.
  if (last_p != std::string::npos && last_p > tag_at) return NotAVirtualDisk(0x13);  // a partition map
  const std::string disk = name.substr(0, underscore);
  const std::set<dev_t> parts = ListPartitionsByName(disk, partitions_table);
  if (!parts.count(map.underlying)) {
    // A disk that is itself a device-mapper map appears in the table as dm-N, not under its map
    // name, so it is looked up by name here.
    const std::optional<dev_t> dm = GetVirtualDiskHooks().dm_info_device(disk);
    if (!dm || *dm != map.underlying) return NotAVirtualDisk(0x14);
  }
  uint64_t n = 0;
  const bool numbered = ParseNumber(n, name.substr(name.rfind(kTag) + kTag.size()), 10);
  if (first_only && !(numbered && n == 1)) return NotAVirtualDisk(0x15);
  return Common::Error();
}

namespace {

Common::Error CheckDevice(dev_t device, bool first_only) {
  const std::optional<LinearMap> map = GetVirtualDiskHooks().find_linear_map(device);
  if (!map) return Common::Error(0x20, kSiteHigh, 0x590005);
  return CheckVirtualDiskMap(*map, first_only);
}

}  // namespace

Common::Error IsVirtualDiskDevice(dev_t device) { return CheckDevice(device, false); }

Common::Error IsFirstVirtualDiskDevice(dev_t device) { return CheckDevice(device, true); }

Common::Error IsVirtualDiskPath(const std::string& path) {
  const std::string dir = GetDevDirName();
  const std::string full = path.compare(0, dir.size(), dir) == 0 ? path : dir + path;
  struct stat st;
  if (stat(full.c_str(), &st) != 0) return Common::Error(0x21, kSiteHigh, 0x590005);
  // st_rdev is the number of the device the node stands for; st_dev would be the file system
  // holding the node. stat follows links, so a link to a node works too.
  return IsVirtualDiskDevice(st.st_rdev);
}

}  // namespace orvik
