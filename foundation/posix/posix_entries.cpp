// The entries of a POSIX directory: lstat64 descriptions, readdir64 listings and link targets.
#include "foundation/posix/posix_dir.h"

#include "foundation/files/file_errors.h"
#include "foundation/files/file_identifier.h"
#include "foundation/posix/file_name_converter.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x11300004;
constexpr unsigned kSiteLstat = 1;
constexpr unsigned kSiteEndOfListing = 2;
constexpr unsigned kSiteNoCurrent = 3;
constexpr unsigned kSiteSelfNext = 4;
constexpr unsigned kSiteSelfRefresh = 5;

// The buffer readlink reads a link's text into.
constexpr size_t kLinkBufferSize = 4095;

// The seconds are widened before the multiplication, and the rest of a millisecond is dropped: 12
// s and 345678900 ns give 12345.
int64_t Milliseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

}  // namespace

// ---- stat_iterator -------------------------------------------------------

posix_dir::stat_iterator::~stat_iterator() = default;

// lstat64 describes a link itself and not its target. On failure the error stays set and loaded_
// is false, so the getters fall back to their default values.
void posix_dir::stat_iterator::load(const std::string& path) {
  if (lstat64(path.c_str(), &stat_) != 0) {
    set_error(posix_dir::error_from_errno(kSiteLstat, kSiteFile, Common::kFileReadError));
    loaded_ = false;
    return;
  }
  clear_error();
  loaded_ = true;
  // The link's text is read once per entry (reset() forgets it at the next
  // move), so the pointer get_link_target handed out stays valid.
  if (S_ISLNK(stat_.st_mode) && link_state_ == 0) link_path_ = path;
}

// Called when a listing moves on. It frees the cached name and link text, so pointers from
// get_name and get_link_target are valid only until the next move.
void posix_dir::stat_iterator::reset() {
  name_cache_.reset();
  link_target_cache_.reset();
  loaded_ = false;
  link_path_.clear();
  link_state_ = 0;
}

// Nearly every getter passes through here. In a listing, refresh runs lstat64 again each time, so
// two getters may see different states of a changing file; a self_iterator keeps what its
// constructor loaded. Fallback values such as 0 can also be real ones, so good() is what tells
// them apart.
bool posix_dir::stat_iterator::usable() {
  refresh();
  return good();
}

bool posix_dir::stat_iterator::described_as(struct stat64& out) {
  if (!usable() || !loaded_) return false;
  out = stat_;
  return true;
}

file_identifier* posix_dir::stat_iterator::get_identifier() {
  const char* native = get_native_name();
  if (native == nullptr) return nullptr;
  const unsigned short* name = get_name();
  // The length counts the terminating zero: "ab" is passed as 3. The caller gets a new object, or
  // null if memory runs out.
  return new (std::nothrow) the_identifier(name, native, static_cast<uint32_t>(std::strlen(native) + 1));
}

const unsigned short* posix_dir::stat_iterator::get_name() {
  if (!name_cache_) {
    const char* native = get_native_name();
    if (native == nullptr) return nullptr;
    name_cache_.reset(Common::FileNameToUnicodeBuffer(native));
  }
  return name_cache_.get();
}

uint64_t posix_dir::stat_iterator::get_size() { return usable() ? static_cast<uint64_t>(stat_.st_size) : 0; }

uint64_t posix_dir::stat_iterator::get_allocated_size() {
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes. A sparse file can have less allocated than get_size reports.
  return usable() ? static_cast<uint64_t>(stat_.st_blocks) * 512 : 0;
}

uint32_t posix_dir::stat_iterator::get_type() {
  if (!usable()) return kEntryRegular;
  switch (stat_.st_mode & S_IFMT) {
    case S_IFDIR:
      return kEntryDirectory;
    case S_IFIFO:
      return kEntryFifo;
    case S_IFCHR:
      return kEntryCharDevice;
    case S_IFBLK:
      return kEntryBlockDevice;
    case S_IFLNK:
      return kEntrySymlink;
    case S_IFSOCK:
      return kEntrySocket;
    default:
      return kEntryRegular;
  }
}

int64_t posix_dir::stat_iterator::get_modification_time() { return usable() ? Milliseconds(stat_.st_mtim) : 0; }
int64_t posix_dir::stat_iterator::get_change_time() { return usable() ? Milliseconds(stat_.st_ctim) : 0; }
int64_t posix_dir::stat_iterator::get_access_time() { return usable() ? Milliseconds(stat_.st_atim) : 0; }
uint32_t posix_dir::stat_iterator::get_mode() { return usable() ? stat_.st_mode : 0xFFFFFFFFu; }

bool posix_dir::stat_iterator::is_hidden() {
  const char* native = get_native_name();
  // The test needs no lstat64. An entry without a current name counts as hidden.
  return native == nullptr || native[0] == '.';
}

uint32_t posix_dir::stat_iterator::get_uid() { return usable() ? stat_.st_uid : 0xFFFFFFFFu; }
uint32_t posix_dir::stat_iterator::get_gid() { return usable() ? stat_.st_gid : 0xFFFFFFFFu; }
uint32_t posix_dir::stat_iterator::get_link_count() {
  return usable() ? static_cast<uint32_t>(stat_.st_nlink) : 1;
}
// st_rdev is the device a node stands for, not st_dev, the one its file system is on.
uint32_t posix_dir::stat_iterator::get_device_major() { return usable() ? major(stat_.st_rdev) : 0; }
uint32_t posix_dir::stat_iterator::get_device_minor() { return usable() ? minor(stat_.st_rdev) : 0; }
uint64_t posix_dir::stat_iterator::get_file_id() { return usable() ? static_cast<uint64_t>(stat_.st_ino) : 0; }

