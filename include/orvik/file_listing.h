// File-level views of a volume for the library's callers: the listing of every entry and the incremental-backup hashes.
#pragma once

#include <orvik/engine.h>
#include <orvik/error.h>
#include <orvik/export.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvik {

// One listed entry. Times are signed milliseconds since 1970 UTC (0: none).
struct FileEntry {
  std::string path;        // UTF-8, from the volume's root, "/" separated
  std::string short_name;  // UTF-8 8.3 name when the entry also has a long name
  uint64_t size = 0;
  uint64_t allocated_size = 0;
  uint32_t type = 0;        // 0 regular file, 128 directory, ...
  uint32_t attributes = 0;  // DOS attribute bits, all ones when not known
  int64_t modification_time = 0;
  int64_t creation_time = 0;
  int64_t access_time = 0;
  int64_t change_time = 0;       // inode change (ext); 0 where the family has none
  uint32_t mode = 0xFFFFFFFFu;   // POSIX mode with the type bits; all ones when not known
  uint32_t uid = 0xFFFFFFFFu;    // all ones when not known
  uint32_t gid = 0xFFFFFFFFu;
  uint32_t links = 1;
  uint32_t device_major = 0;     // character and block devices
  uint32_t device_minor = 0;
  uint64_t file_id = 0;          // inode or record number, 0 when not known
};

// Walks the volume's directory tree (the families with a file listing) and
// returns every entry in the walk's order. Ext: "lost+found" in the root is
// listed but never its contents. A volume whose names are unsafe
// ("/" or NUL inside, "." or ".." outside the dot entries) is refused with
// the family's corrupt-directory error.
ORVIK_EXPORT Common::Error ListVolume(const VolumeLocation& where, std::vector<FileEntry>& entries);

// The same walk, handing each entry to `take` as it is found instead of
// keeping them: the listing's memory does not grow with the number of files.
// The entry lives only during the call. On an error the entries taken before
// it were taken; the error is returned as above.
using FileEntrySink = std::function<void(const FileEntry&)>;
ORVIK_EXPORT Common::Error ListVolume(const VolumeLocation& where, const FileEntrySink& take);

// The state of the incremental hashes between two backups: the first-block
// bitmap of the recorded files and directories and their 16-byte digests in
// bitmap order. Empty before the first backup.
struct HashState {
  std::vector<uint8_t> records;  // bit i of byte i / 8
  uint32_t record_bits = 0;
  std::vector<uint8_t> digests;
};

// Computes the volume's digests, compares them with `state` and sets in
// `changed` (one bit per block, `changed_bits` bits) every block of the files
// and directories that are new or changed; `state` becomes this run's.
ORVIK_EXPORT Common::Error HashVolume(const VolumeLocation& where, HashState& state, std::vector<uint8_t>& changed,
                                      uint32_t& changed_bits);
// The same, with the records of this run and those whose digest equals the
// earlier one. Ext: one record per inode, digested over the inode (without its
// access time) and its mapping blocks. NOTE: "unchanged" is decided by
// metadata only: data rewritten in place without any change of the inode or
// its mapping blocks counts as unchanged.
struct HashReport {
  uint64_t records = 0;
  uint64_t unchanged_records = 0;
};
ORVIK_EXPORT Common::Error HashVolume(const VolumeLocation& where, HashState& state, std::vector<uint8_t>& changed,
                                      uint32_t& changed_bits, HashReport& report);

// Which files a file-level image keeps. Paths are UTF-8 from the volume's
// root ("/etc/passwd"; a trailing "/" is ignored). An entry is selected when
// it or a directory above it is in `select` (an empty `select` selects the
// whole volume) and neither it nor a directory above it is in `exclude`; the
// directories above a selected entry are kept too, without their other
// entries.
struct FileSelection {
  std::vector<std::string> select;
  std::vector<std::string> exclude;
};

// The decision of `selection` for one entry path, as a traversal callback
// answers: 0 keep it (not entered), 1 keep and enter, 2 keep it with
// everything below, 3 leave it out, 4 enter and keep only when something
// below is kept. Pure.
ORVIK_EXPORT int DecideSelection(const FileSelection& selection, const std::string& path, bool directory);

// ImageVolume narrowed to `selection`: OUT holds only the selected files,
// the directories above them and the volume's metadata, and its metadata
// names nothing else (the families with a file selection: Ext2/3/4, NTFS).
// Other families are refused with 0x70010 before OUT is touched.
ORVIK_EXPORT Common::Error ImageSelectedFiles(const VolumeLocation& where, const std::string& out_path,
                                              const FileSelection& selection, const OperationControl& control);

}  // namespace orvik
