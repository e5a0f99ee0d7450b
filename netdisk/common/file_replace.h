// Rewriting a small configuration file whole: temp file beside it, every write checked, fsync, rename.
#pragma once

#include <string>

namespace Netdisk {

// Replaces the file at `path` with `contents`. The new text goes to a fresh
// temp file in the same folder (never a link followed), mode 0600 or the
// stricter mode the old file had, owner kept; it is written, checked, synced
// and renamed over the old file, and the folder is synced. On any failure
// the temp file is removed, the old file is left as it was and the result
// is false.
bool ReplaceFile(const std::string& path, const std::string& contents);

// Reads a whole regular file (no link followed) of at most `limit` bytes.
// False when it cannot be opened, is no regular file, is larger or a read fails.
bool ReadWholeFile(const std::string& path, size_t limit, std::string& contents);

}  // namespace Netdisk