const unsigned short* posix_dir::stat_iterator::get_link_target() {
  if (!usable() || !S_ISLNK(stat_.st_mode)) return nullptr;
  // link_state_ is 0 before the text is read, 1 after success and -1 after a failure. The last two
  // return the cache, which is null after a failure, so readlink is tried once per entry.
  if (link_state_ != 0) return link_target_cache_.get();
  size_t slash = link_path_.rfind('/');
  if (slash == std::string::npos) return nullptr;
  // The parent of "/a/b" is "/a"; for "/b" the slash is at index 0, and an empty prefix has to
  // become "/".
  posix_dir parent(slash == 0 ? std::string("/") : link_path_.substr(0, slash));
  char text[kLinkBufferSize + 1];
  ssize_t length = readlink(link_path_.c_str(), text, kLinkBufferSize);
  if (length <= 0) {
    link_state_ = -1;
    return nullptr;
  }
  // readlink writes no terminator, and the extra byte of the buffer is kept for it.
  text[length] = 0;
  link_target_cache_.reset(Common::FileNameToUnicodeBuffer(text));
  // link_path_ now holds the target's path, resolved from the directory of the link. load leaves
  // it alone from here on because link_state_ is no longer 0.
  link_path_ = posix_dir::ResolvePath(parent.native_path(), text);
  link_state_ = 1;
  return link_target_cache_.get();
}

// ---- iterator (a listing) ------------------------------------------------

posix_dir::iterator::iterator(const std::string& directory_path, void* stream)
    : directory_path_(directory_path), stream_(stream) {
  // A new listing already stands on its first entry, or has kFileEndOfFile set if there is none.
  // The stream must be open; the destructor closes it.
  next();
}

posix_dir::iterator::~iterator() {
  if (stream_ != nullptr) closedir(static_cast<DIR*>(stream_));
}

void posix_dir::iterator::next() {
  // The end of the listing is itself an error state, so further calls do nothing. An error left by
  // a getter blocks the move in the same way until it is cleared.
  if (!good()) return;
  reset();
  for (;;) {
    const struct dirent64* entry = readdir64(static_cast<DIR*>(stream_));
    if (entry == nullptr) {
      current_ = nullptr;
      set_file_error(kSiteEndOfListing, kSiteFile, Common::kFileEndOfFile);
      return;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // The entry lies in memory owned by the stream and is valid until the next readdir64 or
    // closedir, so it is not kept across moves.
    current_ = entry;
    return;
  }
}

const char* posix_dir::iterator::get_native_name() {
  if (current_ == nullptr) return nullptr;
  return static_cast<const struct dirent64*>(current_)->d_name;
}

void posix_dir::iterator::refresh() {
  if (!good()) return;
  if (current_ == nullptr) {
    set_file_error(kSiteNoCurrent, kSiteFile, Common::kFileReadError);
    return;
  }
  // The name is appended without a separator, so directory_path_ has to end in a slash: "/a/" and
  // "b" give "/a/b".
  load(directory_path_ + static_cast<const struct dirent64*>(current_)->d_name);
}

uint32_t posix_dir::iterator::get_type() {
  // The type that readdir64 delivers saves an lstat64 per entry. Some file systems answer
  // DT_UNKNOWN; that falls through to the stat-based version, as does an entry already loaded.
  if (good() && current_ != nullptr && !loaded_) {
    switch (static_cast<const struct dirent64*>(current_)->d_type) {
      case DT_FIFO:
        return kEntryFifo;
      case DT_CHR:
        return kEntryCharDevice;
      case DT_DIR:
        return kEntryDirectory;
      case DT_BLK:
        return kEntryBlockDevice;
      case DT_REG:
        return kEntryRegular;
      case DT_LNK:
        return kEntrySymlink;
      case DT_SOCK:
        return kEntrySocket;
      default:
        break;
    }
  }
  return stat_iterator::get_type();
}

// ---- self_iterator (one named entry) ------------------------------------

posix_dir::self_iterator::self_iterator(const std::string& path) {
  size_t slash = path.rfind('/');
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  // "/a/b" gives the name "b". The root has nothing after its slash, so it is named "/" itself.
  if (name_.empty()) name_ = "/";
  load(path);
}

posix_dir::self_iterator::~self_iterator() = default;

// A single entry has no successor, so moving on is an unsupported operation and not the end of a
// listing.
void posix_dir::self_iterator::next() { set_error_once(kSiteSelfNext, kSiteFile, Common::kFileNotSupported); }

const char* posix_dir::self_iterator::get_native_name() { return name_.c_str(); }

void posix_dir::self_iterator::refresh() {
  // The path is not kept, so the entry cannot be read again. If the constructor's load failed and
  // that error was cleared, each later getter sets this one.
  if (good() && !loaded_) set_file_error(kSiteSelfRefresh, kSiteFile, Common::kFileNotSupported);
}
