// The Ext4 processor: its part of the partition record (the large-block-count marker).
#include "fs/ext/ext4_processor.h"

namespace resizer {

void Ext4fsProcessor::GetPartitionInformation(PartitionInformation& record) {
  Ext3fsProcessor::GetPartitionInformation(record);
  record.ext.large_block_count = large_block_count_ ? 1 : 0;
}

void Ext4fsProcessor::SetPartitionInformation(const PartitionInformation& record) {
  Ext3fsProcessor::SetPartitionInformation(record);
  large_block_count_ = record.ext.large_block_count != 0;
}

}  // namespace resizer
