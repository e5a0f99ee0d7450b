// A share of a device's resources held by one thread for the length of a sector transfer.
#pragma once

#include <orvik/unix_vol_id.h>

class UnixVolIDResources;

namespace orvik {

// While it lives, UnixVolID::GetResources on this thread answers for the
// record's numbers with the resources found when it was made, and they stay
// alive even when the container erases or replaces its entry (a reload that
// retires the device). Pins nest; each lives on one thread's stack.
class ResourcesPin {
 public:
  explicit ResourcesPin(const UnixVolID& vol);
  ~ResourcesPin();
  ResourcesPin(const ResourcesPin&) = delete;
  ResourcesPin& operator=(const ResourcesPin&) = delete;
};

// The open flags of a record's resources: non-blocking for CD and floppy
// drives, the holder's default (-1) otherwise.
int ResourceFlagsOf(const UnixVolID& vol);

// The resources this thread pins for (major, minor), or null.
UnixVolIDResources* PinnedResources(unsigned major, unsigned minor);

}  // namespace orvik
