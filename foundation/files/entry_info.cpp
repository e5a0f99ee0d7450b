// Default bodies of the entry-information getters and of BackupFileInfo.
#include "foundation/files/entry_info.h"

#include "foundation/files/file_errors.h"

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x11300002;
constexpr unsigned kSiteUnsupported = 1;

}  // namespace

// The base is default-constructed and only the error is carried over, so a copy of a failed entry
// is failed too.
i_dir::iterator::iterator(const iterator& other) : file_object() { set_error(other.error()); }

i_dir::iterator::~iterator() = default;

const unsigned short* i_dir::iterator::get_short_name() { return nullptr; }
// Falls back to get_name, so an implementation without a separate long name need not override
// this.
const unsigned short* i_dir::iterator::get_long_name() { return get_name(); }
const void* i_dir::iterator::get_extra() { return nullptr; }
// Reports the plain size when no allocated size is known; an override of get_size changes this
// result as well.
uint64_t i_dir::iterator::get_allocated_size() { return get_size(); }
int64_t i_dir::iterator::get_modification_time() { return 0; }
int64_t i_dir::iterator::get_change_time() { return 0; }
int64_t i_dir::iterator::get_creation_time() { return 0; }
int64_t i_dir::iterator::get_access_time() { return 0; }
// All bits set stands for "not available" here and in the mode, uid and gid getters. Zero would
// not do, since uid 0 and gid 0 are real ids.
uint32_t i_dir::iterator::get_attributes() { return 0xFFFFFFFFu; }
uint32_t i_dir::iterator::get_mode() { return 0xFFFFFFFFu; }
bool i_dir::iterator::is_hidden() { return false; }
uint32_t i_dir::iterator::get_uid() { return 0xFFFFFFFFu; }
uint32_t i_dir::iterator::get_gid() { return 0xFFFFFFFFu; }
uint32_t i_dir::iterator::get_reserved1() { return 0; }
uint32_t i_dir::iterator::get_link_count() { return 1; }
uint32_t i_dir::iterator::get_device_major() { return 0; }
uint32_t i_dir::iterator::get_device_minor() { return 0; }
uint32_t i_dir::iterator::get_reserved2() { return 1; }
uint64_t i_dir::iterator::get_file_id() { return 0; }
const unsigned short* i_dir::iterator::get_link_target() { return nullptr; }

// The error still arrives, because the iterator copy constructor sets it in its body after
// file_object has been default-constructed.
BackupFileInfo::BackupFileInfo(const BackupFileInfo& other) : file_object(), i_dir::iterator(other) {}

BackupFileInfo::~BackupFileInfo() = default;

// Keeps an error that is already held, so the first failure is the one reported. The 0 is only a
// filler value; the error state tells the failure.
uint32_t BackupFileInfo::unsupported() {
  set_error_once(kSiteUnsupported, kSiteFile, Common::kFileNotSupported);
  return 0;
}

// Returns a pointer into `path`, valid only as long as that string. "a/b" gives "b", "b" gives
// itself, and "a/" gives the empty string at the terminator. Only '/' separates here; a backslash
// counts as part of the name.
const unsigned short* BackupFileInfo::last_component(const unsigned short* path) {
  if (path == nullptr) return nullptr;
  const unsigned short* last = path;
  for (const unsigned short* p = path; *p != 0; ++p) {
    if (*p == '/') last = p + 1;
  }
  return last;
}
