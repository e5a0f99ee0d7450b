// The records that carry a volume's figures (PartitionInformation) and a caller's wishes (VolumeParameters) through the engine.
#pragma once

#include <orvik/error.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Fdisk {
class SimpleDisk;
}

namespace resizer {

class ProgressSink;

// Units of a label area (UTF-16, host order, zero-padded; the last unit stays 0).
constexpr uint32_t kLabelAreaUnits = 256;
constexpr uint32_t kVolumeIdBytes = 16;
// Number of special sectors a placement carries (absolute sector numbers, 0 = none).
constexpr uint32_t kSpecialSectorCount = 4;

// File-system type ids: the index of a processor in the type registry.
enum FSTypeId : uint32_t {
  kFSNone = 0,
  kFSReiser4 = 1,
  kFSReiserFS = 2,
  kFSJFS = 3,
  kFSExt4 = 4,
  kFSExt3 = 5,
  kFSExt2 = 6,
  kFSHFSPlus = 7,
  kFSHFSX = 8,
  kFSXFS = 9,
  kFSNTFS = 10,
  kFSHPFS = 11,
  kFSFAT16 = 12,  // FAT12 and FAT16
  kFSFAT32 = 13,
  kFSUnused14 = 14,  // no processor
  kFSLinuxSwap = 15,
  kFSGFS2 = 16,
  kFSTypeCount = 17,
};

// ---------------------------------------------------------------------------
// PartitionInformation
//
// The figures of one placed volume as they travel between the engine, its
// callers and stored images: a generic part that FSProcessor's base
// GetPartitionInformation fills and SetPartitionInformation checks and takes,
// and one area per processor family that only that family's overrides fill
// and read (they call the base first). A plain value type: the constructor
// zeroes everything, copies are member by member (the error by value).
//
// The stored form (EncodePartitionInformation) is 928 bytes, little-endian, at
// the byte offsets noted on each field; the family areas share the bytes
// 112-151, 716-723 and 740-927, and which family's area is stored is decided by
// the record's file-system type. Pointers (disk, cancel flag) are stored as 0
// and the error as its code only.
// ---------------------------------------------------------------------------

// The six counts of special directory entries that several families report
// (ext, HFS+, JFS, ReiserFS, Reiser4, XFS). Stored at 740..787.
struct EntryCounts {
  uint64_t extra_hard_links = 0;  // HFS+ "hard-link files", JFS regularFileLinks
  uint64_t symbolic_links = 0;
  uint64_t block_devices = 0;
  uint64_t char_devices = 0;
  uint64_t sockets = 0;
  uint64_t fifos = 0;
};

// Ext2, Ext3, Ext4 (types 6, 5, 4).
struct ExtPartitionArea {
  uint32_t feature_word = 0;           // 112
  uint32_t inode_size = 0;             // 116
  uint64_t inode_count = 0;            // 120
  uint32_t bytes_per_inode = 0;        // 128: blocks per group x inode size / inode-table blocks per group
  uint64_t free_inode_count = 0;       // 132
  EntryCounts entries;                 // 740
  uint64_t journal_data_blocks = 0;    // 788
  uint64_t first_free_sector = 0;      // 796: first block after the format's allocations, in sectors
  uint64_t used_data_blocks = 0;       // 804
  uint32_t journal_total_blocks = 0;   // 812
  uint8_t large_file = 0;              // 816
  uint8_t large_block_count = 0;       // 817 (ext4 only)
  // Geometry as read from the superblock (in memory only, not stored).
  uint32_t group_count = 0;
  uint32_t inodes_per_group = 0;
  uint32_t blocks_per_group = 0;
  uint32_t first_data_block = 0;
  uint32_t descriptor_blocks = 0;      // with META_BG: those kept at the volume start
  uint32_t journal_inode = 0;          // 0: no journal
};

// FAT12, FAT16, FAT32 (types 12, 13).
struct FatPartitionArea {
  uint64_t total_sectors = 0;          // 112: as read from the boot sector (0: not known)
  uint32_t reserved_sectors = 0;       // 120
  uint32_t sectors_per_fat = 0;        // 124
  uint8_t fat_count = 0;               // 128
  uint32_t root_entries_in_use = 0;    // 132
  uint8_t fat_copy_in_use = 0;         // 136
  uint32_t root_directory_size = 0;    // 140 (FAT12/FAT16 leaf)
  uint32_t fat_flags = 0;              // 144: bit 0 = FAT12 (FAT12/FAT16 leaf)
  uint32_t cluster_counts[8] = {};     // 804: clusters needed with clusters of 1, 2, 4, ... 128 sectors
};

// NTFS (type 10).
struct NtfsPartitionArea {
  uint64_t volume_sectors = 0;             // 112
  uint64_t boot_total_sectors = 0;         // 120
  uint32_t record_size = 0;                // 128: FILE record bytes
  uint64_t mft_record_count = 0;           // 132
  uint64_t free_record_count = 0;          // 140
  uint32_t boot_area_sectors = 0;          // 148
  uint64_t additional_name_count = 0;      // 716
  uint64_t required_clusters[8] = {};      // 740: ReqBlocks i, clusters of 2^i sectors
  uint64_t index_block_sectors[7] = {};    // 804: sectors of index blocks of 2^(k+1) sectors
  uint64_t logfile_clusters = 0;           // 860
  uint8_t middle_backup = 0;               // 868: backup boot sector in the middle cluster
};

// HFS+ and HFSX (types 7, 8). File and folder counts are the generic ones (724, 732).
struct HfsPlusPartitionArea {
  EntryCounts entries;                     // 740: hard-link files, symlinks, block, char devices, sockets, FIFOs
  uint64_t journal_blocks = 0;             // 788
  uint32_t user_file_blocks = 0;           // 804
  uint32_t extents_node_size = 0;          // 808
  uint32_t extents_total_nodes = 0;        // 812
  uint32_t catalog_node_size = 0;          // 816
  uint32_t catalog_total_nodes = 0;        // 820
  uint32_t attributes_node_size = 0;       // 824
  uint32_t attributes_total_nodes = 0;     // 828
  uint32_t startup_total_blocks = 0;       // 832 (host order)
  uint32_t volume_attributes = 0;          // 836
  uint32_t journal_info_block = 0;         // 840
};

// JFS (type 3). File and directory counts are the generic ones.
struct JfsPartitionArea {
  uint32_t sectors_per_512 = 0;            // 116
  uint64_t inode_count = 0;                // 120
  uint32_t inode_size = 0;                 // 128 (512)
  uint64_t free_inode_count = 0;           // 132
  EntryCounts entries;                     // 740
  uint64_t log_length = 0;                 // 788
  uint64_t data_block_count = 0;           // 804
  uint64_t directory_page_count = 0;       // 812
};

// ReiserFS, Reiser4 and XFS (types 2, 1, 9). Their layout flags (ReiserFS
// 0x200 old layout, XFS 0x400 version-4 superblock) go in the generic flags word.
// NOTE: Reiser4 computes no journal size; the 32-bit word it carries from one
// record to the next travels in `journal_size` (788, high half 0), and its six
// counters in `entries`. Bytes 804-927 are unused by these three types.
struct ReiserPartitionArea {
  EntryCounts entries;                     // 740
  uint64_t journal_size = 0;               // 788: ReiserFS journal blocks, XFS log length, Reiser4 carried word
  uint64_t used_area_end = 0;              // 796: sectors (ReiserFS)
};

struct PartitionInformation {
  PartitionInformation() = default;
  // Back to the state of a new record (everything zero, error empty).
  void Clear() { *this = PartitionInformation(); }

