// SCSI identifiers of disks from the scsi_id tool, kept across map loads while the disk stays the same.
#pragma once

#include <string>

namespace orvik {

// The SCSI identifier of a "/dev/..." disk from the scsi_id tool, empty when
// there is none; the first output line, refused when it holds a blank.
//
// An answer is kept for the life of the process and given again without a
// tool run only while the disk is provably the one that was asked: its
// device number, the kernel's sequence number of the disk (which a new disk
// or new medium at the same name never shares), the device it sits on and
// the kernel's own identifier of that device are all unchanged. A kernel
// without the sequence number keeps no answer. The tool is asked in the
// current form (the node), then in the old one (the disk's name in the
// kernel's device tree); a tool that has answered in one form is asked in
// that form only.
std::string ScsiIdOf(const std::string& path);
std::string ParseScsiIdOutput(const std::string& text);

// Forgets every kept answer and what was learnt of the tools (for tests).
void ForgetScsiIdentifiersForTesting();

}  // namespace orvik
