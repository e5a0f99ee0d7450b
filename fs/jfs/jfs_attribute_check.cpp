// Rules the JFS check holds an inode's extended-attribute list to, inline in the inode or in its extent: the list's size, and each entry's name and value within it.
#include "fs/jfs/jfs_attribute_check.h"

#include "engine/buffers.h"
#include "engine/engine_errors.h"
#include "engine/fs_processor.h"
#include "foundation/common/byte_order.h"

namespace resizer {
namespace jfs {

namespace {
// Walks an extended-attribute list from its size header through its entries and records each
// broken rule as a finding. The extent check only loads the list into a buffer and hands it to the
// same walk that serves a list already in memory. Damage that leaves the next entry's offset
// unknown ends the walk, while a bad name does not.
constexpr uint32_t kListHeader = 4;
constexpr uint32_t kEntryHeader = 4;  // flag, name length, value length
}  // namespace

void CheckAttributeList(const uint8_t* list, size_t available, uint32_t declared, const std::string& where,
                        std::vector<MapFinding>& findings) {
  const auto finding = [&](const std::string& what) { findings.push_back({where, what, kCorruptAttributeListCode}); };
  if (declared < kListHeader || declared > available) {
    finding("attribute list size " + std::to_string(declared) + " outside 4.." + std::to_string(available));
    return;
  }
  // Read only after the range test, which proves that these 4 bytes are readable.
  const uint32_t own = Le32(list);
  if (own != declared) {
    finding("attribute list says " + std::to_string(own) + " bytes, the inode " + std::to_string(declared));
    return;
  }
  uint32_t at = kListHeader, entry = 0;
  for (; at < declared; ++entry) {
    const std::string which = "entry " + std::to_string(entry) + " at byte " + std::to_string(at);
    if (declared - at < kEntryHeader) {
      finding(which + " runs past the list's end");
      return;
    }
    const uint32_t name = list[at + 1], value = Le16(list + at + 2);
    // An entry at 4 with a 5-byte name and a 10-byte value ends at 4 + 4 + 5 + 1 + 10 = 24, so a
    // list of 24 bytes ends exactly there.
    const uint64_t end = uint64_t{at} + kEntryHeader + name + 1 + value;
    if (end > declared) {
      finding(which + " runs past the list's end");
      return;
    }
    const uint8_t* n = list + at + kEntryHeader;
    // n[name] lies below `end`, so the bounds test has to come first.
    bool bad = name == 0 || n[name] != 0;
    for (uint32_t i = 0; i < name && !bad; ++i) bad = n[i] == 0;
    if (bad) finding(which + " has an invalid name");
    at = static_cast<uint32_t>(end);
  }
}

void CheckAttributeExtent(FSProcessor& reader, const SuperblockGeometry& g, const PxdView& ea, uint32_t size,
                          uint32_t number, std::vector<MapFinding>& findings) {
  const std::string where = "inode " + std::to_string(number) + " attributes at block " + std::to_string(ea.address());
  if (size > kMaxEaListBytes) {
    findings.push_back({where, "attribute list of " + std::to_string(size) + " bytes", kCorruptAttributeListCode});
    return;
  }
  // The whole extent is the available size: with one 4096-byte block, a size of 5000 is reported
  // as outside 4..4096.
  const size_t bytes = size_t{ea.length()} * g.block_size;
  AlignedBuffer list(bytes, g.sector_size);
  reader.ReadSectors(uint64_t{ea.address()} * g.sectors_per_block, ea.length() * g.sectors_per_block, list.Get());
  CheckAttributeList(list.Get(), bytes, size, where, findings);
}

}  // namespace jfs
}  // namespace resizer
