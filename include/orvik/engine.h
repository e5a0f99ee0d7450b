// The file-system engine as the library's callers see it: detection, volume figures, used blocks, check, image, copy, resize, format.
#pragma once

#include <orvik/error.h>
#include <orvik/export.h>
#include <orvik/progress_sink.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace orvik {

struct FileSelection;  // file_listing.h

// The name of the file system on a device or image ("ext4", "vfat", "hfsx",
// "gfs2" ...), a pointer to a static string; null when the path cannot be
// opened or measured, when it holds unformatted space, a swap area or an
// unnamed type, and when detection fails. Never throws; safe to call from
// several threads at once.
ORVIK_EXPORT const char* GuessFSFromSuperBlock(const char* path);

// Where a volume lies: a device or image file, its first sector and its size
// in sectors (0: to the end). Image files count in the sector size the
// volume at their start records (a FAT or NTFS boot sector's bytes per
// sector; 512 for every other content) unless `file_sector_size` says
// otherwise; devices in their logical sector size.
struct VolumeLocation {
  std::string path;
  uint64_t start = 0;
  uint64_t size = 0;
  uint32_t file_sector_size = 0;
};

// One thing a check found that did not stop it (see VolumeSummary::findings).
struct CheckFinding {
  uint32_t code = 0;     // the error class (0x700xx), 0 for a flagged condition the format accepts
  uint32_t flag = 0;     // the processor's flags-word bit it sets, 0 when none
  std::string where;     // "inode 12", "FILE record 37", "cluster 1042", "directory entry /A/B" ...
  std::string what;      // in words
  bool readable = true;  // the volume can still be read as it is
};

// A volume's figures as the engine reports them.
struct VolumeSummary {
  uint32_t type = 0;            // file-system type id (0: no file system, 15: Linux swap ...)
  std::string type_name;        // "none", "swap", "ext4" ...
  uint32_t sector_size = 0;
  uint32_t block_size = 0;      // bytes
  uint64_t fs_size = 0;         // sectors
  uint64_t blocks = 0;
  uint64_t used_blocks = 0;
  uint64_t free_blocks = 0;
  uint64_t bad_blocks = 0;
  uint64_t files = 0;
  uint64_t directories = 0;
  // Sectors, 0 when not known. JFS finds it by planning its resize at many
  // sizes, which costs more than its check: only GetUsedBlocks with
  // figures_only reports it; CheckVolume and the used-block bitmap give 0.
  uint64_t minimal_size = 0;
  std::string label;            // UTF-8
  bool checked = false;         // control structures read and found sound
  uint32_t flags = 0;           // the processor's flags word after the check (accepted conditions)
  // What the check found and went on past, in the order met. A check with
  // findings is not sound, though it returned no error.
  std::vector<CheckFinding> findings;
  // Which checks ran: "superblock" (detection only), "superblock, control
  // structures" (the check read the processor's allocation structures too).
  std::string checks;
  // Unformatted space that holds a known file system's signature: the family
  // found ("ext2/ext3/ext4", "vfat" ...) and its processor's refusal, with the
  // whole error chain. Empty when no signature was found.
  std::string rejected_family;
  Common::Error rejection;
  // Ext2/Ext3/Ext4 geometry (types 6, 5, 4; zero for other types).
  struct ExtGeometry {
    uint32_t groups = 0;
    uint32_t blocks_per_group = 0;
    uint32_t inodes_per_group = 0;
    uint32_t first_data_block = 0;
    uint32_t descriptor_blocks = 0;  // with META_BG: those at the volume start
    uint32_t journal_inode = 0;      // 0: no journal
    uint64_t inodes = 0;
    uint32_t inode_size = 0;
  } ext;
};

// The caller's cancel flag and progress sink for a long operation (both optional).
struct OperationControl {
  const std::atomic<bool>* cancel = nullptr;
  resizer::ProgressSink* progress = nullptr;
  // When not null, a copy or resize that succeeds stores here the sector
  // where the written volume begins, counted like VolumeLocation::start of
  // its destination. It can lie a few sectors after the requested start: a
  // move on one disk may start the volume later so that its clusters line
  // up with the source's (NTFS), and the partition keeps its end.
  uint64_t* volume_start = nullptr;
};

// The type id of a name as these functions print it ("none", "swap", "ext2",
// "vfat" is FAT16, "fat32" ...); 0xFFFFFFFF when unknown.
ORVIK_EXPORT uint32_t FSTypeIdFromName(const char* name);
// The printed name of a type id ("none", "swap", "reiser4" ...).
ORVIK_EXPORT const char* FSTypeDisplayName(uint32_t type);

// Errors of these calls name the path they concern: the first record of a
// failure to open, measure, read or write a path carries the path as its
// string value "token", with the cause (errno or a text) as its inner record.
// Paths that are neither regular files nor block devices (FIFOs, character
// devices, directories, sockets) are refused without blocking.

