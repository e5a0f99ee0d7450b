// The Ext3 processor (type 5): the Ext2 processor with a JBD journal.
#pragma once

#include "fs/ext/ext2_processor.h"

namespace resizer {

// Ext2 with a JBD journal: its own type id and feature rules (a volume the
// Ext2 processor takes is not its), everything else inherited.
class Ext3fsProcessor : public Ext2fsProcessor {
 public:
  uint32_t GetFSType() const override { return kFSExt3; }
  const ext::ProcessorRules& Rules() const override { return ext::kExt3Rules; }
};

}  // namespace resizer
