// The ext processor's block access: each call forwarded to the processor.
#include "fs/ext/ext_processor_block_access.h"

#include "fs/ext/ext2_processor.h"

namespace resizer {

// Passes geometry queries, block reads and block-list writes straight on to the processor, adding
// no check or state of its own; the bodies sit here because the header only forward-declares
// Ext2fsProcessor, whose full type these calls need.
const ExtVolume& ExtProcessorBlockAccess::volume() const { return processor_.volume(); }

uint32_t ExtProcessorBlockAccess::block_count() const { return processor_.block_count(); }

uint32_t ExtProcessorBlockAccess::sector_size() const { return processor_.sector_size(); }

void ExtProcessorBlockAccess::ReadBlocks(uint32_t first, uint32_t count, void* buffer) {
  processor_.ReadBlocks(first, count, buffer);
}

void ExtProcessorBlockAccess::WriteBlockList(const uint32_t* blocks, uint32_t count, const void* buffer) {
  processor_.WriteBlockList(blocks, count, buffer);
}

}  // namespace resizer
