// The control records of a POSIX directory: "BKUP", "RSTR", "STME" and "GSYP".
#include "foundation/posix/posix_dir.h"

#include "foundation/files/file_errors.h"
#include "foundation/files/file_identifier.h"
#include "foundation/posix/backup_records.h"
#include "foundation/posix/control_records.h"
#include "foundation/posix/posix_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Throw-site ids of this file.
constexpr unsigned kSiteFile = 0x11300006;
constexpr unsigned kSiteUnknownTag = 1;
constexpr unsigned kSiteBackupName = 2;
constexpr unsigned kSiteRestoreName = 3;
constexpr unsigned kSiteTimesName = 4;
constexpr unsigned kSiteTimesLstat = 5;
constexpr unsigned kSiteTimes = 6;
constexpr unsigned kSiteSystemPath = 7;

// A null entry skips the name check and is handed on as null. Otherwise the name must pass
// IsPlainEntryName before the helper sees the entry. The helper's result is stored whole as the
// directory's error state, so success and failure both travel through set_error.
void Backup(posix_dir& dir, bkup_record& record) {
  if (record.entry != nullptr) {
    const char* name = posix_dir::identifier_name(record.entry);
    if (!RestoreHelpers::IsPlainEntryName(name)) {
      dir.set_file_error(kSiteBackupName, kSiteFile, Common::kFileOpenError);
      return;
    }
  }
  dir.set_error(RestoreHelpers::PosixBackupEntry(&dir, record.entry, record.request));
}

void Restore(posix_dir& dir, rstr_record& record) {
  if (!RestoreHelpers::IsPlainEntryName(record.name)) {
    dir.set_file_error(kSiteRestoreName, kSiteFile, Common::kFileCorrupted);
    return;
  }
  o_dir* side = &dir;
  dir.set_error(RestoreHelpers::PosixRestoreEntry(side, record.name, record.request));
}

void SetTimes(posix_dir& dir, stme_record& record) {
  if (!RestoreHelpers::IsPlainEntryName(record.name)) {
    dir.set_file_error(kSiteTimesName, kSiteFile, Common::kFileOpenError);
    return;
  }
  std::string path;
  // A name that cannot be resolved leaves an empty path, which lstat64 refuses with ENOENT. Both
  // cases therefore end in the error branch below, and utimensat is not reached.
  if (!dir.resolve(record.name, path)) path.clear();
  struct stat64 existing;
  if (lstat64(path.c_str(), &existing) != 0) {
    dir.set_error(posix_dir::error_from_errno(kSiteTimesLstat, kSiteFile, Common::kFileReadError));
    return;
  }
  split_time a = SplitMilliseconds(record.access);
  split_time m = SplitMilliseconds(record.modification);
  struct timespec times[2];
  // utimensat takes the access time in slot 0 and the modification time in slot 1; swapping them
  // would exchange the two stamps without any error.
  times[0].tv_sec = static_cast<time_t>(a.seconds);
  times[0].tv_nsec = a.nanoseconds;
  times[1].tv_sec = static_cast<time_t>(m.seconds);
  times[1].tv_nsec = m.nanoseconds;
  // NOTE: AT_SYMLINK_NOFOLLOW: a symbolic link gets its own times; its
  // target is never touched.
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    dir.set_file_error(kSiteTimes, kSiteFile, Common::kFileWriteError);
    return;
  }
  dir.clear_error();
}

// Finds the device for a directory that may not exist yet: it walks up from the directory's own
// path until stat64 accepts an ancestor, whose st_dev is then split into major and minor.
void SystemPath(posix_dir& dir, gsyp_record& record) {
  std::string candidate = dir.native_path();
  if (candidate.size() != 1) candidate += '/';
  struct stat64 found;
  for (;;) {
    if (stat64(candidate.c_str(), &found) == 0) break;
    int error_number = errno;
    // Only a missing component or a non-directory in the path sends the walk upwards; any other
    // errno ends it. The size test also keeps size() - 3 below from wrapping around.
    if ((error_number != ENOENT && error_number != ENOTDIR) || candidate.size() <= 2) {
      dir.set_file_error(kSiteSystemPath, kSiteFile, Common::kFileNotSupported);
      return;
    }
    // Cut after the '/' that precedes the last component.
    size_t slash = candidate.rfind('/', candidate.size() - 3);
    if (slash == std::string::npos) {
      dir.set_file_error(kSiteSystemPath, kSiteFile, Common::kFileNotSupported);
      return;
    }
    // With "/a/b/" the search starts at index 2, finds the slash there and leaves "/a/"; the next
    // round leaves "/".
    candidate.erase(slash + 1);
  }
  record.major = major(found.st_dev);
  record.minor = minor(found.st_dev);
  // The path reported is the directory's own, not the shortened candidate.
  record.path = dir.get_path();
  dir.clear_error();
}

}  // namespace

// The tag alone decides the cast, so a record must really have the layout its tag names. Nothing
// is returned: the caller reads the outcome from the directory's error state.
void posix_dir::control(void* record) {
  switch (ControlTag(record)) {
    case kTagBackup:
      return Backup(*this, *static_cast<bkup_record*>(record));
    case kTagRestore:
      return Restore(*this, *static_cast<rstr_record*>(record));
    case kTagSetTimes:
      return SetTimes(*this, *static_cast<stme_record*>(record));
    case kTagSystemPath:
      return SystemPath(*this, *static_cast<gsyp_record*>(record));
    default:
      set_file_error(kSiteUnknownTag, kSiteFile, Common::kFileNotSupported);
  }
}