// Detects the volume and fills `out` (detection only). Unformatted space that
// holds a rejected signature is reported in `out.rejected_family`.
ORVIK_EXPORT Common::Error DetectVolume(const VolumeLocation& where, VolumeSummary& out);
// Detects the volume and reads its control structures: the check. An error
// means the volume is damaged or cannot be read; a known file system's
// signature whose processor refuses the volume is that processor's error (with
// out.type the refusing type and out.rejected_family set). Unformatted space
// without any signature returns no error and out.checked false: nothing was checked.
ORVIK_EXPORT Common::Error CheckVolume(const VolumeLocation& where, VolumeSummary& out);
// CheckVolume that stops with Canceled (0x70022) when `control.cancel` is set.
// After a check that read the control structures, out.flags holds the
// processor's flags word and out.findings what it found and went on past
// (each accepted condition of the flags word among them, in words).
ORVIK_EXPORT Common::Error CheckVolume(const VolumeLocation& where, VolumeSummary& out,
                                       const OperationControl& control);
// How a check reads the volume.
struct CheckOptions {
  // Through the snapshot the storage's snapshot driver serves: the volume is
  // copied into the snapshot as it is read, and checked in the order the
  // snapshot hands its blocks out (NTFS) or from its frozen copy. Storage
  // without a snapshot service (image files, plain devices) fails with
  // SnapshotError (0x70021), nothing checked.
  bool snapshot = false;
};
ORVIK_EXPORT Common::Error CheckVolume(const VolumeLocation& where, VolumeSummary& out,
                                       const OperationControl& control, const CheckOptions& options);

// The verdict of a check in fsck's exit statuses, the same for every family.
enum CheckStatus : int {
  kCheckSound = 0,       // read and found sound: no error, no finding
  kCheckDamaged = 4,     // damage found (a thrown damage error, or findings)
  kCheckNotChecked = 8,  // refused, not a file system, an I/O error
  kCheckUsage = 16,      // the caller's request was wrong
  kCheckCanceled = 32,   // cancelled before the verdict
};
// The status of a CheckVolume that returned `error` and filled `summary`.
ORVIK_EXPORT int CheckStatusOf(const Common::Error& error, const VolumeSummary& summary);
// The used-block bitmap (bit i of byte i / 8, least significant first; one bit
// per block of out.block_size bytes counted from the volume's first sector;
// `bit_count` bits). The control structures are always used: on FAT, whose
// clusters start after the reserved area, tables and fixed root, the blocks
// over that area are set and a cluster sets every block it overlaps (so the
// set bits may outnumber out.used_blocks, which counts clusters).
// Unformatted space reports every block used.
ORVIK_EXPORT Common::Error GetUsedBlocks(const VolumeLocation& where, std::vector<uint8_t>& bits,
                                         uint32_t& bit_count, VolumeSummary& out);
// What a used-block bitmap may leave out.
struct UsedBlocksOptions {
  // The paging, hibernation and swap files a backup need not keep
  // (PAGEFILE.SYS, HIBERFIL.SYS, WIN386.SWP ... in a FAT or NTFS root; the
  // files under /private/var/vm of HFS+ and HFSX): their blocks are free in
  // the bitmap, though out.used_blocks still counts them. Other volumes are
  // refused with UnsupportedFileSystem and the reason.
  bool exclude_swap_files = false;
  // The figures only (`orvik info`): a family with a quick read (HFS+ and
  // HFSX: the tree headers and the allocation file) takes it instead of its
  // full check, and out.checked stays false; other families read as without it.
  // Only with it does a JFS volume report its minimal size.
  bool figures_only = false;
};
ORVIK_EXPORT Common::Error GetUsedBlocks(const VolumeLocation& where, std::vector<uint8_t>& bits,
                                         uint32_t& bit_count, VolumeSummary& out, const UsedBlocksOptions& options);
// Copies the used blocks into the file `out_path` at their own offsets (a
// sparse file as long as the volume; all-zero blocks stay holes), or onto a
// block device (no truncation; every used block written). The source is
// opened and validated before the output is touched, and an output that is
// the source's storage (the same file, a link to it, a loop device over it or
// its backing file, a partition of it) is refused before it is opened.
// Cancelled through `control.cancel` with Canceled (0x70022): the output is
// then incomplete.
ORVIK_EXPORT Common::Error ImageVolume(const VolumeLocation& where, const std::string& out_path,
                                       const OperationControl& control);
