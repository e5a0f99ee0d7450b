// Identification steps of the disk-map completion that are not members of the record.
#pragma once

class UnixVolID;

namespace orvik {

// Reads sector 0 of a whole disk: sets its first-sector checksum (512-byte
// sectors), and, when the partition entries agree on a geometry, its maximum
// locus, MBR signature and BIOS number. True when a geometry was found.
bool DetectMbrGeometry(UnixVolID& disk);

}  // namespace orvik
