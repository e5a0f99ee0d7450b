// The Ext4 processor: its part of the partition record (the large-block-count marker).
#include "fs/ext/ext4_processor.h"

namespace resizer {

void Ext4fsProcessor::GetPartitionInformation(PartitionInformation& record) {
  Ext3fsProcessor::GetPartitionInformation(record);
  record.ext.large_block_count = extent_walker().large_block_count_seen() ? 1 : 0;
}

void Ext4fsProcessor::SetPartitionInformation(const PartitionInformation& record) {
  Ext3fsProcessor::SetPartitionInformation(record);
  extent_walker().set_large_block_count_seen(record.ext.large_block_count != 0);
}

}  // namespace resizer
