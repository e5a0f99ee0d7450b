// POSIX directory operations: opening and creating files, changing entries, free space, errno mapping.
#include "foundation/posix/posix_dir.h"

#include "foundation/files/file_errors.h"
#include "foundation/posix/file_name_converter.h"
#include "foundation/posix/posix_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x11300005;
// Each id is passed together with kSiteFile, so an error tells which step raised it. kSiteModeLink
// and kSiteEntryStat each serve two failure points.
constexpr unsigned kSiteOpen = 1;
constexpr unsigned kSiteCloexec = 2;
constexpr unsigned kSiteLockFailed = 3;
constexpr unsigned kSiteTruncateFailed = 4;
constexpr unsigned kSiteFileMemory = 5;
constexpr unsigned kSiteCreateOpen = 6;
constexpr unsigned kSiteRemoveEmpty = 7;
constexpr unsigned kSiteRemove = 8;
constexpr unsigned kSiteRemoveDirEmpty = 9;
constexpr unsigned kSiteRemoveDir = 10;
constexpr unsigned kSiteRenameEmpty = 11;
constexpr unsigned kSiteRename = 12;
constexpr unsigned kSiteMkdirEmpty = 13;
constexpr unsigned kSiteMkdir = 14;
constexpr unsigned kSiteMkdirNotDirectory = 15;
constexpr unsigned kSiteLinkEmpty = 16;
constexpr unsigned kSiteLink = 17;
constexpr unsigned kSiteSymlinkEmpty = 18;
constexpr unsigned kSiteSymlinkTarget = 19;
constexpr unsigned kSiteSymlink = 20;
constexpr unsigned kSiteNodeEmpty = 21;
constexpr unsigned kSiteNodeKind = 22;
constexpr unsigned kSiteNode = 23;
constexpr unsigned kSiteModeEmpty = 24;
constexpr unsigned kSiteModeLstat = 25;
constexpr unsigned kSiteModeLink = 26;
constexpr unsigned kSiteMode = 27;
constexpr unsigned kSiteOwnerEmpty = 28;
constexpr unsigned kSiteOwner = 29;
constexpr unsigned kSiteStatfs = 30;
constexpr unsigned kSiteEntryStat = 31;
constexpr unsigned kSiteEntryChanged = 32;

// Set once the first writable open made SIGXFSZ ignored, so that writing
// past the file-size limit fails with EFBIG instead of ending the process.
std::atomic<bool> g_sigxfsz_ignored{false};

// The fchmodat2 system call (the same number on every architecture).
#ifdef SYS_fchmodat2
constexpr long kSysFchmodat2 = SYS_fchmodat2;
#else
constexpr long kSysFchmodat2 = 452;
#endif

