// The orvik driver's verdicts: the check command's fsck-style statuses, and the refusal of verbs on a volume no processor reads.
#pragma once

#include <orvik/engine.h>

#include <string>

namespace orvik_cli {

// True when a file system's processor takes the volume at `where`. Otherwise
// prints why on standard error ("orvik: VERB PATH: ..." with the refusal's
// reason and the processor that refused, or that no file system was found)
// and returns false: a listing, hash state or bitmap of such a volume would
// report work that was not done. `summary` receives the detection.
bool VolumeIsReadable(const std::string& verb, const orvik::VolumeLocation& where, orvik::VolumeSummary& summary);

// The sentence of a refused or unrecognised volume: "the ext4 processor
// refused the volume (signature of ext2/ext3/ext4 found): error ..." or
// "no file system found"; empty when a processor took the volume.
std::string RefusalOf(const orvik::VolumeSummary& summary);

// How an image of `where` is made: from a processor's used blocks (kVolume),
// as a copy of every sector (kRaw: no file system found, or a refused one
// with `raw_asked`), or not at all (kRefused: a found signature refused, or
// the detection failed; why is printed).
enum class RawCopy { kVolume, kRaw, kRefused };
RawCopy DecideRawCopy(const orvik::VolumeLocation& where, bool raw_asked, orvik::VolumeSummary& summary);
// The notice of a raw copy: on standard error why, on standard output the
// summary line "raw copy: N sectors of BYTES bytes, no file system read".
void ReportRawCopy(const orvik::VolumeLocation& where, const std::string& out, const orvik::VolumeSummary& summary);

// The block (cluster) size of the volume at `where`, 0 when none is detected.
uint32_t BlockSizeOf(const orvik::VolumeLocation& where);
// After a copy or resize that asked for no cluster size: when the written
// volume's cluster size is not the source's, says so on standard output
// ("cluster size: 512 -> 2048 bytes ...").
void NoteClusterChange(uint32_t before, uint32_t after);

}  // namespace orvik_cli
