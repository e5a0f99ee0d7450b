// The file layer's error codes and the catalogue text that goes with each.
#pragma once

#include <orvik/export.h>

#include <orvik/error.h>

namespace Common {

// Codes of the errors that file and directory objects record. Each one has its
// text in the message catalogue (FileErrorMessage); no code exists without one.
enum FileErrorCode : unsigned {
  kFileReadError = 0x40001,      // read failures, failed lstat/statfs, resource reads
  kFileEndOfFile = 0x40002,      // past the last entry; a read that must be complete was short
  kFileWriteError = 0x40003,     // write, fsync, truncate, time setting
  kFileDiskFull = 0x40004,       // ENOSPC; no space for a restore
  kFileSeekError = 0x40005,      // a failed seek or rewind
  kFileNoMemory = 0x40006,       // allocation failures, ENOMEM
  kFileOpenError = 0x40007,      // open, opendir, unusable HOME, failed lock at open
  kFileDeleteError = 0x40008,    // unlink, rmdir
  kFileRenameError = 0x40009,    // rename
  kFileCreateError = 0x4000a,    // mkdir, creation, symlink, link, mknod
  kFileNotReady = 0x4000b,       // EBUSY, ENODEV, ENOMEDIUM
  kFileReadOnly = 0x4000c,       // EROFS
  kFileCorrupted = 0x4000d,      // malformed restore data
  kFileNotSupported = 0x4000e,   // unimplemented optional operations, unknown control tags
  kFileCanceled = 0x4000f,       // a restore cancelled by its caller
  kFileNotFound = 0x40011,       // ENOENT; a resource that cannot be opened
  kFileExists = 0x40013,         // EEXIST
  kFileAccessDenied = 0x40014,   // EACCES, failed chmod, lchown or flock
};

// The catalogue index of the text of a file-layer code, or -1 for a code that
// is not one of the above.
ORVIK_EXPORT int FileErrorMessageIndex(unsigned code);

// The catalogue text (UTF-16) of a file-layer code, null for any other code.
ORVIK_EXPORT const unsigned short* FileErrorMessage(unsigned code);

// The error of a file-layer code raised at the given site, carrying the code's
// catalogue text (so the error references the catalogue instead of copying).
ORVIK_EXPORT Error MakeFileError(unsigned site_low, unsigned site_high, unsigned code);

}  // namespace Common
