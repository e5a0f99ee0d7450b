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
  uint32_t GetDefaultFeatureFlags() const override { return Ext2fsProcessor::GetDefaultFeatureFlags() | ext::kFeatExtAttr; }
  uint32_t GetDefaultInodeSize() const override { return 256; }
  bool HasJournalFormat() const override { return true; }
};

}  // namespace resizer
