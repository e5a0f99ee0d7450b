// The capability record a file-system type declares when it registers: its names, its family and variants, its signatures and what the engine may ask of it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace resizer {

struct PartitionInformation;

// A magic a family's volumes carry at a fixed byte offset, and the family
// name a refusal found through it is reported under ("ext2/ext3/ext4").
// `variant` names the type whose volumes carry it, where the family's
// variants have magics of their own (null: the family name, if a type has it).
struct FSSignature {
  const char* family_name;
  uint64_t offset;
  const char* magic;
  size_t magic_size;
  const char* variant = nullptr;
};

// The layout of the family's part of a stored partition-information record.
enum class RecordArea : uint8_t { kNone, kExt, kFat, kNtfs, kHfsPlus, kJfs, kReiser };

// What completes an image made of the used blocks.
enum class ImageFinish : uint8_t {
  kNone,              // the used blocks are the whole volume
  kRebuild,           // the processor's finishing step writes what the used blocks leave out
  kKeepingBoot,       // the same, keeping the boot sector's geometry and hidden sectors
};

// How `orvik replay` writes a volume's journal home.
enum class JournalReplay : uint8_t {
  kNone,         // the family keeps no journal: refused
  kRemapDisk,    // the processor's journal view (CreateRemapDisk) writes it home
  kOwnStep,      // the processor's ReplayJournal does
};

// Everything the engine decides about a type without opening a volume. A
// record is declared by the type's registration, next to its factory; a type
// registered without one has the default record (no names, no capability).
// Types that share `family` are variants of one family: detection tries them
// in ascending id order, and a copy may turn one into another when the
// family declares `changes_variant`.
struct FSCapabilities {
  // The family shared by the variants ("ext", "fat"); null for none.
  const char* family = nullptr;
  // What users call the family in a sentence ("FAT", "NTFS", "Ext").
  const char* title = nullptr;
  // The name detection reports (GuessFSFromSuperBlock); null for none.
  const char* detected_name = nullptr;
  // The names a user may give the type, the first being the printed name.
  const char* const* names = nullptr;
  size_t name_count = 0;
  // The family's signatures (declared once per family, on each variant).
  const FSSignature* signatures = nullptr;
  size_t signature_count = 0;
  RecordArea record_area = RecordArea::kNone;

  // Control structures are read (and checked) before a copy or resize.
  bool reads_control_first = false;
  // A copy or resize may be given a new cluster size.
  bool changes_cluster_size = false;
  // A copy or resize may turn the volume into another variant of its family.
  bool changes_variant = false;
  // A copy or resize first tries the source's cluster size, so clusters can stay.
  bool keeps_cluster_size_first = false;
  // A copy with a file filter leaves the files outside it out of the destination.
  bool copy_filters_files = false;
  // That filtered copy removes the files left out on a copy-on-write view of
  // the source first, then copies the view whole.
  bool filters_on_view = false;
  // An image may keep only selected files (the family has a file filter and
  // its finishing step, or its chunks, leave the others out).
  bool image_selects_files = false;
  // An image of the whole volume is written by the processor's copy, not from
  // the used blocks (their bitmap leaves out structures the copy rebuilds).
  bool image_by_copy = false;
  ImageFinish image_finish = ImageFinish::kNone;
  // Two volumes of the family can be merged into one.
  bool merges = false;
  // A format writes boot code of the stored kinds 1 to 8 (0: none).
  bool formats_boot_code = false;
  // The used-block bitmap can leave the paging, hibernation and swap files out.
  bool excludes_swap_files = false;
  // The used blocks and figures can come from a quick read (read mode bit 0)
  // that does not check the whole volume.
  bool quick_read_figures = false;
  // Incremental hashes mark the blocks of unchanged files, not of changed ones.
  bool hashes_mark_unchanged = false;
  // The boot sector holds the volume's hidden sectors, which a raw copy to
  // another start must correct.
  bool boot_records_start = false;
  // A raw copy cannot change the sector size under the volume.
  bool fixed_sector_size = false;
  // The processor can format, resize and replay a journal (a placeholder
  // that refuses every volume declares none of them).
  bool formats = false;
  bool resizes = false;
  bool replays_journal = false;
  JournalReplay journal_replay = JournalReplay::kNone;
  // What the check of a processor that cannot yet prove the whole volume
  // reads ("superblocks and block map"); null when its check walks all of the
  // metadata. A check that reads only part is never called sound.
  const char* partial_check = nullptr;
  // A quick test that the area cannot hold a volume of the type: true only when
  // the type's ReadSuperblock would refuse it as not its file system
  // (InvalidFileSystem), judged from the sectors that reader reads first
  // (ReadProbeSectors) lacking its magic. Detection then passes over the type
  // without building its processor, so the type that wins never changes.
  // Null: every area is tried.
  bool (*rules_out)(const PartitionInformation& area) = nullptr;
};

// The naming part of a family's record: its family key and title, the name
// detection reports (null: none), the user's names (the first is printed),
// its signatures and its stored-record layout. Every capability is clear; the
// registration sets those its processor has.
template <size_t kNames, size_t kSignatures>
FSCapabilities FamilyRecord(const char* family, const char* title, const char* detected_name,
                            const char* const (&names)[kNames], const FSSignature (&signatures)[kSignatures],
                            RecordArea area = RecordArea::kNone) {
  FSCapabilities c;
  c.family = family;
  c.title = title;
  c.detected_name = detected_name;
  c.names = names;
  c.name_count = kNames;
  c.signatures = signatures;
  c.signature_count = kSignatures;
  c.record_area = area;
  return c;
}

}  // namespace resizer
