// The Ext listing record: names, sizes, types, times, owners and device numbers of one entry, its inode loaded on demand.
#include "fs/ext/ext2_file_info.h"

#include "fs/ext/ext_file_traversal.h"

#include "fs/ext/ext_structures.h"

namespace resizer {

namespace ext {

// Answers a listing's questions about one directory entry from its record and, where needed, from
// its inode. The getters for inode fields go through Loaded, which has the traversal fetch the
// inode copy on first use and keeps it in record_ for later calls. Once TakeRecord has moved the
// record out, or when loading fails, those getters return fixed defaults. The free functions
// decode the mode, device words and times they return.
uint32_t DeviceMajor(const uint8_t* inode) {
  const InodeView v(inode);
  // A nonzero first word is the old encoding, with the major in bits 8 to 15. Otherwise the second
  // word holds the new one, with a 12-bit major in bits 8 to 19.
  if (v.block(0) != 0) return (v.block(0) >> 8) & 0xFF;
  return (v.block(1) >> 8) & 0xFFF;
}

uint32_t DeviceMinor(const uint8_t* inode) {
  const InodeView v(inode);
  if (v.block(0) != 0) return v.block(0) & 0xFF;
  // The new minor is split around the major: the low 8 bits stay, and bits 20 to 31 move down to 8
  // to 19. 0x00100803 gives major 8 and minor 0x103, that is 259.
  return (v.block(1) & 0xFF) | ((v.block(1) >> 12) & 0xFFF00);
}

uint32_t TypeCodeOfMode(uint32_t mode) {
  switch (mode & 0xF000u) {
    case 0x1000: return kEntryFifo;
    case 0x2000: return kEntryCharDevice;
    case 0x4000: return kEntryDirectory;
    case 0x6000: return kEntryBlockDevice;
    case 0xA000: return kEntrySymlink;
    case 0xC000: return kEntrySocket;
    // Regular files and unassigned type bits both end here.
    default: return kEntryRegular;
  }
}

}  // namespace ext

namespace {

// A mode, owner or group of an entry whose inode could not be loaded.
constexpr uint32_t kNoValue = 0xFFFFFFFFu;

// Directory-entry file-type byte to the listing's type code (0xFF: unknown).
uint32_t TypeCodeOfEntryByte(uint8_t t) {
  switch (t) {
    case 1: return kEntryRegular;
    case 2: return kEntryDirectory;
    case 3: return kEntryCharDevice;
    case 4: return kEntryBlockDevice;
    case 5: return kEntryFifo;
    case 6: return kEntrySocket;
    case 7: return kEntrySymlink;
    // Not a listing code: get_type takes it as a sign to ask the inode instead.
    default: return 0xFF;
  }
}

// Guards the device getters: in other inodes the same words hold block pointers, extents or a link
// target.
bool IsDevice(const uint8_t* inode) {
  const uint32_t t = ext::InodeView(inode).mode() & 0xF000u;
  return t == 0x2000 || t == 0x6000;
}

// Seconds since 1970 stored as a signed 32-bit word, in milliseconds.
int64_t Milliseconds(uint32_t seconds) { return int64_t{static_cast<int32_t>(seconds)} * 1000; }

}  // namespace

// Takes over the record but only refers to the processor and the traversal, which must outlive
// this object.
ExtFileInfo::ExtFileInfo(const Ext2fsProcessor& volume, ExtFileTraversal& traversal, std::unique_ptr<EntryRecord> record,
                         uint32_t context)
    : processor_(volume), traversal_(traversal), record_(std::move(record)), context_(context) {}

ExtFileInfo::~ExtFileInfo() = default;

const ext::EntryRecord* ExtFileInfo::Loaded() {
  if (!record_) return nullptr;
  if (!record_->inode.empty()) return record_.get();
  try {
    // If the load throws, the assignment does not happen: record_ keeps the bare entry, so path
    // and file id still work and the next getter tries again.
    record_ = traversal_.LoadEntryData(*record_);
  } catch (const Common::Error&) {
    return nullptr;
  }
  return record_->inode.empty() ? nullptr : record_.get();
}

const unsigned short* ExtFileInfo::get_name() { return last_component(get_path()); }

uint64_t ExtFileInfo::get_size() {
  const ext::EntryRecord* r = Loaded();
  if (r == nullptr) return 0;
  // The high half counts for regular files only (older volumes kept another field there).
  const ext::InodeView inode(r->inode.data());
  return (inode.mode() & 0xF000u) == 0x8000u ? inode.size() : inode.size() & ext::kLow32Mask;
}

uint64_t ExtFileInfo::get_allocated_size() {
  const ext::EntryRecord* r = Loaded();
  if (r == nullptr) return 0;
  try {
    return uint64_t{processor_.walker().GetInodeBlockCount(r->inode.data())} *
           processor_.volume().geometry().block_size;
  } catch (const Common::Error&) {
    return 0;
  }
}

uint32_t ExtFileInfo::get_type() {
  if (!record_) return 0;
  // Without an inode copy, the entry's own type byte answers without a disk read, but only on
  // volumes whose feature word says that the byte is a type.
  if (record_->inode.empty() && (processor_.volume().geometry().feature_word & ext::kFeatFileType) != 0) {
    const uint32_t code = TypeCodeOfEntryByte(record_->file_type);
    if (code != 0xFF) return code;
  }
  const ext::EntryRecord* r = Loaded();
  return r == nullptr ? 0 : ext::TypeCodeOfMode(ext::InodeView(r->inode.data()).mode());
}

int64_t ExtFileInfo::get_modification_time() {
  const ext::EntryRecord* r = Loaded();
  return r == nullptr ? 0 : Milliseconds(ext::InodeView(r->inode.data()).modification_time());
}

int64_t ExtFileInfo::get_change_time() {
  const ext::EntryRecord* r = Loaded();
  return r == nullptr ? 0 : Milliseconds(ext::InodeView(r->inode.data()).change_time());
}

int64_t ExtFileInfo::get_access_time() {
  const ext::EntryRecord* r = Loaded();
  return r == nullptr ? 0 : Milliseconds(ext::InodeView(r->inode.data()).access_time());
}

uint32_t ExtFileInfo::get_mode() {
  const ext::EntryRecord* r = Loaded();
  return r == nullptr ? kNoValue : ext::InodeView(r->inode.data()).mode();
}

bool ExtFileInfo::is_hidden() {
  const unsigned short* name = get_name();
  return name != nullptr && name[0] == '.';
}

uint32_t ExtFileInfo::get_uid() {
  const ext::EntryRecord* r = Loaded();
  // 0 would read as root, hence a value of its own for an unknown owner.
  if (r == nullptr) return kNoValue;
  return ext::InodeView(r->inode.data()).uid();
}

uint32_t ExtFileInfo::get_gid() {
  const ext::EntryRecord* r = Loaded();
  if (r == nullptr) return kNoValue;
  return ext::InodeView(r->inode.data()).gid();
}

uint32_t ExtFileInfo::get_link_count() {
  const ext::EntryRecord* r = Loaded();
  return r == nullptr ? 1 : ext::InodeView(r->inode.data()).links_count();
}

uint32_t ExtFileInfo::get_device_major() {
  const ext::EntryRecord* r = Loaded();
  return r == nullptr || !IsDevice(r->inode.data()) ? 0 : ext::DeviceMajor(r->inode.data());
}

uint32_t ExtFileInfo::get_device_minor() {
  const ext::EntryRecord* r = Loaded();
  return r == nullptr || !IsDevice(r->inode.data()) ? 0 : ext::DeviceMinor(r->inode.data());
}

// Needs no inode load. Indexes count from 0 and inode numbers from 1, so 0 is free to mean no
// record.
uint64_t ExtFileInfo::get_file_id() { return record_ ? uint64_t{record_->index} + 1 : 0; }

}  // namespace resizer