// Changes the mode of `path` without following a final symbolic link.
// NOTE: the C library does this through /proc/self/fd and answers
// EOPNOTSUPP when /proc is not mounted (a rescue system, a chroot), which
// reads as "a link, left alone": the mode would silently stay unset. The
// kernel's fchmodat2 needs no /proc; older kernels fall back to the library.
int ChmodNoFollow(const char* path, mode_t mode) {
  if (syscall(kSysFchmodat2, AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  // Only ENOSYS, a kernel without the call, leads to the library version. Any other errno is final
  // and must reach set_mode unchanged, because set_mode tests it for EOPNOTSUPP.
  if (errno != ENOSYS) return -1;
  return fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW);
}

void IgnoreFileSizeSignal() {
  // The signal disposition belongs to the whole process. exchange returns the old value, so only
  // the first caller installs SIG_IGN and later writable opens leave the disposition alone.
  if (!g_sigxfsz_ignored.exchange(true)) signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

// Turns an errno into a file error. The listed values have codes of their own; all others keep the
// caller's default_code, so the same errno can read differently per operation: EPERM gives
// kFileDeleteError from remove_file but kFileAccessDenied from set_mode. The errno itself is
// attached as the cause, so the detail survives the mapping.
Common::Error posix_dir::error_from_errno(unsigned site_low, unsigned site_high, unsigned default_code,
                                          int error_number) {
  unsigned code = default_code;
  switch (error_number) {
    case ENOENT:
      code = Common::kFileNotFound;
      break;
    case ENOMEM:
      code = Common::kFileNoMemory;
      break;
    case EACCES:
      code = Common::kFileAccessDenied;
      break;
    case EEXIST:
      code = Common::kFileExists;
      break;
    case EBUSY:
    case ENODEV:
    case ENOMEDIUM:
      code = Common::kFileNotReady;
      break;
    case ENOSPC:
      code = Common::kFileDiskFull;
      break;
    case EROFS:
      code = Common::kFileReadOnly;
      break;
    default:
      break;
  }
  Common::Error error = Common::MakeFileError(site_low, site_high, code);
  error.SetErrnoCause(error_number);
  return error;
}

// ---- opening files -------------------------------------------------------

posix_file* posix_dir::open_file(const std::string& path, int open_flags, bool no_lock, uint32_t mode) {
  // With locking on, O_TRUNC is taken out of the open and done by set_size(0) once the lock is
  // held. Truncating in open64 would empty a file that another process still has locked. With
  // no_lock there is nothing to wait for, so the flag stays and the kernel truncates at once.
  bool truncate_later = false;
  if (!no_lock && (open_flags & O_TRUNC) != 0) {
    open_flags &= ~O_TRUNC;
    truncate_later = true;
  }
  // O_RDONLY is 0, while O_WRONLY and O_RDWR are not, so a nonzero access mode means writing. The
  // same flag later picks the exclusive or the shared lock.
  bool writable = (open_flags & O_ACCMODE) != 0;
  if (writable) IgnoreFileSizeSignal();

  // NOTE: O_CLOEXEC at the open itself: a child started by another thread
  // between the open and the fcntl below would otherwise inherit the
  // descriptor (and with it the file's flock lock).
  int descriptor;
  // A signal can interrupt a slow open before it yields a descriptor; EINTR is therefore retried
  // and not reported. The mode argument counts only when O_CREAT is among the flags.
  do {
    descriptor = open64(path.c_str(), open_flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    set_error(error_from_errno(kSiteOpen, kSiteFile, Common::kFileOpenError));
    return nullptr;
  }
  if (fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) {
    set_error(error_from_errno(kSiteCloexec, kSiteFile, Common::kFileOpenError));
    close(descriptor);
    return nullptr;
  }
  // Until this object exists, every failure path has to close the raw descriptor by hand, the
  // failed allocation included. Afterwards the unique_ptr holds the file, and an early return
  // destroys it.
  std::unique_ptr<posix_file> file(new (std::nothrow) posix_file(descriptor));
  if (!file) {
    close(descriptor);
    set_file_error(kSiteFileMemory, kSiteFile, Common::kFileNoMemory);
    return nullptr;
  }
  if (!no_lock) {
    if (writable) {
      file->lock_exclusive(0, 0, false);
    } else {
      file->lock_shared(0, 0, false);
    }
    // The lock calls report through the file's own error state, which would go away with the file.
    // The error is therefore taken out first and nested inside a kFileOpenError kept by the
    // directory. The failed truncation below follows the same pattern.
    if (!file->good()) {
      set_file_error(kSiteLockFailed, kSiteFile, Common::kFileOpenError);
      Common::Error inner = file->take_error();
      Common::Error outer = error();
      outer.SetInner(inner);
      set_error(outer);
      return nullptr;
    }
  }
  if (truncate_later) {
    file->set_size(0);
    if (!file->good()) {
      set_file_error(kSiteTruncateFailed, kSiteFile, Common::kFileOpenError);
      Common::Error inner = file->take_error();
      Common::Error outer = error();
      outer.SetInner(inner);
      set_error(outer);
      return nullptr;
    }
  }
  clear_error();
  // Ownership passes to the caller as a raw pointer, with the directory's error cleared. Every
  // null return of this method has set an error first.
  return file.release();
}

// Serves both UTF-16 names and identifiers; the matching resolve overload turns either into a
// path. A failed resolve returns null without adding an error here. Mode 0 has no effect, since
// callers pass plain access modes without O_CREAT.
template <typename Name>
posix_file* posix_dir::open_named(const Name& name, int open_flags, bool no_lock) {
  std::string path;
  if (!resolve(name, path)) return nullptr;
  return open_file(path, open_flags, no_lock, 0);
}

// NOTE: an entry described as a regular file may have been replaced by the
// time it is opened (a backup reads what it described a moment before). The
// open then neither follows a symbolic link nor waits on a FIFO, and the
// opened file must be the described one (same device and inode); anything
// else is 0x40007. Entries of other kinds open by their name as it is.
posix_file* posix_dir::open_entry(const i_dir::iterator* entry, int open_flags, bool no_lock) {
  std::string path;
  if (!resolve(entry, path)) return nullptr;
  struct stat64 described;
  // The cast gives null for an iterator that is not a stat_iterator, and such an entry is opened
  // by name without the identity check. The const is removed because described_as may have to
  // refresh the entry and so change it.
  auto* described_entry = const_cast<stat_iterator*>(dynamic_cast<const stat_iterator*>(entry));
  if (described_entry == nullptr || !described_entry->described_as(described) || !S_ISREG(described.st_mode)) {
    clear_error();
    return open_file(path, open_flags, no_lock, 0);
  }
  std::unique_ptr<posix_file> file(open_file(path, open_flags | O_NOFOLLOW | O_NONBLOCK, no_lock, 0));
  if (!file) return nullptr;
  struct stat64 opened;
  // fstat64 asks about the descriptor already held, so a later change of the name cannot affect
  // the answer. A second lookup by path could describe yet another file.
  if (fstat64(file->descriptor(), &opened) != 0) {
    set_error(error_from_errno(kSiteEntryStat, kSiteFile, Common::kFileOpenError));
    return nullptr;
  }
  // If the described file was inode 100 and the name now leads to inode 101 on the same device,
  // the open is refused with ESTALE as its cause. The device is compared too, because inode
  // numbers are unique only within one file system.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != described.st_dev || opened.st_ino != described.st_ino) {
    Common::Error changed = Common::MakeFileError(kSiteEntryChanged, kSiteFile, Common::kFileOpenError);
    changed.SetErrnoCause(ESTALE);
    set_error(changed);
    return nullptr;
  }
  // O_NONBLOCK was needed just for the open. It is removed from the current status flags, leaving
  // the others as they are, so the caller gets a descriptor in ordinary blocking mode.
  int status = fcntl(file->descriptor(), F_GETFL);
  if (status < 0 || fcntl(file->descriptor(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    set_error(error_from_errno(kSiteEntryStat, kSiteFile, Common::kFileOpenError));
    return nullptr;
  }
  return file.release();
}

// These six entry points differ only in the access mode and the way the file is named. Names and
// identifiers go through open_named; entries go through open_entry and its identity check for
// regular files.
ri_file* posix_dir::open_file_read(const unsigned short* name, bool no_lock) {
  return open_named(name, O_RDONLY, no_lock);
}
ri_file* posix_dir::open_file_read(const i_dir::iterator* entry, bool no_lock) {
  return open_entry(entry, O_RDONLY, no_lock);
}
ri_file* posix_dir::open_file_read(const file_identifier* id, bool no_lock) {
  return open_named(id, O_RDONLY, no_lock);
}
ro_file* posix_dir::open_file_write(const unsigned short* name, bool no_lock) {
  return open_named(name, O_WRONLY, no_lock);
}
ro_file* posix_dir::open_file_write(const i_dir::iterator* entry, bool no_lock) {
  return open_entry(entry, O_WRONLY, no_lock);
}
ro_file* posix_dir::open_file_write(const file_identifier* id, bool no_lock) {
  return open_named(id, O_WRONLY, no_lock);
}
rio_file* posix_dir::open_file_rw(const unsigned short* name, bool no_lock) {
  return open_named(name, O_RDWR, no_lock);
}
rio_file* posix_dir::open_file_rw(const i_dir::iterator* entry, bool no_lock) {
  return open_entry(entry, O_RDWR, no_lock);
}
rio_file* posix_dir::open_file_rw(const file_identifier* id, bool no_lock) {
  return open_named(id, O_RDWR, no_lock);
}

rio_file* posix_dir::create_file(const unsigned short* name, bool no_lock, const attribute_record* attributes) {
  std::string path;
  if (!resolve(name, path)) return nullptr;
  // The mode applies only if the file is new, and the process umask still removes bits from it:
  // 0644 under umask 077 becomes 0600. An existing file keeps its mode and is emptied.
  uint32_t mode = attributes != nullptr ? attributes->mode : 0644;
  // NOTE: O_NOFOLLOW: a symbolic link planted at the name is refused (ELOOP)
  // instead of being written through.
  posix_file* file = open_file(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, no_lock, mode);
  // Only the general open error is renamed to a create error. Specific codes from the errno
  // mapping, such as kFileAccessDenied or kFileDiskFull, pass through unchanged.
  if (file == nullptr && error().GetCode() == static_cast<int>(Common::kFileOpenError)) {
    set_file_error(kSiteCreateOpen, kSiteFile, Common::kFileCreateError);
  }
  return file;
}

// ---- changing entries ----------------------------------------------------

void posix_dir::remove_file(const unsigned short* name) {
  std::string path;
  if (!resolve(name, path)) return;
  // An empty path is caught before the system call, which would answer ENOENT and so be reported
  // as kFileNotFound. The methods below make the same test for the same effect. unlink removes a
  // symbolic link itself, not its target.
  if (path.empty()) return set_file_error(kSiteRemoveEmpty, kSiteFile, Common::kFileDeleteError);
  if (unlink(path.c_str()) != 0) return set_error(error_from_errno(kSiteRemove, kSiteFile, Common::kFileDeleteError));
  clear_error();
}

void posix_dir::remove_dir(const unsigned short* name) {
  std::string path;
  if (!resolve(name, path)) return;
  if (path.empty()) return set_file_error(kSiteRemoveDirEmpty, kSiteFile, Common::kFileDeleteError);
  // rmdir takes only an empty directory. ENOTEMPTY has no code of its own in the mapping, so it
  // arrives as kFileDeleteError with the errno as its cause.
  if (rmdir(path.c_str()) != 0) {
    return set_error(error_from_errno(kSiteRemoveDir, kSiteFile, Common::kFileDeleteError));
  }
  clear_error();
}

void posix_dir::rename(const unsigned short* old_name, const unsigned short* new_name) {
  std::string old_path;
  std::string new_path;
  if (!resolve(old_name, old_path) || !resolve(new_name, new_path)) return;
  if (old_path.empty() || new_path.empty()) {
    return set_file_error(kSiteRenameEmpty, kSiteFile, Common::kFileRenameError);
  }
  // The :: prefix is needed, or the call would find this method instead of the C function. An
  // existing file at the new name is replaced in one step. A move to another file system fails
  // with EXDEV and is reported as kFileRenameError.
  if (::rename(old_path.c_str(), new_path.c_str()) != 0) {
    return set_error(error_from_errno(kSiteRename, kSiteFile, Common::kFileRenameError));
  }
  clear_error();
}

void posix_dir::create_dir(const unsigned short* name, const attribute_record* attributes) {
  std::string path;
  if (!resolve(name, path)) return;
  if (path.empty()) return set_file_error(kSiteMkdirEmpty, kSiteFile, Common::kFileCreateError);
  mode_t mode = attributes != nullptr ? static_cast<mode_t>(attributes->mode) : 0755;
  if (mkdir(path.c_str(), mode) != 0) {
    // errno is saved before lstat64 can overwrite it, and the saved value is what the mapping
    // below receives. An existing directory thus gives kFileExists, which a caller can tell apart
    // from a name held by something else.
    int error_number = errno;
    struct stat64 existing;
    if (error_number == EEXIST && lstat64(path.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode)) {
      // Something else (a symbolic link, a file) holds the name: the caller
      // must not take it for the directory it asked for.
      Common::Error failure = Common::MakeFileError(kSiteMkdirNotDirectory, kSiteFile, Common::kFileCreateError);
      failure.SetErrnoCause(ENOTDIR);
      return set_error(failure);
    }
    return set_error(error_from_errno(kSiteMkdir, kSiteFile, Common::kFileCreateError, error_number));
  }
  clear_error();
}

void posix_dir::create_hard_link(const unsigned short* name, const unsigned short* existing) {
  std::string path;
  std::string existing_path;
  if (!resolve(name, path) || !resolve(existing, existing_path)) return;
  if (path.empty() || existing_path.empty()) {
    return set_file_error(kSiteLinkEmpty, kSiteFile, Common::kFileCreateError);
  }
  // link takes the existing path first and the new one second, the reverse of this method's
  // parameters. A new name already in use gives kFileExists; nothing is replaced.
  if (link(existing_path.c_str(), path.c_str()) != 0) {
    return set_error(error_from_errno(kSiteLink, kSiteFile, Common::kFileCreateError));
  }
  clear_error();
}

void posix_dir::create_symlink(const unsigned short* name, const unsigned short* target) {
  std::string path;
  if (!resolve(name, path)) return;
  if (path.empty()) return set_file_error(kSiteSymlinkEmpty, kSiteFile, Common::kFileCreateError);
  // The target is only converted to native text, not resolved against this directory, so a
  // relative or dangling target is stored as given. A null target and a failed conversion share
  // one error.
  std::unique_ptr<char[]> text(target != nullptr ? Common::FileNameFromUnicode(target) : nullptr);
  if (!text) return set_file_error(kSiteSymlinkTarget, kSiteFile, Common::kFileCreateError);
  if (symlink(text.get(), path.c_str()) != 0) {
    return set_error(error_from_errno(kSiteSymlink, kSiteFile, Common::kFileCreateError));
  }
  clear_error();
}

void posix_dir::create_node(const unsigned short* name, uint32_t kind, uint32_t mode, uint32_t major_number,
                            uint32_t minor_number) {
  std::string path;
  if (!resolve(name, path)) return;
  if (path.empty()) return set_file_error(kSiteNodeEmpty, kSiteFile, Common::kFileCreateError);
  mode_t type;
  // Directories and symbolic links fall to the default and are refused; create_dir and
  // create_symlink make those.
  switch (kind) {
    case kEntryRegular:
      type = S_IFREG;
      break;
    case kEntryCharDevice:
      type = S_IFCHR;
      break;
    case kEntryBlockDevice:
      type = S_IFBLK;
      break;
    case kEntryFifo:
      type = S_IFIFO;
      break;
    case kEntrySocket:
      type = S_IFSOCK;
      break;
    default:
      return set_file_error(kSiteNodeKind, kSiteFile, Common::kFileCreateError);
  }
  // Type bits in mode are dropped, so kind alone decides: 0100644 with kEntryFifo becomes 0010644.
  // The device numbers matter only for the two device kinds. The umask applies here too.
  mode_t node_mode = (static_cast<mode_t>(mode) & ~static_cast<mode_t>(S_IFMT)) | type;
  if (mknod(path.c_str(), node_mode, makedev(major_number, minor_number)) != 0) {
    return set_error(error_from_errno(kSiteNode, kSiteFile, Common::kFileCreateError));
  }
  clear_error();
}

void posix_dir::set_mode(const unsigned short* name, uint32_t mode) {
  std::string path;
  if (!resolve(name, path)) return;
  if (path.empty()) return set_file_error(kSiteModeEmpty, kSiteFile, Common::kFileOpenError);
  struct stat64 existing;
  if (lstat64(path.c_str(), &existing) != 0) {
    return set_error(error_from_errno(kSiteModeLstat, kSiteFile, Common::kFileReadError));
  }
  // A link is refused before any change, as its mode cannot be set on its own. If it appears only
  // after the lstat64, ChmodNoFollow fails with EOPNOTSUPP and the same error is given.
  if (S_ISLNK(existing.st_mode)) return set_file_error(kSiteModeLink, kSiteFile, Common::kFileNotSupported);
  // NOTE: AT_SYMLINK_NOFOLLOW: an entry swapped for a link after the lstat
  // is refused, never followed.
  if (ChmodNoFollow(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    if (errno == EOPNOTSUPP) return set_file_error(kSiteModeLink, kSiteFile, Common::kFileNotSupported);
    return set_error(error_from_errno(kSiteMode, kSiteFile, Common::kFileAccessDenied));
  }
  clear_error();
}

void posix_dir::set_attributes(const unsigned short* name, const attribute_record* attributes) {
  // Null attributes mean mode 0 here, whereas create_file and create_dir take 0644 and 0755.
  set_mode(name, attributes != nullptr ? attributes->mode : 0);
}

void posix_dir::set_owner(const unsigned short* name, uint32_t uid, uint32_t gid) {
  std::string path;
  if (!resolve(name, path)) return;
  if (path.empty()) return set_file_error(kSiteOwnerEmpty, kSiteFile, Common::kFileOpenError);
  // lchown changes a link itself, not its target. An id of 0xFFFFFFFF, which get_uid and get_gid
  // return for an unreadable entry, leaves that owner or group as it is. Linux may clear the
  // set-user-ID and set-group-ID bits on this call, so set_mode has to come after it when both are
  // applied.
  if (lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return set_error(error_from_errno(kSiteOwner, kSiteFile, Common::kFileAccessDenied));
  }
  clear_error();
}

// Measures the file system that holds this directory. Each output pointer may be null, and on
// failure those given are set to 0, so no caller reads a stale number.
void posix_dir::get_fs_info(uint64_t* total, uint64_t* free, uint64_t* available) {
  struct statfs64 info;
  if (statfs64(path_.c_str(), &info) != 0) {
    if (total) *total = 0;
    if (free) *free = 0;
    if (available) *available = 0;
    return set_error(error_from_errno(kSiteStatfs, kSiteFile, Common::kFileReadError));
  }
  // The block size is widened first so that the products are computed in 64 bits: 1000 blocks of
  // 4096 give 4096000 bytes. f_bavail leaves out the blocks reserved for the superuser, so
  // available can be smaller than free.
  uint64_t block = static_cast<uint64_t>(info.f_bsize);
  if (total) *total = block * info.f_blocks;
  if (free) *free = block * info.f_bfree;
  if (available) *available = block * info.f_bavail;
  clear_error();
}
