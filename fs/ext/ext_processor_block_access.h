// The ext processor's block access: the narrow face of the processor that its inode walker and the walker's visitors use.
#pragma once

#include "fs/ext/ext_block_access.h"

namespace resizer {

class Ext2fsProcessor;

// ExtBlockAccess over one Ext2fsProcessor: every call forwards to the
// processor's own member of that name (reads through the journal overlay).
// Lives as a member of that processor, which outlives it; the processor's
// volume reads its descriptor table through it. Not safe for concurrent use.
class ExtProcessorBlockAccess final : public ExtBlockAccess {
 public:
  explicit ExtProcessorBlockAccess(Ext2fsProcessor& processor) : processor_(processor) {}
  ExtProcessorBlockAccess(const ExtProcessorBlockAccess&) = delete;
  ExtProcessorBlockAccess& operator=(const ExtProcessorBlockAccess&) = delete;

  const ExtVolume& volume() const override;
  uint32_t block_count() const override;
  uint32_t sector_size() const override;
  void ReadBlocks(uint32_t first, uint32_t count, void* buffer) override;
  void WriteBlockList(const uint32_t* blocks, uint32_t count, const void* buffer) override;

 private:
  Ext2fsProcessor& processor_;
};

}  // namespace resizer