  // --- placement (FSProcessor::CopyPlacementTo) ---
  Fdisk::SimpleDisk* disk = nullptr;          // 0 (stored as 0)
  uint32_t sector_size = 0;                   // 4
  uint64_t start = 0;                         // 8: first sector on the disk
  uint64_t partition_size = 0;                // 16: sectors
  uint64_t special_sectors[kSpecialSectorCount] = {};  // 24: absolute sectors, 0 = none
  // The caller's cancel flag (null: none). The engine reads it after every
  // transfer; the caller may set it from any thread.
  const std::atomic<bool>* cancel = nullptr;  // 56 (stored as 0)

  // --- detection ---
  uint32_t fs_type = 0;                       // 60: FSTypeId
  // Bit n set: type n may be tried when the volume is detected.
  uint32_t candidate_types = 0;               // 64
  Common::Error error;                        // 68 (stored as its code): outcome of the last operation

  // --- generic figures ---
  // The processor's flags word, carried but never interpreted by the base
  // (ext/NTFS 0x8 orphan used blocks, ext 0x10 damaged symlink, NTFS 0x20
  // unsupported compression, FAT 0x1/0x2/0x4, ReiserFS 0x200, XFS 0x400).
  uint32_t flags = 0;                         // 72
  uint64_t fs_size = 0;                       // 76: sectors the file system occupies
  uint64_t fs_size2 = 0;                      // 84: the base reports fs_size again
  uint32_t sectors_per_block = 0;             // 92
  uint64_t block_count = 0;                   // 96
  uint64_t free_blocks = 0;                   // 104
  uint16_t label[kLabelAreaUnits] = {};       // 152: also the HFS+ volume name / NTFS label area
  uint8_t volume_id[kVolumeIdBytes] = {};     // 664
  // A value of the caller's that the disk-operation entry keeps when it
  // writes the record back.
  uint64_t caller_value = 0;                  // 680
  uint64_t minimal_size = 0;                  // 688: sectors, 0 = not known
  bool valid = false;                         // 696: control structures have been read
  uint64_t file_bytes = 0;                    // 700: total bytes of regular files
  uint64_t bad_blocks = 0;                    // 708
  uint64_t file_count = 0;                    // 724
  uint64_t directory_count = 0;               // 732