// Copies the volume at `from` into the place `to` (same type; `to.size` 0:
// as large as the source's place or the target allows). Two names of one
// storage (links, a partition and its disk, a loop device and its backing
// file) are opened as one disk so an overlapping move is done as one; an
// overlap that cannot be placed exactly (a stacked device over the same disk)
// is refused. An overlapping move ignores cancellation: stopping it halfway
// would lose data.
ORVIK_EXPORT Common::Error CopyVolume(const VolumeLocation& from, const VolumeLocation& to,
                                      const OperationControl& control);
// What a copy or resize may change on the way; 0 (and kSameType) keep the
// source's choice. The cluster size (FAT, and NTFS), and the variant (FAT
// only: type id 12 for FAT12/FAT16 with `fat_bits` 12 or 16 or 0 for by
// size, 13 for FAT32).
//
// `selection` (null: every file) makes a copy keep only the selected files,
// the directories above them and the volume's metadata, as
// ImageSelectedFiles decides them; the destination's metadata names nothing
// else. Only NTFS and FAT copies filter; any other family, a destination
// that shares storage with the source, a resize in place (it would destroy
// the files left out on the only copy) and a merge are refused before
// anything is written. The selection must outlive the call.
struct CopyOptions {
  static constexpr uint32_t kSameType = 0xFFFFFFFFu;
  uint32_t cluster_size = 0;  // bytes: a multiple of the sector size
  uint32_t fs_type = kSameType;
  uint32_t fat_bits = 0;
  const FileSelection* selection = nullptr;
  // Ext copies: 1 sets, 0 clears the file-type feature (directory entries
  // then carry or drop their files' types); -1 keeps the source's.
  int ext_file_type = -1;
};
ORVIK_EXPORT Common::Error CopyVolume(const VolumeLocation& from, const VolumeLocation& to,
                                      const CopyOptions& options, const OperationControl& control);
// Writes to `to` (an existing image file or device; its size, or to.size, is
// the new volume's) a FAT volume holding all of `first` and, in a new folder
// of its root directory, the whole tree of `second`. The folder name (UTF-8)
// is made safe for a directory (no slash, backslash, NUL, control characters
// or reserved device names) and unique there (" (2)", " (3)" ...). Both sources
// are only read; `to` must be storage of its own. `options` as for a copy:
// the new volume's cluster size and variant (by default the first's variant
// and the cluster size the layout chooses).
ORVIK_EXPORT Common::Error MergeVolumes(const VolumeLocation& first, const VolumeLocation& second,
                                        const VolumeLocation& to, const std::string& folder,
                                        const CopyOptions& options, const OperationControl& control);
// Resizes the volume in place to `new_size` sectors.
ORVIK_EXPORT Common::Error ResizeVolume(const VolumeLocation& where, uint64_t new_size,
                                        const OperationControl& control);
ORVIK_EXPORT Common::Error ResizeVolume(const VolumeLocation& where, uint64_t new_size, const CopyOptions& options,
                                        const OperationControl& control);
// Writes a new empty volume of `type` with an optional UTF-8 label.
ORVIK_EXPORT Common::Error FormatVolume(uint32_t type, const VolumeLocation& where, const std::string& label,
                                        const OperationControl& control);
// The wishes for a new volume a user may set; 0 lets the processor choose.
struct FormatOptions {
  uint32_t block_size = 0;       // bytes: a multiple of the sector size (ext: 1024 to 8192)
  uint32_t bytes_per_inode = 0;  // ext: volume bytes per inode
  uint32_t fat_bits = 0;         // FAT12/FAT16: 12 or 16 asks for that width; 0: by size
  // FAT: the boot code of sector 0: 0 a non-system sector that says so,
  // 1 DOS (IO.SYS), 2 CMLDR, 3 NTLDR, 4 BOOTMGR, 5 PTS-DOS, 6 to 8 the
  // boot-manager kinds; another value, or a boot code for another family,
  // is refused before anything is written.
  uint32_t boot_code = 0;
};
ORVIK_EXPORT Common::Error FormatVolume(uint32_t type, const VolumeLocation& where, const std::string& label,
                                        const FormatOptions& options, const OperationControl& control);
// An error when `output` is, or shares bytes with, the storage of `source`
// (compared through links, partitions, loop devices and stacked devices);
// empty otherwise, also when `output` does not exist yet.
ORVIK_EXPORT Common::Error CheckOutputIsNotSource(const std::string& source, const std::string& output);

// Writes a volume's committed journal (Ext) or wandered log (Reiser4) home
// and marks it done. A family without a journal is refused; a log with a
// damaged transaction has the history before it written and ends with
// UnfinishedTransactions (0x7001E).
ORVIK_EXPORT Common::Error ReplayVolumeJournal(const VolumeLocation& where, const OperationControl& control);

// Changes the label of an existing volume.
ORVIK_EXPORT Common::Error SetVolumeLabel(const VolumeLocation& where, const std::string& label);

}  // namespace orvik