  // --- one area per processor family ---
  ExtPartitionArea ext;
  FatPartitionArea fat;
  NtfsPartitionArea ntfs;
  HfsPlusPartitionArea hfsplus;
  JfsPartitionArea jfs;
  ReiserPartitionArea reiser;
};

// The stored form.
constexpr size_t kStoredPartitionInformationBytes = 928;

// Writes the 928-byte little-endian form of `info` into `out`.
void EncodePartitionInformation(const PartitionInformation& info, uint8_t* out);
// Reads a 928-byte stored form. The result has no disk and no cancel flag; a
// stored error code becomes an error value of that code without text.
PartitionInformation DecodePartitionInformation(const uint8_t* in);

// ---------------------------------------------------------------------------
// VolumeParameters
//
// The caller's wishes for a new, copied or changed volume, handed to
// CalculateParameters, SetParameters, ReplayJournal and Merge. Every field any
// processor reads, named by what it means; a processor ignores the rest. The
// same record describes the destination of a copy.
// ---------------------------------------------------------------------------
// Bits of VolumeParameters::ext_feature_values and ext_feature_mask a
// caller outside the Ext family names: the directory entries' file types.
constexpr uint32_t kExtFeatureFileType = 0x4;

struct VolumeParameters {
  uint32_t fs_type = 0;               // type id of the volume to create (0: raw copy)
  uint32_t sectors_per_block = 0;     // 0: the processor chooses (NTFS/FAT: sectors per cluster)
  uint32_t bytes_per_inode = 0;       // ext; 0: choose
  uint32_t fat_reserved_sectors = 0;  // FAT; 0: choose
  uint32_t ext_feature_values = 0;    // ext: feature bits to set ...
  uint32_t ext_feature_mask = 0;      // ... among these (kExtFeatureFileType ...)
  uint8_t fat_count = 0;              // FAT: number of FATs, 0: choose
  bool fat_allow_128_sectors_per_cluster = false;
  bool keep_alignment = false;        // no shift: keep the block grid where it is
  bool smallest = false;              // make the volume as small as possible (NTFS: prefer small clusters)
  bool new_id = false;                // the destination keeps its own fresh id instead of the source's
  bool label_present = false;         // `label` replaces the volume's label
  uint16_t label[kLabelAreaUnits] = {};
  // Subtracted from the volume's start for a boot sector's hidden-sector field.
  uint32_t boot_base = 0;
  // Boot sectors keep their geometry and hidden-sector fields after a copy.
  bool keep_boot_sectors = false;
  bool set_dirty = false;             // mark the new volume dirty (FAT, NTFS)
  // FAT12/FAT16: the fixed root directory's size in sectors; 0: the larger of
  // what the entries in use need and 512 entries.
  uint16_t root_directory_sectors = 0;
  // A requested size (root directory) below what the source needs fails the
  // plan with ResizeImpossible instead of being raised to that need.
  bool strict_sizes = false;
  // FAT32 with fewer than 65,536 clusters is allowed.
  bool allow_small_fat32 = false;
  // FAT12/FAT16: 12 or 16 asks for that FAT width (the layout fails with
  // FormatImpossible when the volume cannot have it); 0 lets the size decide.
  uint32_t fat_bits = 0;
  // A format's boot code (FAT): 0 the non-system sector, 1 to 8 the loader
  // kinds of the stored boot-sector templates (DOS IO.SYS, CMLDR, NTLDR,
  // BOOTMGR, PTS-DOS, the three boot-manager kinds).
  uint32_t boot_code = 0;
  uint32_t alignment = 0;             // sectors: FAT cluster alignment, NTFS minimum unit, ext preferred block
  const uint16_t* merge_directory = nullptr;  // zero-terminated, for a merge
  // Progress of a newly created destination: the sink and the caller's
  // running byte counter (both may be null).
  ProgressSink* progress_sink = nullptr;
  uint64_t* progress_counter = nullptr;
};


}  // namespace resizer
